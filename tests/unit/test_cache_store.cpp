// Disk stores: journal lines, the journal files, file names, the store
// lock, mapping stored files, sweeping, store choice and the unlink queue.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cache.h"
#include "cache_store.h"
#include "filebuf.h"
#include "http_header.h"
#include "process.h"
#include "test_support.h"
#include "rules.h"

namespace fs = std::filesystem;

namespace {

// Creates any missing parent directories first, so paths inside a store's hashed subdirectories
// can be written directly; the stream truncates an existing file and writes the bytes unchanged.
void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every refresh field and a checksum are set, so a formatted line carries all ten fields; accessed
// is fetched plus 5, which is why the layout check expects 1700000000 followed by 1700000005, and
// the default flags 0x80 are written as 128.
JournalEntry entry(const std::string& key, size_t size, time_t fetched, int flags = 0x80) {
    JournalEntry e;
    e.flags = flags;
    e.key = key;
    e.size = size;
    e.fetched = fetched;
    e.accessed = fetched + 5;
    e.has_refresh = true;
    e.lm_min_age = 60;
    e.max_age = 604800;
    e.default_expiry = 3600;
    e.lmfactor = 10;
    e.has_checksum = true;
    e.checksum = "900150983cd24fb0d6963f7d28e17f72";
    return e;
}

// A store in `directory` of `size` bytes with `bytes` in use, locked when
// `lock` is set.
std::unique_ptr<Store> make_store(const std::string& directory, uint64_t size, uint64_t bytes = 0,
                                  bool lock = true) {
    // The lock is taken through EXPECT_TRUE, so a failed acquire is recorded but the store is
    // still returned; stores made with lock false are what store_pick and stores_carry_over are
    // checked against.
    auto store = std::make_unique<Store>();
    store->enabled = true;
    store->directory = directory;
    store->size = size;
    store->bytes = bytes;
    if (lock) {
        EXPECT_TRUE(store->lock.acquire(directory));
    }
    return store;
}

}  // namespace

TEST(JournalLine, FormatsTheDocumentedLayout) {
    // Fields are tab-separated in this order: flags, key, size, fetched, accessed, lm_min_age,
    // max_age, default_expiry, lmfactor, checksum; no newline is appended.
    EXPECT_EQ(journal_format(entry("http://h/x", 1234, 1700000000)),
              "128\thttp://h/x\t1234\t1700000000\t1700000005\t60\t604800\t3600\t10\t"
              "900150983cd24fb0d6963f7d28e17f72");
    // A default entry still formats as ten fields: every number is 0 and the absent checksum is
    // written as "0".
    JournalEntry bare;
    bare.key = "k";
    EXPECT_EQ(journal_format(bare), "0\tk\t0\t0\t0\t0\t0\t0\t0\t0");
}

// Ten fields give refresh data and a checksum, nine give refresh data only, and five give neither;
// four fields, an empty line, non-numeric flags, a negative size or a non-numeric refresh value
// are rejected. A trailing \n or \r\n is not part of the last field.
TEST(JournalLine, ParsesTheFieldCountVariants) {
    struct Case {
        std::string line;
        bool parsed, refresh, checksum;
        std::string key;
        size_t size;
    } cases[] = {
        {"128\thttp://h/a\t10\t100\t200\t1\t2\t3\t4\tabc\n", true, true, true, "http://h/a", 10},
        {"128\thttp://h/a\t10\t100\t200\t1\t2\t3\t4", true, true, false, "http://h/a", 10},
        {"128\thttp://h/a\t10\t100\t200", true, false, false, "http://h/a", 10},
        // empty fields are not counted: doubled tabs do not shift the fields
        {"128\t\thttp://h/a\t\t10\t100\t200\r\n", true, false, false, "http://h/a", 10},
        {"128\thttp://h/a\t10\t100", false, false, false, "", 0},
        {"", false, false, false, "", 0},
        {"x\thttp://h/a\t10\t100\t200", false, false, false, "", 0},
        {"128\thttp://h/a\t-1\t100\t200", false, false, false, "", 0},
        {"128\thttp://h/a\t10\t100\t200\t1\tz\t3\t4", false, false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = journal_parse(c.line);
        ASSERT_EQ(e.has_value(), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(e->flags, 128);
        EXPECT_EQ(e->key, c.key);
        EXPECT_EQ(e->size, c.size);
        EXPECT_EQ(e->fetched, 100);
        EXPECT_EQ(e->accessed, 200);
        EXPECT_EQ(e->has_refresh, c.refresh);
        EXPECT_EQ(e->has_checksum, c.checksum);
        if (c.refresh) {
            // The four refresh values in the lines are 1, 2, 3 and 4, so a sum of 10 shows that
            // all four were read.
            EXPECT_EQ(e->lm_min_age + e->max_age + e->default_expiry + e->lmfactor, 10u);
        }
        // Without a checksum field the parser stores "0", the same text journal_format writes for
        // an absent checksum.
        EXPECT_EQ(e->checksum, c.checksum ? "abc" : "0");
    }
}

TEST(JournalLine, RoundTripsThroughTheFormat) {
    // The space in the key survives because only tabs separate fields; the flags are 0x84, which
    // formats as 132.
    JournalEntry in = entry("http://h/path?q=1 2", 99, 1690000000, 0x80 | 0x4);
    auto out = journal_parse(journal_format(in));
    ASSERT_TRUE(out);
    // The formatted lines are compared rather than the keys alone, so every field has to survive
    // the round trip.
    EXPECT_EQ(journal_format(*out), journal_format(in));
}

TEST(Journal, AppendsLinesAndSignalsTheRewriteLimit) {
    TempDir dir;
    Store store;
    store.directory = dir.path;
    // The last argument is the line limit: the third append reaches 3 lines and returns RewriteDue
    // instead of Written, but the line is still stored, as the read of three entries below shows.
    EXPECT_EQ(journal_add(store, entry("http://h/1", 1, 100), 3), JournalAdd::Written);
    EXPECT_EQ(journal_add(store, entry("http://h/2", 2, 200), 3), JournalAdd::Written);
    EXPECT_EQ(journal_add(store, entry("http://h/1", 3, 300), 3), JournalAdd::RewriteDue);
    const std::string text = read_text(dir.path + "/journal");
    EXPECT_EQ(text.front(), '\n');  // each line is written after a newline
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::vector<JournalEntry> read;
    // Journal means the entries came from the "journal" file itself; the leading empty line does
    // not count as an entry.
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Journal);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].key, "http://h/1");
    EXPECT_EQ(read[2].size, 3u);
}

// A file size limit cuts a write short the way a full disk does.
class FileSizeLimit {
public:
    // Only the soft limit is lowered, and SIGXFSZ is ignored so that writing past the limit gives
    // a short or failed write instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        signal_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and the previous SIGXFSZ handler, so later appends in the same test
    // have room again.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, signal_);
    }

private:
    struct rlimit saved_ {};
    sighandler_t signal_;
};

TEST(Journal, ALineTheDiskCannotTakeIsLeftOutWhole) {
    TempDir dir;
    Store store;
    store.directory = dir.path;
    journal_add(store, entry("http://h/whole", 1, 100), 0);
    const std::string before = read_text(dir.path + "/journal");
    {
        // room for a part of the next line only
        FileSizeLimit limit(before.size() + 20);
        journal_add(store, entry("http://h/cut", 1048689, 200), 0);
        // The next append also fails against the limit; neither may leave a partial line behind.
        journal_add(store, entry("http://h/next", 5, 300), 0);
    }
    // The journal must be byte for byte what it was before the limited appends.
    EXPECT_EQ(read_text(dir.path + "/journal"), before);
    journal_add(store, entry("http://h/after", 7, 400), 0);  // room again
    std::vector<JournalEntry> read;
    journal_read(dir.path, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].key, "http://h/whole");
    EXPECT_EQ(read[1].key, "http://h/after");
}

TEST(Journal, RewriteReplacesTheJournalAtMostEveryThirtySeconds) {
    TempDir dir;
    Store store;
    store.directory = dir.path;
    journal_add(store, entry("http://h/old", 1, 100), 0);
    ASSERT_GE(store.journal_fd, 0);

    // The arguments are the entries, the current time and a force flag; the rewrite succeeds at
    // time 1000, resets the store's append state and leaves no journal.new behind.
    ASSERT_TRUE(journal_write(store, {entry("http://h/a", 5, 1000)}, 1000, false));
    EXPECT_EQ(store.journal_fd, -1);  // the next append opens the new file
    EXPECT_EQ(store.journal_lines, 0u);
    EXPECT_FALSE(fs::exists(dir.path + "/journal.new"));
    // A rewritten journal ends each line with a newline, whereas appended lines start with one.
    EXPECT_EQ(read_text(dir.path + "/journal"), journal_format(entry("http://h/a", 5, 1000)) + "\n");

    // At 1010 only 10 seconds have passed since the rewrite at 1000, so an unforced rewrite
    // returns false and leaves the file as it was.
    EXPECT_FALSE(journal_write(store, {entry("http://h/b", 6, 1010)}, 1010, false));
    EXPECT_EQ(read_text(dir.path + "/journal"), journal_format(entry("http://h/a", 5, 1000)) + "\n");
    // Forcing rewrites regardless of the interval.
    EXPECT_TRUE(journal_write(store, {entry("http://h/b", 6, 1010)}, 1010, true));
    // 1040 is exactly 30 seconds after the forced rewrite at 1010, which is enough; an empty list
    // leaves an empty journal.
    EXPECT_TRUE(journal_write(store, {}, 1040, false));
    EXPECT_EQ(read_text(dir.path + "/journal"), "");
}

TEST(Journal, ReadFallsBackToTheNewJournalThenReportsTheLoss) {
    TempDir dir;
    std::vector<JournalEntry> read;
    // With neither file present the result is Missing and no entries are produced.
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Missing);
    EXPECT_TRUE(read.empty());

    // With only journal.new present, its lines are read and the unparsable "broken line" is
    // skipped.
    write_file(dir.path + "/journal.new", journal_format(entry("http://h/n", 7, 1)) + "\nbroken line\n");
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::JournalNew);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].key, "http://h/n");

    // Cleared so that the size check covers only the next call's entries.
    read.clear();
    // Once "journal" exists it is read in preference to the journal.new still lying next to it;
    // its last line has no newline and still parses.
    write_file(dir.path + "/journal", "\n" + journal_format(entry("http://h/j", 8, 1)));
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Journal);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].key, "http://h/j");
}

TEST(Journal, TheLaterLineOfAKeyWins) {
    // Key a appears at times 10 and 30. The result keeps a in its first position but with the
    // later line's size 3 and flags 0x82, followed by b.
    auto latest = journal_latest({entry("http://h/a", 1, 10), entry("http://h/b", 2, 20),
                                  entry("http://h/a", 3, 30, 0x80 | 0x2)});
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest[0].key, "http://h/a");
    EXPECT_EQ(latest[0].size, 3u);
    EXPECT_EQ(latest[0].flags, 0x82);
    EXPECT_EQ(latest[1].key, "http://h/b");
}

TEST(StoreFiles, NamesFollowTheKeyHashAndDigest) {
    // The layout must stay stable: stores written by earlier runs are read
    // back by it.
    EXPECT_EQ(store_filename("/var/cache/qr", "http://example.com/a.png"),
              "/var/cache/qr/1c/b876851593b9e119ed73f38561576bda");
    // The subdirectory is the same one store_filename places the file in: the store directory plus
    // the two-character component.
    EXPECT_EQ(store_subdirectory("/s", "http://example.com/a.png"), "/s/1c");
    // keys compare byte for byte: case gives another file
    EXPECT_NE(store_filename("/s", "http://example.com/A.png"), store_filename("/s", "http://example.com/a.png"));
}

TEST(StoreFiles, ChecksumsAndAbsentValues) {
    EXPECT_EQ(checksum_compute("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    // The empty string, "0", "0123" and "(null)" all count as no checksum, while a full
    // 32-character value counts as present.
    for (const char* absent : {"", "0", "0123", "(null)"}) EXPECT_TRUE(checksum_absent(absent)) << absent;
    EXPECT_FALSE(checksum_absent("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(StoreLockTest, OneHolderAtATime) {
    TempDir dir;
    // The store path is two levels below the temporary directory and does not exist yet.
    const std::string store = dir.path + "/a/b";  // created on demand
    StoreLock first, second;
    ASSERT_TRUE(first.acquire(store));
    EXPECT_TRUE(fs::exists(store + "/lock"));
    // A second StoreLock in the same process is refused as well, so holding is not tracked per
    // process only.
    EXPECT_FALSE(second.acquire(store));
    EXPECT_FALSE(second.held());

    // another process is refused too
    pid_t child = fork();
    // The child exits with 0 when its acquire is refused; _exit keeps it from running the parent's
    // exit handlers.
    if (child == 0) {
        StoreLock other;
        _exit(other.acquire(store) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // After release, a lock that was refused earlier can be taken.
    first.release();
    EXPECT_TRUE(second.acquire(store));
}

// The file is 23 bytes: 19 for the status line and blank line, plus 4 for "body". Any other
// expected length, larger or smaller, gives LENGTH_DIFFERS with no data, while file_length still
// reports the real 23.
TEST(StoreFiles, MappingChecksTheLengthBeforeMapping) {
    TempDir dir;
    const std::string path = dir.path + "/f";
    write_file(path, "HTTP/1.1 200 OK\r\n\r\nbody");
    struct Case {
        size_t expected;
        FileMapping::Outcome outcome;
    } cases[] = {{23, FileMapping::MAPPED}, {40, FileMapping::LENGTH_DIFFERS}, {10, FileMapping::LENGTH_DIFFERS}};
    for (const Case& c : cases) {
        FileMapping m = FileMapping::open(path, c.expected);
        EXPECT_EQ(m.outcome, c.outcome) << c.expected;
        EXPECT_EQ(m.file_length, 23u);
        if (c.outcome == FileMapping::MAPPED)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data()), m.length()), "HTTP/1.1 200 OK\r\n\r\nbody");
        else
            EXPECT_EQ(m.data(), nullptr);
    }
    write_file(dir.path + "/empty", "");
    // An empty file is not mapped even when 0 bytes are expected.
    EXPECT_EQ(FileMapping::open(dir.path + "/empty", 0).outcome, FileMapping::LENGTH_DIFFERS);
    // A missing file fails at open, before any length check.
    EXPECT_EQ(FileMapping::open(dir.path + "/missing", 5).outcome, FileMapping::OPEN_FAILED);
}

TEST(StoreFiles, SweepRemovesOnlyUnnamedObjectFiles) {
    TempDir dir;
    const std::vector<std::string> kept = {"http://h/kept"};
    const std::string named = store_filename(dir.path, "http://h/kept");
    const std::string orphan = store_filename(dir.path, "http://h/orphan");
    // The README sits in an object subdirectory but is not a name store_filename produces; it and
    // the top-level journal must survive the sweep.
    const std::string foreign = store_subdirectory(dir.path, "http://h/orphan") + "/README";
    for (const auto& p : {named, orphan, foreign}) write_file(p, "x");
    write_file(dir.path + "/journal", "");

    std::vector<std::string> removed;
    // The third argument receives each path to remove, and the return value counts them: only the
    // orphan, whose key is not in the kept list.
    EXPECT_EQ(store_sweep(dir.path, kept, [&](const std::string& p) { removed.push_back(p); }), 1u);
    EXPECT_EQ(removed, std::vector<std::string>{orphan});
}

// The shares are a 500/1000 = 50 %, b 900/10000 = 9 % and c 600/100 = 600 %; the fourth store
// holds no lock.
TEST(StoreChoice, FewestBytesOrLowestShare) {
    TempDir root;
    std::vector<std::unique_ptr<Store>> owned;
    // directory, size, bytes used
    for (auto [name, size, bytes] : {std::tuple{"a", 1000, 500}, {"b", 10000, 900}, {"c", 100, 600}})
        owned.push_back(make_store(root.path + "/" + name, size, bytes));
    owned.push_back(make_store(root.path + "/unlocked", 1000, 0, false));
    std::vector<Store*> all;
    for (auto& s : owned) all.push_back(s.get());

    // With mode 0, the lowest byte count wins: a has 500 against b's 900 and c's 600. The unlocked
    // store's 0 bytes do not count.
    EXPECT_EQ(store_pick(all, 0), all[0]);  // 500 bytes; the unlocked store is not used
    EXPECT_EQ(store_pick(all, 1), all[1]);  // 9 %
    // b becomes 5000/10000 = 50 %, equal to a.
    all[1]->bytes = 5000;                   // a tie at 50 %: the first wins
    EXPECT_EQ(store_pick(all, 1), all[0]);
    // A list holding only unusable stores, or an empty list, yields nullptr.
    EXPECT_EQ(store_pick({all[3]}, 0), nullptr);
    EXPECT_EQ(store_pick({}, 0), nullptr);

    // Full means more bytes in use than the store's size, and percent_used is not capped at 100.
    EXPECT_TRUE(all[2]->check_full());  // 600 of 100 bytes
    EXPECT_FALSE(all[0]->check_full());
    EXPECT_EQ(all[2]->percent_used(), 600u);
}

TEST(StoreChoice, ReconfigurationCarriesLocksAndCountersByDirectory) {
    TempDir root;
    const std::string a = root.path + "/a", b = root.path + "/b", c = root.path + "/c";
    auto old = std::make_unique<RuleList>(0);
    old->add(make_store(a, 1000, 0, false));
    // The trailing slash is part of this directory string.
    old->add(make_store(b + "/", 1000, 0, false));
    // Without a previous configuration nothing is replaced, yet the stores of the given list take
    // their locks: old_a is usable although it was made without one.
    EXPECT_TRUE(stores_carry_over(nullptr, *old).empty());
    auto& old_a = static_cast<Store&>(*old->rules()[0]);
    ASSERT_TRUE(old_a.usable());
    // A counter value that should be carried over to the matching new store.
    old_a.entries = 7;

    RuleList fresh(0);
    fresh.add(make_store(c, 1000, 0, false));
    auto b_off = make_store(b, 1000, 0, false);
    b_off->enabled = false;
    fresh.add(std::move(b_off));
    fresh.add(make_store(a, 1000, 0, false));
    // The result maps each old store whose directory reappears, enabled, to its new store. c is
    // new and b is disabled, so only a is mapped.
    auto replaced = stores_carry_over(old.get(), fresh);
    auto& new_a = static_cast<Store&>(*fresh.rules()[2]);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced.at(&old_a), &new_a);
    EXPECT_TRUE(new_a.usable());
    // The counter moves with the lock.
    EXPECT_EQ(new_a.entries, 7);
    // A store new to the configuration takes its own lock.
    EXPECT_TRUE(static_cast<Store&>(*fresh.rules()[0]).usable());
    EXPECT_FALSE(static_cast<Store&>(*fresh.rules()[1]).usable());

    // Destroying the old list releases the locks still held by its stores, here b's.
    old.reset();  // the records of the old configuration go
    StoreLock other;
    EXPECT_TRUE(other.acquire(b));   // a store no longer used is free for others
    // a's lock now belongs to new_a, which is still alive in fresh.
    EXPECT_FALSE(other.acquire(a));  // the one carried over is still held
}

TEST(UnlinkQueueTest, DeletesInTheBackgroundButNeverAWithdrawnPath) {
    TempDir dir;
    UnlinkQueue queue;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(dir.path + "/f" + std::to_string(i));
        write_file(paths.back(), "x");
    }
    // A path already gone is accepted and later counts as done.
    queue.add(dir.path + "/missing");  // already gone: no harm
    for (const auto& p : paths) queue.add(p);
    // Withdrawing succeeds once; the second call finds the path no longer queued.
    EXPECT_TRUE(queue.withdraw(paths[2]));
    EXPECT_FALSE(queue.withdraw(paths[2]));

    std::thread worker([&] { queue.run(); });
    // Waits up to 3000 x 10 ms, that is 30 seconds, for the worker to empty the queue.
    for (int i = 0; i < 3000 && queue.pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.stop();
    worker.join();
    EXPECT_EQ(queue.pending(), 0u);
    // Only the withdrawn f2 is still on disk.
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(fs::exists(paths[i]), i == 2) << paths[i];
}

TEST(UnlinkQueueTest, DrainDeletesEverythingAtOnce) {
    TempDir dir;
    UnlinkQueue queue;
    for (int i = 0; i < 3; ++i) {
        write_file(dir.path + "/g" + std::to_string(i), "x");
        queue.add(dir.path + "/g" + std::to_string(i));
    }
    // drain deletes on the calling thread, with no run loop, and returns the number of files it
    // deleted.
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// ---- the cache section with a store ------------------------------------------

namespace {

class StoreSectionTest : public SectionFileTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        section = std::make_unique<CacheSection>();
    }
    // The section is destroyed before the base fixture's own teardown runs.
    void TearDown() override {
        section.reset();
        SectionFileTest::TearDown();
    }
    // The cache with one refresh rule and, when `with_store`, one store.
    void load(bool with_store) {
        // The store sits under the fixture directory with 10M size, 1M free_extra and verify on;
        // without with_store the cache keeps only the refresh rule.
        const std::string store =
            with_store ? "<store><enabled>true</enabled><comment/><profiles/><directory>" + store_dir() +
                             "</directory><size>10M</size><free_extra>1M</free_extra><verify>true</verify></store>"
                       : "";
        std::string error;
        ASSERT_EQ(load_config("<quillrook><cache><enabled>true</enabled><max_object_size>0</max_object_size>" + store +
                                  "<refresh><enabled>true</enabled><comment/><profiles/><cache>true</cache>"
                                  "<lm_min_age>60</lm_min_age><max_age>604800</max_age>"
                                  "<default_expiry>3600</default_expiry><lmfactor>10</lmfactor></refresh>"
                                  "</cache></quillrook>",
                              error),
                  0)
            << error;
    }
    std::string store_dir() const { return dir + "/store"; }
    void store(const std::string& url, const std::string& body) {
        // The head's max-age of 600 and its Content-Length matching the body make the response
        // storable under the refresh rule.
        const std::string head =
            "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        CACHEMAP* cm = section->cache_open(&conn, url, head, CACHE_WRITING);
        ASSERT_NE(cm, nullptr);
        // add returns 1 for the whole body given in one call; closing with true completes the
        // entry.
        ASSERT_EQ(section->add(cm, body.data(), body.size()), 1);
        section->cache_close(cm, true);
    }
    // The stored body of url, or nullopt when the cache does not serve it.
    std::optional<std::string> body(const std::string& url) {
        // Opened with an empty head and no flags, which reads an existing entry.
        CACHEMAP* cm = section->cache_open(&conn, url, {}, 0);
        if (!cm) return std::nullopt;
        // The body is copied out before the entry is closed.
        std::string out(section->read_filebuf(cm)->view());
        section->cache_close(cm, false);
        return out;
    }

    std::unique_ptr<CacheSection> section;
    CONNECTION_T conn;
};

}  // namespace

TEST_F(StoreSectionTest, ObjectsFollowTheirStoreThroughReconfigurationAndRestart) {
    const std::string url = "http://a.test/kept", content(100000, 'k');
    load(true);
    store(url, content);
    // The object's file is at the name store_filename gives for the URL.
    const std::string file = store_filename(store_dir(), url);
    ASSERT_TRUE(fs::exists(file));

    load(true);  // the store stays: so does the object, on disk
    EXPECT_EQ(body(url), content);
    CACHEMAP* cm = section->cache_open(&conn, url, {}, 0);
    ASSERT_NE(cm, nullptr);
    // CACHE_DISK shows the entry is backed by the store file, not a memory copy.
    EXPECT_TRUE(section->flag_get(cm) & CACHE_DISK);
    section->cache_close(cm, false);

    // Loading without the store still serves the object and releases the store's lock.
    load(false);  // no store any more: the mapped copy stays in memory only
    EXPECT_EQ(body(url), content);
    StoreLock other;
    EXPECT_TRUE(other.acquire(store_dir()));  // and the store is free for others
    other.release();

    // A new process reads the journal back and maps the file again.
    section.reset();
    section = std::make_unique<CacheSection>();
    load(true);
    EXPECT_EQ(body(url), content);
}

TEST_F(StoreSectionTest, ChangedBytesOnDiskAreNeverServed) {
    load(true);
    const std::string url = "http://a.test/checked";
    store(url, std::string(5000, 'c'));
    section.reset();  // as if the proxy stopped

    // Opening for both input and output keeps the file from being truncated; only the last byte
    // changes, so the length still matches and only the checksum check (verify is on) can notice.
    std::fstream f(store_filename(store_dir(), url), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('X');
    f.close();
    section = std::make_unique<CacheSection>();
    load(true);
    EXPECT_EQ(body(url), std::nullopt);  // the checksum no longer holds
}

// A variant's key names its varied fields: after a restart the journal
// tells again which fields a URL's requests are looked up by.
TEST_F(StoreSectionTest, VariantsAreFoundAgainAfterARestart) {
    load(true);
    auto request = [](const char* language) {
        return http_header_parse_request(
            std::string("GET http://a.test/v HTTP/1.1\r\nHost: a.test\r\nAccept-Language: ") + language + "\r\n\r\n", -1);
    };
    auto varied = http_header_parse_response("HTTP/1.1 200 OK\r\nVary: Accept-Language\r\nContent-Length: 2\r\n\r\n");
    // With Vary: Accept-Language, the key is derived from the request's Accept-Language value.
    const std::string key = CacheSection::store_key(*request("en"), *varied);
    store(key, "en");
    section.reset();
    section = std::make_unique<CacheSection>();
    load(true);
    // After the restart, request_key yields the same key for "en", because the journal records
    // which fields vary for this URL.
    EXPECT_EQ(section->request_key(*request("en")), key);
    EXPECT_EQ(body(section->request_key(*request("en"))), "en");
    // "de" gives a different key, under which nothing was stored.
    EXPECT_EQ(body(section->request_key(*request("de"))), std::nullopt);
}
