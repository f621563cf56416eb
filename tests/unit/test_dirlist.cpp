// FTP listings: Unix and DOS lines, links, blanks in names, skipped and
// unparsable lines, the regex filter, the sort orders, the escaped page and
// the reply and command-text checks of the gateway.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "dirlist.h"
#include "ipaddr.h"
#include "proto_ftp.h"

namespace {

// 2026-12-14 12:00:00 UTC.
constexpr time_t NOW = 1797249600;

// timegm reads the fields as UTC, so the expected times do not depend on the machine's time zone;
// seconds are always zero.
time_t utc(int year, int month, int day, int hour, int minute) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

// Keeps the list's order, so sort results can be compared as vectors.
std::vector<std::string> names(const DirList& list) {
    std::vector<std::string> out;
    for (const dir_t& e : list) out.push_back(e.name);
    return out;
}

}  // namespace

// Unix lines give the name after the time, blanks included, and directories gain a trailing '/'. A
// link keeps only the part before " -> ". A date without a year takes the year of NOW, so Jan 5
// becomes 2026. DOS lines give size 0 for <DIR> and owner "0", take two- or four-digit years, and
// turn 11:59PM into 23:59.
TEST(DirList, ParsesListingLines) {
    struct Case {
        const char* line;
        const char* name;
        int type;
        uint64_t size;
        time_t time;
        bool link;
        const char* owner;
    } cases[] = {
        {"-rw-r--r-- 1 ftp ftp 1024 Jan 5 12:30 read me.txt", "read me.txt", 0, 1024, utc(2026, 1, 5, 12, 30), false,
         "ftp"},
        // a name keeps the blanks it was listed with
        {"-rw-r--r-- 1 ftp ftp 7 Jan 5 12:30 two  blanks ", "two  blanks ", 0, 7, utc(2026, 1, 5, 12, 30), false,
         "ftp"},
        {"drwxr-xr-x 2 root wheel 4096 Mar 1 2015 pub", "pub/", 1, 4096, utc(2015, 3, 1, 0, 0), false, "root"},
        // a date more than a day ahead belongs to last year
        {"-rw-r--r-- 1 a b 5 Dec 20 08:00 later", "later", 0, 5, utc(2025, 12, 20, 8, 0), false, "a"},
        {"lrwxrwxrwx 1 ftp ftp 11 Jan 5 12:30 current -> release-1.0", "current", 0, 11, utc(2026, 1, 5, 12, 30),
         true, "ftp"},
        {"01-05-15 12:30PM <DIR> docs", "docs/", 1, 0, utc(2015, 1, 5, 12, 30), false, "0"},
        {"01-05-15 09:05AM 2048 big file.iso", "big file.iso", 0, 2048, utc(2015, 1, 5, 9, 5), false, "0"},
        {"12-31-2019 11:59PM 1 y2k.txt", "y2k.txt", 0, 1, utc(2019, 12, 31, 23, 59), false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DirList list = dir_list_parse(c.line, NOW);
        // Each line must yield exactly one entry before its fields are compared.
        ASSERT_EQ(list.size(), 1u);
        const dir_t& e = list.front();
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.time, c.time);
        EXPECT_EQ(e.link, c.link);
        EXPECT_EQ(e.owner, c.owner);
    }
}

// "total" lines in any case, empty or blank lines, lines fitting neither style, and a Unix line
// with an unknown month are all dropped; CRLF line ends are taken.
TEST(DirList, SkipsTotalsBlanksAndUnparsableLines) {
    const char* listing =
        "total 12\r\n"
        "TOTAL 3\r\n"
        "\r\n"
        "   \r\n"
        "this line fits no style\r\n"
        "-rw-r--r-- 1 ftp ftp 1 Xyz 5 12:30 bad-month\r\n"
        "-rw-r--r-- 1 ftp ftp 3 Jan 5 12:30 kept\r\n";
    EXPECT_EQ(names(dir_list_parse(listing, NOW)), std::vector<std::string>{"kept"});
}

// Name order ignores case (a, b, C, Z). By size, Zdir/ comes first ascending despite its 4096
// bytes because directories group before files, and descending reverses the whole order.
// DIR_SORT_NONE keeps the listing order.
TEST(DirList, SortsAndFilters) {
    const char* listing =
        "-rw-r--r-- 1 u g 300 Jan 3 10:00 b.iso\n"
        "drwxr-xr-x 2 u g 4096 Jan 1 10:00 Zdir\n"
        "-rw-r--r-- 1 u g 100 Jan 2 10:00 a.txt\n"
        "-rw-r--r-- 1 u g 200 Jan 4 10:00 C.ISO\n";
    struct Case {
        int order, field;
        std::vector<std::string> expected;
    } cases[] = {
        {DIR_ORDER_ASCENDING, DIR_SORT_NAME, {"a.txt", "b.iso", "C.ISO", "Zdir/"}},
        {DIR_ORDER_DESCENDING, DIR_SORT_NAME, {"Zdir/", "C.ISO", "b.iso", "a.txt"}},
        // directories first when ascending, files first when descending
        {DIR_ORDER_ASCENDING, DIR_SORT_SIZE, {"Zdir/", "a.txt", "C.ISO", "b.iso"}},
        {DIR_ORDER_DESCENDING, DIR_SORT_SIZE, {"b.iso", "C.ISO", "a.txt", "Zdir/"}},
        {DIR_ORDER_ASCENDING, DIR_SORT_DATE, {"Zdir/", "a.txt", "b.iso", "C.ISO"}},
        {DIR_ORDER_DESCENDING, DIR_SORT_DATE, {"C.ISO", "b.iso", "a.txt", "Zdir/"}},
        {DIR_ORDER_ASCENDING, DIR_SORT_NONE, {"b.iso", "Zdir/", "a.txt", "C.ISO"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.order << "/" << c.field);
        // The listing is parsed again for each case because the sort reorders the list in place.
        DirList list = dir_list_parse(listing, NOW);
        dir_list_sort(list, c.order, c.field);
        EXPECT_EQ(names(list), c.expected);
    }
    DirList list = dir_list_parse(listing, NOW);
    // C.ISO is kept, so the pattern matches without regard to case.
    dir_list_filter(list, "\\.iso$");
    EXPECT_EQ(names(list), (std::vector<std::string>{"b.iso", "C.ISO"}));
    // an invalid pattern keeps everything
    dir_list_filter(list, "(");
    EXPECT_EQ(list.size(), 2u);
}

// A file name and a directory full of <, >, ", & and ' must appear only HTML-escaped in text and
// attributes, and only percent-encoded in links; the sort links also join their query parameters
// with &amp;.
TEST(DirList, PageEscapesEveryName) {
    DirList list = dir_list_parse("-rw-r--r-- 1 u g 5 Jan 5 12:30 <b>x\"&'.txt\n", NOW);
    const std::string html = dir_list_html(DirListPage{"host", 21, "ftp://host:21", "/a<dir>/", "tok\"en"}, list);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("x\"&"), std::string::npos);
    EXPECT_NE(html.find("value=\"&lt;b&gt;x&quot;&amp;&#39;.txt\""), std::string::npos) << html;
    // absolute links: the page frame's base names the web interface
    EXPECT_NE(html.find("href=\"ftp://host:21/a%3Cdir%3E/%3Cb%3Ex%22%26%27.txt\""), std::string::npos) << html;
    EXPECT_NE(html.find("<form action=\"ftp://host:21/a%3Cdir%3E/\" method=\"POST\">"), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"ftp://host:21/a%3Cdir%3E/?order=ascending&amp;field=size\""), std::string::npos);
    EXPECT_NE(html.find("<a href=\"ftp://host:21/a%3Cdir%3E/\">a&lt;dir&gt;/</a>"), std::string::npos) << html;
    EXPECT_NE(html.find("value=\"tok&quot;en\""), std::string::npos) << html;
}

// A code is exactly three digits followed by a blank, a dash or the end of the line, and a dash
// marks a continued reply; a leading blank, a non-digit or a fourth digit gives -1.
TEST(FtpGateway, ReplyCodesAndCommandText) {
    bool continued = false;
    EXPECT_EQ(ftp_line_code("230 Login successful.", &continued), 230);
    EXPECT_FALSE(continued);
    EXPECT_EQ(ftp_line_code("230-Welcome", &continued), 230);
    EXPECT_TRUE(continued);
    EXPECT_EQ(ftp_line_code("226", &continued), 226);
    EXPECT_EQ(ftp_line_code(" 230 indented"), -1);
    EXPECT_EQ(ftp_line_code("23x ok"), -1);
    EXPECT_EQ(ftp_line_code("2300 ok"), -1);
    EXPECT_TRUE(ftp_text_acceptable("/pub/read me.txt"));
    // The NUL case is built with an explicit length, because a plain literal would end at the NUL.
    // A CR, LF or NUL in the text could end or split the command line on the control connection.
    for (std::string bad : {std::string("a\rb"), std::string("a\nDELE x"), std::string("a\0b", 3)})
        EXPECT_FALSE(ftp_text_acceptable(bad));
}

// The raw action relays no data-connection, log-in or transfer command:
// the server would act on the client's word (an FTP bounce, a new log-in).
TEST(FtpGateway, RawCommandsOnlyFromTheList) {
    // Verbs are matched in any case, and most take arguments, but STAT is allowed only on its own.
    // A leading blank, a verb run into other letters, a tab, CRLF or NUL after the verb are all
    // refused.
    const struct {
        std::string command;
        bool allowed;
    } cases[] = {
        {"NOOP", true}, {"noop", true}, {"SYST", true}, {"STAT", true}, {"HELP SITE", true}, {"FEAT", true},
        {"PWD", true}, {"MKD new dir", true}, {"RMD old", true}, {"DELE x.txt", true}, {"SIZE x", true},
        {"MDTM x", true}, {"MLST x", true},
        {"STAT /", false}, {"PORT 127,0,0,1,0,80", false}, {"port 127,0,0,1,0,80", false},
        {"EPRT |1|127.0.0.1|80|", false}, {"LPRT 4,4,127,0,0,1,2,0,80", false}, {"PASV", false},
        {"EPSV", false}, {"LPSV", false}, {"USER root", false}, {"PASS x", false}, {"ACCT x", false},
        {"REIN", false}, {"RETR x", false}, {"STOR x", false}, {"APPE x", false}, {"STOU", false},
        {"SITE CHMOD 777 x", false}, {"SITE EXEC sh", false}, {"TYPE A", false}, {"REST 1", false},
        {"ABOR", false}, {"QUIT", false}, {"LIST", false}, {"NLST", false}, {"MLSD", false},
        {"CWD /etc", false}, {"CDUP", false}, {"RNFR a", false}, {"AUTH TLS", false},
        {"", false}, {" NOOP", false}, {"NOOP\tPORT 1,2,3,4,0,80", false}, {"NOOPX", false},
        {"NOOP\r\nPORT 127,0,0,1,0,80", false}, {std::string("NOOP\0PORT", 9), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp_raw_command_allowed(c.command), c.allowed) << c.command;
    // The allowed verbs are listed in a fixed order, joined by ", ".
    EXPECT_EQ(ftp_raw_verbs(), "NOOP, SYST, STAT, HELP, FEAT, PWD, MKD, RMD, DELE, SIZE, MDTM, MLST");
}

// Any non-digit may serve as the delimiter ('!' works), but it must appear three times before the
// port and once after it. Text after the closing parenthesis is ignored, and ports 0 and 65536 and
// up are refused.
TEST(FtpGateway, ExtendedPassiveRepliesAndPortArguments) {
    const struct {
        const char* reply;
        std::optional<int> port;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 ok (!!!65535!)", 65535},
        {"229 (|||1|) trailing text", 1},
        {"229 Entering Extended Passive Mode (|||0|)", std::nullopt},
        {"229 (|||65536|)", std::nullopt},
        {"229 (|||123456|)", std::nullopt},
        {"229 (|||6446)", std::nullopt},
        {"229 (||6446|)", std::nullopt},
        {"229 (|2|::1|6446|)", std::nullopt},  // an address is never taken
        {"229 (111644611)", std::nullopt},     // a digit cannot delimit
        {"229 no parenthesis", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp_epsv_port(c.reply), c.port) << c.reply;

    // IPv4 is tagged 1 and IPv6 2; the IPv6 address is written compressed and in lower case, so
    // 2001:DB8:0::7 becomes 2001:db8::7.
    EXPECT_EQ(ftp_eprt_argument(*ip_parse("::1"), 6446), "|2|::1|6446|");
    EXPECT_EQ(ftp_eprt_argument(*ip_parse("2001:DB8:0::7"), 21), "|2|2001:db8::7|21|");
    EXPECT_EQ(ftp_eprt_argument(*ip_parse("127.0.0.1"), 1025), "|1|127.0.0.1|1025|");
}
