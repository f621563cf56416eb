// Limit rules loaded through the real section file and loader: the rate
// choice, request counts, allowances, blocking windows, the reset and the
// bypass, on a fixed clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "http_header.h"
#include "limit.h"
#include "process.h"
#include "request.h"
#include "section.h"
#include "socket.h"
#include "test_support.h"

namespace {

struct tm at(int weekday, int hour, int minute) {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mday = 7;
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

std::vector<std::pair<std::string, int>> pages;
void record_page(CONNECTION_T*, const char* name, int code) { pages.emplace_back(name, code); }

// A whole limit rule in the configuration file's form: every field at its
// default unless given; a given time range is active.
std::string limit(const std::map<std::string, std::string>& given) {
    static const std::pair<const char*, const char*> fields[] = {
        {"enabled", "true"}, {"comment", ""}, {"profiles", ""}, {"block", "false"}, {"template", ""},
        {"month", ""}, {"day", ""}, {"weekday", ""}, {"hour", ""}, {"minute", ""}, {"download_limit", "0"},
        {"upload_limit", "0"}, {"max_requests", "0"}, {"rate", "0"}, {"time_match", "each"}, {"options", ""}};
    static const std::set<std::string> ranges = {"month", "day", "weekday", "hour", "minute"};
    std::string x = "<limit>";
    for (const auto& [name, fallback] : fields) {
        auto it = given.find(name);
        const std::string value = it == given.end() ? fallback : it->second;
        std::string open = name;
        if (ranges.count(name)) open += it == given.end() ? " active=\"false\"" : " active=\"true\"";
        x += "<" + open + ">" + (ranges.count(name) && value.empty() ? "0,0" : value) + "</" + name + ">";
    }
    return x + "</limit>";
}

class LimitsTest : public SectionFileTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        section = std::make_unique<LimitSection>();
        pages.clear();
        saved = template_sender;
        template_sender = record_page;
    }
    void TearDown() override {
        template_sender = saved;
        section.reset();
        SectionFileTest::TearDown();
    }
    void load(const std::string& rules, const char* enabled = "true") {
        std::string error;
        ASSERT_EQ(load_config("<quillrook><limits><enabled>" + std::string(enabled) + "</enabled>" + rules +
                                  "</limits></quillrook>",
                              error),
                  0)
            << error;
    }
    // A request on a connection whose client socket is real (rate buckets).
    std::unique_ptr<CONNECTION_T> request(const char* profiles = "") {
        auto c = std::make_unique<CONNECTION_T>();
        auto [ours, theirs] = tcp_pair();
        peers.push_back(theirs);
        c->client = std::make_unique<Socket>(ours);
        c->request = http_header_parse_request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", -1);
        c->profiles = StringList(profiles, ",");
        return c;
    }
    // A request admitted at `now` that moved these bytes and ended.
    void finished(const struct tm& now, uint64_t downloaded = 0, uint64_t uploaded = 0) {
        auto c = request();
        ASSERT_FALSE(section->check_and_block(c.get(), now));
        c->download_size = downloaded;
        c->upload_size = uploaded;
        section->update(c.get());
    }
    ~LimitsTest() override {
        for (int fd : peers) close(fd);
    }
    std::unique_ptr<LimitSection> section;
    std::vector<int> peers;
    void (*saved)(CONNECTION_T*, const char*, int) = nullptr;
};

TEST_F(LimitsTest, LowestNonZeroRateWins) {
    struct Case {
        std::vector<const char*> rates;
        unsigned long quota;  // bytes per 100 ms window; 0 = no bucket
    };
    const std::vector<Case> cases = {
        {{"100K", "50K"}, 5120},
        {{"50K", "100K"}, 5120},
        {{"100K", "0"}, 10240},  // a rule without a rate lifts no other's
        {{"0", "50K", "0"}, 5120},
        {{"0"}, 0},
        {{"5"}, 1},  // below 10 B/s still one byte per window
        {{"100K", "shared:20K"}, 2048},
    };
    for (const Case& t : cases) {
        std::string rules;
        for (std::string rate : t.rates) {
            std::string options;
            if (rate.starts_with("shared:")) {
                rate = rate.substr(7);
                options = "shared_rate";
            }
            rules += limit({{"rate", rate}, {"options", options}});
        }
        load(rules);
        auto c = request();
        EXPECT_FALSE(section->check_and_block(c.get(), at(3, 12, 0)));
        EXPECT_EQ(c->client->Throttle(1), t.quota) << t.rates.size() << " rules, first " << t.rates[0];
    }
}

TEST_F(LimitsTest, NoMatchingRuleDropsTheBucketOfAnEarlierRequest) {
    load(limit({{"profiles", "slow"}, {"rate", "1K"}}));
    auto c = request("slow");
    section->check_and_block(c.get(), at(3, 12, 0));
    EXPECT_EQ(c->client->Throttle(1), 102u);
    c->profiles.clear();
    section->check_and_block(c.get(), at(3, 12, 0));
    EXPECT_EQ(c->client->Throttle(1), 0u);
}

TEST_F(LimitsTest, MaxRequestsRefusesUntilTheWindowIsLeft) {
    load(limit({{"hour", "9,17"}, {"max_requests", "2"}}));
    const struct tm inside = at(3, 10, 0), outside = at(3, 18, 0);
    for (int i = 0; i < 2; ++i) {
        auto c = request();
        ASSERT_FALSE(section->check_and_block(c.get(), inside)) << i;
        section->update(c.get());
    }
    auto third = request();
    EXPECT_TRUE(section->check_and_block(third.get(), inside));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, "blocked");
    EXPECT_EQ(third->entry.status, 403);
    EXPECT_EQ(third->entry.filter, "limit_section");
    EXPECT_EQ(third->entry.reason, "max-requests restrictions");
    EXPECT_EQ(third->variables["FILTER"], "User Limits");
    EXPECT_EQ(third->variables["REASON"], "Max Requests");
    EXPECT_EQ(third->variables["LIMIT_TYPE"], "Max Requests");

    section->reset(inside);  // the window lasts: the count stays
    EXPECT_TRUE(section->check_and_block(request().get(), inside));
    section->reset(outside);
    EXPECT_FALSE(section->check_and_block(request().get(), inside));
}

TEST_F(LimitsTest, SmallestRemainingAllowanceApplies) {
    load(limit({{"download_limit", "10M"}, {"upload_limit", "1M"}}) + limit({{"download_limit", "50M"}}));
    finished(at(3, 12, 0), 4 << 20, 300 << 10);
    auto c = request();
    EXPECT_FALSE(section->check_and_block(c.get(), at(3, 12, 0)));
    EXPECT_EQ(c->download_left, 6u << 20);
    EXPECT_EQ(c->upload_limit, 724u << 10);
    EXPECT_EQ(c->variables["DOWNLOADLIMIT"], std::to_string(10 << 20));
    EXPECT_EQ(c->variables["UPLOADLIMIT"], std::to_string(1 << 20));

    finished(at(3, 12, 0), 7 << 20);  // spent: nothing left, never below 0
    section->check_and_block(c.get(), at(3, 12, 0));
    EXPECT_EQ(c->download_left, 0u);
}

TEST_F(LimitsTest, BlockingWindowRefusesWithTimeLimits) {
    load(limit({{"profiles", "students"},
                {"block", "true"},
                {"template", "noaccess"},
                {"weekday", "1,5"},
                {"hour", "8,16"}}));
    struct Case {
        const char* profiles;
        struct tm now;
        bool refused;
    };
    const Case cases[] = {
        {"students", at(1, 8, 0), true},
        {"students", at(5, 16, 59), true},
        {"students", at(5, 17, 0), false},
        {"students", at(6, 10, 0), false},
        {"staff", at(1, 10, 0), false},
    };
    for (const Case& t : cases) {
        pages.clear();
        auto c = request(t.profiles);
        EXPECT_EQ(section->check_and_block(c.get(), t.now), t.refused) << t.profiles << " " << t.now.tm_hour;
        if (!t.refused) continue;
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].first, "noaccess");
        EXPECT_EQ(c->entry.reason, "time limit restrictions");
        EXPECT_EQ(c->variables["LIMIT_TYPE"], "Time Limits");
    }
}

TEST_F(LimitsTest, BypassAndUncountedRulesCountNothing) {
    load(limit({{"max_requests", "1"}}));
    for (int i = 0; i < 2; ++i) {
        auto bypassed = request();
        bypassed->bypass = 0x400;
        EXPECT_FALSE(section->check_and_block(bypassed.get(), at(3, 12, 0)));
        section->update(bypassed.get());
    }
    EXPECT_FALSE(section->check_and_block(request().get(), at(3, 12, 0)));

    load(limit({{"max_requests", "1"}, {"options", "uncounted"}}));
    finished(at(3, 12, 0));
    EXPECT_FALSE(section->check_and_block(request().get(), at(3, 12, 0)));
}

TEST_F(LimitsTest, ReloadStartsTheCountsAfresh) {
    const std::string rules = limit({{"max_requests", "1"}});
    load(rules);
    finished(at(3, 12, 0));
    EXPECT_TRUE(section->check_and_block(request().get(), at(3, 12, 0)));
    load(rules);
    EXPECT_FALSE(section->check_and_block(request().get(), at(3, 12, 0)));
}

TEST_F(LimitsTest, SwitchedOffSectionLimitsNothing) {
    load(limit({{"block", "true"}}), "false");
    auto c = request();
    c->download_left = 5;  // left over from an earlier request
    EXPECT_FALSE(section->check_and_block(c.get(), at(3, 12, 0)));
    EXPECT_EQ(c->download_left, ~0ULL);
    EXPECT_TRUE(pages.empty());
}

// Requests still running count: the request count is taken at admission,
// once however often a request is checked, and given back by a rule the
// request no longer matches once its profiles changed. A refused request
// has happened: it counts on the rules before the one that refused it.
TEST_F(LimitsTest, RequestsCountFromTheirAdmission) {
    load(limit({{"max_requests", "3"}}) + limit({{"profiles", "staff"}, {"max_requests", "1"}}));
    const struct tm now = at(3, 12, 0);
    auto first = request("staff");
    ASSERT_FALSE(section->check_and_block(first.get(), now));
    ASSERT_FALSE(section->check_and_block(first.get(), now));  // checked again once the user is known
    // the first request is still running: "staff" has no request left
    EXPECT_TRUE(section->check_and_block(request("staff").get(), now));
    first->profiles.clear();  // no longer staff: that rule's count comes back
    ASSERT_FALSE(section->check_and_block(first.get(), now));
    auto second = request("staff");
    EXPECT_FALSE(section->check_and_block(second.get(), now));
    // first, the refused one and second: the general rule is spent, and
    // stays so when the requests end
    EXPECT_TRUE(section->check_and_block(request().get(), now));
    section->update(first.get());
    section->update(second.get());
    EXPECT_TRUE(section->check_and_block(request().get(), now));
}

// Bytes are held on the shared totals: an announced length while it fits,
// everything given back when one rule would pass its limit, and at the end
// the real figure replaces what was held.
TEST_F(LimitsTest, HeldBytesFitTheQuotaAndSettleToWhatFlowed) {
    load(limit({{"download_limit", "1000"}}) + limit({{"download_limit", "300"}, {"profiles", "small"}}));
    const struct tm now = at(3, 12, 0);
    auto a = request(), b = request(), small = request("small");
    ASSERT_FALSE(section->check_and_block(a.get(), now));
    ASSERT_FALSE(section->check_and_block(b.get(), now));
    ASSERT_FALSE(section->check_and_block(small.get(), now));
    EXPECT_TRUE(limits_hold(a.get(), LimitDirection::download, 600));
    uint64_t left = 0;
    EXPECT_FALSE(limits_hold(b.get(), LimitDirection::download, 600, &left));
    EXPECT_EQ(left, 400u);
    // 350 fits the first rule but not the second: nothing stays on the first
    EXPECT_FALSE(limits_hold(small.get(), LimitDirection::download, 350, &left));
    EXPECT_EQ(left, 300u);
    EXPECT_TRUE(limits_hold(b.get(), LimitDirection::download, 400));
    EXPECT_FALSE(limits_hold(small.get(), LimitDirection::download, 1, &left));
    EXPECT_EQ(left, 0u);
    // a's transfer ended after 100 of its 600: 500 come back
    a->download_size = 100;
    section->update(a.get());
    EXPECT_TRUE(limits_hold(small.get(), LimitDirection::download, 300));
    auto next = request();
    ASSERT_FALSE(section->check_and_block(next.get(), now));
    EXPECT_EQ(next->download_left, 1000u - 100 - 400 - 300);
}

// A request that runs past the end of its window settles on the totals
// it began with, never on the next window's.
TEST_F(LimitsTest, ARequestAcrossTheResetLeavesTheNewWindowAlone) {
    load(limit({{"hour", "9,17"}, {"download_limit", "1000"}}));
    const struct tm inside = at(3, 10, 0), outside = at(3, 18, 0);
    auto running = request();
    ASSERT_FALSE(section->check_and_block(running.get(), inside));
    ASSERT_TRUE(limits_hold(running.get(), LimitDirection::download, 900));
    section->reset(outside);
    running->download_size = 50;
    section->update(running.get());
    auto next = request();
    ASSERT_FALSE(section->check_and_block(next.get(), inside));
    EXPECT_EQ(next->download_left, 1000u);
}

}  // namespace
