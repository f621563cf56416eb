// Disk stores: journal lines, the journal files, file names, the store
// lock, mapping stored files, sweeping, store choice and the unlink queue.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cache_store.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qr-store-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        path = pattern;
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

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

// A store set with one usable store per directory, sizes and bytes as given.
struct StoreFixture {
    TempDir root;
    StoreSet set;
    void add(const std::vector<std::tuple<std::string, uint64_t, uint64_t, std::string>>& stores) {
        std::vector<StoreConfig> configs;
        for (auto& [name, size, bytes, profile] : stores) {
            StoreConfig c;
            c.enabled = true;
            c.directory = root.path + "/" + name;
            c.size = size;
            if (!profile.empty()) c.profiles.push_back(profile);
            configs.push_back(c);
        }
        set.reconfigure(configs);
        for (size_t i = 0; i < stores.size(); ++i) set.all()[i]->bytes = std::get<2>(stores[i]);
    }
};

}  // namespace

TEST(JournalLine, FormatsTheDocumentedLayout) {
    EXPECT_EQ(journal_format(entry("http://h/x", 1234, 1700000000)),
              "128\thttp://h/x\t1234\t1700000000\t1700000005\t60\t604800\t3600\t10\t"
              "900150983cd24fb0d6963f7d28e17f72");
    JournalEntry bare;
    bare.key = "k";
    EXPECT_EQ(journal_format(bare), "0\tk\t0\t0\t0\t0\t0\t0\t0\t0");
}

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
            EXPECT_EQ(e->lm_min_age + e->max_age + e->default_expiry + e->lmfactor, 10u);
        }
        EXPECT_EQ(e->checksum, c.checksum ? "abc" : "0");
    }
}

TEST(JournalLine, RoundTripsThroughTheFormat) {
    JournalEntry in = entry("http://h/path?q=1 2", 99, 1690000000, 0x80 | 0x4);
    auto out = journal_parse(journal_format(in));
    ASSERT_TRUE(out);
    EXPECT_EQ(journal_format(*out), journal_format(in));
}

TEST(Journal, AppendsLinesAndSignalsTheRewriteLimit) {
    TempDir dir;
    Store store;
    store.config.directory = dir.path;
    EXPECT_FALSE(journal_add(store, entry("http://h/1", 1, 100), 3));
    EXPECT_FALSE(journal_add(store, entry("http://h/2", 2, 200), 3));
    EXPECT_TRUE(journal_add(store, entry("http://h/1", 3, 300), 3));
    const std::string text = slurp(dir.path + "/journal");
    EXPECT_EQ(text.front(), '\n');  // each line is written after a newline
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::vector<JournalEntry> read;
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Journal);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].key, "http://h/1");
    EXPECT_EQ(read[2].size, 3u);
}

TEST(Journal, RewriteReplacesTheJournalAtMostEveryThirtySeconds) {
    TempDir dir;
    Store store;
    store.config.directory = dir.path;
    journal_add(store, entry("http://h/old", 1, 100), 0);
    ASSERT_GE(store.journal_fd, 0);

    ASSERT_TRUE(journal_write(store, {entry("http://h/a", 5, 1000)}, 1000, false));
    EXPECT_EQ(store.journal_fd, -1);  // the next append opens the new file
    EXPECT_EQ(store.journal_lines, 0u);
    EXPECT_FALSE(fs::exists(dir.path + "/journal.new"));
    EXPECT_EQ(slurp(dir.path + "/journal"), journal_format(entry("http://h/a", 5, 1000)) + "\n");

    EXPECT_FALSE(journal_write(store, {entry("http://h/b", 6, 1010)}, 1010, false));
    EXPECT_EQ(slurp(dir.path + "/journal"), journal_format(entry("http://h/a", 5, 1000)) + "\n");
    EXPECT_TRUE(journal_write(store, {entry("http://h/b", 6, 1010)}, 1010, true));
    EXPECT_TRUE(journal_write(store, {}, 1040, false));
    EXPECT_EQ(slurp(dir.path + "/journal"), "");
}

TEST(Journal, ReadFallsBackToTheNewJournalThenReportsTheLoss) {
    TempDir dir;
    std::vector<JournalEntry> read;
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Missing);
    EXPECT_TRUE(read.empty());

    write_file(dir.path + "/journal.new", journal_format(entry("http://h/n", 7, 1)) + "\nbroken line\n");
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::JournalNew);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].key, "http://h/n");

    read.clear();
    write_file(dir.path + "/journal", "\n" + journal_format(entry("http://h/j", 8, 1)));
    EXPECT_EQ(journal_read(dir.path, read), JournalSource::Journal);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].key, "http://h/j");
}

TEST(Journal, TheLaterLineOfAKeyWins) {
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
    EXPECT_EQ(store_subdirectory("/s", "http://example.com/a.png"), "/s/1c");
    // keys compare byte for byte: case gives another file
    EXPECT_NE(store_filename("/s", "http://example.com/A.png"), store_filename("/s", "http://example.com/a.png"));
}

TEST(StoreFiles, ChecksumsAndAbsentValues) {
    EXPECT_EQ(checksum_compute("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    for (const char* absent : {"", "0", "0123", "(null)"}) EXPECT_TRUE(checksum_absent(absent)) << absent;
    EXPECT_FALSE(checksum_absent("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(StoreLockTest, OneHolderAtATime) {
    TempDir dir;
    const std::string store = dir.path + "/a/b";  // created on demand
    StoreLock first, second;
    ASSERT_TRUE(first.acquire(store));
    EXPECT_TRUE(fs::exists(store + "/lock"));
    EXPECT_FALSE(second.acquire(store));
    EXPECT_FALSE(second.held());

    // another process is refused too
    pid_t child = fork();
    if (child == 0) {
        StoreLock other;
        _exit(other.acquire(store) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.release();
    EXPECT_TRUE(second.acquire(store));
}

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
    EXPECT_EQ(FileMapping::open(dir.path + "/empty", 0).outcome, FileMapping::LENGTH_DIFFERS);
    EXPECT_EQ(FileMapping::open(dir.path + "/missing", 5).outcome, FileMapping::OPEN_FAILED);
}

TEST(StoreFiles, SweepRemovesOnlyUnnamedObjectFiles) {
    TempDir dir;
    const std::vector<std::string> kept = {"http://h/kept"};
    const std::string named = store_filename(dir.path, "http://h/kept");
    const std::string orphan = store_filename(dir.path, "http://h/orphan");
    const std::string foreign = store_subdirectory(dir.path, "http://h/orphan") + "/README";
    for (const auto& p : {named, orphan, foreign}) write_file(p, "x");
    write_file(dir.path + "/journal", "");

    std::vector<std::string> removed;
    EXPECT_EQ(store_sweep(dir.path, kept, [&](const std::string& p) { removed.push_back(p); }), 1u);
    EXPECT_EQ(removed, std::vector<std::string>{orphan});
}

TEST(StoreChoice, FewestBytesOrLowestShareWithProfiles) {
    StoreFixture f;
    // name, size, bytes used, profile
    f.add({{"a", 1000, 500, ""}, {"b", 10000, 900, ""}, {"c", 100, 10, "staff"}, {"d", 100, 600, ""}});
    auto any = [](const StringList&) { return true; };
    auto no_staff = [](const StringList& p) { return !p.has("staff"); };
    EXPECT_EQ(store_select(f.set, 0, any), f.set.all()[2].get());      // 10 bytes
    EXPECT_EQ(store_select(f.set, 0, no_staff), f.set.all()[0].get()); // 500 bytes
    EXPECT_EQ(store_select(f.set, 1, no_staff), f.set.all()[1].get()); // 9 %
    EXPECT_TRUE(f.set.all()[3]->diskfull);  // over its size, marked on the way
    EXPECT_FALSE(f.set.all()[0]->diskfull);

    f.set.all()[1]->bytes = 5000;  // a tie at 50 %: the first wins
    EXPECT_EQ(store_select(f.set, 1, no_staff), f.set.all()[0].get());
    EXPECT_EQ(store_select(f.set, 0, [](const StringList&) { return false; }), nullptr);
}

TEST(StoreChoice, ReconfigureKeepsStoresByDirectoryAndFreesDroppedOnes) {
    StoreFixture f;
    f.add({{"a", 1000, 0, ""}, {"b", 1000, 0, ""}});
    Store* a = f.set.all()[0].get();
    a->entries = 7;
    StoreConfig keep_a = a->config, b_off = f.set.all()[1]->config, c = keep_a;
    b_off.enabled = false;
    c.directory = f.root.path + "/c";
    auto gone = f.set.reconfigure({c, b_off, keep_a});
    EXPECT_TRUE(gone.empty());
    ASSERT_EQ(f.set.all().size(), 3u);
    EXPECT_EQ(f.set.all()[2].get(), a);  // same record, counters kept
    EXPECT_EQ(a->entries, 7);
    EXPECT_TRUE(f.set.all()[0]->usable());
    EXPECT_FALSE(f.set.all()[1]->usable());
    StoreLock other;
    EXPECT_TRUE(other.acquire(b_off.directory));  // a disabled store is left to others
    EXPECT_FALSE(other.acquire(keep_a.directory));

    gone = f.set.reconfigure({c});
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_FALSE(f.set.contains(a));
}

TEST(UnlinkQueueTest, DeletesInTheBackgroundButNeverAWithdrawnPath) {
    TempDir dir;
    UnlinkQueue queue;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(dir.path + "/f" + std::to_string(i));
        write_file(paths.back(), "x");
    }
    queue.add(dir.path + "/missing");  // already gone: no harm
    for (const auto& p : paths) queue.add(p);
    EXPECT_TRUE(queue.withdraw(paths[2]));
    EXPECT_FALSE(queue.withdraw(paths[2]));

    std::thread worker([&] { queue.run(); });
    for (int i = 0; i < 500 && queue.pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.stop();
    worker.join();
    EXPECT_EQ(queue.pending(), 0u);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(fs::exists(paths[i]), i == 2) << paths[i];
}

TEST(UnlinkQueueTest, DrainDeletesEverythingAtOnce) {
    TempDir dir;
    UnlinkQueue queue;
    for (int i = 0; i < 3; ++i) {
        write_file(dir.path + "/g" + std::to_string(i), "x");
        queue.add(dir.path + "/g" + std::to_string(i));
    }
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_TRUE(fs::is_empty(dir.path));
}
