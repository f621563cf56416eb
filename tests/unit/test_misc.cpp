// Small helpers: address and string utilities, formatting, time windows,
// accept retried after a descriptor shortage, allocators, FTP PORT strings,
// directories, the user cache and base64.
#include <gtest/gtest.h>
#include <optional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "mem.h"
#include "misc.h"
#include "test_support.h"

// Accepts exactly four decimal parts from 0 to 255, each without a leading zero, joined by single
// dots with nothing before or after.
TEST(Misc, IsIp) {
    struct {
        const char* text;
        bool ip;
    } cases[] = {
        {"192.168.1.1", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
        {"256.1.1.1", false},  {"1.2.3", false},      {"1.2.3.4.5", false},
        {"1..2.3", false},     {"1.2.3.", false},     {".1.2.3", false},
        {"1.2.3.a", false},    {"1234.1.1.1", false}, {"01.2.3.4", false},
        {"", false},           {"...", false},        {"1.2.3.4 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isip(c.text), c.ip) << c.text;
}

TEST(Misc, PercentEncoding) {
    // A space becomes '+' while '+' itself is left as is. Other reserved and control bytes become
    // lowercase %xx, and '/', ',', '-', '.' and bytes above 0x7f stay as they are.
    EXPECT_EQ(url_encode("a b+c"), "a+b+c");
    EXPECT_EQ(url_decode("a+b%2bc"), "a b+c");
    EXPECT_EQ(url_encode("x:y@z/\xc3\xa9\r\n,-."), "x%3ay%40z/\xc3\xa9%0d%0a,-.");
    EXPECT_EQ(url_decode("%41%4"), "A%4");  // a '%' without two characters stays
    EXPECT_EQ(url_decode("%"), "%");
    // Only the valid hex prefix after '%' is read, so "%4g" gives byte 4 and "%zz" gives a NUL
    // byte.
    EXPECT_EQ(url_decode("%4g"), "\x04");   // valid prefix only
    EXPECT_EQ(url_decode("%zz"), std::string(1, '\0'));
    // The limit counts input bytes: the first 4 are "%41%", which decode to "A%".
    EXPECT_EQ(url_decode("%41%42", 4), "A%");  // stops after max bytes
    EXPECT_EQ(url_encode("abc", 2), "ab");
}

TEST(Misc, StringBreakAndArrays) {
    // Runs of the separator collapse, so no empty items appear.
    EXPECT_EQ(string_break("  a  b c ", ' '), (StringArray{"a", "b", "c"}));
    EXPECT_TRUE(string_break("", ' ').empty());
    EXPECT_EQ(cmdline_parse("prog 'a b' c"), (StringArray{"prog", "a b", "c"}));
    // Single quotes, double quotes and a backslash before a space each keep a word together.
    EXPECT_EQ(cmdline_parse("x \"it's\" a\\ b"), (StringArray{"x", "it's", "a b"}));
    StringArray a{"x", "y", "x"};
    array_add(a, "z");
    // Every copy of "x" goes, not just the first.
    array_delete(a, "x");
    EXPECT_EQ(a, (StringArray{"y", "z"}));
    EXPECT_TRUE(array_find(a, "z"));
    // Look-ups are case-sensitive.
    EXPECT_FALSE(array_find(a, "Z"));
    EXPECT_EQ(array_merge(a, ','), "y,z");
}

TEST(Misc, BoundedCopies) {
    char buf[6];
    // The copy is cut to size - 1 bytes and terminated, so 8 characters into 6 bytes give "abcde".
    s_strncpy(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    s_strncpy(buf, "ab", sizeof buf);
    // The append limit covers the whole buffer: "ab" plus 3 bytes of "cdefg" fills the 5 usable
    // bytes.
    s_strncat(buf, "cdefg", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    char one[1] = {'x'};
    // A one-byte buffer can hold only the terminator.
    s_strncpy(one, "abc", 1);
    EXPECT_EQ(one[0], '\0');
    std::string s = "a.b.c";
    // With '\0' as the replacement, the string ends at the first '.'.
    s_strip_char(s, '.', '\0');
    EXPECT_EQ(s, "a");
    // The match ignores case, and its offset is returned: "World" starts at 6.
    EXPECT_EQ(s_strcasestr("Hello World", "WORLD"), 6u);
}

TEST(Misc, Formatting) {
    // Units step by 1024 and show one decimal. 1023 stays in bytes, and 1073741824 × 3 / 2 =
    // 1610612736 bytes is 1.5 GB.
    EXPECT_EQ(filesize(1024), "1.0 KB");
    EXPECT_EQ(filesize(1023), "1023.0 B");
    EXPECT_EQ(filesize(1048576), "1.0 MB");
    EXPECT_EQ(filesize(1073741824ULL * 3 / 2), "1.5 GB");
    // The set-user-id bit 04000 shows as 's' in the owner's execute place, and parsing reads it
    // back. A string that is too short yields 0.
    EXPECT_EQ(mode_create(04755), "-rwsr-xr-x");
    EXPECT_EQ(mode_parse("-rwsr-xr-x"), static_cast<mode_t>(04755));
    EXPECT_EQ(mode_parse("-rw"), 0u);
    EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(string_to_html("<a href=\"x\">&", 0), "&lt;a href=&quot;x&quot;&gt;&amp;");
    // With 3 as the second argument, spaces become &nbsp; and newlines <br>. A third argument of 3
    // adds a break after every 3 characters.
    EXPECT_EQ(string_to_html("a b\nc", 3), "a&nbsp;b<br>c");
    EXPECT_EQ(string_to_html("abcdef", 1, 3), "abc<br>def<br>");
    // Months count from 1; a weekday number out of range gives "Invalid".
    EXPECT_EQ(month_name(12), std::string("December"));
    EXPECT_EQ(weekday_name(8), std::string("Invalid"));
    const unsigned char in[3] = {'M', 'a', 'n'};
    char out[4];
    // Three input bytes give four characters. With a length of 1, only two characters carry data
    // and "==" pads the rest.
    encodeblock(in, out, 3);
    EXPECT_EQ(std::string(out, 4), "TWFu");
    encodeblock(in, out, 1);
    EXPECT_EQ(std::string(out, 4), "TQ==");
    unsigned char back[3];
    decodeblock(reinterpret_cast<const unsigned char*>("TWFu"), back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "Man");
}

TEST(Misc, ErrorTexts) {
    // Each number maps to a fixed text, and 0 maps to the empty string.
    EXPECT_STREQ(wsa_strerror(11), "EAGAIN: Resource temporarily unavailable");
    EXPECT_STREQ(wsa_strerror(24), "EMFILE: Too many open files");
    EXPECT_STREQ(wsa_strerror(4), "EINTR: Interrupted function call .");
    EXPECT_STREQ(wsa_strerror(23), "ENFILE: Too many open files in system");
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(41), "OK");
    EXPECT_STREQ(wsa_strerror(129), "EKEYREJECTED: Key was rejected by service");
}

namespace {
// A component that is set, holding the value v.
tm_partial::Component at(int v) { return {true, v}; }
// The fields follow struct tm, where years count from 1900 and months from 0. All other fields
// stay zero.
struct tm clock_at(int year, int mon, int day, int hour, int min) {
    struct tm t {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}
}  // namespace

TEST(Misc, TimeWindows) {
    tm_partial from, to;
    from.hour = at(9);
    from.minute = at(0);
    to.hour = at(17);
    to.minute = at(30);
    // Both ends of the 9:00 to 17:30 window are inside: 17:30 and 9:00 pass, while 17:31 and 8:59
    // do not.
    EXPECT_TRUE(in_alltimerange(clock_at(110, 0, 1, 17, 30), from, to));
    EXPECT_FALSE(in_alltimerange(clock_at(110, 0, 1, 17, 31), from, to));
    EXPECT_TRUE(in_alltimerange(clock_at(110, 0, 1, 9, 0), from, to));
    EXPECT_FALSE(in_alltimerange(clock_at(110, 0, 1, 8, 59), from, to));

    tm_partial a, b;
    a.year = at(110), a.month = at(11), a.day = at(24);
    b.year = at(110), b.month = at(11), b.day = at(26);
    // Only dates bound this range, so the whole end day counts up to 23:59. The following day, the
    // day before the start and a later year all fall outside.
    for (int hour = 0; hour < 24; ++hour)
        EXPECT_TRUE(in_absolutetimerange(clock_at(110, 11, 25, hour, 0), a, b)) << hour;
    EXPECT_TRUE(in_absolutetimerange(clock_at(110, 11, 26, 23, 59), a, b));
    EXPECT_FALSE(in_absolutetimerange(clock_at(110, 11, 27, 0, 0), a, b));
    EXPECT_FALSE(in_absolutetimerange(clock_at(110, 11, 23, 23, 59), a, b));
    EXPECT_FALSE(in_absolutetimerange(clock_at(111, 0, 1, 0, 0), a, b));
}

TEST(Misc, TimevalHelpers) {
    struct timeval a {10, 500000}, b {12, 250000};
    // a is 10.5 s and b is 12.25 s, so b - a is 1.75 s, which is 1750000 µs or 1750 ms. The
    // comparison gives -1 when its first argument is earlier.
    EXPECT_EQ(timeval_diff_us(a, b), 1750000);
    EXPECT_EQ(timeval_diff_ms(a, b), 1750);
    EXPECT_EQ(timeval_cmp(a, b), -1);
    EXPECT_EQ(timeval_cmp(b, a), 1);
    // 3725 s is 1 h 2 min 5 s, and 120000 µs shows as hundredths, ".12".
    EXPECT_EQ(timeval_to_string({3725, 120000}), "01:02:05.12");
}

// When descriptors run out, accept frees resources through the pools' hook
// and retries once.
namespace {
// A descriptor held open so that the hook has one to free.
int spare_fd = -1;
int hook_calls = 0;
// The pools' hook counts its calls and closes the spare. It leaves -1 behind so the test can tell
// it ran.
void release_spare() {
    ++hook_calls;
    close(spare_fd);
    spare_fd = -1;
}
}  // namespace

TEST(Misc, AcceptRetriesAfterDescriptorShortage) {
    // The listener binds loopback port 0, and getsockname reads back the port the kernel chose.
    // connect completes into the backlog before any accept.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    spare_fd = dup(0);
    ASSERT_GE(spare_fd, 0);
    // dup takes the lowest free number: every number up to the spare is in
    // use, so with this limit the next descriptor needs the spare's.
    struct rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit tight = saved;
    // With this limit, accept cannot get a descriptor until the hook closes the spare.
    tight.rlim_cur = static_cast<rlim_t>(spare_fd + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    set_fd_failure_handler(release_spare);
    // One hook call plus a valid descriptor shows the failed accept was retried once, after the
    // hook ran.
    int accepted = s_accept(listener, nullptr, nullptr);
    // errno is saved before setrlimit can overwrite it.
    int err = errno;
    // The limit and the hook are restored before the checks, so a failing check cannot leave the
    // process short of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    set_fd_failure_handler(nullptr);

    EXPECT_EQ(hook_calls, 1);
    EXPECT_GE(accepted, 0) << err;
    if (accepted >= 0) close(accepted);
    // The spare is still open only if the hook never ran.
    if (spare_fd >= 0) close(spare_fd);
    close(client);
    close(listener);
}

TEST(Mem, AllocatorsCopyAndZeroFill) {
    // Memory from xmalloc comes back zero-filled.
    char* p = static_cast<char*>(xmalloc(16));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
    free(p);
    char* s = xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    // A null source gives a null copy.
    EXPECT_EQ(xstrdup(nullptr), nullptr);
}

TEST(Misc, FtpPortAndFiles) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000001);
    addr.sin_port = htons(0x1234);
    // The string holds the four address bytes, then the port's high and low bytes: 0x1234 is 18 ×
    // 256 + 52.
    EXPECT_EQ(ftpport_create(addr), "127,0,0,1,18,52");
    auto back = ftpport_parse("127,0,0,1,18,52");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->sin_addr.s_addr, addr.sin_addr.s_addr);
    EXPECT_EQ(back->sin_port, addr.sin_port);
    // Five or seven fields, or any field above 255, are refused.
    EXPECT_FALSE(ftpport_parse("127,0,0,1,18").has_value());
    EXPECT_FALSE(ftpport_parse("127,0,0,1,18,52,1").has_value());
    EXPECT_FALSE(ftpport_parse("127,0,0,1,256,0").has_value());

    TempDir dir;
    std::string deep = dir.path + "/a/b/c";
    EXPECT_EQ(create_recursive_directory(deep), 1);
    // An existing directory still counts as success.
    EXPECT_EQ(create_recursive_directory(deep), 1);  // already there
    EXPECT_EQ(FileExists(deep), 1);
    EXPECT_EQ(FileExists(deep + "/missing"), 0);
    // FileExists gives 1 for a directory, 0 for a missing path and 2 for a regular file. Either of
    // two common system files serves as the regular-file example.
    EXPECT_EQ(FileExists("/etc/hostname") == 2 || FileExists("/etc/passwd") == 2, true);
}

TEST(Misc, UserCache) {
    // A size of 0 gives no table.
    EXPECT_EQ(user_cache_create(0), nullptr);
    auto t = user_cache_create(7);
    user_cache_insert(t.get(), "alice", 100);
    user_cache_insert(t.get(), "bob", 200);
    EXPECT_NE(user_cache_search(t.get(), "alice"), nullptr);
    EXPECT_EQ(user_cache_search(t.get(), "carol"), nullptr);
    // With arguments 50 and 150, one entry is removed: alice's, stored with 100. Bob's, stored
    // with 200, stays.
    EXPECT_EQ(user_cache_expire(t.get(), 50, 150), 1);
    EXPECT_EQ(user_cache_search(t.get(), "alice"), nullptr);
    EXPECT_NE(user_cache_search(t.get(), "bob"), nullptr);
}

// Decoding accepts only whole 4-character groups with padding at the very end. A short group, '='
// in the middle, '=' followed by more text, a newline or '*' each give nullopt, and empty text
// decodes to empty.
TEST(Base64, DecodingIsStrictAndRoundTrips) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"YWxpY2U6Z29vZA==", std::string("alice:good")},
        {"YWJj", std::string("abc")},
        {"YWI=", std::string("ab")},
        {"", std::string("")},
        {"YWI", std::nullopt},       // not a whole quantum
        {"YW=j", std::nullopt},      // padding inside
        {"YWI=YWJj", std::nullopt},  // text after padding
        {"YW\nj", std::nullopt},
        {"Y*Jj", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.decoded);
    }
    // The string is built with an explicit length of 5 so that its NUL byte survives the round
    // trip along with the high bytes.
    EXPECT_EQ(base64_decode(base64_encode(std::string("\0\xff\x80:x", 5))), std::string("\0\xff\x80:x", 5));
}
