// The /metrics page of the web interface: the proxy's counters and gauges
// in the Prometheus text exposition format, for monitoring systems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The whole page.
std::string metrics_text();
