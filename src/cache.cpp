// The object cache: the table of objects, memory mappings, freshness,
// cacheability, readers of objects still being written, cleaning of memory
// by least-recent access, and the "cache" URL command page. Disk stores plug
// in at the seams marked "disk store:".
#include "cache.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "globals.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "perflog.h"
#include "profile.h"
#include "io_wait.h"
#include "latch.h"
#include "relay.h"
#include "reply.h"
#include "socket.h"
#include "url.h"

CacheSection* cache_section = nullptr;

namespace {

constexpr unsigned long MAP_STEP = 65536;
// Longest key kept: anything longer was cut somewhere on its way.
constexpr size_t KEY_MAX = HEADER_TARGET_MAX + 512;
// Bytes a reader of an object being written copies per step.
constexpr unsigned long STREAM_STEP = 65536;

// Waits, with the section's mutex held, for the writer of an object to add
// to it, end it or drop it; the caller looks again. A thread blocks on the
// object's condition. A fiber must not block its loop (the writer may be a
// fiber of the same loop) nor park holding the mutex: it takes the object's
// current latch, lets go of the mutex and parks until the writer opens it.
void writer_wait(const CacheSection& section, CACHEMAP* cm) {
    if (!io_wait_parks()) {
        section.cond_wait(&cm->cond);
        return;
    }
    if (!cm->woken) cm->woken = std::make_shared<Latch>();
    // Its own copy: the object may go while this fiber waits.
    const std::shared_ptr<Latch> latch = cm->woken;
    section.unlock();
    latch->wait();
    section.write_lock();
}
// Request fields a stored response may vary on.
constexpr size_t VARY_FIELDS_MAX = 16;
// More ranges than this in one request are answered with the whole copy.
constexpr size_t RANGES_MAX = 16;

// ---- keyed hash ----

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipKey {
    uint64_t k0 = 0, k1 = 0;
    SipKey() {
        uint64_t k[2] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
        if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            k[0] ^= static_cast<uint64_t>(time(nullptr));
            k[1] ^= static_cast<uint64_t>(getpid());
        }
        k0 = k[0];
        k1 = k[1];
    }
};

const SipKey& sip_key() {
    static const SipKey key;
    return key;
}

// SipHash-2-4.
uint64_t siphash(std::string_view in, const SipKey& key) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0, v1 = 0x646f72616e646f6dULL ^ key.k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0, v3 = 0x7465646279746573ULL ^ key.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t n = in.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        memcpy(&m, p + i, 8);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(n) << 56;
    for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// ---- directive lists ----

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls visit(name, value, has_value) for each comma-separated directive;
// a quoted value may hold commas.
template <class Visit>
void directives_each(std::string_view list, Visit&& visit) {
    while (!list.empty()) {
        size_t end = 0;
        bool quoted = false;
        while (end < list.size() && (quoted || list[end] != ',')) {
            if (list[end] == '"') quoted = !quoted;
            ++end;
        }
        std::string_view item = trim(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string_view name = trim(item.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        visit(name, value, eq != std::string_view::npos);
    }
}

// Delta-seconds: digits only; a value too large is "a very long time".
bool seconds_parse(std::string_view text, long long& out) {
    if (text.empty()) return false;
    long long v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        if (v < (1LL << 40)) v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
}

// Every value of the lines of that name, joined by ", ".
std::string header_values(const HEADER& h, std::string_view name) {
    std::string out;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequals(line.name, name)) continue;
        if (!out.empty()) out += ", ";
        out += line.value;
    }
    return out;
}

bool header_has(const HEADER& h, std::string_view name) {
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name)) return true;
    return false;
}

// The value of a field that may appear once; false when it appears on
// several lines (which makes it invalid), true with "" when absent.
bool single_field(const HEADER& h, std::string_view name, std::string& value) {
    int lines = 0;
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name) && lines++ == 0) value = line.value;
    if (lines == 0) value.clear();
    return lines <= 1;
}

// The Date of a response, -1 when missing or invalid.
time_t response_date(const HEADER& h) {
    std::string value;
    if (!single_field(h, "Date", value) || value.empty()) return -1;
    return http_date_parse(value);
}

void log_cache(unsigned mask, const char* fmt, const std::string& a) { putlog(mask, fmt, a.c_str()); }

// ---- the relay's view of an object ----

int relay_users(CACHEMAP* cm) { return cache_section ? cache_section->refcount(cm) : 0; }

// A complete object's bytes are stable while it is pinned.
bool relay_bytes(CACHEMAP* cm, RelayCacheBytes* out) {
    if (!cache_section) return false;
    SectionWriteLock hold(*cache_section);
    if (!(cm->flags & CACHE_MEM) || !cm->data) return false;
    out->data = cm->data;
    out->length = cm->size;
    out->body_start = cm->body_offset;
    return true;
}

}  // namespace

// ---- helpers ----

size_t CacheKeyHash::operator()(std::string_view key) const { return siphash(key, sip_key()); }

std::string flag_string(unsigned flags) {
    static const std::pair<unsigned, const char*> names[] = {
        {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
        {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
        {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
        {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// ---- the section ----

CacheSection::CacheSection()
    : Section("cache", SECTION_LOCK_MUTEX),
      stores(std::make_unique<RuleList>(0)),
      refreshes(std::make_unique<RuleList>(0)) {
    table.reserve(104729);
    cache_section = this;
    relay_cache_users = relay_users;
    relay_cache_bytes = relay_bytes;
    update();
}

CacheSection::~CacheSection() {
    for (auto& [key, cm] : table) {
        cm->users = 0;
        if (cm->flags & CACHE_MEM) mem_delete(cm);
        delete cm;
    }
    table.clear();
    if (cache_section == this) {
        cache_section = nullptr;
        relay_cache_users = nullptr;
        relay_cache_bytes = nullptr;
    }
}

namespace {

int global_int(const FieldVector& g, size_t i, int fallback) { return i < g.size() ? g[i].int_value : fallback; }
unsigned global_uint(const FieldVector& g, size_t i, unsigned fallback) {
    return i < g.size() ? g[i].uint_value : fallback;
}

std::unique_ptr<Refresh> refresh_from_item(const Item& item) {
    auto r = std::make_unique<Refresh>();
    rule_head(*r, item);
    r->item = &item;
    const FieldVector& f = item.fields;
    if (f.size() > 3) r->cache = f[3].int_value != 0;
    if (f.size() > 4) r->lm_min_age = f[4].uint_value;
    if (f.size() > 5) r->max_age = f[5].uint_value;
    if (f.size() > 6) r->default_expiry = f[6].uint_value;
    if (f.size() > 7) r->lmfactor = f[7].uint_value;
    return r;
}

}  // namespace

void CacheSection::update() {
    const FieldVector& g = globals;
    on = global_int(g, 0, 0) != 0;
    serve_violations = global_int(g, 1, 0) != 0;
    memory_size = global_uint(g, 2, 0);
    memory_free_extra = global_uint(g, 3, 0);
    min_object_size = global_uint(g, 4, 0);
    max_object_size = global_uint(g, 5, 0);
    prefetch_window = global_int(g, 6, 0);
    icp_port = global_int(g, 7, 0);
    icp_timeout = global_int(g, 8, 0);
    store_selection = global_int(g, 9, 0);
    journal_limit = global_uint(g, 10, 0);
    if (journal_limit == 0) journal_limit = 128000;
    clean_interval = global_uint(g, 11, 0);
    if (clean_interval == 0) clean_interval = 30;

    // The journals are synchronised and closed before the records go; the
    // objects of a store that stays follow it to its new record.
    std::unique_ptr<RuleList> old_stores = std::move(stores);
    if (old_stores)
        for (const auto& rule : old_stores->rules()) static_cast<Store&>(*rule).journal_close();
    auto new_stores = std::make_unique<RuleList>(0);
    auto new_refreshes = std::make_unique<RuleList>(0);
    if (subsections.size() > 0)
        for (const Item& item : subsections[0].items) new_stores->add(store_from_item(item));
    if (subsections.size() > 1)
        for (const Item& item : subsections[1].items) new_refreshes->add(refresh_from_item(item));
    stores = std::move(new_stores);
    refreshes = std::move(new_refreshes);
    stores_reattach(stores_carry_over(old_stores.get(), *stores));
    old_stores.reset();
    bool in_use = false;
    for (const auto& rule : stores->rules()) {
        auto& store = static_cast<Store&>(*rule);
        if (!store.usable()) continue;
        store_load(store);
        in_use = true;
    }
    any_store_in_use = in_use;
}

int CacheSection::icpport_get() const {
    SectionReadLock hold(*this);
    return icp_port;
}

int CacheSection::icptimeout_get() const {
    SectionReadLock hold(*this);
    return icp_timeout;
}

// ---- objects and the table ----

CACHEMAP* CacheSection::lookup_unlocked(std::string_view key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
}

CACHEMAP* CacheSection::cachemap_new(std::string_view key) {
    auto* cm = new CACHEMAP();
    cm->key.assign(key);
    pthread_cond_init(&cm->cond, nullptr);
    cm->flags |= CACHE_HAS_COND;
    return cm;
}

void CacheSection::cache_free(CACHEMAP* cm) {
    if (cm->flags & CACHE_MEM) mem_delete(cm);
    if (cm->flags & CACHE_HAS_COND) pthread_cond_destroy(&cm->cond);
    delete cm;
}

bool CacheSection::memory_over() const {
    const uint64_t keep = memory_size > memory_free_extra ? memory_size - memory_free_extra : 0;
    return keep < mem_bytes;
}

void CacheSection::wake_readers(CACHEMAP* cm) {
    if (cm->flags & CACHE_HAS_COND) pthread_cond_broadcast(&cm->cond);
    // The fibers waiting now are released; the next waiter makes a new one.
    if (const std::shared_ptr<Latch> woken = std::move(cm->woken)) woken->open();
}

void CacheSection::select_refresh(CONNECTION_T* c, CACHEMAP* cm) {
    static const StringList no_profiles;
    const Rule* found = refreshes->first_match(c ? c->profiles : no_profiles, Subjects{}, [&](const Rule& r) {
        return c != nullptr || r.profiles.empty();
    });
    if (!found) return;
    const auto& rule = static_cast<const Refresh&>(*found);
    if (!rule.cache && !(cm->flags & CACHE_FORCE)) cm->flags |= CACHE_INVALID;
    cm->lm_min_age = rule.lm_min_age;
    cm->max_age = rule.max_age;
    cm->default_expiry = rule.default_expiry;
    cm->lmfactor = rule.lmfactor;
}

Store* CacheSection::select_store(CONNECTION_T* c, CACHEMAP*) {
    QR_ASSERT(c != nullptr);
    std::vector<Store*> candidates;
    const time_t now = utc_time();
    for (const auto& rule : stores->rules()) {
        auto& store = static_cast<Store&>(*rule);
        if (!store.usable() || !store_has_room(store, now)) continue;
        store.check_full();
        if (profile_find(c->profiles, store.profiles)) candidates.push_back(&store);
    }
    return store_pick(candidates, store_selection);
}

// ---- memory ----

void CacheSection::mem_delete(CACHEMAP* cm) {
    QR_ASSERT(cm->flags & CACHE_MEM);
    head_replace(cm, nullptr);
    if (cm->data) {
        madvise(cm->data, cm->mapped, MADV_DONTNEED);
        putlog(QLOG_DEBUG | QLOG_CACHE, "unmapping: %s", cm->key.c_str());
        munmap(cm->data, cm->mapped);
    }
    if (cm->fd >= 0) close(cm->fd);
    cm->fd = -1;
    mem_objects--;
    mem_bytes -= std::min<uint64_t>(mem_bytes, cm->mapped);
    cm->data = nullptr;
    cm->mapped = 0;
    cm->flags &= ~CACHE_MEM;
    perf_cache_mmap_deleted();
}

// Logs a failed mapping with the memory counts, so that the log says
// whether the cache's own budget or the system ran out.
void CacheSection::log_map_failure(const CACHEMAP* cm, const char* call) const {
    putlog(QLOG_ERROR | QLOG_CACHE,
           "%s: [system: %s:%d:%s] unable to create memory map memory: %d objects, %lu bytes, "
           "Memory cache size: %u bytes, Memory free extra: %u bytes",
           cm->key.c_str(), call, errno, strerror(errno), mem_objects, static_cast<unsigned long>(mem_bytes),
           memory_size, memory_free_extra);
}

// Grows the mapping for n more bytes. A failure is "do not cache this one".
bool CacheSection::resize(CACHEMAP* cm, unsigned long n) {
    if (cm->data && cm->size + n <= cm->mapped) return true;
    unsigned long want = ((cm->size + n + MAP_STEP - 1) / MAP_STEP) * MAP_STEP;
    if (cm->header && (cm->header->flags & HDR_CONTENT_LENGTH)) {
        const unsigned long exact = cm->body_offset + cm->header->content_length;
        if (exact >= cm->size + n) want = exact;
    }
    // A shared mapping of a file is written in memory and stored later: a
    // page the filesystem cannot store then faults. The file's space is
    // reserved before the mapping reaches it.
    if (cm->fd >= 0) {
        const unsigned long reserved = cm->data ? cm->mapped : 0;
        if (const int err = store_reserve(cm->fd, reserved, want)) {
            if (cm->store && store_no_room_error(err))
                store_out_of_room(*cm->store, want - reserved, err, utc_time());
            else
                putlog(QLOG_ERROR | QLOG_CACHE,
                       "%s: [system: posix_fallocate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                       cm->key.c_str(), err, strerror(err), static_cast<size_t>(cm->size),
                       static_cast<size_t>(cm->mapped), static_cast<size_t>(want));
            return false;
        }
    }
    void* area;
    if (cm->data) {
        area = mremap(cm->data, cm->mapped, want, MREMAP_MAYMOVE);
        if (area == MAP_FAILED) {
            log_map_failure(cm, "p_mremap");
            return false;
        }
        mem_bytes += want - cm->mapped;
    } else {
        area = cm->fd >= 0 ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, cm->fd, 0)
                           : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            log_map_failure(cm, "mmap");
            return false;
        }
        cm->flags |= CACHE_MEM;
        mem_objects++;
        mem_bytes += want;
        perf_cache_mmap_created();
    }
    cm->data = static_cast<char*>(area);
    cm->mapped = want;
    return true;
}

int CacheSection::add_unlocked(CACHEMAP* cm, const void* bytes, unsigned long n) {
    if (cm->flags & CACHE_INVALID) return 0;
    if (cm->size == 0) {
        const int created = cm->store && !cm->data ? store_file_create(cm) : 0;
        if (created < 0) {
            abandon_unlocked(cm);
            room_make_unlocked(cm);
            return 0;
        }
        if (created == 0) putlog(QLOG_DEBUG | QLOG_CACHE, "caching only in memory");
    }
    const bool force = (cm->flags & CACHE_FORCE) != 0;
    // Memory-only objects never outgrow the memory budget.
    if (!force && !cm->store && memory_size && cm->size + n > memory_size) {
        putlog(QLOG_DEBUG | QLOG_CACHE, "invalidating object: file size: %zu exceeds memory size: %u",
               static_cast<size_t>(cm->size + n), memory_size);
        abandon_unlocked(cm);
        return 0;
    }
    if (!resize(cm, n)) {
        abandon_unlocked(cm);
        room_make_unlocked(cm);
        return 0;
    }
    memcpy(cm->data + cm->size, bytes, n);
    cm->size += n;
    if (cm->store && (cm->flags & CACHE_DISK)) {
        cm->store->bytes += n;
        cm->store->check_full();
    }
    if (max_object_size && cm->size > max_object_size && !force) {
        putlog(QLOG_DEBUG | QLOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u",
               static_cast<size_t>(cm->size), max_object_size);
        abandon_unlocked(cm);
        return 0;
    }
    if (cm->users > 1) wake_readers(cm);
    return 1;
}

// A store whose filesystem ran out of room is cleaned (it is diskfull):
// its least recently used objects make way.
void CacheSection::room_make_unlocked(const CACHEMAP* cm) {
    if (cm->store && cm->store->no_room) clean_unlocked(utc_time());
}

int CacheSection::add(CACHEMAP* cm, const void* bytes, unsigned long n) {
    if (!cm || n == 0) return cm ? 1 : 0;
    SectionWriteLock hold(*this);
    return add_unlocked(cm, bytes, n);
}

void CacheSection::touch_unlocked(CACHEMAP* cm, bool modified) {
    cm->accessed = utc_time();
    if (modified) cm->fetched = cm->accessed;
    if (!cm->store || !(cm->flags & CACHE_DISK)) return;
    const struct timespec times[2] = {{cm->accessed - gmtoffset, 0}, {cm->fetched - gmtoffset, 0}};
    utimensat(AT_FDCWD, store_filename(cm->store->directory, cm->key).c_str(), times, 0);
    journal_append(cm);
}

// ---- opening ----

CACHEMAP* CacheSection::cache_open(CONNECTION_T* c, std::string_view key, std::string_view header_text,
                                   unsigned flags) {
    SectionWriteLock hold(*this);
    return cache_open_unlocked(c, key, header_text, flags);
}

// The key is found under the same lock as the object; a URL none of whose
// responses varied is its own key.
CACHEMAP* CacheSection::request_open(CONNECTION_T* c, const HEADER& request, unsigned flags) {
    SectionWriteLock hold(*this);
    if (vary_index.empty()) return cache_open_unlocked(c, request.url, {}, flags);
    return cache_open_unlocked(c, request_key_unlocked(request), {}, flags);
}

CACHEMAP* CacheSection::cache_open_unlocked(CONNECTION_T* c, std::string_view key, std::string_view header_text,
                                            unsigned flags) {
    const bool writing = (flags & CACHE_WRITING) != 0;
    if (!on) return nullptr;
    if (writing && c && (c->flags & RF_CARP_REMOTE)) return nullptr;
    if (writing && !key_storable(key)) return nullptr;
    const time_t now = utc_time();
    CACHEMAP* cm = lookup_unlocked(key);
    if (cm) {
        if (cm->flags & CACHE_INVALID) {
            putlog(QLOG_DEBUG | QLOG_CACHE, "object is invalid");
            cm = nullptr;
        } else if ((cm->flags & CACHE_PREFETCHED) && now - cm->fetched > prefetch_window) {
            cm->flags &= ~CACHE_PREFETCHED;
        }
    }
    if (cm && writing) {
        if (cm->users > 0 || (cm->flags & CACHE_PREFETCHED)) {
            if (cm->flags & CACHE_PREFETCHED)
                log_cache(QLOG_CACHE, "attempted to recreate cached file within prefetch window: %s", cm->key);
            cm = nullptr;
            clean_unlocked(now);
            return nullptr;
        }
        putlog(QLOG_DEBUG | QLOG_CACHE, "recreating file");
        invalidate_unlocked(cm);
        cm = nullptr;
    }
    if (cm && !writing) {
        if ((cm->flags & CACHE_WRITING) && !(cm->flags & CACHE_BUFFERWAIT)) {
            cm = nullptr;
        } else if ((cm->flags & CACHE_MEM) ? checksum_verified(cm) : store_file_map(cm)) {
            cm->users++;
        } else {
            invalidate_unlocked(cm);
            cm = nullptr;
        }
        if (cm && (cm->flags & CACHE_WRITING)) return cm;
    }
    if (!cm && writing) {
        detach_unlocked(key);
        cm = cachemap_new(key);
        cm->flags |= flags;
        select_refresh(c, cm);
        cm->fetched = now;
        cm->users = 1;
        table.emplace(cm->key, cm);
        vary_note_unlocked(cm->key, false);
    }
    if (cm) cm = open_checked(c, cm, header_text, writing, flags, now);
    if (memory_over() && now - last_clean < static_cast<time_t>(clean_interval)) warning_state = 3;
    if (mem_objects >= CACHE_MAX_MEMENTRIES || mem_bytes > memory_size || (cm && cm->store && cm->store->check_full()))
        clean_unlocked(now);
    return cm;
}

// The last part of cache_open: the object found or made is checked,
// prepared for writing or reading, or given up.
CACHEMAP* CacheSection::open_checked(CONNECTION_T* c, CACHEMAP* cm, std::string_view header_text, bool writing,
                                     unsigned flags, time_t now) {
    if (cm->flags & CACHE_INVALID) {
        log_cache(QLOG_DEBUG | QLOG_CACHE, "refresh: uncachable: %s", cm->key);
        invalidate_unlocked(cm);
        return nullptr;
    }
    if ((cm->flags & CACHE_DISCARD) && now - cm->fetched > CACHE_DISCARD_AGE && !(cm->flags & CACHE_WRITING)) {
        invalidate_unlocked(cm);
        return nullptr;
    }
    cm->accessed = now;
    if (writing) {
        cm->store = select_store(c, cm);
        head_replace(cm, http_header_parse_response(header_text));
        if (!cm->header) {
            log_cache(QLOG_DEBUG | QLOG_CACHE, "corrupt object: %s", cm->key);
            invalidate_unlocked(cm);
            return nullptr;
        }
        cm->body_offset = header_text.size();
        const bool force = (cm->flags & CACHE_FORCE) != 0;
        const unsigned long length = cm->header->content_length;
        const bool known = (cm->header->flags & HDR_CONTENT_LENGTH) != 0;
        if (known && !force &&
            ((max_object_size && length > max_object_size) ||
             (!cm->store && memory_size && length + header_text.size() > memory_size))) {
            putlog(QLOG_DEBUG | QLOG_CACHE, "file size: %zu exceeds maxsize: %u", static_cast<size_t>(length),
                   max_object_size ? max_object_size : memory_size);
            invalidate_unlocked(cm);
            return nullptr;
        }
        if (add_unlocked(cm, header_text.data(), header_text.size()) == 0) {
            invalidate_unlocked(cm);
            return nullptr;
        }
        putlog(QLOG_DEBUG | QLOG_CACHE, "cache header offset: %zu", static_cast<size_t>(cm->body_offset));
        check_header_unlocked(cm, now);
        return cm;
    }
    if (!cm->header) {
        cm->body_offset = header_length(std::string_view(cm->data, cm->size), cm->size);
        if (cm->body_offset != 0)
            head_replace(cm, http_header_parse_response(std::string_view(cm->data, cm->body_offset)));
        if (!cm->header) {
            log_cache(QLOG_DEBUG | QLOG_CACHE, "corrupt object: %s", cm->key);
            invalidate_unlocked(cm);
            return nullptr;
        }
        // A stored file that lost part of its body is fetched again.
        if ((cm->header->flags & HDR_CONTENT_LENGTH) && cm->header->content_length != cm->size - cm->body_offset) {
            log_cache(QLOG_ERROR | QLOG_CACHE, "object body length differs from its Content-Length: %s", cm->key);
            invalidate_unlocked(cm);
            return nullptr;
        }
    }
    if (!cacheable(*cm->header) && !(cm->flags & CACHE_FORCE)) {
        log_cache(QLOG_DEBUG | QLOG_CACHE, "corrupt object: %s", cm->key);
        invalidate_unlocked(cm);
        return nullptr;
    }
    check_header_unlocked(cm, now);
    if ((cm->flags & CACHE_VIOLATION) && !(flags & CACHE_OFFLINE) && !serve_violations) {
        cm->users--;
        if (cm->users == 0 && (cm->flags & CACHE_INVALID)) invalidate_unlocked(cm);
        return nullptr;
    }
    return cm;
}

// ---- closing ----

void CacheSection::cache_close(CACHEMAP* cm, bool finished) {
    if (!cm) return;
    SectionWriteLock hold(*this);
    cm->users--;
    const bool was_writing = (cm->flags & CACHE_WRITING) != 0;
    if (was_writing) {
        // A reader leaving an object still being written; a writer that
        // failed invalidates the object instead.
        if (!finished) return;
        wake_readers(cm);
    }
    if (was_writing && !(cm->flags & CACHE_INVALID)) {
        const unsigned long body = cm->size - std::min(cm->size, cm->body_offset);
        // An object shorter or longer than it announced is never served.
        if (cm->header && (cm->header->flags & HDR_CONTENT_LENGTH) && cm->header->content_length != body &&
            !(cm->flags & CACHE_FORCE)) {
            log_cache(QLOG_CACHE, "object body length differs from its Content-Length: %s", cm->key);
            cm->flags |= CACHE_INVALID;
        } else if (cm->header && !(cm->header->flags & HDR_CONTENT_LENGTH) && !head_length_settle(cm, body)) {
            cm->flags |= CACHE_INVALID;
        } else if (cm->header) {
            cm->header->content_length = body;
            cm->header->flags |= HDR_CONTENT_LENGTH;
        }
        if (cm->data && cm->mapped > cm->size && cm->size > 0) {
            // Shrinking in place never moves the mapping.
            const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
            const unsigned long keep = ((cm->size + page - 1) / page) * page;
            if (keep < cm->mapped && mremap(cm->data, cm->mapped, keep, 0) != MAP_FAILED) {
                mem_bytes -= cm->mapped - keep;
                cm->mapped = keep;
            }
        }
        if (cm->fd >= 0) {
            // The file keeps exactly the stored bytes; its length is checked
            // against the journal when it is mapped again.
            if (cm->data && msync(cm->data, cm->size, MS_SYNC) != 0)
                putlog(QLOG_ERROR | QLOG_CACHE, "%s: [system: msync:%d:%s] unable to sync cache file",
                       cm->key.c_str(), errno, strerror(errno));
            if (ftruncate(cm->fd, static_cast<off_t>(cm->size)) != 0) cm->flags |= CACHE_INVALID;
            close(cm->fd);
            cm->fd = -1;
        }
    }
    if (!(cm->flags & CACHE_INVALID)) {
        if (!was_writing) {
            touch_unlocked(cm, false);
        } else {
            cm->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
            if (cm->size > 0 && cm->size >= min_object_size) {
                cm->complete = true;
                if (cm->store && cm->store->verify && cm->data) cm->checksum = checksum_compute(cm->data, cm->size);
                touch_unlocked(cm, true);
                check_header_unlocked(cm, cm->fetched);
                wake_readers(cm);
            } else {
                if (min_object_size)
                    putlog(QLOG_DEBUG | QLOG_CACHE, "file size: %zu less than minsize: %u",
                           static_cast<size_t>(cm->size), min_object_size);
                cm->flags |= CACHE_INVALID;
            }
        }
    }
    if ((cm->flags & CACHE_INVALID) && cm->users <= 0) {
        cm->users = 0;
        invalidate_unlocked(cm);
    } else if (cm->flags & CACHE_INVALID) {
        cm->flags &= ~CACHE_WRITING;
        wake_readers(cm);
    }
}

namespace {

// Fields of one hop that a stored head does not keep once its body is
// framed by its length.
bool hop_field(std::string_view name, const std::vector<std::string>& listed) {
    static const char* const hop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                                      "Transfer-Encoding", "Upgrade", "Content-Length"};
    for (const char* h : hop)
        if (iequals(name, h)) return true;
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return iequals(name, l); });
}

// The head text with Content-Length in place of the framing of one hop.
std::string head_with_length(std::string_view head, unsigned long length) {
    std::vector<std::string> listed;
    for (std::string_view rest = head; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "Connection")) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        for (const std::string& part : string_break(value, ','))
            if (std::string_view name = trim(part); !name.empty()) listed.emplace_back(name);
    }
    std::string out;
    bool first = true, dropping = false;
    for (std::string_view rest = head; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (!first) {
            // A folded line belongs to the field before it.
            const bool folded = line.front() == ' ' || line.front() == '\t';
            if (!folded) dropping = hop_field(trim(line.substr(0, line.find(':'))), listed);
            if (dropping) continue;
        }
        first = false;
        out.append(line);
        out += "\r\n";
    }
    return out + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

// A body whose length was not known ahead (chunked, or ended by the close)
// has come whole: the stored head gets its Content-Length in place of the
// hop's framing, and the body moves to follow the new head. False when it
// cannot be kept (nothing came, or no room for the longer head).
bool CacheSection::head_length_settle(CACHEMAP* cm, unsigned long body) {
    if (body == 0 || !cm->data || cm->body_offset > cm->size) return false;
    const std::string head = head_with_length(std::string_view(cm->data, cm->body_offset), body);
    const long delta = static_cast<long>(head.size()) - static_cast<long>(cm->body_offset);
    if (delta > 0 && !resize(cm, static_cast<unsigned long>(delta))) return false;
    std::unique_ptr<HEADER> parsed = http_header_parse_response(head);
    if (!parsed) return false;
    memmove(cm->data + head.size(), cm->data + cm->body_offset, body);
    memcpy(cm->data, head.data(), head.size());
    cm->size = head.size() + body;
    cm->body_offset = head.size();
    if (cm->store && (cm->flags & CACHE_DISK)) {
        cm->store->bytes = delta >= 0 ? cm->store->bytes + static_cast<uint64_t>(delta)
                                      : cm->store->bytes - std::min<uint64_t>(cm->store->bytes, -delta);
        cm->store->check_full();
    }
    head_replace(cm, std::move(parsed));
    return true;
}

// ---- deleting ----

// Flags the object as not to be served, once, and records that in its
// store's journal.
void CacheSection::mark_invalid_unlocked(CACHEMAP* cm) {
    if (cm->flags & CACHE_INVALID) return;
    log_cache(QLOG_DEBUG | QLOG_CACHE, "invalidated: %s", cm->key);
    cm->flags |= CACHE_INVALID;
    journal_append(cm);
}

// The writer stops storing: readers are woken to see the end, and the
// object goes when its last user (the writer included) closes it.
void CacheSection::abandon_unlocked(CACHEMAP* cm) {
    mark_invalid_unlocked(cm);
    cm->flags &= ~CACHE_WRITING;
    wake_readers(cm);
}

void CacheSection::invalidate_unlocked(CACHEMAP* cm) {
    mark_invalid_unlocked(cm);
    if (cm->users < 2) {
        remove_unlocked(cm);
        return;
    }
    cm->users--;
    cm->flags &= ~CACHE_WRITING;
    wake_readers(cm);
}

// Takes the object out of the table and frees it.
void CacheSection::remove_unlocked(CACHEMAP* cm) {
    store_file_delete(cm);
    auto it = table.find(cm->key);
    if (it != table.end() && it->second == cm)
        table.erase(it);
    else
        putlog(QLOG_DEBUG | QLOG_CACHE, "cachemaplist[%zu]: NULL", CacheKeyHash()(cm->key) % 104729);
    cache_free(cm);
}

// An invalid object still in the table makes way for a new one of the same
// key; its last user frees it.
void CacheSection::detach_unlocked(std::string_view key) {
    auto it = table.find(key);
    if (it == table.end()) return;
    CACHEMAP* old = it->second;
    old->flags |= CACHE_INVALID;
    if (old->users <= 0) {
        remove_unlocked(old);
        return;
    }
    table.erase(it);
}

void CacheSection::invalidate(CACHEMAP* cm) {
    if (!cm) return;
    SectionWriteLock hold(*this);
    invalidate_unlocked(cm);
}

void CacheSection::invalidate_key(std::string_view url) {
    SectionWriteLock hold(*this);
    if (CACHEMAP* cm = lookup_unlocked(url)) drop_unlocked(cm);
    if (vary_index.find(url) != vary_index.end()) variants_drop_unlocked(url, {});
}

// Invalidates an object now, or when its last user leaves.
void CacheSection::drop_unlocked(CACHEMAP* cm) {
    if (cm->users == 0) {
        invalidate_unlocked(cm);
        return;
    }
    if (!(cm->flags & CACHE_INVALID)) log_cache(QLOG_DEBUG | QLOG_CACHE, "invalidated: %s", cm->key);
    cm->flags |= CACHE_INVALID;
}

int CacheSection::refcount(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    if (cm->users == 1) cm->flags |= CACHE_INVALID;
    return cm->users;
}

// ---- freshness ----

namespace {

// The age a response had when it was stored: the larger of its Age and
// how old its Date made it on arrival (the request's own travel time is
// not known here). An Age list, or Age on several lines, counts by its
// first member; one that is not a non-negative integer is ignored.
long long stored_age(const HEADER& h, time_t received) {
    const time_t date = response_date(h);
    long long age = date > 0 && received > date ? received - date : 0;
    const std::string value = header_values(h, "Age");
    long long given = 0;
    if (seconds_parse(trim(std::string_view(value).substr(0, value.find(','))), given)) age = std::max(age, given);
    return age;
}

// The end of a freshness lifetime on the cache clock; never 0, which
// means "no explicit expiry".
time_t lifetime_end(time_t received, long long lifetime, long long age) {
    const long long until = static_cast<long long>(received) + lifetime - age;
    return until > 0 ? static_cast<time_t>(until) : 1;
}

// Statuses a heuristic lifetime may apply to, of those the cache keeps.
bool heuristically_cacheable(int code) { return code == 200; }

}  // namespace

// The lifetime the stored head gives, on the cache clock; no current time
// enters here.
void CacheSection::head_derive_unlocked(CACHEMAP* cm) {
    cm->expires = cm->lm_expires = cm->last_modified = 0;
    cm->initial_age = 0;
    cm->directives = 0;
    cm->refused_by_cc = false;
    cm->stale_while_revalidate = cm->stale_if_error = -1;
    cm->derived_for = {true, cm->fetched, cm->lmfactor};
    HEADER& h = *cm->header;
    h.chunked = 0;
    const long long age = stored_age(h, cm->fetched);
    cm->initial_age = age;
    std::string value;
    // Expires counts from the response's Date, or from its arrival.
    const bool one_expires = single_field(h, "Expires", value);
    if (!one_expires || !value.empty()) {
        log_cache(QLOG_DEBUG | QLOG_CACHE, "file expires header: %s", value);
        const time_t t = one_expires ? http_date_parse(value) : -1;
        const time_t date = response_date(h);
        // An unreadable or repeated date means already expired.
        cm->expires = t > 0 ? lifetime_end(cm->fetched, t - (date > 0 ? date : cm->fetched), age) : 1;
    }
    if (single_field(h, "Last-Modified", value) && !value.empty()) {
        log_cache(QLOG_DEBUG | QLOG_CACHE, "file last-modified header: %s", value);
        const time_t t = http_date_parse(value);
        if (t > 0) cm->last_modified = t;
    }
    // Every Cache-Control line counts, not only the last.
    if (const std::string cc = header_values(h, "Cache-Control"); !cc.empty()) {
        log_cache(QLOG_DEBUG | QLOG_CACHE, "file cache-control header: %s", cc);
        long long max_age = -1, s_maxage = -1;
        directives_each(cc, [&](std::string_view name, std::string_view value, bool has_value) {
            long long n;
            if (iequals(name, "s-maxage") && seconds_parse(value, n)) {
                s_maxage = n;
                cm->directives |= CACHE_CC_S_MAXAGE;
            } else if (iequals(name, "max-age") && seconds_parse(value, n)) {
                max_age = n;
            } else if (iequals(name, "stale-while-revalidate") && seconds_parse(value, n)) {
                cm->stale_while_revalidate = n;
            } else if (iequals(name, "stale-if-error") && seconds_parse(value, n)) {
                cm->stale_if_error = n;
            } else if (iequals(name, "must-revalidate") || iequals(name, "proxy-revalidate")) {
                cm->directives |= CACHE_CC_MUST_REVALIDATE;
            } else if (iequals(name, "no-cache") || iequals(name, "no-store") || iequals(name, "private")) {
                if (!has_value || !iequals(name, "no-cache")) cm->directives |= CACHE_CC_NO_CACHE;
                cm->refused_by_cc = true;
            }
        });
        const long long lifetime = s_maxage >= 0 ? s_maxage : max_age;
        if (lifetime >= 0) cm->expires = lifetime_end(cm->fetched, lifetime, age);
    }
    if (cm->last_modified && cm->last_modified < cm->fetched && heuristically_cacheable(h.code)) {
        const unsigned long added = cm->lmfactor * static_cast<unsigned long>(cm->fetched - cm->last_modified) / 100;
        cm->lm_expires = lifetime_end(cm->fetched, static_cast<long long>(added), age);
        putlog(QLOG_DEBUG | QLOG_CACHE, "lmtime factor: %lu", added);
    }
}

void CacheSection::check_header_unlocked(CACHEMAP* cm, time_t now) {
    cm->flags &= ~CACHE_EXPIRED;
    if (!cm->header) {
        cm->expires = cm->lm_expires = cm->last_modified = 0;
        cm->initial_age = 0;
        cm->directives = 0;
        cm->flags |= CACHE_EXPIRED;
        return;
    }
    const CACHEMAP::Derivation& d = cm->derived_for;
    if (!d.valid || d.fetched != cm->fetched || d.lmfactor != cm->lmfactor) head_derive_unlocked(cm);
    if (cm->refused_by_cc) cm->flags |= CACHE_EXPIRED | CACHE_VIOLATION;
    if (!cm->expires && !cm->lm_expires) {
        cm->flags |= CACHE_EXPIRED;
        return;
    }
    // A lifetime that ends this very second is over.
    const bool fresh = cm->fetched + static_cast<time_t>(cm->max_age) >= now &&
                       (cm->expires == 0 || cm->expires > now) &&
                       (cm->lm_expires == 0 || cm->expires != 0 || cm->lm_expires > now) &&
                       (cm->last_modified == 0 || now >= cm->last_modified + static_cast<time_t>(cm->lm_min_age)) &&
                       (cm->expires != 0 || cm->fetched + static_cast<time_t>(cm->default_expiry) >= now);
    if (!fresh) cm->flags |= CACHE_EXPIRED;
}

void CacheSection::check_header(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    check_header_unlocked(cm, utc_time());
}

namespace {

// Directives of a response that forbid serving it stale.
constexpr unsigned NEVER_STALE = CACHE_CC_MUST_REVALIDATE | CACHE_CC_NO_CACHE | CACHE_CC_S_MAXAGE;

// The request's Cache-Control, or its Pragma: no-cache.
std::string request_cache_control(const HEADER& request) {
    std::string cc = header_values(request, "Cache-Control");
    if (cc.empty() && header_values(request, "Pragma").find("no-cache") != std::string::npos) cc = "no-cache";
    return cc;
}

// The end of an object's lifetime, 0 when it has none.
time_t lifetime_end_of(const CACHEMAP* cm) { return cm->expires ? cm->expires : cm->lm_expires; }

// Within `window` seconds past the end of the object's lifetime.
bool stale_within(const CACHEMAP* cm, long long window, time_t now) {
    const time_t end = lifetime_end_of(cm);
    return window >= 0 && end != 0 && static_cast<long long>(now) - end <= window;
}

// What the request's Cache-Control asks of a copy: to go to the origin
// whatever its freshness (`forced`), or to take it stale (`stale_allowed`).
struct Demands {
    bool forced = false, stale_allowed = false;
};

Demands request_demands(const CACHEMAP* cm, const HEADER& request, time_t now) {
    Demands d;
    const time_t expiry = lifetime_end_of(cm);
    const std::string cc = request_cache_control(request);
    if (!cc.empty()) log_cache(QLOG_DEBUG | QLOG_CACHE, "request cache-control header: %s", cc);
    directives_each(cc, [&](std::string_view name, std::string_view value, bool has_value) {
        long long n;
        if (iequals(name, "no-cache") || iequals(name, "no-store")) {
            d.forced = true;
        } else if (iequals(name, "max-age") && seconds_parse(value, n)) {
            if (cm->initial_age + std::max<long long>(now - cm->fetched, 0) > n) d.forced = true;
        } else if (iequals(name, "min-fresh") && seconds_parse(value, n)) {
            if (expiry < now + n) d.forced = true;
        } else if (iequals(name, "max-stale")) {
            if (!has_value) d.stale_allowed = true;
            else if (seconds_parse(value, n) && expiry && now - expiry <= n) d.stale_allowed = true;
        }
    });
    // Once stale, must-revalidate and no-cache objects are never taken
    // on the client's word.
    if (cm->directives & NEVER_STALE) d.stale_allowed = false;
    return d;
}

}  // namespace

bool CacheSection::check_unlocked(CACHEMAP* cm, const HEADER& request, time_t now) {
    bool revalidate = false;
    if (!(cm->flags & CACHE_PREFETCHED)) {
        const Demands d = request_demands(cm, request, now);
        revalidate = d.forced || ((cm->flags & CACHE_EXPIRED) && !d.stale_allowed);
    }
    if (revalidate) cm->flags |= CACHE_VALIDATE;
    return revalidate;
}

// Stale only by its age (the client asks nothing more), and within the
// stale-while-revalidate its origin gave it.
bool CacheSection::stale_while_revalidating_unlocked(CACHEMAP* cm, const HEADER& request, time_t now) {
    if ((cm->flags & (CACHE_PREFETCHED | CACHE_WRITING | CACHE_INVALID)) || !(cm->flags & CACHE_EXPIRED) ||
        (cm->directives & NEVER_STALE) || !stale_within(cm, cm->stale_while_revalidate, now))
        return false;
    return !request_demands(cm, request, now).forced;
}

CacheSection::RefreshClaim CacheSection::refresh_claim(CACHEMAP* cm, const HEADER& request, bool may_start) {
    SectionWriteLock hold(*this);
    if (!stale_while_revalidating_unlocked(cm, request, utc_time())) return RefreshClaim::none;
    if (cm->refreshing) return RefreshClaim::running;
    if (!may_start) return RefreshClaim::none;
    cm->refreshing = true;
    cm->users++;
    return RefreshClaim::claimed;
}

void CacheSection::refresh_release(CACHEMAP* cm) {
    {
        SectionWriteLock hold(*this);
        cm->refreshing = false;
    }
    cache_close(cm, false);
}

bool CacheSection::stale_if_error(CACHEMAP* cm, const HEADER& request) {
    SectionWriteLock hold(*this);
    if (cm->directives & NEVER_STALE) return false;
    long long window = cm->stale_if_error;
    directives_each(request_cache_control(request), [&](std::string_view name, std::string_view value, bool) {
        long long n;
        if (iequals(name, "stale-if-error") && seconds_parse(value, n)) window = std::max(window, n);
    });
    return stale_within(cm, window, utc_time());
}

bool CacheSection::check(CACHEMAP* cm, const HEADER& request) {
    SectionWriteLock hold(*this);
    return check_unlocked(cm, request, utc_time());
}

void CacheSection::check(const HEADER& request) {
    CACHEMAP* cm = request_open(nullptr, request, CACHE_OFFLINE);
    if (!cm) return;
    check(cm, request);
    cache_close(cm, false);
}

// ---- cacheability ----

bool CacheSection::cacheable(const HEADER& h) {
    if (h.type == HT_RESPONSE) {
        if ((h.code != 200 && h.code != 302) || !h.location.empty() || (h.flags & HDR_LENGTH_AND_ENCODING))
            return false;
        // A body without a length (chunked, or ended by the close) is
        // stored once it has come whole; only chunked framing is undone here.
        if (!h.transfer_encoding.empty()) return h.chunked && iequals(trim(h.transfer_encoding), "chunked");
        return !(h.flags & HDR_CONTENT_LENGTH) || h.content_length > 0;
    }
    // A Range request may be answered from a whole stored copy.
    return h.type == HT_ABSOLUTE && h.method == "GET" && h.authorization.empty() &&
           (h.username.empty() || h.username == "anonymous") && !(h.flags & HDR_AUTH) && key_storable(h.url);
}

bool CacheSection::key_storable(std::string_view key) {
    if (key.empty() || key.size() > KEY_MAX) return false;
    // The journal's separators; one pass over the key.
    return std::none_of(key.begin(), key.end(),
                        [](char ch) { return ch == '\t' || ch == '\r' || ch == '\n' || ch == '\0'; });
}

bool CacheSection::storable(const HEADER& request, const HEADER& response) {
    // The answer to a Range request is not the whole representation.
    if (!cacheable(request) || !cacheable(response) || !request.range.empty()) return false;
    bool shared = false, refused = false;
    directives_each(header_values(response, "Cache-Control"), [&](std::string_view name, std::string_view,
                                                                  bool has_value) {
        if (iequals(name, "no-store") || iequals(name, "private")) refused = true;
        else if (iequals(name, "no-cache") && has_value) refused = true;
        else if (iequals(name, "public") || iequals(name, "s-maxage")) shared = true;
    });
    if (refused || header_has(response, "Set-Cookie") || header_has(response, "Set-Cookie2")) return false;
    const std::vector<std::string> varied = vary_fields(response);
    // Vary: * matches no later request.
    if (std::find(varied.begin(), varied.end(), "*") != varied.end() || varied.size() > VARY_FIELDS_MAX)
        return false;
    if (header_has(request, "Cookie") && !shared) return false;
    return key_storable(store_key(request, response));
}

bool CacheSection::reusable(const HEADER& response) {
    if (header_has(response, "ETag") || header_has(response, "Last-Modified") || header_has(response, "Expires"))
        return true;
    bool lifetime = false;
    directives_each(header_values(response, "Cache-Control"), [&](std::string_view name, std::string_view,
                                                                  bool) {
        if (iequals(name, "max-age") || iequals(name, "s-maxage")) lifetime = true;
    });
    return lifetime;
}

// ---- variants (Vary) ----

std::vector<std::string> vary_fields(const HEADER& response) {
    std::vector<std::string> fields;
    for (const HTTP_HEADER& line : response.headers) {
        if (!iequals(line.name, "Vary")) continue;
        for (const std::string& part : string_break(line.value, ',')) {
            std::string name(trim(part));
            if (name.empty()) continue;
            for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            fields.push_back(std::move(name));
        }
    }
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    return fields;
}

namespace {

constexpr std::string_view VARY_MARK = " vary=";

// The codings the proxy itself turns into what the client accepts.
bool coding_handled_here(std::string_view coding) {
    return coding.empty() || iequals(coding, "gzip") || iequals(coding, "x-gzip") || iequals(coding, "deflate");
}

// A request field's value for the key: every line, each list member
// trimmed, joined by ","; absent and empty differ.
std::string varied_value(const HEADER& request, std::string_view name) {
    bool present = false;
    std::string out;
    for (const HTTP_HEADER& line : request.headers) {
        if (!iequals(line.name, name)) continue;
        present = true;
        for (const std::string& part : string_break(line.value, ',')) {
            if (!out.empty()) out += ',';
            out += trim(part);
        }
    }
    return present ? "=" + out : "!";
}

}  // namespace

// "<url> vary=<fields>;<md5 of the fields' values>": the values are hashed
// so that what a client sent (cookies, say) never lies in a journal.
std::string variant_key(std::string_view url, const std::vector<std::string>& fields, const HEADER& request) {
    if (fields.empty()) return std::string(url);
    std::string names, values;
    for (const std::string& field : fields) {
        if (!names.empty()) names += ',';
        names += field;
        values += field + varied_value(request, field) + '\n';
    }
    return std::string(url) + std::string(VARY_MARK) + names + ";" + md5_string(values);
}

bool variant_key_split(std::string_view key, std::string_view& url, std::vector<std::string>& fields) {
    const size_t mark = key.find(VARY_MARK);
    if (mark == std::string_view::npos) return false;
    url = key.substr(0, mark);
    std::string_view names = key.substr(mark + VARY_MARK.size());
    names = names.substr(0, names.find(';'));
    fields.clear();
    for (const std::string& name : string_break(names, ',')) fields.push_back(name);
    return true;
}

std::string CacheSection::store_key(const HEADER& request, const HEADER& response) {
    std::vector<std::string> fields = vary_fields(response);
    // Accept-Encoding is met by decoding or compressing here, as long as the
    // stored coding is one the proxy handles.
    if (coding_handled_here(response.content_encoding))
        std::erase(fields, std::string("accept-encoding"));
    return variant_key(request.url, fields, request);
}

std::string CacheSection::request_key(const HEADER& request) {
    SectionWriteLock hold(*this);
    return request_key_unlocked(request);
}

std::string CacheSection::request_key_unlocked(const HEADER& request) const {
    auto it = vary_index.find(request.url);
    return it == vary_index.end() ? request.url : variant_key(request.url, it->second, request);
}

// A new object's key tells which fields its URL's responses vary on now.
// Copies stored under other fields could never be found again: they go.
void CacheSection::vary_note_unlocked(std::string_view key, bool from_journal) {
    std::string_view url;
    std::vector<std::string> fields;
    const bool variant = variant_key_split(key, url, fields);
    if (!variant) url = key;
    auto it = vary_index.find(url);
    if (from_journal) {
        if (variant) vary_index[std::string(url)] = std::move(fields);
        return;
    }
    const bool changed = variant ? it == vary_index.end() || it->second != fields : it != vary_index.end();
    if (!changed) return;
    if (it != vary_index.end()) variants_drop_unlocked(url, key);
    if (variant) {
        vary_index[std::string(url)] = std::move(fields);
        // The URL's plain copy is shadowed by its variants from now on.
        if (CACHEMAP* plain = lookup_unlocked(url); plain && plain->users == 0) invalidate_unlocked(plain);
    } else {
        vary_index.erase(std::string(url));
    }
}

// Invalidates every variant of a URL but the one named `keep`.
void CacheSection::variants_drop_unlocked(std::string_view url, std::string_view keep) {
    const std::string prefix = std::string(url) + std::string(VARY_MARK);
    std::vector<CACHEMAP*> doomed;
    for (const auto& [key, cm] : table)
        if (key.starts_with(prefix) && key != keep) doomed.push_back(cm);
    for (CACHEMAP* cm : doomed) drop_unlocked(cm);
}

// ---- references ----

std::string same_origin_url(const HEADER& request, std::string_view reference) {
    reference = trim(reference);
    reference = reference.substr(0, reference.find('#'));
    if (reference.empty()) return {};
    std::string path;
    if (reference.starts_with("//")) {
        return same_origin_url(request, request.proto + ":" + std::string(reference));
    } else if (const size_t colon = reference.find("://");
               colon != std::string_view::npos && reference.find_first_of("/?") > colon) {
        std::optional<URL> url = url_parse(reference);
        if (!url || url->user || !iequals(url->proto, request.proto) || !iequals(url->host, request.host) ||
            url->port != static_cast<int>(request.port))
            return {};
        path = url->file;
    } else if (reference.front() == '/') {
        path = reference;
    } else {
        // Relative to the directory of the request's path.
        std::string_view base = std::string_view(request.file).substr(0, request.file.find('?'));
        path = std::string(base.substr(0, base.rfind('/') + 1)) + std::string(reference);
    }
    const size_t query = path.find('?');
    std::string resolved = resolve_path(std::string_view(path).substr(0, query));
    if (query != std::string::npos) resolved += path.substr(query);
    return request.proto + "://" + request.host + ":" + std::to_string(request.port) + resolved;
}

// ---- validators ----

namespace {

// An entity-tag without its weakness mark.
std::string_view opaque_tag(std::string_view tag) {
    tag = trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

// The members of an entity-tag list; commas inside quotes do not split.
std::vector<std::string_view> etag_list(std::string_view list) {
    std::vector<std::string_view> tags;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] == '"') quoted = !quoted;
        if (i == list.size() || (list[i] == ',' && !quoted)) {
            if (std::string_view tag = trim(list.substr(start, i - start)); !tag.empty()) tags.push_back(tag);
            start = i + 1;
        }
    }
    return tags;
}

}  // namespace

bool etag_weak_match(std::string_view a, std::string_view b) {
    std::string_view x = opaque_tag(a), y = opaque_tag(b);
    return !x.empty() && x == y;
}

bool cache_not_modified(std::string_view if_none_match, std::string_view if_modified_since, const HEADER& stored,
                        time_t stored_at, time_t now) {
    if (stored.code != 200) return false;
    if (!trim(if_none_match).empty()) {
        std::string etag;
        if (!single_field(stored, "ETag", etag)) etag.clear();
        for (std::string_view tag : etag_list(if_none_match))
            if (tag == "*" || etag_weak_match(tag, etag)) return true;
        return false;
    }
    if (trim(if_modified_since).empty()) return false;
    const time_t since = http_date_parse(if_modified_since);
    // A date in the future is no date at all.
    if (since < 0 || since > now) return false;
    std::string value;
    time_t modified = -1;
    if (single_field(stored, "Last-Modified", value) && !value.empty()) modified = http_date_parse(value);
    if (modified < 0) modified = response_date(stored);
    if (modified < 0) modified = stored_at;
    return modified <= since;
}

std::optional<std::vector<ByteRange>> byte_ranges_parse(std::string_view range, unsigned long length) {
    range = trim(range);
    const size_t eq = range.find('=');
    if (eq == std::string_view::npos || !iequals(trim(range.substr(0, eq)), "bytes")) return std::nullopt;
    std::vector<ByteRange> ranges;
    size_t specs = 0;
    for (const std::string& part : string_break(range.substr(eq + 1), ',')) {
        std::string_view spec = trim(part);
        if (spec.empty()) continue;
        if (++specs > RANGES_MAX) return std::nullopt;
        const size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        long long first = 0, last = 0;
        if (dash == 0) {
            // The last n bytes.
            if (!seconds_parse(spec.substr(1), last)) return std::nullopt;
            const unsigned long n = static_cast<unsigned long>(last);
            if (n > 0 && length > 0) ranges.push_back({length - std::min(n, length), length - 1});
            continue;
        }
        if (!seconds_parse(spec.substr(0, dash), first)) return std::nullopt;
        unsigned long end = length - 1;
        if (dash + 1 < spec.size()) {
            if (!seconds_parse(spec.substr(dash + 1), last) || last < first) return std::nullopt;
            end = std::min(static_cast<unsigned long>(last), length - 1);
        }
        if (static_cast<unsigned long>(first) < length) ranges.push_back({static_cast<unsigned long>(first), end});
    }
    if (specs == 0) return std::nullopt;
    return ranges;
}

bool if_range_holds(std::string_view if_range, const HEADER& stored) {
    if_range = trim(if_range);
    if (if_range.empty()) return true;
    std::string value;
    if (if_range.front() == '"' || if_range.starts_with("W/")) {
        // Strong comparison: neither tag may be weak.
        for (const HTTP_HEADER& line : stored.headers)
            if (iequals(line.name, "ETag")) value = line.value;
        return !if_range.starts_with("W/") && !value.starts_with("W/") && value == if_range;
    }
    const time_t date = http_date_parse(if_range);
    return date > 0 && !stored.last_modified.empty() && http_date_parse(stored.last_modified) == date;
}

bool not_modified_selects(const HEADER& stored, const HEADER& not_modified) {
    std::string fresh, kept;
    if (!single_field(not_modified, "ETag", fresh) || fresh.empty()) return true;
    return single_field(stored, "ETag", kept) && etag_weak_match(fresh, kept);
}

// ---- reading ----

namespace {

// One piece of a body, as a chunk when the body is framed so.
bool piece_write(Socket* s, const char* data, unsigned long n, bool chunked) {
    if (!chunked) return s->Write(data, static_cast<long>(n)) >= 0;
    char size[32];
    const int k = snprintf(size, sizeof size, "%lx\r\n", n);
    return s->Write(size, k) >= 0 && s->Write(data, static_cast<long>(n)) >= 0 && s->Write("\r\n", 2) >= 0;
}

}  // namespace

long CacheSection::send(CACHEMAP* cm, CONNECTION_T* c, int side, const PieceCheck& check, bool chunked, bool* whole) {
    Socket* s = side == 0 ? c->client.get() : c->server.get();
    if (whole) *whole = false;
    if (!s) return 0;
    s->NoDelay(true);
    long sent = 0;
    bool all = false;
    write_lock();
    if (cm->flags & CACHE_WRITING) {
        putlog(QLOG_DEBUG | QLOG_CACHE, "sending file while being written");
        std::unique_ptr<char[]> step(new char[STREAM_STEP]);
        // Counted in the body: a head whose length is settled at the end
        // moves the body.
        unsigned long done = 0;
        for (;;) {
            const unsigned long at = cm->body_offset + done;
            if (at < cm->size) {
                const unsigned long n = std::min(STREAM_STEP, cm->size - at);
                memcpy(step.get(), cm->data + at, n);
                done += n;
                unlock();
                // The check runs on the copy, outside the lock.
                if (check && !check(std::string_view(step.get(), n))) {
                    write_lock();
                    break;
                }
                const bool w = piece_write(s, step.get(), n, chunked);
                if (w) sent += static_cast<long>(n);
                write_lock();
                if (!w || s->closed) break;
                continue;
            }
            if (!(cm->flags & CACHE_WRITING)) {
                all = cm->complete;
                break;
            }
            writer_wait(*this, cm);
        }
        unlock();
    } else {
        const char* data = cm->data;
        const unsigned long start = cm->body_offset, end = cm->size;
        // Abandoned before this reader came to it: what there is goes, but
        // not as the whole.
        const bool complete = cm->complete;
        unlock();
        // The object is pinned: its bytes stay while this request uses it.
        all = true;
        if (data && end > start) {
            const unsigned long n = end - start;
            all = (!check || check(std::string_view(data + start, n))) && piece_write(s, data + start, n, chunked);
            if (all) sent = static_cast<long>(n);
        }
        all = all && complete;
    }
    if (all && chunked) all = s->Write("0\r\n\r\n", 5) >= 0;
    if (whole) *whole = all;
    s->Flush();
    return sent;
}

long CacheSection::send_part(CACHEMAP* cm, CONNECTION_T* c, unsigned long offset, unsigned long length) {
    Socket* s = c->client.get();
    if (!s) return -1;
    const char* data = nullptr;
    unsigned long start = 0, end = 0;
    {
        SectionWriteLock hold(*this);
        if (cm->flags & CACHE_WRITING) return -1;
        data = cm->data;
        start = cm->body_offset + offset;
        end = cm->size;
    }
    // The object is pinned and complete: its bytes stay put.
    if (!data || start > end || length > end - start) return -1;
    return s->Write(data + start, static_cast<long>(length)) < 0 ? -1 : static_cast<long>(length);
}

std::unique_ptr<Filebuf> CacheSection::read_filebuf(CACHEMAP* cm) {
    auto fb = std::make_unique<Filebuf>();
    SectionWriteLock hold(*this);
    while ((cm->flags & CACHE_WRITING) && !(cm->flags & CACHE_INVALID)) writer_wait(*this, cm);
    if (!cm->complete) return nullptr;
    if (cm->data && cm->size > cm->body_offset) fb->Add(cm->data + cm->body_offset, cm->size - cm->body_offset);
    return fb;
}

void CacheSection::send_status(CONNECTION_T* c, CACHEMAP* cm) {
    unsigned long transferred = 0;
    time_t fetched = 0;
    std::string size = "0";
    {
        SectionWriteLock hold(*this);
        transferred = cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
        fetched = cm->fetched;
        if (cm->header && (cm->header->flags & HDR_CONTENT_LENGTH)) size = std::to_string(cm->header->content_length);
    }
    for (const char* name : {"TRANSFERRED", "MTIME", "SIZE"}) c->variables.erase(name);
    c->variables["TRANSFERRED"] = std::to_string(transferred);
    c->variables["MTIME"] = std::to_string(fetched);
    c->variables["SIZE"] = size;
    send_template(c, "downloading", 200);
}

void CacheSection::validated(CACHEMAP* cm, const HEADER* not_modified) {
    SectionWriteLock hold(*this);
    cm->flags &= ~CACHE_VALIDATE;
    // A 304 that names another representation says nothing about this one:
    // the copy answers this once but is not freshened.
    if (not_modified && cm->header && !not_modified_selects(*cm->header, *not_modified)) return;
    cm->flags &= ~CACHE_EXPIRED;
    if (not_modified && cm->header) header_refresh(cm, *not_modified);
    touch_unlocked(cm, true);
    check_header_unlocked(cm, cm->fetched);
}

// A 304's end-to-end lines replace the stored ones of the same names,
// except those that describe the stored body itself; its Age and Date (or
// none) replace the stored ones, since the copy is as old as that answer.
void CacheSection::header_refresh(CACHEMAP* cm, const HEADER& update) {
    static const char* const kept[] = {
        "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
        "Upgrade", "Content-Encoding", "Content-Range", "Content-MD5", "Set-Cookie", "Set-Cookie2",
        "Proxy-Authenticate", "Proxy-Authentication-Info", "Proxy-Authorization"};
    auto is_kept = [&](std::string_view name) {
        for (const char* k : kept)
            if (iequals(name, k)) return true;
        return false;
    };
    // Lines held back from sending are either kept in a field of their own
    // or were named in the 304's Connection field, for that hop only.
    HEADER probe;
    auto usable = [&](const HTTP_HEADER& line) {
        return !is_kept(line.name) && (line.send == 1 || header_dedicated_field(probe, line.name) != nullptr);
    };
    const HEADER& old = *cm->header;
    std::vector<const HTTP_HEADER*> lines;
    for (const HTTP_HEADER& line : old.headers) {
        bool replaced = iequals(line.name, "Age") || iequals(line.name, "Date");
        if (!is_kept(line.name))
            for (const HTTP_HEADER& fresh : update.headers)
                if (usable(fresh) && iequals(fresh.name, line.name)) replaced = true;
        if (!replaced) lines.push_back(&line);
    }
    for (const HTTP_HEADER& fresh : update.headers)
        if (usable(fresh)) lines.push_back(&fresh);
    std::string text = "HTTP/1." + std::string(old.version >= 2 ? "1 " : "0 ") + std::to_string(old.code) + " " +
                       std::string(status_reason(old)) + "\r\n";
    for (const HTTP_HEADER* line : lines) text += line->name + ": " + line->value + "\r\n";
    text += "\r\n";
    if (auto parsed = http_header_parse_response(text)) {
        parsed->content_length = old.content_length;
        parsed->flags |= HDR_CONTENT_LENGTH;
        head_replace(cm, std::move(parsed));
    }
}

// Every replacement of the parsed head goes through here: the served parse
// belongs to the text of the head it replaces.
void CacheSection::head_replace(CACHEMAP* cm, std::unique_ptr<HEADER> head) {
    cm->header = std::move(head);
    cm->served_head.reset();
    cm->derived_for.valid = false;
}

// ---- accessors ----

unsigned CacheSection::flag_get(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->flags;
}

void CacheSection::flag_set(CACHEMAP* cm, unsigned bits) {
    SectionWriteLock hold(*this);
    cm->flags |= bits;
}

void CacheSection::flag_unset(CACHEMAP* cm, unsigned bits) {
    SectionWriteLock hold(*this);
    cm->flags &= ~bits;
}

time_t CacheSection::get_mtime(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->fetched;
}

time_t CacheSection::get_lmtime(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->last_modified;
}

unsigned long CacheSection::get_cachemap_size(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
}

std::string CacheSection::cachemap_headers(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return stored_head_unlocked(cm);
}

// The stored head as text: rebuilt from the parsed head (a 304 may have
// refreshed it), else the stored bytes.
std::string CacheSection::stored_head_unlocked(CACHEMAP* cm) {
    if (cm->header && !cm->header->raw.empty()) {
        std::string_view raw = cm->header->raw;
        std::string text(raw);
        if (!detect_end_of_headers(text)) text += "\r\n";
        return text;
    }
    if (cm->data && cm->body_offset <= cm->size) return std::string(cm->data, cm->body_offset);
    return {};
}

std::unique_ptr<HEADER> CacheSection::stored_response(CACHEMAP* cm, std::optional<std::string_view> text) {
    std::shared_ptr<const HEADER> parsed;
    {
        SectionWriteLock hold(*this);
        if (!cm->served_head) {
            const std::string stored = stored_head_unlocked(cm);
            if (stored.empty()) return nullptr;
            cm->served_head = http_header_parse_response(stored);
        }
        parsed = cm->served_head;
    }
    // The parse keeps the whole head it read as its raw text.
    if (!parsed || (text && parsed->raw != *text)) return nullptr;
    return std::make_unique<HEADER>(*parsed);
}

std::string CacheSection::get_etag(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->header ? header_values(*cm->header, "ETag") : std::string();
}

long long CacheSection::current_age(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->initial_age + std::max<long long>(utc_time() - cm->fetched, 0);
}

unsigned CacheSection::get_directives(CACHEMAP* cm) {
    SectionWriteLock hold(*this);
    return cm->directives;
}

bool CacheSection::exists(std::string_view key) {
    SectionWriteLock hold(*this);
    return lookup_unlocked(key) != nullptr;
}

int CacheSection::mem_objects_get() {
    SectionWriteLock hold(*this);
    return mem_objects;
}

uint64_t CacheSection::mem_bytes_get() {
    SectionWriteLock hold(*this);
    return mem_bytes;
}

size_t CacheSection::object_count() {
    SectionWriteLock hold(*this);
    return table.size();
}

// ---- cleaning ----

void CacheSection::clean() {
    SectionWriteLock hold(*this);
    clean_unlocked(utc_time());
}

void CacheSection::clean_unlocked(time_t now) {
    if (cleaning) return;
    if (now - last_clean < static_cast<time_t>(clean_interval)) {
        if (warning_state == 0) {
            for (const auto& rule : stores->rules()) {
                const auto& store = static_cast<const Store&>(*rule);
                if (!store.usable() || !store.over_size()) continue;
                putlog(QLOG_WARNING | QLOG_CACHE, "disk store: %s, entries: %ld entries, bytes: %llu, used: %u%%",
                       store.directory.c_str(), store.entries, static_cast<unsigned long long>(store.bytes),
                       store.percent_used());
                putlog(QLOG_WARNING | QLOG_CACHE, "disk store %s is underdimensioned, please consider increasing it",
                       store.directory.c_str());
                warning_state = 1;
            }
        }
        if (warning_state != 1 && (mem_bytes > memory_size || mem_objects >= CACHE_MAX_MEMENTRIES)) {
            putlog(QLOG_WARNING | QLOG_CACHE,
                   "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for next %d seconds",
                   mem_objects, static_cast<size_t>(mem_bytes), memory_size, memory_free_extra,
                   static_cast<int>(clean_interval - (now - last_clean)));
            putlog(QLOG_WARNING | QLOG_CACHE,
                   "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system has more "
                   "free memory - increase Memory cache size, else increase Memory free extra",
                   memory_size, memory_free_extra);
            warning_state = 1;
        }
        return;
    }
    cleaning = true;
    putlog(QLOG_CACHE, "cleaning triggered");
    time_t oldest = 0, newest = 0;
    bool any = false;
    for (const auto& [key, cm] : table) {
        if (cm->users > 0) continue;
        if (!any || cm->accessed < oldest) oldest = cm->accessed;
        if (!any || cm->accessed > newest) newest = cm->accessed;
        any = true;
    }
    if (!any) {
        putlog(QLOG_WARNING | QLOG_CACHE, "no new objects to clean");
        last_clean = now;
        cleaning = false;
        return;
    }
    clean_stores_unlocked();
    auto stores_over = [this] {
        for (const auto& rule : stores->rules()) {
            const auto& store = static_cast<const Store&>(*rule);
            if (store.usable() && store.bytes > store.clean_target) return true;
        }
        return false;
    };
    putlog(QLOG_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%", mem_objects,
           static_cast<unsigned>(mem_bytes), memory_size ? static_cast<unsigned>(mem_bytes * 100 / memory_size) : 0);
    const uint64_t target =
        memory_over() ? (memory_size > memory_free_extra ? memory_size - memory_free_extra : 0) : memory_size;
    const int limit = mem_objects >= CACHE_MAX_MEMENTRIES - 500 ? 500 : CACHE_MAX_MEMENTRIES;
    const time_t step = (newest - oldest) / 128 + 1;
    std::vector<CACHEMAP*> doomed;
    for (time_t threshold = oldest + step;; threshold += step) {
        const bool last = threshold >= newest;
        if (last) threshold = newest;
        for (auto it = table.begin(); it != table.end();) {
            CACHEMAP* cm = it->second;
            ++it;
            if (cm->users > 0) continue;
            if (cm->flags & CACHE_DISCARD) {
                if (now - cm->fetched > CACHE_DISCARD_AGE) remove_unlocked(cm);
                continue;
            }
            if (cm->accessed > threshold) continue;
            if (cm->flags & CACHE_DISK) {
                QR_ASSERT(cm->store != nullptr);
                if (cm->store->clean_target < cm->store->bytes) {
                    remove_unlocked(cm);
                    continue;
                }
                cm->store->diskfull = false;
            }
            if ((cm->flags & CACHE_MEM) && (mem_bytes > target || mem_objects > limit)) {
                // A disk object stays on disk and is mapped again when asked for.
                if (cm->flags & CACHE_DISK)
                    mem_delete(cm);
                else
                    remove_unlocked(cm);
            }
        }
        last_clean = threshold;
        if (last || (mem_bytes <= target && mem_objects <= limit && !stores_over())) break;
    }
    last_clean = std::max(last_clean, now);
    putlog(QLOG_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%", mem_objects,
           static_cast<unsigned>(mem_bytes), memory_size ? static_cast<unsigned>(mem_bytes * 100 / memory_size) : 0);
    for (const auto& rule : stores->rules()) {
        const auto& store = static_cast<const Store&>(*rule);
        if (store.directory.empty()) continue;
        putlog(QLOG_CACHE, "after cleaning: disk store: %s, entries: %ld entries, bytes: %llu, used: %u%%, diskfull: %d",
               store.directory.c_str(), store.entries, static_cast<unsigned long long>(store.bytes),
               store.percent_used(), store.diskfull ? 1 : 0);
    }
    if (memory_over()) {
        putlog(QLOG_WARNING | QLOG_CACHE, "memory cache: underdimensioned, please consider increasing memory cache size");
        warning_state = 2;
    } else {
        warning_state = 0;
    }
    cleaning = false;
}

void CacheSection::clean_stores_unlocked() {
    constexpr uint64_t MIN_FREE = 10000000;
    for (const auto& rule : stores->rules()) {
        auto& store = static_cast<Store&>(*rule);
        if (store.directory.empty()) continue;
        putlog(QLOG_CACHE, "before cleaning: disk store: %s, entries: %ld entries, bytes: %llu, used: %u%%, diskfull: %d",
               store.directory.c_str(), store.entries, static_cast<unsigned long long>(store.bytes),
               store.percent_used(), store.diskfull ? 1 : 0);
        if (!store.diskfull && !store.over_size())
            store.clean_target = store.size;
        else  // frees free_extra, and at least 10 MB
            store.clean_target = store.bytes - std::min(store.bytes, std::max(store.free_extra, MIN_FREE));
    }
}

void CacheSection::graceful_exit() {
    // Nothing to leave in order without disk stores: a memory-only cache
    // stops silently.
    if (!any_store_in_use.load() && unlinks.pending() == 0) return;
    putlog(QLOG_CACHE, "starting graceful exit");
    unlinks.drain();
    // A stop from inside a cache operation (a failed assertion) must not
    // wait for itself: the appended journals are current anyway.
    if (!timed_write_lock(5)) {
        putlog(QLOG_CACHE | QLOG_WARNING, "cache busy, journals left as appended");
        return;
    }
    for (const auto& rule : stores->rules()) {
        auto& store = static_cast<Store&>(*rule);
        if (store.usable() && store.journal_fd >= 0) journal_rewrite(store, true);
    }
    unlock();
    putlog(QLOG_CACHE, "graceful exit done");
}

void* CacheSection::unlink_thread(void*) {
    if (cache_section) cache_section->unlinks.run();
    return nullptr;
}

// ---- disk stores ----

namespace {

JournalEntry journal_entry_of(const CACHEMAP& cm) {
    JournalEntry e;
    e.flags = static_cast<int>(cm.flags);
    e.key = cm.key;
    e.size = cm.size;
    e.fetched = cm.fetched;
    e.accessed = cm.accessed;
    e.has_refresh = true;
    e.lm_min_age = cm.lm_min_age;
    e.max_age = cm.max_age;
    e.default_expiry = cm.default_expiry;
    e.lmfactor = cm.lmfactor;
    e.has_checksum = true;
    e.checksum = cm.checksum.empty() ? "0" : cm.checksum;
    return e;
}

// The final state a journal line may leave an object in.
bool journal_state_valid(unsigned flags) {
    return (flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD)) == CACHE_DISK;
}

}  // namespace

int CacheSection::store_file_create(CACHEMAP* cm) {
    Store& store = *cm->store;
    const std::string directory = store_subdirectory(store.directory, cm->key);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        if (store_no_room_error(errno))
            store.diskfull = true;
        else
            putlog(QLOG_ERROR | QLOG_CACHE, "store: %s: failed to create cache directory structure",
                   store.directory.c_str());
    }
    const std::string path = store_filename(store.directory, cm->key);
    unlinks.withdraw(path);
    // A reader may still map the file of an older copy of this key: the new
    // copy gets an inode of its own instead of truncating that one.
    unlink(path.c_str());
    cm->fd = s_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (cm->fd < 0) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_CACHE, "%s [%d:%s]", path.c_str(), err, strerror(err));
        if (store_no_room_error(err)) {
            store_out_of_room(store, 0, err, utc_time());
            return -1;
        }
        cm->store = nullptr;
        return 0;
    }
    cm->flags |= CACHE_DISK;
    store.entries++;
    if (journal_append(cm)) return 1;
    // An object its journal does not name would be lost at the next start
    // at best: it is not stored there.
    const int err = errno;
    close(cm->fd);
    cm->fd = -1;
    unlink(path.c_str());
    cm->flags &= ~CACHE_DISK;
    store.entries--;
    if (store_no_room_error(err)) {
        store_out_of_room(store, 0, err, utc_time());
        return -1;
    }
    cm->store = nullptr;
    return 0;
}

bool CacheSection::store_file_map(CACHEMAP* cm) {
    if (!cm->store || !(cm->flags & CACHE_DISK)) return false;
    QR_ASSERT(!(cm->flags & CACHE_MEM));
    QR_ASSERT(cm->fd < 0);
    QR_ASSERT(cm->users == 0);
    const std::string path = store_filename(cm->store->directory, cm->key);
    FileMapping file = FileMapping::open(path, cm->size);
    switch (file.outcome) {
    case FileMapping::OPEN_FAILED:
        putlog(QLOG_ERROR | QLOG_CACHE, "failed to open cache file: %s", path.c_str());
        return false;
    case FileMapping::LENGTH_DIFFERS:
        // Never served short: the object is fetched again.
        putlog(QLOG_ERROR | QLOG_CACHE, "file meta information didn't match journaled data");
        putlog(QLOG_DEBUG | QLOG_CACHE, "%s: %zu bytes, journal %zu", path.c_str(), file.file_length,
               static_cast<size_t>(cm->size));
        return false;
    case FileMapping::MAPPING_FAILED:
        putlog(QLOG_ERROR | QLOG_CACHE,
               "%s: [system: mmap:%d:%s] unable to create memory map memory: %d objects, %lu bytes, "
               "Memory cache size: %u bytes, Memory free extra: %u bytes",
               cm->key.c_str(), file.error, strerror(file.error), mem_objects, static_cast<unsigned long>(mem_bytes),
               memory_size, memory_free_extra);
        return false;
    case FileMapping::MAPPED:
        break;
    }
    cm->fetched = file.mtime + gmtoffset;
    cm->accessed = file.atime + gmtoffset;
    cm->mapped = file.length();
    cm->data = reinterpret_cast<char*>(file.release());
    cm->flags |= CACHE_MEM;
    mem_objects++;
    mem_bytes += cm->mapped;
    perf_cache_mmap_created();
    if (madvise(cm->data, cm->mapped, MADV_WILLNEED) != 0)
        putlog(QLOG_CACHE, "%s: [system: madvise:%d:%s] unable to create memory map", cm->key.c_str(), errno,
               strerror(errno));
    return checksum_verified(cm);
}

bool CacheSection::checksum_verified(CACHEMAP* cm) {
    if (!cm->store || !cm->store->verify || (cm->flags & CACHE_WRITING) || !cm->data) return true;
    std::string got = checksum_compute(cm->data, cm->size);
    if (checksum_absent(cm->checksum)) {
        cm->checksum = std::move(got);
        return true;
    }
    if (got == cm->checksum) return true;
    putlog(QLOG_ERROR | QLOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", cm->checksum.c_str(),
           got.c_str());
    return false;
}

void CacheSection::store_file_delete(CACHEMAP* cm) {
    if (!cm->store || !(cm->flags & CACHE_DISK)) return;
    Store& store = *cm->store;
    // A newer copy of the key owns the path (and the journal line) now.
    CACHEMAP* current = lookup_unlocked(cm->key);
    if (current == nullptr || current == cm) {
        putlog(QLOG_DEBUG | QLOG_CACHE, "unlinking: %s", cm->key.c_str());
        cm->flags |= CACHE_INVALID;
        journal_append(cm);
        unlinks.add(store_filename(store.directory, cm->key));
    }
    if (cm->fd >= 0) close(cm->fd);
    cm->fd = -1;
    store.entries -= store.entries > 0 ? 1 : 0;
    store.bytes -= std::min<uint64_t>(store.bytes, cm->size);
    cm->flags &= ~CACHE_DISK;
}

bool CacheSection::journal_append(CACHEMAP* cm) {
    if (!cm->store || !(cm->flags & CACHE_DISK)) return true;
    CACHEMAP* current = lookup_unlocked(cm->key);
    if (current != nullptr && current != cm) return true;
    // A line that is not written leaves the object's last line in force: one
    // that was still being written is dropped at the next start.
    switch (journal_add(*cm->store, journal_entry_of(*cm), journal_limit)) {
    case JournalAdd::Failed:
        if (store_no_room_error(errno)) {
            const int err = errno;
            store_out_of_room(*cm->store, 0, err, utc_time());
            errno = err;
        }
        return false;
    case JournalAdd::RewriteDue: journal_rewrite(*cm->store, false); break;
    case JournalAdd::Written: break;
    }
    return true;
}

void CacheSection::journal_rewrite(Store& store, bool force) {
    const time_t now = utc_time();
    // Checked before the table is walked: appends keep asking until allowed.
    if (!force && !journal_rewrite_allowed(store, now)) return;
    std::vector<JournalEntry> lines;
    for (const auto& [key, cm] : table)
        if (cm->store == &store && (cm->flags & CACHE_DISK)) lines.push_back(journal_entry_of(*cm));
    journal_write(store, lines, now, force);
}

void CacheSection::stores_reattach(const std::unordered_map<const Store*, Store*>& replaced) {
    for (auto it = table.begin(); it != table.end();) {
        CACHEMAP* cm = it->second;
        ++it;
        if (!cm->store) continue;
        auto found = replaced.find(cm->store);
        if (found != replaced.end() && found->second->usable()) {
            cm->store = found->second;
            continue;
        }
        // The file stays for whoever uses the store next; this process
        // keeps the object only while it is mapped.
        cm->store = nullptr;
        cm->flags &= ~CACHE_DISK;
        if (!(cm->flags & CACHE_MEM) && cm->users == 0) remove_unlocked(cm);
    }
}

void CacheSection::journal_apply(Store& store, const JournalEntry& line) {
    if (!key_storable(line.key)) return;
    CACHEMAP* cm = lookup_unlocked(line.key);
    if (cm && cm->users > 0) return;
    if (cm && cm->store && cm->store != &store && line.fetched <= cm->fetched) return;
    if (!cm) {
        cm = cachemap_new(line.key);
        table.emplace(cm->key, cm);
        vary_note_unlocked(cm->key, true);
    } else if (cm->store != &store && (cm->flags & CACHE_MEM)) {
        mem_delete(cm);  // another copy: the file of this store is the one kept
    }
    cm->store = &store;
    cm->complete = true;  // a line that leaves it being written removes it below
    // A mapped copy keeps the length of its mapping.
    if (!(cm->flags & CACHE_MEM)) cm->size = line.size;
    cm->fetched = line.fetched;
    cm->accessed = line.accessed;
    const unsigned own = CACHE_HAS_COND | CACHE_MEM;
    cm->flags = (static_cast<unsigned>(line.flags) & ~own) | (cm->flags & own);
    if (line.has_refresh) {
        cm->lm_min_age = line.lm_min_age;
        cm->max_age = line.max_age;
        cm->default_expiry = line.default_expiry;
        cm->lmfactor = line.lmfactor;
    } else {
        select_refresh(nullptr, cm);
    }
    if (line.has_checksum) cm->checksum = line.checksum;
}

void CacheSection::store_load(Store& store) {
    store.journal_close();
    store.counters_reset();
    std::vector<JournalEntry> lines;
    const JournalSource source = journal_read(store.directory, lines);
    for (const JournalEntry& line : journal_latest(std::move(lines))) journal_apply(store, line);
    std::vector<std::string> kept;
    const unsigned transient = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM |
                               CACHE_BUFFERWAIT;
    for (auto it = table.begin(); it != table.end();) {
        CACHEMAP* cm = it->second;
        ++it;
        if (cm->store != &store) continue;
        if (cm->users == 0) {
            cm->flags = (cm->flags & ~transient) | (cm->data ? static_cast<unsigned>(CACHE_MEM) : 0u);
            if (!journal_state_valid(cm->flags)) {
                putlog(QLOG_DEBUG | QLOG_CACHE, "object %s final state was invalid: %d", cm->key.c_str(),
                       static_cast<int>(cm->flags));
                // Counted first, so that deleting it leaves the counters right.
                store.entries++;
                store.bytes += cm->size;
                cm->flags |= CACHE_DISK;
                remove_unlocked(cm);
                continue;
            }
        }
        store.entries++;
        store.bytes += cm->size;
        kept.push_back(cm->key);
    }
    // Without a journal nothing names the files left behind.
    if (source == JournalSource::Missing)
        store_sweep(store.directory, kept, [this](const std::string& path) { unlinks.add(path); });
    journal_rewrite(store, false);
}

// ---- the "cache" URL command page ----

void CacheSection::cache_show(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    auto date = [](time_t t) { return t ? http_date_format(t) : std::string("-"); };
    std::string title =
        html_escape("Cache information for " + r.proto + "://" + r.host + ":" + std::to_string(r.port) + r.file);
    Filebuf page;
    page_frame_open(c, page, title);
    page.Add("<table class=\"outerTable\" id=\"cache_show_0\"><tr><td>\n");
    page.Add("<table class=\"list\" id=\"cache_show_1\">\n<caption>" + title + "</caption>\n");
    {
        SectionWriteLock hold(*this);
        CACHEMAP* cm = lookup_unlocked(request_key_unlocked(r));
        if (!cm) {
            page.Add("<tr><td>Nothing found</td></tr>\n");
        } else {
            if (cm->header && !(cm->flags & CACHE_WRITING)) check_header_unlocked(cm, utc_time());
            const time_t until = cm->expires ? cm->expires : cm->lm_expires;
            auto row = [&](const char* name, const std::string& value) {
                page.Add(std::string("<tr><td>") + name + "</td><td>" + html_escape(value) + "</td></tr>\n");
            };
            row("Path", cm->store ? cm->store->directory : std::string("memory"));
            row("Size", std::to_string(cm->size) + " bytes");
            row("Retrieved", date(cm->fetched));
            row("Last modified", date(cm->last_modified));
            row("Expires", date(cm->expires));
            row("Fresh until", date(until));
            row("Minimum age", std::to_string(cm->lm_min_age));
            row("Maximum age", std::to_string(cm->max_age));
            row("Validate age", std::to_string(cm->default_expiry));
            row("Last-Modified time factor", std::to_string(cm->lmfactor));
            row("MD5 sum", cm->checksum);
            row("Flags", flag_string(cm->flags));
            page.Add("<tr><th colspan=\"2\">Header</th></tr>\n<tr><td colspan=\"2\"><pre>" +
                     html_escape(stored_head_unlocked(cm)) + "</pre></td></tr>\n");
        }
    }
    page.Add("</table>\n</td></tr></table>\n");
    page_frame_close(page);
    own_page_send(c, page);
}

// ---- the web interface's "/cache" page ----

CacheSection::Figures CacheSection::figures() {
    SectionWriteLock hold(*this);
    Figures out;
    out.entries = mem_objects;
    out.bytes = mem_bytes;
    out.percent = memory_size ? static_cast<unsigned>(mem_bytes * 100 / memory_size) : 0;
    if (stores)
        for (const auto& rule : stores->rules()) {
            const Store& store = static_cast<const Store&>(*rule);
            if (store.wanted())
                out.stores.push_back({store.directory, store.entries, store.bytes, store.percent_used(), store.size});
        }
    return out;
}

namespace {

bool within(time_t t, time_t after, time_t before) { return (!after || t >= after) && (!before || t <= before); }

}  // namespace

CacheSection::Found CacheSection::search(const Search& bounds,
                                         const std::function<bool(const std::string& url)>& matches) {
    SectionWriteLock hold(*this);
    Found found;
    std::vector<CACHEMAP*> chosen;
    for (const auto& [key, cm] : table) {
        if (cm->flags & CACHE_INVALID) continue;
        if (!within(cm->fetched, bounds.modified_after, bounds.modified_before) ||
            !within(cm->accessed, bounds.accessed_after, bounds.accessed_before) || cm->size < bounds.min_size ||
            (bounds.max_size && cm->size > bounds.max_size))
            continue;
        if (cm->users > 0 || (cm->flags & CACHE_WRITING)) {
            found.in_use++;
            continue;
        }
        if (!matches(key)) continue;
        if (bounds.remove) {
            chosen.push_back(cm);
            continue;
        }
        found.listed.push_back({key, cm->size, (cm->flags & CACHE_EXPIRED) != 0, cm->store != nullptr, cm->users});
    }
    // Removing takes objects out of the table: not while walking it.
    for (CACHEMAP* cm : chosen) invalidate_unlocked(cm);
    found.removed = static_cast<int>(chosen.size());
    std::sort(found.listed.begin(), found.listed.end(),
              [](const Listed& a, const Listed& b) { return a.url < b.url; });
    return found;
}

// ---- the end of a request ----

void cache_request_end(CONNECTION_T* c) {
    if (!c->cache) return;
    CACHEMAP* cm = c->cache;
    c->cache = nullptr;
    if (!cache_section) return;
    const bool storing = (c->flags & RF_CACHE_STORE) != 0;
    // What a failed transfer stored is not the whole object.
    if (storing && (c->flags & RF_FAILED))
        cache_section->invalidate(cm);
    else
        cache_section->cache_close(cm, storing);
}

bool cache_stale_on_error(CONNECTION_T* c) {
    if (!c->cache || !cache_section || (c->flags & RF_CACHE_STORE) || !(c->flags & RF_REVALIDATE) || !c->response ||
        !c->request)
        return false;
    const int code = c->response->code;
    if (code != 500 && code != 502 && code != 503 && code != 504) return false;
    if (!cache_section->stale_if_error(c->cache, *c->request)) return false;
    c->flags &= ~RF_REVALIDATE;
    c->keepalive_server = 0;  // the error's body stays unread
    putlog(QLOG_WARNING | QLOG_CACHE, "using stale cache for server error %d", code);
    c->entry.set_cachecode(CC_TCP_REF_FAIL_HIT);
    return true;
}

bool cache_stale_on_failure(CONNECTION_T* c) {
    if (!c->cache || !cache_section || (c->flags & RF_CACHE_STORE) || !(c->flags & RF_REVALIDATE)) return false;
    c->flags &= ~RF_REVALIDATE;
    if (cache_section->get_directives(c->cache) & NEVER_STALE) {
        cache_section->cache_close(c->cache, false);
        c->cache = nullptr;
        c->entry.set_cachecode(CC_TCP_MISS);
        return false;
    }
    putlog(QLOG_WARNING | QLOG_CACHE, "using unvalidated cache for failed connection");
    c->entry.set_cachecode(CC_TCP_REF_FAIL_HIT);
    return true;
}
