// Counters and their registries (exact under threads, bounded groups, the
// display) and the performance log's records, deltas and rotation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "main.h"
#include "perflog.h"
#include "stats.h"
#include "test_support.h"

// Linked only when the log-file module provides it.
extern std::string time_stamped_rename(const std::string& path) __attribute__((weak));

namespace {

// Registries are reference counted: release the last reference before destroying.
struct ReleaseStats {
    // Delete drops one reference and returns true only for the last one; only then is the registry
    // destroyed.
    void operator()(Stats* s) const {
        if (s->Delete()) delete s;
    }
};
using StatsPtr = std::unique_ptr<Stats, ReleaseStats>;

// Registry with a single tally group "hosts", bounded by limit and pruned by mode.
StatsPtr tally_registry(int limit, int mode) {
    StatsPtr s(new Stats);
    s->AddGroup("hosts", STAT_TALLIES);
    s->Limit("hosts", limit, mode);
    return s;
}

std::string host(int i) { return "host" + std::to_string(i) + ".example"; }

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

// The names in a directory, without the hidden ones.
std::vector<std::string> files_in(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        std::string name = entry.path().filename().string();
        // Skips entries starting with '.', so hidden files cannot spoil the counts.
        if (name[0] != '.') names.push_back(name);
    }
    return names;
}

// Records of a performance log: the lines after the legend that hold fields.
std::vector<std::vector<std::string>> records_of(const std::string& content) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> lines = split(content, '\n');
    // Starts at index 1 to skip the legend line; empty lines, such as a trailing newline, are
    // dropped.
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) records.push_back(split(lines[i], ','));
    return records;
}

}  // namespace

// Four threads of 50000 rounds each add 2 and take 1 away, a net +1 per round, so the counter has
// to end at exactly 200000. The tallies cycle through three hosts: host0 gets rounds 0, 3, …,
// 49998, which is (50000+2)/3 = 16667 per thread and 66668 in all. Any lost update would show up
// in these sums.
TEST(Stats, ConcurrentIncrementsStayExact) {
    StatsPtr s(new Stats);
    s->AddGroup("requests", STAT_VALUES);
    s->AddCounter("requests", "HTTP requests", STAT_NUMBER);
    s->AddGroup("hosts", STAT_TALLIES);
    s->Limit("hosts", STAT_LIMIT, STAT_PRUNE_STALEST);

    constexpr int threads = 4, rounds = 50000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&s] {
            for (int i = 0; i < rounds; ++i) {
                s->Increment("requests", "HTTP requests", 2);
                s->Decrement("requests", "HTTP requests");
                s->Tally("hosts", host(i % 3));
            }
        });
    }
    for (auto& w : workers) w.join();

    EXPECT_EQ(s->Value("requests", "HTTP requests"), uint64_t{threads} * rounds);
    EXPECT_EQ(s->Size("hosts"), 3u);
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) sum += s->Value("hosts", host(i));
    EXPECT_EQ(sum, uint64_t{threads} * rounds);
    EXPECT_EQ(s->Total("hosts"), uint64_t{threads} * rounds);
    EXPECT_EQ(s->Value("hosts", host(0)), uint64_t{threads} * ((rounds + 2) / 3));
}

// A group limited to STAT_LIMIT holds at most STAT_LIMIT-1 entries, and a new name pushes one out.
// Stalest mode drops the entry tallied longest ago: recounting host0 leaves host1 as the stalest.
// Smallest mode drops the lowest tally: after every host but host7 is counted twice, host7 alone
// has 1. On a tie, the first in list order (host0) goes.
TEST(Stats, BoundedGroupPrunesByMode) {
    struct Case {
        const char* what;
        int mode;
        int recount;       // host tallied once more after the first pass (-1: none)
        int skip_recount;  // with mode 1: every host but this one is tallied again
        int evicted;
    };
    const Case cases[] = {
        {"stalest: the first host when none was counted again", STAT_PRUNE_STALEST, -1, -1, 0},
        {"stalest: a recounted first host survives", STAT_PRUNE_STALEST, 0, -1, 1},
        {"smallest: the smallest tally", STAT_PRUNE_SMALLEST, -1, 7, 7},
        {"smallest: first in list order on ties", STAT_PRUNE_SMALLEST, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatsPtr s = tally_registry(STAT_LIMIT, c.mode);
        for (int i = 0; i < STAT_LIMIT - 1; ++i) s->Tally("hosts", host(i));
        if (c.recount >= 0) s->Tally("hosts", host(c.recount));
        if (c.skip_recount >= 0)
            for (int i = 0; i < STAT_LIMIT - 1; ++i)
                if (i != c.skip_recount) s->Tally("hosts", host(i));
        ASSERT_EQ(s->Size("hosts"), size_t(STAT_LIMIT - 1));

        s->Tally("hosts", host(STAT_LIMIT - 1));  // the 100th distinct host
        EXPECT_EQ(s->Size("hosts"), size_t(STAT_LIMIT - 1));
        EXPECT_FALSE(s->Has("hosts", host(c.evicted)));
        // The newcomer starts at 1 and takes the place of the pruned entry.
        EXPECT_EQ(s->Value("hosts", host(STAT_LIMIT - 1)), 1u);
        for (int i = 0; i < STAT_LIMIT - 1; ++i) {
            if (i == c.evicted) continue;
            EXPECT_TRUE(s->Has("hosts", host(i))) << host(i);
        }

        // A pruned counter is not revived by Increment, only by a new tally.
        EXPECT_EQ(s->Increment("hosts", host(c.evicted)), 0u);
        EXPECT_FALSE(s->Has("hosts", host(c.evicted)));
    }

    // AddCounter obeys the same bound.
    StatsPtr s = tally_registry(3, STAT_PRUNE_STALEST);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s->AddCounter("hosts", host(i), STAT_NUMBER));
    EXPECT_EQ(s->Size("hosts"), 2u);
    EXPECT_TRUE(s->Has("hosts", host(3)));
    EXPECT_TRUE(s->Has("hosts", host(4)));
}

// Adding a duplicate group or counter returns false, and so does adding to an unknown group.
// Increment, Set and Tally on a missing name return 0 without creating it.
TEST(Stats, RegistryOperationsOnMissingAndDuplicateNames) {
    StatsPtr s(new Stats);
    EXPECT_TRUE(s->AddGroup("cache", STAT_TALLIES));
    EXPECT_FALSE(s->AddGroup("cache", STAT_VALUES));
    EXPECT_TRUE(s->AddCounter("cache", "hit", STAT_NUMBER));
    EXPECT_FALSE(s->AddCounter("cache", "hit", STAT_NUMBER));
    EXPECT_FALSE(s->AddCounter("nogroup", "hit", STAT_NUMBER));
    // Names compare exactly: a prefix or another case is a different name.
    EXPECT_EQ(s->Increment("cache", "hi"), 0u);
    EXPECT_EQ(s->Increment("Cache", "hit"), 0u);
    EXPECT_EQ(s->Increment("cache", "miss"), 0u);
    EXPECT_FALSE(s->Has("cache", "miss"));
    EXPECT_EQ(s->Set("cache", "miss", uint64_t{4}), 0u);
    EXPECT_EQ(s->Tally("nogroup", "x"), 0u);

    EXPECT_EQ(s->Increment("cache", "hit", 5), 5u);
    // 5 - 2 = 3. Taking away 10 from 3 then clamps at 0, and the group total drops to 0 with it.
    EXPECT_EQ(s->Decrement("cache", "hit", 2), 3u);
    // A decrement beyond the count stops at zero instead of wrapping.
    EXPECT_EQ(s->Decrement("cache", "hit", 10), 0u);
    EXPECT_EQ(s->Total("cache"), 0u);
    EXPECT_EQ(s->Set("cache", "hit", uint64_t{42}), 42u);

    // Reference counting as for every shared registry.
    s->New();
    EXPECT_FALSE(s->Delete());
}

namespace {
// 1536 bytes display as 1.5 KB with 1024-byte units. In the test below, 1024 shows as 1.0 KB and
// 1023 stays 1023.0 B.
uint64_t fixed_size() { return 1536; }
uint64_t fixed_number() { return 7; }
std::string fixed_text() { return "ready <ok>"; }
}  // namespace

// Tally rows show a share of the group total: 3 of 4 hits is 75% and 1 is 25%. A group whose total
// is 0 shows 0%. Rows alternate listeven and listodd. Counter names and text values are
// HTML-escaped. A description given with an empty counter name goes under the caption, and one
// given for a counter goes in a third cell. Describe on a missing counter returns false.
TEST(Stats, DisplayShowsValuesSharesAndEscapedNames) {
    StatsPtr s(new Stats);
    s->AddGroup("cache", STAT_TALLIES);
    s->AddCounter("cache", "hit", STAT_NUMBER);
    s->AddCounter("cache", "miss", STAT_NUMBER);
    s->Increment("cache", "hit", 3);
    s->Increment("cache", "miss");
    s->AddGroup("empty tallies", STAT_TALLIES);
    s->AddCounter("empty tallies", "hit", STAT_NUMBER);
    s->AddGroup("values", STAT_VALUES);
    s->AddCounter("values", "bytes in", STAT_SIZE);
    s->Set("values", "bytes in", uint64_t{1024});
    s->AddCounter("values", "small", STAT_SIZE);
    s->Set("values", "small", uint64_t{1023});
    s->AddCounter("values", "<b>name</b>", STAT_NUMBER);
    s->AddCounter("values", "status", STAT_TEXT);
    s->Set("values", "status", "up & running");
    s->AddCounter("values", "from size function", fixed_size, STAT_SIZE);
    s->AddCounter("values", "from number function", fixed_number, STAT_NUMBER);
    s->AddCounter("values", "from text function", fixed_text, STAT_TEXT);
    s->AddCounter("values", "described", STAT_NUMBER);
    EXPECT_TRUE(s->Describe("values", "described", "what <it> counts"));
    EXPECT_TRUE(s->Describe("values", "", "the values"));
    EXPECT_FALSE(s->Describe("values", "missing", "nothing"));

    std::string html;
    s->Display(html);
    const char* expected[] = {
        "<caption>cache</caption>",
        "<tr class=\"listeven\"><td>hit</td><td>3 (75%)</td></tr>",
        "<tr class=\"listodd\"><td>miss</td><td>1 (25%)</td></tr>",
        "<caption>empty tallies</caption>",
        "<td>hit</td><td>0 (0%)</td>",
        "<caption>values</caption>\n<tr class=\"statshelp\"><td colspan=\"3\">the values</td></tr>",
        "<tr class=\"listeven\"><td>bytes in</td><td>1.0 KB</td></tr>",
        "<tr class=\"listodd\"><td>small</td><td>1023.0 B</td></tr>",
        "<tr class=\"listeven\"><td>&lt;b&gt;name&lt;/b&gt;</td><td>0</td></tr>",
        "<td>status</td><td>up &amp; running</td>",
        "<td>from size function</td><td>1.5 KB</td>",
        "<td>from number function</td><td>7</td>",
        "<td>from text function</td><td>ready &lt;ok&gt;</td></tr>",
        "<td>described</td><td>0</td><td class=\"statshelp\">what &lt;it&gt; counts</td></tr>",
    };
    size_t at = 0;
    // Each search starts where the previous part was found, so the parts must appear in this
    // order.
    for (const char* part : expected) {
        size_t found = html.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << html;
        at = found;
    }
    EXPECT_EQ(html.find("<b>"), std::string::npos);
}

// Points the process-wide global at a local record so that globalstats_init fills it, then
// restores the old pointer at the end. The StatsPtr takes the created registry and releases it.
TEST(Stats, ShorthandsCountInProcessAndRuleRegistries) {
    GlobalRecord record;
    GlobalRecord* saved = global;
    global = &record;
    globalstats_init();
    ASSERT_NE(record.stats, nullptr);
    StatsPtr owner(record.stats);

    // Groups in their order.
    std::string html;
    record.stats->Display(html);
    size_t at = 0;
    for (const char* group : {"system", "requests", "network", "DNS cache", "cache",
                              "cache refresh", "connection pool", "hosts", "mimes", "users",
                              "ip addresses"}) {
        size_t found = html.find("<caption>" + std::string(group) + "</caption>", at);
        ASSERT_NE(found, std::string::npos) << group;
        at = found;
    }
    EXPECT_NE(html.find("<td>user time</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>memory resident</td>"), std::string::npos);

    StatsPtr rule(new Stats);
    userstats_init(rule.get());

    // A null rule registry counts only in the process registry: HTTP requests are 2 there but 1 in
    // the rule. The cache hits go up twice and down once, leaving 1 in each registry.
    // statincr_users and stats_count take no rule registry at all.
    statincr_httprequests(rule.get());
    statincr_httprequests(nullptr);
    statincr_connectrequests(rule.get());
    statincr_cachehit(rule.get());
    statincr_cachehit(rule.get());
    statdecr_cachehit(rule.get());
    statincr_cachemiss(nullptr);
    statincr_cacherefreshhit(rule.get());
    statincr_hosts(rule.get(), "a.example");
    statincr_hosts(rule.get(), "a.example");
    statincr_mimes(nullptr, "text/html");
    statincr_ipaddresses(rule.get(), "127.0.0.1");
    statincr_users("alice");
    stats_count("network", "successful connections");
    // one request of each kind, each with its tallies; refusals are a part
    statincr_request(rule.get(), {REQUEST_INTERFACE, false, "quillrook.cfg", "", "127.0.0.2", "text/html"});
    statincr_request(nullptr, {REQUEST_FTP, true, "ftp.example", "bob", "127.0.0.2", ""});

    Stats& p = *record.stats;
    EXPECT_EQ(p.Value("requests", "HTTP requests"), 2u);
    EXPECT_EQ(rule->Value("requests", "HTTP requests"), 1u);
    EXPECT_EQ(p.Value("requests", "CONNECT requests"), 1u);
    EXPECT_EQ(rule->Value("requests", "CONNECT requests"), 1u);
    EXPECT_EQ(p.Value("cache", "hit"), 1u);
    EXPECT_EQ(rule->Value("cache", "hit"), 1u);
    EXPECT_EQ(p.Value("cache", "miss"), 1u);
    EXPECT_EQ(rule->Value("cache", "miss"), 0u);
    EXPECT_EQ(rule->Value("cache refresh", "hit"), 1u);
    EXPECT_EQ(p.Value("hosts", "a.example"), 2u);
    EXPECT_EQ(rule->Value("hosts", "a.example"), 2u);
    EXPECT_EQ(p.Value("mimes", "text/html"), 2u);
    EXPECT_EQ(p.Value("ip addresses", "127.0.0.1"), 1u);
    EXPECT_FALSE(rule->Has("ip addresses", "127.0.0.1"));
    EXPECT_EQ(p.Value("users", "alice"), 1u);
    EXPECT_EQ(p.Value("network", "successful connections"), 1u);
    EXPECT_EQ(p.Value("requests", "interface requests"), 1u);
    EXPECT_EQ(rule->Value("requests", "interface requests"), 1u);
    EXPECT_EQ(p.Value("requests", "FTP requests"), 1u);
    EXPECT_EQ(rule->Value("requests", "FTP requests"), 0u);
    EXPECT_EQ(p.Value("requests", "all requests"), 2u);
    EXPECT_EQ(p.Value("requests", "refused requests"), 1u);
    EXPECT_EQ(rule->Value("requests", "refused requests"), 0u);
    EXPECT_EQ(p.Value("hosts", "quillrook.cfg"), 1u);
    EXPECT_EQ(rule->Value("hosts", "ftp.example"), 0u);
    EXPECT_EQ(p.Value("ip addresses", "127.0.0.2"), 2u);
    EXPECT_EQ(p.Value("users", "bob"), 1u);
    EXPECT_EQ(p.Total("users"), 2u);  // alice above, bob here: no empty name
    EXPECT_EQ(p.Total("mimes"), 2u);
    // the bytes by direction are read from the socket layer when shown
    for (const char* name : {"bytes client to proxy", "bytes proxy to client", "bytes proxy to server",
                             "bytes server to proxy"})
        EXPECT_TRUE(p.Has("network", name)) << name;
    html.clear();
    p.Display(html);
    // Init happened moments ago, so the uptime shows zero days and under ten seconds.
    EXPECT_NE(html.find("<td>uptime</td><td>0 d 00:00:0"), std::string::npos) << html;
    EXPECT_NE(html.find("<td class=\"statshelp\">every request the access log records"), std::string::npos);

    global = saved;
}

TEST(PerformanceLog, SamplerWritesLegendAndFullRecords) {
    TempDir dir;
    const std::string path = dir.path + "/performance.log";
    // The sampler thread writes a record every 5 ms until Stop.
    PerformanceLog log(path, std::chrono::milliseconds(5));
    std::thread sampler([&log] { log.Run(); });

    constexpr int threads = 4, rounds = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log] {
            for (int i = 0; i < rounds; ++i) {
                log.set_connections_handled(7);  // counts one whatever the argument
                log.set_requests_completed(1);
                // 2048 bytes times 1000 calls come to 2000 KiB, the value column 17 must show.
                log.set_bytes_in(2048);
                log.set_dns_hit(1);
            }
        });
    }
    for (auto& w : workers) w.join();
    log.set_clients_in_pool(5);

    // Let the sampler write a few records after the last increment.
    size_t before = records_of(read_text(path)).size();
    for (int spin = 0; spin < 4000 && records_of(read_text(path)).size() < before + 3; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log.Stop();
    sampler.join();

    const std::string content = read_text(path);
    const std::string legend = performance_legend;
    ASSERT_EQ(content.compare(0, legend.size(), legend), 0);
    // The legend's last character is dropped before splitting, so the count covers only its
    // comma-separated names.
    EXPECT_EQ(split(legend.substr(0, legend.size() - 1), ',').size(), size_t(PERFORMANCE_COLUMNS));

    auto records = records_of(content);
    ASSERT_GE(records.size(), before + 3);
    long long requests_delta_sum = 0;
    for (const auto& r : records) {
        ASSERT_EQ(r.size(), size_t(PERFORMANCE_COLUMNS));
        EXPECT_EQ(r[0].size(), 14u);
        // The deltas of all records must add up to the final total, so no increment is lost or
        // counted twice between samples.
        requests_delta_sum += std::stoll(r[33]);  // "Transactions Handled Delta"
    }
    EXPECT_EQ(records.front()[1], "0");  // elapsed is 0 before the file is open
    EXPECT_EQ(requests_delta_sum, threads * rounds);

    const auto& last = records.back();
    const std::string total = std::to_string(threads * rounds);
    EXPECT_EQ(last[2], total);                               // connections handled
    EXPECT_EQ(last[4], total);                               // transactions handled
    EXPECT_EQ(last[5], "5");                                 // clients in pool
    EXPECT_EQ(last[16], std::to_string(threads * rounds * 2));  // bytes in, KiB
    EXPECT_EQ(last[20], total);                              // DNS hits
    EXPECT_GT(std::stoull(last[23]), 0u);                    // total system memory
    EXPECT_GT(std::stoull(last[26]), 0u);                    // resident memory
    // Total CPU time includes the user time, so it can never be smaller.
    EXPECT_GE(std::stod(last[59]), std::stod(last[57]));     // total CPU >= user CPU
}

TEST(PerformanceLog, RecordDeltasAgainstThePreviousSample) {
    PerformanceSample prev, now;
    prev.counter[PERF_CLIENTS_IN_POOL] = 9;
    now.counter[PERF_CLIENTS_IN_POOL] = 4;
    prev.counter[PERF_BYTES_OUT] = 1023;
    now.counter[PERF_BYTES_OUT] = 4096;
    prev.counter[PERF_DNS_FAIL] = 2;
    now.counter[PERF_DNS_FAIL] = 5;
    prev.threads[1] = 6;
    now.threads[1] = 2;
    now.statm_kb[4] = 321;
    now.load[0] = 0.5f;
    now.running = 3;
    now.processes = 250;
    prev.user_seconds = 1.25;
    now.user_seconds = 2.0;
    now.system_seconds = 0.5;

    // FormatRecord starts with a newline so that each record follows the legend or the previous
    // record on a line of its own. Deltas can be negative: clients in pool going from 9 to 4 gives
    // -5, and threads going from 6 to 2 gives -4. The load is printed with two decimals and
    // seconds with six. Total CPU is 2.0 + 0.5 = 2.5, the user delta is 2.0 - 1.25 = 0.75, and the
    // total delta is 2.5 - 1.25 = 1.25.
    std::string record = PerformanceLog::FormatRecord(now, prev, 12);
    ASSERT_EQ(record[0], '\n');
    auto f = split(record.substr(1), ',');
    ASSERT_EQ(f.size(), size_t(PERFORMANCE_COLUMNS));
    struct Column {
        int number;  // 1-based, as the legend counts
        const char* value;
    };
    const Column columns[] = {
        {2, "12"},   {6, "4"},         {8, "2"},         {18, "4"},        {23, "5"},
        {30, "321"}, {35, "-5"},       {37, "-4"},       {47, "4"},        {52, "3"},
        {53, "0.50"}, {56, "3"},       {57, "250"},      {58, "2.000000"}, {60, "2.500000"},
        {61, "0.750000"}, {63, "1.250000"},
    };
    for (const Column& c : columns) EXPECT_EQ(f[c.number - 1], c.value) << "column " << c.number;
}

TEST(PerformanceLog, NothingWrittenWithoutUsablePath) {
    TempDir dir;
    // An empty path turns Write into a no-op.
    PerformanceLog empty("");
    empty.set_requests_completed(1);
    empty.Write();
    TempDir logs;
    // Sends the activity log to a temporary file so the open failure can be read back. It is
    // cleared after reading so that later tests do not write there.
    logfile = logs.path + "/activity.log";
    const std::string unusable = dir.path + "/missing/performance.log";
    PerformanceLog unreachable(unusable);
    for (int i = 0; i < 3; ++i) unreachable.Write();  // skips the records
    EXPECT_TRUE(files_in(dir.path).empty());
    // The failure is reported once, not with every record.
    const std::string text = read_text(logfile);
    logfile.clear();
    const std::string line = "failed to open " + unusable + ": No such file or directory";
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST(PerformanceLog, RotationStartsANewFileWithLegend) {
    // time_stamped_rename is a weak symbol, null when the log-file module is not linked; Rotate
    // needs it.
    if (!time_stamped_rename) GTEST_SKIP() << "log-file module not linked";
    TempDir dir;
    const std::string path = dir.path + "/performance.log";
    PerformanceLog log(path);
    log.Write();
    // Rotate moves the current file aside under a new name, and the next Write starts a new file.
    // Each of the two files must begin with the legend and hold exactly one record.
    log.Rotate();
    log.Write();

    auto names = files_in(dir.path);
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        std::string content = read_text(dir.path + "/" + name);
        EXPECT_EQ(content.rfind(performance_legend, 0), 0u) << name;
        EXPECT_EQ(records_of(content).size(), 1u) << name;
    }
}
