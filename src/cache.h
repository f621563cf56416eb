// The object cache: responses kept in memory (anonymous mappings) or in disk
// stores, keyed by the request URL, so that later requests are answered
// without the origin. The section decides what may be stored and for how
// long it stays fresh, lets readers stream an object while it is still
// being written, and cleans memory by least-recent access.
//
// A shared cache never hands one user's private answer to another: answers
// to credentialed requests, answers that set cookies or are marked
// private/no-store are never stored. An answer that varies on request
// fields is stored under a key that holds those fields' values (hashed), so
// it only answers requests that send the same; Vary: * is never stored.
//
// Locking: every operation takes the section mutex. A reader pins an object
// (users + 1) under the mutex and sends its bytes without it; the mapping
// of a pinned object never moves while it is complete, and a reader of an
// object still being written copies under the mutex and waits for more: a
// thread on the object's own condition variable, a fiber on the object's
// current latch, which the writer opens where it signals the condition.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache_store.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;
class Latch;

// Flag bits of a cached object.
enum : unsigned {
    CACHE_WRITING = 0x1,      // the body is still being written
    CACHE_INVALID = 0x2,      // not to be served; deleted when its last user leaves
    CACHE_EXPIRED = 0x4,      // stale: serve only after revalidation
    CACHE_VALIDATE = 0x8,     // the next request must revalidate it
    CACHE_PREFETCHED = 0x10,  // stored by the prefetcher
    CACHE_VIOLATION = 0x20,   // the server forbade caching (plain no-cache)
    CACHE_OFFLINE = 0x40,     // opened for an "offline" request
    CACHE_DISK = 0x80,        // has a file in a disk store
    CACHE_MEM = 0x100,        // currently mapped in memory
    CACHE_HAS_COND = 0x200,   // owns cond
    CACHE_CLEAN = 0x400,
    CACHE_BUFFERWAIT = 0x800, // readers may stream it while it is written
    CACHE_DISCARD = 0x1000,   // temporary object, discarded 60 s after it was stored
    CACHE_FORCE = 0x2000,     // stored regardless of refresh rules and size limits
};

// Seconds a CACHE_DISCARD object is kept after it was stored.
constexpr time_t CACHE_DISCARD_AGE = 60;
// Objects mapped in memory before cleaning is forced.
constexpr int CACHE_MAX_MEMENTRIES = 2000;

// Response directives that forbid serving a stale copy (also on failure).
enum : unsigned {
    CACHE_CC_MUST_REVALIDATE = 0x1,  // must-revalidate or proxy-revalidate
    CACHE_CC_NO_CACHE = 0x2,
    CACHE_CC_S_MAXAGE = 0x4,
};

// One cached object. Created by cachemap_new, freed by cache_free; every
// field is read and written under the section mutex, except the stored
// bytes of a complete object, which its pinned readers read without it.
struct CACHEMAP {
    CACHEMAP() = default;
    CACHEMAP(const CACHEMAP&) = delete;
    CACHEMAP& operator=(const CACHEMAP&) = delete;

    pthread_cond_t cond;     // exists when flags has CACHE_HAS_COND
    // What fibers reading it while it is written wait on: made by the first
    // such fiber, opened and dropped at each wake, so an object nobody waits
    // for carries only the empty pointer.
    std::shared_ptr<Latch> woken;
    int fd = -1;             // the object's file while it is written, else -1
    std::string key;         // the request URL
    char* data = nullptr;    // mapping holding the stored head and body
    int users = 0;           // requests currently using it
    unsigned long size = 0;  // stored bytes (head plus body)
    unsigned long mapped = 0;       // length of the mapping (>= size)
    unsigned long body_offset = 0;  // length of the stored head
    unsigned flags = 0;
    std::unique_ptr<HEADER> header;  // the parsed stored response head
    // The stored head's text parsed as it is served: `header` is adjusted in
    // place (length, chunking), this one never. Made at the first hit and
    // dropped whenever `header` is replaced, so later hits copy it instead
    // of parsing the text again.
    std::shared_ptr<const HEADER> served_head;
    Store* store = nullptr;          // disk store of its file; null: memory only
    std::string checksum = "0";      // MD5 of the stored bytes, "0" without one
    time_t accessed = 0;
    time_t fetched = 0;       // stored or last revalidated
    time_t expires = 0;       // explicit expiry, 0 if none
    time_t lm_expires = 0;    // heuristic expiry, 0 if none
    time_t last_modified = 0;
    unsigned long lm_min_age = 0, max_age = 0, default_expiry = 0;
    unsigned lmfactor = 0;
    unsigned directives = 0;  // CACHE_CC_* of the stored response
    long long initial_age = 0;  // seconds old when stored (Age, Date)
    // What the stored head says about its lifetime (expires, lm_expires,
    // last_modified, directives, initial_age and the two below) depends
    // only on the head, `fetched` and `lmfactor`: worked out once for them,
    // not on every hit. `derived_for` tells for which.
    struct Derivation {
        bool valid = false;
        time_t fetched = 0;
        unsigned lmfactor = 0;
    } derived_for;
    bool refused_by_cc = false;  // Cache-Control no-store, private or no-cache
    // Seconds past its lifetime the stored head lets it answer while it is
    // revalidated, or when the origin fails; -1: not at all.
    long long stale_while_revalidate = -1, stale_if_error = -1;
    bool refreshing = false;  // a background revalidation of it runs
    bool complete = false;    // all of its body was stored (its writing ended well)
};

// A refresh rule: whether and how long matching objects stay fresh.
struct Refresh : Rule {
    bool cache = true;
    unsigned long lm_min_age = 0, max_age = 0, default_expiry = 0;
    unsigned lmfactor = 0;
};

// Keys hash with a keyed 64-bit hash (SipHash-2-4): chains cannot be made
// long on purpose by choosing URLs.
struct CacheKeyHash {
    size_t operator()(std::string_view key) const;
    using is_transparent = void;
};
struct CacheKeyEqual {
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    using is_transparent = void;
};

class CacheSection : public Section {
public:
    CacheSection();
    ~CacheSection() override;
    void update() override;

    // Finds or creates an object. flags CACHE_WRITING creates one for
    // writing with header_text as its stored head (the other bits are added
    // to it); CACHE_OFFLINE lets CACHE_VIOLATION objects be served. Null
    // when there is none to use. The result is pinned: cache_close it.
    CACHEMAP* cache_open(CONNECTION_T* connection, std::string_view key, std::string_view header_text,
                         unsigned flags);
    // cache_open for reading the object that answers a request (its key
    // is request_key's).
    CACHEMAP* request_open(CONNECTION_T* connection, const HEADER& request, unsigned flags);
    // Appends body bytes to an object being written: 1, or 0 when the object
    // is no longer stored (too large, out of space).
    int add(CACHEMAP* cm, const void* bytes, unsigned long n);
    // Drops one use; finished completes an object being written.
    void cache_close(CACHEMAP* cm, bool finished);
    // The request's Cache-Control applied to an opened object (may set
    // CACHE_VALIDATE); true when it must be revalidated.
    bool check(CACHEMAP* cm, const HEADER& request);
    // The same, looking the request's URL up itself.
    void check(const HEADER& request);

    // A stale copy the origin lets answer while it is revalidated
    // (stale-while-revalidate), asked about a request that found it stale:
    // `running` when a background revalidation of it runs already;
    // `claimed` when the caller is to start one (only with may_start: the
    // object is then marked and pinned until refresh_release); `none` when
    // the request must revalidate it first.
    enum class RefreshClaim { none, running, claimed };
    RefreshClaim refresh_claim(CACHEMAP* cm, const HEADER& request, bool may_start);
    void refresh_release(CACHEMAP* cm);
    // A stale copy may answer a request whose revalidation met a server
    // error: within the stale-if-error of its head or of the request, and
    // unless its origin forbade serving it stale.
    bool stale_if_error(CACHEMAP* cm, const HEADER& request);
    // Freshness from the stored response head.
    void check_header(CACHEMAP* cm);

    // A request may be answered from the cache / a response stored.
    static bool cacheable(const HEADER& h);
    // A response may be stored as the answer to this request (the shared
    // cache's privacy rules included).
    static bool storable(const HEADER& request, const HEADER& response);
    // A stored copy could ever answer without a full fetch: the response
    // carries a validator or some freshness. Without either a copy is
    // stale from the start and every request fetches it whole again.
    static bool reusable(const HEADER& response);
    // The key a response to this request is stored under: the URL, or the
    // URL with the values of the request fields it varies on.
    static std::string store_key(const HEADER& request, const HEADER& response);
    // The key this request looks up: the fields its URL's responses vary on
    // are known from the last one stored.
    std::string request_key(const HEADER& request);
    // A key that may name an object (no TAB, CR, LF or NUL).
    static bool key_storable(std::string_view key);

    // Looks at each piece of a body before it is sent; false: the piece
    // must not go, and sending stops.
    using PieceCheck = std::function<bool(std::string_view piece)>;
    // Sends the stored body to the side's socket (streaming while it is
    // written), each piece past `check` when one is given; returns the body
    // bytes sent. `chunked` frames the pieces as chunks, the last chunk
    // only after the whole body. `whole` (when given) tells whether all of
    // the body went: an object abandoned while it was written never does.
    long send(CACHEMAP* cm, CONNECTION_T* connection, int side, const PieceCheck& check = {}, bool chunked = false,
              bool* whole = nullptr);
    // Sends length body bytes from offset of a complete object to the
    // client; -1 when it is not complete or the range is outside it.
    long send_part(CACHEMAP* cm, CONNECTION_T* connection, unsigned long offset, unsigned long length);
    // The "downloading" page for an object a detached download is filling.
    void send_status(CONNECTION_T* connection, CACHEMAP* cm);
    // A copy of the body, waiting until writing has finished; null when
    // the object ended short (abandoned while it was written).
    std::unique_ptr<Filebuf> read_filebuf(CACHEMAP* cm);
    // After a successful revalidation; a 304's head (when given) updates the
    // stored head's lines.
    void validated(CACHEMAP* cm, const HEADER* not_modified = nullptr);
    void invalidate(CACHEMAP* cm);
    // Invalidates the objects of a URL (its variants too), now or when
    // their last user leaves (unsafe methods).
    void invalidate_key(std::string_view url);
    int refcount(CACHEMAP* cm);

    unsigned flag_get(CACHEMAP* cm);
    void flag_set(CACHEMAP* cm, unsigned bits);
    void flag_unset(CACHEMAP* cm, unsigned bits);
    time_t get_mtime(CACHEMAP* cm);
    time_t get_lmtime(CACHEMAP* cm);
    unsigned long get_cachemap_size(CACHEMAP* cm);  // body bytes
    std::string cachemap_headers(CACHEMAP* cm);      // copy of the stored head
    // The stored head parsed as a response, for serving: a copy of the one
    // parse kept with the object. With `text`, only when the head was parsed
    // from exactly that text. Null when there is none (no stored head, or
    // it does not parse).
    std::unique_ptr<HEADER> stored_response(CACHEMAP* cm, std::optional<std::string_view> text = std::nullopt);
    std::string get_etag(CACHEMAP* cm);              // ETag of the stored head, "" if none
    unsigned get_directives(CACHEMAP* cm);
    // Seconds old: its age when stored plus the time since.
    long long current_age(CACHEMAP* cm);
    bool exists(std::string_view key);

    // The "cache" URL command page for the request's URL.
    void cache_show(CONNECTION_T* connection);

    // ---- the web interface's "/cache" page ----
    struct StoreFigures {
        std::string directory;
        long entries = 0;
        uint64_t bytes = 0;
        unsigned percent = 0;
        uint64_t limit = 0;  // the store's size
    };
    struct Figures {
        int entries = 0;  // objects mapped in memory
        uint64_t bytes = 0;
        unsigned percent = 0;  // of the memory size
        std::vector<StoreFigures> stores;
    };
    Figures figures();
    // Objects whose fetch and access times and size lie within the bounds
    // (inclusive); those in use are only counted.
    struct Search {
        time_t modified_after = 0, modified_before = 0;  // 0: no bound
        time_t accessed_after = 0, accessed_before = 0;
        unsigned long min_size = 0, max_size = 0;  // max 0: no bound
        bool remove = false;                       // invalidate the matches instead of listing them
    };
    struct Listed {
        std::string url;
        unsigned long size = 0;
        bool stale = false, on_disk = false;
        int users = 0;
    };
    struct Found {
        std::vector<Listed> listed;
        int removed = 0;
        int in_use = 0;
    };
    // `matches` tells whether an object's URL is wanted.
    Found search(const Search& bounds, const std::function<bool(const std::string& url)>& matches);

    void clean();
    void graceful_exit();
    // disk store: the deletion thread's body, started at start-up.
    static void* unlink_thread(void* unused);

    int icpport_get() const;
    int icptimeout_get() const;

    // Memory figures (under the mutex): objects mapped and bytes mapped.
    int mem_objects_get();
    uint64_t mem_bytes_get();
    size_t object_count();

    // ---- configuration in force (read under the mutex) ----
    bool on = false;
    bool serve_violations = false;
    unsigned memory_size = 0, memory_free_extra = 0;
    unsigned min_object_size = 0, max_object_size = 0;
    int prefetch_window = 0, icp_port = 0, icp_timeout = 0, store_selection = 0;
    unsigned journal_limit = 128000, clean_interval = 30;
    std::unique_ptr<RuleList> stores;     // Store records
    std::unique_ptr<RuleList> refreshes;  // Refresh records

    // ---- section state ----
    int mem_objects = 0;        // objects mapped
    uint64_t mem_bytes = 0;     // bytes mapped
    bool cleaning = false;
    time_t last_clean = 0;
    int warning_state = 0;      // 0 normal, 1 refused in interval, 2 still over, 3 over in interval
    std::unordered_map<std::string, CACHEMAP*, CacheKeyHash, CacheKeyEqual> table;
    // URL -> the request fields its stored responses vary on (known from
    // the last one stored).
    std::unordered_map<std::string, std::vector<std::string>, CacheKeyHash, CacheKeyEqual> vary_index;
    // disk store: paths waiting for deletion by the unlink thread.
    UnlinkQueue unlinks;
    // Some store is locked and read: read without the mutex at shutdown.
    std::atomic<bool> any_store_in_use{false};

    // ---- used by the operations above, with the mutex held ----
    CACHEMAP* lookup_unlocked(std::string_view key);
    CACHEMAP* cachemap_new(std::string_view key);
    void cache_free(CACHEMAP* cm);
    void select_refresh(CONNECTION_T* connection, CACHEMAP* cm);
    Store* select_store(CONNECTION_T* connection, CACHEMAP* cm);
    int add_unlocked(CACHEMAP* cm, const void* bytes, unsigned long n);
    bool resize(CACHEMAP* cm, unsigned long n);
    void room_make_unlocked(const CACHEMAP* cm);
    void log_map_failure(const CACHEMAP* cm, const char* call) const;
    void touch_unlocked(CACHEMAP* cm, bool modified);
    void invalidate_unlocked(CACHEMAP* cm);
    void mem_delete(CACHEMAP* cm);
    void check_header_unlocked(CACHEMAP* cm, time_t now);
    void head_derive_unlocked(CACHEMAP* cm);
    bool check_unlocked(CACHEMAP* cm, const HEADER& request, time_t now);
    bool stale_while_revalidating_unlocked(CACHEMAP* cm, const HEADER& request, time_t now);
    CACHEMAP* open_checked(CONNECTION_T* connection, CACHEMAP* cm, std::string_view header_text, bool writing,
                           unsigned flags, time_t now);
    void mark_invalid_unlocked(CACHEMAP* cm);
    void abandon_unlocked(CACHEMAP* cm);
    void remove_unlocked(CACHEMAP* cm);
    void detach_unlocked(std::string_view key);
    void drop_unlocked(CACHEMAP* cm);
    std::string request_key_unlocked(const HEADER& request) const;
    CACHEMAP* cache_open_unlocked(CONNECTION_T* connection, std::string_view key, std::string_view header_text,
                                  unsigned flags);
    void vary_note_unlocked(std::string_view key, bool from_journal);
    void variants_drop_unlocked(std::string_view url, std::string_view keep);
    void header_refresh(CACHEMAP* cm, const HEADER& update);
    std::string stored_head_unlocked(CACHEMAP* cm);
    void head_replace(CACHEMAP* cm, std::unique_ptr<HEADER> head);
    bool head_length_settle(CACHEMAP* cm, unsigned long body);
    void wake_readers(CACHEMAP* cm);
    bool memory_over() const;
    void clean_unlocked(time_t now);

    // ---- disk store: files and journals, with the mutex held ----
    // Creates the object's file on its first write: 1 done, 0 keep it in
    // memory only, -1 drop it (the disk is full).
    int store_file_create(CACHEMAP* cm);
    // Maps a complete object's file again; false: it cannot be served.
    bool store_file_map(CACHEMAP* cm);
    // The stored checksum holds (or is absent and now taken).
    bool checksum_verified(CACHEMAP* cm);
    // The object's file goes to the unlink queue; the store forgets it.
    void store_file_delete(CACHEMAP* cm);
    // Appends the object's journal line (disk objects only); false (errno
    // set) when it could not be written.
    bool journal_append(CACHEMAP* cm);
    void journal_rewrite(Store& store, bool force);
    // Objects of stores no longer in use become memory-only or are dropped.
    void stores_reattach(const std::unordered_map<const Store*, Store*>& replaced);
    // Reads a store's journal into the table and rewrites it.
    void store_load(Store& store);
    void journal_apply(Store& store, const JournalEntry& line);
    void clean_stores_unlocked();
};
extern CacheSection* cache_section;

// The request fields a response varies on: lower case, sorted, once each
// ("*" among them when it varies on anything).
std::vector<std::string> vary_fields(const HEADER& response);
// The key of the variant of url that these request fields select; the
// URL itself without fields.
std::string variant_key(std::string_view url, const std::vector<std::string>& fields, const HEADER& request);
// The URL and fields of a variant's key; false for a plain URL.
bool variant_key_split(std::string_view key, std::string_view& url, std::vector<std::string>& fields);

// The key of a URL reference (absolute, or relative to the request's URL)
// when it names the request's own origin; "" otherwise.
std::string same_origin_url(const HEADER& request, std::string_view reference);

// Two entity-tags name the same representation, weakness aside.
bool etag_weak_match(std::string_view a, std::string_view b);
// A client's conditional GET is answered 304 from the stored response:
// If-None-Match ("*" or entity-tags compared weakly) when it has one, else
// If-Modified-Since not earlier than the stored Last-Modified (else its
// Date, else when it was stored). Only stored 200 answers qualify.
bool cache_not_modified(std::string_view if_none_match, std::string_view if_modified_since, const HEADER& stored,
                        time_t stored_at, time_t now);

// One satisfiable byte range of a representation, both ends included.
struct ByteRange {
    unsigned long first = 0, last = 0;
    unsigned long size() const { return last - first + 1; }
};

// The ranges a Range value asks of a representation of `length` bytes:
// nullopt when the field is to be ignored (not "bytes", malformed, too
// many ranges), an empty list when none is satisfiable (416), else the
// satisfiable ranges in the order asked, clipped to the length.
std::optional<std::vector<ByteRange>> byte_ranges_parse(std::string_view range, unsigned long length);

// If-Range allows the ranges: an entity-tag equal to the stored strong
// ETag, or a date equal to the stored Last-Modified. An absent If-Range
// always does.
bool if_range_holds(std::string_view if_range, const HEADER& stored);

// A 304 refreshes the stored head only when it names the same
// representation: its ETag, when it has one, matches the stored ETag.
bool not_modified_selects(const HEADER& stored, const HEADER& not_modified);
// Closes the request's cache object: a stored object is complete unless
// the transfer failed.
void cache_request_end(CONNECTION_T* connection);
// The origin could not be asked about the copy being revalidated: true
// when the copy answers (its origin did not forbid serving it stale);
// otherwise the copy is let go and the caller sends its error page.
bool cache_stale_on_failure(CONNECTION_T* connection);
// The origin answered the revalidation with a server error (500, 502, 503,
// 504): true when the stale copy answers instead (stale-if-error); the
// error's body is left unread.
bool cache_stale_on_error(CONNECTION_T* connection);
// The flag names of an object's flags joined by ", ".
std::string flag_string(unsigned flags);
