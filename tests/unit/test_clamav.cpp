// clamd replies, the chunk header and the pool of idle sessions.
#include "clamav.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "globals.h"
#include "socket.h"

// A reply of the form "N: stream: verdict" is clean for OK in any case, infected when it ends in
// FOUND after a name, and an error for ERROR or a bare FOUND. The size-limit message is recognised
// with or without the number prefix, and a missing colon after "stream" makes a reply unparsable.
TEST(ClamAV, ReplyLines) {
    struct Case {
        const char* line;
        ClamdReply::Kind kind;
        const char* verdict;
    };
    const Case cases[] = {
        {"1: stream: OK\n", ClamdReply::clean, "OK\n"},
        {"7: stream: ok\n", ClamdReply::clean, "ok\n"},
        // The verdict keeps its line feed: the page shows it as clamd sent it.
        {"2: stream: Test-Sig.UNOFFICIAL FOUND\n", ClamdReply::infected, "Test-Sig.UNOFFICIAL FOUND\n"},
        {"3: stream: Eicar-Test-Signature FOUND\r\n", ClamdReply::infected, "Eicar-Test-Signature FOUND\r\n"},
        // An error verdict is no virus: the scan failed.
        {"4: stream: Can't allocate memory ERROR\n", ClamdReply::error, "Can't allocate memory ERROR\n"},
        {"5: stream: FOUND\n", ClamdReply::error, "FOUND\n"},
        {"6: INSTREAM size limit exceeded. ERROR\n", ClamdReply::size_limit, ""},
        {"INSTREAM size limit exceeded. ERROR\n", ClamdReply::size_limit, ""},
        {"1: stream OK\n", ClamdReply::unparsable, ""},
        {"", ClamdReply::unparsable, ""},
    };
    for (const Case& c : cases) {
        const ClamdReply reply = clamd_reply_parse(c.line);
        EXPECT_EQ(reply.kind, c.kind) << c.line;
        // Only the kinds that carry a verdict are checked for it.
        if (c.kind != ClamdReply::unparsable && c.kind != ClamdReply::size_limit) {
            EXPECT_EQ(reply.verdict, c.verdict);
        }
    }
}

// 0x1000000ff loses the bit above the low 32 and is sent as 00 00 00 ff.
TEST(ClamAV, ChunkLengthIsLow32BitsBigEndian) {
    EXPECT_EQ(clamd_chunk_length(0), std::string(4, '\0'));
    EXPECT_EQ(clamd_chunk_length(0x01020304), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(clamd_chunk_length(0x1000000ffULL), std::string("\x00\x00\x00\xff", 4));
}

namespace {

// One end of a socket pair as a session; the other end stays open in `peer`.
std::unique_ptr<Socket> session(int& peer) {
    // The peer end is kept open by the fixture until teardown, so the session does not look closed
    // by clamd.
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    peer = ends[1];
    return std::make_unique<Socket>(ends[0]);
}

class PoolTest : public ::testing::Test {
protected:
    // The pool's capacity is taken from MAXTHREADS, which each test sets, so the old value is
    // saved and restored.
    void SetUp() override { saved = MAXTHREADS; }
    void TearDown() override {
        MAXTHREADS = saved;
        for (int fd : peers) close(fd);
    }
    Socket* add(ClamavPool& pool, time_t when) {
        int peer = -1;
        auto s = session(peer);
        peers.push_back(peer);
        Socket* raw = s.get();
        // The pool takes ownership; the raw pointer is kept only to recognise the session when
        // Find returns it.
        pool.Add(std::move(s), when);
        return raw;
    }
    int saved = 0;
    std::vector<int> peers;
};

}  // namespace

TEST_F(PoolTest, OldestFirstAndCapacityDropsTheOldest) {
    MAXTHREADS = 20;  // capacity 2
    ClamavPool pool;
    add(pool, 100);
    Socket* second = add(pool, 101);
    // The third Add goes over capacity, so the session from time 100 is dropped.
    Socket* third = add(pool, 102);
    EXPECT_EQ(pool.size(), 2u);
    // Find returns the oldest remaining session first, then nullptr once the pool is empty.
    EXPECT_EQ(pool.Find().get(), second);
    EXPECT_EQ(pool.Find().get(), third);
    EXPECT_EQ(pool.Find(), nullptr);
}

TEST_F(PoolTest, BelowTenThreadsNothingIsDroppedOnReturn) {
    // With 9, five returned sessions are all kept.
    MAXTHREADS = 9;
    ClamavPool pool;
    for (int i = 0; i < 5; ++i) add(pool, 100 + i);
    EXPECT_EQ(pool.size(), 5u);
}

TEST_F(PoolTest, CleanDropsSessionsIdleSixtySecondsOrAll) {
    MAXTHREADS = 100;
    ClamavPool pool;
    add(pool, 1000);
    add(pool, 1001);
    // At 1059 the session from 1000 has been idle 59 seconds and stays; at 1060 it reaches 60 and
    // is dropped, while the one from 1001 stays. Passing true drops all regardless of time.
    EXPECT_EQ(pool.Clean(false, 1059), 0u);
    EXPECT_EQ(pool.Clean(false, 1060), 1u);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.Clean(true, 1000), 1u);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, ASessionClamdClosedIsNotHandedOut) {
    MAXTHREADS = 100;
    ClamavPool pool;
    add(pool, 100);
    Socket* live = add(pool, 101);
    // Find skips the session whose other end has closed and returns the live one.
    close(peers[0]);  // clamd closed the older one
    peers.erase(peers.begin());
    EXPECT_EQ(pool.Find().get(), live);
}
