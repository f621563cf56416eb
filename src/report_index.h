// The report index: daily figures counted from the extended access log (the
// current file and its rotated copies, compressed or not), kept as small
// text files in a directory of the state directory and brought up to date
// incrementally: each log file is known by its first record and read on
// from where the last update stopped. Reports over a day or a week read
// these figures, not the logs.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct Tally {
    uint64_t requests = 0, bytes = 0, refused = 0;
    void add(const Tally& other) {
        requests += other.requests;
        bytes += other.bytes;
        refused += other.refused;
    }
};

struct NamedTally {
    std::string name;
    Tally tally;
};

struct NamedCount {
    std::string name;
    uint64_t count = 0;
};

struct RefusalCount {
    std::string filter, reason;
    uint64_t count = 0;
};

// A calendar day of the proxy's local time, "YYYY-MM-DD".
using Day = std::string;
// The local day of a time.
Day day_of(time_t t);
// Whether text is a day ("YYYY-MM-DD" of a real date).
bool day_valid(std::string_view text);
// The day `delta` days after `day` (before, when negative).
Day day_add(const Day& day, int delta);
// The Monday of the day's week.
Day week_start(const Day& day);

// Limits of what one day keeps (the rest is counted under "(others)"), so
// that the index stays small whatever the logs hold.
struct IndexLimits {
    size_t hosts = 20000;
    size_t users = 10000;
    size_t user_hosts = 100000;
    size_t refusals = 2000;
    size_t categories = 1000;
    size_t refused_records_per_user = 100;  // where a user's refused requests are, per day
};

// What the index keeps and for how long.
struct IndexPolicy {
    bool per_user = true;  // user names and what each user did
    int keep_days = 31;    // days older than this are deleted
    IndexLimits limits;
};

// The figures of a report over the days [from, to].
struct Report {
    Day from, to;
    Tally total;
    std::vector<NamedTally> periods;  // per hour of a day, or per day of longer spans, in order
    std::vector<NamedTally> users, hosts;  // most requests first
    std::vector<NamedCount> categories;    // refusals per blacklist category, most first
    std::vector<RefusalCount> refusals;    // by filter and reason, most first
    bool per_user = true;                  // false: the index keeps no users
};

// What one user did over the days [from, to].
struct UserReport {
    Day from, to;
    std::string user;
    Tally total;
    std::vector<NamedTally> hosts;       // most requests first
    std::vector<RefusalCount> refusals;  // by filter and reason
    struct Refused {
        time_t start = 0;
        std::string url, filter, reason;
        int status = 0;
    };
    std::vector<Refused> refused;  // the refused requests, in time order, as many as the index points at
};

// Counts of one update, for the log and the tests.
struct IndexUpdate {
    uint64_t records = 0;    // records counted
    uint64_t malformed = 0;  // lines that were not records (the legend excluded)
    uint64_t bytes_read = 0;
    int files_read = 0;
};

class ReportIndex {
public:
    // `dir`: where the index lives (made when missing); `log_path`: the
    // extended access log whose directory holds the rotated copies.
    ReportIndex(std::string dir, std::string log_path);

    // Reads what the logs added since the last update. Thread-safe.
    IndexUpdate update(const IndexPolicy& policy);
    // The days that have figures, newest first.
    std::vector<Day> days();
    Report report(const Day& from, const Day& to);
    // False when no per-user figures are kept for these days.
    bool user_report(const Day& from, const Day& to, const std::string& user, UserReport& out);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_, log_path_;
    std::mutex lock_;
};
