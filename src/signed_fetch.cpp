// Fetching files that a signed manifest vouches for.
#include "signed_fetch.h"

#include "fetch.h"
#include "misc.h"
#include "url.h"

namespace {

// Size cap handed to read_file for the PEM public key file.
constexpr size_t KEY_FILE_MAX = 16384;

// The body of a 200 answer for `url`.
bool fetch_200(const std::string& url, std::string& body) {
    std::optional<URL> parsed = url_parse(url);
    if (!parsed) return false;
    std::unique_ptr<HTTPRESPONSE> response = http_fetch(*parsed);
    if (!response || !response->header || response->header->code != 200) return false;
    body.assign(response->body.view());
    return true;
}

}  // namespace

// Missing manifest is not_fetched, but a missing signature or unreadable key is not_verified. Each
// failure fills `error` before returning.
SignedFetch manifest_fetch(const std::string& base_url, const std::string& key_file, SignedManifest& manifest,
                           std::string& error) {
    std::string text, signature;
    if (!fetch_200(base_url + "MANIFEST", text)) {
        error = "no manifest at " + base_url;
        return SignedFetch::not_fetched;
    }
    if (!fetch_200(base_url + "MANIFEST.sig", signature)) {
        error = "the manifest is not signed";
        return SignedFetch::not_verified;
    }
    std::optional<std::string> key = read_file(key_file, KEY_FILE_MAX);
    if (!key) {
        error = "cannot read the public key " + key_file;
        return SignedFetch::not_verified;
    }
    // load leaves `manifest` empty and fills `error` on a bad key, bad signature or malformed
    // line.
    if (!manifest.load(text, signature, *key, error)) return SignedFetch::not_verified;
    return SignedFetch::ok;
}

// On not_verified, `data` still holds the bytes that arrived, so the caller must discard them. On
// not_fetched, `data` is left as it was.
SignedFetch signed_file_fetch(const std::string& base_url, const SignedManifest& manifest, const std::string& name,
                              std::string& data) {
    if (!fetch_200(base_url + name, data)) return SignedFetch::not_fetched;
    return manifest.matches(name, data) ? SignedFetch::ok : SignedFetch::not_verified;
}
