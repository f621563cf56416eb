// Statistics: named counters in named groups, one process-wide registry and
// one per access rule, shown by the web interface as HTML tables.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bound of the groups that count open-ended names (hosts, MIME types, ...).
constexpr int STAT_LIMIT = 100;

// Counter type bits.
enum : int {
    STAT_NUMBER = 1,
    STAT_SIZE = 2,
    STAT_TEXT = 4,
    STAT_FUNCTION = 8,  // the value is produced by a function when shown
};

// Group kinds.
enum : int {
    STAT_VALUES = 0,   // name and value
    STAT_TALLIES = 1,  // name, value and its share of the group total
};

// Prune mode 1 drops the smallest tally; any other drops the stalest counter.
constexpr int STAT_PRUNE_SMALLEST = 1;
constexpr int STAT_PRUNE_STALEST = 0;

using StatTextFunction = std::string (*)();
using StatNumberFunction = uint64_t (*)();

struct StatCounter {
    int type = STAT_NUMBER;
    std::string name;
    time_t updated = 0;
    uint64_t order = 0;  // the group's update clock: orders updates within a second
    StatTextFunction text_function = nullptr;
    StatNumberFunction number_function = nullptr;
    uint64_t value = 0;
    std::string text;
    std::string help;  // what it counts, shown beside it
};

struct StatGroup {
    StatGroup(std::string_view group_name, int group_kind) : kind(group_kind), name(group_name) {}

    int kind;
    uint64_t total = 0;  // sum of everything added to the counters
    std::string name;
    int limit = 0;  // 0 = unbounded
    int mode = STAT_PRUNE_STALEST;
    time_t updated = 0;
    uint64_t clock = 0;
    std::list<StatCounter> counters;
    std::string help;  // what the group counts, shown under its name
    std::mutex lock;
};

// A statistics registry. Per-rule registries are shared by reference count
// (New/Delete under atomlock, as for every shared count of the process).
class Stats {
public:
    Stats() = default;
    ~Stats();
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // Reference count: 1 at construction; Delete() is true when this was the
    // last reference and the caller must destroy the registry.
    void New();
    bool Delete();

    // Groups are added before the registry is shared; lookups are unlocked.
    bool AddGroup(std::string_view group, int kind);
    bool AddCounter(std::string_view group, std::string_view name, int type);
    bool AddCounter(std::string_view group, std::string_view name, StatTextFunction function, int type);
    bool AddCounter(std::string_view group, std::string_view name, StatNumberFunction function, int type);

    // Each returns the new value, 0 when the group or counter is missing;
    // counters are never created here. The text form returns 1 when set.
    uint64_t Increment(std::string_view group, std::string_view counter, uint64_t n = 1);
    uint64_t Decrement(std::string_view group, std::string_view counter, uint64_t n = 1);
    uint64_t Set(std::string_view group, std::string_view counter, uint64_t value);
    uint64_t Set(std::string_view group, std::string_view counter, std::string_view text);
    void Limit(std::string_view group, int limit, int mode);
    // Says what a counter counts (an empty counter name: the group); false
    // when it is missing.
    bool Describe(std::string_view group, std::string_view counter, std::string_view help);

    // Adds the counter (type number) when it is new and adds n to it, under one
    // hold of the group lock so that a concurrent prune cannot lose the count.
    uint64_t Tally(std::string_view group, std::string_view counter, uint64_t n = 1);

    // Read-only views for the pages and the tests.
    uint64_t Value(std::string_view group, std::string_view counter);
    uint64_t Total(std::string_view group);
    size_t Size(std::string_view group);  // number of counters
    bool Has(std::string_view group, std::string_view counter);
    // The numeric counters of a group, name and value, in the group's order.
    std::vector<std::pair<std::string, uint64_t>> Values(std::string_view group);

    // Appends the HTML view of the registry.
    void Display(std::string& out);

private:
    StatGroup* FindGroup(std::string_view group);
    bool AddCounterEntry(std::string_view group, StatCounter counter);

    std::list<StatGroup> groups_;
    int refs_ = 1;
};

// Creates the process-wide registry in global->stats when missing and adds
// its groups and counters.
void globalstats_init();
// Adds the groups of an access rule's registry.
void userstats_init(Stats* stats);

// Request-side shorthands: count in the process-wide registry and, when the
// connection has one, in its rule's registry (`atom`, may be null).
void statincr_httprequests(Stats* atom);
void statincr_ftprequests(Stats* atom);
void statincr_connectrequests(Stats* atom);
void statincr_cachehit(Stats* atom);
void statincr_cachemiss(Stats* atom);
void statdecr_cachehit(Stats* atom);
void statincr_cacherefreshhit(Stats* atom);
void statincr_cacherefreshmiss(Stats* atom);
void statincr_hosts(Stats* atom, std::string_view host);
void statincr_mimes(Stats* atom, std::string_view mime);
void statincr_ipaddresses(Stats* atom, std::string_view address);
// The "users" group exists only in the process-wide registry.
void statincr_users(std::string_view user);

// What a finished request was, for the "requests" group: every request
// that leaves an access-log record is counted once, as one of these.
enum RequestKind {
    REQUEST_HTTP,       // http and https URLs of clients (inside inspected tunnels too)
    REQUEST_CONNECT,    // CONNECT, tunnelled or inspected
    REQUEST_FTP,        // ftp URLs
    REQUEST_INTERFACE,  // the web interface's pages
    REQUEST_PREFETCH,   // the proxy's own prefetches
};

struct FinishedRequest {
    RequestKind kind = REQUEST_HTTP;
    bool refused = false;       // the proxy refused it (TCP_DENIED)
    std::string_view host;      // empty: not known
    std::string_view user;      // empty: no user name
    std::string_view client;    // client address
    std::string_view mime;      // empty: no response type
};

// Counts a finished request once: its kind, "all requests", a refusal,
// and its host, MIME type, client address and user (the tallies).
void statincr_request(Stats* atom, const FinishedRequest& request);
// Adds n to a counter of the process-wide registry (network, pools, DNS);
// nothing when the registry does not exist yet.
void stats_count(std::string_view group, std::string_view counter, uint64_t n = 1);
