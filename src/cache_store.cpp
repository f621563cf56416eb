// Disk stores of the object cache: file names, the journal, the store
// lock, checksums, mapping stored files and the unlink queue.
#include "cache_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "hash.h"
#include "log.h"
#include "misc.h"
#include "section.h"

namespace {

// Store rule fields after the conventional head.
enum { SF_DIRECTORY = 3, SF_SIZE = 4, SF_FREE_EXTRA = 5, SF_VERIFY = 6 };

// Journal lines appended before a rewrite is asked for, when journal_add is given a limit of 0.
constexpr unsigned DEFAULT_JOURNAL_LIMIT = 128000;
// Seconds that must pass between two journal rewrites that are not forced.
constexpr time_t JOURNAL_REWRITE_INTERVAL = 30;

std::string journal_path(const std::string& directory) { return directory + "/journal"; }
std::string journal_new_path(const std::string& directory) { return directory + "/journal.new"; }

// Writes all of `text`, retrying short writes; false with errno on failure,
// `written` telling how much went in.
bool write_all(int fd, std::string_view text, size_t& written) {
    // EINTR is retried. A write of zero bytes is reported as ENOSPC, so a call that makes no
    // progress cannot loop forever.
    written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view text) {
    size_t written;
    return write_all(fd, text, written);
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    // The whole text must be the number: "" and "12x" both fail, and from_chars accepts no leading
    // spaces or '+'.
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// The key is stored between tabs on a newline-ended journal line, so any of these characters
// inside it would split or corrupt the line.
bool has_control_character(std::string_view key) {
    return std::any_of(key.begin(), key.end(),
                       [](char c) { return c == '\t' || c == '\r' || c == '\n' || c == '\0'; });
}

// Only entries named by exactly 32 hex digits count as object files; store_sweep leaves everything
// else in a bucket alone.
bool is_object_name(std::string_view name) {
    return name.size() == 32 &&
           std::all_of(name.begin(), name.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// ---- the store lock -------------------------------------------------------

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    // The lock already held is released first, and the guard keeps a self-move from closing the
    // descriptor it is about to keep.
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Any lock held before is dropped, so a failed acquire leaves the object holding nothing.
bool StoreLock::acquire(const std::string& directory) {
    release();
    // create_recursive_directory logs the failing step itself.
    if (create_recursive_directory(directory) != 1) {
        putlog(QLOG_CACHE | QLOG_ERROR, "store: %s: failed to create cache directory structure",
               directory.c_str());
        return false;
    }
    const std::string path = directory + "/lock";
    int fd = s_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: open:%d:%s] unable to open file %s", __func__,
               errno, strerror(errno), path.c_str());
        return false;
    }
    // Non-blocking: a store held by another process is refused at once rather than waited for.
    // Because flock belongs to each open file, a second acquire on the same directory within this
    // process is refused too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            putlog(QLOG_CACHE | QLOG_WARNING, "store: %s is locked by another process, not using it",
                   directory.c_str());
        else
            putlog(QLOG_CACHE | QLOG_ERROR, "store: %s: [system: flock:%d:%s] unable to lock store",
                   directory.c_str(), err, strerror(err));
        return false;
    }
    fd_ = fd;
    return true;
}

void StoreLock::release() {
    if (fd_ >= 0) close(fd_);  // closing drops the flock
    fd_ = -1;
}

// ---- stores ---------------------------------------------------------------

Store::~Store() { journal_close(); }

// Integer percent: 750 bytes of a 1000-byte store gives 75. A size of 0 gives 0 rather than
// dividing by zero.
unsigned Store::percent_used() const {
    if (size == 0) return 0;
    return static_cast<unsigned>(bytes * 100 / size);
}

// This only ever sets diskfull; the flag is cleared by counters_reset, not here.
bool Store::check_full() {
    if (over_size()) diskfull = true;
    return diskfull;
}

// fdatasync before close so that lines appended to the journal are on disk once it is closed.
void Store::journal_close() {
    if (journal_fd >= 0) {
        fdatasync(journal_fd);
        close(journal_fd);
    }
    journal_fd = -1;
}

void Store::counters_reset() {
    journal_lines = 0;
    entries = 0;
    bytes = 0;
    diskfull = false;
    clean_target = 0;
}

// ---- room on the filesystem ---------------------------------------------------

bool store_no_room_error(int err) { return err == ENOSPC || err == EDQUOT; }

void store_out_of_room(Store& store, uint64_t wanted, int err, time_t now) {
    // Room for a little more than the one refusal, so that the store does
    // not go back and forth with every object.
    constexpr uint64_t ROOM_MIN = 65536;
    store.diskfull = true;
    // Worked example: a first refusal for 1000 bytes asks for 65536 free, and a later one for
    // 100000 raises that to 100000. The figure never shrinks until store_has_room clears it.
    store.room_wanted = std::max({store.room_wanted, wanted, ROOM_MIN});
    store.room_checked = now;
    // Only the first refusal is logged; later ones just update the wanted room.
    if (store.no_room) return;
    store.no_room = true;
    putlog(QLOG_CACHE | QLOG_WARNING, "store: %s: %s (%llu bytes free): no objects are stored there until it has room",
           store.directory.c_str(), strerror(err),
           static_cast<unsigned long long>(filesystem_room(store.directory)));
}

// The filesystem is checked at most once per distinct value of now. Clearing no_room here does not
// clear diskfull.
bool store_has_room(Store& store, time_t now) {
    if (!store.no_room) return true;
    if (now == store.room_checked) return false;
    store.room_checked = now;
    const uint64_t free = filesystem_room(store.directory);
    if (free < store.room_wanted) return false;
    store.no_room = false;
    store.room_wanted = 0;
    putlog(QLOG_CACHE | QLOG_WARNING, "store: %s: room again (%llu bytes free), objects are stored there again",
           store.directory.c_str(), static_cast<unsigned long long>(free));
    return true;
}

// The result is the error code itself (0 on success), not -1 with errno. An empty or inverted span
// reserves nothing and returns 0.
int store_reserve(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return 0;
    // posix_fallocate writes a byte per block where the filesystem cannot
    // allocate by itself: either way every byte is backed afterwards.
    int err;
    do {
        err = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (err == EINTR);
    return err;
}

// Each field after the rule head is optional: a short item leaves the Store defaults in place.
std::unique_ptr<Store> store_from_item(const Item& item) {
    auto s = std::make_unique<Store>();
    rule_head(*s, item);
    s->item = &item;
    const FieldVector& f = item.fields;
    if (f.size() > SF_DIRECTORY) s->directory = f[SF_DIRECTORY].string_value;
    // "/var/cache/x/" and "/var/cache/x" are one store.
    while (s->directory.size() > 1 && s->directory.back() == '/') s->directory.pop_back();
    if (f.size() > SF_SIZE) s->size = f[SF_SIZE].long_value;
    if (f.size() > SF_FREE_EXTRA) s->free_extra = f[SF_FREE_EXTRA].long_value;
    if (f.size() > SF_VERIFY) s->verify = f[SF_VERIFY].int_value != 0;
    return s;
}

// Each wanted fresh store inherits the lock and counters of the first unmatched old store with the
// same directory. The old journal descriptor is closed and not passed on, so the next journal_add
// reopens it. The map from old to fresh store is returned.
std::unordered_map<const Store*, Store*> stores_carry_over(const RuleList* old, const RuleList& fresh) {
    std::unordered_map<const Store*, Store*> replaced;
    for (const auto& rule : fresh.rules()) {
        auto& store = static_cast<Store&>(*rule);
        if (!store.wanted()) continue;
        if (old) {
            for (const auto& previous_rule : old->rules()) {
                auto& previous = static_cast<Store&>(*previous_rule);
                // Skipping old stores already matched means two fresh stores naming one directory
                // cannot share a lock; the second one falls through to acquire, which the held
                // flock refuses.
                if (previous.directory != store.directory || replaced.count(&previous)) continue;
                previous.journal_close();
                store.lock = std::move(previous.lock);
                store.entries = previous.entries;
                store.bytes = previous.bytes;
                store.diskfull = previous.diskfull;
                store.no_room = previous.no_room;
                store.room_wanted = previous.room_wanted;
                store.room_checked = previous.room_checked;
                store.journal_written = previous.journal_written;
                replaced[&previous] = &store;
                break;
            }
        }
        // A store that neither inherited nor could take the lock is left with no lock held.
        if (!store.lock.held()) store.lock.acquire(store.directory);
    }
    return replaced;
}

// ---- store choice -----------------------------------------------------------

Store* store_pick(const std::vector<Store*>& candidates, int selection) {
    // selection 1 picks the lowest percent used, any other value the fewest bytes. On a tie the
    // earlier candidate is kept, and nullptr is returned when none is usable.
    Store* best = nullptr;
    for (Store* store : candidates) {
        if (!store->usable()) continue;
        if (!best || (selection == 1 ? store->percent_used() < best->percent_used() : store->bytes < best->bytes))
            best = store;
    }
    return best;
}

// ---- file names -------------------------------------------------------------

std::string store_subdirectory(const std::string& directory, std::string_view key) {
    // The bucket is "/" followed by at least two hex digits of the key's hash, the same form
    // store_sweep uses for 0 to 255.
    char bucket[8];
    snprintf(bucket, sizeof bucket, "/%.2x", static_cast<unsigned>(hash_key(256, key)));
    return directory + bucket;
}

std::string store_filename(const std::string& directory, std::string_view key) {
    return store_subdirectory(directory, key) + "/" + md5_string(key);
}

// ---- checksums --------------------------------------------------------------

std::string checksum_compute(const void* bytes, size_t n) {
    return md5_string(std::string_view(static_cast<const char*>(bytes), n));
}

bool checksum_absent(std::string_view stored) {
    // An empty value, or one starting with '0' or '(', counts as no checksum; journal_format
    // writes "0" when there is none.
    return stored.empty() || stored == "0" || stored.front() == '0' || stored.front() == '(';
}

// ---- the journal ------------------------------------------------------------

std::string journal_format(const JournalEntry& e) {
    // Ten tab-separated fields: flags, key, size, fetched, accessed, the four refresh numbers and
    // the checksum. There is no line end, so callers add the newline.
    char numbers[160];
    std::string line = std::to_string(e.flags);
    line += '\t';
    line += e.key;
    snprintf(numbers, sizeof numbers, "\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t", e.size,
             static_cast<unsigned long>(e.fetched), static_cast<unsigned long>(e.accessed),
             e.lm_min_age, e.max_age, e.default_expiry, e.lmfactor);
    line += numbers;
    line += e.checksum.empty() ? std::string("0") : e.checksum;
    return line;
}

std::optional<JournalEntry> journal_parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    StringArray f = string_break(line, '\t');
    // At least five fields are needed; nine also give the refresh numbers, and ten the checksum.
    // An empty line, such as the one a leading newline can leave, has fewer and is skipped.
    if (f.size() < 5) return std::nullopt;
    JournalEntry e;
    unsigned long fetched = 0, accessed = 0;
    if (!parse_number(f[0], e.flags) || !parse_number(f[2], e.size) || !parse_number(f[3], fetched) ||
        !parse_number(f[4], accessed))
        return std::nullopt;
    // Tabs and newlines are already taken by the split, so this check rejects a key holding an
    // embedded CR or NUL.
    if (has_control_character(f[1])) return std::nullopt;
    e.key = f[1];
    e.fetched = static_cast<time_t>(fetched);
    e.accessed = static_cast<time_t>(accessed);
    if (f.size() >= 9) {
        if (!parse_number(f[5], e.lm_min_age) || !parse_number(f[6], e.max_age) ||
            !parse_number(f[7], e.default_expiry) || !parse_number(f[8], e.lmfactor))
            return std::nullopt;
        e.has_refresh = true;
    }
    if (f.size() >= 10) {
        e.checksum = f[9];
        e.has_checksum = true;
    }
    return e;
}

JournalAdd journal_add(Store& store, const JournalEntry& entry, unsigned limit) {
    const std::string& dir = store.directory;
    // The journal is opened lazily in append mode and stays open until journal_close or a rewrite.
    if (store.journal_fd < 0) {
        const std::string path = journal_path(dir);
        store.journal_fd = s_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (store.journal_fd < 0) {
            const int err = errno;
            putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: open:%d:%s] unable to open file %s", __func__,
                   err, strerror(err), path.c_str());
            errno = err;
            return JournalAdd::Failed;
        }
        putlog(QLOG_CACHE, "opened new %s", path.c_str());
    }
    // One write per line, so that a crash leaves at worst one torn line,
    // which the leading newline keeps apart from the next one.
    const std::string line = "\n" + journal_format(entry);
    size_t written = 0;
    if (!write_all(store.journal_fd, line, written)) {
        const int err = errno;
        // Said once: on a full disk every hit's line fails the same way.
        if (!store.journal_failing)
            putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: write:%d:%s] failed to write to [%d] %s", __func__,
                   err, strerror(err), store.journal_fd, dir.c_str());
        store.journal_failing = true;
        // The part that went in is taken back: a line cut short could
        // still read as a line.
        struct stat st {};
        if (written > 0 && fstat(store.journal_fd, &st) == 0 && st.st_size >= static_cast<off_t>(written) &&
            ftruncate(store.journal_fd, st.st_size - static_cast<off_t>(written)) != 0)
            putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: ftruncate:%d:%s] a journal line of %s is cut short",
                   __func__, errno, strerror(errno), dir.c_str());
        errno = err;
        return JournalAdd::Failed;
    }
    store.journal_failing = false;
    ++store.journal_lines;
    // With limit 0, the 128000th line returns RewriteDue. Every later line does too, until
    // journal_write resets the count.
    return store.journal_lines >= (limit ? limit : DEFAULT_JOURNAL_LIMIT) ? JournalAdd::RewriteDue
                                                                             : JournalAdd::Written;
}

// A store whose journal was never rewritten (0) may rewrite at once; otherwise 30 seconds must
// have passed.
bool journal_rewrite_allowed(const Store& store, time_t now) {
    return store.journal_written == 0 || now - store.journal_written >= JOURNAL_REWRITE_INTERVAL;
}

// The entries go to journal.new in blocks of about 64 KiB, then fsync, close and rename over the
// journal. A failure at any step leaves the old journal untouched.
bool journal_write(Store& store, const std::vector<JournalEntry>& entries, time_t now, bool force) {
    if (!force && !journal_rewrite_allowed(store, now)) return false;
    const std::string& dir = store.directory;
    putlog(QLOG_CACHE, "writing new journal for %s", dir.c_str());
    const std::string fresh = journal_new_path(dir);
    int fd = s_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(QLOG_CACHE | QLOG_ERROR, "failed to open new journal: %s", fresh.c_str());
        return false;
    }
    std::string block;
    bool ok = true;
    for (const JournalEntry& e : entries) {
        block += journal_format(e);
        block += '\n';
        if (block.size() >= 65536) {
            ok = write_all(fd, block);
            block.clear();
            if (!ok) break;
        }
    }
    if (ok) ok = write_all(fd, block);
    if (!ok)
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: write:%d:%s] failed to write to [%d] %s", __func__,
               errno, strerror(errno), fd, fresh.c_str());
    if (ok && fsync(fd) != 0) {
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: fsync:%d:%s] unable to write in journal", __func__,
               errno, strerror(errno));
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: fclose] unable to close the file pointer", __func__);
        ok = false;
    }
    if (!ok) {
        // The old journal stays in force; the half-written copy goes.
        unlink(fresh.c_str());
        return false;
    }
    // The append descriptor is closed before the rename, so the next journal_add opens the new
    // file and does not write to the replaced one.
    store.journal_close();
    // rename() replaces the journal in one step, so a crash leaves either
    // the old journal or the new one, never neither.
    if (rename(fresh.c_str(), journal_path(dir).c_str()) != 0) {
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: [system: rename:%d:%s] journal rename failed", __func__, errno,
               strerror(errno));
        return false;
    }
    sync_directory(dir);
    store.journal_lines = 0;
    store.journal_written = now;
    return true;
}

// When the journal is absent, journal.new is read instead and the caller learns which file was
// used. Lines that do not parse are skipped without notice, and out is appended to, not cleared.
JournalSource journal_read(const std::string& directory, std::vector<JournalEntry>& out) {
    JournalSource source = JournalSource::Journal;
    std::string path = journal_path(directory);
    FILE* file = fopen(path.c_str(), "re");
    if (!file) {
        source = JournalSource::JournalNew;
        path = journal_new_path(directory);
        file = fopen(path.c_str(), "re");
    }
    if (!file) {
        putlog(QLOG_CACHE | QLOG_WARNING, "store: %s journal missing, all cached objects have been lost",
               directory.c_str());
        return JournalSource::Missing;
    }
    putlog(QLOG_CACHE, "reading journal: %s", path.c_str());
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, file)) >= 0) {
        if (auto entry = journal_parse(std::string_view(line, static_cast<size_t>(n))))
            out.push_back(std::move(*entry));
    }
    free(line);
    fclose(file);
    return source;
}

// A later line for a key replaces the earlier one but keeps the place of the key's first line:
// lines A1, B, A2 give A2, B.
std::vector<JournalEntry> journal_latest(std::vector<JournalEntry> lines) {
    std::unordered_map<std::string, size_t> position;
    std::vector<JournalEntry> latest;
    for (JournalEntry& line : lines) {
        auto [at, inserted] = position.try_emplace(line.key, latest.size());
        if (inserted)
            latest.push_back(std::move(line));
        else
            latest[at->second] = std::move(line);
    }
    return latest;
}

// Object files whose full path is not formed from a kept key are passed to remove, which does the
// deletion. Bucket directories that cannot be opened are skipped.
size_t store_sweep(const std::string& directory, const std::vector<std::string>& kept,
                   const std::function<void(const std::string&)>& remove) {
    std::unordered_set<std::string> names;
    for (const std::string& key : kept) names.insert(store_filename(directory, key));
    size_t removed = 0;
    for (int bucket = 0; bucket < 256; ++bucket) {
        char sub[8];
        snprintf(sub, sizeof sub, "/%.2x", bucket);
        const std::string subdirectory = directory + sub;
        DIR* dir = opendir(subdirectory.c_str());
        if (!dir) continue;
        while (struct dirent* d = readdir(dir)) {
            if (!is_object_name(d->d_name)) continue;
            std::string path = subdirectory + "/" + d->d_name;
            if (names.count(path)) continue;
            remove(path);
            ++removed;
        }
        closedir(dir);
    }
    if (removed)
        putlog(QLOG_CACHE | QLOG_WARNING, "store: %s: removing %zu files no journal line names",
               directory.c_str(), removed);
    return removed;
}

// ---- mapping a stored file ----------------------------------------------------

FileMapping::~FileMapping() {
    // Only a mapping still owned is unmapped; after release or a move, data_ is null.
    if (data_) munmap(data_, length_);
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : outcome(other.outcome), error(other.error), file_length(other.file_length), mtime(other.mtime),
      atime(other.atime), data_(other.data_), length_(other.length_) {
    other.data_ = nullptr;
    other.length_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        if (data_) munmap(data_, length_);
        outcome = other.outcome;
        error = other.error;
        file_length = other.file_length;
        mtime = other.mtime;
        atime = other.atime;
        data_ = other.data_;
        length_ = other.length_;
        other.data_ = nullptr;
        other.length_ = 0;
    }
    return *this;
}

// Ownership passes to the caller, who must unmap the file_length bytes; this object no longer
// will.
unsigned char* FileMapping::release() {
    unsigned char* data = data_;
    data_ = nullptr;
    length_ = 0;
    return data;
}

// The outcome is OPEN_FAILED with errno, LENGTH_DIFFERS with the stat fields filled in,
// MAPPING_FAILED with mmap's errno, or MAPPED.
FileMapping FileMapping::open(const std::string& path, size_t expected) {
    FileMapping m;
    int fd = s_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m.outcome = OPEN_FAILED;
        m.error = errno;
        return m;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        m.outcome = OPEN_FAILED;
        m.error = errno;
        close(fd);
        return m;
    }
    m.file_length = static_cast<size_t>(st.st_size);
    m.mtime = st.st_mtime;
    m.atime = st.st_atime;
    // Mapping beyond the end of a file faults on access, and an empty file
    // holds no object: the length must be exactly what the journal says.
    if (m.file_length != expected || m.file_length == 0) {
        m.outcome = LENGTH_DIFFERS;
        close(fd);
        return m;
    }
    void* data = mmap(nullptr, m.file_length, PROT_READ, MAP_SHARED, fd, 0);
    // errno is taken before close so that close cannot overwrite mmap's error. The mapping itself
    // stays valid after the descriptor is closed.
    m.error = errno;
    close(fd);
    if (data == MAP_FAILED) {
        m.outcome = MAPPING_FAILED;
        return m;
    }
    m.error = 0;
    m.outcome = MAPPED;
    m.data_ = static_cast<unsigned char*>(data);
    m.length_ = m.file_length;
    return m;
}

// ---- background deletion ------------------------------------------------------

void UnlinkQueue::add(std::string path) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        paths_.push_back(std::move(path));
    }
    wake_.notify_one();
}

// Every queued copy of the path is removed, and true means at least one was still pending, so that
// file will not be deleted by the queue.
bool UnlinkQueue::withdraw(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto before = paths_.size();
    paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
    return paths_.size() != before;
}

// Everything is deleted at once while the lock is held; run cannot take a path meanwhile.
size_t UnlinkQueue::drain() {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = paths_.size();
    while (!paths_.empty()) delete_front();
    return n;
}

size_t UnlinkQueue::pending() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return paths_.size();
}

// The caller must hold the mutex and the queue must not be empty. A file already gone (ENOENT) is
// not reported.
void UnlinkQueue::delete_front() {
    std::string path = std::move(paths_.front());
    paths_.pop_front();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        putlog(QLOG_CACHE | QLOG_ERROR, "%s: delete failed, another %u to be deleted", path.c_str(),
               static_cast<unsigned>(paths_.size()));
}

// Deletes one path about every 10 ms until stopped. Paths still queued at stop stay queued for
// drain.
void UnlinkQueue::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !paths_.empty(); });
        // Stopping is checked before deleting, so a stop is honoured even with paths pending.
        if (stopping_) return;
        delete_front();
        // Paced so that a large cleaning does not flood the disk.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        hold.lock();
    }
}

// The flag is set under the mutex so that run's wait cannot miss it between testing the predicate
// and sleeping.
void UnlinkQueue::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}
