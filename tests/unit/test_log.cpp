// The log files: line prefixes by level and category, escaped control
// characters, access and extended records, rotation with compression, the
// in-memory line buffer and the feed file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log.h"
#include "log_throttle.h"
#include "main.h"
#include "process.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each test gets the three log paths inside a fresh temporary directory, plus fixed level, daemon,
// rotation and size settings, so no setting leaks from one test into the next.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // threads_init runs only while threads is unset, so the SetUp of later tests does not
        // initialize it again.
        if (!threads) threads_init();
        logfile = (dir / "activity.log").string();
        slogfile = (dir / "access.log").string();
        elogfile = (dir / "extended.log").string();
        loglevel = QLOG_DEFAULT_LEVEL;
        daemonize = 1;
        PROCESS_OLD_LOGS = 0;
        LOG_SIZE_LIMIT = 52428800;
    }
    void TearDown() override {
        // Logs are closed while their paths are still set, before the names are cleared and the
        // temporary directory is removed.
        log_close_all();
        logfile.clear();
        slogfile.clear();
        elogfile.clear();
    }
    TempDir temp{"qr-log"};
    // temp is declared before dir, and members initialize in declaration order, so temp.path
    // already exists when dir is built.
    const fs::path dir{temp.path};
};

}  // namespace

// A line is a stamp, then the thread's client id in brackets, the level word, and a category word
// only when a single category bit is set. Debug lines are not in the default level.
TEST_F(LogTest, LinePrefixesFollowTheLevel) {
    thread_set_clientid(17);
    putlog(QLOG_WARNING | QLOG_REQUEST, "first %d", 1);
    thread_set_clientid(0);
    putlog(QLOG_ADVICE, "second");
    putlog(QLOG_ERROR | QLOG_NETWORK, "third");
    putlog(QLOG_NETWORK | QLOG_CACHE, "fourth");  // two categories: no category prefix
    putlog(QLOG_DEBUG | QLOG_NETWORK, "dropped");  // debug is not selected
    std::string text = read_text(logfile);
    // The stamp must begin the line, and it is cut off so the rest can be compared exactly.
    const std::regex stamp("\\d{4} \\d{2} \\d{2} \\d{2}:\\d{2}:\\d{2} ");
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> tails;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_EQ(m.position(0), 0);
        tails.push_back(line.substr(m.length(0)));
    }
    ASSERT_EQ(tails.size(), 4u) << text;
    EXPECT_EQ(tails[0], "[17] warn: request: first 1");
    EXPECT_EQ(tails[1], "[0] advice: second");
    EXPECT_EQ(tails[2], "[0] error: network: third");
    EXPECT_EQ(tails[3], "[0] fourth");
}

// With debug and cache selected, a debug line passes only with the cache category. A network line
// without debug is dropped too, while advice always passes.
TEST_F(LogTest, DebugNeedsItsCategorySelected) {
    loglevel = QLOG_DEBUG | QLOG_CACHE;
    putlog(QLOG_DEBUG | QLOG_CACHE, "kept");
    putlog(QLOG_DEBUG | QLOG_NETWORK, "dropped");
    putlog(QLOG_NETWORK, "unselected");
    putlog(QLOG_ADVICE, "always");
    std::string text = read_text(logfile);
    EXPECT_NE(text.find("debug: cache: kept"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find("unselected"), std::string::npos);
    EXPECT_NE(text.find("advice: always"), std::string::npos);
}

// CR and LF inside an argument are written as \x0d\x0a, so the only newline is the one that ends
// the record. Passing true to log_escape also escapes '"' and '\'.
TEST_F(LogTest, ControlCharactersCannotForgeLines) {
    putlog(QLOG_REQUEST, "url %s", "http://x/\r\n2026 01 01 00:00:00 [0] advice: forged");
    std::string text = read_text(logfile);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("\\x0d\\x0a"), std::string::npos);
    EXPECT_EQ(log_escape("a\"b\\c\x01", true), "a\\x22b\\x5cc\\x01");
    EXPECT_EQ(log_escape("a\"b", false), "a\"b");
}

// Bytes 0x80 to 0x9f are escaped whether they stand alone or are UTF-8 encoded, and for C2 9B both
// bytes are escaped. Valid printable multi-byte characters are kept. A cut-short sequence keeps
// its lead byte and escapes the stray continuation byte, and lone bytes 0xa0 to 0xff pass through.
TEST(LogEscape, EightBitControlsAreEscapedAndUtf8TextIsKept) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a\x9b" "31mb", "a\\x9b31mb"},              // 8-bit CSI
        {"\x80\x85\x9f", "\\x80\\x85\\x9f"},        // the C1 range, alone
        {"x\xc2\x9by", "x\\xc2\\x9by"},              // CSI encoded in UTF-8
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},    // no-break space, e acute
        {"\xe2\x82\xac\xe2\x80\x94", "\xe2\x82\xac\xe2\x80\x94"},  // euro, dash
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},    // four-byte sequence
        {"\xe2\x82", "\xe2\\x82"},                  // cut short: the stray byte
        {"\xa0\xff", "\xa0\xff"},                    // printable in 8-bit sets
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_escape(c.in, false), c.out) << c.out;
        EXPECT_EQ(log_escape(c.in, true), c.out) << c.out;
    }
}

// Long plain runs are passed over in blocks: a byte that needs escaping is
// found wherever it stands in a block, and the bytes around it are kept.
TEST(LogEscape, EveryPositionInALongValue) {
    struct Case {
        std::string byte, plain_out, quoted_out;
    };
    const Case cases[] = {
        {"\x01", "\\x01", "\\x01"},         {"\x1f", "\\x1f", "\\x1f"},
        {"\x7f", "\\x7f", "\\x7f"},         {"\x85", "\\x85", "\\x85"},
        {"\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b"}, {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"\"", "\"", "\\x22"},               {"\\", "\\", "\\x5c"},
        {" ", " ", " "},                     {"~", "~", "~"},
    };
    const std::string plain = "http://example.test/abcdefghij";
    for (const Case& c : cases) {
        // The 30-character URL receives the byte at every offset from 0 to 30, both ends included.
        for (size_t at = 0; at <= plain.size(); ++at) {
            const std::string in = plain.substr(0, at) + c.byte + plain.substr(at);
            EXPECT_EQ(log_escape(in, false), plain.substr(0, at) + c.plain_out + plain.substr(at)) << at;
            EXPECT_EQ(log_escape(in, true), plain.substr(0, at) + c.quoted_out + plain.substr(at)) << at;
        }
    }
}

// Write skips entries with status 0. The first record creates the file after its legend line, and
// each record starts with a newline, so the file does not end with one. A start of 42000 prints as
// ".042", the milliseconds padded to three digits, and an empty user prints as "-".
TEST_F(LogTest, AccessRecordsCarryLegendAndSkipHeaderlessRequests) {
    LogEntry entry;
    entry.client = "10.0.0.1";
    entry.method = "GET";
    entry.url = "http://example.com/\n";
    entry.set_cachecode(CC_TCP_MISS);
    entry.set_peercode(PC_DIRECT);
    entry.peer = "example.com";
    entry.mime = "text/html";
    entry.size = 1234;
    entry.Write();  // status 0: no header was received
    EXPECT_FALSE(fs::exists(slogfile));
    entry.status = 200;
    entry.start = {1700000000, 42000};
    entry.Write();
    entry.Write();
    std::string text = read_text(slogfile);
    ASSERT_EQ(text.rfind("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
                         "username peercode/peer mime\n",
                         0),
              0u);
    const std::regex record(
        "\n1700000000\\.042 \\d+ 10\\.0\\.0\\.1 TCP_MISS/200 1234 GET http://example\\.com/\\\\x0a - "
        "DIRECT/example\\.com text/html");
    auto begin = std::sregex_iterator(text.begin(), text.end(), record);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << text;
    EXPECT_NE(text.back(), '\n');

    // Unknown codes fall back to the texts UNSPECIFIED and NONE.
    entry.set_cachecode(99);
    entry.set_peercode(99);
    EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(entry.peercode(), "NONE");
}

// The record id is start-clientid-interface-port in quotes. The quote in the user agent becomes
// \x22, and the filter and reason share one quoted field.
TEST_F(LogTest, ExtendedRecordQuotesFields) {
    LogEntry entry;
    entry.client = "10.0.0.2";
    entry.client_id = 7;
    entry.interface = "127.0.0.1";
    entry.port = "3128";
    entry.method = "GET";
    entry.url = "http://x/";
    entry.user_agent = "evil\" agent";
    entry.status = 403;
    entry.filter = "access-restrictions";
    entry.reason = "denied";
    entry.apache_Write();
    std::string text = read_text(elogfile);
    EXPECT_EQ(text.rfind("#\"record_id\"", 0), 0u);
    EXPECT_NE(text.find("-7-127.0.0.1-3128\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"GET http://x/\" 403 0 \"-\" \"evil\\x22 agent\" - \"access-restrictions denied\" \"-\" "
                        "\"127.0.0.1:3128\""),
              std::string::npos)
        << text;
    // The whole record, with a start whose milliseconds need padding.
    entry.start = {1700000000, 5000};
    entry.apache_Write();
    text = read_text(elogfile);
    const std::regex record(
        "\n\"1700000000\\.005-7-127\\.0\\.0\\.1-3128\" \\d+ 10\\.0\\.0\\.2 \"-\" \"7\" "
        "\\[\\d{2}/[A-Z][a-z]{2}/\\d{4}:\\d{2}:\\d{2}:\\d{2}\\] \"GET http://x/\" 403 0 \"-\" "
        "\"evil\\\\x22 agent\" - \"access-restrictions denied\" \"-\" \"127\\.0\\.0\\.1:3128\"$");
    EXPECT_TRUE(std::regex_search(text, record)) << text;
}

// With a 200-byte limit and three 150-byte lines, one file is rotated. Its name is a 14-digit
// stamp followed by the log name, and it holds the first two lines (300 'x'). zip_files_round
// replaces that file with a .gz copy.
TEST_F(LogTest, SizeLimitRotatesAndCompresses) {
    PROCESS_OLD_LOGS = 1;
    LOG_SIZE_LIMIT = 200;
    for (int i = 0; i < 3; ++i) putlog(QLOG_REQUEST, "%s", std::string(150, 'x').c_str());
    std::vector<fs::path> rotated;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("-activity.log") != std::string::npos) rotated.push_back(e.path());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0].filename().string(), std::regex("\\d{14}-activity\\.log")));
    zip_files_round();
    EXPECT_FALSE(fs::exists(rotated[0]));
    gzFile gz = gzopen((rotated[0].string() + ".gz").c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    char buf[1024];
    int n = gzread(gz, buf, sizeof buf);
    gzclose(gz);
    EXPECT_EQ(std::count(buf, buf + n, 'x'), 300);
}

// Three renames within one second still give three distinct names, and each file keeps its own
// content.
TEST_F(LogTest, RotationsInOneSecondKeepEveryFile) {
    PROCESS_OLD_LOGS = 2;
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::ofstream(dir / "a.log") << i;
        std::string renamed = time_stamped_rename((dir / "a.log").string());
        ASSERT_FALSE(renamed.empty());
        names.insert(renamed);
        EXPECT_EQ(read_text(renamed), std::to_string(i));
    }
    EXPECT_EQ(names.size(), 3u);
}

// The newest line sits at the front and the oldest beyond capacity are dropped. Shrinking trims
// the oldest lines, a negative size is ignored, and capacity 0 empties the buffer and turns add
// into a no-op.
TEST(LogBuffer, KeepsNewestLinesUpToCapacity) {
    LOGBUFFER buffer;
    buffer.capacity = 3;
    for (int i = 0; i < 5; ++i) logbuffer_add(&buffer, "line" + std::to_string(i));
    EXPECT_EQ(buffer.count, 3);
    EXPECT_EQ(buffer.lines.front(), "line4");
    EXPECT_EQ(buffer.lines.back(), "line2");
    logbuffer_resize(&buffer, 1);
    EXPECT_EQ(buffer.count, 1);
    EXPECT_EQ(buffer.lines.front(), "line4");
    logbuffer_resize(&buffer, -1);
    EXPECT_EQ(buffer.capacity, 1);
    logbuffer_resize(&buffer, 0);
    logbuffer_add(&buffer, "ignored");
    EXPECT_EQ(buffer.count, 0);
}

// Comment lines are skipped, and each URL's host is written without its scheme or port, with a
// newline before each host.
TEST_F(LogTest, FeedFileListsHostsOfTheAccessLog) {
    {
        std::ofstream f(slogfile);
        f << "#legend line\n"
          << "1.000 1 10.0.0.1 TCP_MISS/200 5 GET http://a.example:8080/x - DIRECT/a text/html\n"
          << "1.000 1 10.0.0.1 TCP_MISS/200 5 GET https://b.example/y - DIRECT/b text/html\n";
    }
    cpfeed = (dir / "feed").string();
    create_feedlog();
    EXPECT_EQ(read_text(cpfeed), "\na.example\nb.example");
    cpfeed.clear();
}

// The first call is due and sets held to 0. Later calls count until a whole interval has passed
// since the written line: 59 s is not enough, while 60 s reports 501 held calls, that is 500 plus
// the call at 60 s. After a quiet gap the next call is due at once, with 0 held.
TEST(LogThrottle, FirstLineAtOnceThenOnePerIntervalWithTheCountHeldBack) {
    using namespace std::chrono_literals;
    LogThrottle throttle(60s);
    const LogThrottle::Clock::time_point t0{};
    unsigned long held = 99;
    ASSERT_TRUE(throttle.due(held, t0 + 1s));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(throttle.due(held, t0 + 2s)) << i;
    EXPECT_FALSE(throttle.due(held, t0 + 60s));  // not yet a whole interval since the line
    ASSERT_TRUE(throttle.due(held, t0 + 61s));
    EXPECT_EQ(held, 501u);
    ASSERT_TRUE(throttle.due(held, t0 + 200s));  // quiet for a while: the next is written at once
    EXPECT_EQ(held, 0u);
}
