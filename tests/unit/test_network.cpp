// Outgoing connections and the DNS cache, with names from an injected
// resolver and an injected clock; loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main.h"
#include "network.h"

namespace {

// The test's name table: what a hosts file would say.
std::map<std::string, std::string> names;
int lookups = 0;
time_t now_value = 1000000;

bool table_resolver(const char* host, in_addr* out) {
    ++lookups;
    auto it = names.find(host);
    return it != names.end() && inet_pton(AF_INET, it->second.c_str(), out) == 1;
}
time_t fake_clock() { return now_value; }

std::string text_of(const HOSTENT& h) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &h.address, text, sizeof text);
    return text;
}

class NetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static GlobalRecord record;
        if (global == nullptr) global = &record;
        dnscache_create();
    }
    void SetUp() override {
        names = {{"origin.test", "127.0.0.1"}, {"other.test", "127.0.0.2"}};
        lookups = 0;
        net_dns_set_resolver(table_resolver);
        net_dns_set_clock(fake_clock);
        now_value += 10 * DNS_CACHE_TTL;
        dnscache_clean(nullptr);  // every earlier entry is now stale
    }
    void TearDown() override {
        net_dns_set_resolver(nullptr);
        net_dns_set_clock(nullptr);
    }
};

TEST_F(NetworkTest, CacheHitsIgnoreCaseAndExpire) {
    auto first = net_dns("origin.test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(text_of(*first), "127.0.0.1");
    EXPECT_EQ(lookups, 1);

    now_value += DNS_CACHE_TTL;  // still fresh at exactly the lifetime
    auto again = net_dns("ORIGIN.Test");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(text_of(*again), "127.0.0.1");
    EXPECT_EQ(lookups, 1);

    names["origin.test"] = "127.0.0.3";
    now_value += 1;
    auto later = net_dns("origin.test");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(text_of(*later), "127.0.0.3");
    EXPECT_EQ(lookups, 2);
}

TEST_F(NetworkTest, CleanerDropsOldEntriesOnly) {
    net_dns("origin.test");
    now_value += 100;
    net_dns("other.test");
    const size_t before = dnscache_count();
    now_value += DNS_CACHE_TTL - 100;  // origin.test is now exactly 360 s old
    dnscache_clean(nullptr);
    EXPECT_EQ(dnscache_count(), before - 1);
    lookups = 0;
    net_dns("other.test");
    EXPECT_EQ(lookups, 0);
    net_dns("origin.test");
    EXPECT_EQ(lookups, 1);
}

TEST_F(NetworkTest, LiteralsAndUnknownNames) {
    auto literal = net_dns("127.0.0.9");
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(text_of(*literal), "127.0.0.9");
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(net_dns("missing.test"), nullptr);
    EXPECT_EQ(net_dns(std::string(600, 'a').c_str()), nullptr);  // never cut to alias another name
    EXPECT_EQ(net_dns(""), nullptr);
}

TEST_F(NetworkTest, CacheSizeIsBounded) {
    for (size_t i = 0; i < DNS_CACHE_MAX + 500; ++i) {
        const std::string name = "h" + std::to_string(i) + ".test";
        names[name] = "127.0.0.1";
        net_dns(name.c_str());
    }
    EXPECT_LE(dnscache_count(), DNS_CACHE_MAX);
    names.clear();
}

// A listening loopback socket on a free port.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

TEST_F(NetworkTest, ConnectResults) {
    Listener l;
    const int fd = net_connect("origin.test", l.port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // programs the proxy starts never inherit it
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    EXPECT_EQ(net_connect(nullptr, l.port), NET_CONNECT_BAD_ARGS);
    EXPECT_EQ(net_connect("origin.test", 0), NET_CONNECT_BAD_ARGS);
    EXPECT_EQ(net_connect("missing.test", l.port, 5), NET_CONNECT_NO_DNS);

    // A refused connection drops the name, so the next attempt resolves again.
    int closed_port = 0;
    {
        Listener gone;
        closed_port = gone.port;
    }
    net_dns("origin.test");  // cached (the bad-argument attempt above purged it)
    lookups = 0;
    EXPECT_EQ(net_connect("origin.test", closed_port, 5), NET_CONNECT_FAILED);
    EXPECT_EQ(lookups, 0);  // still cached from the first connect
    net_dns("origin.test");
    EXPECT_EQ(lookups, 1);

    // Literals never touch the cache.
    lookups = 0;
    const int lit = net_connect("127.0.0.1", l.port, 5);
    EXPECT_GE(lit, 0);
    close(lit);
    EXPECT_EQ(lookups, 0);
}

TEST_F(NetworkTest, ConnectFromChosenLocalAddress) {
    Listener l;
    in_addr local{};
    inet_pton(AF_INET, "127.0.0.2", &local);
    const int fd = net_connect("127.0.0.1", l.port, local, 5);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    close(fd);
}

TEST(SocketOptions, HelpersReportTheirResults) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(net_get_sock_type(sv[0]), SOCK_STREAM);
    EXPECT_EQ(net_set_cork(0, true), -1);
    unsigned long n = 99;
    EXPECT_EQ(net_get_unread(sv[1], n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(write(sv[0], "abc", 3), 3);
    EXPECT_EQ(net_get_unread(sv[1], n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(net_get_unread(-1, n), -1);
    EXPECT_EQ(net_blocking(sv[0], false), 0);
    EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
