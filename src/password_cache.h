// The password cache and PAM verification. The cache remembers, for a
// limited time, whether a (user, password) pair was accepted or rejected,
// so that browsers that send credentials with every request do not make
// every request a PAM or directory round-trip. It never holds a password:
// each entry keeps the user name and a keyed hash (HMAC-SHA-256 under a key
// drawn at random when the table is made) of the user and the password.
#pragma once

#include <pthread.h>

#include <array>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

// Separates a user name from the directory's domain in a cache key
// ("bob" MARK "corp"): lookups compare the whole key, while the bucket and
// a user flush go by the name alone. No log-in holds this character.
inline constexpr char PASSWORD_CACHE_DOMAIN_MARK = '\x1f';

// Entry states.
enum PasswordStatus : int { PASSWORD_UNKNOWN = 0, PASSWORD_POSITIVE = 1, PASSWORD_NEGATIVE = 2 };

struct PasswordEntry {
    time_t time = 0;
    std::string user;
    std::array<unsigned char, 32> digest{};  // HMAC of user and password
    int status = PASSWORD_UNKNOWN;
};

// A fixed number of buckets, chained; all entries of one user share a
// bucket. Not locked itself: the process table is guarded by its own lock.
class PASSWORD_CACHE_TABLE {
public:
    explicit PASSWORD_CACHE_TABLE(int size);
    ~PASSWORD_CACHE_TABLE();
    PASSWORD_CACHE_TABLE(const PASSWORD_CACHE_TABLE&) = delete;
    PASSWORD_CACHE_TABLE& operator=(const PASSWORD_CACHE_TABLE&) = delete;

    int size() const { return static_cast<int>(buckets.size()); }
    // The keyed hash of a pair under this table's key.
    std::array<unsigned char, 32> digest(std::string_view user, std::string_view password) const;

    std::vector<std::list<PasswordEntry>> buckets;

private:
    std::array<unsigned char, 32> key{};
};

// Bucket index of a user name in a table of `size` buckets (of a key: of
// its name).
unsigned password_cache_key(int size, std::string_view text);

PASSWORD_CACHE_TABLE* password_cache_create(int size);
// The entry with exactly that user and password, or null.
const PasswordEntry* password_cache_search(const PASSWORD_CACHE_TABLE* table, const char* user,
                                           const char* password);
// Appends a new entry stamped `now`.
void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password, int status,
                           time_t now = time(nullptr));
// Removes the entry of exactly that pair, if any.
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
// Removes every entry of the user, in every directory; returns how many
// went.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user);
// Removes every entry stored at or before now - age; returns how many went.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, int age, time_t now = time(nullptr));

// ---- the process table ----

// Makes the process table with `password_cachesize` buckets and registers
// its clean-up timer every `password_cachexpire` seconds.
void password_cache_init();
// Status of the pair in the process table; PASSWORD_UNKNOWN when not cached
// or when there is no table. Takes the read lock.
int check_password_cache(const char* user, const char* password);
// Stores the pair with `status`, replacing an earlier entry of the same
// pair. Takes the write lock.
void update_password_cache(const char* user, const char* password, int status);
// Removes every entry of the user under the write lock; -1 without a table.
int password_cache_flush_user(const char* user);
// Timer callback: drops entries older than `password_cachexpire`.
void password_cache_clean(void* arg);
// Swaps the process table (tests); returns the previous one.
PASSWORD_CACHE_TABLE* password_cache_replace(PASSWORD_CACHE_TABLE* table);

// ---- PAM ----

// Verifies the pair with the PAM service `pamfile`: authentication, then
// account management. 0 on success, else the first failing PAM code.
int auth_pam(const char* user, const char* password);
// The log text of a PAM result code ("" outside 1..32).
std::string pam_result_message(int code);
// Whether a failure with this PAM code is remembered as a negative entry.
bool pam_result_negative(int code);
