// The object cache through the real section file and loader: what may be
// stored, freshness of stored responses, the request's directives, the
// life of an object (writing, readers, size limits, invalidation) and
// memory cleaning.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "filebuf.h"
#include "http_header.h"
#include "misc.h"
#include "process.h"
#include "section.h"
#include "socket.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string date(time_t t) { return http_date_format(t); }

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_EQ(section_file_load(source_dir() + "/data/section.xml", error), 0) << error;
        char pattern[] = "/tmp/qr-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        document.reset();
        section = std::make_unique<CacheSection>();
        load();
    }
    void TearDown() override {
        section.reset();
        document.reset();
        fs::remove_all(dir);
    }
    // The section with the given globals and one refresh rule for everyone.
    void load(const std::string& globals = "", const std::string& refresh =
                  "<lm_min_age>60</lm_min_age><max_age>604800</max_age>"
                  "<default_expiry>3600</default_expiry><lmfactor>10</lmfactor>",
              const char* cache = "true") {
        const std::string path = dir + "/config.xml";
        std::ofstream(path) << "<quillrook><cache><enabled>true</enabled>" << globals
                            << "<refresh><enabled>true</enabled><comment/><profiles/><cache>" << cache << "</cache>"
                            << refresh << "</refresh></cache></quillrook>";
        std::string error;
        ASSERT_EQ(config_load(1, path, error), 0) << error;
    }
    // A complete object stored for `url` with that head and body.
    void store(const std::string& url, const std::string& head, const std::string& body) {
        CACHEMAP* cm = section->cache_open(&conn, url, head, CACHE_WRITING);
        ASSERT_NE(cm, nullptr);
        ASSERT_EQ(section->add(cm, body.data(), body.size()), 1);
        section->cache_close(cm, true);
    }
    static std::string head(const std::string& lines, size_t length) {
        return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    CACHEMAP* open(const std::string& url) { return section->cache_open(&conn, url, {}, 0); }

    std::string dir;
    std::unique_ptr<CacheSection> section;
    CONNECTION_T conn;
};

std::unique_ptr<HEADER> request(const std::string& lines, const char* method = "GET",
                                const char* url = "http://a.test/x") {
    return http_header_parse_request(std::string(method) + " " + url + " HTTP/1.1\r\nHost: a.test\r\n" + lines +
                                         "\r\n",
                                     -1);
}

std::unique_ptr<HEADER> response(const std::string& lines, int code = 200, const char* length = "10") {
    std::string text = "HTTP/1.1 " + std::to_string(code) + " X\r\n" + lines;
    if (length) text += std::string("Content-Length: ") + length + "\r\n";
    return http_header_parse_response(text + "\r\n");
}

TEST(CacheStorable, ResponsesAndRequestsThatMayBeShared) {
    struct Case {
        const char* what;
        std::string request_lines;
        std::string response_lines;
        int code;
        const char* length;
        bool stored;
    };
    const Case cases[] = {
        {"plain 200 with a length", "", "", 200, "10", true},
        {"302 without Location", "", "", 302, "10", true},
        {"302 with Location", "", "Location: http://b.test/\r\n", 302, "10", false},
        {"404", "", "", 404, "10", false},
        {"no length", "", "", 200, nullptr, false},
        {"empty body", "", "", 200, "0", false},
        {"chunked", "", "Transfer-Encoding: chunked\r\n", 200, nullptr, false},
        {"Range request", "Range: bytes=0-1\r\n", "", 200, "10", false},
        {"Authorization", "Authorization: Basic eDp5\r\n", "Cache-Control: public\r\n", 200, "10", false},
        {"no-store", "", "Cache-Control: no-store\r\n", 200, "10", false},
        {"private", "", "Cache-Control: max-age=60, private\r\n", 200, "10", false},
        {"no-cache with a field list", "", "Cache-Control: no-cache=\"Set-Cookie\"\r\n", 200, "10", false},
        {"plain no-cache is kept as a violation", "", "Cache-Control: no-cache\r\n", 200, "10", true},
        {"Set-Cookie", "", "Set-Cookie: a=b\r\n", 200, "10", false},
        {"Vary: Accept-Encoding", "", "Vary: accept-encoding\r\n", 200, "10", true},
        {"Vary on another header", "", "Vary: Accept-Encoding, User-Agent\r\n", 200, "10", false},
        {"Vary: *", "", "Vary: *\r\n", 200, "10", false},
        {"Cookie request, ordinary answer", "Cookie: s=1\r\n", "", 200, "10", false},
        {"Cookie request, public answer", "Cookie: s=1\r\n", "Cache-Control: public\r\n", 200, "10", true},
        {"Cookie request, s-maxage answer", "Cookie: s=1\r\n", "Cache-Control: s-maxage=5\r\n", 200, "10", true},
    };
    for (const Case& c : cases) {
        auto req = request(c.request_lines);
        auto resp = response(c.response_lines, c.code, c.length);
        ASSERT_TRUE(req && resp) << c.what;
        EXPECT_EQ(CacheSection::storable(*req, *resp), c.stored) << c.what;
    }
}

TEST(CacheStorable, RequestFormsAndKeys) {
    EXPECT_TRUE(CacheSection::cacheable(*request("")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "POST")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "HEAD")));
    EXPECT_FALSE(CacheSection::cacheable(*request("", "GET", "http://user:pw@a.test/x")));
    auto origin_form = http_header_parse_request("GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", -1);
    EXPECT_FALSE(CacheSection::cacheable(*origin_form));
    for (const char* bad : {"http://a.test/a\tb", "http://a.test/a\rb", "http://a.test/a\nb"})
        EXPECT_FALSE(CacheSection::key_storable(bad)) << bad;
    EXPECT_FALSE(CacheSection::key_storable(std::string("http://a.test/a\0b", 17)));
    EXPECT_FALSE(CacheSection::key_storable(std::string(40000, 'a')));
}

TEST(CacheDates, TheThreeFormsAndNothingElse) {
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date_parse("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
    for (const char* bad : {"", "0", "-1", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk"})
        EXPECT_EQ(http_date_parse(bad), -1) << bad;
    EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Freshness of a stored response, `age` seconds after it was stored.
TEST_F(CacheTest, FreshnessOfStoredResponses) {
    const time_t now = utc_time();
    struct Case {
        const char* what;
        std::string lines;
        time_t stored_ago;
        bool stale;
    };
    const Case cases[] = {
        {"no expiry information at all", "", 0, true},
        {"max-age not reached", "Cache-Control: max-age=100\r\n", 50, false},
        {"max-age passed", "Cache-Control: max-age=100\r\n", 150, true},
        {"s-maxage wins over max-age", "Cache-Control: max-age=1000, s-maxage=100\r\n", 150, true},
        {"s-maxage longer than max-age", "Cache-Control: max-age=10, s-maxage=1000\r\n", 150, false},
        {"the response's Age counts", "Cache-Control: max-age=100\r\nAge: 80\r\n", 50, true},
        {"Expires in the future", "Expires: " + date(now + 600) + "\r\n", 0, false},
        {"Expires in the past", "Expires: " + date(now - 600) + "\r\n", 0, true},
        {"unreadable Expires", "Expires: 0\r\n", 0, true},
        {"must-revalidate on a fresh object", "Cache-Control: max-age=100, must-revalidate\r\n", 10, false},
        {"no-cache", "Cache-Control: no-cache, max-age=100\r\n", 10, true},
        // 10 days old when stored, factor 10%: fresh for a day after storing
        {"Last-Modified heuristic within", "Last-Modified: " + date(now - 10 * 86400 - 1800) + "\r\n", 1800, false},
        {"Last-Modified heuristic passed", "Last-Modified: " + date(now - 10 * 86400 - 90000) + "\r\n", 90000, true},
        {"modified too recently", "Last-Modified: " + date(now - 30) + "\r\nCache-Control: max-age=100\r\n", 0, true},
        {"max_age of the rule passed", "Cache-Control: max-age=99999999\r\n", 604801, true},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("http://a.test/") + c.what;
        store(url, head(c.lines, 3), "abc");
        CACHEMAP* cm = section->cache_open(&conn, url, {}, CACHE_OFFLINE);
        ASSERT_NE(cm, nullptr) << c.what;
        cm->fetched = now - c.stored_ago;
        section->check_header(cm);
        EXPECT_EQ((section->flag_get(cm) & CACHE_EXPIRED) != 0, c.stale) << c.what;
        section->cache_close(cm, false);
    }
}

TEST_F(CacheTest, LastModifiedFactorGivesTheHeuristicExpiry) {
    const time_t now = utc_time();
    store("http://a.test/lm", head("Last-Modified: " + date(now - 10 * 86400) + "\r\n", 1), "x");
    CACHEMAP* cm = open("http://a.test/lm");
    ASSERT_NE(cm, nullptr);
    cm->fetched = now;
    section->check_header(cm);
    EXPECT_EQ(cm->lm_expires, now + 86400);
    section->cache_close(cm, false);
}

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
    const std::string expired_10_min = "Cache-Control: max-age=1000\r\n";  // stored 1600 s ago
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
        auto req = request(c.request_lines);
        EXPECT_EQ(section->check(cm, *req), c.revalidate) << c.what;
        section->cache_close(cm, false);
    }
}

TEST_F(CacheTest, StoredBytesComeBackExactly) {
    std::string body;
    for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7);
    store("http://a.test/big", head("Cache-Control: max-age=60\r\n", body.size()), body);
    CACHEMAP* cm = open("http://a.test/big");
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(section->get_cachemap_size(cm), body.size());
    auto fb = section->read_filebuf(cm);
    EXPECT_EQ(fb->view(), body);
    section->cache_close(cm, false);
    // Keys compare byte for byte.
    EXPECT_TRUE(section->exists("http://a.test/big"));
    EXPECT_FALSE(section->exists("http://a.test/BIG"));
}

TEST_F(CacheTest, SizeLimitsAndLengthMismatchDropTheObject) {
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
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 1);
    EXPECT_EQ(section->add(cm, block.data(), block.size()), 0);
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
    load("<memory_size>100000</memory_size><max_object_size>0</max_object_size>");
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
    load("", "<lm_min_age>0</lm_min_age><max_age>100</max_age><default_expiry>10</default_expiry>"
             "<lmfactor>10</lmfactor>",
         "false");
    EXPECT_EQ(section->cache_open(&conn, "http://a.test/no", head("", 1), CACHE_WRITING), nullptr);
    CACHEMAP* forced = section->cache_open(&conn, "http://a.test/no", head("", 1), CACHE_WRITING | CACHE_FORCE);
    ASSERT_NE(forced, nullptr);
    section->invalidate(forced);

    load();
    store("http://a.test/violation", head("Cache-Control: no-cache\r\n", 1), "x");
    EXPECT_EQ(open("http://a.test/violation"), nullptr);
    CACHEMAP* offline = section->cache_open(&conn, "http://a.test/violation", {}, CACHE_OFFLINE);
    ASSERT_NE(offline, nullptr);
    EXPECT_NE(section->flag_get(offline) & CACHE_VIOLATION, 0u);
    section->cache_close(offline, false);
    load("<serve_violations>true</serve_violations>");
    CACHEMAP* served = open("http://a.test/violation");
    ASSERT_NE(served, nullptr);
    section->cache_close(served, false);
}

TEST_F(CacheTest, RefreshRuleIsChosenByTheRequestsProfiles) {
    const std::string path = dir + "/config.xml";
    std::ofstream(path) << "<quillrook><cache><enabled>true</enabled>"
                           "<refresh><enabled>true</enabled><comment/><profiles>nocache</profiles><cache>false</cache>"
                           "<lm_min_age>0</lm_min_age><max_age>0</max_age><default_expiry>0</default_expiry>"
                           "<lmfactor>0</lmfactor></refresh>"
                           "<refresh><enabled>true</enabled><comment/><profiles/><cache>true</cache>"
                           "<lm_min_age>7</lm_min_age><max_age>8</max_age><default_expiry>9</default_expiry>"
                           "<lmfactor>10</lmfactor></refresh></cache></quillrook>";
    std::string error;
    ASSERT_EQ(config_load(1, path, error), 0) << error;
    CONNECTION_T excluded;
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
    ASSERT_EQ(first, second);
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
    EXPECT_EQ(section->object_count(), 1u);
}

TEST_F(CacheTest, NotModifiedUpdatesTheStoredHead) {
    store("http://a.test/v", head("Cache-Control: max-age=10\r\nETag: \"1\"\r\nX-Old: a\r\n", 1), "x");
    CACHEMAP* cm = open("http://a.test/v");
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(section->get_etag(cm), "\"1\"");
    auto not_modified = http_header_parse_response(
        "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=500\r\nETag: \"2\"\r\nContent-Length: 0\r\n\r\n");
    section->validated(cm, not_modified.get());
    const std::string stored = section->cachemap_headers(cm);
    EXPECT_NE(stored.find("max-age=500"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("max-age=10\r"), std::string::npos) << stored;
    EXPECT_NE(stored.find("X-Old: a"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Content-Length: 1"), std::string::npos) << stored;
    EXPECT_EQ(section->get_etag(cm), "\"2\"");
    EXPECT_EQ(section->flag_get(cm) & (CACHE_EXPIRED | CACHE_VALIDATE), 0u);
    section->cache_close(cm, false);
}

// Readers that open an object while it is written get every byte as it
// arrives and finish when the writer does.
TEST_F(CacheTest, ReadersStreamAnObjectBeingWritten) {
    const std::string url = "http://a.test/stream";
    std::string body;
    for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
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
        ASSERT_EQ(r, cm);
        auto [ours, theirs] = tcp_pair();
        auto c = std::make_unique<CONNECTION_T>();
        c->client = std::make_unique<Socket>(ours);
        far.push_back(theirs);
        readers.emplace_back([this, r, conn = c.get()] {
            section->send(r, conn, 0);
            conn->client.reset();  // the far side sees the end
            section->cache_close(r, false);
        });
        conns.push_back(std::move(c));
    }
    std::vector<std::thread> sinks;
    for (int i = 0; i < kReaders; ++i)
        sinks.emplace_back([fd = far[i], &out = got[i]] {
            char buf[8192];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
            close(fd);
        });
    for (size_t at = 1000; at < body.size(); at += 7000) {
        const size_t n = std::min<size_t>(7000, body.size() - at);
        ASSERT_EQ(section->add(cm, body.data() + at, n), 1);
        std::this_thread::yield();
    }
    section->cache_close(cm, true);
    for (auto& t : readers) t.join();
    for (auto& t : sinks) t.join();
    for (const std::string& g : got) EXPECT_TRUE(g == body) << g.size() << " bytes of " << body.size();
}

TEST_F(CacheTest, CleaningDropsLeastRecentlyUsedObjectsFirst) {
    load("<memory_size>10000000</memory_size><max_object_size>0</max_object_size>");
    const std::string body(60000, 'z');
    for (int i = 0; i < 8; ++i) store("http://a.test/" + std::to_string(i), head("", body.size()), body);
    const time_t now = utc_time();
    // Object 0 was used last, objects 1-4 long ago by age, 5-7 just stored.
    for (int i = 0; i < 5; ++i) {
        CACHEMAP* cm = section->cache_open(&conn, "http://a.test/" + std::to_string(i), {}, CACHE_OFFLINE);
        ASSERT_NE(cm, nullptr);
        section->cache_close(cm, false);
        cm->accessed = i == 0 ? now : now - 1000 + i * 100;
    }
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

TEST(CacheFlags, NamesInTableOrder) {
    EXPECT_EQ(flag_string(CACHE_WRITING | CACHE_MEM | CACHE_HAS_COND | CACHE_FORCE),
              "CACHE_WRITING, CACHE_MEM, CACHE_FORCE");
    EXPECT_EQ(flag_string(0), "");
}

}  // namespace
