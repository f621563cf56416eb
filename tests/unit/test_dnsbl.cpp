// DNS blacklist: the name asked for a host, the resolver setting, and the
// bounded answer cache.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "dnsbl.h"

// Each host maps to the name that is looked up for it. In these cases a host with three or more
// labels keeps only its last two ("a.b.c.d.example.org" gives "example.org"), and one- or
// two-label names are kept whole, ".com" included. IPv4 literals, IPv6 literals with or without
// brackets, and the empty host all give the empty string, so nothing is asked for them.
TEST(Dnsbl, NameAskedForAHost) {
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {
        {"shop.example.com", "example.com"},
        {"example.com", "example.com"},
        {"m.evil.com", "evil.com"},  // a one-letter label is no way round
        {"a.b.c.d.example.org", "example.org"},
        {"localhost", "localhost"},
        {".com", ".com"},
        {"127.0.0.1", ""},  // address literals are never asked
        {"::1", ""},
        {"[::1]", ""},
        {"", ""},
    };
    // Streaming the host into the failure message names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(dnsbl_name(c.host), c.name) << c.host;
}

TEST(Dnsbl, ResolverSetting) {
    struct Case {
        const char* text;
        bool valid;
        const char* address;
        int port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 53},
        {"10.1.2.3:5353", true, "10.1.2.3", 5353},
        {"10.1.2.3:", false, "", 0},
        {"10.1.2.3:0", false, "", 0},
        {"10.1.2.3:65536", false, "", 0},
        {"10.1.2.3:53x", false, "", 0},
        {"ns.example:53", false, "", 0},
        {"10.1.2", false, "", 0},
        {"::1", true, "::1", 53},
        {"2001:db8::53", true, "2001:db8::53", 53},  // bare: every colon is the address's
        {"[::1]", true, "::1", 53},
        {"[::1]:5353", true, "::1", 5353},
        {"[::ffff:10.1.2.3]:54", true, "10.1.2.3", 54},
        {"[::1]:", false, "", 0},
        {"[::1]5353", false, "", 0},
        {"[ns.example]:53", false, "", 0},
        {"::1::2", false, "", 0},
    };
    for (const Case& c : cases) {
        auto server = dnsbl_resolver_parse(c.text);
        // ASSERT rather than EXPECT, so a case whose validity is wrong stops before the optional
        // is dereferenced.
        ASSERT_EQ(server.has_value(), c.valid) << c.text;
        // Refused settings have no address or port to check.
        if (!server) continue;
        EXPECT_EQ(ip_text(server->address), c.address) << c.text;
        EXPECT_EQ(server->port, c.port) << c.text;
    }
}

TEST(Dnsbl, AnswersExpireAndStayBounded) {
    DnsblAnswers answers;
    in_addr listed{};
    inet_pton(AF_INET, "127.0.0.2", &listed);
    const time_t now = 1000;
    answers.put("evil.test.bl", listed, now);
    answers.put("clean.test.bl", std::nullopt, now);
    std::optional<in_addr> got;
    ASSERT_TRUE(answers.get("evil.test.bl", now + DNSBL_ANSWER_TTL - 1, &got));
    ASSERT_TRUE(got && got->s_addr == listed.s_addr);
    ASSERT_TRUE(answers.get("clean.test.bl", now + DNSBL_UNLISTED_TTL - 1, &got));
    EXPECT_FALSE(got);
    EXPECT_FALSE(answers.get("clean.test.bl", now + DNSBL_UNLISTED_TTL, &got));  // "not listed" is kept briefly
    EXPECT_TRUE(answers.get("evil.test.bl", now + DNSBL_UNLISTED_TTL, &got));
    EXPECT_FALSE(answers.get("evil.test.bl", now + DNSBL_ANSWER_TTL, &got));
    EXPECT_FALSE(answers.get("never.asked", now, &got));

    // Storing DNSBL_CACHE_MAX + 100 distinct names must evict entries instead of letting the cache
    // grow past its bound.
    for (size_t i = 0; i < DNSBL_CACHE_MAX + 100; ++i) answers.put("n" + std::to_string(i), std::nullopt, now);
    EXPECT_LE(answers.size(), DNSBL_CACHE_MAX);
    // the newest answer is always kept
    EXPECT_TRUE(answers.get("n" + std::to_string(DNSBL_CACHE_MAX + 99), now, &got));
}
