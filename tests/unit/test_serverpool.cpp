// The pool of idle server connections: keys that match only the same
// connection, stale sockets or ones with bytes left kept out, expiry, size
// limits and tunnels closed by owner.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serverpool.h"
#include "socket.h"

namespace {

// A pooled-to-be server socket and the "server" end of its pair.
struct Link {
    // The proxy's end of the pair. Add moves it into the pool, so afterwards this pointer is empty
    // and the test reaches the connection only through the server end.
    std::unique_ptr<Socket> socket;
    // The far end, which the test uses to write, half-close or close from the server's side and to
    // watch what the pool does to the proxy's end. It is also recorded in servers so it is closed
    // at tear-down.
    int server = -1;
};

class ServerPoolTest : public ::testing::Test {
protected:
    // Closes every server end still recorded; a test that closes one itself pops it from the list
    // first, so no descriptor is closed twice.
    void TearDown() override {
        for (int fd : servers) close(fd);
    }
    Link Connect() {
        int sv[2];
        // A stream pair acts like a connection: a close or shutdown on one end shows as end of
        // file on the other, which is what the pool has to detect.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        servers.push_back(sv[1]);
        return Link{std::make_unique<Socket>(sv[0]), sv[1]};
    }
    // The pool closed the proxy's end: the server reads end of file.
    static bool ServerSeesClose(int server) {
        // Waits up to two seconds for the end to turn readable, then requires a read of zero
        // bytes; pending data or a reset (read returns -1) both give false.
        struct pollfd p = {server, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        char byte;
        return read(server, &byte, 1) == 0;
    }
    static bool StillOpen(int server) {
        // True only when nothing at all is pending, neither data nor end of file, checked without
        // waiting.
        struct pollfd p = {server, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    std::vector<int> servers;
};

// Owner -1 marks a connection any client may reuse; any other number ties it to that one owner, as
// the cases below show.
ServerKey Key(const char* proto, const char* host, int port, std::optional<std::string> user,
              std::optional<std::string> password, int owner) {
    return ServerKey{proto, host, port, std::move(user), std::move(password), owner};
}

TEST_F(ServerPoolTest, KeysMatchOnlyTheSameConnection) {
    const auto none = std::nullopt;
    struct Case {
        const char* what;
        ServerKey pooled, wanted;
        bool found;
    } cases[] = {
        {"same", Key("http", "a.test", 80, none, none, -1), Key("http", "a.test", 80, none, none, -1), true},
        {"host and scheme ignore case", Key("http", "A.Test", 80, none, none, -1),
         Key("HTTP", "a.test", 80, none, none, -1), true},
        {"user ignores case", Key("http", "p.test", 8080, "Bob", "pw", -1), Key("http", "p.test", 8080, "bob", "pw", -1),
         true},
        {"password is exact", Key("http", "p.test", 8080, "bob", "Secret", -1),
         Key("http", "p.test", 8080, "bob", "secret", -1), false},
        {"credentials never meet none", Key("http", "p.test", 8080, none, none, -1),
         Key("http", "p.test", 8080, "bob", "pw", -1), false},
        {"none never meets credentials", Key("http", "p.test", 8080, "bob", "pw", -1),
         Key("http", "p.test", 8080, none, none, -1), false},
        {"user without password", Key("http", "p.test", 8080, "bob", none, -1),
         Key("http", "p.test", 8080, "bob", none, -1), true},
        {"password without user", Key("http", "p.test", 8080, none, "pw", -1),
         Key("http", "p.test", 8080, none, none, -1), false},
        {"empty password is not none", Key("http", "p.test", 8080, "bob", "", -1),
         Key("http", "p.test", 8080, "bob", none, -1), false},
        {"port", Key("http", "a.test", 80, none, none, -1), Key("http", "a.test", 81, none, none, -1), false},
        {"other client's private", Key("https", "a.test", 443, none, none, 7),
         Key("https", "a.test", 443, none, none, 8), false},
        {"private is not shared", Key("https", "a.test", 443, none, none, 7),
         Key("https", "a.test", 443, none, none, -1), false},
        {"shared is not private", Key("https", "a.test", 443, none, none, -1),
         Key("https", "a.test", 443, none, none, 7), false},
        {"own private", Key("https", "a.test", 443, none, none, 7), Key("https", "a.test", 443, none, none, 7), true},
    };
    // Each case gets a fresh pool holding one connection. A successful Find takes it out, so the
    // count drops to zero exactly when a match was found.
    for (auto& c : cases) {
        ServerPool pool;
        pool.Add(Connect().socket, c.pooled);
        ASSERT_EQ(pool.Count(), 1u) << c.what;
        EXPECT_EQ(pool.Find(c.wanted) != nullptr, c.found) << c.what;
        EXPECT_EQ(pool.Count(), c.found ? 0u : 1u) << c.what;
    }
}

TEST_F(ServerPoolTest, ConnectionTheServerUsedWhileIdleIsNeverHandedOut) {
    const ServerKey key = Key("http", "a.test", 80, std::nullopt, std::nullopt, -1);
    enum Action { NOTHING, WRITES, HALF_CLOSES, CLOSES };
    // Writing an unrequested response, half-closing or closing while the connection sat idle all
    // make it unusable. Find must notice this at hand-out and drop it, so the pool is empty
    // afterwards in every case, found or not.
    for (Action action : {NOTHING, WRITES, HALF_CLOSES, CLOSES}) {
        ServerPool pool;
        Link link = Connect();
        pool.Add(std::move(link.socket), key);
        if (action == WRITES) {
            // 22 is the length of the status line, so the write must be whole.
            ASSERT_EQ(write(link.server, "HTTP/1.1 408 Timeout\r\n", 22), 22);
        }
        if (action == HALF_CLOSES) shutdown(link.server, SHUT_WR);
        if (action == CLOSES) {
            close(link.server);
            // The descriptor is closed here, so it leaves the list TearDown closes.
            servers.pop_back();
        }
        std::unique_ptr<Socket> got = pool.Find(key);
        EXPECT_EQ(got != nullptr, action == NOTHING) << action;
        EXPECT_EQ(pool.Count(), 0u) << action;
    }
}

TEST_F(ServerPoolTest, StaleConnectionIsSkippedForALiveOne) {
    const ServerKey key = Key("http", "a.test", 80, std::nullopt, std::nullopt, -1);
    ServerPool pool;
    Link stale = Connect(), live = Connect();
    pool.Add(std::move(stale.socket), key);
    pool.Add(std::move(live.socket), key);
    // Only the connection added first goes stale, and only after both are pooled, so Find must
    // look past it rather than return the first entry with a matching key.
    shutdown(stale.server, SHUT_WR);
    std::unique_ptr<Socket> got = pool.Find(key);
    ASSERT_NE(got, nullptr);
    // Writing through the returned socket and then seeing the live server turn readable proves
    // which connection was handed out.
    ASSERT_EQ(got->Write("x", 1), 1);
    // The byte reached the live connection's server, not the stale one's.
    struct pollfd p = {live.server, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    // The stale connection that was skipped was also closed by the pool, not left waiting.
    EXPECT_TRUE(ServerSeesClose(stale.server));
}

TEST_F(ServerPoolTest, LeftoverBytesOrAClosedSocketAreNotPooled) {
    const ServerKey key = Key("http", "a.test", 80, std::nullopt, std::nullopt, -1);
    ServerPool pool;
    Link unread = Connect(), closed = Connect(), pending = Connect(), hung_up = Connect();
    // Bytes put back into the socket's own buffer count as unread leftovers.
    unread.socket->PushFront("extra", 5);
    // The flag alone marks the socket dead; its descriptor stays open until the pool closes it.
    closed.socket->closed = true;
    // Bytes or a hang-up already waiting in the kernel count as left over too.
    ASSERT_EQ(write(pending.server, "late", 4), 4);
    shutdown(hung_up.server, SHUT_WR);
    pool.Add(std::move(unread.socket), key);
    pool.Add(std::move(closed.socket), key);
    pool.Add(std::move(pending.socket), key);
    pool.Add(std::move(hung_up.socket), key);
    // Add refuses all four, so nothing is pooled and each proxy end is closed at once.
    EXPECT_EQ(pool.Count(), 0u);
    EXPECT_TRUE(ServerSeesClose(unread.server));
    EXPECT_TRUE(ServerSeesClose(closed.server));
    EXPECT_TRUE(ServerSeesClose(hung_up.server));
    // Closing with unread input resets the peer instead of ending it.
    struct pollfd p = {pending.server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char byte;
    EXPECT_EQ(read(pending.server, &byte, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// Hooks handed to the ServerPool constructor: a clock the test moves by hand, a maximum size and
// an idle time-out. The pool reads each one by calling the function.
int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }
int pool_size_two() { return 2; }
int timeout_sixty() { return 60; }

TEST_F(ServerPoolTest, CleanerExpiresSharedConnectionsOnly) {
    fake_now = 1000;
    // The arguments, as used here, are the size hook, the time-out hook and the clock; null is
    // passed for the one this test does not set.
    ServerPool pool(nullptr, timeout_sixty, fake_clock);
    Link shared = Connect(), mine = Connect();
    pool.Add(std::move(shared.socket), Key("http", "a.test", 80, std::nullopt, std::nullopt, -1));
    pool.Add(std::move(mine.socket), Key("https", "a.test", 443, std::nullopt, std::nullopt, 7));
    fake_now += 59;
    // After 59 of a 60 limit, both are kept. The next step reaches exactly 60 and the shared one
    // expires, so a connection expires once its idle time equals the limit.
    pool.Clean(0);
    EXPECT_EQ(pool.Count(), 2u);
    fake_now += 1;
    pool.Clean(0);
    EXPECT_EQ(pool.Count(), 1u);
    EXPECT_TRUE(ServerSeesClose(shared.server));
    // Even a full clean leaves private connections to their owner.
    pool.Clean(1);
    EXPECT_EQ(pool.Count(), 1u);
    EXPECT_TRUE(StillOpen(mine.server));
}

TEST_F(ServerPoolTest, FullPoolDropsTheOldest) {
    ServerPool pool(pool_size_two, nullptr, fake_clock);
    pool.Clean(0);  // the maximum size is read at clean-up
    Link a = Connect(), b = Connect(), c = Connect();
    const ServerKey key = Key("http", "a.test", 80, std::nullopt, std::nullopt, -1);
    pool.Add(std::move(a.socket), key);
    pool.Add(std::move(b.socket), key);
    // The third Add goes past the size of two, so the connection pooled first, a, is closed and
    // the two newest stay.
    pool.Add(std::move(c.socket), key);
    EXPECT_EQ(pool.Count(), 2u);
    EXPECT_TRUE(ServerSeesClose(a.server));
    EXPECT_TRUE(StillOpen(b.server));
    EXPECT_TRUE(StillOpen(c.server));
}

// The configured size holds from the start, not only after the first
// clean-up (whose built-in 20 would otherwise evict connections early).
int pool_size_thirty() { return 30; }

TEST_F(ServerPoolTest, ConfiguredSizeHoldsBeforeTheFirstCleanUp) {
    ServerPool pool(pool_size_thirty, nullptr, fake_clock);
    const ServerKey key = Key("http", "a.test", 80, std::nullopt, std::nullopt, -1);
    std::vector<int> peers;
    // 25 lies above a built-in size of 20 but below the configured 30, so none may be evicted even
    // though Clean is never called.
    for (int i = 0; i < 25; ++i) {
        Link l = Connect();
        peers.push_back(l.server);
        pool.Add(std::move(l.socket), key);
    }
    EXPECT_EQ(pool.Count(), 25u);
    // The oldest connection would be the first to go under eviction, and it must still be open.
    EXPECT_TRUE(StillOpen(peers.front()));
}

TEST_F(ServerPoolTest, CloseMyTunnelClosesOnlyThatOwnersConnections) {
    ServerPool pool;
    Link shared = Connect(), seven = Connect(), eight = Connect(), seven_again = Connect();
    pool.Add(std::move(shared.socket), Key("http", "a.test", 80, std::nullopt, std::nullopt, -1));
    pool.Add(std::move(seven.socket), Key("https", "a.test", 443, std::nullopt, std::nullopt, 7));
    pool.Add(std::move(eight.socket), Key("https", "a.test", 443, std::nullopt, std::nullopt, 8));
    EXPECT_EQ(pool.Count(), 3u);
    // A client keeps one private connection: pooling another replaces it.
    pool.Add(std::move(seven_again.socket), Key("https", "b.test", 443, std::nullopt, std::nullopt, 7));
    // Same owner on another host: the new private connection replaces the old one, which is
    // closed, so the count stays at three.
    EXPECT_EQ(pool.Count(), 3u);
    EXPECT_TRUE(ServerSeesClose(seven.server));

    // -1 is the shared marker, not an owner, so nothing is closed.
    pool.CloseMyTunnel(-1);
    EXPECT_EQ(pool.Count(), 3u);
    pool.CloseMyTunnel(7);
    EXPECT_EQ(pool.Count(), 2u);
    EXPECT_TRUE(ServerSeesClose(seven_again.server));
    EXPECT_TRUE(StillOpen(shared.server));
    EXPECT_TRUE(StillOpen(eight.server));
    // Owner 8's connection was left alone and is still handed out.
    EXPECT_NE(pool.Find(Key("https", "a.test", 443, std::nullopt, std::nullopt, 8)), nullptr);
}

}  // namespace
