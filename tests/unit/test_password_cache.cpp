// The password cache: bucket choice, one entry per pair, expiry, the user
// flush, that no password is kept, and the PAM message table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "main.h"
#include "password_cache.h"

namespace {

struct Table {
    explicit Table(int size) : table(password_cache_create(size)) {}
    std::unique_ptr<PASSWORD_CACHE_TABLE> table;
    PASSWORD_CACHE_TABLE* get() { return table.get(); }
};

size_t entries_of(PASSWORD_CACHE_TABLE* table) {
    size_t n = 0;
    for (const auto& chain : table->buckets) n += chain.size();
    return n;
}

TEST(PasswordCache, BucketOfAUserName) {
    // sum over the bytes, as signed values c: size addend + 20c + (c >> 2) + (c >> 4)
    struct Case {
        std::string text;
        int size;
        unsigned expected;
    } cases[] = {
        {"", 8111, 0},
        {"a", 8111, (8111 + 1940 + 24 + 6) % 8111},
        {"ab", 8111, (2 * 8111 + 1940 + 24 + 6 + 1960 + 24 + 6) % 8111},
        {"a", 7, (8111 + 1940 + 24 + 6) % 7},
        // 0xC8 is -56: 20 * -56 and arithmetic shifts -14 and -4
        {"\xC8", 8111, (8111u - 1120u - 14u - 4u) % 8111u},
    };
    ASSERT_EQ(password_cachesize, 8111);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(password_cache_key(c.size, c.text), c.expected);
    }
    // bytes above 127 wrap the unsigned sum below zero without trouble
    EXPECT_LT(password_cache_key(13, std::string(400, '\xFF')), 13u);
}

TEST(PasswordCache, OneEntryPerPairAndPasswordsApart) {
    Table t(8111);
    password_cache_insert(t.get(), "alice", "one", PASSWORD_POSITIVE, 1000);
    password_cache_insert(t.get(), "alice", "two", PASSWORD_NEGATIVE, 1000);
    ASSERT_EQ(entries_of(t.get()), 2u);
    // both in the user's bucket
    EXPECT_EQ(t.get()->buckets[password_cache_key(8111, "alice")].size(), 2u);

    struct Case {
        const char* user;
        const char* password;
        int status;  // PASSWORD_UNKNOWN: not found
    } cases[] = {
        {"alice", "one", PASSWORD_POSITIVE}, {"alice", "two", PASSWORD_NEGATIVE}, {"alice", "three", 0},
        {"Alice", "one", 0},                 {"alice", "ONE", 0},                 {"bob", "one", 0},
        {nullptr, "one", 0},                 {"alice", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + ":" + (c.password ? c.password : "(null)"));
        const PasswordEntry* found = password_cache_search(t.get(), c.user, c.password);
        EXPECT_EQ(found ? found->status : PASSWORD_UNKNOWN, c.status);
    }

    // a store of the same pair replaces it: purge, then insert at the tail
    password_cache_purge(t.get(), "alice", "one");
    password_cache_insert(t.get(), "alice", "one", PASSWORD_NEGATIVE, 2000);
    EXPECT_EQ(entries_of(t.get()), 2u);
    const PasswordEntry* again = password_cache_search(t.get(), "alice", "one");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->status, PASSWORD_NEGATIVE);
    EXPECT_EQ(again->time, 2000);
}

TEST(PasswordCache, DirectoryKeysShareTheNameButNotTheOutcome) {
    Table t(8111);
    const std::string mark(1, PASSWORD_CACHE_DOMAIN_MARK);
    const std::string corp = "bob" + mark + "corp", lab = "bob" + mark + "lab";
    password_cache_insert(t.get(), corp.c_str(), "pw", PASSWORD_POSITIVE, 1000);
    password_cache_insert(t.get(), "bob", "local", PASSWORD_POSITIVE, 1000);
    // the bucket of the name: a flush by the name finds them all
    EXPECT_EQ(t.get()->buckets[password_cache_key(8111, "bob")].size(), 2u);
    // the outcome belongs to the directory that gave it
    EXPECT_NE(password_cache_search(t.get(), corp.c_str(), "pw"), nullptr);
    EXPECT_EQ(password_cache_search(t.get(), lab.c_str(), "pw"), nullptr);
    EXPECT_EQ(password_cache_search(t.get(), "bob", "pw"), nullptr);
    password_cache_insert(t.get(), "bobby", "pw", PASSWORD_POSITIVE, 1000);
    EXPECT_EQ(password_cache_user_remove(t.get(), "bob"), 2);
    EXPECT_EQ(entries_of(t.get()), 1u);
}

TEST(PasswordCache, ProcessTableStoreReplacesThePair) {
    PASSWORD_CACHE_TABLE* previous = password_cache_replace(nullptr);
    // no table: nothing is cached and a flush reports -1
    EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_UNKNOWN);
    EXPECT_EQ(password_cache_flush_user("alice"), -1);
    update_password_cache("alice", "pw", PASSWORD_POSITIVE);  // does nothing, and does not crash

    Table t(31);
    password_cache_replace(t.get());
    update_password_cache("alice", "pw", PASSWORD_POSITIVE);
    update_password_cache("alice", "pw", PASSWORD_NEGATIVE);
    EXPECT_EQ(entries_of(t.get()), 1u);
    EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_NEGATIVE);
    update_password_cache("alice", "other", PASSWORD_POSITIVE);
    update_password_cache("bob", "pw", PASSWORD_POSITIVE);
    // the flush takes every entry of the user and says how many
    EXPECT_EQ(password_cache_flush_user("alice"), 2);
    EXPECT_EQ(password_cache_flush_user("alice"), 0);
    EXPECT_EQ(check_password_cache("bob", "pw"), PASSWORD_POSITIVE);
    password_cache_replace(previous);
}

TEST(PasswordCache, ExpiryRemovesEntriesAtOrBeforeTheAge) {
    Table t(8111);
    const time_t now = 100000;
    const int age = 600;
    struct Case {
        const char* user;
        time_t stored;
        bool stays;
    } cases[] = {
        {"old", now - age - 1, false},
        {"exact", now - age, false},
        {"young", now - age + 1, true},
        {"fresh", now, true},
    };
    for (const Case& c : cases) password_cache_insert(t.get(), c.user, "pw", PASSWORD_POSITIVE, c.stored);
    EXPECT_EQ(password_cache_expire(t.get(), age, now), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(password_cache_search(t.get(), c.user, "pw") != nullptr, c.stays);
    }
}

TEST(PasswordCache, NoPasswordIsKept) {
    const std::string password = "correct horse battery staple";
    Table a(1), b(1);
    password_cache_insert(a.get(), "alice", password.c_str(), PASSWORD_POSITIVE);
    password_cache_insert(b.get(), "alice", password.c_str(), PASSWORD_POSITIVE);
    const PasswordEntry& entry = a.get()->buckets[0].front();
    const std::string stored(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
    EXPECT_EQ(stored.find(password.substr(0, 8)), std::string::npos);
    EXPECT_EQ(entry.user, "alice");
    // each table has its own key: the same pair gives another digest
    EXPECT_NE(entry.digest, b.get()->buckets[0].front().digest);
    // the user is part of the hashed text, kept apart from the password
    EXPECT_NE(a.get()->digest("ab", "c"), a.get()->digest("a", "bc"));
    EXPECT_NE(a.get()->digest("alice", password), a.get()->digest("bob", password));
    // all entries of a one-bucket table share a chain and still stay apart
    password_cache_insert(a.get(), "ab", "c", PASSWORD_POSITIVE);
    EXPECT_EQ(password_cache_search(a.get(), "a", "bc"), nullptr);
}

TEST(PasswordCache, PamMessagesAndNegativeCodes) {
    struct Case {
        int code;
        std::string message;
        bool negative;
    } cases[] = {
        {0, "", false},
        {1, "[pam: 1: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module", false},
        {6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        {9, "[pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
            "information", false},
        {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
        {13, "[pam: 13: PAM_ACCT_EXPIRED] User account has expired", false},
        {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", false},
        {32, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values", false},
        {33, "", false},
        {-1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pam_result_message(c.code), c.message);
        EXPECT_EQ(pam_result_negative(c.code), c.negative);
    }
    for (int code : {11, 12}) EXPECT_TRUE(pam_result_negative(code)) << code;
}

}  // namespace
