// Downloaded code and data are trusted only through a digest manifest that
// an Ed25519 key signed: the manifest lists "<sha256 hex>  <name>" lines
// (the output of sha256sum), its signature is the raw 64-byte Ed25519
// signature over the manifest's bytes, and the public key is a PEM file
// installed beside the program. Nothing is written in place or loaded
// before its bytes match the manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>

class SignedManifest {
public:
    // Checks `signature` over `text` with the PEM public key and parses the
    // lines. False with the reason in `error` for a bad key, a bad signature
    // or a malformed line; the manifest is then empty.
    bool load(std::string_view text, std::string_view signature, std::string_view public_key_pem,
              std::string& error);
    // Whether the manifest lists `name` with exactly the digest of `data`.
    bool matches(const std::string& name, std::string_view data) const;
    // The listed digest of `name`, empty when it is not listed.
    std::string digest(const std::string& name) const;
    const std::map<std::string, std::string>& files() const { return digests; }

private:
    std::map<std::string, std::string> digests;  // name -> lower-case hex SHA-256
};

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Whether `signature` is a valid Ed25519 signature of `text` under the PEM
// public key; `error` says why not.
bool ed25519_verify(std::string_view text, std::string_view signature, std::string_view public_key_pem,
                    std::string& error);
