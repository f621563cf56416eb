// Directory pieces that need no server: login forms, DN components, the
// escaped search filter, the DN cache's look-ups and its bound on unknown
// logins, record validity and the pool's choice of connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_profile.h"
#include "login_name.h"
#include "password_cache.h"
#include "main.h"

namespace {

using Names = std::vector<std::string>;

// Builds a StringList by splitting comma-separated text, used here for login attribute lists.
StringList list(const char* csv) { return StringList(csv, ","); }

TEST(LdapLogin, DomainAndUserOfEachForm) {
    struct Case {
        const char* login;
        int kind;
        const char* domain;
        const char* user;
    } cases[] = {
        {"alice@corp", 1, "corp", "alice"},
        {"a@b@c", 1, "b@c", "a"},
        {"CORP\\alice", 2, "CORP", "alice"},
        {"\\alice", 2, "", "alice"},
        {"uid=alice,DC=corp,dc=example", 3, "DC=corp,dc=example", "uid=alice,DC=corp,dc=example"},
        {"alice", 0, "", "alice"},
    };
    for (const Case& c : cases) {
        // The domain starts as "stale" so that each case proves get_user_domain overwrites it,
        // clearing it to empty for a bare name or "\alice".
        std::string domain = "stale";
        EXPECT_EQ(get_user_domain(c.login, domain), c.kind) << c.login;
        EXPECT_EQ(domain, c.domain) << c.login;
        EXPECT_EQ(login_user_part(c.login), c.user) << c.login;
    }
    // The NUL case is built with an explicit length so the NUL is not lost. '*' is accepted here,
    // and ldap_user_filter escapes it later, as the filter test shows.
    EXPECT_FALSE(ldap_login_acceptable(""));
    EXPECT_FALSE(ldap_login_acceptable(std::string("al\0ice", 6)));
    EXPECT_FALSE(ldap_login_acceptable("al\nice"));
    EXPECT_TRUE(ldap_login_acceptable("al*ice"));
}

// Splitting happens only on unescaped commas, and the space after a comma is dropped, so
// "CN=alice, OU=Sales" yields "OU=Sales".
TEST(LdapLogin, ProfilesAreTheDnComponents) {
    EXPECT_EQ(Names(dn_components("CN=alice, OU=Sales,DC=corp,DC=example")),
              (Names{"CN=alice", "OU=Sales", "DC=corp", "DC=example"}));
    // an escaped comma stays inside its component
    EXPECT_EQ(Names(dn_components("cn=Smith\\, John,ou=x")), (Names{"cn=Smith\\, John", "ou=x"}));
    EXPECT_TRUE(dn_components("").empty());
}

// A user filter that lacks outer parentheses gets them. Each name then becomes one
// (attribute=name) term per attribute inside an OR group. No names gives attribute=*, and an empty
// user filter leaves only the OR group. '*', '(', ')' and '\' become \2A, \28, \29 and \5C, so
// "a)(uid=*" stays a single value.
TEST(LdapFilter, LoginTextIsEscaped) {
    const StringList uid = list("uid");
    const StringList two = list("uid,mail");
    struct Case {
        std::string user_filter;
        // This is a reference to the lists declared above, which therefore must outlive the cases
        // array.
        const StringList& attributes;
        std::vector<std::string> names;
        std::string expected;
    } cases[] = {
        {"&(objectClass=person)", uid, {}, "(&(objectClass=person)(|(uid=*)))"},
        {"(&(objectClass=person))", uid, {"alice"}, "(&(objectClass=person)(|(uid=alice)))"},
        {"", two, {"bob"}, "(|(uid=bob)(mail=bob))"},
        {"&(o=x)", uid, {"*"}, "(&(o=x)(|(uid=\\2A)))"},
        {"&(o=x)", uid, {"a)(uid=*"}, "(&(o=x)(|(uid=a\\29\\28uid=\\2A)))"},
        {"&(o=x)", uid, {"x\\y", "y"}, "(&(o=x)(|(uid=x\\5Cy)(uid=y)))"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ldap_user_filter(c.user_filter, c.attributes, c.names), c.expected) << c.expected;
    // a long login needs no fixed buffer
    const std::string long_name(5000, 'a');
    // With an empty user filter and the single attribute uid, the result is "(|(uid=" (7
    // characters) plus the name plus "))" (2 characters), giving size + 9.
    EXPECT_EQ(ldap_user_filter("", uid, {long_name}).size(), long_name.size() + 9);
}

// Stamps the entry with the current time, and derives its components from the same DN through
// dn_components.
DnEntry entry(const char* name, const char* dn, const char* domain) {
    return DnEntry{name, dn, domain, dn_components(dn), time(nullptr)};
}

TEST(DnCache, LookupByEachLoginForm) {
    DN_CACHE_TABLE cache;
    cache.insert(entry("alice", "uid=alice,ou=lab", "lab"));
    cache.insert(entry("alice", "uid=alice,ou=corp", "corp"));
    cache.insert(entry("bob", "uid=bob,ou=corp", "corp"));
    struct Case {
        const char* login;
        const char* dn;  // null: not found
    } cases[] = {
        {"alice@corp", "uid=alice,ou=corp"}, {"ALICE@CORP", "uid=alice,ou=corp"},
        {"corp\\alice", "uid=alice,ou=corp"}, {"lab\\Alice", "uid=alice,ou=lab"},
        {"alice", "uid=alice,ou=lab"},        {"bob@lab", nullptr},
        {"alice@corp.example", nullptr},      {"carol", nullptr},
    };
    for (const Case& c : cases) {
        DnEntry found;
        ASSERT_EQ(cache.find(c.login, found), c.dn != nullptr) << c.login;
        if (c.dn) {
            EXPECT_EQ(found.dn, c.dn) << c.login;
        }
    }
    // the same name and DN again replaces the entry
    cache.insert(entry("bob", "uid=bob,ou=corp", "corp"));
    EXPECT_EQ(cache.entries().size(), 3u);
    // remove drops only one of the two alice entries, the one a bare lookup returned, so the corp
    // entry is found afterwards.
    EXPECT_TRUE(cache.remove("alice"));
    DnEntry found;
    ASSERT_TRUE(cache.find("alice", found));
    EXPECT_EQ(found.dn, "uid=alice,ou=corp");
}

// For a cached login, the name is lower-cased and the key is name + mark + the entry's domain.
// Every spelling therefore shares one key per directory, while a login found in no directory keeps
// its exact text for both fields.
TEST(LoginName, EverySpellingOfADirectoryLoginIsOneName) {
    DN_CACHE_TABLE cache;
    cache.insert(entry("alice", "uid=alice,ou=corp", "corp"));
    cache.insert(entry("alice", "uid=alice,ou=lab", "lab"));
    cache.insert(entry("Bob", "uid=bob,ou=corp", "corp"));
    // The mark is the single character that separates the name from the domain in a cache key.
    const std::string mark(1, PASSWORD_CACHE_DOMAIN_MARK);
    struct Case {
        const char* login;
        const char* name;
        std::string key;
    } cases[] = {
        {"bob", "bob", "bob" + mark + "corp"},
        {"corp\\bob", "bob", "bob" + mark + "corp"},
        {"bob@corp", "bob", "bob" + mark + "corp"},
        {"BOB", "bob", "bob" + mark + "corp"},
        {"CORP\\Bob", "bob", "bob" + mark + "corp"},
        // one login in two directories: one name, two cache keys
        {"alice@corp", "alice", "alice" + mark + "corp"},
        {"LAB\\alice", "alice", "alice" + mark + "lab"},
        // no directory knows these: kept as given, case and qualifier too
        {"Carol", "Carol", "Carol"},
        {"bob@other", "bob@other", "bob@other"},
        {"OTHER\\bob", "OTHER\\bob", "OTHER\\bob"},
    };
    for (const Case& c : cases) {
        DnEntry found;
        // Only a cache hit passes an entry. A miss passes null, and login_name then keeps the
        // login unchanged.
        const bool listed = cache.find(c.login, found);
        const LoginName login = login_name(c.login, listed ? &found : nullptr);
        EXPECT_EQ(login.name, c.name) << c.login;
        EXPECT_EQ(login.cache_key, c.key) << c.login;
    }
    // an entry without a DN names nobody
    EXPECT_EQ(login_name("Dave", nullptr).name, "Dave");
    // An entry with an empty DN is handled like no entry at all: "Dave" keeps its capital letter.
    const DnEntry empty = entry("dave", "", "corp");
    EXPECT_EQ(login_name("Dave", &empty).name, "Dave");
}

// expire(600, 1600) removes entries that are at least 600 seconds old at time 1600. The entry at
// 1000 is exactly 600 old and goes; the one at 1601 is newer than the given time and stays. The
// return value is the count removed.
TEST(DnCache, ExpiryAndTheBoundOnUnknownLogins) {
    DN_CACHE_TABLE cache;
    DnEntry old = entry("old", "uid=old", "d");
    old.time = 1000;
    cache.insert(old);
    DnEntry fresh = entry("new", "uid=new", "d");
    fresh.time = 1601;
    cache.insert(fresh);
    EXPECT_EQ(cache.expire(600, 1600), 1);
    EXPECT_EQ(cache.entries().size(), 1u);

    // Misses are counted per name, ignoring case. Each round checks "Ghost" before counting
    // "ghost", so the name is exhausted only after MISS_LIMIT counts. Other names are unaffected,
    // and misses_clear resets every count.
    for (int i = 0; i < DN_CACHE_TABLE::MISS_LIMIT; ++i) {
        EXPECT_FALSE(cache.miss_exhausted("Ghost"));
        cache.miss_count("ghost");
    }
    EXPECT_TRUE(cache.miss_exhausted("GHOST"));
    EXPECT_FALSE(cache.miss_exhausted("other"));
    cache.misses_clear();
    EXPECT_FALSE(cache.miss_exhausted("ghost"));
}

TEST(DnCache, BucketOfAName) {
    // Worked example: 'a' is upper-cased to 65, giving 1300 + 4 + 16 + 8111 = 9431, and 9431 %
    // 8111 = 1320.
    EXPECT_EQ(dn_cache_key(""), 0u);
    // 'A' = 65: 65 * 20 + (65 >> 4) + (65 >> 2) + 8111, upper-cased first
    EXPECT_EQ(dn_cache_key("a"), (65u * 20 + 4 + 16 + 8111) % 8111);
    EXPECT_EQ(dn_cache_key("Alice"), dn_cache_key("ALICE"));
}

// A record is valid only with enabled set, a nonzero port, a base DN, a server, login attributes
// and a domain. A proxy_name equal to the given host, compared ignoring case, makes the record
// invalid.
TEST(LdapRecord, ValidOnlyWhenComplete) {
    LdapAuth complete;
    complete.enabled = 1;
    complete.server = "127.0.0.1";
    complete.port = 389;
    complete.base_dn = "dc=example";
    complete.domain = "corp";
    complete.login_attributes = list("uid");
    EXPECT_TRUE(ldap_record_validate(complete, "proxy.example"));
    EXPECT_TRUE(ldap_record_validate(complete, ""));

    // Copies the complete record and changes one field, so each check below isolates a single
    // requirement.
    auto without = [&](auto change) {
        LdapAuth r = complete;
        change(r);
        return ldap_record_validate(r, "proxy.example");
    };
    EXPECT_FALSE(without([](LdapAuth& r) { r.enabled = 0; }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.port = 0; }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.base_dn.clear(); }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.server.clear(); }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.login_attributes.clear(); }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.domain.clear(); }));
    EXPECT_FALSE(without([](LdapAuth& r) { r.proxy_name = "PROXY.example"; }));
    EXPECT_TRUE(without([](LdapAuth& r) { r.proxy_name = "other.example"; }));
}

TEST(LdapRecord, UserCredentialsAndResultTexts) {
    // Takes the login, the password and the bind name. The domain comes from the login's '@' part,
    // and the port and search limit default to 389 and 1.
    LdapAuth user("alice@corp", "pw", "uid=alice,dc=corp");
    EXPECT_EQ(user.domain, "corp");
    EXPECT_EQ(user.bind_name, "uid=alice,dc=corp");
    EXPECT_EQ(user.port, 389);
    EXPECT_EQ(user.search_limit, 1);
    EXPECT_STREQ(qrook_ldaperror(0), "Authentication failed");
    EXPECT_STREQ(qrook_ldaperror(1), "Authentication successful");
    EXPECT_STREQ(qrook_ldaperror(-1), "Authentication could not be performed");
    EXPECT_STREQ(qrook_ldaperror(-11), "OK");
}

// A handle that never connects: ldap_initialize only parses the address.
LdapHandle handle() {
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros return void and cannot be
    // used in a function that returns a value.
    LDAP* ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1"), LDAP_SUCCESS);
    return LdapHandle(ld);
}

// Find matches the domain ignoring case and the mark exactly, and it takes the connection out of
// the pool: a second "corp" lookup fails. An empty domain takes whatever remains, so the size
// drops to 0. After Clean(1), a newly added connection is gone as well.
TEST(LdapPoolTest, FindTakesAMatchingDomainAndMark) {
    LdapPool pool;
    pool.Add(handle(), "corp", LdapPool::FAILED);
    pool.Add(handle(), "lab", LdapPool::BOUND);
    EXPECT_FALSE(pool.Find("corp", LdapPool::BOUND));
    EXPECT_TRUE(pool.Find("CORP", LdapPool::FAILED));
    EXPECT_FALSE(pool.Find("corp", LdapPool::FAILED));
    // no domain asked: any connection
    EXPECT_TRUE(pool.Find("", LdapPool::BOUND));
    EXPECT_EQ(pool.size(), 0u);
    pool.Add(handle(), "corp", LdapPool::BOUND);
    pool.Clean(1);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
