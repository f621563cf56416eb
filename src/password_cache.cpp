// The password cache (remembered outcomes of credential checks, keyed by a
// hash that cannot give the password back) and PAM verification.
#include "password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "globals.h"
#include "log.h"
#include "pam_check.h"
#include "privsep.h"
#include "timers.h"

namespace {

// The process table and its lock.
std::shared_mutex table_lock;
// Null until password_cache_init runs; the table functions treat a null table as empty, so
// check_password_cache answers PASSWORD_UNKNOWN and updates do nothing before then.
PASSWORD_CACHE_TABLE* process_table = nullptr;

// CRYPTO_memcmp takes the same time wherever the two digests first differ, so comparison time says
// nothing about how close a guess came.
bool same_digest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a cache key (a key without a domain is a name).
std::string_view key_name(std::string_view key) { return key.substr(0, key.find(PASSWORD_CACHE_DOMAIN_MARK)); }

// The bucket is chosen by the name alone, so "bob" and "bob" MARK "corp" land in one chain;
// password_cache_user_remove relies on this to find every directory's entry of a name in a single
// bucket.
std::list<PasswordEntry>& bucket_of(PASSWORD_CACHE_TABLE* table, const char* user) {
    return table->buckets[password_cache_key(table->size(), key_name(user))];
}

}  // namespace

// ---- the table ----

PASSWORD_CACHE_TABLE::PASSWORD_CACHE_TABLE(int size) : buckets(size > 0 ? size : 1) {
    // When RAND_bytes cannot fill the key, the failure is logged as a security error and handed to
    // fatal_assert.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "password cache: no random key available");
        fatal_assert(__FILE__, __LINE__, __func__);
    }
}

// Wipes the HMAC key before the table's memory is released.
PASSWORD_CACHE_TABLE::~PASSWORD_CACHE_TABLE() { OPENSSL_cleanse(key.data(), key.size()); }

std::array<unsigned char, 32> PASSWORD_CACHE_TABLE::digest(std::string_view user,
                                                          std::string_view password) const {
    // The user is part of the message, so two users with one password get
    // different entries; the NUL keeps "ab"+"c" apart from "a"+"bc".
    std::string message;
    message.reserve(user.size() + 1 + password.size());
    message.append(user);
    message += '\0';
    message.append(password);
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    // The message holds the password in clear, so it is wiped before the string frees its buffer;
    // the HMAC length output is not used because SHA-256 output always fills the 32-byte array.
    OPENSSL_cleanse(message.data(), message.size());
    return out;
}

// Adds a value for each byte and reduces the sum modulo `size`; empty text or a non-positive size
// gives bucket 0. Addition ignores order, so "ab" and "ba" share a bucket. Example: with
// password_cachesize 100, "a" (97) adds 100 + 1940 + 24 + 6 = 2070, which gives bucket 70 in a
// table of 100.
unsigned password_cache_key(int size, std::string_view text) {
    if (text.empty() || size <= 0) return 0;
    uint32_t sum = 0;
    for (char byte : text) {
        // bytes of 128 and above count as negative values
        int32_t c = static_cast<signed char>(byte);
        // Negative terms from high bytes wrap modulo 2^32 in the unsigned sum, and the final
        // modulo still yields an index below `size`.
        sum += static_cast<uint32_t>(password_cachesize) + static_cast<uint32_t>(20 * c) +
               static_cast<uint32_t>(c >> 2) + static_cast<uint32_t>(c >> 4);
    }
    return sum % static_cast<uint32_t>(size);
}

PASSWORD_CACHE_TABLE* password_cache_create(int size) { return new PASSWORD_CACHE_TABLE(size); }

// Matches the whole key, domain included, plus the digest of that pair. The returned pointer
// points into a bucket list, so it stays valid only while the caller keeps the table unchanged;
// check_password_cache reads the status before releasing its lock.
const PasswordEntry* password_cache_search(const PASSWORD_CACHE_TABLE* table, const char* user,
                                           const char* password) {
    if (!table || !user || !password) return nullptr;
    const auto digest = table->digest(user, password);
    for (const PasswordEntry& entry : table->buckets[password_cache_key(table->size(), key_name(user))])
        if (entry.user == user && same_digest(entry.digest, digest)) return &entry;
    return nullptr;
}

// Appends without looking for an earlier entry of the pair. update_password_cache purges first, so
// that path keeps one entry per pair; direct calls can leave duplicates, and purge then removes
// only the first one.
void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password, int status,
                           time_t now) {
    if (!table || !user || !password) return;
    PasswordEntry entry;
    entry.time = now;
    entry.user = user;
    entry.digest = table->digest(user, password);
    entry.status = status;
    bucket_of(table, user).push_back(std::move(entry));
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    if (!table || !user || !password) return;
    const auto digest = table->digest(user, password);
    auto& chain = bucket_of(table, user);
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (it->user == user && same_digest(it->digest, digest)) {
            chain.erase(it);
            return;
        }
}

// Compares each entry's name part with `user`. Thus "bob" removes "bob" and "bob" MARK "corp",
// whereas a `user` that itself carries a domain mark matches no entry and returns 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user) {
    if (!table || !user) return 0;
    auto& chain = bucket_of(table, user);
    const size_t before = chain.size();
    chain.remove_if([user](const PasswordEntry& entry) { return key_name(entry.user) == user; });
    return static_cast<int>(before - chain.size());
}

// An entry is removed when it is at least `age` seconds old. Example: with now 1000 and age 300,
// the limit is 700, so an entry stamped 700 goes and one stamped 701 stays.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, int age, time_t now) {
    if (!table) return 0;
    const time_t limit = now - age;
    int removed = 0;
    for (auto& chain : table->buckets) {
        const size_t before = chain.size();
        chain.remove_if([limit](const PasswordEntry& entry) { return entry.time <= limit; });
        removed += static_cast<int>(before - chain.size());
    }
    return removed;
}

// ---- the process table ----

void password_cache_init() {
    {
        std::unique_lock hold(table_lock);
        // Creates the table only once, so an earlier table and its entries survive a repeated
        // call.
        if (!process_table) process_table = password_cache_create(password_cachesize);
    }
    if (global && global->timers && password_cachexpire > 0)
        timers_add(global->timers, password_cachexpire, 1, password_cache_clean, nullptr);
}

int check_password_cache(const char* user, const char* password) {
    // A shared lock lets lookups from many threads run together; only the status integer leaves
    // the critical section.
    std::shared_lock hold(table_lock);
    const PasswordEntry* entry = password_cache_search(process_table, user, password);
    return entry ? entry->status : PASSWORD_UNKNOWN;
}

void update_password_cache(const char* user, const char* password, int status) {
    // The clock is read before the lock is taken, so time spent waiting for writers does not
    // change the stamp.
    const time_t now = time(nullptr);
    std::unique_lock hold(table_lock);
    // Purge and insert happen under one write lock, so no reader sees the pair missing between the
    // two steps.
    password_cache_purge(process_table, user, password);
    password_cache_insert(process_table, user, password, status, now);
}

int password_cache_flush_user(const char* user) {
    std::unique_lock hold(table_lock);
    if (!process_table) return -1;
    return password_cache_user_remove(process_table, user);
}

// Uses the default `now`, so the cut-off is measured from the moment the timer fires.
void password_cache_clean(void*) {
    std::unique_lock hold(table_lock);
    int removed = password_cache_expire(process_table, password_cachexpire);
    if (removed > 0) putlog(QLOG_DEBUG | QLOG_SECURITY, "password cache: %d entries expired", removed);
}

// Deletes nothing: the caller becomes the owner of the returned table and must not use it while it
// is still installed.
PASSWORD_CACHE_TABLE* password_cache_replace(PASSWORD_CACHE_TABLE* table) {
    std::unique_lock hold(table_lock);
    PASSWORD_CACHE_TABLE* previous = process_table;
    process_table = table;
    return previous;
}

// ---- PAM ----

namespace {

struct PamText {
    const char* name;
    const char* text;
};

// Messages of the Linux-PAM result codes 1 to 32, by code.
const PamText pam_texts[] = {
    {"PAM_OPEN_ERR", "dlopen() failure when dynamically loading a service module"},
    {"PAM_SYMBOL_ERR", "Symbol not found"},
    {"PAM_SERVICE_ERR", "Error in service module"},
    {"PAM_SYSTEM_ERR", "System error"},
    {"PAM_BUF_ERR", "Memory buffer error"},
    {"PAM_PERM_DENIED", "Permission denied"},
    {"PAM_AUTH_ERR", "Authentication failure"},
    {"PAM_CRED_INSUFFICIENT", "Can not access authentication data due to insufficient credentials"},
    {"PAM_AUTHINFO_UNAVAIL", "Underlying authentication service an not retrieve authentication information"},
    {"PAM_USER_UNKNOWN", "User not known to the underlying authenticaiton module"},
    {"PAM_MAXTRIES",
     "An authentication service has maintained a retry count which has been reached. No further retries should "
     "be attempted"},
    {"PAM_NEW_AUTHTOK_REQD",
     "New authentication token required. This is normally returned if the machine security policies require that "
     "the password should be changed beccause the password is NULL or it has aged"},
    {"PAM_ACCT_EXPIRED", "User account has expired"},
    {"PAM_SESSION_ERR", "Can not make/remove an entry for the specified session"},
    {"PAM_CRED_UNAVAIL", "Underlying authentication service can not retrieve user credentials unavailable"},
    {"PAM_CRED_EXPIRED", "User credentials expired"},
    {"PAM_CRED_ERR", "Failure setting user credentials"},
    {"PAM_NO_MODULE_DATA", "No module specific data is present"},
    {"PAM_CONV_ERR", "Conversation error"},
    {"PAM_AUTHTOK_ERR", "Authentication token manipulation error"},
    {"PAM_AUTHTOK_RECOVERY_ERR", "Authentication information cannot be recovered"},
    {"PAM_AUTHTOK_LOCK_BUSY", "Authentication token lock busy"},
    {"PAM_AUTHTOK_DISABLE_AGING", "Authentication token aging disabled"},
    {"PAM_TRY_AGAIN", "Preliminary check by password service"},
    {"PAM_IGNORE",
     "Ignore underlying account module regardless of whether the control flag is required, optional, or "
     "sufficient"},
    {"PAM_ABORT", "Critical error (?module fail now request) "},
    {"PAM_AUTHTOK_EXPIRED", "user's authentication token has expired"},
    {"PAM_MODULE_UNKNOWN", "module is not known"},
    {"PAM_BAD_ITEM", "Bad item passed to pam_*_item()"},
    {"PAM_CONV_AGAIN", "conversation function is event driven and data is not available yet"},
    {"PAM_INCOMPLETE",
     "please call this function again to complete authentication stack. Before calling again, verify that "
     "conversation is completed"},
    {"_PAM_RETURN_VALUES", "this is the number of return values"},
};

}  // namespace

int auth_pam(const char* user, const char* password) {
    // Started as root, only the privileged helper may read what PAM reads.
    if (privsep_active()) return privsep_pam(user, password);
    // `pamfile` names the PAM service; the PAM result code is returned unchanged.
    return pam_check(pamfile.c_str(), user, password);
}

std::string pam_result_message(int code) {
    constexpr int count = static_cast<int>(sizeof pam_texts / sizeof pam_texts[0]);
    // Code 0 (success) and values past the table give an empty message. Code 1 maps to index 0, so
    // 7 gives "[pam: 7: PAM_AUTH_ERR] Authentication failure".
    if (code < 1 || code > count) return {};
    const PamText& text = pam_texts[code - 1];
    std::string message = "[pam: " + std::to_string(code) + ": " + text.name + "] " + text.text;
    // Caps the text at 2047 characters.
    if (message.size() > 2047) message.resize(2047);
    return message;
}

bool pam_result_negative(int code) {
    // True only for the five codes that describe the user or password: denied, wrong credentials,
    // unknown user, too many tries, or a required new password. Module, system and buffer errors
    // return false.
    return code == PAM_PERM_DENIED || code == PAM_AUTH_ERR || code == PAM_USER_UNKNOWN || code == PAM_MAXTRIES ||
           code == PAM_NEW_AUTHTOK_REQD;
}
