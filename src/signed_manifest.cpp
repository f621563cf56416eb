// Signed digest manifests for downloaded files.
#include "signed_manifest.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "misc.h"

namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every early return in
// ed25519_verify.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Exactly 64 lower-case hex characters, the hex length of a SHA-256 digest. Upper case is
// rejected, so matches() can compare against sha256_hex by plain string equality.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A listed name is a plain file name: the manifest must not reach outside
// the directory it describes.
bool is_plain_name(std::string_view s) {
    // For example "a/b", ".." and "" are rejected, while "a.b" and "..x" pass.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

constexpr std::string_view VERSION_KEYWORD = "version ";
constexpr size_t VERSION_DIGITS_MAX = 18;  // fits in 64 bits; YYYYMMDDhhmmss has 14

// The serial of a "version <digits>" line.
std::optional<uint64_t> parse_version(std::string_view line) {
    // The caller has already checked the "version " prefix. "version 007" yields 7, while "version
    // ", "version -1" and "version 1 " are rejected.
    std::string_view digits = line.substr(VERSION_KEYWORD.size());
    // At most 18 digits: the largest such value, 999999999999999999, stays below 2^64, so the loop
    // cannot overflow.
    if (digits.empty() || digits.size() > VERSION_DIGITS_MAX) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// One "<digest>  <name>" line (sha256sum's text mode; "*" marks binary mode).
bool parse_line(std::string_view line, std::string& digest, std::string& name) {
    // Splits at the first space. "<64 hex>  f.bin" leaves " f.bin", and "<64 hex> *f.bin" leaves
    // "*f.bin". One leading space or '*' is then dropped, giving "f.bin".
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view d = line.substr(0, space), rest = line.substr(space + 1);
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '*')) rest.remove_prefix(1);
    if (!is_hex_digest(d) || !is_plain_name(rest)) return false;
    digest.assign(d);
    name.assign(rest);
    return true;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On failure the result is "". Every listed digest has 64 characters, so a failed hash never
    // matches.
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    return hex_encode({reinterpret_cast<const char*>(md), len});
}

bool ed25519_verify(std::string_view text, std::string_view signature, std::string_view public_key_pem,
                    std::string& error) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A readable PEM key of another type, such as RSA, is refused here as well.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "the public key is not an Ed25519 key in PEM form";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null and the check must be the
    // one-shot EVP_DigestVerify rather than update/final.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        error = "cannot set up the signature check";
        return false;
    }
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        error = "bad signature";
        return false;
    }
    return true;
}

bool SignedManifest::load(std::string_view text, std::string_view signature, std::string_view public_key_pem,
                          std::string& error) {
    *this = SignedManifest{};
    if (!ed25519_verify(text, signature, public_key_pem, error)) return false;
    return parse(text, error);
}

bool SignedManifest::parse(std::string_view text, std::string& error) {
    *this = SignedManifest{};
    // Saved because `text` is consumed line by line below.
    const std::string_view whole = text;
    // Lines collect in locals and are committed only at the end. A malformed line returns with the
    // members still in the empty state set above.
    std::map<std::string, std::string> parsed;
    std::optional<uint64_t> version;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is still parsed, because npos empties `text`.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.starts_with(VERSION_KEYWORD)) {
            // One version, or which one counts would be a guess.
            if (version || !(version = parse_version(line))) {
                error = "malformed manifest version: " + std::string(line.substr(0, 120));
                return false;
            }
            continue;
        }
        std::string digest, name;
        if (!parse_line(line, digest, name)) {
            error = "malformed manifest line: " + std::string(line.substr(0, 120));
            return false;
        }
        // A name listed twice keeps the digest of its later line.
        parsed[name] = digest;
    }
    digests = std::move(parsed);
    serial = version;
    // Stores the input byte for byte, including CRs and blank lines, so manifest_order's
    // comparison is exact.
    bytes.assign(whole);
    return true;
}

ManifestOrder manifest_order(const SignedManifest& offered, const SignedManifest* installed) {
    // Checked first, so re-offering the installed manifest is same even when it has no version.
    if (installed && offered.text() == installed->text()) return ManifestOrder::same;
    if (!offered.version()) return ManifestOrder::unversioned;
    if (!installed) return ManifestOrder::newer;
    const std::optional<uint64_t> current = installed->version();
    // An installed manifest without a version is replaced by any versioned one. Installed 5 with
    // offered 5 gives not_newer; offered 6 gives newer.
    return current && *offered.version() <= *current ? ManifestOrder::not_newer : ManifestOrder::newer;
}

bool SignedManifest::matches(const std::string& name, std::string_view data) const {
    auto it = digests.find(name);
    // An unlisted name never matches.
    return it != digests.end() && sha256_hex(data) == it->second;
}

std::string SignedManifest::digest(const std::string& name) const {
    auto it = digests.find(name);
    return it == digests.end() ? "" : it->second;
}
