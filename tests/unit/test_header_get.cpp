// Reading a request or response head off a connection: empty lines skipped,
// cut or oversized heads refused, the head deadline, and the server side
// watched while the client is read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "header_get.h"
#include "process.h"
#include "socket.h"

namespace {

// Just enough of a buffered socket: a read-ahead buffer, line reads.
struct FakeSocket {
    // Owns its descriptor and closes it on destruction, so the test's Pair closes only its own
    // end.
    explicit FakeSocket(int f) : fd(f) {}
    ~FakeSocket() { close(fd); }
    int Blocking(bool) { return 0; }
    long ReadAhead() { return -2; }  // like a descriptor that is not a socket
    // Ignores the destination and length, appending whatever arrives to buffer. A negative
    // timeout_s waits forever; otherwise it waits timeout_s seconds.
    long Read(char*, long, int timeout_s) {
        struct pollfd p {fd, POLLIN, 0};
        // A timeout and a poll failure both return 0 without setting closed, so only closed tells
        // a hang-up apart from silence.
        if (poll(&p, 1, timeout_s < 0 ? -1 : timeout_s * 1000) < 1) return 0;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        // End of file (0) or a read error (-1) marks the socket closed, and that value is
        // returned.
        if (n <= 0) {
            closed = true;
            return n;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return n;
    }
    // Waits until a whole line is buffered, then hands it out. If the line does not fit, the
    // terminator replaces the last copied byte and the rest of the line is discarded. Example:
    // size 4 with "abcdef\n" copies "abcd", leaves "abc", returns 4 and erases all seven bytes.
    int GetLine(char* dst, int size, int timeout_s) {
        size_t eol;
        while ((eol = buffer.find('\n')) == std::string::npos) {
            long n = Read(nullptr, -1, timeout_s);
            // A partial line stays in buffer when the wait ends with a timeout or hang-up.
            if (n < 1) return static_cast<int>(n);
        }
        size_t len = eol + 1;
        size_t copied = std::min(len, static_cast<size_t>(size));
        memcpy(dst, buffer.data(), copied);
        dst[copied < len ? copied - 1 : copied] = '\0';
        buffer.erase(0, len);
        return static_cast<int>(copied);
    }
    int fd;
    bool closed = false;
    // These let the reader inspect bytes already buffered without touching the descriptor; there
    // is no TLS and no overflow.
    unsigned long rbuf_len() const { return buffer.size(); }
    bool HasLine() const { return buffer.find('\n') != std::string::npos; }
    bool TlsPending() const { return false; }
    bool Overflowed() const { return false; }
    std::string buffer;
};

// Holds only the connection fields the reader touches in these tests: the two sockets, the peer
// address, the request head, the keep-alive flags and the time-outs.
struct FakeConnection {
    std::unique_ptr<FakeSocket> client, server;
    std::string ip = "127.0.0.1";
    HEADER* request = nullptr;
    // -1 is neither on nor off; tests set 1 to see the reader clear them.
    int keepalive_client = -1, keepalive_server = -1;
    int timeout = 5, connect_timeout = 5;
};

// A connection whose client (and optionally server) is one end of a socket
// pair; the test writes to the other ends.
struct Pair {
    int ours = -1;
    Pair() = default;
    // Makes a fresh socket pair, keeps one end for the test and hands the other to a FakeSocket,
    // which closes it. Each Pair here is used for one socket.
    std::unique_ptr<FakeSocket> make() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        return std::make_unique<FakeSocket>(sv[1]);
    }
    void send(const std::string& text) const {
        // A single write that must take the whole text; texts larger than the socket buffer are
        // therefore sent from a thread while the reader drains them.
        ASSERT_EQ(write(ours, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closing our end makes the FakeSocket read end of file; resetting to -1 keeps a second call
    // and the destructor harmless.
    void hang_up() {
        if (ours >= 0) close(ours);
        ours = -1;
    }
    ~Pair() { hang_up(); }
};

}  // namespace

TEST(HeaderGet, ReadsOneBlockSkippingLeadingEmptyLines) {
    FakeConnection conn;
    Pair client;
    conn.client = client.make();
    client.send("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next");
    // The second argument 0 reads the client's head; the last is the per-read time-out in seconds.
    HeaderGetResult r = header_get_on(&conn, 0, 5);
    EXPECT_EQ(r.status, HeaderGetStatus::complete);
    EXPECT_EQ(r.text, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The following bytes stay buffered for the next read.
    EXPECT_EQ(conn.client->buffer, "GET /next");
}

TEST(HeaderGet, RefusesBlocksCutShortOrTooLarge) {
    {
        FakeConnection conn;
        Pair client;
        conn.client = client.make();
        // The head never reaches its blank line before the hang-up, so it is incomplete rather
        // than closed or timed out.
        client.send("GET / HTTP/1.1\r\nHost: a\r\n");
        client.hang_up();
        HeaderGetResult r = header_get_on(&conn, 0, 5);
        EXPECT_EQ(r.status, HeaderGetStatus::incomplete);
    }
    {
        FakeConnection conn;
        Pair client;
        conn.client = client.make();
        std::string lines = "GET / HTTP/1.1\r\n";
        while (lines.size() <= HEADER_BLOCK_MAX) lines += "X-Fill: " + std::string(1000, 'f') + "\r\n";
        lines += "\r\n";
        // The write can block once the socket buffer fills, so it runs beside the reader that
        // drains it.
        std::thread writer([&] { client.send(lines); });
        HeaderGetResult r = header_get_on(&conn, 0, 5);
        writer.join();
        EXPECT_EQ(r.status, HeaderGetStatus::too_large);
    }
    {
        // One endless line is refused as well, not cut.
        FakeConnection conn;
        Pair client;
        conn.client = client.make();
        // A single line that alone is longer than the whole block limit.
        std::string line = "GET /" + std::string(HEADER_BLOCK_MAX, 'a') + " HTTP/1.1\r\n\r\n";
        std::thread writer([&] { client.send(line); });
        HeaderGetResult r = header_get_on(&conn, 0, 5);
        writer.join();
        EXPECT_EQ(r.status, HeaderGetStatus::too_large);
    }
    {
        FakeConnection conn;
        Pair client;
        conn.client = client.make();
        client.send("GET / HTTP/1.1\r\n");
        HeaderGetResult r = header_get_on(&conn, 0, 1);  // then silence
        EXPECT_EQ(r.status, HeaderGetStatus::incomplete);
    }
    {
        FakeConnection conn;
        Pair client;
        conn.client = client.make();
        // With no byte at all within the one-second wait, the result is timed_out. Once some of
        // the head has arrived, as in the case above, silence gives incomplete instead.
        HeaderGetResult r = header_get_on(&conn, 0, 1);
        EXPECT_EQ(r.status, HeaderGetStatus::timed_out);
        EXPECT_TRUE(r.text.empty());
    }
}

// A client's head must be whole by its deadline, however steadily its
// bytes trickle in; without a deadline only the pauses count.
TEST(HeaderGet, TricklingHeadMissesItsDeadline) {
    // Traces: 60 bytes at 50 ms take about 3 s, beyond the 1000 ms deadline, so the result is
    // late. 10 bytes take about 0.5 s, within 3000 ms. With deadline 0, 30 bytes spanning about
    // 1.5 s pass because each pause is far below the 5 s per-line limit.
    struct {
        int deadline_ms;
        int trickled;  // bytes sent 50 ms apart before the end of the head
        HeaderGetStatus status;
    } cases[] = {
        {1000, 60, HeaderGetStatus::late},
        {3000, 10, HeaderGetStatus::complete},
        {0, 30, HeaderGetStatus::complete},
    };
    for (const auto& c : cases) {
        Pair client;
        std::unique_ptr<FakeSocket> socket = client.make();
        // Once the reader has returned, done stops the trickle and skips the closing blank line,
        // so join does not wait out the remaining sends.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            client.send("GET / HTTP/1.1\r\nX-Slow: ");
            for (int i = 0; i < c.trickled && !done; ++i) {
                client.send("a");
                usleep(50000);
            }
            if (!done) client.send("\r\n\r\n");
        });
        // Reads straight from the socket through the stream wrapper, with no connection and
        // nothing else to watch.
        SocketStream<FakeSocket> in(*socket);
        HeaderReadOptions options;
        options.timeout_s = 5;  // per line: never reached here
        options.deadline_ms = c.deadline_ms;
        HeaderGetResult r = header_read(in, nullptr, options);
        done = true;
        writer.join();
        EXPECT_EQ(r.status, c.status) << c.deadline_ms;
        if (c.status == HeaderGetStatus::complete) {
            EXPECT_NE(r.text.find("X-Slow: a"), std::string::npos);
        }
    }
}

TEST(HeaderGet, ClientLeavingWhileServerAnswersEndsBothKeepAlives) {
    FakeConnection conn;
    Pair client, server;
    conn.client = client.make();
    conn.server = server.make();
    // Both flags start at 1 so the checks can see the reader clear them.
    conn.keepalive_client = conn.keepalive_server = 1;
    client.hang_up();
    // Argument 1 reads the server's head while the client is watched; the client is already gone,
    // so both keep-alives are ended.
    HeaderGetResult r = header_get_on(&conn, 1, 5);
    EXPECT_EQ(r.status, HeaderGetStatus::closed);
    EXPECT_TRUE(r.watched_gone);
    EXPECT_EQ(conn.keepalive_client, 0);
    EXPECT_EQ(conn.keepalive_server, 0);
    // The client's read saw end of file, which set its closed flag.
    EXPECT_TRUE(conn.client->closed);
}

TEST(HeaderGet, DeadIdleServerIsDroppedWhileTheClientIsRead) {
    FakeConnection conn;
    Pair client, server;
    conn.client = client.make();
    conn.server = server.make();
    server.hang_up();
    std::thread writer([&] {
        // The client speaks only after 200 ms, so the reader is already waiting when it sees the
        // idle server's end of file.
        usleep(200000);
        client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    });
    HeaderGetResult r = header_get_on(&conn, 0, 5);
    writer.join();
    EXPECT_EQ(r.status, HeaderGetStatus::complete);
    // The dead server socket was dropped, yet the client's head was still read in full.
    EXPECT_EQ(conn.server, nullptr);
}

TEST(HeaderGet, ServerDataWhileReadingTheClientIsKept) {
    FakeConnection conn;
    Pair client, server;
    conn.client = client.make();
    conn.server = server.make();
    // Server bytes that arrive while the client is read stay in the server's buffer for later,
    // rather than being discarded.
    server.send("early");
    std::thread writer([&] {
        usleep(200000);
        client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    });
    HeaderGetResult r = header_get_on(&conn, 0, 5);
    writer.join();
    EXPECT_EQ(r.status, HeaderGetStatus::complete);
    ASSERT_NE(conn.server, nullptr);
    EXPECT_EQ(conn.server->buffer, "early");
}

// The same reader on the real socket and connection.
TEST(HeaderGet, OnARealConnection) {
    CONNECTION_T conn;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    conn.client = std::make_unique<Socket>(sv[1]);
    conn.ip = "127.0.0.1";
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(write(sv[0], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // header_get is the entry point for the real connection and socket types.
    HeaderGetResult r = header_get(&conn, 0, 5);
    EXPECT_EQ(r.status, HeaderGetStatus::complete);
    EXPECT_EQ(r.text, head);

    std::string part = "GET / HTTP/1.1\r\nHost";
    ASSERT_EQ(write(sv[0], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // A second, partial head on the same connection, followed by a hang-up, gives incomplete.
    close(sv[0]);
    r = header_get(&conn, 0, 5);
    EXPECT_EQ(r.status, HeaderGetStatus::incomplete);
}

TEST(HeaderGet, EndlessLineOnARealSocketIsTooLarge) {
    CONNECTION_T conn;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    conn.client = std::make_unique<Socket>(sv[1]);
    // 200000 bytes with no newline, far past the block limit.
    std::string endless = "GET /" + std::string(200000, 'a');
    std::thread writer([&] {
        size_t sent = 0;
        // write may take only part of the data, so the loop continues from where the last write
        // stopped, and stops on failure.
        while (sent < endless.size()) {
            ssize_t n = write(sv[0], endless.data() + sent, endless.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Closing after the last byte lets the reader see end of file if it is still reading.
        close(sv[0]);
    });
    HeaderGetResult r = header_get(&conn, 0, 5);
    conn.client.reset();  // lets a blocked writer fail
    writer.join();
    EXPECT_EQ(r.status, HeaderGetStatus::too_large);
}
