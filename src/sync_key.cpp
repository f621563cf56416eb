// The key shared by a master and its slaves (see sync_key.h).
#include "sync_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "misc.h"
#include "trusted_path.h"

namespace {

// The key is this many random bytes, kept in the file as twice as many lowercase hexadecimal
// digits.
constexpr size_t SYNC_KEY_BYTES = 32;
constexpr const char* SIGNATURE_PREFIX = "hmac-sha256=";

// Only exactly 64 characters from 0-9 and a-f pass, so a key written with uppercase digits is
// refused as not a key file.
bool is_key_text(std::string_view text) {
    return text.size() == SYNC_KEY_BYTES * 2 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The key file's text without its line end.
std::string_view key_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The value sent and checked is this prefix followed by the hexadecimal HMAC-SHA256 of the text
// under the key.
std::string signature_of(std::string_view key, std::string_view text) {
    return SIGNATURE_PREFIX + hex_encode(hmac_sha256(key, text));
}

// The length is compared first, then CRYPTO_memcmp compares every byte, so the time taken does not
// depend on where the first difference lies.
bool same_signature(std::string_view value, const std::string& wanted) {
    return value.size() == wanted.size() && CRYPTO_memcmp(value.data(), wanted.data(), wanted.size()) == 0;
}

}  // namespace

std::string sync_key_path() { return install_dir() + "/sync.key"; }

std::string sync_login_path() { return install_dir() + "/sync-login"; }

std::optional<std::string> sync_key_read(std::string& error) {
    const std::string path = sync_key_path();
    // The file's permissions are checked before it is read; on failure private_file leaves its
    // reason in error.
    if (!private_file(path, error)) return std::nullopt;
    std::optional<std::string> text = read_file(path, 1024);
    if (!text) {
        error = path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::string_view line = key_line(*text);
    std::optional<std::string> key;
    if (is_key_text(line))
        key = std::string(line);
    else
        error = path + ": not a key file (64 hexadecimal digits)";
    // The file text is wiped whether or not it held a key; the returned copy is the caller's to
    // wipe, as document_authentic does.
    OPENSSL_cleanse(text->data(), text->size());
    return key;
}

// lstat sees the name itself, so an unreadable file or a link still counts as present and is
// reported as a key that cannot be used rather than as no key.
bool sync_key_present() {
    struct stat st {};
    return lstat(sync_key_path().c_str(), &st) == 0;
}

// The first 16 hex digits of an HMAC over a fixed text name the key in sync marks without showing
// the key.
std::string sync_key_id(std::string_view key) { return hex_encode(hmac_sha256(key, "sync key id")).substr(0, 16); }

bool sync_key_make(std::string& error) {
    const std::string path = sync_key_path();
    // An existing file is never replaced, only checked.
    if (access(path.c_str(), F_OK) == 0) return sync_key_read(error).has_value();
    std::string raw(SYNC_KEY_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
        error = "no random bytes for the key";
        return false;
    }
    std::string text = hex_encode(raw) + "\n";
    OPENSSL_cleanse(raw.data(), raw.size());
    // Linked into place: a key made at the same time by another process wins whole.
    const std::string tmp = path + ".new" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    // link fails when the path already exists, so a key written meanwhile by another process is
    // kept whole and this one is dropped.
    ok = ok && link(tmp.c_str(), path.c_str()) == 0;
    if (!ok) error = path + ": " + strerror(errno);
    unlink(tmp.c_str());
    OPENSSL_cleanse(text.data(), text.size());
    // When linking failed but a key file now exists, that file is read and checked instead.
    if (!ok && access(path.c_str(), F_OK) != 0) return false;
    return sync_key_read(error).has_value();
}

std::string sync_signature(std::string_view key, std::string_view last_modified, std::string_view body) {
    std::string text;
    text.reserve(last_modified.size() + 1 + body.size());
    // The signed text is the Last-Modified value, a newline, then the body.
    text.append(last_modified).append("\n").append(body);
    return signature_of(key, text);
}

bool sync_signature_valid(std::string_view key, std::string_view value, std::string_view last_modified,
                          std::string_view body) {
    return same_signature(value, sync_signature(key, last_modified, body));
}

std::string sync_serial_signature(std::string_view key, std::string_view serial, std::string_view last_modified,
                                  std::string_view body) {
    std::string text;
    text.reserve(7 + serial.size() + 1 + last_modified.size() + 1 + body.size());
    // The leading "serial " line binds the serial into the signature and keeps this text apart
    // from the unserialised form.
    text.append("serial ").append(serial).append("\n").append(last_modified).append("\n").append(body);
    return signature_of(key, text);
}

bool sync_serial_signature_valid(std::string_view key, std::string_view value, std::string_view serial,
                                 std::string_view last_modified, std::string_view body) {
    return same_signature(value, sync_serial_signature(key, serial, last_modified, body));
}

// Exit status 1 with the reason on stderr; 0 after printing the key file's path.
int sync_key_command() {
    std::string error;
    if (!sync_key_make(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("%s\n", sync_key_path().c_str());
    return 0;
}
