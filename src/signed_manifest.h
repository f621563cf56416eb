// Downloaded code and data are trusted only through a digest manifest that
// an Ed25519 key signed: the manifest lists "<sha256 hex>  <name>" lines
// (the output of sha256sum) and, for a set that replaces an installed one,
// one line "version <serial>" (a decimal number that grows with every
// release, such as the release time as YYYYMMDDhhmmss); its signature is
// the raw 64-byte Ed25519 signature over the manifest's bytes, and the
// public key is a PEM file installed beside the program. Nothing is
// written in place or loaded before its bytes match the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class SignedManifest {
public:
    // Checks `signature` over `text` with the PEM public key and parses the
    // lines. False with the reason in `error` for a bad key, a bad signature
    // or a malformed line; the manifest is then empty.
    bool load(std::string_view text, std::string_view signature, std::string_view public_key_pem,
              std::string& error);
    // Parses a manifest whose signature was checked before (the copy this
    // program kept of the one it installed); false as for load().
    bool parse(std::string_view text, std::string& error);
    // Whether the manifest lists `name` with exactly the digest of `data`.
    bool matches(const std::string& name, std::string_view data) const;
    // The listed digest of `name`, empty when it is not listed.
    std::string digest(const std::string& name) const;
    const std::map<std::string, std::string>& files() const { return digests; }
    // The serial of its "version" line; none for a manifest without one.
    std::optional<uint64_t> version() const { return serial; }
    // The manifest's bytes as signed.
    const std::string& text() const { return bytes; }

private:
    std::map<std::string, std::string> digests;  // name -> lower-case hex SHA-256
    std::optional<uint64_t> serial;
    std::string bytes;
};

// How an offered manifest stands to the one installed last.
enum class ManifestOrder {
    same,        // the installed manifest itself: nothing new, at most a repair
    newer,       // may replace it (also the first one, when none is recorded)
    unversioned, // carries no version, so it can never be shown newer
    not_newer,   // a version equal to or older than the installed one
};
// `installed` is null when no manifest was recorded yet: then any versioned
// manifest is taken (and recorded), as nothing older can be told apart.
ManifestOrder manifest_order(const SignedManifest& offered, const SignedManifest* installed);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Whether `signature` is a valid Ed25519 signature of `text` under the PEM
// public key; `error` says why not.
bool ed25519_verify(std::string_view text, std::string_view signature, std::string_view public_key_pem,
                    std::string& error);
