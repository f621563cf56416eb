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

// The test's name table: what a hosts file would say (addresses separated
// by blanks, in the resolver's order).
std::map<std::string, std::string> names;
int lookups = 0;
time_t now_value = 1000000;

bool table_resolver(const char* host, std::vector<IpAddress>* out) {
    ++lookups;
    auto it = names.find(host);
    if (it == names.end()) return false;
    size_t start = 0;
    while (start < it->second.size()) {
        size_t blank = it->second.find(' ', start);
        if (blank == std::string::npos) blank = it->second.size();
        if (auto a = ip_parse(it->second.substr(start, blank - start))) out->push_back(*a);
        start = blank + 1;
    }
    return !out->empty();
}
time_t fake_clock() { return now_value; }

std::string text_of(const HOSTENT& h) { return ip_text(h.first()); }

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
    const std::optional<IpAddress> local = ip_parse("127.0.0.2");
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

TEST_F(NetworkTest, NamesKeepBothFamiliesInTheResolversOrder) {
    names["dual.test"] = "2001:db8::1 192.0.2.1 2001:db8::2";
    auto first = net_dns("dual.test");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->addresses.size(), 3u);
    EXPECT_EQ(ip_text(first->addresses[2]), "2001:db8::2");
    auto cached = net_dns("DUAL.test");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(cached->addresses, first->addresses);
    ASSERT_TRUE(cached->first_v4().has_value());
    EXPECT_EQ(ip_text(*cached->first_v4()), "192.0.2.1");

    lookups = 0;
    for (const char* literal : {"::1", "[::1]", "[2001:db8::7]"}) {
        auto h = net_dns(literal);
        ASSERT_NE(h, nullptr) << literal;
        EXPECT_TRUE(h->first().v6()) << literal;
        EXPECT_FALSE(h->first_v4().has_value());
    }
    EXPECT_EQ(net_dns("[::1"), nullptr);
    EXPECT_EQ(lookups, 0);
}

// A loopback listener of either family on a given port (0: any).
struct Listener6 {
    int fd;
    int port = 0;
    Listener6(const char* address, int want_port, int backlog) {
        const IpAddress a = *ip_parse(address);
        fd = socket(a.family, SOCK_STREAM, 0);
        const int one = 1;
        if (a.v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage s{};
        socklen_t len = ip_sockaddr(a, want_port, &s);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&s), len), 0) << address;
        if (backlog >= 0) listen(fd, backlog);
        len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~Listener6() { close(fd); }
};

std::string peer_of(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ip_text(*ip_from_sockaddr(reinterpret_cast<sockaddr*>(&s)));
}

TEST_F(NetworkTest, ConnectsToIpv6AndFallsBackAcrossFamilies) {
    Listener6 v6("::1", 0, 4);
    int fd = net_connect("[::1]", v6.port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_of(fd), "::1");
    close(fd);

    // ::1 refuses (bound, not listening): the IPv4 address is tried next.
    Listener6 v4("127.0.0.1", 0, 4);
    Listener6 refusing("::1", v4.port, -1);
    names["dual.test"] = "::1 127.0.0.1";
    fd = net_connect("dual.test", v4.port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_of(fd), "127.0.0.1");
    close(fd);
    names["v6only.test"] = "::1";
    EXPECT_EQ(net_connect("v6only.test", v4.port, 5), NET_CONNECT_FAILED);
}

// ::1 never answers (its accept queue is full, so SYNs are dropped): the
// IPv4 attempt starts beside it after the race delay and wins well within
// a limit the ::1 attempt alone could never meet.
TEST_F(NetworkTest, HappyEyeballsRacesAnAddressThatNeverAnswers) {
    Listener6 v4("127.0.0.1", 0, 4);
    Listener6 silent("::1", v4.port, 0);
    const int filler = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_storage s{};
    socklen_t len = ip_sockaddr(*ip_parse("::1"), silent.port, &s);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&s), len), 0);
    // Proof that the queue is full: a plain connect to ::1 does not finish.
    names["silent.test"] = "::1";
    EXPECT_EQ(net_connect("silent.test", v4.port, 1), NET_CONNECT_FAILED);

    names["race.test"] = "::1 127.0.0.1";
    const int fd = net_connect("race.test", v4.port, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_of(fd), "127.0.0.1");
    close(fd);
    close(filler);
}

// The kernel takes the unspecified address for this host itself: a client's
// destination never goes there, in any spelling, while the name's other
// addresses are still tried. The proxy's own connections are left alone.
TEST_F(NetworkTest, DestinationsNeverGoToTheUnspecifiedAddress) {
    Listener6 v4("127.0.0.1", 0, 4);
    Listener6 v6("::1", v4.port, 4);
    names["zero.test"] = "0.0.0.0 ::";
    for (const char* host : {"zero.test", "0.0.0.0", "[::]", "[::ffff:0.0.0.0]"})
        EXPECT_EQ(net_connect_destination(host, v4.port, std::nullopt, 5), NET_CONNECT_UNSPECIFIED) << host;

    names["mixed.test"] = ":: 127.0.0.1";
    int fd = net_connect_destination("mixed.test", v4.port, std::nullopt, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_of(fd), "127.0.0.1");
    close(fd);

    fd = net_connect("[::]", v4.port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_of(fd), "::1");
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
