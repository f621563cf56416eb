// URL parsing and printing, rejected forms, comparison, path helpers and
// normalisation, and numeric hosts and address literals.
#include <gtest/gtest.h>

#include "url.h"

TEST(Url, ParsesAndPrintsBack) {
    struct Case {
        const char* text;
        const char* printed;
        const char* user;  // null: none
        const char* password;
    } cases[] = {
        {"http://Example.COM/a/b?c#frag", "http://example.com:80/a/b?c", nullptr, nullptr},
        {"HTTP://u:p@Host:8080", "http://host:8080/", "u", "p"},
        {"ftp://host/dir/", "ftp://host:21/dir/", nullptr, nullptr},
        {"gopher://host/x", "gopher://host:0/x", nullptr, nullptr},
        // ':' only in the path: default port, ':' kept in the file
        {"http://host/a:b", "http://host:80/a:b", nullptr, nullptr},
        // '@' only in the path: no credentials
        {"http://host/a@b", "http://host:80/a@b", nullptr, nullptr},
        {"http://ho st/p q", "http://host:80/pq", nullptr, nullptr},
        // IPv6 literals keep their brackets, in the shortest form
        {"http://[::1]/x", "http://[::1]:80/x", nullptr, nullptr},
        {"https://u:p@[2001:DB8:0:0::1]:8443", "https://[2001:db8::1]:8443/", "u", "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = url_parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url_create(*url), c.printed);
        EXPECT_EQ(url->user.has_value(), c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(*url->user, c.user);
            EXPECT_EQ(*url->password, c.password);
        }
        // Printing and parsing again gives an equal URL.
        auto again = url_parse(url_create(*url));
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(urlcmp(*url, *again));
    }
}

TEST(Url, Rejects) {
    for (const char* text : {"no-scheme", "http:", "http:/", "http://host:80?q", "http://host:x/",
                             "http://host:99999/", "http://user@host/", "http://:p@host/",
                             "http://u:p@a@b/", "http://[::1/", "http://[::1]x/", "http://[::1]:/",
                             "http://[zz]/", "http://[10.0.0.1]/", "http://\x01[/", "http://a]b/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(url_parse(text).has_value());
    }
    std::string long_user = "http://" + std::string(129, 'u') + ":p@host/";
    EXPECT_FALSE(url_parse(long_user).has_value());
}

TEST(Url, LongUrlIsNotCut) {
    std::string text = "http://host/" + std::string(5000, 'a');
    auto url = url_parse(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url_create(*url), "http://host:80/" + std::string(5000, 'a'));
}

TEST(Url, Compare) {
    auto a = url_parse("http://u:p@Host/x");
    auto b = url_parse("HTTP://host:80/x");
    auto c = url_parse("http://v:p@host/x");
    auto d = url_parse("http://host/X");
    EXPECT_TRUE(urlcmp(*a, *b));   // credentials compared only when both have them
    EXPECT_FALSE(urlcmp(*a, *c));
    EXPECT_FALSE(urlcmp(*b, *d));  // file is case-sensitive
}

TEST(Url, PathHelpers) {
    EXPECT_EQ(url_path_fix("/a b\t/c#d e"), "/ab/c");
    EXPECT_EQ(protocol_port("FTP"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(resolve_path("/a/./b/../c/"), "/a/c/");
    EXPECT_EQ(resolve_path("../x"), "/x");
    EXPECT_EQ(resolve_path("/"), "/");
    EXPECT_EQ(path_to_url("/pub/<x>/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
              "<a href=\"/pub/%3Cx%3E/\">&lt;x&gt;/</a>");
}

TEST(Url, PathNormalisedAsTheOriginReadsIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"/secret", "/secret"},
        // unreserved escapes decoded, in either hex case
        {"/%73ecret", "/secret"},
        {"/%7Euser/%2d%5F%2E", "/~user/-_."},
        // reserved and non-ASCII escapes, malformed ones and the query kept
        {"/a%2Fb%3Fc%25d%23", "/a%2Fb%3Fc%25d%23"},
        {"/caf%C3%A9", "/caf%C3%A9"},
        {"/%zz/%4/%", "/%zz/%4/%"},
        {"/%2573ecret", "/%2573ecret"},
        // a decoded digit never completes a stray '%' into a new escape
        {"/%4%41G", "/%4%41G"},
        {"/%%341", "/%%341"},
        {"/%4%62", "/%4%62"},
        {"/%4%67", "/%4g"},
        {"/a?x=%73&y=//z/../q", "/a?x=%73&y=//z/../q"},
        // repeated slashes merged
        {"//secret", "/secret"},
        {"/a///b//", "/a/b/"},
        // dot segments, also when spelled with escapes
        {"/./secret", "/secret"},
        {"/x/../secret", "/secret"},
        {"/x/%2e%2e/secret", "/secret"},
        {"/x/.%2E/secret", "/secret"},
        {"/../../secret", "/secret"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/a/..b/c.", "/a/..b/c."},
        {"/x//../secret?q", "/secret?q"},
        {"/", "/"},
        {"*", "*"},
    };
    for (const auto& [given, normalised] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(url_path_normalise(given), normalised);
        EXPECT_EQ(url_path_normalise(normalised), normalised);
    }
}

TEST(Url, NumericHostsInDottedDecimal) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"0000000000177.0.0.1", "127.0.0.1"},
        {"4294967295", "255.255.255.255"},
        {"127.0.256", "127.0.1.0"},
        // not numbers a resolver takes: names, left alone
        {"4294967296", "4294967296"},
        {"256.0.0.1", "256.0.0.1"},
        {"08.0.0.1", "08.0.0.1"},
        {"0x", "0x"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"127.0.0.1.", "127.0.0.1."},
        {"127..1", "127..1"},
        {"example.com", "example.com"},
        {"1e100.net", "1e100.net"},
        {"", ""},
    };
    for (const auto& [given, normalised] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(url_host_normalise(given), normalised);
    }
}

// An address literal in brackets is written one way: an IPv4-mapped one as
// the dotted IPv4 address it names, any other in the shortest IPv6 form.
// Brackets that hold no IPv6 address are left alone and a URL refuses them.
TEST(Url, AddressLiteralsInOneSpelling) {
    const struct {
        const char* given;
        const char* written;
        bool parses;
    } cases[] = {
        {"[::ffff:127.0.0.1]", "127.0.0.1", true},
        {"[::ffff:7f00:1]", "127.0.0.1", true},
        {"[::FFFF:7F00:0001]", "127.0.0.1", true},
        {"[0:0:0:0:0:ffff:127.0.0.1]", "127.0.0.1", true},
        {"[0000:0000:0000:0000:0000:ffff:7f00:0001]", "127.0.0.1", true},
        {"[::ffff:0:0]", "0.0.0.0", true},
        {"[::ffff:10.1.2.3]", "10.1.2.3", true},
        {"[::1]", "[::1]", true},
        {"[0:0::0]", "[::]", true},
        {"[2001:DB8:0::1]", "[2001:db8::1]", true},
        // not the mapped prefix: IPv6 addresses of their own
        {"[::7f00:1]", "[::127.0.0.1]", true},
        {"[::fffe:7f00:1]", "[::fffe:7f00:1]", true},
        {"[64:ff9b::7f00:1]", "[64:ff9b::7f00:1]", true},
        {"[::ffff:127.1]", "[::ffff:127.1]", false},
        {"[::ffff:127.000.0.1]", "[::ffff:127.000.0.1]", false},
        {"[fe80::1%eth0]", "[fe80::1%eth0]", false},
        {"[127.0.0.1]", "[127.0.0.1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(url_host_normalise(c.given), c.written);
        std::optional<URL> url = url_parse(std::string("http://") + c.given + ":8080/x");
        ASSERT_EQ(url.has_value(), c.parses);
        if (url) {
            EXPECT_EQ(url_create(*url), std::string("http://") + c.written + ":8080/x");
        }
    }
}
