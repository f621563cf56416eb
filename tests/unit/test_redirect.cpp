// The new URL of a redirect rule: captures, escapes and variables, the
// encode and decode bits on the path; the parts an in-place rewrite takes
// from it; and the URLs that may not be sent.
#include <gtest/gtest.h>

#include <string>

#include "redirect.h"

namespace {

// These options apply to every pattern. The extended option is why white space in the second
// pattern is ignored.
constexpr int MATCH_OPTIONS = QR_PCRE_CASELESS | QR_PCRE_MULTILINE | QR_PCRE_DOTALL | QR_PCRE_EXTENDED;

}  // namespace

TEST(RedirectUrl, SubstitutionAndPathCoding) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* replace;
        int encode;
        const char* expected;
    } cases[] = {
        {"^http://shop\\.test/(.*)$", "http://shop.test/a/b?x=1", "http://other.test/$1", 0,
         "http://other.test/a/b?x=1"},
        // white space in the pattern is ignored, case too
        {"^ HTTP://(\\w+) \\.test (/.*) $", "http://shop.test/p", "https://$1.example$2", 0,
         "https://shop.example/p"},
        {"(a)(b)", "ab", "$2$1$0$$$9\\t\\\\\\x", 0, "baab$\t\\x"},
        {"^(.*)$", "/p", "@HOST@$1$", 0, "origin.test/p$"},
        // the path after the first '/' following "://" is encoded or decoded
        {"^(.*)$", "x", "http://h.test/a b/c?d=e&f", REDIRECT_ENCODE_PATH, "http://h.test/a+b/c%3fd%3de%26f"},
        {"^(.*)$", "x", "http://h.test/a%20b/%41", REDIRECT_DECODE_PATH, "http://h.test/a b/A"},
        {"^(.*)$", "x", "http://h.test/a%20b", REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH, "http://h.test/a%2520b"},
        {"^(.*)$", "x", "/rel%2Fpath", REDIRECT_DECODE_PATH, "/rel/path"},
        {"^(.*)$", "x", "http://no-path.test", REDIRECT_ENCODE_PATH, "http://no-path.test"},
    };
    for (const Case& c : cases) {
        auto pattern = reg_sub_compile(c.pattern, MATCH_OPTIONS);
        ASSERT_NE(pattern, nullptr) << c.pattern;
        auto match = reg_sub_exec(pattern.get(), c.subject);
        ASSERT_TRUE(match) << c.pattern << " on " << c.subject;
        // The map is fresh for each case and holds only HOST.
        VariableMap variables;
        variables["HOST"] = "origin.test";
        EXPECT_EQ(redirect_url_build(*match, c.replace, c.encode, variables), c.expected) << c.replace;
    }
}

TEST(RedirectUrl, TargetSplit) {
    struct Case {
        const char* url;
        bool usable;
        const char* scheme;
        const char* host;
        unsigned port;
        const char* path;
    } cases[] = {
        {"http://Other.Test:8081/a?b", true, "http", "other.test", 8081, "/a?b"},
        {"HTTPS://h.test", true, "https", "h.test", 0, ""},
        {"h.test/x", true, "", "h.test", 0, "/x"},
        {"/only/path#frag", true, "", "", 0, "/only/path"},
        {"http://h.test?q=1", true, "http", "h.test", 0, "/?q=1"},
        {"http://user:pw@h.test/x", true, "http", "h.test", 0, "/x"},
        {"http://h.test:0/x", false, "", "", 0, ""},
        {"http://h.test:99999/x", false, "", "", 0, ""},
        {"http://h.test:8a/x", false, "", "", 0, ""},
        {"http:///x", false, "", "", 0, ""},
        {"1ttp://h.test/", false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        // Scheme and host are lowercased, a missing port is 0, user info and fragment are dropped,
        // and a bare query gets a "/" in front. Port 0, ports above 65535, non-digit ports, empty
        // hosts and schemes starting with a digit give no target.
        auto target = redirect_target_split(c.url);
        ASSERT_EQ(target.has_value(), c.usable) << c.url;
        if (!target) continue;
        EXPECT_EQ(target->scheme, c.scheme) << c.url;
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        EXPECT_EQ(target->path, c.path) << c.url;
    }
}

TEST(RedirectUrl, OnlyPrintableBoundedUrlsAreSent) {
    // Percent-encoded CR and LF and bytes above 127 pass. A raw CR, LF, space, DEL, NUL or tab is
    // refused.
    EXPECT_TRUE(redirect_url_sendable("http://h.test/a%0d%0a?\xc3\xa9"));
    const std::string refused[] = {"http://h.test/a\r\nSet-Cookie: x=1", "http://h.test/a b", "http://h.test/\x7f",
                                   std::string("http://h.test/\0", 15), "/\t"};
    for (const std::string& bad : refused)
        EXPECT_FALSE(redirect_url_sendable(bad)) << bad;
    // A URL of exactly REDIRECT_URL_MAX characters passes; one character more is refused.
    EXPECT_TRUE(redirect_url_sendable("/" + std::string(REDIRECT_URL_MAX - 1, 'a')));
    EXPECT_FALSE(redirect_url_sendable("/" + std::string(REDIRECT_URL_MAX, 'a')));
}
