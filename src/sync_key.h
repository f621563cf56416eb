// The key that a master and its slaves share: the master signs the
// configuration it serves with it, and a slave takes only a document whose
// signature holds. The key is a file of random bytes (written in hex) in
// the installation directory, made by the master on its first start or by
// `quillrook --make-sync-key`, and copied to each slave by the administrator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The response header that carries the signature.
inline constexpr char SYNC_SIGNATURE_HEADER[] = "X-Quillrook-Signature";

// <install>/sync.key
std::string sync_key_path();
// <install>/sync-login: "user:password" of the master's web interface.
std::string sync_login_path();

// Makes the key file (0600) when it is missing. True when a usable key is
// there afterwards; else false with the reason.
bool sync_key_make(std::string& error);
// The key; nothing when the file is missing or is not a key (the reason).
std::optional<std::string> sync_key_read(std::string& error);

// The signature header's value for a document: "hmac-sha256=" and the hex
// HMAC-SHA-256 under the key of its Last-Modified text, a newline and the
// body.
std::string sync_signature(std::string_view key, std::string_view last_modified, std::string_view body);
// Whether a signature header's value is the one of this document (compared
// in constant time).
bool sync_signature_valid(std::string_view key, std::string_view value, std::string_view last_modified,
                          std::string_view body);

// `quillrook --make-sync-key`: makes the key when missing and prints its
// path. The exit status.
int sync_key_command();
