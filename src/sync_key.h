// The key that a master and its slaves share: the master signs the
// configuration it serves with it, and a slave takes only a document whose
// signature holds. The key is a file of random bytes (written in hex) in
// the installation directory, made by the master on its first start or by
// `quillrook --make-sync-key`, and copied to each slave by the administrator.
// A key file that other accounts may read or write is not used.
//
// Two signatures travel with a document: one over its serial, its
// Last-Modified and its body, which orders documents (a slave refuses one
// older than what it has), and the older one over Last-Modified and the
// body alone, which slaves without serials check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The response headers that carry the signatures and the serial.
inline constexpr char SYNC_SIGNATURE_HEADER[] = "X-Quillrook-Signature";
inline constexpr char SYNC_SERIAL_HEADER[] = "X-Quillrook-Serial";
inline constexpr char SYNC_SERIAL_SIGNATURE_HEADER[] = "X-Quillrook-Serial-Signature";

// <install>/sync.key
std::string sync_key_path();
// <install>/sync-login: "user:password" of the master's web interface.
std::string sync_login_path();

// Makes the key file (0600) when it is missing. True when a usable key is
// there afterwards; else false with the reason.
bool sync_key_make(std::string& error);
// The key; nothing when the file is missing, is not a key, or others may
// read or write it (the reason).
std::optional<std::string> sync_key_read(std::string& error);
// Whether there is a key file at all, usable or not.
bool sync_key_present();
// A short name of the key (16 hex digits) that does not reveal it.
std::string sync_key_id(std::string_view key);

// The signature header's value for a document: "hmac-sha256=" and the hex
// HMAC-SHA-256 under the key of its Last-Modified text, a newline and the
// body.
std::string sync_signature(std::string_view key, std::string_view last_modified, std::string_view body);
// Whether a signature header's value is the one of this document (compared
// in constant time).
bool sync_signature_valid(std::string_view key, std::string_view value, std::string_view last_modified,
                          std::string_view body);
// The same over "serial N", a newline, the Last-Modified text, a newline
// and the body: the serial header's signature.
std::string sync_serial_signature(std::string_view key, std::string_view serial, std::string_view last_modified,
                                  std::string_view body);
bool sync_serial_signature_valid(std::string_view key, std::string_view value, std::string_view serial,
                                 std::string_view last_modified, std::string_view body);

// `quillrook --make-sync-key`: makes the key when missing and prints its
// path. The exit status.
int sync_key_command();
