// The prefetch section: which pages get a parser, which element's link a
// rule keeps (tag, attribute, profiles, exclude, depth), and the queue's
// bounds (size, per host, duplicates).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "htmlstream.h"
#include "http_header.h"
#include "prefetch.h"
#include "process.h"
#include "test_support.h"

namespace {

// Each rule gets max_bytes 5000, which is why every kept link in WhichLinkARuleKeeps must carry a
// limit of 5000; an empty profiles, attribute or exclude argument leaves that element empty.
std::string rule_xml(const std::string& comment, const std::string& profiles, const std::string& tag,
                     const std::string& attribute, const std::string& exclude, int max_depth) {
    return "<prefetch><enabled>true</enabled><comment>" + comment + "</comment><profiles>" + profiles +
           "</profiles><tag>" + tag + "</tag><attribute>" + attribute + "</attribute><exclude>" + exclude +
           "</exclude><max_bytes>5000</max_bytes><max_depth>" + std::to_string(max_depth) +
           "</max_depth></prefetch>";
}

class PrefetchTest : public SectionFixture<PrefetchSection> {
protected:
    // Wraps the rules in a whole configuration with no worker threads. By default the queue holds
    // 3 entries in all and 2 per host, the bounds QueueBounds traces.
    void load(const std::string& rules, int queue_size = 3, int host_limit = 2) {
        const std::string text = "<quillrook><prefetch><enabled>true</enabled><thread_count>0</thread_count>"
                                 "<queue_size>" + std::to_string(queue_size) + "</queue_size><host_limit>" +
                                 std::to_string(host_limit) + "</host_limit>" + rules + "</prefetch></quillrook>";
        std::string error;
        // A failed load stops the test and prints the parser's error text.
        ASSERT_EQ(load_config(text, error), 0) << error;
    }

    // A connection whose request was for the page, with a response head.
    std::unique_ptr<CONNECTION_T> page(const std::string& content_type = "text/html; charset=utf-8") {
        auto c = std::make_unique<CONNECTION_T>();
        c->request = http_header_parse_request("GET http://h.test:8080/dir/page.html HTTP/1.1\r\n\r\n", -1);
        c->response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n\r\n");
        return c;
    }

    // The parse result is dereferenced unchecked, so only well-formed URL text may be passed.
    static URL url(const std::string& text) { return *url_parse(text); }
};

HtmlNode element(const std::string& tag, std::vector<HtmlAttribute> attributes) {
    HtmlNode node;
    node.tag = tag;
    node.attributes = std::move(attributes);
    return node;
}

}  // namespace

// Traced with 3 slots and 2 per host. a.test/1 and A.TEST/2 share a host despite the case, so
// a.test/3 is refused. a.test:80/1 equals a.test/1 once the default port is filled in, so it is a
// duplicate. b.test/1 takes the last slot, and c.test/1 finds the queue full.
TEST_F(PrefetchTest, QueueBounds) {
    load(rule_xml("images", "", "img", "src", "", 1));
    EXPECT_TRUE(section->queue_add(url("http://a.test/1"), {}, ~0ULL, 1));
    EXPECT_TRUE(section->queue_add(url("http://A.TEST/2"), {}, ~0ULL, 1));
    EXPECT_FALSE(section->queue_add(url("http://a.test/3"), {}, ~0ULL, 1));   // two of a.test queued
    EXPECT_FALSE(section->queue_add(url("http://a.test:80/1"), {}, ~0ULL, 1));  // queued already
    EXPECT_TRUE(section->queue_add(url("http://b.test/1"), {}, ~0ULL, 1));
    EXPECT_FALSE(section->queue_add(url("http://c.test/1"), {}, ~0ULL, 1));   // three in the queue
    // A page counts what the full queue turns away (and only that) instead of a line each.
    PrefetchSection::Dropped dropped;
    EXPECT_FALSE(section->queue_add(url("http://c.test/2"), {}, ~0ULL, 1, &dropped));
    EXPECT_FALSE(section->queue_add(url("http://c.test/3"), {}, ~0ULL, 1, &dropped));
    // b.test/1 is also a duplicate, yet it is counted. Any refusal while the queue is full adds to
    // dropped, giving 3 links and the queue size 3.
    EXPECT_FALSE(section->queue_add(url("http://b.test/1"), {}, ~0ULL, 1, &dropped));
    EXPECT_EQ(dropped.links, 3u);
    EXPECT_EQ(dropped.queue_size, 3);
    // Entries stay in the order they were added, written with a lowercase host and an explicit
    // port 80.
    EXPECT_EQ(section->queue_urls(),
              (std::vector<std::string>{"http://a.test:80/1", "http://a.test:80/2", "http://b.test:80/1"}));
    // Taking the front entry frees one slot, so the c.test link refused above now fits.
    PREFETCH_QUEUE first = section->queue_take();
    EXPECT_EQ(url_create(first.url), "http://a.test:80/1");
    EXPECT_TRUE(section->queue_add(url("http://c.test/1"), {}, ~0ULL, 1));
}

TEST_F(PrefetchTest, WhichLinkARuleKeeps) {
    // The staff-only rule reads data-src with max_depth 0. The general rule reads src, drops
    // values matching \.gif$, and has max_depth 1. The script rule has an empty attribute, so it
    // never yields a link.
    load(rule_xml("staff images", "staff", "img", "data-src", "", 0) + rule_xml("images", "", "img", "src", "\\.gif$", 1) +
         rule_xml("no attribute", "", "script", "", "", 0));
    struct Case {
        const char* name;
        HtmlNode node;
        int depth;
        const char* profile;
        const char* expected;  // null: nothing queued
    } cases[] = {
        {"relative to the page", element("img", {{"src", "b.png"}}), 0, nullptr, "http://h.test:8080/dir/b.png"},
        {"absolute path", element("img", {{"alt", "x"}, {"src", "/a.png"}}), 0, nullptr, "http://h.test:8080/a.png"},
        {"excluded", element("img", {{"src", "x.GIF"}}), 0, nullptr, nullptr},
        {"an excluded value lets the next one through", element("img", {{"src", "x.gif"}, {"src", "y.png"}}), 0,
         nullptr, "http://h.test:8080/dir/y.png"},
        {"a prefetched page at the rule's depth", element("img", {{"src", "b.png"}}), 1, nullptr, nullptr},
        {"another rule's profile", element("img", {{"data-src", "lazy.png"}}), 5, "staff",
         "http://h.test:8080/dir/lazy.png"},
        {"profile missing", element("img", {{"data-src", "lazy.png"}}), 0, nullptr, nullptr},
        {"rule without an attribute", element("script", {{"src", "a.js"}}), 0, nullptr, nullptr},
        {"no rule for the tag", element("a", {{"src", "a.png"}}), 0, nullptr, nullptr},
    };
    // A fresh connection per case keeps one case's depth and profile from reaching the next.
    for (const Case& c : cases) {
        std::unique_ptr<CONNECTION_T> conn = page();
        conn->prefetch_depth = c.depth;
        if (c.profile) conn->profiles.push_back(c.profile);
        // The cases show the rules at work: x.GIF is excluded despite the case. Depth 1 against
        // max_depth 1 is refused, yet depth 5 passes the staff rule, so its max_depth of 0 sets no
        // bound.
        std::optional<PrefetchSection::Link> link = section->link_of(conn.get(), c.node);
        if (!c.expected) {
            EXPECT_FALSE(link) << c.name;
            continue;
        }
        ASSERT_TRUE(link) << c.name;
        EXPECT_EQ(url_create(link->url), c.expected) << c.name;
        EXPECT_EQ(link->limit, 5000u) << c.name;
    }
}

// Only text/html is scanned, whatever its case or parameters, and a page flagged RF_SECURED or
// RF_INTERNAL gets no parser.
TEST_F(PrefetchTest, OnlyPlainHtmlPagesAreScanned) {
    load(rule_xml("images", "", "img", "src", "", 1));
    struct Case {
        const char* content_type;
        uint32_t flags;
        bool scanned;
    } cases[] = {
        {"text/html; charset=utf-8", 0, true},
        {"TEXT/HTML", 0, true},
        {"image/png", 0, false},
        {"text/html", RF_SECURED, false},
        {"text/html", RF_INTERNAL, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CONNECTION_T> conn = page(c.content_type);
        conn->flags = c.flags;
        section->setup_callbacks(conn.get());
        EXPECT_EQ(conn->htmlstream != nullptr, c.scanned) << c.content_type << " " << c.flags;
    }
}
