// Statistics registries: groups of counters, bounded groups that forget
// their stalest names, the request-side shorthands and the HTML view.
#include "stats.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "escape.h"
#include "globals.h"
#include "socket.h"

namespace {

// Byte sizes as the pages show them: one decimal and a binary unit.
std::string size_text(uint64_t n) {
    // The buffer holds any formatted size: even 2^64 bytes is about 17179869184.0 GB, well under
    // 64 characters.
    char text[64];
    // Units switch at exact binary powers: 1023 shows as "1023.0 B", 1024 as "1.0 KB", 1536 as
    // "1.5 KB", 1048576 as "1.0 MB".
    if (n > 1073741823ULL)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(n) / 1073741824.0);
    else if (n > 1048575ULL)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(n) / 1048576.0);
    else if (n >= 1024ULL)
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f B", static_cast<double>(n));
    return text;
}

// Whole percent of value in total; 0 for an empty total.
int percent_of(uint64_t value, uint64_t total) {
    if (total == 0) return 0;
    // The 128-bit product cannot overflow even for values near 2^64, and the division truncates: 1
    // of 3 gives 33, 2 of 3 gives 66.
    return static_cast<int>(static_cast<unsigned __int128>(value) * 100 / total);
}

// Linear search by exact, case-sensitive name; the caller must hold the group's lock.
StatCounter* find_counter(StatGroup& group, std::string_view name) {
    for (StatCounter& counter : group.counters)
        if (counter.name == name) return &counter;
    return nullptr;
}

// Makes room for one more counter in a bounded group (caller holds the lock).
void prune(StatGroup& group) {
    // A limit of 0 or less leaves the group unbounded.
    if (group.limit <= 0 || group.counters.empty()) return;
    // Pruning starts once the group holds limit - 1 counters. With limit 10, a group of 8 just
    // grows to 9, while a group of 9 loses one and gets back to 9, so such a group never holds
    // more than 9 counters.
    if (group.counters.size() < static_cast<size_t>(group.limit - 1)) return;
    auto victim = group.counters.begin();
    for (auto it = group.counters.begin(); it != group.counters.end(); ++it) {
        // STAT_PRUNE_SMALLEST drops the lowest value; any other mode drops the lowest order, the
        // counter stamped least recently. The strict comparison keeps the earliest of equal
        // candidates.
        bool better = group.mode == STAT_PRUNE_SMALLEST ? it->value < victim->value
                                                        : it->order < victim->order;
        if (better) victim = it;
    }
    group.counters.erase(victim);
}

void stamp(StatGroup& group, StatCounter& counter) {
    // Every change to a counter comes through here, so its order records its last update, not its
    // creation; stale-first pruning depends on that.
    time_t now = time(nullptr);
    counter.updated = now;
    // The group clock only grows, so orders within a group are unique and increasing.
    counter.order = ++group.clock;
    group.updated = now;
}

// Process figures shown in the "system" group: the whole process's usage
// when the page is shown, as /metrics reads it.
struct rusage process_usage() {
    struct rusage usage {};
    // If getrusage fails, a zeroed record is returned, and the times and fault counts show as 0.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
    return usage;
}

struct timeval cpu_total(bool user) {
    const struct rusage usage = process_usage();
    return user ? usage.ru_utime : usage.ru_stime;
}

std::string time_text(struct timeval tv) {
    char text[64];
    // Seconds and zero-padded microseconds: 3 s and 2500 us print as "3.002500 s".
    std::snprintf(text, sizeof text, "%lld.%06ld s", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    return text;
}

std::string user_time_text() { return time_text(cpu_total(true)); }
std::string system_time_text() { return time_text(cpu_total(false)); }

// Field index of /proc/self/statm in bytes: 0 size, 1 resident, 2 shared.
uint64_t statm_bytes(int field) {
    // The file is opened again on each call, so each of the three memory counters takes its own
    // reading.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long v[3] = {0, 0, 0};
    int got = std::fscanf(f, "%lu %lu %lu", &v[0], &v[1], &v[2]);
    std::fclose(f);
    // A missing file or a short read gives 0 for every field; `field` must be 0, 1 or 2.
    if (got != 3) return 0;
    // statm counts pages, so each field is multiplied by the system page size.
    return static_cast<uint64_t>(v[field]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t memory_resident() { return statm_bytes(1); }
uint64_t memory_size() { return statm_bytes(0); }
uint64_t memory_shared() { return statm_bytes(2); }

uint64_t fault_total(bool minor) {
    const struct rusage usage = process_usage();
    return static_cast<uint64_t>(minor ? usage.ru_minflt : usage.ru_majflt);
}

uint64_t minor_faults() { return fault_total(true); }
uint64_t major_faults() { return fault_total(false); }

// Before the global record exists there is no process-wide registry, and the shorthands count only
// into the per-atom registry.
Stats* process_stats() { return global ? global->stats : nullptr; }

// Counts into the process-wide registry and into the given one; either may be absent, and a group
// or counter missing from one registry is skipped there.
void count_both(Stats* atom, std::string_view group, std::string_view counter) {
    if (Stats* stats = process_stats()) stats->Increment(group, counter);
    if (atom) atom->Increment(group, counter);
}

void tally_both(Stats* atom, std::string_view group, std::string_view name) {
    // An empty name is skipped, so tally groups never gain a counter with an empty name.
    if (name.empty()) return;
    if (Stats* stats = process_stats()) stats->Tally(group, name);
    if (atom) atom->Tally(group, name);
}

}  // namespace

// A registry is destroyed only after its last reference was released.
Stats::~Stats() { QR_ASSERT(refs_ == 0); }

void Stats::New() { ++refs_; }

// True when the last reference is released; the caller then destroys the registry, which the
// destructor's assertion expects.
bool Stats::Delete() { return --refs_ == 0; }

StatGroup* Stats::FindGroup(std::string_view group) {
    // groups_ is searched without any lock; only each group's own lock guards its counters.
    for (StatGroup& g : groups_)
        if (g.name == group) return &g;
    return nullptr;
}

bool Stats::AddGroup(std::string_view group, int kind) {
    // A second group with the same name is refused, and the first stays as it was.
    if (FindGroup(group)) return false;
    groups_.emplace_back(group, kind);
    return true;
}

bool Stats::AddCounterEntry(std::string_view group, StatCounter counter) {
    StatGroup* g = FindGroup(group);
    if (!g) return false;
    std::lock_guard<std::mutex> hold(g->lock);
    // A duplicate name is refused before pruning, so a refused addition never evicts anything.
    if (find_counter(*g, counter.name)) return false;
    prune(*g);
    // Stamping gives the new counter the newest order, so it is the last candidate for stale-first
    // pruning.
    stamp(*g, counter);
    g->counters.push_back(std::move(counter));
    return true;
}

bool Stats::AddCounter(std::string_view group, std::string_view name, int type) {
    StatCounter counter;
    counter.type = type;
    counter.name = name;
    return AddCounterEntry(group, std::move(counter));
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatTextFunction function,
                       int type) {
    StatCounter counter;
    // STAT_FUNCTION makes the display call the function instead of reading the stored text.
    counter.type = type | STAT_FUNCTION;
    counter.name = name;
    counter.text_function = function;
    return AddCounterEntry(group, std::move(counter));
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatNumberFunction function,
                       int type) {
    StatCounter counter;
    // The stored value stays unused: counter_number and counter_text ask the function.
    counter.type = type | STAT_FUNCTION;
    counter.name = name;
    counter.number_function = function;
    return AddCounterEntry(group, std::move(counter));
}

uint64_t Stats::Increment(std::string_view group, std::string_view counter, uint64_t n) {
    StatGroup* g = FindGroup(group);
    // An unknown group or counter changes nothing and returns 0; unlike Tally, nothing is created.
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    if (!c) return 0;
    c->value += n;
    // The group total moves with every increment, and the tally percentages are taken of that
    // total.
    g->total += n;
    stamp(*g, *c);
    return c->value;
}

uint64_t Stats::Decrement(std::string_view group, std::string_view counter, uint64_t n) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    if (!c) return 0;
    // A decrement without its increment (the connection changed rules in
    // between) must not wrap around to a huge count.
    c->value -= std::min(c->value, n);
    g->total -= std::min(g->total, n);
    stamp(*g, *c);
    return c->value;
}

uint64_t Stats::Set(std::string_view group, std::string_view counter, uint64_t value) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    if (!c) return 0;
    // Unlike Increment, Set leaves the group total as it was.
    c->value = value;
    stamp(*g, *c);
    return c->value;
}

uint64_t Stats::Set(std::string_view group, std::string_view counter, std::string_view text) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    if (!c) return 0;
    c->text = text;
    stamp(*g, *c);
    // Text setting returns 1 on success, since there is no numeric value to report.
    return 1;
}

void Stats::Limit(std::string_view group, int limit, int mode) {
    StatGroup* g = FindGroup(group);
    if (!g) return;
    std::lock_guard<std::mutex> hold(g->lock);
    // The new limit is applied only by the next addition's pruning; a group already past it is not
    // trimmed now.
    g->limit = limit;
    g->mode = mode;
}

bool Stats::Describe(std::string_view group, std::string_view counter, std::string_view help) {
    StatGroup* g = FindGroup(group);
    if (!g) return false;
    std::lock_guard<std::mutex> hold(g->lock);
    // An empty counter name describes the group itself; this is how group captions get their help
    // line.
    if (counter.empty()) {
        g->help = help;
        return true;
    }
    StatCounter* c = find_counter(*g, counter);
    if (!c) return false;
    c->help = help;
    return true;
}

uint64_t Stats::Tally(std::string_view group, std::string_view counter, uint64_t n) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    // An unknown name is created on first sight, pruning first, so a bounded group makes room
    // before it grows.
    if (!c) {
        prune(*g);
        StatCounter fresh;
        fresh.type = STAT_NUMBER;
        fresh.name = counter;
        g->counters.push_back(std::move(fresh));
        c = &g->counters.back();
    }
    c->value += n;
    g->total += n;
    stamp(*g, *c);
    return c->value;
}

uint64_t Stats::Value(std::string_view group, std::string_view counter) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    // A missing counter and a counter at zero both give 0; Has tells them apart.
    return c ? c->value : 0;
}

std::vector<std::pair<std::string, uint64_t>> Stats::Values(std::string_view group) {
    std::vector<std::pair<std::string, uint64_t>> values;
    StatGroup* g = FindGroup(group);
    if (!g) return values;
    std::lock_guard<std::mutex> hold(g->lock);
    for (const StatCounter& c : g->counters)
        if (!(c.type & (STAT_TEXT | STAT_FUNCTION))) values.emplace_back(c.name, c.value);
    return values;
}

uint64_t Stats::Total(std::string_view group) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    return g->total;
}

size_t Stats::Size(std::string_view group) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    return g->counters.size();
}

bool Stats::Has(std::string_view group, std::string_view counter) {
    StatGroup* g = FindGroup(group);
    if (!g) return false;
    std::lock_guard<std::mutex> hold(g->lock);
    return find_counter(*g, counter) != nullptr;
}

namespace {

// The displayed value of a counter; functions run outside the group lock.
std::string counter_text(const StatCounter& c) {
    // A text counter shows its function's result when it has one, else its stored text.
    if (c.type & STAT_TEXT) return c.text_function ? c.text_function() : c.text;
    uint64_t value = (c.type & STAT_FUNCTION) && c.number_function ? c.number_function() : c.value;
    // STAT_SIZE formats through size_text, so 1536 shows as "1.5 KB".
    if (c.type & STAT_SIZE) return size_text(value);
    return std::to_string(value);
}

uint64_t counter_number(const StatCounter& c) {
    return (c.type & STAT_FUNCTION) && c.number_function ? c.number_function() : c.value;
}

}  // namespace

void Stats::Display(std::string& out) {
    out += "<table class=\"stats\">\n";
    for (StatGroup& g : groups_) {
        std::vector<StatCounter> counters;
        uint64_t total;
        std::string help;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            // Counters, total and help are copied under the lock and formatted after it, so
            // counter functions run with no group lock held.
            counters.assign(g.counters.begin(), g.counters.end());
            total = g.total;
            help = g.help;
        }
        out += "<tr><td><table class=\"statgroup\"><caption>";
        out += html_escape(g.name);
        out += "</caption>\n";
        if (!help.empty()) out += "<tr class=\"statshelp\"><td colspan=\"3\">" + html_escape(help) + "</td></tr>\n";
        bool even = true;
        for (const StatCounter& c : counters) {
            out += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
            even = !even;
            out += html_escape(c.name);
            out += "</td><td>";
            // Tally groups show each count with its whole percent of the group total: 3 of a total
            // of 12 reads "3 (25%)".
            if (g.kind == STAT_TALLIES) {
                QR_ASSERT(c.type & STAT_NUMBER);
                uint64_t value = counter_number(c);
                char text[64];
                // The value is cast to size_t to match %zu.
                std::snprintf(text, sizeof text, "%zu (%d%%)", static_cast<size_t>(value),
                              percent_of(value, total));
                out += text;
            } else {
                out += html_escape(counter_text(c));
            }
            // The help column is written only for counters that have help text.
            if (!c.help.empty()) out += "</td><td class=\"statshelp\">" + html_escape(c.help);
            out += "</td></tr>\n";
        }
        out += "</table></td></tr>\n";
    }
    out += "</table>\n";
}

namespace {

struct Described {
    const char* name;
    const char* help;
};

// The "requests" group: each request with an access-log record counts once
// in "all requests" and once as its kind; "refused requests" is a part of
// all of them, not a kind.
constexpr Described REQUEST_COUNTERS[] = {
    {"HTTP requests", "http and https URLs from clients (requests inside inspected tunnels and malformed ones too)"},
    {"FTP requests", "ftp URLs"},
    {"CONNECT requests", "CONNECT requests, tunnelled or inspected"},
    {"interface requests", "pages of the web interface, /metrics included"},
    {"prefetch requests", "links the proxy fetched ahead by itself"},
    {"all requests", "every request the access log records: the sum of the five above"},
    {"refused requests", "of all requests, those the proxy refused (TCP_DENIED in the access log)"},
};

// Help texts of the groups whose counters are created by Tally as names are first seen.
constexpr Described TALLY_GROUPS[] = {
    {"hosts", "requests by the host asked for (the most recently seen hosts)"},
    {"mimes", "requests by the MIME type of the answer"},
    {"users", "requests by user name (anonymous@address when no log-in was asked for)"},
    {"ip addresses", "requests by client address"},
};

// Help texts of the groups with one hit and one miss counter each.
constexpr Described HIT_GROUPS[] = {
    {"DNS cache", "host name look-ups: answered by the proxy's name cache (hit) or resolved (miss)"},
    {"cache", "requests that reached the cache look-up: answered with a stored copy (hit) or not (miss)"},
    {"cache refresh", "stored copies checked with the origin: still good (hit) or fetched again (miss)"},
    {"connection pool", "connections to servers: an idle one reused (hit) or a new one opened (miss)"},
};

// A group without an entry gets an empty help text, so no help line is shown for it.
const char* help_of(std::span<const Described> table, std::string_view name) {
    for (const Described& d : table)
        if (name == d.name) return d.help;
    return "";
}

// The same group is built in the process-wide registry and in each per-atom one, so the shorthands
// find it in both.
void add_requests_group(Stats& s) {
    s.AddGroup("requests", STAT_VALUES);
    for (const Described& d : REQUEST_COUNTERS) {
        s.AddCounter("requests", d.name, STAT_NUMBER);
        s.Describe("requests", d.name, d.help);
    }
}

void add_hit_group(Stats& s, const char* group) {
    // Hit groups hold two fixed counters and have no limit; their page shows each as a percentage
    // of hit plus miss.
    s.AddGroup(group, STAT_TALLIES);
    s.AddCounter(group, "hit", STAT_NUMBER);
    s.AddCounter(group, "miss", STAT_NUMBER);
    s.Describe(group, "", help_of(HIT_GROUPS, group));
}

void add_tally_group(Stats& s, const char* group) {
    // Tally groups start empty and are bounded by STAT_LIMIT, the stalest name going first.
    s.AddGroup(group, STAT_TALLIES);
    s.Limit(group, STAT_LIMIT, STAT_PRUNE_STALEST);
    s.Describe(group, "", help_of(TALLY_GROUPS, group));
}

// Without the global record the start is taken as now, so the uptime shows 0.
time_t started_at() { return global ? global->started : time(nullptr); }

std::string started_text() {
    const time_t started = started_at();
    struct tm local {};
    localtime_r(&started, &local);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string uptime_text() {
    // Clamped at 0 when the clock is behind the start. 90061 seconds prints as "1 d 01:01:01".
    const long long seconds = std::max<long long>(0, time(nullptr) - started_at());
    char text[64];
    std::snprintf(text, sizeof text, "%lld d %02lld:%02lld:%02lld", seconds / 86400, seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

uint64_t client_to_proxy() { return socket_traffic(SOCK_PEER_CLIENT, SOCK_READ); }
uint64_t proxy_to_client() { return socket_traffic(SOCK_PEER_CLIENT, SOCK_WRITTEN); }
uint64_t proxy_to_server() { return socket_traffic(SOCK_PEER_SERVER, SOCK_WRITTEN); }
uint64_t server_to_proxy() { return socket_traffic(SOCK_PEER_SERVER, SOCK_READ); }

struct TrafficCounter {
    const char* name;
    StatNumberFunction function;
    const char* help;
};

// Byte counts are read from the socket layer when the page is shown; nothing stores them in the
// counters.
constexpr TrafficCounter TRAFFIC_COUNTERS[] = {
    {"bytes client to proxy", client_to_proxy, "read from clients (requests, uploads), counted as they arrive"},
    {"bytes proxy to client", proxy_to_client, "written to clients (answers), counted as they leave"},
    {"bytes proxy to server", proxy_to_server,
     "written to servers the proxy connected to (origins, upstream proxies, FTP, antivirus), as they leave"},
    {"bytes server to proxy", server_to_proxy, "read from those servers, as they arrive"},
};

}  // namespace

void globalstats_init() {
    QR_ASSERT(global != nullptr);
    // Process lifetime, like every member of the global record.
    if (!global->stats) global->stats = new Stats;
    Stats& s = *global->stats;

    s.AddGroup("system", STAT_VALUES);
    s.AddCounter("system", "started", started_text, STAT_TEXT);
    s.AddCounter("system", "uptime", uptime_text, STAT_TEXT);
    s.Describe("system", "uptime", "days, hours:minutes:seconds since start-up");
    s.AddCounter("system", "user time", user_time_text, STAT_TEXT);
    s.AddCounter("system", "system time", system_time_text, STAT_TEXT);
    s.AddCounter("system", "memory resident", memory_resident, STAT_SIZE);
    s.AddCounter("system", "memory size", memory_size, STAT_SIZE);
    s.AddCounter("system", "memory shared", memory_shared, STAT_SIZE);
    s.AddCounter("system", "minor pagefaults", minor_faults, STAT_NUMBER);
    s.AddCounter("system", "major pagefaults", major_faults, STAT_NUMBER);

    add_requests_group(s);

    s.AddGroup("network", STAT_VALUES);
    s.AddCounter("network", "successful connections", STAT_NUMBER);
    s.Describe("network", "successful connections", "connections the proxy opened to servers");
    s.AddCounter("network", "failed connections", STAT_NUMBER);
    s.Describe("network", "failed connections", "connections to servers that could not be opened");
    s.AddCounter("network", "DNS failures", STAT_NUMBER);
    s.Describe("network", "DNS failures", "host names that could not be resolved");
    for (const TrafficCounter& t : TRAFFIC_COUNTERS) {
        s.AddCounter("network", t.name, t.function, STAT_SIZE);
        s.Describe("network", t.name, t.help);
    }

    for (const char* group : {"DNS cache", "cache", "cache refresh", "connection pool"}) add_hit_group(s, group);
    for (const char* group : {"hosts", "mimes", "users", "ip addresses"}) add_tally_group(s, group);
}

void userstats_init(Stats* stats) {
    // The registry must exist; it gets only the request, cache and cache refresh, host and MIME
    // groups, so counts for other groups reach only the process-wide registry.
    Stats& s = *stats;
    add_requests_group(s);
    for (const char* group : {"cache", "cache refresh"}) add_hit_group(s, group);
    for (const char* group : {"hosts", "mimes"}) add_tally_group(s, group);
}

void statincr_httprequests(Stats* atom) { count_both(atom, "requests", "HTTP requests"); }
void statincr_ftprequests(Stats* atom) { count_both(atom, "requests", "FTP requests"); }
void statincr_connectrequests(Stats* atom) { count_both(atom, "requests", "CONNECT requests"); }
void statincr_cachehit(Stats* atom) { count_both(atom, "cache", "hit"); }
void statincr_cachemiss(Stats* atom) { count_both(atom, "cache", "miss"); }

void statdecr_cachehit(Stats* atom) {
    // Decrement stops at zero in each registry, so taking back a hit that was never counted leaves
    // 0.
    if (Stats* stats = process_stats()) stats->Decrement("cache", "hit");
    if (atom) atom->Decrement("cache", "hit");
}

void statincr_cacherefreshhit(Stats* atom) { count_both(atom, "cache refresh", "hit"); }
void statincr_cacherefreshmiss(Stats* atom) { count_both(atom, "cache refresh", "miss"); }
void statincr_hosts(Stats* atom, std::string_view host) { tally_both(atom, "hosts", host); }
void statincr_mimes(Stats* atom, std::string_view mime) { tally_both(atom, "mimes", mime); }

void statincr_ipaddresses(Stats* atom, std::string_view address) {
    tally_both(atom, "ip addresses", address);
}

// Users are tallied only process-wide, since per-atom registries have no users group.
void statincr_users(std::string_view user) { tally_both(nullptr, "users", user); }

void stats_count(std::string_view group, std::string_view counter, uint64_t n) {
    // Only the process-wide registry is counted, and nothing is done before it exists.
    if (Stats* stats = process_stats()) stats->Increment(group, counter, n);
}

namespace {

// request.kind indexes this table directly, so its values must follow this order: 0 for HTTP
// through 4 for prefetch.
constexpr const char* REQUEST_KIND_NAMES[] = {"HTTP requests", "CONNECT requests", "FTP requests",
                                              "interface requests", "prefetch requests"};

}  // namespace

void statincr_request(Stats* atom, const FinishedRequest& request) {
    count_both(atom, "requests", REQUEST_KIND_NAMES[request.kind]);
    // Every recorded request counts once in its kind and once here, keeping "all requests" the sum
    // of the five kinds.
    count_both(atom, "requests", "all requests");
    // "refused requests" is counted besides the kind, never instead of it.
    if (request.refused) count_both(atom, "requests", "refused requests");
    statincr_hosts(atom, request.host);
    statincr_mimes(atom, request.mime);
    statincr_ipaddresses(atom, request.client);
    statincr_users(request.user);
}
