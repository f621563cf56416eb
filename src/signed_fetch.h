// Downloads checked against a signed manifest (signed_manifest.h): the
// manifest "MANIFEST" and its signature "MANIFEST.sig" lie beside the
// files under one base URL, and only a 200 response counts.
#pragma once

#include <string>

#include "signed_manifest.h"

enum class SignedFetch {
    ok,
    not_fetched,   // no answer, or a status other than 200
    not_verified,  // the bytes do not match the manifest, or the manifest its signature
};

// Fetches and checks the manifest under `base_url` (ending in '/') with the
// PEM public key in `key_file`; `error` says why when not ok.
SignedFetch manifest_fetch(const std::string& base_url, const std::string& key_file, SignedManifest& manifest,
                           std::string& error);
// Fetches `name` under `base_url` into `data`; ok only when the manifest
// lists it with the digest of what arrived.
SignedFetch signed_file_fetch(const std::string& base_url, const SignedManifest& manifest, const std::string& name,
                              std::string& data);
