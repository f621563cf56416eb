// The live dashboard of the web interface: one sample a second of the
// figures /metrics reports, kept in a fixed ring for the last hour (memory
// bounded, nothing on disk), what the proxy served most in the last
// minutes, the JSON the dashboard's script polls and the page itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "access_record.h"
#include "metrics.h"

inline constexpr size_t DASHBOARD_SAMPLES = 3600;

// The counters and gauges of one moment.
struct DashboardSample {
    int64_t ms = 0;  // wall clock, milliseconds since the epoch
    MetricsFigures figures;
    uint64_t refusals[REFUSAL_CLASSES] = {};  // by class, from the refusals by filter
};

// A fixed ring of samples, oldest overwritten first.
class DashboardRing {
public:
    explicit DashboardRing(size_t capacity = DASHBOARD_SAMPLES);
    void push(const DashboardSample& sample);
    // The samples taken after `since_ms`, oldest first, with the one before
    // the first of them (rates need it) when the ring still holds it.
    std::vector<DashboardSample> since(int64_t since_ms) const;
    size_t size() const;

private:
    mutable std::mutex lock_;
    std::vector<DashboardSample> samples_;
    size_t next_ = 0, count_ = 0;
};

// What the JSON's series are made of: rates and gauges from consecutive
// samples. The first sample gives only the start.
// `series` names and their values per sample after the first, in the
// order of the returned times.
std::string dashboard_series_json(const std::vector<DashboardSample>& samples);

// The top entries of a tally group now: the growth since a snapshot taken
// `window` seconds ago (a name pruned and added again counts from 0).
struct TopEntry {
    std::string name;
    uint64_t count = 0;
};
std::vector<TopEntry> top_growth(const std::vector<std::pair<std::string, uint64_t>>& now,
                                 const std::vector<std::pair<std::string, uint64_t>>& before, size_t limit);

// Timer callback: one sample a second (and a snapshot of the tallies each
// minute).
void dashboard_sample(void*);

// The JSON document for the dashboard's script: the samples after
// `since_ms` (the whole hour for 0), and the top hosts, categories and,
// with `users`, users of the last minutes.
std::string dashboard_json(int64_t since_ms, bool users);

// The dashboard page's content (inside the interface frame).
void dashboard_page(std::string& page, bool users);

// The script and style sheet of the charts, for the head of the pages that
// show them (the dashboard and the reports).
void charts_head(std::string& page);
