// The shared toolkit: time helpers and time windows, the system-call
// wrappers that free pooled connections when descriptors run out, string
// arrays and bounded string helpers, the error-text table and small
// formatting helpers. Percent-encoding and HTML escaping are in escape.h.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "escape.h"  // percent-encoding and HTML escaping

// The installation directory, which also holds the daemon's state (keys,
// certificate authority): QUILLROOK_HOME when set at the first call (made
// at start-up), else the directory chosen at build time when it exists,
// else a state directory ($XDG_STATE_HOME/quillrook, /var/lib/quillrook
// for root, ~/.local/state/quillrook) that start-up creates.
const std::string& install_dir();

// ---- time -------------------------------------------------------------

// b - a.
long long timeval_diff_us(const struct timeval& a, const struct timeval& b);
long long timeval_diff_ms(const struct timeval& a, const struct timeval& b);
// -1, 0 or 1 comparing seconds, then microseconds.
int timeval_cmp(const struct timeval& a, const struct timeval& b);
// Current time plus the start-up correction gmtoffset; also stored in *out.
time_t utc_time(time_t* out = nullptr);
// mktime of tm minus gmtoffset.
time_t local_mktime(struct tm* tm);
// "HH:MM:SS.hh" of a duration.
std::string timeval_to_string(const struct timeval& tv);
// "January".."December" for 1..12; anything else "Invalid".
const char* month_name(int month);
// "Sunday".."Saturday" for 1..7; anything else "Invalid".
const char* weekday_name(int weekday);

// One end of a time window; unset components are ignored. Values are in the
// units of struct tm (tm_year, tm_mon, tm_mday, tm_wday, tm_hour, tm_min).
struct tm_partial {
    struct Component {
        bool set = false;
        int value = 0;
    };
    Component year, month, day, weekday, hour, minute;
};
// from <= now <= to, comparing the set components in calendar order. A
// window whose start lies after its end wraps: now >= from or now <= to.
bool in_absolutetimerange(const struct tm& now, const tm_partial& from, const tm_partial& to);
// A recurring window: each date component on its own, then the time of day
// (hour, then minute). A range whose start lies after its end wraps: hours
// 22 to 6 are the night, weekdays 5 to 1 Friday to Monday.
bool in_alltimerange(const struct tm& now, const tm_partial& from, const tm_partial& to);

// ---- system-call wrappers ----------------------------------------------

// The pools install the recovery that closes parked client connections and
// idle server connections; it runs once before a wrapper retries.
using FdFailureHandler = void (*)();
void set_fd_failure_handler(FdFailureHandler handler);
// Logs the shortage and runs the installed recovery (if any).
void fd_failure();

int s_socket(int domain, int type, int protocol);
int s_open(const char* path, int flags, mode_t mode = 0);
int s_open64(const char* path, int flags, mode_t mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
// Also retries once after the recovery when descriptors run out (ENFILE or
// EMFILE), like the other wrappers.
int s_accept(int fd, struct sockaddr* addr, socklen_t* len);

// "SYMBOL: description" for the known error numbers, "" for 0, "OK" else.
// The program itself logs strerror texts; this is exported for plug-ins,
// which call it by name.
const char* wsa_strerror(int err);

// ---- strings -----------------------------------------------------------

using StringArray = std::vector<std::string>;

// Copies at most n-1 characters and always terminates (n < 2: terminate only).
void s_strncpy(char* dst, const char* src, size_t n);
// Appends so that dst holds at most n-1 characters, always terminated.
void s_strncat(char* dst, const char* src, size_t n);
size_t s_strnlen(const char* s, size_t n);
// Replaces every c by r in place; with r == '\0' cuts at the first c.
void s_strip_char(std::string& s, char c, char r);
// Position of the first case-insensitive occurrence, npos when none.
size_t s_strcasestr(std::string_view hay, std::string_view needle);
void string_tolower(std::string& s);
// ASCII only, as the daemon runs in the C locale: no call per character.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// ASCII case-insensitive equality. Inline: header names are compared
// with it many times per request, and most differ in length.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
bool istarts_with(std::string_view s, std::string_view prefix);
// Without the spaces and tabs at either end.
std::string_view string_trim_blanks(std::string_view s);

// Splits at runs of c; empty fields are not produced.
StringArray string_break(std::string_view s, char c);
// Splits a command line: quotes group, a backslash outside quotes makes the
// next character literal; each argument at most 255 characters.
StringArray cmdline_parse(std::string_view s);
void array_add(StringArray& a, std::string_view s);
// Removes every element equal to s.
void array_delete(StringArray& a, std::string_view s);
bool array_find(const StringArray& a, std::string_view s);
std::string array_merge(const StringArray& a, char c);

// Copy without '"', '[' and ']'.
std::string suggest_to_string(std::string_view s);

// True only for a dotted quad: four decimal numbers 0..255 without leading
// zeros.
bool isip(std::string_view s);
// True when the first n characters hold nothing printable but spaces.
bool isempty(std::string_view s, size_t n);

// ---- formatting --------------------------------------------------------

std::string filesize(uint64_t n);
double s_filesize(uint64_t n, char* unit);
const char* unit_to_string(char unit);
uint64_t xpow(unsigned n);
std::string mode_create(mode_t mode);
mode_t mode_parse(std::string_view text);
// 32 lower-case hexadecimal digits.
std::string md5_string(std::string_view s);
// One Base64 quantum: n (1..3) input bytes to four characters.
void encodeblock(const unsigned char in[3], char out[4], int n);
// Four Base64 characters to three bytes.
void decodeblock(const unsigned char in[4], unsigned char out[3]);
// Standard Base64 with padding.
std::string base64_encode(std::string_view text);
// Strict standard Base64; nullopt for text that is not.
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hex_encode(std::string_view bytes);
// The raw HMAC-SHA-256 of text under key ("" when it cannot be made).
std::string hmac_sha256(std::string_view key, std::string_view text);

// ---- files and FTP addresses --------------------------------------------

// Writes the whole file under a temporary name in the same directory,
// synced, and renames it into place: readers see the old file or the new
// one, whole. A new file gets `mode`. False (nothing replaced, errno
// telling why) on failure.
bool write_file_replacing(const std::string& path, std::string_view data, mode_t mode);
// Makes completed renames in `directory` durable (fsync of the directory).
bool sync_directory(const std::string& directory);
// Bytes this process may still write on the filesystem of a descriptor or
// path (root may also fill the blocks kept for it); 0 when unknown.
uint64_t filesystem_room(int fd);
uint64_t filesystem_room(const std::string& path);
// A file's whole content, not following a symbolic link; nothing when it
// cannot be read or is longer than `limit`.
std::optional<std::string> read_file(const std::string& path, size_t limit = 16 << 20);

// 2 for a regular file, 1 for a directory, 0 otherwise.
int FileExists(const std::string& path);
// Creates every component with mode 0755; 1 on success, -1 on failure.
int create_recursive_directory(const std::string& path);
// "h1,h2,h3,h4,p1,p2" of an IPv4 address and port.
std::string ftpport_create(const struct sockaddr_in& addr);
// The reverse; nullopt unless exactly six numbers 0..255.
std::optional<struct sockaddr_in> ftpport_parse(std::string_view text);

// ---- recently seen user names ---------------------------------------------

struct USER_CACHE_ENTRY {
    time_t stamp = 0;
    std::string name;
};
struct USER_CACHE_TABLE {
    int size = 0;
    std::vector<std::list<USER_CACHE_ENTRY>> buckets;
};
// Null (and a log line) when n < 1.
std::unique_ptr<USER_CACHE_TABLE> user_cache_create(int n);
// Appends name stamped now (no duplicate check).
USER_CACHE_ENTRY* user_cache_insert(USER_CACHE_TABLE* t, std::string_view name,
                                    time_t now = time(nullptr));
// Compares ignoring case within the bucket, but the bucket follows the exact
// bytes: callers store and look up names in one case. Null when absent.
USER_CACHE_ENTRY* user_cache_search(USER_CACHE_TABLE* t, std::string_view name);
// Removes entries stamped at or before now - age; returns the count.
int user_cache_expire(USER_CACHE_TABLE* t, time_t age, time_t now = time(nullptr));
