// The cookie line parser and builder: attributes, quoted values, the three
// date formats with two-digit years, unreadable dates, Max-Age against
// Expires, the default path, and dates read the same under any locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cookies.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adding 1900 and 1 turns tm_year 121 and tm_mon 5 into "2021-06", and tm_wday is printed too, so
// each expectation also checks the weekday computed from the date.
std::string ymd_hms(const struct tm& t) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d wday %d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday);
    return text;
}

}  // namespace

// Path, Domain, Version and a readable Expires leave the pairs and fill their own fields; any
// other item stays a pair, even a flag with no value, while version defaults to 0.
TEST(CookieHeader, ParseSplitsPairsFromAttributes) {
    struct Case {
        const char* text;
        Pairs pairs;
        std::string domain, path, expiry;  // expiry empty: none
        int version;
    } cases[] = {
        {"SID=1; Path=/; Domain=.example.com; Expires=Wed, 09-Jun-2021 10:18:14 GMT; HttpOnly",
         {{"SID", "1"}, {"HttpOnly", ""}}, ".example.com", "/", "2021-06-09 10:18:14 wday 3", 0},
        {"", {}, "", "", "", 0},
        // names of attributes in any case, RFC 2965 names with '$'
        {"$Version=1; part=\"rocket\"; $Path=\"/acme\"; $Domain=shop.test",
         {{"part", "\"rocket\""}}, "shop.test", "/acme", "", 1},
        {"a=b; PATH=/x; DOMAIN=d.test; VERSION=2", {{"a", "b"}}, "d.test", "/x", "", 2},
        // the first item is the cookie itself, even when named like an attribute
        {"path=x; Path=/real", {{"path", "x"}}, "", "/real", "", 0},
        // a semicolon inside quotes belongs to the value; blanks around '=' go
        {"q=\"a;b\" ;  Max-Age = 60 ; Secure", {{"q", "\"a;b\""}, {"Max-Age", "60"}, {"Secure", ""}}, "", "", "", 0},
        // an attribute without value stays a pair, also one named like an attribute
        {"n=v; Domain=; flag", {{"n", "v"}, {"Domain", ""}, {"flag", ""}}, "", "", "", 0},
        // an unreadable date stays among the pairs and gives no expiry
        {"n=v; expires=tomorrow", {{"n", "v"}, {"expires", "tomorrow"}}, "", "", "", 0},
        {"n=v; Expires=Wed, 31-Feb-2021 10:18:14 GMT", {{"n", "v"}, {"Expires", "Wed, 31-Feb-2021 10:18:14 GMT"}},
         "", "", "", 0},
        {"n=v;;; x=1=2", {{"n", "v"}, {"x", "1=2"}}, "", "", "", 0},
    };
    for (const Case& c : cases) {
        CookieHeader cookie(c.text);
        EXPECT_EQ(cookie.pairs, c.pairs) << c.text;
        EXPECT_EQ(cookie.domain, c.domain) << c.text;
        EXPECT_EQ(cookie.path, c.path) << c.text;
        EXPECT_EQ(cookie.version, c.version) << c.text;
        // An empty expected string stands for no expiry, so has_expiry must be false exactly
        // there.
        EXPECT_EQ(cookie.has_expiry, !c.expiry.empty()) << c.text;
        if (cookie.has_expiry) {
            EXPECT_EQ(ymd_hms(cookie.expires), c.expiry) << c.text;
        }
    }
}

// Pairs come first as name=value, a bare flag becoming "HttpOnly=", then domain, path, expires and
// version in lower case. Max-Age, SameSite and an unreadable expires are pairs, so they are copied
// through unchanged.
TEST(CookieHeader, BuildWritesPairsThenAttributes) {
    struct Case {
        const char* text;
        const char* built;
    } cases[] = {
        {"SID=1; Path=/; Domain=.example.com; Expires=Wed, 09-Jun-2021 10:18:14 GMT; HttpOnly",
         "SID=1; HttpOnly=; domain=.example.com; path=/; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        // every date form is written in the first one, with a four-digit year
        {"a=b; expires=Thu, 01 Jan 1970 00:00:00 GMT", "a=b; expires=Thu, 01-Jan-1970 00:00:00 GMT"},
        {"a=b; expires=Sun, 06-Nov-94 08:49:37 GMT; version=1", "a=b; expires=Sun, 06-Nov-1994 08:49:37 GMT; version=1"},
        {"a=\"x;y\"; SameSite=Lax; Max-Age=5", "a=\"x;y\"; SameSite=Lax; Max-Age=5"},
        {"a=b; expires=soon", "a=b; expires=soon"},
        {"$Version=1; $Path=/", ""},  // no pairs
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CookieHeader(c.text).Build(), c.built) << c.text;
}

// Two-digit years are taken only in the dash form ("09 Jun 21" is refused). The cases put 69 to 99
// in 1969 to 1999 and 00 to 68 in 2000 to 2068. Full names in any case, one-digit fields and extra
// blanks are taken, but a missing comma, an unknown day name, a zone other than GMT, trailing
// text, hour 24, a day 0, 29 February 2021 and a three-digit year are all refused.
TEST(CookieDate, ThreeFormatsAndTwoDigitYears) {
    struct Case {
        const char* text;
        const char* expected;  // null: refused
    } cases[] = {
        {"Wed, 09-Jun-2021 10:18:14 GMT", "2021-06-09 10:18:14 wday 3"},
        {"Wed, 09-Jun-21 10:18:14 GMT", "2021-06-09 10:18:14 wday 3"},
        {"Wed, 09 Jun 2021 10:18:14 GMT", "2021-06-09 10:18:14 wday 3"},
        {"Thu, 01-Jan-70 00:00:00 GMT", "1970-01-01 00:00:00 wday 4"},
        {"Fri, 01-Jan-69 00:00:00 GMT", "1969-01-01 00:00:00 wday 3"},  // the weekday follows the date
        {"Sat, 31-Dec-99 23:59:59 GMT", "1999-12-31 23:59:59 wday 5"},
        {"Sat, 01-Jan-00 00:00:00 GMT", "2000-01-01 00:00:00 wday 6"},
        {"Sun, 31-Dec-68 12:00:00 GMT", "2068-12-31 12:00:00 wday 1"},
        {"wednesday, 9-june-2021 1:2:3 gmt", "2021-06-09 01:02:03 wday 3"},
        {"Wed,   09   Jun   2021   10:18:14   GMT  ", "2021-06-09 10:18:14 wday 3"},
        {"Tue, 29-Feb-2000 00:00:00 GMT", "2000-02-29 00:00:00 wday 2"},
        {"Wed, 09-Jun-021 10:18:14 GMT", nullptr},
        {"Wed, 09 Jun 21 10:18:14 GMT", nullptr},
        {"Wed, 09-Jun-2021 10:18:14 UTC", nullptr},
        {"Wed, 09-Jun-2021 10:18:14 GMT trailing", nullptr},
        {"Wed, 09-Jun-2021 24:00:00 GMT", nullptr},
        {"Wed, 29-Feb-2021 00:00:00 GMT", nullptr},
        {"Wed, 00-Jun-2021 10:18:14 GMT", nullptr},
        {"Wed 09-Jun-2021 10:18:14 GMT", nullptr},
        {"Xyz, 09-Jun-2021 10:18:14 GMT", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto when = cookie_date_parse(c.text);
        // ASSERT stops the loop at the first mismatch in presence, so the comparison below never
        // dereferences an empty result.
        ASSERT_EQ(when.has_value(), c.expected != nullptr) << c.text;
        if (when) {
            EXPECT_EQ(ymd_hms(*when), c.expected) << c.text;
        }
    }
}

// A date read in the blank-separated form comes back in the dash form.
TEST(CookieDate, FormatIsTheFirstForm) {
    auto when = cookie_date_parse("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(when);
    EXPECT_EQ(cookie_date_format(*when), "Sun, 06-Nov-1994 08:49:37 GMT");
}

// A locale whose day and month names are not English must change nothing.
TEST(CookieDate, ReadAndWrittenAlikeUnderAnyLocale) {
    // The compiled locale is kept under the build directory, or /tmp without one, and is reused if
    // it is already there.
    const char* build = getenv("QR_BUILD_DIR");
    const std::filesystem::path dir = std::filesystem::path(build ? build : "/tmp") / "qr-test-locales";
    const std::string name = "de_DE.UTF-8";
    if (!std::filesystem::exists(dir / name)) {
        std::filesystem::create_directories(dir);
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / name).string() + "' >/dev/null 2>&1";
        // The test is skipped only when localedef both fails and leaves no locale behind.
        if (system(command.c_str()) != 0 && !std::filesystem::exists(dir / name))
            GTEST_SKIP() << "localedef could not build " << name;
    }
    // glibc looks in LOCPATH for locales, so setlocale can find the one compiled above.
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr);
    // the C library now reads and writes German names
    struct tm probe {};
    char text[32];
    // Printing weekday 3 with %a and getting something other than "Wed" shows the German names are
    // really in effect, so the checks below mean something.
    probe.tm_wday = 3;
    strftime(text, sizeof text, "%a", &probe);
    EXPECT_STRNE(text, "Wed");

    // Both parses run under the German locale; the C locale is restored before any check, so an
    // ASSERT that returns early still leaves later tests in "C".
    CookieHeader cookie("id=7; expires=Wed, 09-Jun-2021 10:18:14 GMT");
    auto short_year = cookie_date_parse("Wed, 09-Jun-21 10:18:14 GMT");
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    EXPECT_TRUE(cookie.has_expiry);
    EXPECT_EQ(cookie.Build(), "id=7; expires=Wed, 09-Jun-2021 10:18:14 GMT");
    ASSERT_TRUE(short_year);
    // 121 is 2021 minus 1900, so "21" was read as 2021.
    EXPECT_EQ(short_year->tm_year, 121);
}

// Max-Age wins over Expires: 1600000000 + 3600 = 1600003600, which is 13:26:40 on the same day. A
// Max-Age of zero or below gives the epoch, and an unreadable Max-Age falls back to Expires. With
// neither field, or with only an unreadable date, no expiry is returned, which means a session
// cookie.
TEST(CookieExpiry, MaxAgeBeforeExpiresSessionWithNeither) {
    const time_t now = 1600000000;  // Sun, 13-Sep-2020 12:26:40 GMT
    struct Case {
        const char* text;
        const char* expected;  // null: a session cookie
    } cases[] = {
        {"a=b; Max-Age=3600; Expires=Wed, 09-Jun-2021 10:18:14 GMT", "2020-09-13 13:26:40 wday 0"},
        {"a=b; Expires=Wed, 09-Jun-2021 10:18:14 GMT", "2021-06-09 10:18:14 wday 3"},
        {"a=b; max-age=0", "1970-01-01 00:00:00 wday 4"},
        {"a=b; Max-Age=-5", "1970-01-01 00:00:00 wday 4"},
        {"a=b; Max-Age=soon; Expires=Wed, 09-Jun-2021 10:18:14 GMT", "2021-06-09 10:18:14 wday 3"},
        {"a=b; Path=/", nullptr},
        {"a=b; Expires=never", nullptr},
    };
    for (const Case& c : cases) {
        auto expiry = cookie_expiry(CookieHeader(c.text), now);
        ASSERT_EQ(expiry.has_value(), c.expected != nullptr) << c.text;
        if (expiry) {
            EXPECT_EQ(ymd_hms(*expiry), c.expected) << c.text;
        }
    }
}

// The query is cut off before the last '/' is looked for, so "/a/b?x=/y/z" becomes "/a/b" and then
// "/a". A path with no slash, with only the leading one, or that is empty gives "/".
TEST(CookieDefaultPath, DirectoryOfTheRequestPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"}, {"", "/"}, {"/page", "/"}, {"/a/b/c.html", "/a/b"}, {"/a/b/", "/a/b"},
        {"/a/b?x=/y/z", "/a"}, {"*", "/"},
    };
    for (const auto& [request, expected] : cases) EXPECT_EQ(cookie_default_path(request), expected) << request;
}
