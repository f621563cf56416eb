// The data relay over loopback TCP: bodies of boundary sizes in each framing
// relayed from and to a Python origin and compared by SHA-256, a slow
// reader, a peer that closes mid-body, strict chunk framing, chunked sends
// against a full queue, and the tunnel both ways with its idle time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "main.h"
#include "process.h"
#include "relay.h"
#include "socket.h"

namespace {

// Each of the 32 digest bytes is printed as two lowercase hex digits, giving the 64-character form
// in which the origin reports its hashes.
std::string sha256_hex(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::string out;
    char hex[3];
    for (unsigned char c : d) {
        snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// On a failed connect the socket is closed and -1 is returned.
int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Retries after partial writes and stops silently on an error or a zero write, so a short write
// only shows up in later hash or size checks.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything until the peer closes; pause_ms between reads makes a slow reader.
std::string read_to_close(int fd, int pause_ms = 0, size_t piece = 65536) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return out;
}

// A deterministic byte pattern: i × 131 mod 256 changes every byte (0, 131, 6, ...), and the i /
// 977 term shifts it every 977 bytes, so offset or order mistakes change the hash.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// Decodes a chunked body; false when the framing is wrong.
bool dechunk(const std::string& in, std::string& out, std::vector<std::string>* size_lines = nullptr) {
    size_t at = 0;
    for (;;) {
        size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos) return false;
        std::string line = in.substr(at, eol - at);
        if (size_lines) size_lines->push_back(line);
        size_t n = std::stoul(line, nullptr, 16);
        at = eol + 2;
        if (n == 0) return in.compare(at, std::string::npos, "\r\n") == 0;
        // The chunk's data and its closing CRLF must both be present.
        if (in.size() < at + n + 2 || in.compare(at + n, 2, "\r\n") != 0) return false;
        out.append(in, at, n);
        at += n + 2;
    }
}

// The Python origin, for the life of the test program.
class Origin {
public:
    Origin() {
        const char* src = getenv("QR_SOURCE_DIR");
        // QR_SOURCE_DIR, when set, locates the origin script; otherwise it is found next to this
        // source file.
        std::string script = src ? std::string(src) + "/tests/unit/data/relay_origin.py"
                                 : (std::filesystem::path(__FILE__).parent_path() / "data" / "relay_origin.py").string();
        int in[2], out[2];
        // If a pipe cannot be made, port_ stays 0, which the check in SetUp reports.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        // The child reads its commands from the in pipe and writes to the out pipe. If exec fails
        // it exits with 127, the parent reads end of file, and the port stays 0.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];  // open while the origin runs: it must never meet EPIPE
        std::string line;
        char c;
        while (line.size() < 16 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        port_ = atoi(line.c_str());
    }
    ~Origin() {
        if (stdin_ >= 0) close(stdin_);  // the origin exits when its stdin closes
        // The process is reaped before its stdout is closed, so that pipe stays open until the
        // origin has gone.
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (stdout_ >= 0) close(stdout_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

Origin& origin() {
    // A function-local static: the origin starts on first use, is shared by every test, and is
    // stopped at program exit.
    static Origin o;
    return o;
}

// A connection whose server socket talks to the origin and whose client
// socket is one end of a loopback pair; the test holds the other end.
struct Fixture {
    std::unique_ptr<CONNECTION_T> conn = std::make_unique<CONNECTION_T>();
    int peer = -1;  // the client's far end

    explicit Fixture(const std::string& command) {
        // The client side is one socket of a connected loopback pair, and the test keeps the other
        // socket as peer.
        auto [a, b] = tcp_pair();
        conn->client = std::make_unique<Socket>(a);
        peer = b;
        conn->ip = "127.0.0.1";
        conn->connect_timeout = 10;
        int fd = connect_port(origin().port());
        conn->server = std::make_unique<Socket>(fd);
        // The command goes to the origin before any relay runs and is flushed, so the origin
        // starts answering now.
        conn->server->Write(command.data(), static_cast<long>(command.size()));
        conn->server->Flush();
    }
    ~Fixture() {
        if (peer >= 0) close(peer);
    }
    std::string server_line() {
        char line[128] = {};
        // Waits up to 10 for one line. Since n - 1 bytes are kept, the final byte, the line end,
        // is dropped. Nothing read gives an empty string.
        int n = conn->server->GetLine(line, sizeof line, 10);
        return n > 0 ? std::string(line, static_cast<size_t>(n) - 1) : "";
    }
    // Destroying the client Socket ends the client side, so a reader on peer sees end of file and
    // its thread can be joined.
    void close_client_side() { conn->client.reset(); }
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(origin().port(), 0) << "origin did not start";
        saved_ = BLOCKSIZE;
        // BLOCKSIZE is global, so it is set for each test and restored in TearDown. The sizes in
        // kSizes straddle this 8192-byte block.
        BLOCKSIZE = 8192;
    }
    void TearDown() override { BLOCKSIZE = saved_; }
    int saved_ = 0;
};

// 0 and 1 are the edge cases, 8191 to 8193 sit around one block, and 3 MiB + 17 is many blocks
// with a remainder.
const long kSizes[] = {0, 1, 8191, 8192, 8193, 3 * 1024 * 1024 + 17};

TEST_F(RelayTest, DownloadsAreByteExactInEveryFraming) {
    for (const char* framing : {"length", "close", "chunked"}) {
        for (long size : kSizes) {
            SCOPED_TRACE(std::string(framing) + " " + std::to_string(size));
            Fixture f(std::string("SEND ") + framing + " " + std::to_string(size) + "\n");
            const std::string expected = f.server_line();
            ASSERT_EQ(expected.size(), 64u);
            std::string received;
            // The reader runs on its own thread because the relay blocks once the client's socket
            // buffers fill.
            std::thread reader([&] { received = read_to_close(f.peer); });
            long got;
            if (std::string(framing) == "chunked")
                got = net_transfer_chunked(f.conn.get(), RELAY_DOWNLOAD);
            else
                got = net_transfer(f.conn.get(), RELAY_DOWNLOAD, std::string(framing) == "length" ? size : -1);
            f.close_client_side();
            reader.join();
            EXPECT_EQ(got, size);
            EXPECT_EQ(f.conn->flags & RF_FAILED, 0u);
            std::string body = received;
            if (std::string(framing) == "chunked") {
                body.clear();
                // The chunked framing reaches the client, so the body is decoded before it is
                // compared.
                ASSERT_TRUE(dechunk(received, body));
            }
            EXPECT_EQ(body.size(), static_cast<size_t>(size));
            EXPECT_EQ(sha256_hex(body), expected);
        }
    }
}

TEST_F(RelayTest, UploadsReachTheOriginByteExact) {
    for (long size : kSizes) {
        SCOPED_TRACE(size);
        Fixture f("RECV " + std::to_string(size) + "\n");
        const std::string data = pattern(static_cast<size_t>(size));
        // The upload is written from another thread because net_transfer reads it from the client
        // side.
        std::thread writer([&] { write_all(f.peer, data); });
        const long got = net_transfer(f.conn.get(), RELAY_UPLOAD, size);
        writer.join();
        EXPECT_EQ(got, size);
        // After receiving the body, the origin reports the hash and the size of what it got.
        EXPECT_EQ(f.server_line(), sha256_hex(data) + " " + std::to_string(size));
    }
}

// The write callback sees the client's queue after every write: with a slow
// reader it never holds more than one block, because the relay stops
// reading from the origin until the queue drains.
int note_queue(void* data, unsigned long, const char*) {
    auto* probe = static_cast<std::pair<Socket*, unsigned long>*>(data);
    // Keeps the largest client queue length seen in probe.second.
    probe->second = std::max(probe->second, probe->first->wbuf_len());
    return 0;
}

TEST_F(RelayTest, SlowReaderGetsEverythingWithBoundedQueue) {
    const long size = 4 * 1024 * 1024;
    Fixture f("SEND length " + std::to_string(size) + "\n");
    const std::string expected = f.server_line();
    int small = 131072;  // above the loopback MSS, below the body
    setsockopt(f.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Both socket buffers are shrunk so the slow reader makes the client queue fill.
    setsockopt(f.conn->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::pair<Socket*, unsigned long> probe{f.conn->client.get(), 0};
    f.conn->client->CallBackAdd(note_queue, &probe, SOCK_EVENT_WRITE);
    std::string received;
    std::thread reader([&] { received = read_to_close(f.peer, 1, 16384); });
    const long got = net_transfer(f.conn.get(), RELAY_DOWNLOAD, size);
    f.close_client_side();
    reader.join();
    EXPECT_EQ(got, size);
    EXPECT_EQ(sha256_hex(received), expected);
    EXPECT_GT(probe.second, 0u);  // the reader really was slower
    // 8192 is the BLOCKSIZE set in SetUp.
    EXPECT_LE(probe.second, 8192u);
}

TEST_F(RelayTest, OriginClosingMidBodyFailsTheTransfer) {
    // The origin announces 1000000 bytes but, as the expected result of 600000 shows, closes after
    // sending that many.
    Fixture f("SEND length 1000000 600000\n");
    f.server_line();
    f.conn->keepalive_client = 1;
    // Keep-alive is set on both sides so the test can see the failure clear it.
    f.conn->keepalive_server = 1;
    std::thread reader([&] { read_to_close(f.peer); });
    const long got = net_transfer(f.conn.get(), RELAY_DOWNLOAD, 1000000);
    f.close_client_side();
    reader.join();
    EXPECT_EQ(got, 600000);
    EXPECT_NE(f.conn->flags & RF_FAILED, 0u);
    EXPECT_EQ(f.conn->keepalive_client, 0);
    EXPECT_EQ(f.conn->keepalive_server, 0);
}

// Reports two users of the cache entry. The test expects that, when storing to the cache, the
// relay then reads the whole body even with the client gone.
int cache_users_two(CACHEMAP*) { return 2; }

TEST_F(RelayTest, ClientLeavingMidDownloadStopsItUnlessTheCacheNeedsIt) {
    for (bool cache_waits : {false, true}) {
        SCOPED_TRACE(cache_waits);
        const long size = 2 * 1024 * 1024;
        Fixture f("SEND length " + std::to_string(size) + "\n");
        const std::string expected = f.server_line();
        std::string stored;
        // The cache's view of the body: the server socket's read callback.
        auto store = +[](void* data, unsigned long len, const char* buf) {
            static_cast<std::string*>(data)->append(buf, len);
            return 0;
        };
        f.conn->server->CallBackAdd(store, &stored, SOCK_EVENT_READ);
        alignas(8) static char fake_object[8];
        if (cache_waits) {
            f.conn->flags |= RF_CACHE_STORE;
            f.conn->cache = reinterpret_cast<CACHEMAP*>(fake_object);
            // relay_cache_users is a global hook. It is cleared right after the transfer so it
            // cannot affect the next iteration or later tests.
            relay_cache_users = cache_users_two;
        }
        // The client has gone away before the body arrives; closing it
        // first keeps the outcome independent of scheduling.
        close(f.peer);
        f.peer = -1;
        const long got = net_transfer(f.conn.get(), RELAY_DOWNLOAD, size);
        relay_cache_users = nullptr;
        if (cache_waits) {
            EXPECT_EQ(got, size);
            // With the cache still needing the body, the relay drops the client socket, marks it
            // gone, and finishes the download without failing.
            EXPECT_EQ(f.conn->client, nullptr);
            EXPECT_NE(f.conn->flags & RF_CLIENT_GONE, 0u);
            EXPECT_EQ(f.conn->flags & RF_FAILED, 0u);
            EXPECT_EQ(sha256_hex(stored), expected);
        } else {
            EXPECT_LT(got, size);
            EXPECT_NE(f.conn->flags & RF_FAILED, 0u);
        }
    }
}

// ---- chunk framing, fed from a loopback pair ----

struct ChunkSource {
    std::unique_ptr<CONNECTION_T> conn = std::make_unique<CONNECTION_T>();
    int feed = -1;    // the test writes the server's bytes here
    int client = -1;  // what the client receives

    // Two loopback pairs: the test writes the server's bytes into feed and reads what the client
    // is sent from client.
    ChunkSource() {
        auto [s, sf] = tcp_pair();
        auto [c, cf] = tcp_pair();
        conn->server = std::make_unique<Socket>(s);
        conn->client = std::make_unique<Socket>(c);
        feed = sf;
        client = cf;
        conn->ip = "127.0.0.1";
        conn->connect_timeout = 2;
        // Keep-alive starts on both sides so that failing cases can show it being cleared.
        conn->keepalive_client = conn->keepalive_server = 1;
    }
    ~ChunkSource() {
        close(feed);
        close(client);
    }
};

TEST(ChunkFraming, SizeLines) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        bool ok;
        uint64_t size;
    } cases[] = {
        {"0\r\n", true, 0},
        {"1a\r\n", true, 26},
        {"FF\n", true, 255},
        {"10;name=value\r\n", true, 16},
        {"10 ;ext\r\n", true, 16},
        {"7fffffffffffffff\r\n", true, 0x7fffffffffffffffULL},
        {"8000000000000000\r\n", false, 0},
        {"ffffffffffffffffff\r\n", false, 0},
        {"\r\n", false, 0},
        {" 5\r\n", false, 0},
        {"5x\r\n", false, 0},
        {"-5\r\n", false, 0},
        {"5", false, 0},
        {"5\r", false, 0},
        {"5\r\r\n", false, 0},
        {"5;a\rb\r\n", false, 0},
        {"5;a\0b\r\n"s, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // size starts at 99 and is only checked when parsing succeeds.
        uint64_t size = 99;
        // Accepted: hexadecimal with an optional extension after ";" or " ;", a bare LF line end,
        // and sizes up to 2^63 - 1. Rejected: 2^63 or more, an empty size, a leading space,
        // trailing junk, a sign, a missing or partial line end, and a CR or NUL inside an
        // extension.
        EXPECT_EQ(chunk_size_parse(c.line, size), c.ok);
        if (c.ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(ChunkFraming, FaultsFailTheTransferAndTrailersAreConsumed) {
    struct Case {
        const char* name;
        std::string wire;
        bool ok;
        std::string body;
    } cases[] = {
        {"trailers", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nNEXT", true, "hello"},
        {"extensions", "3;x=y\r\nabc\r\n0;z\r\n\r\nNEXT", true, "abc"},
        {"overflowing size", "ffffffffffffffffff\r\nabc", false, ""},
        {"not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n", false, ""},
        {"no line end after data", "3\r\nabcX\r\n0\r\n\r\n", false, ""},
        {"close inside data", "5\r\nhel", false, ""},
        {"close before last chunk", "5\r\nhello\r\n", false, ""},
        {"close inside trailers", "5\r\nhello\r\n0\r\nX-A: 1\r\n", false, ""},
    };
    for (const Case& c : cases) {
        // Each case runs through both the relaying path and the whole-body read, which must agree.
        for (bool relay : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (relay ? " relayed" : " buffered"));
            ChunkSource src;
            write_all(src.feed, c.wire);
            // Faulty inputs are followed by end of file so the reader fails instead of waiting.
            // Good inputs stay open so that "NEXT" can be read afterwards.
            if (!c.ok) shutdown(src.feed, SHUT_WR);
            std::string out;
            long got;
            if (relay) {
                got = net_transfer_chunked(src.conn.get(), RELAY_DOWNLOAD);
                src.conn->client.reset();
                std::string wire = read_to_close(src.client);
                if (c.ok) {
                    ASSERT_TRUE(dechunk(wire, out)) << wire;
                }
            } else {
                Filebuf fb;
                got = net_filebuf_read_chunked(&fb, src.conn.get(), SIDE_SERVER);
                out = std::string(fb.view());
            }
            if (c.ok) {
                EXPECT_EQ(src.conn->flags & RF_FAILED, 0u);
                EXPECT_EQ(got, static_cast<long>(c.body.size()));
                EXPECT_EQ(out, c.body);
                // Nothing of this body is left; the next message is intact.
                char rest[16] = {};
                // Exactly the four bytes of "NEXT" remain, so the trailers and the final CRLF were
                // consumed.
                EXPECT_EQ(src.conn->server->Read(rest, sizeof rest, 2), 4);
                EXPECT_EQ(std::string(rest, 4), "NEXT");
            } else {
                EXPECT_NE(src.conn->flags & RF_FAILED, 0u);
                EXPECT_EQ(src.conn->keepalive_client, 0);
                EXPECT_EQ(src.conn->keepalive_server, 0);
            }
        }
    }
}

// A chunked body read whole stops at the cap instead of growing without
// bound, and the transfer fails.
TEST(ChunkedRead, CapEndsAnOversizedBody) {
    ChunkSource src;
    write_all(src.feed, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n");
    Filebuf fb;
    // The chunks hold 10 bytes against a cap of 8, so the read returns 0, the transfer fails, and
    // the buffer keeps at most 8 bytes.
    EXPECT_EQ(net_filebuf_read_chunked(&fb, src.conn.get(), SIDE_SERVER, 8), 0);
    EXPECT_NE(src.conn->flags & RF_FAILED, 0u);
    EXPECT_LE(fb.len(), 8u);
}

// ---- sending buffers ----

TEST(ChunkedSend, SizeLinesFollowTheBlock) {
    const int saved = BLOCKSIZE;
    BLOCKSIZE = 8192;
    ChunkSource src;
    Filebuf fb;
    fb.Add(pattern(20000));
    // 20000 bytes in 8192-byte blocks give two chunks of 0x2000 and a remainder of 20000 - 16384 =
    // 3616, which is 0xe20.
    EXPECT_EQ(net_filebuf_send_chunked(&fb, src.conn.get(), SIDE_CLIENT), 20000);
    src.conn->client.reset();
    std::string body;
    std::vector<std::string> lines;
    ASSERT_TRUE(dechunk(read_to_close(src.client), body, &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"2000", "2000", "e20", "0"}));
    EXPECT_EQ(body, pattern(20000));
    // This test has no fixture, so it restores BLOCKSIZE itself.
    BLOCKSIZE = saved;
}

TEST(ChunkedSend, FullQueueIsWaitedOutNotCut) {
    ChunkSource src;
    int small = 131072;  // above the loopback MSS, below the body
    setsockopt(src.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(src.conn->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The client socket is non-blocking, so a full queue makes the send wait instead of losing
    // data.
    src.conn->client->Blocking(false);
    src.conn->conn_flags |= CF_SECURED;  // sends in non-blocking mode
    std::pair<Socket*, unsigned long> probe{src.conn->client.get(), 0};
    src.conn->client->CallBackAdd(note_queue, &probe, SOCK_EVENT_WRITE);
    const std::string data = pattern(2 * 1024 * 1024 + 5);
    Filebuf fb;
    fb.Add(data);
    std::string wire;
    std::thread reader([&] {
        // The reader starts 200 ms late so the queue fills before anything drains.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wire = read_to_close(src.client, 1, 8192);
    });
    EXPECT_EQ(net_filebuf_send_chunked(&fb, src.conn.get(), SIDE_CLIENT), static_cast<long>(data.size()));
    src.conn->client.reset();
    reader.join();
    std::string body;
    ASSERT_TRUE(dechunk(wire, body));
    EXPECT_EQ(sha256_hex(body), sha256_hex(data));
    // A queue length above zero shows the send really met a full queue.
    EXPECT_GT(probe.second, 0u);  // the queue was met
}

TEST(ChunkedSend, GoneClientGetsNothing) {
    ChunkSource src;
    src.conn->flags |= RF_CLIENT_GONE;
    Filebuf fb;
    fb.Add("hello");
    // With the client marked gone, both sends report all 5 bytes as done while writing nothing, as
    // the empty read below shows.
    EXPECT_EQ(net_filebuf_send(&fb, src.conn.get(), SIDE_CLIENT), 5);
    EXPECT_EQ(net_filebuf_send_chunked(&fb, src.conn.get(), SIDE_CLIENT), 5);
    src.conn->client.reset();
    EXPECT_EQ(read_to_close(src.client), "");
}

TEST(FilebufRead, SizedAndUntilClose) {
    // -1 reads until close (15000 bytes), 10000 reads exactly that much, and 20000 asks for more
    // than the 15000 that arrive before end of file.
    for (long size : {-1L, 10000L, 20000L}) {
        SCOPED_TRACE(size);
        ChunkSource src;
        write_all(src.feed, pattern(15000));
        shutdown(src.feed, SHUT_WR);
        Filebuf fb;
        const long got = net_filebuf_read(&fb, src.conn.get(), SIDE_SERVER, size);
        if (size == 20000) {
            // A sized read that ends early returns 0 and fails the transfer.
            EXPECT_EQ(got, 0);
            EXPECT_NE(src.conn->flags & RF_FAILED, 0u);
        } else {
            const size_t want = size < 0 ? 15000 : static_cast<size_t>(size);
            EXPECT_EQ(got, static_cast<long>(want));
            EXPECT_EQ(std::string(fb.view()), pattern(15000).substr(0, want));
            EXPECT_EQ(src.conn->flags & RF_FAILED, 0u);
        }
    }
}

// ---- tunnel ----

TEST(Tunnel, ByteExactBothWays) {
    ChunkSource t;  // feed = the origin's end, client = the browser's end
    // The downstream data starts 7 bytes into the pattern, so the two directions carry different
    // bytes.
    const std::string up = pattern(3 * 1024 * 1024 + 3), down = pattern(5 * 1024 * 1024 + 11).substr(7);
    std::string got_up, got_down;
    std::thread origin_side([&] {
        // Each side writes on its own thread while it reads, so neither direction blocks the
        // other.
        std::thread w([&] { write_all(t.feed, down); });
        got_up = std::string();
        std::vector<char> buf(65536);
        while (got_up.size() < up.size()) {
            ssize_t n = ::read(t.feed, buf.data(), buf.size());
            if (n <= 0) break;
            got_up.append(buf.data(), static_cast<size_t>(n));
        }
        w.join();
    });
    std::thread browser_side([&] {
        std::thread w([&] { write_all(t.client, up); });
        std::vector<char> buf(65536);
        while (got_down.size() < down.size()) {
            ssize_t n = ::read(t.client, buf.data(), buf.size());
            if (n <= 0) break;
            got_down.append(buf.data(), static_cast<size_t>(n));
            // A slow browser: the origin's writes meet a full queue.
            if (got_down.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        w.join();
        shutdown(t.client, SHUT_WR);  // the browser ends the tunnel
    });
    // As the other tunnel tests show, -1 sets no byte limit and 10 is the idle time-out in
    // seconds. The result is the total number of bytes relayed in both directions.
    const long total = net_proxy(t.conn.get(), -1, 10);
    origin_side.join();
    browser_side.join();
    EXPECT_EQ(total, static_cast<long>(up.size() + down.size()));
    EXPECT_EQ(sha256_hex(got_up), sha256_hex(up));
    EXPECT_EQ(sha256_hex(got_down), sha256_hex(down));
}

TEST(Tunnel, IdleTimeoutEndsIt) {
    ChunkSource t;
    write_all(t.client, "ping");
    const auto started = std::chrono::steady_clock::now();
    // The 4 bytes are forwarded, and then one second with no traffic ends the tunnel.
    const long total = net_proxy(t.conn.get(), -1, 1);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(total, 4);
    char buf[8] = {};
    EXPECT_EQ(::read(t.feed, buf, sizeof buf), 4);
    // 900 ms rather than a full second leaves room for timer slack.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
}

TEST(Tunnel, LimitEndsIt) {
    ChunkSource t;
    write_all(t.client, pattern(100000));
    const long total = net_proxy(t.conn.get(), 5000, 5);
    // The tunnel stops once the 5000-byte limit is passed, but it may overshoot by the piece in
    // flight, so only bounds are checked.
    EXPECT_GE(total, 5000);
    EXPECT_LT(total, 100000);
}

}  // namespace
