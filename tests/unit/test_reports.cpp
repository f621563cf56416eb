// The reports and the dashboard: extended access-log records read back as
// the log writes them, the report index over the live log and its rotated
// copies (incremental, nothing counted twice, a record being written held
// back, per-user figures dropped on request, old days deleted), and the
// dashboard's ring of samples, its rates and its top lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "access_record.h"
#include "dashboard.h"
#include "log.h"
#include "report_index.h"
#include "test_support.h"

namespace {

// Days are the proxy's local days: the tests run in UTC.
const bool utc = [] {
    // This lambda runs during static initialization, so it runs before any test. tzset makes the C
    // library read TZ again, so every later local-time conversion, such as day_of, uses UTC. The
    // bool is kept only so that the lambda gets called.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

constexpr time_t DAY1 = 1709251200;  // 2024-03-01 00:00:00 UTC, a Friday
// These are lengths in seconds. Record times are built as DAY1 plus whole days, hours and seconds.
constexpr time_t HOUR = 3600, DAY = 86400;

// Cases below fill this struct by position, so the member order is part of the test data: at,
// user, url, status, size, filter, reason, method, client, mime. A refusal is written with filter
// and reason set, a 403 status and size 0.
struct Rec {
    time_t at;
    std::string user = "alice";
    std::string url = "http://www.example.com/";
    int status = 200;
    uint64_t size = 100;
    std::string filter = "-", reason = "-";
    std::string method = "GET";
    std::string client = "127.0.0.1";
    std::string mime = "text/html; charset=utf-8";
};

// A record as the daemon writes it (with its leading newline).
std::string record(const Rec& r) {
    LogEntry e;
    // The second value is a fraction of a second. The parser gives back only whole seconds, so the
    // check against r.at ignores it.
    e.start = {r.at, 250000};
    e.client = r.client;
    e.user = r.user;
    e.method = r.method;
    e.url = r.url;
    e.status = r.status;
    e.size = r.size;
    e.mime = r.mime;
    e.filter = r.filter;
    e.reason = r.reason;
    e.interface = "127.0.0.1";
    e.port = "3128";
    // The client id is derived from the time so that records differ. For example, DAY1 + 5 gives
    // 1709251205 % 100000 = 51205.
    e.client_id = static_cast<uint32_t>(r.at % 100000);
    // The built text begins with its newline. A log made of such records therefore ends right
    // after the last record, with no trailing newline.
    return e.apache_Build();
}

// This header line starts every log written here. It ends in a newline, while each record begins
// with one. The parser must reject this line, as the first test checks.
const std::string LEGEND =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status size "
    "\"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

// A whole log file in the daemon's layout: the legend first, then each record in order.
std::string log_text(const std::vector<Rec>& records) {
    std::string text = LEGEND;
    for (const Rec& r : records) text += record(r);
    return text;
}

// Writes the same bytes that log_text produces, compressed. Tests use it to make rotated copies
// that the index must unpack.
void write_gzip(const std::string& path, const std::string& text) {
    gzFile f = gzopen(path.c_str(), "wb");
    // ASSERT inside a void helper returns only from this helper. The calling test goes on unless
    // it checks for fatal failures.
    ASSERT_NE(f, nullptr);
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
}

// The temporary stream is flushed and closed at the end of this statement, so the bytes are on
// disk before the next update reads the log.
void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// `n` records of an hour of a day, every other one a refusal of alice.
std::vector<Rec> hour_of(time_t day, int hour, int n, const std::string& host = "www.example.com") {
    std::vector<Rec> out;
    for (int i = 0; i < n; ++i) {
        Rec r{day + hour * HOUR + i};
        r.url = "http://" + host + "/" + std::to_string(i);
        if (i % 2) {
            r.filter = "url-filter";
            r.reason = "rule " + std::to_string(i % 3);
            r.status = 403;
            r.size = 0;
        }
        out.push_back(r);
    }
    return out;
}

// Members are initialized in declaration order. Each path uses the one before it, and the index
// needs both its own directory and the live log's path.
struct Rig {
    TempDir dir{"qr-reports"};
    std::string logs = dir.path + "/logs";
    std::string log = logs + "/extended.log";
    // The index is constructed before the constructor body creates the logs directory. It is built
    // while the log's directory does not yet exist.
    ReportIndex index{dir.path + "/index", log};
    IndexPolicy policy;
    Rig() {
        std::filesystem::create_directories(logs);
        policy.keep_days = 36500;  // the fixed days of the tests stay
    }
    // This reads the current policy on every call, so a test can change policy between updates.
    IndexUpdate update() { return index.update(policy); }
    // A report whose first and last day are both the local day holding t.
    Report day(time_t t) { return index.report(day_of(t), day_of(t)); }
};

// Linear search that returns the first entry with that name, or nullptr. The pointer is valid only
// while the list lives.
const NamedTally* named(const std::vector<NamedTally>& list, const std::string& name) {
    for (const NamedTally& t : list)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

// ---- reading records back ----

TEST(AccessRecord, ReadsBackWhatTheLogWrites) {
    // The cases cover a space in a URL, a comma in user and client, a quote and a backslash, a
    // CONNECT authority with no scheme and no MIME type, UTF-8 plus a control byte, and an IPv6
    // host.
    const Rec cases[] = {
        {DAY1, "alice", "http://www.example.com/a b", 200, 1234},
        {DAY1 + 5, "smith, john", "http://x.test/", 403, 0, "url-filter", "blocked by rule", "GET",
         "10.1.2.3, 127.0.0.1", "text/html; charset=utf-8"},
        {DAY1 + 9, "o\"brien\\", "www.example.org:443", 200, 77, "-", "-", "CONNECT", "127.0.0.1", "-"},
        {DAY1 + 11, "caf\xC3\xA9 \x01", "http://[2001:db8::1]:8080/x", 404, 5, "urlbl", "social networks"},
    };
    for (const Rec& r : cases) {
        const std::string text = record(r);
        ASSERT_EQ(text.front(), '\n');
        AccessRecord got;
        // The parser takes one line without its leading newline, just as the index sees it after
        // splitting the log.
        ASSERT_TRUE(access_record_parse(std::string_view(text).substr(1), got)) << text;
        EXPECT_EQ(got.start, r.at);
        // Text fields come back in the escaped form that the log holds, not as the raw input.
        // Method, MIME type, filter and reason are compared with the raw values.
        EXPECT_EQ(got.client, log_escape(r.client, true));
        EXPECT_EQ(got.user, log_escape(r.user, true));
        EXPECT_EQ(got.method, r.method);
        EXPECT_EQ(got.url, log_escape(r.url, true));
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.size, r.size);
        EXPECT_EQ(got.mime, r.mime);
        EXPECT_EQ(got.filter, r.filter);
        EXPECT_EQ(got.reason, r.reason);
    }
    AccessRecord legend;
    // The legend, without its newline, must not parse. So the header of every live and rotated log
    // is never counted as a record.
    EXPECT_FALSE(access_record_parse(LEGEND.substr(0, LEGEND.size() - 1), legend));
}

TEST(AccessRecord, APartLineIsNoRecord) {
    const std::string text = record({DAY1, "alice", "http://www.example.com/", 200, 5, "url-filter", "x y"}).substr(1);
    AccessRecord r;
    // Every strict prefix must fail, from n = 0 (the empty string) up to the line missing its last
    // byte. A line cut off mid-write is then never counted.
    for (size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(access_record_parse(text.substr(0, n), r)) << n;
    EXPECT_TRUE(access_record_parse(text, r));
}

TEST(AccessRecord, HostsRefusalsAndCategories) {
    struct Case {
        std::string method, url, host;
    };
    // The host is lowercased. Port and user info are dropped, IPv6 brackets are kept, a CONNECT
    // target yields its host, and a relative URL yields an empty string.
    for (const Case& c : std::vector<Case>{{"GET", "http://WWW.Example.COM:8080/p?q", "www.example.com"},
                                           {"GET", "https://user@host.test/", "host.test"},
                                           {"GET", "http://[2001:DB8::1]:80/", "[2001:db8::1]"},
                                           {"CONNECT", "secure.example.org:443", "secure.example.org"},
                                           {"GET", "/relative", ""}}) {
        AccessRecord r;
        r.method = c.method;
        r.url = c.url;
        EXPECT_EQ(access_record_host(r), c.host) << c.url;
    }
    struct Decision {
        std::string filter;
        int status;
        bool refused;
        RefusalClass kind;
    };
    // Refusal does not follow from the status alone. urlbl at 200 is not refused, while
    // keyword-filter at 200 is.
    for (const Decision& d : std::vector<Decision>{{"-", 200, false, REFUSAL_OTHER},
                                                  {"redirect", 302, false, REFUSAL_OTHER},
                                                  {"urlbl", 200, false, REFUSAL_BLACKLIST},
                                                  {"urlbl", 403, true, REFUSAL_BLACKLIST},
                                                  {"keyword-filter", 200, true, REFUSAL_KEYWORD},
                                                  {"url-filter", 403, true, REFUSAL_URL_FILTER},
                                                  {"ClamAV", 403, true, REFUSAL_ANTIVIRUS},
                                                  {"limit_section", 403, true, REFUSAL_LIMITS},
                                                  {"access-restrictions", 407, true, REFUSAL_AUTHENTICATION},
                                                  {"mime-filter", 403, true, REFUSAL_OTHER}}) {
        AccessRecord r;
        r.filter = d.filter;
        r.reason = "adult";
        r.status = d.status;
        EXPECT_EQ(access_record_refused(r), d.refused) << d.filter << " " << d.status;
        // The dash and redirect rows carry no filter, so only real filter names are given to
        // refusal_class.
        if (d.filter != "-" && d.filter != "redirect") {
            EXPECT_EQ(refusal_class(d.filter), d.kind) << d.filter;
        }
        // The reason counts as a category only for a refused urlbl record. Here that is just the
        // urlbl row with status 403, whose category is "adult".
        EXPECT_EQ(access_record_category(r), d.filter == "urlbl" && d.refused ? "adult" : "") << d.filter;
    }
}

TEST(ReportDays, CalendarArithmetic) {
    EXPECT_EQ(day_of(DAY1 + 23 * HOUR), "2024-03-01");
    EXPECT_EQ(day_add("2024-02-28", 1), "2024-02-29");
    EXPECT_EQ(day_add("2024-03-01", -1), "2024-02-29");
    EXPECT_EQ(day_add("2023-12-31", 1), "2024-01-01");
    // Weeks start on Monday: 2024-03-01 is a Friday, four days after Monday 2024-02-26.
    EXPECT_EQ(week_start("2024-03-01"), "2024-02-26");  // a Friday's Monday
    EXPECT_EQ(week_start("2024-03-04"), "2024-03-04");  // a Monday
    EXPECT_EQ(week_start("2024-03-10"), "2024-03-04");  // a Sunday
    EXPECT_TRUE(day_valid("2024-02-29"));
    // Rejected forms: a day that does not exist, month 13, unpadded digits, a path and trailing
    // text.
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-3-1", "../../x", "2024-03-01x"})
        EXPECT_FALSE(day_valid(bad)) << bad;
}

// ---- the index ----

TEST(ReportIndex, CountsTheLogAndItsRotatedCopies) {
    Rig rig;
    // day 1 compressed, day 2 renamed only, day 3 the live log
    write_gzip(rig.logs + "/20240302000000-extended.log.gz", log_text(hour_of(DAY1, 9, 10)));
    // A rotated copy's name carries the time just after its records. The copy named for March 2
    // holds March 1, and the one named for March 3 holds March 2.
    rig.dir.write("logs/20240303000000-extended.log", log_text(hour_of(DAY1 + DAY, 10, 6, "b.example.org")));
    std::vector<Rec> live = hour_of(DAY1 + 2 * DAY, 23, 4);
    live.push_back({DAY1 + 2 * DAY + 23 * HOUR + 59, "bob", "http://x.test/", 403, 0, "urlbl", "adult"});
    live.push_back({DAY1 + 2 * DAY + 23 * HOUR + 59, "bob", "http://y.test/", 200, 9, "urlbl", "news"});
    rig.dir.write("logs/extended.log", log_text(live));
    // This file does not follow the live log's name or the rotated pattern. Its 50 records must
    // stay out of the counts, so files_read is 3 and records is 22 = 10 + 6 + 6.
    rig.dir.write("logs/unrelated.log", log_text(hour_of(DAY1, 1, 50)));

    const IndexUpdate done = rig.update();
    EXPECT_EQ(done.records, 22u);
    EXPECT_EQ(done.malformed, 0u);
    EXPECT_EQ(done.files_read, 3);
    // Days come back newest first.
    EXPECT_EQ(rig.index.days(), (std::vector<Day>{"2024-03-03", "2024-03-02", "2024-03-01"}));

    const Report one = rig.day(DAY1);
    EXPECT_EQ(one.total.requests, 10u);
    EXPECT_EQ(one.total.refused, 5u);
    EXPECT_EQ(one.total.bytes, 500u);
    ASSERT_EQ(one.periods.size(), 24u);
    EXPECT_EQ(one.periods[9].name, "09:00");
    EXPECT_EQ(one.periods[9].tally.requests, 10u);
    // Refusals are grouped by filter and reason. hour_of's five refusals have three distinct
    // reasons.
    ASSERT_EQ(one.refusals.size(), 3u);  // rules 0, 1, 2
    EXPECT_EQ(one.refusals[0].filter, "url-filter");

    const Report third = rig.day(DAY1 + 2 * DAY);
    EXPECT_EQ(third.total.requests, 6u);
    // Of hour_of's four records, the odd ones 1 and 3 are refused. Bob's urlbl record at 200 is
    // not refused, so it adds no category; only "adult" is listed.
    EXPECT_EQ(third.total.refused, 3u);  // two of alice's, bob's blacklisted one
    ASSERT_EQ(third.categories.size(), 1u);
    EXPECT_EQ(third.categories[0].name, "adult");
    const NamedTally* bob = named(third.users, "bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->tally.requests, 2u);
    EXPECT_EQ(bob->tally.refused, 1u);

    // The week runs from Monday 2024-02-26 to Sunday 2024-03-03. The periods are days, so index 4
    // is Friday 2024-03-01.
    const Report week = rig.index.report(week_start("2024-03-01"), day_add(week_start("2024-03-01"), 6));
    EXPECT_EQ(week.total.requests, 22u);
    ASSERT_EQ(week.periods.size(), 7u);
    EXPECT_EQ(week.periods[4].name, "2024-03-01");
    EXPECT_EQ(week.periods[4].tally.requests, 10u);
    ASSERT_FALSE(week.hosts.empty());
    EXPECT_EQ(week.hosts[0].name, "www.example.com");
    // 14 = 10 records on day 1 plus alice's 4 on day 3. The hosts are sorted by requests, so this
    // host comes first.
    EXPECT_EQ(week.hosts[0].tally.requests, 14u);
    EXPECT_NE(named(week.hosts, "b.example.org"), nullptr);
}

// What a rotation leaves behind is read on from where the last update
// stopped, compressed or not; nothing is counted twice.
TEST(ReportIndex, UpdatesCountEachRecordOnce) {
    Rig rig;
    rig.dir.write("logs/extended.log", log_text(hour_of(DAY1, 8, 4)));
    EXPECT_EQ(rig.update().records, 4u);
    // With nothing new in the log, a second update counts nothing.
    EXPECT_EQ(rig.update().records, 0u);

    append(rig.log, record({DAY1 + 8 * HOUR + 30}) + record({DAY1 + 8 * HOUR + 31}));
    // Only the two appended records are counted, read from where the last update stopped.
    EXPECT_EQ(rig.update().records, 2u);

    // more is written, then the log is rotated and compressed, and a new one begins
    append(rig.log, record({DAY1 + 8 * HOUR + 40}));
    const std::string rotated = rig.logs + "/20240301090000-extended.log";
    std::filesystem::rename(rig.log, rotated);
    write_gzip(rotated + ".gz", read_text(rotated));
    std::filesystem::remove(rotated);
    rig.dir.write("logs/extended.log", log_text(hour_of(DAY1, 9, 3)));
    const IndexUpdate after = rig.update();
    EXPECT_EQ(after.records, 4u);  // the one left in the rotated copy and the new log's three
    EXPECT_EQ(rig.update().records, 0u);
    // 4 + 2 + 1 + 3 = 10: each record is counted once, across the live log and its rotated copy.
    EXPECT_EQ(rig.day(DAY1).total.requests, 10u);
}

TEST(ReportIndex, ARecordBeingWrittenWaits) {
    Rig rig;
    const std::string last = record({DAY1 + 100, "carol"});
    // The partial record is the first half of a line that starts with its newline, so the file
    // ends mid-record.
    rig.dir.write("logs/extended.log", log_text(hour_of(DAY1, 0, 2)) + last.substr(0, last.size() / 2));
    EXPECT_EQ(rig.update().records, 2u);
    append(rig.log, last.substr(last.size() / 2));
    const IndexUpdate done = rig.update();
    // The completed record is counted now. The earlier half was held back rather than counted as
    // malformed.
    EXPECT_EQ(done.records, 1u);
    EXPECT_EQ(done.malformed, 0u);
    EXPECT_EQ(rig.day(DAY1).total.requests, 3u);
    EXPECT_NE(named(rig.day(DAY1).users, "carol"), nullptr);
}

TEST(ReportIndex, PerUserFiguresGoWhenTurnedOff) {
    Rig rig;
    rig.dir.write("logs/extended.log", log_text(hour_of(DAY1, 12, 6)));
    rig.update();
    UserReport alice;
    ASSERT_TRUE(rig.index.user_report("2024-03-01", "2024-03-01", "alice", alice));
    EXPECT_EQ(alice.total.requests, 6u);

    // Per-user figures are switched off after they were already indexed. The next update must
    // remove what was stored for alice as well as leave out dave.
    rig.policy.per_user = false;
    append(rig.log, record({DAY1 + 13 * HOUR, "dave"}));
    rig.update();
    for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path + "/index")) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(name.find(".users"), std::string::npos) << name;
        EXPECT_EQ(name.find(".visits"), std::string::npos) << name;
        // No file in the index may still hold a user name, not only the per-user files.
        EXPECT_EQ(read_text(entry.path()).find("alice"), std::string::npos) << name;
        EXPECT_EQ(read_text(entry.path()).find("dave"), std::string::npos) << name;
    }
    const Report r = rig.day(DAY1);
    // 6 + 1 = 7: totals are still kept without per-user figures.
    EXPECT_EQ(r.total.requests, 7u);
    EXPECT_TRUE(r.users.empty());
    EXPECT_FALSE(r.per_user);
    EXPECT_FALSE(rig.index.user_report("2024-03-01", "2024-03-01", "alice", alice));
}

TEST(ReportIndex, OldDaysAreDeleted) {
    Rig rig;
    // This uses the real clock, because the age of a day is measured from now.
    const time_t now = time(nullptr);
    rig.dir.write("logs/extended.log", log_text({{now - 40 * DAY}, {now - 10 * DAY}, {now}}));
    rig.policy.keep_days = 31;
    rig.update();
    // With 31 days kept, the day 40 days back is deleted, while today and the day 10 days back
    // remain, newest first.
    EXPECT_EQ(rig.index.days(), (std::vector<Day>{day_of(now), day_of(now - 10 * DAY)}));
}

TEST(ReportIndex, ADayKeepsBoundedFigures) {
    Rig rig;
    // Ten distinct hosts, each with one request, and only 3 may be kept.
    rig.policy.limits.hosts = 3;
    std::vector<Rec> records;
    for (int i = 0; i < 10; ++i) records.push_back({DAY1 + i, "alice", "http://h" + std::to_string(i) + ".test/"});
    rig.dir.write("logs/extended.log", log_text(records));
    rig.update();
    const Report r = rig.day(DAY1);
    EXPECT_EQ(r.total.requests, 10u);
    ASSERT_EQ(r.hosts.size(), 4u);
    const NamedTally* others = named(r.hosts, "(others)");
    ASSERT_NE(others, nullptr);
    // The three hosts kept plus one "(others)" entry: the remaining 10 − 3 = 7 requests are folded
    // into it.
    EXPECT_EQ(others->tally.requests, 7u);
}

// The per-user page's refused requests come from the logs, found where the
// index points, also once the log that held them is rotated and compressed.
TEST(ReportIndex, AUsersRefusalsAreReadFromTheLogs) {
    Rig rig;
    rig.dir.write("logs/extended.log", log_text(hour_of(DAY1, 10, 8)));
    rig.update();
    UserReport before;
    ASSERT_TRUE(rig.index.user_report("2024-03-01", "2024-03-01", "alice", before));
    // Alice's refusals are records 1, 3, 5 and 7, in log order.
    ASSERT_EQ(before.refused.size(), 4u);
    EXPECT_EQ(before.refused[0].url, "http://www.example.com/1");
    EXPECT_EQ(before.refused[0].filter, "url-filter");
    // 7 % 3 = 1.
    EXPECT_EQ(before.refused[3].reason, "rule 1");  // record 7
    ASSERT_EQ(before.hosts.size(), 1u);
    EXPECT_EQ(before.hosts[0].tally.requests, 8u);

    const std::string rotated = rig.logs + "/20240301110000-extended.log.gz";
    // The log moves into a compressed copy and the live log is gone. The refusals must now be read
    // back through the index's pointers into the compressed file.
    write_gzip(rotated, read_text(rig.log));
    std::filesystem::remove(rig.log);
    rig.update();
    UserReport after;
    ASSERT_TRUE(rig.index.user_report("2024-03-01", "2024-03-01", "alice", after));
    ASSERT_EQ(after.refused.size(), 4u);
    EXPECT_EQ(after.refused[2].url, before.refused[2].url);
}

// ---- the dashboard ----

namespace {

// The interface count is fixed at 1000 in every sample, so it never grows. Keyword refusals are a
// tenth of the requests: 10, 14, 14 in the rate test.
DashboardSample sample_at(int64_t ms, uint64_t requests, uint64_t hits, uint64_t misses) {
    DashboardSample s;
    s.ms = ms;
    s.figures.requests[KIND_HTTP] = requests;
    s.figures.requests[KIND_INTERFACE] = 1000;  // the interface's own pages are not charted
    s.figures.cache_hits = hits;
    s.figures.cache_misses = misses;
    s.refusals[REFUSAL_KEYWORD] = requests / 10;
    return s;
}

}  // namespace

TEST(Dashboard, TheRingKeepsTheLastSamples) {
    // Capacity 4 with six pushes: the two oldest samples, at 1000 and 2000, are dropped.
    DashboardRing ring(4);
    for (int i = 1; i <= 6; ++i) ring.push(sample_at(i * 1000, 0, 0, 0));
    EXPECT_EQ(ring.size(), 4u);
    auto ms = [](const std::vector<DashboardSample>& v) {
        std::vector<int64_t> out;
        for (const auto& s : v) out.push_back(s.ms);
        return out;
    };
    EXPECT_EQ(ms(ring.since(0)), (std::vector<int64_t>{3000, 4000, 5000, 6000}));
    // with the one before, for the first rate
    EXPECT_EQ(ms(ring.since(4500)), (std::vector<int64_t>{4000, 5000, 6000}));
    // No sample is newer than 6000, so nothing is returned, even though the sample at 6000 itself
    // is held.
    EXPECT_TRUE(ring.since(6000).empty());
}

TEST(Dashboard, RatesComeFromConsecutiveSamples) {
    // The first sample serves only as the base. Times are given in seconds, from the later samples
    // only.
    const std::string json =
        dashboard_series_json({sample_at(10000, 100, 0, 0), sample_at(12000, 140, 3, 1), sample_at(13000, 140, 3, 1)});
    EXPECT_NE(json.find("\"t\":[12,13]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"requests\":[20,0]"), std::string::npos) << json;  // 40 in 2 s, then none
    // Between the first two samples: 3 hits against 1 miss makes 3 / (3 + 1) = 75. Between the
    // last two there are no lookups, so null is given rather than a ratio.
    EXPECT_NE(json.find("\"hit_ratio\":[75,null]"), std::string::npos) << json;
    // (14 − 10) / 2 s = 2, then 0.
    EXPECT_NE(json.find("\"keyword\":[2,0]"), std::string::npos) << json;
}

TEST(Dashboard, TopListsCountTheGrowthSinceTheSnapshot) {
    // a.test grows by 30 − 10 = 20 and b.test does not grow. c.test falls below its snapshot, and
    // d.test was not in it.
    const std::vector<std::pair<std::string, uint64_t>> before{{"a.test", 10}, {"b.test", 5}, {"c.test", 50}};
    const std::vector<std::pair<std::string, uint64_t>> now{{"a.test", 30}, {"b.test", 5}, {"c.test", 3}, {"d.test", 7}};
    const std::vector<TopEntry> top = top_growth(now, before, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "a.test");
    EXPECT_EQ(top[0].count, 20u);
    EXPECT_EQ(top[1].name, "d.test");  // new: all of it; c.test was pruned and counts from 0 again: 3
    EXPECT_EQ(top[1].count, 7u);
}
