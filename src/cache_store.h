// Disk stores of the object cache: where an object's file lives, the
// journal that lets objects survive restarts (appended line by line,
// rewritten through "journal.new"), the lock that keeps a store to one
// process, the background deletion of files, checksums, mapping a stored
// file for reading, and the choice of a store for a new object.
//
// Everything here runs under the cache section's mutex except the unlink
// queue, which has its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "field.h"
#include "rules.h"

class Item;

// ---- the store lock -------------------------------------------------------

// An exclusive flock on "<directory>/lock", held while this process uses
// the store. Another process that holds it keeps the store to itself.
class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock() { release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StoreLock& operator=(StoreLock&& other) noexcept;

    // Creates the directory when missing, then takes the lock without
    // waiting. False (and a log line) when it is held elsewhere or the
    // directory cannot be used.
    bool acquire(const std::string& directory);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---- stores ---------------------------------------------------------------

// A disk store: its rule fields and its run-time counters (used under the
// cache section's lock).
struct Store : Rule {
    std::string directory;    // empty: not used
    uint64_t size = 0;        // bytes it may hold; 0: not used
    uint64_t free_extra = 0;  // bytes freed beyond size when over it
    bool verify = false;      // keep and check MD5 checksums

    int journal_fd = -1;              // append descriptor, -1 when closed
    bool journal_failing = false;     // the last append failed (logged once)
    unsigned long journal_lines = 0;  // lines appended since the last rewrite
    long entries = 0;
    uint64_t bytes = 0;
    bool diskfull = false;
    // Its filesystem refused space: no new objects go there until a look
    // at the filesystem (one a second at most) finds room_wanted bytes free.
    // Kept across a reconfiguration.
    bool no_room = false;
    uint64_t room_wanted = 0;
    time_t room_checked = 0;
    time_t journal_written = 0;  // time of the last rewrite
    uint64_t clean_target = 0;   // bytes, during a cleaning
    StoreLock lock;              // held while this process uses the store

    Store() = default;
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Enabled, with a directory and a size: the configuration wants it.
    bool wanted() const { return enabled && !directory.empty() && size > 0; }
    // Wanted and locked by this process.
    bool usable() const { return wanted() && lock.held(); }
    bool over_size() const { return bytes > size; }
    // Whole percent of the size in use.
    unsigned percent_used() const;
    // Marks the store diskfull when it is over its size; returns diskfull.
    bool check_full();
    void journal_close();
    void counters_reset();
};

// ---- room on the filesystem ---------------------------------------------------

// The errors of a filesystem without room for more (full, over quota).
bool store_no_room_error(int err);
// The store's filesystem refused `wanted` bytes with `err`: the store takes
// no new objects until it has room again and its next cleaning frees room
// in it (diskfull). Logged once, with the store and its free space.
void store_out_of_room(Store& store, uint64_t wanted, int err, time_t now);
// Whether the store may take a new object: true unless it ran out of room
// and a look at its filesystem still finds less than it wanted.
bool store_has_room(Store& store, time_t now);
// Reserves the bytes [from, to) of an object's file, so that writing them
// through a shared mapping cannot fault; 0 or the error number.
int store_reserve(int fd, uint64_t from, uint64_t to);

// Reads a Store rule's fields after the conventional head (directory,
// size, free_extra, verify); a trailing '/' of the directory is dropped.
std::unique_ptr<Store> store_from_item(const Item& item);

// After a reconfiguration: every wanted store of `fresh` takes over the lock
// and counters of the first store of `old` with the same directory, and
// takes the lock itself when none had it. Returns, for every store of `old`
// that was taken over, the store that replaces it.
std::unordered_map<const Store*, Store*> stores_carry_over(const RuleList* old, const RuleList& fresh);

// ---- store choice -----------------------------------------------------------

// Of the candidates (stores whose profiles match), the usable one with the
// fewest bytes used (selection 0) or the lowest whole percentage used (1);
// the first wins ties. Null: keep the object in memory only.
Store* store_pick(const std::vector<Store*>& candidates, int selection);

// ---- file names -------------------------------------------------------------

// "<directory>/<hash_key(256, key) as %.2x>".
std::string store_subdirectory(const std::string& directory, std::string_view key);
// "<directory>/<%.2x>/<md5 of key>".
std::string store_filename(const std::string& directory, std::string_view key);

// ---- checksums --------------------------------------------------------------

// 32 lower-case hexadecimal digits.
std::string checksum_compute(const void* bytes, size_t n);
// A stored value of "0", or one beginning with '0' or '(', is no checksum.
bool checksum_absent(std::string_view stored);

// ---- the journal ------------------------------------------------------------

// One journal line: an object's state as the store saw it last.
struct JournalEntry {
    int flags = 0;
    std::string key;
    size_t size = 0;
    time_t fetched = 0;
    time_t accessed = 0;
    bool has_refresh = false;  // the four refresh values below were on the line
    unsigned long lm_min_age = 0, max_age = 0, default_expiry = 0;
    unsigned lmfactor = 0;
    bool has_checksum = false;
    std::string checksum = "0";
};

// flags, key, size, fetched, accessed, lm_min_age, max_age, default_expiry,
// lmfactor, checksum; tab-separated, without a line end.
std::string journal_format(const JournalEntry& entry);
// The reverse. Empty fields are not counted; fewer than 5 fields, a field
// that is not a number where one is due, or a key with a control character
// gives nullopt. With 9 fields the refresh values are taken, with 10 the
// checksum too.
std::optional<JournalEntry> journal_parse(std::string_view line);

// Appends one line, opening "<directory>/journal" (append, 0644) on demand.
// RewriteDue when `limit` lines (0: 128,000) have been appended since the
// last rewrite. Failed (errno set) when the line could not be written: the
// journal is left without any part of it.
enum class JournalAdd { Written, RewriteDue, Failed };
JournalAdd journal_add(Store& store, const JournalEntry& entry, unsigned limit);

// Writes every line to "journal.new", syncs it and renames it over
// "journal"; the append descriptor is closed first. Skipped (false) when
// the last rewrite is less than 30 seconds ago, unless `force`.
bool journal_write(Store& store, const std::vector<JournalEntry>& entries, time_t now, bool force);
// Whether the 30-second spacing of rewrites allows one now.
bool journal_rewrite_allowed(const Store& store, time_t now);

enum class JournalSource { Journal, JournalNew, Missing };
// Reads "journal", else "journal.new"; every parsed line in file order.
JournalSource journal_read(const std::string& directory, std::vector<JournalEntry>& out);

// The last line of each key (later lines override earlier ones), in the
// order the keys first appeared.
std::vector<JournalEntry> journal_latest(std::vector<JournalEntry> lines);

// Hands every object file under the store's hash directories that none of
// the `kept` keys names to `remove`; returns how many.
size_t store_sweep(const std::string& directory, const std::vector<std::string>& kept,
                   const std::function<void(const std::string&)>& remove);

// ---- mapping a stored file ----------------------------------------------------

// A read-only shared mapping of a whole store file, unmapped on destruction
// unless released.
class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;

    enum Outcome { MAPPED, OPEN_FAILED, LENGTH_DIFFERS, MAPPING_FAILED };
    // Opens the file, checks its length against `expected` before mapping
    // anything, maps it and closes it again.
    static FileMapping open(const std::string& path, size_t expected);

    Outcome outcome = OPEN_FAILED;
    int error = 0;           // errno of the failed step
    size_t file_length = 0;  // the file's length when it was read
    time_t mtime = 0, atime = 0;

    unsigned char* data() const { return data_; }
    size_t length() const { return length_; }
    // Hands the mapping to the caller, who unmaps it.
    unsigned char* release();

private:
    unsigned char* data_ = nullptr;
    size_t length_ = 0;
};

// ---- background deletion ------------------------------------------------------

// Paths waiting for deletion, deleted one every 10 ms by the unlink thread
// so that cleaning never waits for the file system.
class UnlinkQueue {
public:
    void add(std::string path);
    // Takes a path off the queue before the file is created again; true when
    // it was queued.
    bool withdraw(const std::string& path);
    // Deletes every queued path now (graceful exit); returns how many.
    size_t drain();
    size_t pending() const;

    // The thread body: deletes the queued paths until stop().
    void run();
    void stop();

private:
    // Deletes the first path; called with the mutex held so that a path is
    // never deleted after it was withdrawn for re-creation.
    void delete_front();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> paths_;
    bool stopping_ = false;
};
