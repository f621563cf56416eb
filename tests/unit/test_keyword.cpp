// The keyword filter's score and buffering decision on loaded rules: weights
// per content type and profile, negative weights, patternless rules, one
// count per rule, the whole body searched, bypass and switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "http_header.h"
#include "keyword.h"
#include "process.h"
#include "section.h"
#include "test_support.h"

namespace {

struct KeywordRule {
    std::string mime, keyword;
    int score;
    std::string profiles = "";
    bool enabled = true;
};

std::string rules_xml(const std::vector<KeywordRule>& rules, bool enabled = true) {
    std::string text = "<quillrook><keywords-filtering><enabled>" + std::string(enabled ? "true" : "false") +
                       "</enabled><threshold>10</threshold><template/>";
    for (const KeywordRule& r : rules)
        text += std::string("<rule><enabled>") + (r.enabled ? "true" : "false") + "</enabled><comment/><profiles>" +
                r.profiles + "</profiles><mime>" + r.mime + "</mime><keyword>" + r.keyword + "</keyword><score>" +
                std::to_string(r.score) + "</score></rule>";
    return text + "</keywords-filtering></quillrook>";
}

class KeywordFilterTest : public SectionFixture<KeywordSection> {
protected:
    int load(const std::vector<KeywordRule>& rules, bool enabled, std::string* error) {
        return load_config(rules_xml(rules, enabled), *error);
    }
    void load(const std::vector<KeywordRule>& rules, bool enabled = true) {
        std::string error;
        ASSERT_EQ(load(rules, enabled, &error), 0) << error;
    }
    // A connection whose response has `type` (none when empty).
    static std::unique_ptr<CONNECTION_T> connection(const std::string& type, const std::string& profiles = "") {
        auto c = std::make_unique<CONNECTION_T>();
        c->request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n", -1);
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (!type.empty()) head += "Content-Type: " + type + "\r\n";
        c->response = http_header_parse_response(head + "Content-Length: 0\r\n\r\n");
        if (!profiles.empty()) c->profiles = StringList(profiles, ",");
        return c;
    }
    int score(CONNECTION_T* c, const std::string& body) {
        Filebuf buffer;
        buffer.Add(body);
        return section->check(c, &buffer);
    }
};

}  // namespace

TEST_F(KeywordFilterTest, ScoreSumsEachApplicableRuleOnce) {
    load({
        {"", "casino", 5},
        {"", "poker|roulette", 7},
        {"^text/html", "", 2},                 // no body pattern: counts whenever the type matches
        {"", "(?i)education", -20},            // negative weight
        {"", "jackpot", 100, "kids"},          // one profile only
        {"", "jackpot", 100, "", false},       // disabled
        {"charset=latin1", "bet", 3},          // the whole Content-Type value
    });
    const std::string filler(100000, 'x');
    struct Case {
        std::string type, profiles, body;
        int want;
    } cases[] = {
        {"text/plain", "", "nothing here", 0},
        {"text/plain", "", "CASINO casino Casino", 5},             // case-insensitive, counted once
        {"text/plain", "", "casino poker roulette", 12},
        {"text/html", "", "casino", 7},
        {"text/html; charset=utf-8", "", "plain", 2},
        {"", "", "casino", 5},                                     // no type: only type-free rules
        {"text/plain", "", "casino and education", -15},
        {"text/plain", "kids", "jackpot", 100},
        {"text/plain", "adults", "jackpot", 0},
        {"text/plain; charset=latin1", "", "bet", 3},
        {"text/plain", "", std::string("\0casino", 7), 5},          // a leading NUL hides nothing
        {"text/plain", "", std::string("a\0b\xff\xfe poker", 11), 7},  // nor do other binary bytes
        {"text/plain", "", filler + "roulette", 7},                // nor a very long line
    };
    for (const Case& c : cases) {
        auto conn = connection(c.type, c.profiles);
        EXPECT_EQ(score(conn.get(), c.body), c.want) << c.type << " [" << c.profiles << "] " << c.body.substr(0, 40);
    }
    // without a body every applicable rule counts as matching
    auto conn = connection("text/html");
    EXPECT_EQ(section->check(conn.get(), nullptr), 5 + 7 + 2 - 20);
}

TEST_F(KeywordFilterTest, BufferingOnlyForApplicableBodyPatterns) {
    load({
        {"^text/", "casino", 5},
        {"^image/", "", 50},          // no body pattern: never a reason to buffer
        {"", "jackpot", 9, "kids"},
    });
    struct Case {
        std::string type, profiles;
        bool want;
    } cases[] = {
        {"text/html", "", true},
        {"image/png", "", false},
        {"application/json", "", false},
        {"application/json", "kids", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        auto conn = connection(c.type, c.profiles);
        EXPECT_EQ(section->check_match(conn.get()), c.want) << c.type << " [" << c.profiles << "]";
        EXPECT_EQ(keyword_buffcheck(conn.get(), nullptr), c.want ? 1 : 0) << c.type;
    }
    // before the response: the request's profiles alone
    auto guest = connection("");
    guest->response.reset();
    EXPECT_TRUE(section->may_score(guest.get()));
    load({{"", "", 5}, {"", "jackpot", 9, "kids"}});
    EXPECT_FALSE(section->may_score(guest.get()));
}

TEST_F(KeywordFilterTest, BypassSwitchAndHugeWeights) {
    load({{"", "casino", INT_MAX}, {"", "poker", INT_MAX}, {"", "dice", INT_MIN}, {"", "coin", INT_MIN}});
    auto c = connection("text/html");
    EXPECT_EQ(score(c.get(), "casino poker"), INT_MAX);  // the sum saturates
    EXPECT_EQ(score(c.get(), "dice coin"), INT_MIN);
    EXPECT_EQ(score(c.get(), "casino dice"), -1);
    c->bypass = 0x100;  // letter k
    EXPECT_EQ(score(c.get(), "casino"), 0);
    EXPECT_FALSE(section->check_match(c.get()));
    c->bypass = 0x4;  // another filter's letter
    EXPECT_EQ(score(c.get(), "casino"), INT_MAX);
    load({{"", "casino", 5}}, false);
    EXPECT_EQ(score(c.get(), "casino"), 0);
    EXPECT_FALSE(section->check_match(c.get()));
}

TEST_F(KeywordFilterTest, PatternsTheEnginesRefuseOrCannotFinish) {
    // a pattern neither engine compiles refuses the configuration
    std::string error;
    EXPECT_NE(load({{"", "casino(", 5}}, true, &error), 0);
    EXPECT_NE(error.find("casino("), std::string::npos) << error;
    EXPECT_NE(load({{"text/(", "", 5}}, true, &error), 0);
    // back-references run on the backtracking engine; a search that reaches
    // its limits counts as no match (the page below does hold a match for
    // it, at its very end) and the other rules still score
    load({{"", "(a|b)*c", 5}, {"", "(a|b)*\\1d", 50}, {"", "(x)\\1", 7}, {"", "abab", 1}});
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "ab";
    body += " bbd";
    auto c = connection("text/plain");
    EXPECT_EQ(score(c.get(), body), 1);
    EXPECT_EQ(score(c.get(), "abbd xx c"), 5 + 50 + 7);
}

// A body relayed in blocks is scored as it passes: the words may be cut
// between blocks, coded, or hidden from a byte match; a block that brings
// the score to the threshold is refused, earlier ones pass.
TEST_F(KeywordFilterTest, ScoresABodyRelayedInBlocks) {
    load({{"", "casino", 6}, {"", "poker", 4}, {"", "education", -20}, {"^text/html", "", 1}, {"^image/", "x", 1}});
    const std::string pad(TextNormaliser::SNIFF_BYTES, ' ');
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        size_t stops_at;  // index of the refused block; blocks.size(): at the end; more: never
    } cases[] = {
        {"words cut between blocks", {pad + "ca", "sino p", "oker", "more"}, 2},
        {"references cut between blocks", {pad + "c&#9", "7;sino po&s", "hy;ker"}, 2},
        {"the end decides", {pad + "poker casin&#111"}, 1},
        {"a negative weight first", {pad + "education", "casino poker"}, 3},
        {"nothing to score", {pad, "roulette"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = connection("text/html");
        std::unique_ptr<KeywordStream> stream = section->stream_open(conn.get());
        ASSERT_NE(stream, nullptr);
        size_t stopped = 0;
        while (stopped < c.blocks.size() && stream->feed(c.blocks[stopped])) ++stopped;
        if (stopped == c.blocks.size() && stream->finish()) ++stopped;
        EXPECT_EQ(stopped, c.stops_at);
        EXPECT_EQ(stream->blocked(), c.stops_at <= c.blocks.size());
    }

    // gzip in blocks of any size
    std::string packed;
    {
        Filebuf body;
        body.Add(pad + "CASINO and POKER");
        ASSERT_EQ(body.Compress(1), 1);
        packed.assign(body.data(), body.len());
    }
    auto coded = connection("text/html");
    coded->response->content_encoding = "gzip";
    std::unique_ptr<KeywordStream> stream = section->stream_open(coded.get());
    ASSERT_NE(stream, nullptr);
    bool passed = true;
    for (size_t at = 0; at < packed.size() && passed; at += 5) passed = stream->feed(packed.substr(at, 5));
    EXPECT_FALSE(passed);
    EXPECT_EQ(stream->score(), 11);

    // a body of known length ends with its last block, before that block goes
    const std::string whole = pad + "poker casin&#111";
    auto sized = connection("text/html");
    sized->response->flags |= HDR_CONTENT_LENGTH;
    sized->response->content_length = whole.size();
    stream = section->stream_open(sized.get());
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->feed(whole.substr(0, 100)));
    EXPECT_FALSE(stream->feed(whole.substr(100)));

    // no applicable body pattern, or the filter bypassed: nothing to scan
    EXPECT_EQ(section->stream_open(connection("image/png").get()) != nullptr, true);
    load({{"^text/", "casino", 6}});
    EXPECT_EQ(section->stream_open(connection("image/png").get()), nullptr);
    auto bypassed = connection("text/html");
    bypassed->bypass = 0x100;
    EXPECT_EQ(section->stream_open(bypassed.get()), nullptr);
}
