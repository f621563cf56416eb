// Which sections a slave takes (-S, -E), the signatures of a master's
// document (they hold only for the same key, serial, time and body), which
// documents a slave takes against its high-water mark, the master's serial
// kept before it is served, and the key file's mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>

#include "document_time.h"
#include "globals.h"
#include "misc.h"
#include "test_support.h"

#include "sync.h"
#include "sync_key.h"
#include "sync_state.h"

// Each case gives a section name, the comma-separated list the slave takes only (-S), the list it
// takes all except (-E), and the expected answer. The cases show that case is ignored, that only
// whole names match, and that a name in both lists is refused.
TEST(SyncSections, OnlyAndExceptListsIgnoringCase) {
    struct Case {
        const char* name;
        const char* only;
        const char* except;
        bool selected;
    } cases[] = {
        {"general", "", "", true},
        {"general", "general,url-filtering", "", true},
        {"URL-Filtering", "general,url-filtering", "", true},
        {"access", "general,url-filtering", "", false},
        {"network", "", "network", false},
        {"network", "", "Access,NETWORK", false},
        {"general", "general", "general", false},
        {"gen", "general", "", false},  // whole names only
    };
    // The streamed message names the failing case, because every case runs inside this one test.
    for (const Case& c : cases)
        EXPECT_EQ(sync_section_selected(c.name, c.only, c.except), c.selected) << c.name << " " << c.only << "/" << c.except;
}

TEST(SyncSignature, HoldsOnlyForTheSameKeyTimeAndBody) {
    // The two keys differ in every byte, so a signature checked with the wrong key has to fail.
    const std::string key(64, 'a'), other(64, 'b');
    const std::string time = "Sun, 13 Dec 2026 10:00:00 GMT", body = "<quillrook><general/></quillrook>\n";
    const std::string signature = sync_signature(key, time, body);
    // rfind at position 0 can only match at the very start, so this checks the prefix. The size
    // check then expects the 12 prefix characters plus 64 more, as many as a hex-encoded 32-byte
    // SHA-256 digest takes.
    EXPECT_EQ(signature.rfind("hmac-sha256=", 0), 0u);
    EXPECT_EQ(signature.size(), 12u + 64u);
    EXPECT_TRUE(sync_signature_valid(key, signature, time, body));
    // From here each check changes exactly one input: the key, the time by one second, the body by
    // its final newline, or the signature by its last character. Last comes an empty signature.
    // Any one change must make validation fail.
    EXPECT_FALSE(sync_signature_valid(other, signature, time, body));
    EXPECT_FALSE(sync_signature_valid(key, signature, "Sun, 13 Dec 2026 10:00:01 GMT", body));
    EXPECT_FALSE(sync_signature_valid(key, signature, time, body.substr(0, body.size() - 1)));
    EXPECT_FALSE(sync_signature_valid(key, signature.substr(0, signature.size() - 1), time, body));
    EXPECT_FALSE(sync_signature_valid(key, "", time, body));
}

// A slave compares times to the second: two changes in one second must
// still give two times, or the second change never reaches it.
TEST(DocumentTime, EveryChangeIsLaterThanTheLast) {
    // Seeding with the current time means both changes below land within the same second in
    // practice, which is the case this test is about.
    documentsynctime.store(time(nullptr));
    const time_t first = documentsynctime.load();
    document_changed();
    const time_t second = documentsynctime.load();
    document_changed();
    // The comparisons are strict. Each document_changed must move the time forward even when the
    // clock has not yet reached the next second.
    EXPECT_LT(first, second);
    EXPECT_LT(second, documentsynctime.load());
}

TEST(SyncSignature, SerialSignatureCoversTheSerial) {
    const std::string key(64, 'a');
    const std::string time = "Sun, 13 Dec 2026 10:00:00 GMT", body = "<quillrook><general/></quillrook>\n";
    // The serial is passed as decimal text, the form sync_serial_parse accepts.
    const std::string signature = sync_serial_signature(key, "42", time, body);
    EXPECT_TRUE(sync_serial_signature_valid(key, signature, "42", time, body));
    EXPECT_FALSE(sync_serial_signature_valid(key, signature, "43", time, body));
    EXPECT_FALSE(sync_serial_signature_valid(key, signature, "42", "Sun, 13 Dec 2026 10:00:01 GMT", body));
    // neither signature stands for the other
    EXPECT_FALSE(sync_serial_signature_valid(key, sync_signature(key, time, body), "42", time, body));
    // A serial signature must not pass as a plain one either. Together with the check above, the
    // two schemes cannot stand in for each other in either direction.
    EXPECT_FALSE(sync_signature_valid(key, signature, time, body));
}

// Only plain decimal digits are accepted: no sign, no whitespace on either side, no hex prefix and
// no exponent. Values up to UINT64_MAX pass, and one more than that is rejected rather than
// wrapped.
TEST(SyncSerial, OnlyDecimalDigitsWithin64Bits) {
    const struct {
        const char* text;
        std::optional<uint64_t> serial;
    } cases[] = {
        {"0", 0}, {"42", 42}, {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    // EXPECT_EQ compares the optionals directly, so an empty result only matches an expected
    // nullopt.
    for (const auto& c : cases) EXPECT_EQ(sync_serial_parse(c.text), c.serial) << "'" << c.text << "'";
}

TEST(SyncOrder, OfferedAgainstTheHeldMark) {
    using K = SyncMark::Kind;
    // Marks carry a 16-character key id that ties each one to the key it was taken under.
    const std::string id(16, 'a'), other(16, 'b');
    const SyncMark serial5{K::serial, 5, id}, time100{K::time, 100, id};
    // The cases set these rules. With nothing held, every offer is newer. Marks of the same kind
    // compare by value. A time offered where a serial is held is unordered, however late it is. A
    // serial offered where a time is held is newer. A mark held under another key id gives way to
    // any offer.
    const struct {
        const char* what;
        SyncMark offered;
        std::optional<SyncMark> held;
        SyncOrder order;
    } cases[] = {
        {"nothing held yet", serial5, std::nullopt, SyncOrder::newer},
        {"a later serial", {K::serial, 6, id}, serial5, SyncOrder::newer},
        {"the same serial", serial5, serial5, SyncOrder::same},
        {"an earlier serial", {K::serial, 4, id}, serial5, SyncOrder::older},
        {"a later time where a serial was taken", {K::time, 2000000000, id}, serial5, SyncOrder::unordered},
        {"a serial where a time was taken", {K::serial, 1, id}, time100, SyncOrder::newer},
        {"an earlier time", {K::time, 99, id}, time100, SyncOrder::older},
        {"the same time", time100, time100, SyncOrder::same},
        {"a later time", {K::time, 101, id}, time100, SyncOrder::newer},
        {"a mark held under another key", {K::serial, 1, other}, serial5, SyncOrder::newer},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_order(c.offered, c.held), c.order) << c.what;
}

TEST(SyncMarkText, RoundTripAndMalformed) {
    // There is one mark of each kind. Each must come back from its text with kind, value and key
    // id unchanged.
    const SyncMark marks[] = {{SyncMark::Kind::serial, 42, "0123456789abcdef"},
                              {SyncMark::Kind::time, 1797254842, "fedcba9876543210"}};
    for (const SyncMark& mark : marks) {
        const std::optional<SyncMark> back = sync_mark_parse(sync_mark_text(mark));
        ASSERT_TRUE(back) << sync_mark_text(mark);
        EXPECT_TRUE(back->kind == mark.kind && back->value == mark.value && back->key_id == mark.key_id);
    }
    // The text form is the kind, the decimal value, the word key and the id, separated by single
    // spaces.
    EXPECT_EQ(sync_mark_text(marks[0]), "serial 42 key 0123456789abcdef");
    // Rejected inputs: empty text, a missing key part, a 15-character id, upper-case letters in
    // the id, a double space, an unknown kind, a negative value and trailing text.
    for (const char* text : {"", "serial 42", "serial 42 key 0123456789abcde", "serial 42 key 0123456789ABCDEF",
                             "serial  42 key 0123456789abcdef", "count 42 key 0123456789abcdef",
                             "serial -1 key 0123456789abcdef", "serial 42 key 0123456789abcdef more"})
        EXPECT_FALSE(sync_mark_parse(text)) << "'" << text << "'";
}

// The state files live in the installation directory, here a private one
// for the whole process.
class SyncStateTest : public ::testing::Test {
protected:
    // This runs once before the suite's first test. The last argument 1 makes setenv replace any
    // value the environment already had.
    static void SetUpTestSuite() {
        home = new TempDir("qr-sync");
        setenv("QUILLROOK_HOME", home->path.c_str(), 1);
    }
    // Deleting the TempDir runs its destructor, which removes the directory with every state file
    // the tests wrote.
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
    }
    void SetUp() override {
        // If install_dir() already answers with some other directory, the tests skip rather than
        // write state files there.
        if (install_dir() != home->path) GTEST_SKIP() << "installation directory was read before this test";
        // create_directory leaves an existing directory alone, so every test's SetUp can call it.
        std::filesystem::create_directory(sync_state_dir());
    }
    static TempDir* home;
};
// The pointer stays null until SetUpTestSuite runs.
TempDir* SyncStateTest::home = nullptr;

// A serial reaches a slave only after it is on disk, so a master that
// starts again never serves it for another document.
TEST_F(SyncStateTest, SerialKeptBeforeItIsServed) {
    const std::string file = sync_state_dir() + "/serial";
    // Without a kept file, the load starts counting afresh, so the two changes below lead to
    // serial 2.
    std::filesystem::remove(file);
    std::string error;
    ASSERT_TRUE(document_serial_load(error)) << error;
    document_changed();
    document_changed();
    const std::optional<uint64_t> served = document_serial_serve(error);
    ASSERT_TRUE(served) << error;
    EXPECT_EQ(*served, 2u);
    // Serving must have written the serial, with a newline, before handing it out.
    EXPECT_EQ(read_text(file), "2\n");

    // A second load stands for a restart. It reads the kept 2, so the next change must serve a
    // larger serial.
    ASSERT_TRUE(document_serial_load(error)) << error;  // the next start
    document_changed();                                  // its load of the configuration
    // value_or(0) turns a failed serve into a failed comparison instead of a dereference of an
    // empty optional.
    EXPECT_GT(document_serial_serve(error).value_or(0), *served);

    // a serial that cannot be kept is not served, and says why
    std::filesystem::rename(sync_state_dir(), sync_state_dir() + ".away");
    // With the state directory moved away the serial cannot be written. Serving must then fail,
    // and the error must name the file.
    document_changed();
    EXPECT_FALSE(document_serial_serve(error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    std::filesystem::rename(sync_state_dir() + ".away", sync_state_dir());

    // Text where digits belong makes the load fail with its own message.
    std::ofstream(file) << "twelve\n";
    EXPECT_FALSE(document_serial_load(error));
    EXPECT_NE(error.find("not a serial"), std::string::npos) << error;
}

TEST_F(SyncStateTest, MarkWrittenReadAndItsFailureReported) {
    std::filesystem::remove(sync_mark_path());
    // The optional starts out holding a mark, so a read of a missing file has to clear it and
    // cannot just leave it untouched.
    std::optional<SyncMark> mark{SyncMark{}};
    std::string error;
    ASSERT_TRUE(sync_mark_read(mark, error)) << error;
    EXPECT_FALSE(mark) << "no file: no mark";

    const SyncMark kept{SyncMark::Kind::serial, 7, "0123456789abcdef"};
    ASSERT_TRUE(sync_mark_write(kept, error)) << error;
    ASSERT_TRUE(sync_mark_read(mark, error)) << error;
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->value, 7u);
    struct stat st {};
    ASSERT_EQ(stat(sync_mark_path().c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the mark file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file that does not parse as a mark must be reported, not read as no mark.
    std::ofstream(sync_mark_path()) << "serial seven\n";
    EXPECT_FALSE(sync_mark_read(mark, error));
    EXPECT_NE(error.find("not a high-water mark"), std::string::npos) << error;

    // With the directory gone the write fails, and the error names the mark's path.
    std::filesystem::rename(sync_state_dir(), sync_state_dir() + ".away");
    EXPECT_FALSE(sync_mark_write(kept, error));
    EXPECT_NE(error.find(sync_mark_path()), std::string::npos) << error;
    std::filesystem::rename(sync_state_dir() + ".away", sync_state_dir());
}

TEST_F(SyncStateTest, KeyFileOthersMayReadOrWriteIsRefused) {
    const std::string key = std::string(64, 'c') + "\n";
    // Modes with no group or other bits are used, including the owner-only read mode 0400. Any
    // group or other read or write bit gets the key refused.
    const struct {
        mode_t mode;
        bool used;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false},
                 {0620, false}, {0602, false}, {0660, false}};
    for (const auto& c : cases) {
        std::ofstream(sync_key_path()) << key;
        ASSERT_EQ(chmod(sync_key_path().c_str(), c.mode), 0);
        std::string error;
        // std::oct prints the mode in octal in the failure message.
        EXPECT_EQ(sync_key_read(error).has_value(), c.used) << std::oct << c.mode << ": " << error;
        if (!c.used) {
            EXPECT_NE(error.find("sync.key: readable or writable by group or others"), std::string::npos) << error;
        }
    }
    // The file is handed to a different user and group while keeping mode 0600. The key must still
    // be refused because of its owner.
    if (geteuid() == 0) {  // only root can give a file away
        ASSERT_EQ(chmod(sync_key_path().c_str(), 0600), 0);
        ASSERT_EQ(chown(sync_key_path().c_str(), 65534, 65534), 0);
        std::string error;
        EXPECT_FALSE(sync_key_read(error));
        EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
    }
    // Removing the key keeps later tests from finding one.
    std::filesystem::remove(sync_key_path());
}
