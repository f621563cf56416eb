// The /metrics page of the web interface: the proxy's counters and gauges
// in the Prometheus text exposition format, for monitoring systems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LogEntry;

// Content type of the exposition format, version 0.0.4.
inline constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// Adds the statistics groups that only the metrics read: refusals per
// filter and failed authentications. Called after globalstats_init().
void metrics_stats_init();

// Counts credentials the access rules refused (wrong, or over-long).
void metrics_count_auth_failure();

// Counts a finished request: a refusal (TCP_DENIED) under its filter's name.
void metrics_count_request(const LogEntry& entry);

// A label value written as the format asks (backslash, quote, newline escaped).
std::string metrics_label_value(std::string_view value);

// One sample of a metric family: its label text (`name="value",...` or
// empty) and its value.
struct MetricSample {
    std::string labels;
    double value = 0;
};

// Appends one metric family: its HELP and TYPE lines and its samples.
void metrics_family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                    const std::vector<MetricSample>& samples);

// The figures /metrics reports that the dashboard charts, read at one
// moment from the same counters the page reads, so that the two agree.
enum RequestKindIndex : int { KIND_HTTP, KIND_CONNECT, KIND_FTP, KIND_INTERFACE, KIND_PREFETCH, KIND_COUNT };
enum TrafficIndex : int { CLIENT_TO_PROXY, PROXY_TO_CLIENT, PROXY_TO_SERVER, SERVER_TO_PROXY, TRAFFIC_COUNT };
struct MetricsFigures {
    uint64_t requests[KIND_COUNT] = {};  // quillrook_requests_total by protocol
    uint64_t refused = 0;                // quillrook_refused_requests_total
    uint64_t bytes[TRAFFIC_COUNT] = {};  // quillrook_bytes_total by direction
    uint64_t cache_hits = 0, cache_misses = 0;
    uint64_t active_clients = 0;  // quillrook_active_connections
    uint64_t busy_threads = 0;    // quillrook_threads{state="busy"}
    double cpu_seconds = 0;       // quillrook_process_cpu_seconds_total
    uint64_t resident_bytes = 0;  // quillrook_process_resident_memory_bytes
};
MetricsFigures metrics_figures();
// quillrook_blocked_requests_total: refusals by the filter that refused.
std::vector<std::pair<std::string, uint64_t>> metrics_blocked();
// Refusals of the URL blacklists (and DNS blacklist) by category: the
// tallies of the "blocked categories" group.
std::vector<std::pair<std::string, uint64_t>> metrics_blocked_categories();

// The whole page.
std::string metrics_text();
