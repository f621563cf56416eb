// The /metrics page (see metrics.h). Everything is read from the figures
// the proxy keeps anyway: the statistics registry, the performance log's
// counters, the thread table, the pools, the cache and the buffer budget.
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <unistd.h>

#include "buffer_budget.h"
#include "cache.h"
#include "connection.h"
#include "globals.h"
#include "log.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"
#include "workers.h"

namespace {

// Each group and counter name is a single constant. That keeps metrics_stats_init, the tallying
// functions and the readers on the same registry entries.
constexpr char BLOCKED_GROUP[] = "blocked";
constexpr char CATEGORY_GROUP[] = "blocked categories";
constexpr char AUTH_GROUP[] = "authentication";
constexpr char AUTH_FAILURES[] = "failures";

// Before global exists the start time is "now", so the uptime reads 0.
time_t start_time() { return global ? global->started : time(nullptr); }

// For example, 42.0 is written "42" and 0.5 is written "0.5". A value at or above 2^53, such as
// 1e20, takes the %.17g path and prints "1e+20"; 17 significant digits are enough to give the same
// double back.
std::string number_text(double value) {
    char text[64];
    // Whole numbers that a double holds exactly are written as integers.
    if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value))
        snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value));
    else
        snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Only the value is escaped, so the name must already be a valid label name. For example,
// label("protocol", "http") gives protocol="http".
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + metrics_label_value(value) + "\"";
}

// The process-wide registry; null before start-up made it.
Stats* registry() { return global ? global->stats : nullptr; }

// Gives 0 while there is no registry, so the page can still be built before start-up finishes.
uint64_t stat(std::string_view group, std::string_view counter) {
    return registry() ? registry()->Value(group, counter) : 0;
}

// Like stat, this gives 0 until the performance log exists.
uint64_t perf(PerfCounter counter) { return performance_log ? performance_log->get(counter) : 0; }

// A counter family of one group's counters, one label value each.
std::vector<MetricSample> from_group(std::string_view group, std::string_view label_name,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> counters) {
    // Each pair is (counter in the group, label value), and samples come out in list order. For
    // example, {"successful connections", "success"} gives result="success" with that counter's
    // value.
    std::vector<MetricSample> samples;
    for (const auto& [counter, value] : counters)
        samples.push_back({label(label_name, value), static_cast<double>(stat(group, counter))});
    return samples;
}

// Index k pairs the registry counter name here with the label of the same index in KIND_LABELS.
// Both arrays must therefore list the kinds in the same order, KIND_COUNT entries each.
constexpr const char* KIND_COUNTERS[KIND_COUNT] = {"HTTP requests", "CONNECT requests", "FTP requests",
                                                   "interface requests", "prefetch requests"};
constexpr const char* KIND_LABELS[KIND_COUNT] = {"http", "connect", "ftp", "interface", "prefetch"};
// traffic labels f.bytes[d] with DIRECTIONS[d], while metrics_figures fills f.bytes by the
// direction constants. So this order must match those constants' values.
constexpr const char* DIRECTIONS[TRAFFIC_COUNT] = {"client_to_proxy", "proxy_to_client", "proxy_to_server",
                                                   "server_to_proxy"};

// User and system time are added together, and a failed getrusage gives 0. For example, 1 s 600000
// µs of user time plus 0 s 500000 µs of system time gives 1 + 1.1 = 2.1 seconds.
double process_cpu_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is the resident size in pages. For example, 2500 pages × a 4096-byte
// page = 10240000 bytes. A file that cannot be opened or a short read gives 0.
uint64_t process_resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double as_double(uint64_t n) { return static_cast<double>(n); }

// The received and sent totals are each the sum of two direction counters. The refused count is a
// subset of the request kinds, not an extra kind.
void traffic(std::string& out, const MetricsFigures& f) {
    std::vector<MetricSample> kinds;
    for (int k = 0; k < KIND_COUNT; ++k) kinds.push_back({label("protocol", KIND_LABELS[k]), as_double(f.requests[k])});
    metrics_family(out, "quillrook_requests_total", "counter",
                   "Requests the access log records, each once, by kind: http (http and https URLs of clients, "
                   "inside inspected tunnels too), connect, ftp, interface (the web interface, this page too), "
                   "prefetch (fetched ahead by the proxy).",
                   kinds);
    metrics_family(out, "quillrook_refused_requests_total", "counter",
                   "Requests the proxy refused (TCP_DENIED in the access log); part of quillrook_requests_total.",
                   {{"", as_double(f.refused)}});
    std::vector<MetricSample> directions;
    for (int d = 0; d < TRAFFIC_COUNT; ++d) directions.push_back({label("direction", DIRECTIONS[d]), as_double(f.bytes[d])});
    metrics_family(out, "quillrook_bytes_total", "counter",
                   "Bytes moved, counted as they flow, by direction: client_to_proxy (requests, uploads), "
                   "proxy_to_client (answers), proxy_to_server and server_to_proxy (connections the proxy opened: "
                   "origins, upstream proxies, FTP, antivirus).",
                   directions);
    metrics_family(out, "quillrook_received_bytes_total", "counter",
                   "Bytes read from clients and servers (client_to_proxy + server_to_proxy), counted as they arrive.",
                   {{"", as_double(f.bytes[CLIENT_TO_PROXY]) + as_double(f.bytes[SERVER_TO_PROXY])}});
    metrics_family(out, "quillrook_sent_bytes_total", "counter",
                   "Bytes written to clients and servers (proxy_to_client + proxy_to_server), counted as they leave.",
                   {{"", as_double(f.bytes[PROXY_TO_CLIENT]) + as_double(f.bytes[PROXY_TO_SERVER])}});
    metrics_family(out, "quillrook_client_connections_total", "counter", "Client connections accepted.",
                   {{"", static_cast<double>(perf(PERF_CONNECTIONS_HANDLED))}});
    metrics_family(out, "quillrook_server_connections_total", "counter", "Connections to servers, by outcome.",
                   from_group("network", "result", {{"successful connections", "success"},
                                                    {"failed connections", "failure"}}));
    metrics_family(out, "quillrook_dns_failures_total", "counter", "Host names that could not be resolved.",
                   {{"", static_cast<double>(stat("network", "DNS failures"))}});
}

// Each disk store in use, labelled with its directory.
void disk_stores(std::string& out) {
    // With no cache section, the three families still get their HELP and TYPE lines but no
    // samples.
    std::vector<MetricSample> objects, bytes, limits;
    if (cache_section)
        for (const CacheSection::StoreFigures& store : cache_section->figures().stores) {
            const std::string labels = label("store", store.directory);
            objects.push_back({labels, static_cast<double>(store.entries)});
            bytes.push_back({labels, static_cast<double>(store.bytes)});
            limits.push_back({labels, static_cast<double>(store.limit)});
        }
    metrics_family(out, "quillrook_cache_store_objects", "gauge", "Objects in each disk store.", objects);
    metrics_family(out, "quillrook_cache_store_bytes", "gauge", "Bytes used in each disk store.", bytes);
    metrics_family(out, "quillrook_cache_store_limit_bytes", "gauge", "The size each disk store may use.", limits);
}

void caching(std::string& out, const MetricsFigures& f) {
    metrics_family(out, "quillrook_cache_hits_total", "counter", "Requests answered from the cache.",
                   {{"", as_double(f.cache_hits)}});
    metrics_family(out, "quillrook_cache_misses_total", "counter", "Requests the cache could not answer.",
                   {{"", as_double(f.cache_misses)}});
    metrics_family(out, "quillrook_cache_refreshes_total", "counter",
                   "Revalidations of stale cached objects, by result.",
                   from_group("cache refresh", "result", {{"hit", "hit"}, {"miss", "miss"}}));
    metrics_family(out, "quillrook_dns_cache_lookups_total", "counter", "Name cache look-ups, by result.",
                   from_group("DNS cache", "result", {{"hit", "hit"}, {"miss", "miss"}}));
    metrics_family(out, "quillrook_server_pool_lookups_total", "counter",
                   "Looks for an idle server connection to reuse, by result.",
                   from_group("connection pool", "result", {{"hit", "hit"}, {"miss", "miss"}}));
    // These stay 0 when there is no cache section.
    double objects = 0, memory_objects = 0, memory_bytes = 0;
    if (cache_section) {
        objects = static_cast<double>(cache_section->object_count());
        memory_objects = cache_section->mem_objects_get();
        memory_bytes = static_cast<double>(cache_section->mem_bytes_get());
    }
    metrics_family(out, "quillrook_cache_objects", "gauge", "Objects in the cache, in memory and on disk.",
                   {{"", objects}});
    metrics_family(out, "quillrook_cache_memory_objects", "gauge", "Cached objects held in memory.",
                   {{"", memory_objects}});
    metrics_family(out, "quillrook_cache_memory_bytes", "gauge", "Bytes of cached objects held in memory.",
                   {{"", memory_bytes}});
    disk_stores(out);
}

// Takes the same thread report that metrics_figures used, so the thread gauges and the
// active-connection count describe one moment.
void capacity(std::string& out, const MetricsFigures& f, const thread_repo_t& report) {
    metrics_family(out, "quillrook_active_connections", "gauge",
                   "Client connections open now: being served, and idle kept-alive ones in the client pool.",
                   {{"", as_double(f.active_clients)}});
    // The label at position i names report.count[i]. This order must match the thread-state
    // numbering that thread_report fills, and the loop covers exactly these five.
    static constexpr const char* states[] = {"free", "busy", "idle", "starting", "prefetching"};
    std::vector<MetricSample> threads;
    for (int i = 0; i < 5; ++i) threads.push_back({label("state", states[i]), static_cast<double>(report.count[i])});
    metrics_family(out, "quillrook_threads", "gauge", "Worker thread slots, by state.", threads);
    metrics_family(out, "quillrook_thread_slots", "gauge", "Usable worker thread slots (-t).",
                   {{"", static_cast<double>(MAXTHREADS)}});
    metrics_family(out, "quillrook_client_pool_connections", "gauge",
                   "Idle keep-alive client connections waiting in the client pool.",
                   {{"", static_cast<double>(perf(PERF_CLIENTS_IN_POOL))}});
    metrics_family(out, "quillrook_server_pool_connections", "gauge",
                   "Idle server connections kept for reuse in the server pool.",
                   {{"", static_cast<double>(perf(PERF_CONNECTION_POOL_SIZE))}});
    metrics_family(out, "quillrook_buffered_bytes", "gauge", "Bytes of response bodies buffered in memory now.",
                   {{"", static_cast<double>(buffer_budget_used())}});
    metrics_family(out, "quillrook_buffer_budget_bytes", "gauge",
                   "The most bytes of response bodies buffered at once (general maxbuffertotal).",
                   {{"", static_cast<double>(buffer_budget_total())}});
}

// Samples appear in whatever order the registry's Values returns them. A group with nothing
// tallied yet gives a family with no samples.
void policy(std::string& out) {
    std::vector<MetricSample> blocked, categories;
    for (const auto& [filter, count] : metrics_blocked()) blocked.push_back({label("filter", filter), as_double(count)});
    metrics_family(out, "quillrook_blocked_requests_total", "counter", "Requests refused, by the filter that refused.",
                   blocked);
    for (const auto& [category, count] : metrics_blocked_categories())
        categories.push_back({label("category", category), as_double(count)});
    metrics_family(out, "quillrook_blocked_categories_total", "counter",
                   "Requests the URL blacklists refused, by category (the most recently seen categories).",
                   categories);
    metrics_family(out, "quillrook_auth_failures_total", "counter",
                   "Proxy authentications refused (wrong or over-long credentials).",
                   {{"", static_cast<double>(stat(AUTH_GROUP, AUTH_FAILURES))}});
}

}  // namespace

namespace {

// The caller passes in the thread report so that one snapshot serves every figure that depends on
// the threads.
MetricsFigures metrics_figures(const thread_repo_t& report) {
    MetricsFigures f;
    for (int k = 0; k < KIND_COUNT; ++k) f.requests[k] = stat("requests", KIND_COUNTERS[k]);
    f.refused = stat("requests", "refused requests");
    f.bytes[CLIENT_TO_PROXY] = socket_traffic(SOCK_PEER_CLIENT, SOCK_READ);
    f.bytes[PROXY_TO_CLIENT] = socket_traffic(SOCK_PEER_CLIENT, SOCK_WRITTEN);
    f.bytes[PROXY_TO_SERVER] = socket_traffic(SOCK_PEER_SERVER, SOCK_WRITTEN);
    f.bytes[SERVER_TO_PROXY] = socket_traffic(SOCK_PEER_SERVER, SOCK_READ);
    f.cache_hits = stat("cache", "hit");
    f.cache_misses = stat("cache", "miss");
    // Open client connections: those a worker serves (or is about to) and
    // the idle kept-alive ones in the client pool.
    f.active_clients = static_cast<uint64_t>(report.count[TS_BUSY] + report.count[TS_ASSIGNED]) +
                       perf(PERF_CLIENTS_IN_POOL);
    // Only TS_BUSY counts here, while active_clients also adds assigned threads and the pool. For
    // example, 3 busy, 1 assigned and 5 pooled give 9 active clients but 3 busy threads.
    f.busy_threads = static_cast<uint64_t>(report.count[TS_BUSY]);
    f.cpu_seconds = process_cpu_seconds();
    f.resident_bytes = process_resident_bytes();
    return f;
}

}  // namespace

// The public form takes its own thread snapshot, for callers that do not hold one.
MetricsFigures metrics_figures() {
    thread_repo_t report;
    thread_report(&report);
    return metrics_figures(report);
}

// Empty until the registry exists.
std::vector<std::pair<std::string, uint64_t>> metrics_blocked() {
    return registry() ? registry()->Values(BLOCKED_GROUP) : std::vector<std::pair<std::string, uint64_t>>{};
}

std::vector<std::pair<std::string, uint64_t>> metrics_blocked_categories() {
    return registry() ? registry()->Values(CATEGORY_GROUP) : std::vector<std::pair<std::string, uint64_t>>{};
}

// Does nothing if the registry does not exist yet, so this must run after start-up creates it.
// Both tally groups are capped at STAT_LIMIT distinct names. Filters are pruned under
// STAT_PRUNE_SMALLEST and categories under STAT_PRUNE_STALEST.
void metrics_stats_init() {
    Stats* stats = registry();
    if (!stats) return;
    stats->AddGroup(BLOCKED_GROUP, STAT_TALLIES);
    stats->Limit(BLOCKED_GROUP, STAT_LIMIT, STAT_PRUNE_SMALLEST);
    stats->Describe(BLOCKED_GROUP, "", "refused requests by the filter that refused them");
    stats->AddGroup(CATEGORY_GROUP, STAT_TALLIES);
    stats->Limit(CATEGORY_GROUP, STAT_LIMIT, STAT_PRUNE_STALEST);
    stats->Describe(CATEGORY_GROUP, "", "requests the URL blacklists refused, by category");
    stats->AddGroup(AUTH_GROUP, STAT_VALUES);
    stats->AddCounter(AUTH_GROUP, AUTH_FAILURES, STAT_NUMBER);
}

// Only denied entries are counted. An entry with no filter is tallied under "-", so every refusal
// shows up in some series.
void metrics_count_request(const LogEntry& entry) {
    if (!registry() || entry.cachecode_value() != CC_TCP_DENIED) return;
    registry()->Tally(BLOCKED_GROUP, entry.filter.empty() ? "-" : entry.filter);
    // The URL blacklists refuse with the category as the reason.
    if (entry.filter == "urlbl" && !entry.reason.empty() && entry.reason != "-")
        registry()->Tally(CATEGORY_GROUP, entry.reason);
}

// Nothing is counted before the registry exists.
void metrics_count_auth_failure() {
    if (registry()) registry()->Increment(AUTH_GROUP, AUTH_FAILURES);
}

std::string metrics_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

// The HELP and TYPE lines are written even when there are no samples. The help text is appended as
// it is, so it must not contain a newline. A sample with empty labels is written without braces.
void metrics_family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                    const std::vector<MetricSample>& samples) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    for (const MetricSample& sample : samples) {
        out.append(name);
        if (!sample.labels.empty()) out.append("{").append(sample.labels).append("}");
        out.append(" ").append(number_text(sample.value)).append("\n");
    }
}

// The families are appended in a fixed order. Uptime is clamped at 0 in case the clock has gone
// back since start-up.
std::string metrics_text() {
    std::string out;
    metrics_family(out, "quillrook_build_info", "gauge", "The running version.",
                   {{label("version", QR_VERSION), 1}});
    metrics_family(out, "quillrook_start_time_seconds", "gauge", "Start of the process, in seconds since the epoch.",
                   {{"", static_cast<double>(start_time())}});
    metrics_family(out, "quillrook_uptime_seconds", "gauge", "Seconds since the process started.",
                   {{"", static_cast<double>(std::max<time_t>(0, time(nullptr) - start_time()))}});
    // One thread report feeds both metrics_figures and capacity, so their counts agree.
    thread_repo_t report;
    thread_report(&report);
    const MetricsFigures f = metrics_figures(report);
    traffic(out, f);
    caching(out, f);
    capacity(out, f, report);
    policy(out);
    metrics_family(out, "quillrook_process_cpu_seconds_total", "counter",
                   "CPU time the proxy's process used, user and system, in seconds.", {{"", f.cpu_seconds}});
    metrics_family(out, "quillrook_process_resident_memory_bytes", "gauge",
                   "Memory of the proxy's process held in RAM, in bytes.", {{"", as_double(f.resident_bytes)}});
    return out;
}
