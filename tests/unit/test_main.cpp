// Command-line options: each value's parsing, its limits and the options
// that depend on one another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main.h"
#include "process.h"

namespace {
// Runs parse_options on a fresh argv. A program name is put first as argv[0], the pointers aim
// into the by-value args strings, which outlive the call, and the array ends with nullptr as
// main's argv does. Stderr is captured and thrown away. The tests read -1 as accepted, 1 as
// refused and 0 as the result of -v.
int parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quillrook");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int rc = parse_options(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStderr();
    return rc;
}
}  // namespace

// The options land in globals that persist between calls, so later checks build on earlier ones.
// For example, the 500 still held after "0:0" comes from the "500:60" call.
TEST(Options, ValuesFollowTheirRules) {
    EXPECT_EQ(parse({"-m", "/x"}), -1);
    // A '/' is appended without checking what is already there, so "/x/" becomes "/x//".
    EXPECT_EQ(moduledir, "/x/");
    parse({"-m", "/x/"});
    EXPECT_EQ(moduledir, "/x//");

    // cpfeed is built when -l is read, from the -a value seen so far. With slogfile emptied, -l
    // before -a yields ".cpfeed", while -a before -l yields "b.log.cpfeed".
    slogfile.clear();
    parse({"-l", "a.log", "-a", "b.log"});
    EXPECT_EQ(cpfeed, ".cpfeed");
    parse({"-a", "b.log", "-l", "a.log"});
    EXPECT_EQ(cpfeed, "b.log.cpfeed");

    parse({"-P", "500:60"});
    EXPECT_EQ(password_cachesize, 500);
    EXPECT_EQ(password_cachexpire, 60);
    EXPECT_EQ(authflag, 0);
    // When neither half is positive, authflag becomes 1 and both stored numbers keep their earlier
    // values.
    parse({"-P", "0:0"});
    EXPECT_EQ(authflag, 1);
    EXPECT_EQ(password_cachesize, 500);
    parse({"-P", "-1:-5"});
    EXPECT_EQ(authflag, 1);
    EXPECT_EQ(password_cachexpire, 60);
    // one positive half turns look-ups on and keeps the other half: the
    // table needs a bucket and the clean-up timer a positive interval
    parse({"-P", "0:300"});
    EXPECT_EQ(authflag, 0);
    EXPECT_EQ(password_cachesize, 500);
    EXPECT_EQ(password_cachexpire, 300);
    parse({"-P", "700:-1"});
    EXPECT_EQ(password_cachesize, 700);
    EXPECT_EQ(password_cachexpire, 300);
    // A value without ':' is refused.
    EXPECT_EQ(parse({"-P", "700"}), 1);
    parse({"-x", "qrservice"});
    EXPECT_EQ(pamfile, "qrservice");

    parse({"-t", "100"});
    EXPECT_EQ(MAXTHREADS, 100);
    // 20000 leaves the earlier 100 in place, while 0 is refused outright with 1.
    parse({"-t", "20000"});
    EXPECT_EQ(MAXTHREADS, 100);
    EXPECT_EQ(parse({"-t", "0"}), 1);

    // "16384:" with an empty second half sets SND_BUF and BLOCKSIZE both to 16384. ":0" sets only
    // RCV_BUF, and 0 is taken there.
    parse({"-b", "16384:"});
    EXPECT_EQ(SND_BUF, 16384);
    EXPECT_EQ(BLOCKSIZE, 16384);
    parse({"-b", ":0"});
    EXPECT_EQ(RCV_BUF, 0);

    parse({"-k", "100"});
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 100);
    // With one value only the idle time changes; the interval keeps the 75 it already held.
    EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
    parse({"-k", "1:2:3"});
    EXPECT_EQ(TCP_KEEPCNT_COUNTS, 3);

    parse({"-z", "16"});
    // The value is stored multiplied by 4096: 16 × 4096 = 65536.
    EXPECT_EQ(max_opt_stack, 65536UL);

    EXPECT_EQ(parse({"-L", "127.0.0.1:8080"}), -1);
    EXPECT_EQ(listenip, "127.0.0.1");
    EXPECT_EQ(listenport, 8080);
    EXPECT_EQ(parse({"-L", "127.0.0.1"}), 1);
    // A bare IPv6 address cannot be told from its port: refused, never
    // half read; the bracketed form is taken.
    struct ListenCase {
        const char* arg;
        int rc;
        const char* ip;
        int port;
    };
    // A refused value must leave both globals as they were, and the sentinels set below catch any
    // partial write. Ports 0 and 65536 are refused just like the non-numeric "http".
    for (const ListenCase& t : {ListenCase{"[::1]:8081", -1, "[::1]", 8081}, ListenCase{"::1:8080", 1, "", 0},
                                ListenCase{"2001:db8::1", 1, "", 0}, ListenCase{":8080", 1, "", 0},
                                ListenCase{"[::1]", 1, "", 0}, ListenCase{"[::1]:", 1, "", 0},
                                ListenCase{"127.0.0.1:http", 1, "", 0}, ListenCase{"127.0.0.1:65536", 1, "", 0},
                                ListenCase{"127.0.0.1:0", 1, "", 0}}) {
        listenip = "unchanged";
        listenport = -7;
        EXPECT_EQ(parse({"-L", t.arg}), t.rc) << t.arg;
        EXPECT_EQ(listenip, t.rc == -1 ? t.ip : "unchanged") << t.arg;
        EXPECT_EQ(listenport, t.rc == -1 ? t.port : -7) << t.arg;
    }

    // Without the "host:port" form slave stays 0. A 256-character host name is refused with 1.
    parse({"-M", "nocolon"});
    EXPECT_EQ(slave, 0);
    parse({"-M", "master:81"});
    EXPECT_EQ(slave, 1);
    EXPECT_EQ(masterhost, "master");
    EXPECT_EQ(parse({"-M", std::string(256, 'h') + ":1"}), 1);
    EXPECT_EQ(parse({"-v"}), 0);
}
