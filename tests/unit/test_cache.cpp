// The object cache through the real section file and loader: what may be
// stored, freshness of stored responses, the request's directives, the
// life of an object (writing, readers, size limits, invalidation) and
// memory cleaning.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "cache_reply.h"
#include "event_loop.h"
#include "filebuf.h"
#include "http_header.h"
#include "io_wait.h"
#include "misc.h"
#include "process.h"
#include "section.h"
#include "socket.h"
#include "test_support.h"

namespace {

// Shorthand for http_date_format, so cases can write Date, Expires and Last-Modified at offsets
// from one utc_time() reading. The text it produces is the first of the three forms
// http_date_parse accepts.
std::string date(time_t t) { return http_date_format(t); }

// Fixture that gives each case a fresh CacheSection configured through the section file. Its
// helpers store complete objects and open them as a reader. conn is the default connection, with
// no profiles, used by every open that does not pass its own.
class CacheTest : public SectionFileTest {
protected:
    void SetUp() override {
        // ASSERT_NO_FATAL_FAILURE stops SetUp here if the base setup failed, so no section is
        // built over a broken file.
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        // The section exists before load() because the loaded configuration is applied to it.
        // Several cases call load() again later to change limits on this same section, keeping
        // what it already stores.
        section = std::make_unique<CacheSection>();
        load();
    }
    void TearDown() override {
        // The section is destroyed before the base class tears down what it set up.
        section.reset();
        SectionFileTest::TearDown();
    }
    // The section with the given globals and one refresh rule for everyone.
    void load(const std::string& globals = "", const std::string& refresh =
                  "<lm_min_age>60</lm_min_age><max_age>604800</max_age>"
                  "<default_expiry>3600</default_expiry><lmfactor>10</lmfactor>",
              const char* cache = "true") {
        // load_config gets one document: cache enabled, the extra globals spliced in, and a single
        // refresh rule with empty profiles, which conn matches. The freshness cases rely on the
        // defaults: the 60-second lm_min_age, the 604800-second cap, and lmfactor 10, a tenth of a
        // copy's age.
        std::string error;
        ASSERT_EQ(load_config("<quillrook><cache><enabled>true</enabled>" + globals +
                                  "<refresh><enabled>true</enabled><comment/><profiles/><cache>" + cache + "</cache>" +
                                  refresh + "</refresh></cache></quillrook>",
                              error),
                  0)
            << error;
    }
    // A complete object stored for `url` with that head and body.
    void store(const std::string& url, const std::string& head, const std::string& body) {
        // Writer open. The head is given up front and CACHE_WRITING marks the caller as the one
        // who adds the body.
        CACHEMAP* cm = section->cache_open(&conn, url, head, CACHE_WRITING);
        ASSERT_NE(cm, nullptr);
        // add() returns 1 when the bytes are taken. The size-limit cases show it returns 0 once
        // the object has been dropped, so every store here must be within the current limits.
        ASSERT_EQ(section->add(cm, body.data(), body.size()), 1);
        // Writers close with true when the transfer finished; readers close with false. A failed
        // transfer is ended with invalidate() instead.
        section->cache_close(cm, true);
    }
    // Builds a 200 head whose Content-Length is given apart from any body, so a case can announce
    // a length that differs from what it adds. For example, head("", 100) yields the status line,
    // "Content-Length: 100" and the blank line.
    static std::string head(const std::string& lines, size_t length) {
        return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // Reader open with no head and no flags. It returns nullptr where an object is stored but may
    // not be served, such as a violation, which is why some cases open with CACHE_OFFLINE instead.
    CACHEMAP* open(const std::string& url) { return section->cache_open(&conn, url, {}, 0); }

    std::unique_ptr<CacheSection> section;
    // Default connection with empty profiles. The profile case relies on this so it matches the
    // rule that lists no profiles.
    CONNECTION_T conn;
};

// Builds and parses an absolute-form request for a.test. The final CRLF ends the head, so each
// extra line passed in must end with its own CRLF.
std::unique_ptr<HEADER> request(const std::string& lines, const char* method = "GET",
                                const char* url = "http://a.test/x") {
    return http_header_parse_request(std::string(method) + " " + url + " HTTP/1.1\r\nHost: a.test\r\n" + lines +
                                         "\r\n",
                                     -1);
}

// Parses a response head. A nullptr length leaves Content-Length out, which is how the storable
// cases model a body without a length and how the 304s below carry none.
std::unique_ptr<HEADER> response(const std::string& lines, int code = 200, const char* length = "10") {
    std::string text = "HTTP/1.1 " + std::to_string(code) + " X\r\n" + lines;
    if (length) text += std::string("Content-Length: ") + length + "\r\n";
    return http_header_parse_response(text + "\r\n");
}

// storable() is static and looks at both heads. The request side decides the Range, Authorization
// and Cookie cases. A Cookie request is accepted only when the answer is public or carries
// s-maxage, and Authorization stays refused even with public.
TEST(CacheStorable, ResponsesAndRequestsThatMayBeShared) {
    struct Case {
        const char* what;
        std::string request_lines;
        std::string response_lines;
        int code;
        const char* length;
        bool stored;
    };
    // Vary of Accept-Encoding alone, or naming other fields, is storable; any Vary of * is not. A
    // private or field-listed no-cache directive refuses the response even when another
    // Cache-Control line follows.
    const Case cases[] = {
        {"plain 200 with a length", "", "", 200, "10", true},
        {"302 without Location", "", "", 302, "10", true},
        {"302 with Location", "", "Location: http://b.test/\r\n", 302, "10", false},
        {"404", "", "", 404, "10", false},
        // a body without a length is stored once it has come whole
        {"no length", "", "", 200, nullptr, true},
        {"empty body", "", "", 200, "0", false},
        {"chunked", "", "Transfer-Encoding: chunked\r\n", 200, nullptr, true},
        {"another coding before chunked", "", "Transfer-Encoding: gzip, chunked\r\n", 200, nullptr, false},
        {"chunked and a length", "", "Transfer-Encoding: chunked\r\n", 200, "10", false},
        {"Range request", "Range: bytes=0-1\r\n", "", 200, "10", false},
        {"Authorization", "Authorization: Basic eDp5\r\n", "Cache-Control: public\r\n", 200, "10", false},
        {"no-store", "", "Cache-Control: no-store\r\n", 200, "10", false},
        {"private", "", "Cache-Control: max-age=60, private\r\n", 200, "10", false},
        {"no-cache with a field list", "", "Cache-Control: no-cache=\"Set-Cookie\"\r\n", 200, "10", false},
        {"plain no-cache is kept as a violation", "", "Cache-Control: no-cache\r\n", 200, "10", true},
        {"Set-Cookie", "", "Set-Cookie: a=b\r\n", 200, "10", false},
        {"Vary: Accept-Encoding", "", "Vary: accept-encoding\r\n", 200, "10", true},
        {"Vary on another header: a variant", "", "Vary: Accept-Encoding, User-Agent\r\n", 200, "10", true},
        {"Vary: *", "", "Vary: *\r\n", 200, "10", false},
        {"Vary: * among others", "", "Vary: Origin\r\nVary: *\r\n", 200, "10", false},
        {"private on an earlier Cache-Control line", "", "Cache-Control: private\r\nCache-Control: max-age=60\r\n",
         200, "10", false},
        {"Cookie request, ordinary answer", "Cookie: s=1\r\n", "", 200, "10", false},
        {"Cookie request, public answer", "Cookie: s=1\r\n", "Cache-Control: public\r\n", 200, "10", true},
        {"Cookie request, s-maxage answer", "Cookie: s=1\r\n", "Cache-Control: s-maxage=5\r\n", 200, "10", true},
    };
    // Each case builds its own request and response. The ASSERT stops before a null parse would be
    // dereferenced, and c.what names the case in every message.
    for (const Case& c : cases) {
        auto req = request(c.request_lines);
        auto resp = response(c.response_lines, c.code, c.length);
        ASSERT_TRUE(req && resp) << c.what;
        EXPECT_EQ(CacheSection::storable(*req, *resp), c.stored) << c.what;
    }
}

// cacheable() accepts only an absolute-form GET whose URL has no user information: POST, HEAD,
// credentials and origin-form requests are all refused.
TEST(CacheStorable, RequestFormsAndKeys) {
    EXPECT_TRUE(CacheSection::cacheable(*request("")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "POST")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "HEAD")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "GET", "http://user:pw@a.test/x")));
    auto origin_form = http_header_parse_request("GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", -1);
    EXPECT_FALSE(CacheSection::cacheable(*origin_form));
    // key_storable() refuses keys holding tab, CR or LF, keys with a NUL, and a key of 40000
    // bytes.
    for (const char* bad : {"http://a.test/a\tb", "http://a.test/a\rb", "http://a.test/a\nb"})
        EXPECT_FALSE(CacheSection::key_storable(bad)) << bad;
    // The explicit length of 17 keeps the embedded NUL and the b after it; the char-pointer
    // constructor alone would stop at the NUL.
    EXPECT_FALSE(CacheSection::key_storable(std::string("http://a.test/a\0b", 17)));
    EXPECT_FALSE(CacheSection::key_storable(std::string(40000, 'a')));
}

// http_date_parse returns seconds since the epoch for the three HTTP date forms and -1 for
// anything else. That includes changed letter case, another zone name, missing or extra
// punctuation, a one-digit field and out-of-range values.
TEST(CacheDates, TheThreeFormsAndNothingElse) {
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date_parse("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    // In the third form a one-digit day is padded with a space; the unpadded form appears in the
    // rejected list below.
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
    // Worked: Nov 10 is four days after Nov 6, and 784111777 + 4 × 86400 = 784457377.
    EXPECT_EQ(http_date_parse("Thu Nov 10 08:49:37 1994"), 784457377);
    // A two-digit year more than 50 years ahead is in the past century.
    EXPECT_EQ(http_date_parse("Thursday, 18-Aug-50 02:01:18 GMT"), http_date_parse("Thu, 18 Aug 2050 02:01:18 GMT"));
    // 99 maps to 1999 while 50 maps to 2050, both through the same two-digit-year rule.
    EXPECT_EQ(http_date_parse("Monday, 01-Jan-99 00:00:00 GMT"), http_date_parse("Fri, 01 Jan 1999 00:00:00 GMT"));
    for (const char* bad : {"", "0", "-1", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                            "Thu, 18 Aug 2050 2:01:18 GMT",     // one-digit hour
                            "Thu, 18  Aug  2050 02:01:18 GMT",  // extra spaces
                            "Thu 18 Aug 2050 02:01:18 GMT",     // no comma
                            "Thu, 18 Aug 2050 02:01:18 UTC", "Thu, 18 Aug 2050 02:01:18 gMT",
                            "THU, 18 Aug 2050 02:01:18 GMT", "Thu, 18 AUG 2050 02:01:18 GMT",
                            "Thu, 18 Aug 50 02:01:18 GMT",      // two-digit year in the new form
                            "Thu, 18-Aug-2050 02:01:18 GMT", "Thu, 18 Aug 2050 02.01.18 GMT",
                            "Thu, 32 Aug 2050 02:01:18 GMT", "Thu, 18 Aug 2050 24:01:18 GMT",
                            "Thu Aug 8 02:01:18 2050"})
        EXPECT_EQ(http_date_parse(bad), -1) << bad;
    // Formatting the parsed value of the first form gives back that exact text.
    EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Freshness of a stored response, `age` seconds after it was stored.
TEST_F(CacheTest, FreshnessOfStoredResponses) {
    // now is read once, so every Date, Expires and Last-Modified and every backdated fetch time
    // count from the same second.
    const time_t now = utc_time();
    // stored_ago moves the fetch time back. stale is whether check_header then sets CACHE_EXPIRED
    // on the copy.
    struct Case {
        const char* what;
        std::string lines;
        time_t stored_ago;
        bool stale;
    };
    // Worked: max-age 100 with Age 80, stored 50 s ago, is 130 s old and stale; with Age 30 it is
    // 80 s old and fresh. Date +400 and Expires +300 leave -100, stale. Date now, Expires +20 and
    // Age 25 leave -5, stale; with Expires +60 they leave 35, fresh. A copy 10 days old at storing
    // gets 10% of 864000, 86400 s, so it is fresh 1800 s later and stale 90000 s later.
    const Case cases[] = {
        {"no expiry information at all", "", 0, true},
        {"max-age not reached", "Cache-Control: max-age=100\r\n", 50, false},
        {"max-age passed", "Cache-Control: max-age=100\r\n", 150, true},
        {"s-maxage wins over max-age", "Cache-Control: max-age=1000, s-maxage=100\r\n", 150, true},
        {"s-maxage longer than max-age", "Cache-Control: max-age=10, s-maxage=1000\r\n", 150, false},
        {"the response's Age counts", "Cache-Control: max-age=100\r\nAge: 80\r\n", 50, true},
        {"Age within max-age", "Cache-Control: max-age=100\r\nAge: 30\r\n", 50, false},
        // an Age list, or Age on several lines, counts by its first member
        {"Age list led by an old age", "Cache-Control: max-age=3600\r\nAge: 7200,0\r\n", 0, true},
        {"Age list led by a young age", "Cache-Control: max-age=3600\r\nAge: 0, 7200\r\n", 0, false},
        {"Age as a list of zeros", "Cache-Control: max-age=3600\r\nAge: 0, 0\r\n", 0, false},
        {"Age on two lines, the first old", "Cache-Control: max-age=3600\r\nAge: 7200\r\nAge: 0\r\n", 0, true},
        {"Age on two lines, the first young", "Cache-Control: max-age=3600\r\nAge: 0\r\nAge: 7200\r\n", 0, false},
        // an Age that is not a plain number is ignored
        {"negative Age", "Cache-Control: max-age=3600\r\nAge: -7200\r\n", 0, false},
        {"Age with a fraction", "Cache-Control: max-age=3600\r\nAge: 7200.0\r\n", 0, false},
        {"Age with a parameter", "Cache-Control: max-age=3600\r\nAge: 7200;a=b\r\n", 0, false},
        {"Age a word", "Cache-Control: max-age=3600\r\nAge: abc\r\n", 0, false},
        {"a Date long past makes the copy old", "Cache-Control: max-age=3600\r\nDate: " + date(now - 7200) + "\r\n",
         0, true},
        {"Expires in the future", "Expires: " + date(now + 600) + "\r\n", 0, false},
        {"Expires in the past", "Expires: " + date(now - 600) + "\r\n", 0, true},
        {"unreadable Expires", "Expires: 0\r\n", 0, true},
        {"Expires equal to Date", "Date: " + date(now) + "\r\nExpires: " + date(now) + "\r\n", 0, true},
        {"Expires counts from Date", "Date: " + date(now + 400) + "\r\nExpires: " + date(now + 300) + "\r\n", 0,
         true},
        {"Age taken off Expires", "Date: " + date(now) + "\r\nExpires: " + date(now + 20) + "\r\nAge: 25\r\n", 0,
         true},
        {"Expires beyond Date and Age", "Date: " + date(now) + "\r\nExpires: " + date(now + 60) + "\r\nAge: 25\r\n",
         0, false},
        {"Expires with a one-digit hour", "Expires: Thu, 18 Aug 2050 2:01:18 GMT\r\n", 0, true},
        {"Expires on two lines", "Expires: " + date(now + 600) + "\r\nExpires: " + date(now + 600) + "\r\n", 0, true},
        {"max-age wins over a bad Expires", "Cache-Control: max-age=100\r\nExpires: 0\r\n", 10, false},
        {"max-age=0", "Cache-Control: max-age=0\r\n", 0, true},
        {"no-cache on an earlier Cache-Control line", "Cache-Control: no-cache\r\nCache-Control: max-age=100\r\n", 10,
         true},
        {"must-revalidate on a fresh object", "Cache-Control: max-age=100, must-revalidate\r\n", 10, false},
        {"no-cache", "Cache-Control: no-cache, max-age=100\r\n", 10, true},
        // 10 days old when stored, factor 10%: fresh for a day after storing
        {"Last-Modified heuristic within", "Last-Modified: " + date(now - 10 * 86400 - 1800) + "\r\n", 1800, false},
        {"Last-Modified heuristic passed", "Last-Modified: " + date(now - 10 * 86400 - 90000) + "\r\n", 90000, true},
        {"modified too recently", "Last-Modified: " + date(now - 30) + "\r\nCache-Control: max-age=100\r\n", 0, true},
        {"max_age of the rule passed", "Cache-Control: max-age=99999999\r\n", 604801, true},
    };
    for (const Case& c : cases) {
        // Each case gets its own key from its description. Spaces in the key are fine, as
        // key_storable refuses only tab, CR, LF and NUL.
        const std::string url = std::string("http://a.test/") + c.what;
        // A three-byte body matches the announced length of 3, so the object is complete and kept.
        store(url, head(c.lines, 3), "abc");
        // CACHE_OFFLINE is needed because a plain open refuses stored violations, such as the
        // no-cache cases, as the refresh-rule case shows.
        CACHEMAP* cm = section->cache_open(&conn, url, {}, CACHE_OFFLINE);
        ASSERT_NE(cm, nullptr) << c.what;
        // fetched is moved back before check_header runs. check_header recomputes the expiry flag
        // from the stored head and this time, and the flag is read right after.
        cm->fetched = now - c.stored_ago;
        section->check_header(cm);
        EXPECT_EQ((section->flag_get(cm) & CACHE_EXPIRED) != 0, c.stale) << c.what;
        section->cache_close(cm, false);
    }
}

TEST_F(CacheTest, LastModifiedFactorGivesTheHeuristicExpiry) {
    // Worked: Last-Modified is 864000 s before the fetch and lmfactor is 10, so the heuristic
    // lifetime is 86400 s and lm_expires is the fetch time plus 86400.
    const time_t now = utc_time();
    store("http://a.test/lm", head("Last-Modified: " + date(now - 10 * 86400) + "\r\n", 1), "x");
    CACHEMAP* cm = open("http://a.test/lm");
    ASSERT_NE(cm, nullptr);
    cm->fetched = now;
    section->check_header(cm);
    EXPECT_EQ(cm->lm_expires, now + 86400);
    section->cache_close(cm, false);
}

// check() returns true when the request must go to the origin rather than be served from cm. It
// combines the request's directives with the freshness flags check_header has set.
TEST_F(CacheTest, RequestDirectives) {
    const time_t now = utc_time();
    struct Case {
        const char* what;
        std::string object_lines;
        time_t stored_ago;
        std::string request_lines;
        bool revalidate;
    };
    const std::string fresh = "Cache-Control: max-age=1000\r\n";
    // This is the same directive as fresh; only the 1600-second backdating makes the copy 600 s
    // past its 1000-second lifetime.
    const std::string expired_10_min = "Cache-Control: max-age=1000\r\n";  // stored 1600 s ago
    // Worked: with max-age 1000 stored 100 s ago, a request max-age of 50 is exceeded and 500 is
    // not. Stored 10 s ago, 990 s remain, less than min-fresh 2000 but more than 60. At 600 s
    // stale, max-stale 3600 covers it and 300 does not. A bare max-stale takes any staleness
    // unless the stored head demands revalidation.
    const Case cases[] = {
        {"fresh, nothing asked", fresh, 10, "", false},
        {"no-cache", fresh, 10, "Cache-Control: no-cache\r\n", true},
        {"Pragma: no-cache", fresh, 10, "Pragma: no-cache\r\n", true},
        {"no-store", fresh, 10, "Cache-Control: no-store\r\n", true},
        {"max-age younger than the copy", fresh, 100, "Cache-Control: max-age=50\r\n", true},
        {"max-age older than the copy", fresh, 100, "Cache-Control: max-age=500\r\n", false},
        {"min-fresh beyond the expiry", fresh, 10, "Cache-Control: min-fresh=2000\r\n", true},
        {"min-fresh within the expiry", fresh, 10, "Cache-Control: min-fresh=60\r\n", false},
        {"stale, nothing asked", expired_10_min, 1600, "", true},
        {"max-stale covers it", expired_10_min, 1600, "Cache-Control: max-stale=3600\r\n", false},
        {"max-stale too short", expired_10_min, 1600, "Cache-Control: max-stale=300\r\n", true},
        {"max-stale without value", expired_10_min, 1600, "Cache-Control: max-stale\r\n", false},
        {"max-stale against must-revalidate", "Cache-Control: max-age=1000, must-revalidate\r\n", 1600,
         "Cache-Control: max-stale=3600\r\n", true},
        {"max-stale against proxy-revalidate", "Cache-Control: max-age=1000, proxy-revalidate\r\n", 1600,
         "Cache-Control: max-stale=3600\r\n", true},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("http://a.test/") + c.what;
        store(url, head(c.object_lines, 1), "x");
        CACHEMAP* cm = open(url);
        ASSERT_NE(cm, nullptr) << c.what;
        cm->fetched = now - c.stored_ago;
        section->check_header(cm);
        // A fresh request head per case, passed after check_header so check() sees both the copy's
        // flags and the request's directives.
        auto req = request(c.request_lines);
        EXPECT_EQ(section->check(cm, *req), c.revalidate) << c.what;
        section->cache_close(cm, false);
    }
}

TEST_F(CacheTest, StoredBytesComeBackExactly) {
    std::string body;
    // i * 7 cast to char runs through every byte value, including NUL and high bytes. Any
    // text-only or NUL-terminated handling on the way would show as a mismatch.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7);
    store("http://a.test/big", head("Cache-Control: max-age=60\r\n", body.size()), body);
    CACHEMAP* cm = open("http://a.test/big");
    ASSERT_NE(cm, nullptr);
    // get_cachemap_size counts the body alone, 200000 bytes, not the stored head.
    EXPECT_EQ(section->get_cachemap_size(cm), body.size());
    auto fb = section->read_filebuf(cm);
    // read_filebuf hands back the whole body in one buffer, compared byte for byte with what was
    // added.
    EXPECT_EQ(fb->view(), body);
    section->cache_close(cm, false);
    // Keys compare byte for byte.
    EXPECT_TRUE(section->exists("http://a.test/big"));
    EXPECT_FALSE(section->exists("http://a.test/BIG"));
}

TEST_F(CacheTest, SizeLimitsAndLengthMismatchDropTheObject) {
    // Limits for the rest of this case: at least 1024 and at most 5000 bytes per object.
    load("<min_object_size>1024</min_object_size><max_object_size>5000</max_object_size>");
    // Too small once complete.
    store("http://a.test/small", head("", 100), std::string(100, 'a'));
    EXPECT_FALSE(section->exists("http://a.test/small"));
    // Announced too large: refused at once.
    EXPECT_EQ(section->cache_open(&conn, "http://a.test/large", head("", 6000), CACHE_WRITING), nullptr);
    // Grows too large without announcing it: dropped on the way.
    CACHEMAP* cm = section->cache_open(&conn, "http://a.test/grows",
                                       "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(cm, nullptr);
    std::string block(4000, 'b');
    // The announced 2000 does not stop the first 4000-byte add, since 4000 is within 5000. The
    // second brings the total to 8000, over the maximum, so add returns 0.
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 1);
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 0);
    // The writer still closes as finished, yet the dropped object is not kept under its key.
    section->cache_close(cm, true);
    EXPECT_FALSE(section->exists("http://a.test/grows"));
    // A body shorter than its Content-Length is never kept.
    store("http://a.test/short", head("", 3000), std::string(2000, 'c'));
    EXPECT_FALSE(section->exists("http://a.test/short"));
    // Forced objects ignore the limits.
    cm = section->cache_open(&conn, "http://a.test/forced", head("", 6000), CACHE_WRITING | CACHE_FORCE);
    ASSERT_NE(cm, nullptr);
    section->invalidate(cm);
}

TEST_F(CacheTest, MemoryBudgetCapsObjectsWithoutAMaximumSize) {
    // A max_object_size of 0 leaves memory_size 100000 as the only cap on a single object.
    load("<memory_size>100000</memory_size><max_object_size>0</max_object_size>");
    // Worked: 200000 announced is refused at open. For the unannounced object, the first
    // 60000-byte add passes and the second, reaching 120000, returns 0.
    EXPECT_EQ(section->cache_open(&conn, "http://a.test/huge", head("", 200000), CACHE_WRITING), nullptr);
    CACHEMAP* cm = section->cache_open(&conn, "http://a.test/unannounced",
                                       "HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(cm, nullptr);
    std::string block(60000, 'x');
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 1);
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 0);
    section->cache_close(cm, true);
    EXPECT_FALSE(section->exists("http://a.test/unannounced"));
}

TEST_F(CacheTest, RefreshRuleThatForbidsCachingAndViolations) {
    // The rule's cache value is false, so a plain writer open is refused while CACHE_FORCE still
    // gets an object.
    load("", "<lm_min_age>0</lm_min_age><max_age>100</max_age><default_expiry>10</default_expiry>"
             "<lmfactor>10</lmfactor>",
         "false");
    EXPECT_EQ(section->cache_open(&conn, "http://a.test/no", head("", 1), CACHE_WRITING), nullptr);
    CACHEMAP* forced = section->cache_open(&conn, "http://a.test/no", head("", 1), CACHE_WRITING | CACHE_FORCE);
    ASSERT_NE(forced, nullptr);
    section->invalidate(forced);

    // load() with its defaults restores a caching rule on the same section. The no-cache object is
    // then stored as a violation: plain opens refuse it and an offline open returns it flagged.
    load();
    store("http://a.test/violation", head("Cache-Control: no-cache\r\n", 1), "x");
    EXPECT_EQ(open("http://a.test/violation"), nullptr);
    CACHEMAP* offline = section->cache_open(&conn, "http://a.test/violation", {}, CACHE_OFFLINE);
    ASSERT_NE(offline, nullptr);
    EXPECT_NE(section->flag_get(offline) & CACHE_VIOLATION, 0u);
    section->cache_close(offline, false);
    // Reloading keeps stored objects. Only the serving policy changes, and with serve_violations a
    // plain open returns the same violation.
    load("<serve_violations>true</serve_violations>");
    CACHEMAP* served = open("http://a.test/violation");
    ASSERT_NE(served, nullptr);
    section->cache_close(served, false);
}

TEST_F(CacheTest, RefreshRuleIsChosenByTheRequestsProfiles) {
    std::string error;
    // Two rules. The first, for profile nocache, forbids caching; the second lists no profiles.
    // The excluded connection matches the first and is refused. conn, with no profiles, falls to
    // the second, whose four values are copied onto the new CACHEMAP.
    ASSERT_EQ(load_config("<quillrook><cache><enabled>true</enabled>"
                          "<refresh><enabled>true</enabled><comment/><profiles>nocache</profiles><cache>false</cache>"
                          "<lm_min_age>0</lm_min_age><max_age>0</max_age><default_expiry>0</default_expiry>"
                          "<lmfactor>0</lmfactor></refresh>"
                          "<refresh><enabled>true</enabled><comment/><profiles/><cache>true</cache>"
                          "<lm_min_age>7</lm_min_age><max_age>8</max_age><default_expiry>9</default_expiry>"
                          "<lmfactor>10</lmfactor></refresh></cache></quillrook>",
                          error),
              0)
        << error;
    CONNECTION_T excluded;
    // StringList splits "nocache" on commas, giving the connection a one-member profile list.
    excluded.profiles = StringList("nocache", ",");
    EXPECT_EQ(section->cache_open(&excluded, "http://a.test/p", head("", 1), CACHE_WRITING), nullptr);
    CACHEMAP* cm = section->cache_open(&conn, "http://a.test/p", head("", 1), CACHE_WRITING);
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->lm_min_age, 7u);
    EXPECT_EQ(cm->max_age, 8u);
    EXPECT_EQ(cm->default_expiry, 9u);
    EXPECT_EQ(cm->lmfactor, 10u);
    section->invalidate(cm);
}

TEST_F(CacheTest, InvalidatedObjectLivesUntilItsLastReaderLeaves) {
    store("http://a.test/shared", head("Cache-Control: max-age=60\r\n", 5), "hello");
    CACHEMAP* first = open("http://a.test/shared");
    CACHEMAP* second = open("http://a.test/shared");
    // Two reader opens of one key return the same CACHEMAP, and each open must be matched by its
    // own close.
    ASSERT_EQ(first, second);
    // invalidate_key takes the key away at once, so new opens miss, while the object stays alive
    // for its two open readers.
    section->invalidate_key("http://a.test/shared");
    EXPECT_EQ(open("http://a.test/shared"), nullptr);
    // The pinned bytes stay readable.
    EXPECT_EQ(section->read_filebuf(first)->view(), "hello");
    // A new copy may be stored meanwhile.
    store("http://a.test/shared", head("Cache-Control: max-age=60\r\n", 5), "world");
    section->cache_close(first, false);
    section->cache_close(second, false);
    CACHEMAP* fresh = open("http://a.test/shared");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(section->read_filebuf(fresh)->view(), "world");
    section->cache_close(fresh, false);
    // After the last close the invalidated object is freed, leaving only the new copy.
    EXPECT_EQ(section->object_count(), 1u);
}

TEST_F(CacheTest, NotModifiedUpdatesTheStoredHead) {
    store("http://a.test/v", head("Cache-Control: max-age=10\r\nETag: \"1\"\r\nX-Old: a\r\n", 1), "x");
    CACHEMAP* cm = open("http://a.test/v");
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(section->get_etag(cm), "\"1\"");
    auto not_modified = http_header_parse_response(
        "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=500\r\nETag: \"1\"\r\nContent-Length: 0\r\n\r\n");
    // validated() merges the 304 into the stored head: max-age=500 replaces max-age=10, fields the
    // 304 lacks such as X-Old stay, and Content-Length keeps the stored body's 1. CACHE_EXPIRED
    // and CACHE_VALIDATE end up clear.
    section->validated(cm, not_modified.get());
    const std::string stored = section->cachemap_headers(cm);
    EXPECT_NE(stored.find("max-age=500"), std::string::npos) << stored;
    // The trailing CR makes the search match only a directive whose value is exactly 10 at the end
    // of its line.
    EXPECT_EQ(stored.find("max-age=10\r"), std::string::npos) << stored;
    EXPECT_NE(stored.find("X-Old: a"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Content-Length: 1"), std::string::npos) << stored;
    EXPECT_EQ(section->get_etag(cm), "\"1\"");
    EXPECT_EQ(section->flag_get(cm) & (CACHE_EXPIRED | CACHE_VALIDATE), 0u);
    section->cache_close(cm, false);
}

// A hit serves the stored head as it stands, parsed, though the parse is
// kept between hits: not the cache's own copy with the length it worked
// out, and not the head a 304 has since replaced, whose lifetime counts at
// once.
TEST_F(CacheTest, HitsServeTheStoredHeadAsItStands) {
    // Flattens every parsed member of a HEADER into one string. Two parses compare equal only if
    // raw text, code, version, length, chunking, flags, codings, Cache-Control and every line with
    // its send mark all agree.
    auto fields = [](const HEADER& h) {
        std::string out = h.raw + "|" + std::to_string(h.code) + "|" + std::to_string(h.version) + "|" +
                          std::to_string(h.content_length) + "|" + std::to_string(h.chunked) + "|" +
                          std::to_string(h.flags) + "|" + h.transfer_encoding + "|" + h.cache_control + "|";
        for (const HTTP_HEADER& line : h.headers)
            out += line.name + ":" + line.value + ":" + std::to_string(line.send) + "|";
        return out;
    };
    struct Case {
        const char* what;
        std::string head;
        std::string not_modified;  // the 304 that refreshes it, if any
        const char* served_lifetime;
    };
    // Three heads. One has a length, one is chunked without a length, and one starts at max-age=0
    // and is refreshed by a 304 whose max-age=500 must then show in what is served.
    const Case cases[] = {
        {"with its length", head("Cache-Control: max-age=100\r\nETag: \"1\"\r\n", 3), "", "max-age=100"},
        {"without a length",
         "HTTP/1.1 200 OK\r\nCache-Control: max-age=100\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         "max-age=100"},
        {"refreshed by a 304", head("Cache-Control: max-age=0\r\nETag: \"1\"\r\n", 3),
         "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=500\r\nETag: \"1\"\r\n\r\n", "max-age=500"},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("http://a.test/") + c.what;
        store(url, c.head, "abc");
        CACHEMAP* cm = open(url);
        ASSERT_NE(cm, nullptr) << c.what;
        // What a hit gets, and the parse of the stored text as it is now.
        auto served_now = [&]() -> std::pair<std::string, std::string> {
            auto served = section->stored_response(cm);
            auto parsed = http_header_parse_response(section->cachemap_headers(cm));
            if (!served || !parsed) return {"none", "parsed"};
            return {fields(*served), fields(*parsed)};
        };
        auto [first, expected_first] = served_now();
        EXPECT_EQ(first, expected_first) << c.what;
        // Only the third case carries a 304. After validated() the copy must no longer be expired,
        // and the next served head must come from the replaced text.
        if (!c.not_modified.empty()) {
            section->validated(cm, http_header_parse_response(c.not_modified).get());
            EXPECT_EQ(section->flag_get(cm) & CACHE_EXPIRED, 0u) << c.what;
        }
        // Served again from the kept parse.
        auto [again, expected] = served_now();
        EXPECT_EQ(again, expected) << c.what;
        EXPECT_NE(again.find(c.served_lifetime), std::string::npos) << c.what << again;
        // The kept parse serves only the text it was made from.
        EXPECT_TRUE(section->stored_response(cm, section->cachemap_headers(cm))) << c.what;
        EXPECT_FALSE(section->stored_response(cm, c.head + "X-Rewritten: 1\r\n")) << c.what;
        section->cache_close(cm, false);
    }
}

// A response with Vary is found again by requests that send the same
// values; a POST on the URL drops every variant; Vary: * keeps nothing.
TEST_F(CacheTest, VariantsAreStoredFoundAndInvalidatedTogether) {
    auto en = request("Accept-Language: en\r\n");
    auto de = request("Accept-Language: de\r\n");
    auto varied = response("Vary: Accept-Language\r\nCache-Control: max-age=60\r\n", 200, "2");
    // store_key combines the request's values for the fields the response's Vary names, so the en
    // and de bodies are stored under different keys.
    store(CacheSection::store_key(*en, *varied), head("Vary: Accept-Language\r\nCache-Control: max-age=60\r\n", 2),
          "en");
    store(CacheSection::store_key(*de, *varied), head("Vary: Accept-Language\r\nCache-Control: max-age=60\r\n", 2),
          "de");
    auto body_for = [&](const HEADER& req) -> std::string {
        // request_key maps a later request to the key of the variant it should get. A language
        // with no stored variant, or no Accept-Language at all, finds nothing.
        CACHEMAP* cm = open(section->request_key(req));
        if (!cm) return "(none)";
        std::string out(section->read_filebuf(cm)->view());
        section->cache_close(cm, false);
        return out;
    };
    EXPECT_EQ(body_for(*request("Accept-Language: en\r\n")), "en");
    EXPECT_EQ(body_for(*request("Accept-Language: de\r\n")), "de");
    EXPECT_EQ(body_for(*request("Accept-Language: fr\r\n")), "(none)");
    EXPECT_EQ(body_for(*request("")), "(none)");
    // The plain URL is written with its port, the form keys take. Invalidating it drops every
    // variant under it, and object_count shows none remain.
    section->invalidate_key("http://a.test:80/x");
    EXPECT_EQ(body_for(*en), "(none)");
    EXPECT_EQ(body_for(*de), "(none)");
    EXPECT_EQ(section->object_count(), 0u);

    // Once the URL answers without Vary, the plain copy is found and the
    // variants are gone.
    store(CacheSection::store_key(*en, *varied), head("Vary: Accept-Language\r\n", 2), "en");
    store("http://a.test:80/x", head("Cache-Control: max-age=60\r\n", 5), "plain");
    // request_key for en now yields the plain key, and the count of one shows that storing the
    // plain copy removed the variant stored just before.
    EXPECT_EQ(body_for(*en), "plain");
    EXPECT_EQ(section->object_count(), 1u);
}

TEST_F(CacheTest, NotModifiedRefreshRules) {
    // The stored head every 304 case starts from. Age: 50 and Content-MD5 are there so the cases
    // can show which 304 fields replace, add to or leave alone the stored ones.
    const std::string lines = "Cache-Control: max-age=10\r\nETag: \"1\"\r\nContent-Type: text/plain\r\n"
                              "Content-MD5: old\r\nAge: 50\r\n";
    struct Case {
        const char* what;
        std::string not_modified_lines;
        std::vector<std::string> present, absent;
    };
    // The first 304 has no Age, and the stored Age: 50 goes along with the replaced fields; in the
    // third, Age: 3 replaces it. Content-MD5 and Content-Encoding from a 304 are not taken. A 304
    // with another ETag changes nothing, and hop fields named by its Connection are never copied.
    const Case cases[] = {
        {"fields are replaced", "Cache-Control: max-age=500\r\nContent-Type: text/html\r\nX-New: n\r\n",
         {"max-age=500", "Content-Type: text/html", "X-New: n", "Content-MD5: old"},
         {"max-age=10\r", "text/plain", "Age:"}},
        {"body fields stay", "Content-MD5: new\r\nContent-Encoding: gzip\r\nETag: \"1\"\r\n",
         {"Content-MD5: old", "max-age=10"}, {"Content-MD5: new", "gzip"}},
        {"the 304's Age replaces the stored one", "Age: 3\r\n", {"Age: 3"}, {"Age: 50"}},
        {"another ETag updates nothing", "ETag: \"2\"\r\nCache-Control: max-age=500\r\n",
         {"ETag: \"1\"", "max-age=10", "Age: 50"}, {"max-age=500", "\"2\""}},
        {"lines named by its Connection stay out", "Connection: X-Hop\r\nX-Hop: 1\r\n", {}, {"X-Hop"}},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("http://a.test/") + c.what;
        store(url, head(lines, 1), "x");
        CACHEMAP* cm = open(url);
        ASSERT_NE(cm, nullptr) << c.what;
        // The 304 has no Content-Length. The check after validated() shows the stored length of 1
        // survives in every case.
        auto not_modified = http_header_parse_response("HTTP/1.1 304 Not Modified\r\n" + c.not_modified_lines + "\r\n");
        ASSERT_TRUE(not_modified) << c.what;
        section->validated(cm, not_modified.get());
        const std::string stored = section->cachemap_headers(cm);
        for (const std::string& text : c.present) EXPECT_NE(stored.find(text), std::string::npos) << c.what << stored;
        for (const std::string& text : c.absent) EXPECT_EQ(stored.find(text), std::string::npos) << c.what << stored;
        EXPECT_NE(stored.find("Content-Length: 1"), std::string::npos) << c.what;
        section->cache_close(cm, false);
    }
}

// Readers that open an object while it is written get every byte as it
// arrives and finish when the writer does.
TEST_F(CacheTest, ReadersStreamAnObjectBeingWritten) {
    const std::string url = "http://a.test/stream";
    std::string body;
    for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
    // The object is opened for writing and given its first 1000 bytes before any reader opens it,
    // so each reader starts behind the writer.
    CACHEMAP* cm = section->cache_open(&conn, url, head("", body.size()), CACHE_WRITING | CACHE_BUFFERWAIT);
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(section->add(cm, body.data(), 1000), 1);

    constexpr int kReaders = 4;
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> readers;
    std::vector<std::unique_ptr<CONNECTION_T>> conns;
    std::vector<int> far;
    for (int i = 0; i < kReaders; ++i) {
        CACHEMAP* r = open(url);
        // Every reader open returns the writer's own CACHEMAP, so one object is shared by the
        // writer and four readers.
        ASSERT_EQ(r, cm);
        auto [ours, theirs] = tcp_pair();
        auto c = std::make_unique<CONNECTION_T>();
        c->client = std::make_unique<Socket>(ours);
        far.push_back(theirs);
        readers.emplace_back([this, r, conn = c.get()] {
            // Each reader sends from offset 0. It must first replay the bytes already written and
            // then follow the writer until it closes.
            section->send(r, conn, 0);
            conn->client.reset();  // the far side sees the end
            section->cache_close(r, false);
        });
        conns.push_back(std::move(c));
    }
    // The far ends are drained on their own threads. Without them, send() would block once the
    // socket buffers filled with the 300000-byte body.
    std::vector<std::thread> sinks;
    for (int i = 0; i < kReaders; ++i)
        sinks.emplace_back([fd = far[i], &out = got[i]] {
            char buf[8192];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
            close(fd);
        });
    // Worked: adds start at 1000, 8000 and so on up to 295000, where min(7000, 5000) takes the
    // last 5000 bytes and ends at exactly 300000. yield() lets readers run between steps.
    for (size_t at = 1000; at < body.size(); at += 7000) {
        const size_t n = std::min<size_t>(7000, body.size() - at);
        ASSERT_EQ(section->add(cm, body.data() + at, n), 1);
        std::this_thread::yield();
    }
    // Closing as finished is what ends each reader's send(). Readers are joined first, then the
    // sinks, whose reads end once the reset sockets close.
    section->cache_close(cm, true);
    for (auto& t : readers) t.join();
    for (auto& t : sinks) t.join();
    // EXPECT_TRUE on == keeps a mismatch from printing 300000 bytes; only the sizes are shown.
    for (const std::string& g : got) EXPECT_TRUE(g == body) << g.size() << " bytes of " << body.size();
}

// A copy stored `stale_for` seconds past a lifetime of 10 seconds, its
// Cache-Control given.
TEST_F(CacheTest, StaleCopiesTheOriginLetsAnswer) {
    const time_t now = utc_time();
    struct Case {
        const char* what;
        std::string cache_control, request_lines;
        time_t stale_for;
        bool behind, on_error;
    };
    // behind means a background revalidation may be claimed while the stale copy is served;
    // on_error means the copy may answer when the origin fails. A client no-cache rules out the
    // first only. must-revalidate and s-maxage rule out both. A client's own stale-if-error grants
    // the second alone.
    const Case cases[] = {
        {"within both windows", "stale-while-revalidate=100, stale-if-error=100", "", 50, true, true},
        {"past both windows", "stale-while-revalidate=100, stale-if-error=100", "", 150, false, false},
        {"neither directive", "", "", 50, false, false},
        {"the client's stale-if-error", "", "Cache-Control: stale-if-error=100\r\n", 50, false, true},
        {"the client asks for a checked answer", "stale-while-revalidate=100, stale-if-error=100",
         "Cache-Control: no-cache\r\n", 50, false, true},
        {"must-revalidate", "must-revalidate, stale-while-revalidate=100, stale-if-error=100", "", 50, false, false},
        {"s-maxage", "s-maxage=10, stale-while-revalidate=100, stale-if-error=100", "", 50, false, false},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("http://a.test/") + c.what;
        const std::string cc = "Cache-Control: max-age=10" + (c.cache_control.empty() ? "" : ", " + c.cache_control);
        store(url, head(cc + "\r\n", 3), "abc");
        CACHEMAP* cm = open(url);
        ASSERT_NE(cm, nullptr) << c.what;
        // Worked: for stale_for 50 the copy is backdated 60 s, 50 s past its 10-second lifetime,
        // inside windows of 100; for 150 it falls outside.
        cm->fetched = now - 10 - c.stale_for;
        section->check_header(cm);
        auto req = request(c.request_lines);
        // Every copy here is stale, so check() always sends the request on; the cases differ only
        // in what may be served meanwhile.
        EXPECT_TRUE(section->check(cm, *req)) << c.what;
        using Claim = CacheSection::RefreshClaim;
        // The last argument is true here. claimed means this caller now owns the single background
        // revalidation for the copy.
        EXPECT_EQ(section->refresh_claim(cm, *req, true), c.behind ? Claim::claimed : Claim::none) << c.what;
        if (c.behind) {
            // One revalidation per copy; none started when there is no room.
            EXPECT_EQ(section->refresh_claim(cm, *req, true), Claim::running) << c.what;
            // The claim is released before the call with false, so a none there comes from that
            // argument and not from the earlier claim still being held.
            section->refresh_release(cm);
            EXPECT_EQ(section->refresh_claim(cm, *req, false), Claim::none) << c.what;
        }
        EXPECT_EQ(section->stale_if_error(cm, *req), c.on_error) << c.what;
        section->cache_close(cm, false);
    }
}

// The body of a chunked stream; false when it lacks its last chunk.
bool dechunk(std::string_view in, std::string& out) {
    // Reads a hex size line, then that many bytes and their CRLF, until a zero-size chunk. It
    // succeeds only when the final CRLF is all that follows. Example: "3\r\nabc\r\n0\r\n\r\n"
    // yields abc and true; without the last CRLF it yields false.
    out.clear();
    for (;;) {
        const size_t eol = in.find("\r\n");
        if (eol == std::string_view::npos) return false;
        // std::stoul in base 16 stops at the first non-hex character and throws when the line
        // starts with none.
        const unsigned long size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
        in.remove_prefix(eol + 2);
        if (size == 0) return in == "\r\n";
        // size + 2 covers the chunk's data and the CRLF after it, which remove_prefix skips
        // without looking at.
        if (in.size() < size + 2) return false;
        out.append(in.substr(0, size));
        in.remove_prefix(size + 2);
    }
}

// A reader of an object being written, on a socket pair: what it sent
// (chunked) and whether send() called it whole.
struct ChunkedReader {
    // got is filled by the sink thread, and both got and whole are read only after join().
    std::string got;
    bool whole = false;
    std::thread reader, sink;
    // c is declared before the threads and built by its initialiser before the constructor body
    // starts them, so the reader lambda never sees it unset.
    std::unique_ptr<CONNECTION_T> c = std::make_unique<CONNECTION_T>();

    ChunkedReader(CacheSection& section, CACHEMAP* cm) {
        auto [ours, theirs] = tcp_pair();
        c->client = std::make_unique<Socket>(ours);
        reader = std::thread([&section, cm, this] {
            // The true asks send() for chunked output, and &whole receives whether the object was
            // sent to its end. The reader then drops its socket so the sink sees EOF, and closes
            // its own open.
            section.send(cm, c.get(), 0, {}, true, &whole);
            c->client.reset();
            section.cache_close(cm, false);
        });
        sink = std::thread([fd = theirs, this] {
            char buf[8192];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
            close(fd);
        });
    }
    void join() {
        reader.join();
        sink.join();
    }
};

TEST_F(CacheTest, BodyWithoutALengthIsKeptWithOneOnceWhole) {
    const std::string url = "http://a.test/unframed";
    // Every framing and hop field in this head is one the stored copy must lose. The check happens
    // only after the writer finishes.
    const std::string head_text =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
        "Cache-Control: max-age=60\r\n\r\n";
    std::string body;
    for (int i = 0; i < 150000; ++i) body += static_cast<char>('a' + i % 23);
    CACHEMAP* cm = section->cache_open(&conn, url, head_text, CACHE_WRITING | CACHE_BUFFERWAIT);
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(section->add(cm, body.data(), 1000), 1);
    // The reader joins after 1000 bytes are in, so its chunked output must begin with bytes
    // already stored.
    CACHEMAP* joined = open(url);
    ASSERT_EQ(joined, cm);
    ChunkedReader reader(*section, joined);
    // Worked: steps of 9000 from 1000. The last starts at 145000 and adds 5000, reaching exactly
    // 150000.
    for (size_t at = 1000; at < body.size(); at += 9000)
        ASSERT_EQ(section->add(cm, body.data() + at, std::min<size_t>(9000, body.size() - at)), 1);
    section->cache_close(cm, true);
    reader.join();
    std::string dechunked;
    // whole being true and dechunk finding the terminating zero chunk together show the reader
    // reached the end of the transfer.
    EXPECT_TRUE(reader.whole);
    EXPECT_TRUE(dechunk(reader.got, dechunked));
    EXPECT_TRUE(dechunked == body) << dechunked.size() << " bytes of " << body.size();

    // Stored with its length in place of the hop's framing.
    CACHEMAP* hit = open(url);
    ASSERT_NE(hit, nullptr);
    const std::string stored = section->cachemap_headers(hit);
    EXPECT_NE(stored.find("Content-Length: 150000\r\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Cache-Control: max-age=60\r\n"), std::string::npos) << stored;
    for (const char* gone : {"Transfer-Encoding", "Connection", "X-Hop"})
        EXPECT_EQ(stored.find(gone), std::string::npos) << gone << " in " << stored;
    EXPECT_EQ(section->get_cachemap_size(hit), body.size());
    EXPECT_EQ(section->read_filebuf(hit)->view(), body);
    section->cache_close(hit, false);

    // Nothing came: nothing is kept.
    store("http://a.test/unframed-empty", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", "");
    EXPECT_FALSE(section->exists("http://a.test/unframed-empty"));
}

TEST_F(CacheTest, ReadersOfAnObjectCutShortSeeItEndShort) {
    const std::string url = "http://a.test/cut";
    CACHEMAP* cm = section->cache_open(&conn, url, "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n",
                                       CACHE_WRITING | CACHE_BUFFERWAIT);
    ASSERT_NE(cm, nullptr);
    const std::string part(5000, 'p');
    ASSERT_EQ(section->add(cm, part.data(), part.size()), 1);
    // Two readers share the writer's object. One streams chunked over a socket; the other waits in
    // read_filebuf on its own thread for the whole body.
    CACHEMAP* streaming = open(url);
    CACHEMAP* buffering = open(url);
    ASSERT_TRUE(streaming == cm && buffering == cm);
    ChunkedReader reader(*section, streaming);
    std::unique_ptr<Filebuf> buffered;
    std::thread buffer([&] { buffered = section->read_filebuf(buffering); });
    section->invalidate(cm);  // the writer's transfer failed
    reader.join();
    buffer.join();
    std::string dechunked;
    // After the failed transfer, the streaming reader reports not whole and its output lacks the
    // last chunk. The buffering reader gets nullptr rather than a partial buffer.
    EXPECT_FALSE(reader.whole);
    EXPECT_FALSE(dechunk(reader.got, dechunked));
    EXPECT_EQ(buffered, nullptr);
    // Only the buffering open is closed here; the reader thread already closed the streaming one.
    section->cache_close(buffering, false);
    EXPECT_FALSE(section->exists(url));
}

// Fibers of one loop reading an object another fiber of that loop writes
// park until the writer adds to it: each resumes once per step, however
// long the writer takes between steps (a reader that looked again on a
// timer would resume in between), and both get the whole body.
TEST_F(CacheTest, FiberReadersWakeOnEachStepOfAFiberWriter) {
    const std::string url = "http://a.test/fibers";
    // Four steps of 10000 bytes, so the body is 40000 bytes, announced in full at open.
    constexpr size_t kSteps = 4, kStep = 10000;
    std::string body;
    for (size_t i = 0; i < kSteps * kStep; ++i) body += static_cast<char>('a' + i % 19);
    CACHEMAP* cm = section->cache_open(&conn, url, head("", body.size()), CACHE_WRITING | CACHE_BUFFERWAIT);
    ASSERT_NE(cm, nullptr);
    // Both reader opens happen before any byte is written, so each must park until the writer's
    // first step.
    CACHEMAP* buffering = open(url);
    CACHEMAP* streaming = open(url);
    ASSERT_TRUE(buffering == cm && streaming == cm);
    auto [ours, theirs] = tcp_pair();
    CONNECTION_T client;
    client.client = std::make_unique<Socket>(ours);
    std::string streamed;
    std::thread sink([fd = theirs, &streamed] {
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) streamed.append(buf, n);
        close(fd);
    });

    // Only the sink runs on a thread; both readers and the writer are fibers of this one loop, so
    // resumes() counts each of their wakes.
    EventLoop loop;
    std::unique_ptr<Filebuf> buffered;
    bool whole = false;
    uint64_t resumes_at_end = 0;
    // The readers are spawned before the writer, so each starts, finds nothing written and parks.
    loop.spawn([&] {
        buffered = section->read_filebuf(buffering);
        section->cache_close(buffering, false);
    });
    loop.spawn([&] {
        section->send(streaming, &client, 0, {}, false, &whole);
        client.client.reset();  // the sink sees the end
        section->cache_close(streaming, false);
    });
    loop.spawn([&] {
        for (size_t i = 0; i < kSteps; ++i) {
            // io_sleep_until parks the writer for 20 ms per step, and the loop resumes it once per
            // sleep; that is the kSteps term in the count.
            io_sleep_until(io_deadline_ms(20));
            EXPECT_EQ(section->add(cm, body.data() + i * kStep, kStep), 1);
        }
        // The readers have not run since the last step.
        resumes_at_end = loop.resumes();
        section->cache_close(cm, true);
    });
    loop.run_until_done();
    sink.join();

    // Three starts, the writer's wake after each sleep, and each reader's
    // wake after every step but the last.
    EXPECT_EQ(resumes_at_end, 3 + kSteps + 2 * (kSteps - 1));
    ASSERT_NE(buffered, nullptr);
    EXPECT_TRUE(buffered->view() == body) << buffered->view().size() << " bytes of " << body.size();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(streamed == body) << streamed.size() << " bytes of " << body.size();
    EXPECT_EQ(cm->woken, nullptr);  // nothing kept once nobody waits
}

TEST_F(CacheTest, CleaningDropsLeastRecentlyUsedObjectsFirst) {
    // The first budget holds all eight 60000-byte objects, 480000 bytes of bodies, so nothing is
    // cleaned while they are stored.
    load("<memory_size>10000000</memory_size><max_object_size>0</max_object_size>");
    const std::string body(60000, 'z');
    for (int i = 0; i < 8; ++i) store("http://a.test/" + std::to_string(i), head("", body.size()), body);
    const time_t now = utc_time();
    // Object 0 was used last, objects 1-4 long ago by age, 5-7 just stored.
    for (int i = 0; i < 5; ++i) {
        CACHEMAP* cm = section->cache_open(&conn, "http://a.test/" + std::to_string(i), {}, CACHE_OFFLINE);
        ASSERT_NE(cm, nullptr);
        section->cache_close(cm, false);
        // accessed is written after the close, so it is the value clean() finds. Object 0 gets
        // now; objects 1 to 4 get now-900 through now-600, making 1 the oldest.
        cm->accessed = i == 0 ? now : now - 1000 + i * 100;
    }
    // Worked: the bodies total 480000 against a 400000 budget with no extra margin. At least 80000
    // bytes plus heads must go, two 60000-byte objects or more, and the two oldest are 1 and 2.
    load("<memory_size>400000</memory_size><memory_free_extra>0</memory_free_extra>"
         "<max_object_size>0</max_object_size>");
    section->last_clean = 0;
    section->clean();
    EXPECT_LE(section->mem_bytes_get(), 400000u);
    EXPECT_TRUE(section->exists("http://a.test/0"));
    EXPECT_FALSE(section->exists("http://a.test/1"));
    EXPECT_FALSE(section->exists("http://a.test/2"));
    EXPECT_TRUE(section->exists("http://a.test/7"));
}

// A client's conditional GET against a stored 200.
TEST(CacheConditional, ClientValidatorsAgainstTheStoredResponse) {
    const time_t now = utc_time();
    const std::string lm = date(now - 3600);
    struct Case {
        const char* what;
        std::string stored_lines;
        std::string if_none_match, if_modified_since;
        bool not_modified;
    };
    // If-None-Match decides alone when present. Weak and strong tags match on their quoted part,
    // W/ must be upper case, and * matches even with no stored tag. If-Modified-Since holds at or
    // after Last-Modified, or after Date when there is none. A future or unreadable date never
    // holds.
    const Case cases[] = {
        {"matching strong tag", "ETag: \"a\"\r\n", "\"a\"", "", true},
        {"weak request tag, strong stored", "ETag: \"a\"\r\n", "W/\"a\"", "", true},
        {"strong request tag, weak stored", "ETag: W/\"a\"\r\n", "\"a\"", "", true},
        {"one of several tags", "ETag: \"b\"\r\n", "\"a\", \"b\" ,\"c\"", "", true},
        {"a comma inside a tag", "ETag: \"a,b\"\r\n", "\"a,b\"", "", true},
        {"star", "ETag: \"a\"\r\n", "*", "", true},
        {"star without a stored tag", "", "*", "", true},
        {"other tag", "ETag: \"a\"\r\n", "\"b\"", "", false},
        {"tag but nothing stored", "", "\"a\"", "", false},
        {"lower-case weakness mark is no mark", "ETag: \"a\"\r\n", "w/\"a\"", "", false},
        {"If-None-Match wins over a matching date", "ETag: \"a\"\r\nLast-Modified: " + lm + "\r\n", "\"b\"", lm, false},
        {"date equal to Last-Modified", "Last-Modified: " + lm + "\r\n", "", lm, true},
        {"date after Last-Modified", "Last-Modified: " + lm + "\r\n", "", date(now - 60), true},
        {"date before Last-Modified", "Last-Modified: " + lm + "\r\n", "", date(now - 7200), false},
        {"date in the future", "Last-Modified: " + lm + "\r\n", "", date(now + 3600), false},
        {"unreadable date", "Last-Modified: " + lm + "\r\n", "", "yesterday", false},
        {"RFC 850 date", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "", "Sunday, 06-Nov-94 08:49:37 GMT",
         true},
        {"no Last-Modified: the Date", "Date: " + date(now - 600) + "\r\n", "", date(now - 300), true},
        {"no Last-Modified: a later Date", "Date: " + date(now - 60) + "\r\n", "", date(now - 300), false},
        {"no conditions", "ETag: \"a\"\r\n", "", "", false},
    };
    for (const Case& c : cases) {
        auto stored = response(c.stored_lines);
        ASSERT_TRUE(stored) << c.what;
        // now-1000 is when the copy was stored; the bare case below shows it stands in as the date
        // when the head has neither Last-Modified nor Date.
        EXPECT_EQ(cache_not_modified(c.if_none_match, c.if_modified_since, *stored, now - 1000, now), c.not_modified)
            << c.what;
    }
    // Only a stored 200 confirms anything.
    auto redirect = response("ETag: \"a\"\r\n", 302);
    EXPECT_FALSE(cache_not_modified("\"a\"", "", *redirect, now, now));
    // Without Last-Modified or Date, the time the copy was stored.
    auto bare = response("");
    // Worked: stored at now-1000, a date 500 s ago is later, so the copy counts as unmodified. A
    // date 1500 s ago is earlier, so it does not.
    EXPECT_TRUE(cache_not_modified("", date(now - 500), *bare, now - 1000, now));
    EXPECT_FALSE(cache_not_modified("", date(now - 1500), *bare, now - 1000, now));
}

TEST(CacheConditional, WhichNotModifiedRefreshesTheStoredHead) {
    auto tagged = response("ETag: \"a\"\r\n");
    auto untagged = response("");
    // A 304 refreshes the stored head when it carries the same tag, weak-marked or not, or no ETag
    // at all. A different tag does not, even when the stored response has none.
    EXPECT_TRUE(not_modified_selects(*tagged, *response("ETag: \"a\"\r\n", 304, nullptr)));
    EXPECT_TRUE(not_modified_selects(*tagged, *response("ETag: W/\"a\"\r\n", 304, nullptr)));
    EXPECT_TRUE(not_modified_selects(*tagged, *response("Cache-Control: max-age=5\r\n", 304, nullptr)));
    EXPECT_FALSE(not_modified_selects(*tagged, *response("ETag: \"b\"\r\n", 304, nullptr)));
    EXPECT_FALSE(not_modified_selects(*untagged, *response("ETag: \"b\"\r\n", 304, nullptr)));
}

TEST(CacheRanges, RangeValuesAgainstALength) {
    using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;
    struct Case {
        const char* range;
        unsigned long length;
        std::optional<Ranges> expected;
    };
    // Worked: length 100 makes 99 the last index, so 90- is 90-99, the suffix -5 is 95-99 and -500
    // clamps to 0-99. An empty list means nothing is satisfiable; nullopt means the field is
    // ignored. The last case lists 17 ranges.
    const Case cases[] = {
        {"bytes=0-9", 100, Ranges{{0, 9}}},
        {"bytes=90-", 100, Ranges{{90, 99}}},
        {"bytes=-5", 100, Ranges{{95, 99}}},
        {"bytes=-500", 100, Ranges{{0, 99}}},
        {"bytes=50-500", 100, Ranges{{50, 99}}},
        {"BYTES = 0-0 , 5-6", 100, Ranges{{0, 0}, {5, 6}}},
        {"bytes=0-1,200-300", 100, Ranges{{0, 1}}},  // the unsatisfiable one is left out
        {"bytes=100-", 100, Ranges{}},               // 416
        {"bytes=-0", 100, Ranges{}},
        {"bytes=0-", 0, Ranges{}},
        {"bytes=5-4", 100, std::nullopt},  // malformed: the whole field is ignored
        {"bytes=a-b", 100, std::nullopt},
        {"bytes=1", 100, std::nullopt},
        {"bytes=", 100, std::nullopt},
        {"items=0-1", 100, std::nullopt},
        {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15,16-17,18-19,20-21,22-23,24-25,26-27,28-29,30-31,32-33", 100,
         std::nullopt},  // too many
    };
    for (const Case& c : cases) {
        auto got = byte_ranges_parse(c.range, c.length);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.range;
        if (!got) continue;
        Ranges pairs;
        // Only first and last are compared, as inclusive byte indexes.
        for (const ByteRange& r : *got) pairs.emplace_back(r.first, r.last);
        EXPECT_EQ(pairs, *c.expected) << c.range;
    }
}

TEST(CacheRanges, IfRangeNeedsTheStrongTagOrTheExactDate) {
    auto stored = response("ETag: \"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    auto weak = response("ETag: W/\"v1\"\r\n");
    // An empty If-Range always holds. A tag holds only as an exact strong match against a strong
    // stored ETag, and a date only when it equals Last-Modified to the second.
    EXPECT_TRUE(if_range_holds("", *stored));
    EXPECT_TRUE(if_range_holds("\"v1\"", *stored));
    EXPECT_FALSE(if_range_holds("\"v2\"", *stored));
    EXPECT_FALSE(if_range_holds("W/\"v1\"", *stored));
    EXPECT_FALSE(if_range_holds("W/\"v1\"", *weak));
    EXPECT_FALSE(if_range_holds("\"v1\"", *weak));
    EXPECT_TRUE(if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", *stored));
    EXPECT_FALSE(if_range_holds("Sun, 06 Nov 1994 08:49:38 GMT", *stored));
    EXPECT_FALSE(if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", *weak));
}

TEST(CacheKeys, SameOriginReferences) {
    // The base is /dir/page on port 8080, so relative references resolve inside /dir/; the base's
    // query is not carried.
    auto req = request("", "POST", "http://a.test:8080/dir/page?x=1");
    ASSERT_TRUE(req);
    const std::string origin = "http://a.test:8080";
    struct Case {
        const char* reference;
        std::string key;
    };
    // A key comes back only for the same scheme, host and explicit port 8080. Scheme and host
    // compare without case, dot segments are removed and fragments dropped. A default port,
    // another host or scheme, credentials or an empty reference give an empty string.
    const Case cases[] = {
        {"/other", origin + "/other"},
        {"other?q=2#frag", origin + "/dir/other?q=2"},
        {"../up", origin + "/up"},
        {"./same", origin + "/dir/same"},
        {"http://a.test:8080/abs", origin + "/abs"},
        {"HTTP://A.TEST:8080/abs", origin + "/abs"},
        {"//a.test:8080/net", origin + "/net"},
        {"http://a.test/default-port", ""},
        {"http://b.test:8080/elsewhere", ""},
        {"https://a.test:8080/scheme", ""},
        {"//b.test:8080/net", ""},
        {"http://user:pw@a.test:8080/creds", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(same_origin_url(*req, c.reference), c.key) << c.reference;
}

TEST(CacheKeys, VariantsAreKeyedByTheVariedFieldsHashed) {
    auto en = request("Accept-Language: en\r\nCookie: secret=1\r\n");
    auto en_again = request("Accept-Language: en\r\nAccept-Encoding: gzip\r\n");
    auto de = request("Accept-Language: de\r\n");
    auto none = request("");
    auto two_lines = request("Accept-Language: en\r\nAccept-Language: de\r\n");
    auto one_line = request("Accept-Language: en ,de\r\n");
    auto varied = response("Vary: accept-language, Accept-Encoding\r\n");
    const std::string key = CacheSection::store_key(*en, *varied);
    // The key is the URL with its port, then vary= with the lower-cased field names, followed by a
    // hash of the values, so a plain value such as en never appears.
    EXPECT_TRUE(key.starts_with("http://a.test:80/x vary=accept-language;")) << key;
    EXPECT_EQ(key.find("en"), std::string::npos) << "values are hashed: " << key;
    EXPECT_EQ(CacheSection::store_key(*en_again, *varied), key);  // Accept-Encoding is met here
    EXPECT_NE(CacheSection::store_key(*de, *varied), key);
    EXPECT_NE(CacheSection::store_key(*none, *varied), key);
    // Two Accept-Language lines and one comma list with uneven spacing produce the same key.
    EXPECT_EQ(CacheSection::store_key(*two_lines, *varied), CacheSection::store_key(*one_line, *varied));
    // A coding the proxy cannot undo stays in the key.
    auto brotli = response("Vary: Accept-Encoding\r\nContent-Encoding: br\r\n");
    // With Content-Encoding br stored, requests that differ in Accept-Encoding get different keys.
    EXPECT_NE(CacheSection::store_key(*en, *brotli), CacheSection::store_key(*en_again, *brotli));
    // Vary naming only Accept-Encoding, with no such coding stored, leaves the plain URL as the
    // key.
    EXPECT_EQ(CacheSection::store_key(*en, *response("Vary: Accept-Encoding\r\n")), "http://a.test:80/x");
    std::string_view url;
    std::vector<std::string> fields;
    const std::string two = CacheSection::store_key(*en, *response("Vary: Origin, Accept-Language\r\n"));
    // variant_key_split recovers the URL and the field names, lower-cased and sorted; a key
    // without vary= is not split.
    ASSERT_TRUE(variant_key_split(two, url, fields));
    EXPECT_EQ(url, "http://a.test:80/x");
    EXPECT_EQ(fields, (std::vector<std::string>{"accept-language", "origin"}));
    EXPECT_FALSE(variant_key_split("http://a.test:80/x", url, fields));
}

TEST(CacheFlags, NamesInTableOrder) {
    // flag_string joins the names of set flags with a comma and a space, in table order, and gives
    // an empty string for zero.
    EXPECT_EQ(flag_string(CACHE_WRITING | CACHE_MEM | CACHE_HAS_COND | CACHE_FORCE),
              "CACHE_WRITING, CACHE_MEM, CACHE_FORCE");
    EXPECT_EQ(flag_string(0), "");
}

}  // namespace
