// Statistics registries: groups of counters, bounded groups that forget
// their stalest names, the request-side shorthands and the HTML view.
#include "stats.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "escape.h"
#include "globals.h"

namespace {

// Byte sizes as the pages show them: one decimal and a binary unit.
std::string size_text(uint64_t n) {
    char text[64];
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
    return static_cast<int>(static_cast<unsigned __int128>(value) * 100 / total);
}

StatCounter* find_counter(StatGroup& group, std::string_view name) {
    for (StatCounter& counter : group.counters)
        if (counter.name == name) return &counter;
    return nullptr;
}

// Makes room for one more counter in a bounded group (caller holds the lock).
void prune(StatGroup& group) {
    if (group.limit <= 0 || group.counters.empty()) return;
    if (group.counters.size() < static_cast<size_t>(group.limit - 1)) return;
    auto victim = group.counters.begin();
    for (auto it = group.counters.begin(); it != group.counters.end(); ++it) {
        bool better = group.mode == STAT_PRUNE_SMALLEST ? it->value < victim->value
                                                        : it->order < victim->order;
        if (better) victim = it;
    }
    group.counters.erase(victim);
}

void stamp(StatGroup& group, StatCounter& counter) {
    time_t now = time(nullptr);
    counter.updated = now;
    counter.order = ++group.clock;
    group.updated = now;
}

// Process figures shown in the "system" group.
struct timeval cpu_total(bool user) {
    struct timeval tv {};
    if (!global) return tv;
    pthread_mutex_lock(&global->lock);
    tv = user ? global->user_time : global->system_time;
    pthread_mutex_unlock(&global->lock);
    return tv;
}

std::string time_text(struct timeval tv) {
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%06ld s", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    return text;
}

std::string user_time_text() { return time_text(cpu_total(true)); }
std::string system_time_text() { return time_text(cpu_total(false)); }

// Field index of /proc/self/statm in bytes: 0 size, 1 resident, 2 shared.
uint64_t statm_bytes(int field) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long v[3] = {0, 0, 0};
    int got = std::fscanf(f, "%lu %lu %lu", &v[0], &v[1], &v[2]);
    std::fclose(f);
    if (got != 3) return 0;
    return static_cast<uint64_t>(v[field]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t memory_resident() { return statm_bytes(1); }
uint64_t memory_size() { return statm_bytes(0); }
uint64_t memory_shared() { return statm_bytes(2); }

uint64_t fault_total(bool minor) {
    if (!global) return 0;
    pthread_mutex_lock(&global->lock);
    uint64_t n = minor ? global->minor_faults : global->major_faults;
    pthread_mutex_unlock(&global->lock);
    return n;
}

uint64_t minor_faults() { return fault_total(true); }
uint64_t major_faults() { return fault_total(false); }

Stats* process_stats() { return global ? global->stats : nullptr; }

void count_both(Stats* atom, std::string_view group, std::string_view counter) {
    if (Stats* stats = process_stats()) stats->Increment(group, counter);
    if (atom) atom->Increment(group, counter);
}

void tally_both(Stats* atom, std::string_view group, std::string_view name) {
    if (name.empty()) return;
    if (Stats* stats = process_stats()) stats->Tally(group, name);
    if (atom) atom->Tally(group, name);
}

}  // namespace

// A registry is destroyed only after its last reference was released.
Stats::~Stats() { QR_ASSERT(refs_ == 0); }

void Stats::New() { ++refs_; }

bool Stats::Delete() { return --refs_ == 0; }

StatGroup* Stats::FindGroup(std::string_view group) {
    for (StatGroup& g : groups_)
        if (g.name == group) return &g;
    return nullptr;
}

bool Stats::AddGroup(std::string_view group, int kind) {
    if (FindGroup(group)) return false;
    groups_.emplace_back(group, kind);
    return true;
}

bool Stats::AddCounterEntry(std::string_view group, StatCounter counter) {
    StatGroup* g = FindGroup(group);
    if (!g) return false;
    std::lock_guard<std::mutex> hold(g->lock);
    if (find_counter(*g, counter.name)) return false;
    prune(*g);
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
    counter.type = type | STAT_FUNCTION;
    counter.name = name;
    counter.text_function = function;
    return AddCounterEntry(group, std::move(counter));
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatNumberFunction function,
                       int type) {
    StatCounter counter;
    counter.type = type | STAT_FUNCTION;
    counter.name = name;
    counter.number_function = function;
    return AddCounterEntry(group, std::move(counter));
}

uint64_t Stats::Increment(std::string_view group, std::string_view counter, uint64_t n) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
    if (!c) return 0;
    c->value += n;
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
    return 1;
}

void Stats::Limit(std::string_view group, int limit, int mode) {
    StatGroup* g = FindGroup(group);
    if (!g) return;
    std::lock_guard<std::mutex> hold(g->lock);
    g->limit = limit;
    g->mode = mode;
}

uint64_t Stats::Tally(std::string_view group, std::string_view counter, uint64_t n) {
    StatGroup* g = FindGroup(group);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    StatCounter* c = find_counter(*g, counter);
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
    if (c.type & STAT_TEXT) return c.text_function ? c.text_function() : c.text;
    uint64_t value = (c.type & STAT_FUNCTION) && c.number_function ? c.number_function() : c.value;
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
        {
            std::lock_guard<std::mutex> hold(g.lock);
            counters.assign(g.counters.begin(), g.counters.end());
            total = g.total;
        }
        out += "<tr><td><table class=\"statgroup\"><caption>";
        out += html_escape(g.name);
        out += "</caption>\n";
        bool even = true;
        for (const StatCounter& c : counters) {
            out += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
            even = !even;
            out += html_escape(c.name);
            out += "</td><td>";
            if (g.kind == STAT_TALLIES) {
                QR_ASSERT(c.type & STAT_NUMBER);
                uint64_t value = counter_number(c);
                char text[64];
                std::snprintf(text, sizeof text, "%zu (%d%%)", static_cast<size_t>(value),
                              percent_of(value, total));
                out += text;
            } else {
                out += html_escape(counter_text(c));
            }
            out += "</td></tr>\n";
        }
        out += "</table></td></tr>\n";
    }
    out += "</table>\n";
}

void globalstats_init() {
    QR_ASSERT(global != nullptr);
    // Process lifetime, like every member of the global record.
    if (!global->stats) global->stats = new Stats;
    Stats& s = *global->stats;

    s.AddGroup("system", STAT_VALUES);
    s.AddCounter("system", "user time", user_time_text, STAT_TEXT);
    s.AddCounter("system", "system time", system_time_text, STAT_TEXT);
    s.AddCounter("system", "memory resident", memory_resident, STAT_SIZE);
    s.AddCounter("system", "memory size", memory_size, STAT_SIZE);
    s.AddCounter("system", "memory shared", memory_shared, STAT_SIZE);
    s.AddCounter("system", "minor pagefaults", minor_faults, STAT_NUMBER);
    s.AddCounter("system", "major pagefaults", major_faults, STAT_NUMBER);

    s.AddGroup("requests", STAT_VALUES);
    for (const char* name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s.AddCounter("requests", name, STAT_NUMBER);

    s.AddGroup("network", STAT_VALUES);
    for (const char* name : {"successful connections", "failed connections", "DNS failures"})
        s.AddCounter("network", name, STAT_NUMBER);
    s.AddCounter("network", "bytes in", STAT_SIZE);
    s.AddCounter("network", "bytes out", STAT_SIZE);

    for (const char* group : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        s.AddGroup(group, STAT_TALLIES);
        s.AddCounter(group, "hit", STAT_NUMBER);
        s.AddCounter(group, "miss", STAT_NUMBER);
    }

    for (const char* group : {"hosts", "mimes", "users", "ip addresses"}) {
        s.AddGroup(group, STAT_TALLIES);
        s.Limit(group, STAT_LIMIT, STAT_PRUNE_STALEST);
    }
}

void userstats_init(Stats* stats) {
    Stats& s = *stats;
    s.AddGroup("requests", STAT_VALUES);
    for (const char* name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        s.AddCounter("requests", name, STAT_NUMBER);
    for (const char* group : {"cache", "cache refresh"}) {
        s.AddGroup(group, STAT_TALLIES);
        s.AddCounter(group, "hit", STAT_NUMBER);
        s.AddCounter(group, "miss", STAT_NUMBER);
    }
    for (const char* group : {"hosts", "mimes"}) {
        s.AddGroup(group, STAT_TALLIES);
        s.Limit(group, STAT_LIMIT, STAT_PRUNE_STALEST);
    }
}

void statincr_httprequests(Stats* atom) { count_both(atom, "requests", "HTTP requests"); }
void statincr_ftprequests(Stats* atom) { count_both(atom, "requests", "FTP requests"); }
void statincr_connectrequests(Stats* atom) { count_both(atom, "requests", "CONNECT requests"); }
void statincr_cachehit(Stats* atom) { count_both(atom, "cache", "hit"); }
void statincr_cachemiss(Stats* atom) { count_both(atom, "cache", "miss"); }

void statdecr_cachehit(Stats* atom) {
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

void statincr_users(std::string_view user) { tally_both(nullptr, "users", user); }

void stats_count(std::string_view group, std::string_view counter, uint64_t n) {
    if (Stats* stats = process_stats()) stats->Increment(group, counter, n);
}
