// The live dashboard (see dashboard.h). The timer thread takes a sample each
// second: it reads the counters /metrics reads (a few atomics, one lock per
// statistics group, the thread table), nothing on the request path. Rates
// are worked out when the JSON is asked for, from consecutive samples and
// the time between them.
#include "dashboard.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "escape.h"
#include "globals.h"
#include "interface_assets.h"
#include "stats.h"

namespace {

// With one tick a second, a snapshot is taken every 60 ticks. Keeping five means that once the
// deque is full, its front is 240 seconds older than the newest snapshot and up to 300 seconds
// older than the present.
constexpr int SNAPSHOT_SECONDS = 60;
constexpr size_t SNAPSHOTS = 5;  // the "now" of the top lists: the last five minutes
constexpr size_t TOP_ENTRIES = 10;

int64_t now_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds, so the gap between samples can jump if the clock is set.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

using Values = std::vector<std::pair<std::string, uint64_t>>;

// The tallies of the top lists at one moment.
struct Snapshot {
    int64_t ms = 0;
    Values hosts, users, categories;
};

Values group_values(const char* group) {
    // Gives an empty list while the globals or their statistics do not exist.
    return global && global->stats ? global->stats->Values(group) : Values{};
}

Snapshot snapshot_now() {
    return {now_ms(), group_values("hosts"), group_values("users"), metrics_blocked_categories()};
}

// The process's dashboard state: the ring and the minute snapshots.
struct Dashboard {
    DashboardRing ring;
    std::mutex snapshot_lock;
    std::deque<Snapshot> snapshots;
    unsigned ticks = 0;  // only the timer thread counts
};

Dashboard& dashboard() {
    // Never deleted, so the timer thread can go on using it as the process exits. The local static
    // is initialised once, whichever thread calls first.
    static Dashboard* d = new Dashboard;  // process lifetime, like the timer that feeds it
    return *d;
}

// ---- JSON ----

void number(std::string& out, double value) {
    // NaN, such as a hit ratio with no lookups, becomes JSON null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[48];
    // Whole numbers below 1e15 print without decimals, others with three. For example, 12.0 gives
    // "12" and 0.5 gives "0.500".
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.3f", value);
    out += text;
}

struct Series {
    const char* name;
    std::vector<double> values;
};

// A counter that went backwards gives 0 rather than a huge unsigned difference.
double delta(uint64_t now, uint64_t before) { return now >= before ? static_cast<double>(now - before) : 0.0; }

uint64_t client_requests(const MetricsFigures& f) {
    uint64_t n = 0;
    for (int k = 0; k < KIND_COUNT; ++k)
        if (k != KIND_INTERFACE) n += f.requests[k];
    return n;
}

void top_json(std::string& out, const char* name, const Values& now, const Values& before) {
    out += '"';
    out += name;
    out += "\":[";
    bool first = true;
    for (const TopEntry& e : top_growth(now, before, TOP_ENTRIES)) {
        if (!first) out += ',';
        first = false;
        out += "[" + json_string(e.name) + "," + std::to_string(e.count) + "]";
    }
    out += ']';
}

}  // namespace

// At least two slots, so since() can return a pair to take a rate from and the modulo never
// divides by zero.
DashboardRing::DashboardRing(size_t capacity) : samples_(std::max<size_t>(capacity, 2)) {}

void DashboardRing::push(const DashboardSample& sample) {
    std::lock_guard<std::mutex> hold(lock_);
    samples_[next_] = sample;
    // Once full, each push overwrites the oldest slot, and count_ stays at the capacity.
    next_ = (next_ + 1) % samples_.size();
    count_ = std::min(count_ + 1, samples_.size());
}

size_t DashboardRing::size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
}

std::vector<DashboardSample> DashboardRing::since(int64_t since_ms) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<DashboardSample> out;
    // Example: capacity 4, next_ 1 and count 4 give oldest 1; count 2 with next_ 2 gives 0.
    const size_t oldest = (next_ + samples_.size() - count_) % samples_.size();
    for (size_t i = 0; i < count_; ++i) {
        const DashboardSample& s = samples_[(oldest + i) % samples_.size()];
        if (s.ms > since_ms) {
            // The last sample at or before since_ms goes ahead of the first newer one, so the
            // first new interval has a predecessor to take its rate from.
            if (out.empty() && i > 0) out.push_back(samples_[(oldest + i - 1) % samples_.size()]);
            out.push_back(s);
        }
    }
    return out;
}

std::vector<TopEntry> top_growth(const Values& now, const Values& before, size_t limit) {
    // The keys view the strings in before, which outlives the map.
    std::unordered_map<std::string_view, uint64_t> earlier;
    for (const auto& [name, count] : before) earlier[name] = count;
    std::vector<TopEntry> out;
    for (const auto& [name, count] : now) {
        auto it = earlier.find(name);
        // A name that is new counts in full, and so does one whose count fell. Before 10 and now
        // 15 gives 5; before 20 and now 15 gives 15.
        const uint64_t grown = it == earlier.end() || it->second > count ? count : count - it->second;
        if (grown > 0) out.push_back({name, grown});
    }
    // Counts go highest first, with ties broken by name so the order is stable.
    std::sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string dashboard_series_json(const std::vector<DashboardSample>& samples) {
    std::vector<Series> series = {{"requests", {}},        {"refused", {}},         {"client_to_proxy", {}},
                                  {"proxy_to_client", {}}, {"proxy_to_server", {}}, {"server_to_proxy", {}},
                                  {"hit_ratio", {}},       {"clients", {}},         {"workers", {}},
                                  {"cpu", {}},             {"memory", {}}};
    std::vector<Series> refusals;
    for (int c = 0; c < REFUSAL_CLASSES; ++c) refusals.push_back({refusal_class_name(c), {}});
    std::string times;
    // n samples give n-1 points, each stamped with the later sample's time. Zero or one sample
    // gives empty arrays.
    for (size_t i = 1; i < samples.size(); ++i) {
        const DashboardSample& a = samples[i - 1];
        const DashboardSample& b = samples[i];
        const MetricsFigures &fa = a.figures, &fb = b.figures;
        // At least one millisecond, so no division by zero.
        const double seconds = std::max<int64_t>(b.ms - a.ms, 1) / 1000.0;
        // The pushes by k must follow the order of the names in series: requests, refused, the
        // traffic directions, then hit_ratio, clients, workers, cpu and memory.
        size_t k = 0;
        series[k++].values.push_back(delta(client_requests(fb), client_requests(fa)) / seconds);
        series[k++].values.push_back(delta(fb.refused, fa.refused) / seconds);
        for (int d = 0; d < TRAFFIC_COUNT; ++d) series[k++].values.push_back(delta(fb.bytes[d], fa.bytes[d]) / seconds);
        const double hits = delta(fb.cache_hits, fa.cache_hits), misses = delta(fb.cache_misses, fa.cache_misses);
        // A percentage of lookups; NaN when there were none in the interval.
        series[k++].values.push_back(hits + misses > 0 ? 100.0 * hits / (hits + misses) : NAN);
        series[k++].values.push_back(static_cast<double>(fb.active_clients));
        series[k++].values.push_back(static_cast<double>(fb.busy_threads));
        // CPU seconds over wall seconds, times 100, so one busy core is 100. A drop is clamped to
        // 0.
        series[k++].values.push_back(100.0 * std::max(0.0, fb.cpu_seconds - fa.cpu_seconds) / seconds);
        series[k++].values.push_back(static_cast<double>(fb.resident_bytes) / (1024.0 * 1024.0));
        for (int c = 0; c < REFUSAL_CLASSES; ++c)
            refusals[static_cast<size_t>(c)].values.push_back(delta(b.refusals[c], a.refusals[c]) / seconds);
        if (!times.empty()) times += ',';
        // Seconds with the milliseconds as fraction: 12345 ms gives 12.345.
        number(times, static_cast<double>(b.ms) / 1000.0);
    }
    auto list = [](std::string& out, const std::vector<double>& values) {
        out += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            number(out, values[i]);
        }
        out += ']';
    };
    std::string out = "{\"t\":[" + times + "]";
    for (const Series& s : series) {
        out += ",\"" + std::string(s.name) + "\":";
        list(out, s.values);
    }
    out += ",\"refusals\":{";
    for (size_t c = 0; c < refusals.size(); ++c) {
        if (c) out += ',';
        out += json_string(refusals[c].name) + ":";
        list(out, refusals[c].values);
    }
    out += "}}";
    return out;
}

// The timer's callback. ticks starts at 0, so the first call takes a snapshot at once.
void dashboard_sample(void*) {
    Dashboard& d = dashboard();
    DashboardSample sample;
    sample.ms = now_ms();
    sample.figures = metrics_figures();
    for (const auto& [filter, count] : metrics_blocked()) sample.refusals[refusal_class(filter)] += count;
    d.ring.push(sample);
    if (d.ticks++ % SNAPSHOT_SECONDS == 0) {
        // The snapshot is taken before locking, so the lock covers only the deque.
        Snapshot snapshot = snapshot_now();
        std::lock_guard<std::mutex> hold(d.snapshot_lock);
        d.snapshots.push_back(std::move(snapshot));
        while (d.snapshots.size() > SNAPSHOTS) d.snapshots.pop_front();
    }
}

std::string dashboard_json(int64_t since_ms, bool users) {
    Dashboard& d = dashboard();
    const std::vector<DashboardSample> samples = d.ring.since(since_ms);
    const Snapshot now = snapshot_now();
    Snapshot before;
    {
        std::lock_guard<std::mutex> hold(d.snapshot_lock);
        // The oldest snapshot is the base the growth is measured from; it is copied under the
        // lock.
        if (!d.snapshots.empty()) before = d.snapshots.front();
    }
    const int64_t started = global ? static_cast<int64_t>(global->started) * 1000 : now.ms;
    // "now" is the last sample's time, for the next request's since; with no new samples it echoes
    // since_ms.
    std::string out = "{\"now\":" + std::to_string(samples.empty() ? since_ms : samples.back().ms);
    out += ",\"samples\":" + dashboard_series_json(samples);
    // before.ms is 0 when there is no snapshot yet; the span then runs from the process start.
    out += ",\"top\":{\"seconds\":" + std::to_string((now.ms - (before.ms ? before.ms : started)) / 1000) + ",";
    top_json(out, "hosts", now.hosts, before.hosts);
    out += ',';
    top_json(out, "categories", now.categories, before.categories);
    if (users) {
        out += ',';
        top_json(out, "users", now.users, before.users);
    }
    out += "}";
    if (!samples.empty()) {
        // The counters as /metrics shows them at the last sample.
        const MetricsFigures& f = samples.back().figures;
        // These totals include interface requests, unlike the requests series.
        out += ",\"totals\":{\"requests\":" + std::to_string(client_requests(f) + f.requests[KIND_INTERFACE]) +
               ",\"refused\":" + std::to_string(f.refused) + ",\"cache_hits\":" + std::to_string(f.cache_hits) +
               ",\"cache_misses\":" + std::to_string(f.cache_misses) + ",\"bytes\":{";
        static constexpr const char* directions[TRAFFIC_COUNT] = {"client_to_proxy", "proxy_to_client",
                                                                  "proxy_to_server", "server_to_proxy"};
        for (int d = 0; d < TRAFFIC_COUNT; ++d)
            out += std::string(d ? "," : "") + "\"" + directions[d] + "\":" + std::to_string(f.bytes[d]);
        out += "}}";
    }
    out += "}";
    return out;
}

void dashboard_page(std::string& page, bool users) {
    page += "<div class=\"dashboard\" id=\"dashboard\" data-users=\"";
    // data-users mirrors the users flag, and the users list is only in the JSON when it is set.
    page += users ? "1" : "0";
    page += "\" data-source=\"dashboard.json\">\n<p class=\"dashnote\" id=\"dashstatus\">The last hour, one sample a "
            "second, refreshed every two seconds.</p>\n<noscript><p>The charts need scripts; the same figures are "
            "at <a href=\"stats\">Statistics</a> and <a href=\"metrics\">metrics</a>.</p></noscript>\n"
            "<div class=\"charts\" id=\"charts\"></div>\n<div class=\"tops\" id=\"tops\"></div>\n</div>\n";
}

void charts_head(std::string& page) {
    // The library script is appended before the chart script.
    assets::append_style(page, assets::uplot_css);
    assets::append_script(page, assets::uplot_js);
    assets::append_script(page, assets::charts_js);
}
