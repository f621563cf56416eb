// Buffered socket over local socket pairs and loopback TCP: buffering, lines,
// time-outs, queued writes, callbacks, buffer sizes and throttling buckets
// driven by a fake clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "io_wait.h"
#include "main.h"
#include "socket.h"

namespace {

// Loops until every byte is out, since one write on a stream socket may take fewer; a zero or
// failed write ends the test.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Reads until n bytes arrive or the peer ends or fails. The result is cut to what came, so a short
// string means the stream ended early.
std::string read_exactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out.data() + done, n - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    out.resize(done);
    return out;
}

bool readable_now(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Letters step by 7 per byte and the i/251 term shifts the cycle every 251 bytes, so the text
    // does not simply repeat every 26 bytes and a lost or reordered chunk shows up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A connected loopback TCP pair: {accepted, connected}.
class SocketPair : public ::testing::Test {
protected:
    // An AF_UNIX stream pair: sock wraps one end, and peer is the raw other end the test writes to
    // and reads from.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    void TearDown() override {
        sock.reset();
        // peer is -1 after ClosePeer, so it is closed only once.
        if (peer >= 0) close(peer);
    }
    void ClosePeer() {
        close(peer);
        peer = -1;
    }
    std::unique_ptr<Socket> sock;
    int peer = -1;
};

TEST_F(SocketPair, SmallReadsAheadLargeReadsGoStraightToTheCaller) {
    write_all(peer, "hello world");
    char buf[32];
    // A small read pulls in all 11 waiting bytes, hands out 5 and keeps the other 6 in the read
    // buffer.
    ASSERT_EQ(sock->Read(buf, 5, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(sock->rbuf_len(), 6u);  // the surplus of one read waits
    EXPECT_EQ(sock->Read(buf, 32), 6);  // delivered from the buffer alone
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(sock->bytes_in, 11u);

    // dup gives a second descriptor on the peer end, so writing to sock->fd feeds it.
    Socket fresh(dup(peer));  // nothing buffered on this one yet
    const std::string big = pattern(20000);
    write_all(sock->fd, big);
    std::vector<char> dst(30000);
    // Asking for more than a block while nothing is buffered reads directly into dst.
    const long n = fresh.Read(dst.data(), 30000, 1);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, BLOCKSIZE);  // one system read of at most a block
    EXPECT_EQ(std::string(dst.data(), n), big.substr(0, n));
    EXPECT_EQ(fresh.rbuf_size(), 0u);  // never touched a buffer
}

TEST_F(SocketPair, ReadResultsOnSilenceCloseAndWouldBlock) {
    char buf[16];
    // With no data, a read with a time-out returns 0 and the socket stays open, so a time-out
    // differs from a close only in the closed flag.
    EXPECT_EQ(sock->Read(buf, 10, 1), 0);  // time-out
    EXPECT_FALSE(sock->closed);

    sock->Blocking(false);
    errno = 0;
    // Without a time-out argument a non-blocking read tries once and fails with EAGAIN; the socket
    // is not marked closed.
    EXPECT_EQ(sock->Read(buf, 10), -1);  // no time-out: no wait, no poll
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(sock->closed);

    write_all(peer, "last");
    ClosePeer();
    EXPECT_EQ(sock->Read(buf, 10, 1), 4);  // bytes before the hang-up survive
    // The hang-up itself then reads as 0.
    EXPECT_EQ(sock->Read(buf, 10, 1), 0);
}

TEST(SocketTcp, ReadAfterResetIsAnErrorAndCloses) {
    auto [srv, cli] = tcp_pair();
    Socket s(srv);
    struct linger lg = {1, 0};
    // Linger on with a zero time makes close send a reset instead of an orderly end.
    ASSERT_EQ(setsockopt(cli, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    close(cli);  // reset
    char buf[8];
    // A reset reads as -1 and marks the socket closed, whereas the orderly close in the next test
    // reads 0.
    EXPECT_EQ(s.Read(buf, 8, 2), -1);
    EXPECT_TRUE(s.closed);
}

TEST(SocketTcp, OrderlyCloseReadsZero) {
    auto [srv, cli] = tcp_pair();
    Socket s(srv);
    close(cli);
    char buf[8];
    EXPECT_EQ(s.Read(buf, 8, 2), 0);
}

TEST_F(SocketPair, GetLineCutsDiscardsAndKeepsFollowingLines) {
    write_all(peer, "ABCDEFGHIJKLMNOP\r\nnext\r\nabcd\r\ndropped\r\nkept\n");
    char buf[16];
    memset(buf, '#', sizeof buf);
    // The 16-character first line does not fit in 10 bytes: 9 are stored with a NUL and the call
    // returns 10, the dst size. The rest of that line up to its LF is dropped, so the next call
    // starts at "next".
    EXPECT_EQ(sock->GetLine(buf, 10, 1), 10);
    EXPECT_STREQ(buf, "ABCDEFGHI");
    EXPECT_EQ(buf[10], '#');
    // A line that fits comes back whole with its CR LF and a NUL; the count of 6 excludes the NUL.
    EXPECT_EQ(sock->GetLine(buf, 16, 1), 6);
    EXPECT_STREQ(buf, "next\r\n");
    // A line exactly filling dst: the NUL stays inside, the LF is lost.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(sock->GetLine(buf, 6, 1), 6);
    EXPECT_STREQ(buf, "abcd\r");
    EXPECT_EQ(buf[6], '#');
    // A null dst with -1 discards one line and returns its length: "dropped" plus CR LF is 9.
    EXPECT_EQ(sock->GetLine(nullptr, -1, 1), 9);  // discard
    EXPECT_EQ(sock->GetLine(buf, 16, 1), 5);
    EXPECT_STREQ(buf, "kept\n");
    EXPECT_EQ(sock->GetLine(buf, 16, 1), 0);  // silent peer: time-out
}

TEST_F(SocketPair, PushFrontIsReadAgainAndJoinsTheNextLine) {
    write_all(peer, "def\nrest");
    char buf[32];
    // The read pulls in all 8 bytes and buffers the 6 not handed out.
    ASSERT_EQ(sock->Read(buf, 2, 1), 2);  // "de", "f\nrest" stays buffered
    // The pushed bytes go ahead of the buffered ones, so the next line is "abcde" joined to "f\n".
    EXPECT_EQ(sock->PushFront("abcde", 5), 6);
    EXPECT_EQ(sock->GetLine(buf, 32, 1), 7);
    EXPECT_STREQ(buf, "abcdef\n");
    EXPECT_EQ(sock->Read(buf, 32), 4);
    EXPECT_EQ(std::string(buf, 4), "rest");
}

TEST_F(SocketPair, OverlongLineAndReadBufferAreErrorsNotGrowth) {
    // Lines may be at most 1000 bytes; a 3000-byte line with no LF fails instead of growing the
    // buffer.
    sock->SetLineLimit(1000);
    write_all(peer, std::string(3000, 'x'));
    char buf[64];
    EXPECT_EQ(sock->GetLine(buf, 64, 1), -1);
    EXPECT_TRUE(sock->Overflowed());
    // The buffer holds at most the limit plus one block read.
    EXPECT_LT(sock->rbuf_len(), 1000u + BLOCKSIZE);
    EXPECT_FALSE(sock->closed);  // the caller may still answer

    Socket other(dup(peer));
    // This second end's read buffer may hold at most 64 KiB. A read with a null dst only buffers,
    // so the loop fills the buffer until the limit is hit.
    other.SetReadLimit(65536);
    // The 256 KiB are sent from a thread because the sends block once the socket buffers fill.
    std::thread writer([fd = sock->fd] {
        const std::string chunk(65536, 'y');
        for (int i = 0; i < 4; ++i)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    });
    long rc;
    while ((rc = other.Read(nullptr, -1, 2)) > 0) {
    }
    // Going past the read limit is an error that also closes the socket, unlike the line limit
    // above.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(other.Overflowed());
    EXPECT_TRUE(other.closed);
    EXPECT_LT(other.rbuf_len(), 65536u + BLOCKSIZE);
    // Shutting this end down makes any send still blocked in the writer fail, so the join cannot
    // hang.
    shutdown(other.fd, SHUT_RDWR);
    writer.join();
}

TEST_F(SocketPair, FrozenWritesQueueAndFlushSendsInOrder) {
    sock->Freeze(true);
    // While frozen, Write sends nothing and returns 0; the bytes wait in the write buffer.
    EXPECT_EQ(sock->Write("abc", 3), 0);
    EXPECT_EQ(sock->Write("def", 3), 0);
    EXPECT_EQ(sock->wbuf_len(), 6u);
    EXPECT_FALSE(readable_now(peer));
    // Flush sends the queue in the order it was written, and only then are the bytes counted as
    // sent.
    sock->Flush();
    EXPECT_EQ(sock->wbuf_len(), 0u);
    EXPECT_EQ(read_exactly(peer, 6), "abcdef");
    EXPECT_EQ(sock->bytes_out, 6u);
}

TEST_F(SocketPair, WriteQueuesWhatTheKernelRefusesAndKeepsOrder) {
    // 4 MiB is more than the kernel takes at once, so a non-blocking Write sends part and queues
    // the rest.
    const std::string data = pattern(4 << 20);
    sock->Blocking(false);
    const long n = sock->Write(data.data(), static_cast<long>(data.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<size_t>(n), data.size());
    EXPECT_EQ(sock->wbuf_len(), data.size() - n);
    std::string got;
    // Flush waits until the queue drains, so the reader runs on another thread; otherwise Flush
    // would block once the kernel buffer filled.
    std::thread reader([&] { got = read_exactly(peer, data.size()); });
    sock->Flush();
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(sock->bytes_out, data.size());
}

TEST_F(SocketPair, PutSockCutsAtItsArea) {
    const std::string text(10000, 'z');
    // Output is formatted into a fixed area: only 8191 of the 10000 bytes go out, and the rest is
    // dropped, since nothing more turns readable.
    EXPECT_EQ(sock->PutSock("%s", text.c_str()), 8191);
    EXPECT_EQ(read_exactly(peer, 8191), text.substr(0, 8191));
    EXPECT_FALSE(readable_now(peer));
}

// What one callback saw: the lengths it was called with, the bytes, and the value it returns to
// the socket.
struct Seen {
    std::vector<long> lens;
    std::string bytes;
    int result = 0;
};
// Callback in the socket's form: records len, and the bytes when there are any; its return value
// decides whether the operation goes on.
int watch(void* data, unsigned long len, const char* buf) {
    auto* s = static_cast<Seen*>(data);
    s->lens.push_back(static_cast<long>(len));
    if (buf != nullptr && static_cast<long>(len) > 0) s->bytes.append(buf, len);
    return s->result;
}

TEST_F(SocketPair, CallbacksSeeEventsInOrderAndCanVeto) {
    Seen reads, writes, errors, second;
    const int r = sock->CallBackAdd(watch, &reads, SOCK_EVENT_READ);
    const int w = sock->CallBackAdd(watch, &writes, SOCK_EVENT_WRITE);
    sock->CallBackAdd(watch, &errors, SOCK_EVENT_ERROR);
    sock->CallBackAdd(watch, &second, SOCK_EVENT_READ);
    // CallBackAdd returns slot indexes in the order of adding, starting at 0.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(w, 1);

    write_all(peer, "data!");
    char buf[8];
    ASSERT_EQ(sock->Read(buf, 8, 1), 5);
    // Both read watchers see the bytes read.
    EXPECT_EQ(reads.bytes, "data!");
    EXPECT_EQ(second.bytes, "data!");

    ASSERT_EQ(sock->Write("out", 3), 3);
    // The write watcher is called once with the whole length written.
    EXPECT_EQ(writes.lens, std::vector<long>{3});
    EXPECT_EQ(writes.bytes, "out");

    reads.result = -1;  // the first watcher vetoes: the second is skipped
    write_all(peer, "more");
    // A watcher returning -1 makes the read fail and stops the later watchers. The vetoed bytes
    // are not delivered afterwards either, as the next read returns only x.
    EXPECT_EQ(sock->Read(buf, 8, 1), -1);
    EXPECT_EQ(second.bytes, "data!");

    // A mask of 0 silences the first watcher without removing it; removing w stops the write
    // callbacks.
    sock->CallBackMaskSet(r, 0);
    EXPECT_EQ(sock->CallBackMaskGet(r), 0);
    sock->CallBackRemove(w);
    write_all(peer, "x");
    EXPECT_EQ(sock->Read(buf, 8, 1), 1);
    EXPECT_EQ(second.bytes, "data!x");
    sock->Write("y", 1);
    EXPECT_EQ(writes.bytes, "out");

    ClosePeer();
    // Writing to a closed peer fails, closes the socket, reports -1 to the error watcher and drops
    // whatever was queued.
    EXPECT_EQ(sock->Write("lost", 4), -1);
    EXPECT_TRUE(sock->closed);
    EXPECT_EQ(errors.lens, std::vector<long>{-1});
    EXPECT_EQ(sock->wbuf_len(), 0u);  // nothing kept for a dead peer
}

TEST(SocketBuffers, ClearKeepsOneStepReleaseFreesEmptyBuffers) {
    Socket s;
    // Each case holds a requested size, the size the buffer has after Resize, and the size after
    // Clear.
    struct Case {
        unsigned long resize;
        unsigned long size_after_resize;
        unsigned long size_after_clear;
    };
    // Resize rounds up to 64 KiB steps: 1 gives 65536 and 65537 gives 131072. Clear keeps one step
    // of 65536 but frees a larger buffer entirely, leaving 0.
    for (const Case& c : {Case{1, 65536, 65536}, Case{65536, 65536, 65536},
                          Case{65537, 131072, 0}, Case{131072, 131072, 0}}) {
        // 0 selects the read buffer, 1 the write buffer.
        for (int which : {0, 1}) {
            s.Resize(c.resize, which);
            EXPECT_EQ(which ? s.wbuf_size() : s.rbuf_size(), c.size_after_resize) << c.resize;
            s.Clear(which);
            EXPECT_EQ(which ? s.wbuf_size() : s.rbuf_size(), c.size_after_clear) << c.resize;
        }
    }
    s.Resize(200000, 0);
    s.Resize(10, 0);  // far below the block: shrinks
    // Shrinking stops at one step, 65536.
    EXPECT_EQ(s.rbuf_size(), 65536u);
    s.PushFront("kept", 4);
    s.Resize(100, 1);
    s.Clear(1);
    // Release frees only buffers holding no bytes: the emptied write buffer goes, while the read
    // buffer holding "kept" stays.
    s.Release();
    EXPECT_EQ(s.wbuf_size(), 0u);
    EXPECT_GT(s.rbuf_size(), 0u);  // holds bytes: stays
}

// A plain socket stays blocking in the kernel; the mode it is asked for
// applies to each read and write, so switching costs no system call.
TEST_F(SocketPair, NonBlockingModeAppliesPerCallWithoutKernelFlag) {
    // The kernel flag is set by hand first, to show that Blocking(false) turns it off.
    fcntl(sock->fd, F_SETFL, fcntl(sock->fd, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(sock->Blocking(false), 0);
    EXPECT_FALSE(fcntl(sock->fd, F_GETFL) & O_NONBLOCK);
    char buf[8];
    errno = 0;
    EXPECT_EQ(sock->Read(buf, sizeof buf), -1);  // returns at once: nothing there
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_FALSE(sock->closed);
    // In non-blocking mode ReadAhead returns -1 when nothing is pending, and the count of bytes
    // pulled in once data is there.
    EXPECT_EQ(sock->ReadAhead(), -1);

    write_all(peer, "ab");
    EXPECT_EQ(sock->ReadAhead(), 2);
    ASSERT_EQ(sock->Blocking(true), 0);
    EXPECT_EQ(sock->Read(buf, sizeof buf), 2);
    // A blocking read waits for the writer.
    std::thread later([&] {
        // The 50 ms delay lets the main thread's blocking Read start before the byte exists.
        usleep(50000);
        write_all(peer, "c");
    });
    EXPECT_EQ(sock->Read(buf, sizeof buf), 1);
    later.join();
    ::shutdown(peer, SHUT_WR);
    // Once the peer's write half is shut down, ReadAhead reads end of file, returns 0 and marks
    // the socket closed.
    EXPECT_EQ(sock->ReadAhead(), 0);
    EXPECT_TRUE(sock->closed);
}

// The three members of Filebuf the socket relies on.
struct FakeFilebuf {
    std::string bytes;
    const char* data() const { return bytes.data(); }
    unsigned long len() const { return bytes.size(); }
    void Add(const char* src, unsigned long n) { bytes.append(src, n); }
};

TEST_F(SocketPair, FilebufTransfersMoveWholeBuffers) {
    write_all(peer, "abc\nleft over");
    char line[8];
    ASSERT_EQ(sock->GetLine(line, 8, 1), 4);
    FakeFilebuf in{"head:"};
    // After the line, the 9 bytes of "left over" remain buffered. The transfer appends them after
    // what the Filebuf held and frees the read buffer.
    EXPECT_EQ(sock->XfertoFilebuf(&in, 0), 9);
    EXPECT_EQ(in.bytes, "head:left over");
    EXPECT_EQ(sock->rbuf_size(), 0u);

    sock->Freeze(true);
    sock->Write("queued ", 7);
    FakeFilebuf out;
    // Argument 1 selects the write buffer: the 7 queued bytes move out and nothing stays queued.
    EXPECT_EQ(sock->XfertoFilebuf(&out, 1), 7);
    EXPECT_EQ(out.bytes, "queued ");
    EXPECT_EQ(sock->wbuf_len(), 0u);
    sock->Freeze(false);

    const FakeFilebuf body{pattern(100000)};
    std::string got;
    std::thread reader([&] { got = read_exactly(peer, body.bytes.size()); });
    // The 100000-byte body is read by a thread as it is written, so the write does not stall on a
    // full kernel buffer.
    EXPECT_GT(sock->WriteFilebuf(&body), 0);
    reader.join();
    EXPECT_TRUE(got == body.bytes);
    EXPECT_EQ(sock->wbuf_len(), 0u);
}

unsigned long reported_in, reported_out;
void report(unsigned long in, unsigned long out) {
    reported_in = in;
    reported_out = out;
}

TEST_F(SocketPair, DestructorFlushesClosesReportsAndDropsBuckets) {
    auto* bucket = new LimitGroup(0);
    int fd = sock->fd;
    sock->SetRate(bucket, bucket);
    // The same group serves reading and writing, so it gains one reference for each, on top of its
    // own.
    EXPECT_EQ(bucket->References(), 3);
    write_all(peer, "in");
    char buf[4];
    ASSERT_EQ(sock->Read(buf, 4, 1), 2);
    sock->Freeze(true);
    sock->Write("queued", 6);
    // The report hook is set only around the destruction, so sockets in other tests do not call
    // it.
    socket_traffic_report = report;
    sock.reset();
    socket_traffic_report = nullptr;
    EXPECT_EQ(read_exactly(peer, 6), "queued");
    // F_GETFD fails on a closed descriptor, so -1 shows that the destructor closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(reported_in, 2u);
    // The report carries the socket's totals: 2 bytes read, and 6 written by the flush during
    // destruction.
    EXPECT_EQ(reported_out, 6u);
    EXPECT_EQ(bucket->References(), 1);
    // With only its own reference left, Delete returns true.
    EXPECT_TRUE(bucket->Delete());
    delete bucket;
}

TEST_F(SocketPair, TrafficCountsByPeerAndDirectionAsItFlows) {
    // {client read, client written, server read, server written} since the start
    auto totals = [] {
        return std::vector<uint64_t>{socket_traffic(SOCK_PEER_CLIENT, SOCK_READ),
                                     socket_traffic(SOCK_PEER_CLIENT, SOCK_WRITTEN),
                                     socket_traffic(SOCK_PEER_SERVER, SOCK_READ),
                                     socket_traffic(SOCK_PEER_SERVER, SOCK_WRITTEN)};
    };
    const std::vector<uint64_t> before = totals();
    // the two ends of one connection: sock faces a server, client_side a client
    Socket client_side(dup(peer));
    // sock keeps its default kind and is counted as server traffic; this end is counted as a
    // client.
    client_side.peer = SOCK_PEER_CLIENT;
    char buf[16];
    ASSERT_EQ(sock->Write("request", 7), 7);
    ASSERT_EQ(client_side.Read(buf, 16, 1), 7);
    ASSERT_EQ(client_side.Write("answer!!", 8), 8);
    ASSERT_EQ(sock->Read(buf, 16, 1), 8);
    // counted while both sockets are still open
    const std::vector<uint64_t> after = totals();
    const std::vector<uint64_t> moved = {after[0] - before[0], after[1] - before[1], after[2] - before[2],
                                         after[3] - before[3]};
    // client_side read 7 and wrote 8; sock, as the server side, read 8 and wrote 7.
    EXPECT_EQ(moved, (std::vector<uint64_t>{7, 8, 8, 7}));
}

// ---------------------------------------------------------------- throttling

int64_t fake_now = 0;
// Total time the throttle slept, in microseconds; sleeping also moves the fake clock, so a wait
// really reaches the window's end.
int64_t fake_slept = 0;
int64_t fake_clock_now() { return fake_now; }
void fake_sleep(int64_t us) {
    fake_slept += us;
    fake_now += us;
}
// Clock and sleep pair handed to LimitGroup, so waits cost no real time.
const ThrottleClock fake_clock = {fake_clock_now, fake_sleep};

struct Bucket {
    // Each bucket resets the clock to a fixed start and the sleep total to zero, so every test
    // begins from the same state.
    explicit Bucket(unsigned rate) : group(rate, &fake_clock) {
        fake_now = 1000000;
        fake_slept = 0;
    }
    ~Bucket() { group.Delete(); }
    LimitGroup group;
};

TEST(LimitGroupTest, QuotaIsATenthOfTheRateButNeverZero) {
    struct Case {
        unsigned rate;
        unsigned long grant;
    };
    // Allowance per window is a tenth of the rate, by integer division, but at least 1 for a
    // nonzero rate: 9 gives 1 and 12345 gives 1234, while a rate of 0 grants 0.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{9, 1}, Case{10, 1}, Case{1000, 100},
                          Case{12345, 1234}}) {
        Bucket b(c.rate);
        EXPECT_EQ(b.group.Allowance(), c.grant) << c.rate;
    }
    Bucket unlimited(0);
    // A rate of 0 means no limit: counting bytes never makes Allowance wait.
    unlimited.group.Incr(100000);
    EXPECT_EQ(unlimited.group.Allowance(), 0u);
    EXPECT_EQ(fake_slept, 0);  // no pacing either
}

TEST(LimitGroupTest, WindowsGrantRestThenWaitForTheNextWindow) {
    Bucket b(1000);
    EXPECT_EQ(b.group.Allowance(), 100u);
    EXPECT_EQ(b.group.Incr(40), 40u);
    // Windows are 100 ms long: 10 ms in, 60 of the 100 remain.
    fake_now += 10000;
    EXPECT_EQ(b.group.Allowance(), 60u);  // the rest of this window
    b.group.Incr(60);
    fake_now += 30000;  // 40 ms into a spent window
    // 40 ms into a spent window, Allowance sleeps the remaining 60 ms, then starts a new window
    // with the full 100 and a count of 0.
    EXPECT_EQ(b.group.Allowance(), 100u);
    EXPECT_EQ(fake_slept, 60000);  // waited for the window's end
    EXPECT_EQ(b.group.count, 0u);
    b.group.Incr(100);
    // 150 ms on, the spent window is already over, so a fresh quota comes without sleeping.
    fake_now += 150000;  // a past window: fresh quota without waiting
    EXPECT_EQ(b.group.Allowance(), 100u);
    EXPECT_EQ(fake_slept, 60000);
}

// A throttled fiber waits for the next window parked: the other fibers of
// its loop go on meanwhile (a sleep would have stopped the whole loop), and
// the group is not held across the wait (a checked build aborts at a park
// that holds it).
TEST(LimitGroupTest, AThrottledFiberWaitsWithoutStoppingItsLoop) {
    LimitGroup group(1000);
    EventLoop loop;
    bool throttled = false;
    int turns_while_throttled = 0;
    unsigned long granted = 0;
    loop.spawn([&] {
        // Spending the whole allowance makes the next Allowance call wait for the next window on
        // the real clock.
        group.Incr(static_cast<unsigned>(group.Allowance()));  // the window is spent
        throttled = true;
        granted = group.Allowance();
        throttled = false;
    });
    loop.spawn([&] {
        // The second fiber keeps yielding, counts the turns it gets while the first is parked, and
        // ends only after the first has its grant.
        do {
            io_yield();
            if (throttled) ++turns_while_throttled;
        } while (throttled || granted == 0);
    });
    loop.run_until_done();
    // The grant after the wait is the full quota of 100 for a rate of 1000.
    EXPECT_EQ(granted, 100u);
    EXPECT_GT(turns_while_throttled, 0);
    group.Delete();
}

TEST_F(SocketPair, ThrottledSocketMovesAQuotaPerWindow) {
    Bucket rd(1000), wr(500);
    sock->SetRate(&rd.group, &wr.group);
    write_all(peer, std::string(1000, 'r'));
    std::vector<char> buf(1000);
    // The read is held to the read bucket's quota of 100 per window.
    EXPECT_EQ(sock->Read(buf.data(), 1000, 1), 100);
    EXPECT_EQ(sock->Read(buf.data(), 1000, 1), 100);  // after waiting a window
    // The second read waited one full window of 100000 us, because the fake clock had not moved.
    EXPECT_EQ(fake_slept, 100000);
    // The write bucket grants 50 per window; the other 950 bytes are queued, not refused.
    EXPECT_EQ(sock->Write(buf.data(), 1000), 50);
    EXPECT_EQ(sock->wbuf_len(), 950u);
    // The buckets are detached before they go out of scope.
    sock->SetRate(nullptr, nullptr);
}

}  // namespace
