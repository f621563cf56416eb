// The forwarding rules: the next hop chosen by rule order, profiles,
// protocols and the proxy's own name, the default ports, credentials that
// never outlive the request whose rule set them, and the choice among
// candidates by CARP and by ICP answers of peers on loopback. Loaded
// through the real section file and loader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "forward.h"
#include "hstream.h"
#include "http_header.h"
#include "main.h"
#include "process.h"
#include "section.h"
#include "test_support.h"

namespace {

struct Rule {
    std::string enabled = "true";
    std::string profiles;
    std::string host;
    std::string user, password;
    int port = -1;
    int method = 0;
    int protocols = 7;
    int icp = 0;
    int icp_port = 3130;

    std::string xml() const {
        return "<forward><enabled>" + enabled + "</enabled><comment/><profiles>" + profiles +
               "</profiles><host>" + host + "</host><user>" + user + "</user><password>" + password +
               "</password><domain/><port>" + std::to_string(port) +
               "</port><icp>" + std::to_string(icp) + "</icp><icp_port>" + std::to_string(icp_port) + "</icp_port><method>" + std::to_string(method) +
               "</method><protocols>" + std::to_string(protocols) + "</protocols></forward>";
    }
};

const char* const GET = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const char* const FTP = "GET ftp://origin.test/file HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const char* const CONNECT = "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n";

class ForwardTest : public SectionFileTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        forward = std::make_unique<ForwardSection>();
        saved_proxyhost = proxyhost;
        proxyhost = "self.test";
    }
    void TearDown() override {
        proxyhost = saved_proxyhost;
        forward.reset();
        SectionFileTest::TearDown();
    }
    void load(const std::vector<Rule>& rules, bool enabled = true, int carp = 0, unsigned modulus = 0) {
        std::string text = std::string("<quillrook><forward><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><carp>" + std::to_string(carp) + "</carp><carp_modulus>" +
                           std::to_string(modulus) + "</carp_modulus>";
        for (const Rule& r : rules) text += r.xml();
        text += "</forward></quillrook>";
        std::string error;
        ASSERT_EQ(load_config(text, error), 0) << error;
        ASSERT_EQ(forward->rules().size(), rules.size());
    }
    // The next hop for a request with these profiles, as "method host:port"
    // or "direct".
    std::string hop(const char* request, const char* profiles = "", uint32_t flags = 0, uint32_t bypass = 0) {
        CONNECTION_T c;
        c.request = http_header_parse_request(request, -1);
        c.profiles.parse(profiles, ",");
        c.flags = flags;
        c.bypass = bypass;
        forward->forward_do(&c);
        if (c.forward_method == FM_DIRECT) return "direct";
        return std::to_string(c.forward_method) + " " + c.forward_host + ":" + std::to_string(c.forward_port);
    }
    std::string saved_proxyhost;
    std::unique_ptr<ForwardSection> forward;
};

}  // namespace

TEST_F(ForwardTest, FirstMatchingRuleAndTheDirectRuleEndsTheWalk) {
    Rule a;
    a.profiles = "staff";
    a.host = "a.test";
    Rule direct;  // empty host: go direct, later rules are not considered
    direct.profiles = "";
    Rule c;
    c.host = "c.test";
    c.port = 8080;
    load({a, direct, c});
    EXPECT_EQ(hop(GET, "staff"), "0 a.test:3128");
    EXPECT_EQ(hop(GET, "guest"), "direct");
    EXPECT_EQ(hop(GET, ""), "direct");
}

TEST_F(ForwardTest, OwnNameDisabledRulesAndUnknownMethodsAreSkipped) {
    Rule self;
    self.host = "SELF.test";  // this proxy itself, in any case
    Rule off;
    off.enabled = "false";
    off.host = "off.test";
    Rule unknown;
    unknown.host = "unknown.test";
    unknown.method = 7;
    Rule connect;
    connect.host = "b.test";
    connect.method = 3;
    load({self, off, unknown, connect});
    EXPECT_EQ(hop(GET), "3 b.test:443");
}

TEST_F(ForwardTest, ProtocolBitsAndDefaultPorts) {
    Rule tunnels;  // CONNECT only, through SOCKS5
    tunnels.host = "socks.test";
    tunnels.method = 2;
    tunnels.port = 1080;
    tunnels.protocols = 4;
    Rule ftp;
    ftp.host = "ftp-proxy.test";
    ftp.protocols = 2;
    Rule web;
    web.host = "web.test";
    web.method = 1;
    web.protocols = 1;
    load({tunnels, ftp, web});
    EXPECT_EQ(hop(CONNECT), "2 socks.test:1080");
    EXPECT_EQ(hop(FTP), "0 ftp-proxy.test:3128");
    EXPECT_EQ(hop(GET), "1 web.test:3128");
}

TEST_F(ForwardTest, OffBypassedOrHttpsCommandStaysDirect) {
    Rule http_proxy;
    http_proxy.host = "web.test";
    Rule socks;
    socks.host = "socks.test";
    socks.method = 1;
    load({http_proxy, socks});
    EXPECT_EQ(hop(GET, "", 0, 0x80), "direct");
    // An "https" URL command cannot go through an HTTP proxy; SOCKS can.
    EXPECT_EQ(hop(GET, "", RF_HTTPS_COMMAND), "1 socks.test:3128");
    load({http_proxy}, false);
    EXPECT_EQ(hop(GET), "direct");
}

// Staff go through an upstream that wants credentials, guests through one
// that does not.
static std::vector<Rule> credential_rules() {
    Rule with;
    with.profiles = "staff";
    with.host = "auth.test";
    with.user = "u";
    with.password = "p";
    Rule without;
    without.profiles = "guest";
    without.host = "open.test";
    return {with, without};
}

TEST_F(ForwardTest, CredentialsBelongToTheChosenRuleOnly) {
    load(credential_rules());
    CONNECTION_T c;
    c.request = http_header_parse_request(GET, -1);
    c.profiles.parse("staff", ",");
    forward->forward_do(&c);
    EXPECT_EQ(c.forward_host, "auth.test");
    EXPECT_EQ(c.forward_user, "u");
    EXPECT_EQ(c.forward_password, "p");
    // The next request of the same client connection goes elsewhere: the
    // first upstream's password must not travel with it.
    c.profiles.clear();
    c.profiles.parse("guest", ",");
    c.forward_method = FM_DIRECT;
    forward->forward_do(&c);
    EXPECT_EQ(c.forward_host, "open.test");
    EXPECT_EQ(c.forward_user, "");
    EXPECT_EQ(c.forward_password, "");
}

TEST_F(ForwardTest, ClientProxyAuthorizationGoesUpOnlyWhenTheRuleHasNoCredentials) {
    load(credential_rules());
    const char* request = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n"
                          "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n\r\n";
    for (const char* profiles : {"staff", "guest"}) {
        CONNECTION_T c;
        c.request = http_header_parse_request(request, -1);
        c.profiles.parse(profiles, ",");
        forward->forward_do(&c);
        // The rule's own credentials speak for the client; without them the
        // client's (not taken by this proxy) go to the parent.
        EXPECT_EQ(c.request->proxy_authorization, profiles[0] == 's' ? "" : "Basic Y2xpZW50OnB3") << profiles;
    }
}

TEST_F(ForwardTest, PlainParentsThatAllMatchShareTheLoad) {
    Rule a;
    a.host = "a.test";
    Rule b;
    b.host = "b.test";
    load({a, b});
    std::map<std::string, int> chosen;
    for (int n = 0; n < 60; ++n) ++chosen[hop(GET)];
    // Equal scores: one of them at random, each about half the time.
    EXPECT_EQ(chosen.size(), 2u);
    EXPECT_GT(chosen["0 a.test:3128"], 0);
    EXPECT_GT(chosen["0 b.test:3128"], 0);
}

// ---- CARP ----

TEST(CarpHash, PublishedHashOfUrlAndMember) {
    // Reference values computed with the published CARP hash (signed bytes,
    // 32-bit arithmetic, multiplier 0x62531965, rotations by 19 and 21).
    struct Case {
        const char* url;
        const char* name;
        uint32_t modulus;
        uint32_t score;
    } cases[] = {
        {"", "", 0, 0u},
        {"http://example.com:80/", "", 0, 3440380054u},
        {"http://example.com:80/", "proxy1.test", 0, 1121950745u},
        {"http://example.com:80/", "proxy2.test", 0, 2584058497u},
        {"http://example.com:80/", "proxy2.test", 1000, 497u},
        {"http://h\xe9.test:80/\xff", "peer", 0, 2619231541u},  // bytes above 127 count as negative
        {"a", "b", 7, 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(carp_hash(c.url, c.name, c.modulus), c.score) << c.url << " " << c.name;
}

namespace {

// The member a request for `url` ends at, seen from the member `self`:
// "self" when it goes direct (and may be kept), else the chosen host; and
// whether RF_CARP_REMOTE was set to keep it out of the local cache.
struct CarpHop {
    std::string home;
    bool remote_flag;
    std::string peercode;
};

}  // namespace

class CarpTest : public ForwardTest {
protected:
    CarpHop hop_from(const std::string& self, const std::string& url, const char* method = "GET") {
        proxyhost = self;
        CONNECTION_T c;
        std::string text = std::string(method) + " " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
        c.request = http_header_parse_request(text.c_str(), -1);
        forward->forward_do(&c);
        return {c.forward_method == FM_DIRECT ? self : c.forward_host, (c.flags & RF_CARP_REMOTE) != 0,
                c.entry.peercode()};
    }
    std::vector<Rule> members() {
        std::vector<Rule> rules(3);
        for (int i = 0; i < 3; ++i) {
            rules[i].host = "member" + std::to_string(i + 1) + ".test";
            rules[i].port = 8000 + i;
        }
        return rules;
    }
};

TEST_F(CarpTest, EveryMemberSendsAUrlToTheSameHome) {
    load(members(), true, 1);
    std::map<std::string, int> homes;
    for (int n = 0; n < 60; ++n) {
        const std::string url = "http://origin.test/object/" + std::to_string(n);
        const CarpHop first = hop_from("member1.test", url);
        for (const char* self : {"member2.test", "member3.test"}) {
            const CarpHop other = hop_from(self, url);
            EXPECT_EQ(other.home, first.home) << url << " from " << self;
            // Only the home keeps a copy; the others forward and keep none.
            EXPECT_EQ(other.remote_flag, other.home != self) << url;
            if (other.home != self) {
                EXPECT_EQ(other.peercode, "CARP");
            }
        }
        EXPECT_EQ(hop_from("member1.test", url).home, first.home) << "stable for " << url;
        ++homes[first.home];
    }
    // Sixty URLs spread over all three members.
    EXPECT_EQ(homes.size(), 3u);
}

TEST_F(CarpTest, ModulusOneMakesEveryScoreEqualAndTheProxyItselfWins) {
    load(members(), true, 1, 1);
    CarpHop h = hop_from("member1.test", "http://origin.test/a");
    EXPECT_EQ(h.home, "member1.test");
    EXPECT_FALSE(h.remote_flag);
}

TEST_F(CarpTest, TunnelsGoToAMemberAndAreNeverHomeHere) {
    load(members(), true, 1, 1);
    // Every CARP score ties with the proxy's own, yet a CONNECT, which no
    // member caches, still takes the rule's next hop.
    CarpHop h = hop_from("member1.test", "origin.test:443", "CONNECT");
    EXPECT_NE(h.home, "member1.test");
    EXPECT_FALSE(h.remote_flag);
    EXPECT_EQ(h.peercode, "DEFAULT_PARENT");
}

TEST_F(CarpTest, AnUnreachableMemberHandsItsShareOn) {
    load(members(), true, 1);
    std::map<std::string, std::string> before;
    for (int n = 0; n < 30; ++n) {
        const std::string url = "http://origin.test/" + std::to_string(n);
        before[url] = hop_from("member1.test", url).home;
    }
    auto remote = std::find_if(before.begin(), before.end(), [](const auto& e) { return e.second != "member1.test"; });
    ASSERT_NE(remote, before.end());
    const std::string lost = remote->second;
    // The connection to that member failed for one request.
    CONNECTION_T c;
    proxyhost = "member1.test";
    for (const auto& [url, home] : before) {
        if (home != lost) continue;
        c.request = http_header_parse_request(("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n").c_str(), -1);
        forward->forward_do(&c);
        ASSERT_EQ(c.forward_host, lost);
        EXPECT_TRUE(forward->member_failed(&c));
        break;
    }
    for (const auto& [url, home] : before) {
        const std::string now = hop_from("member1.test", url).home;
        if (home == lost) {
            EXPECT_NE(now, lost) << url;
        } else {
            EXPECT_EQ(now, home) << url;
        }
    }
    // A request that went direct has no member to blame.
    CONNECTION_T direct;
    direct.request = http_header_parse_request(GET, -1);
    EXPECT_FALSE(forward->member_failed(&direct));
}

// ---- ICP ----

namespace {

// An ICP peer on a loopback port of either family ("127.0.0.1" or
// "::1"): answers each query with `opcode` (ICP_OP_NONE: stays silent),
// with a wrong request number when told, and counts the queries.
class IcpPeer {
public:
    explicit IcpPeer(int opcode, bool wrong_number = false, const char* host = "127.0.0.1")
        : opcode_(opcode), wrong_number_(wrong_number), host_(host) {
        const IpAddress address = *ip_parse(host);
        fd_ = socket(address.family, SOCK_DGRAM, 0);
        sockaddr_storage a;
        socklen_t len = ip_sockaddr(address, 0, &a);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = address.v6() ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~IcpPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    int queries() const { return queries_; }
    std::string last_url() {
        std::lock_guard hold(lock_);
        return last_url_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            std::optional<icp_packet> q = icp_packet_receive(fd_, from);
            if (!q || q->opcode != ICP_OP_QUERY) continue;
            {
                std::lock_guard hold(lock_);
                last_url_ = std::string(icp_query_url(*q).value_or(""));
            }
            ++queries_;
            if (opcode_ == ICP_OP_NONE) continue;
            icp_packet r;
            r.opcode = opcode_;
            r.version = 2;  // as many caches answer
            r.reqnum = q->reqnum + (wrong_number_ ? 1 : 0);
            r.payload = last_url() + '\0';
            icp_packet_send(fd_, from, r);
        }
    }
    int opcode_;
    bool wrong_number_;
    std::string host_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string last_url_;
    std::thread thread_;
};

Rule icp_rule(int icp, const IcpPeer& peer, int port) {
    Rule r;
    r.host = peer.host();
    r.port = port;
    r.icp = icp;
    r.icp_port = peer.port();
    return r;
}

// The peer as the back-off remembers it.
Upstream status_key_of(const IcpPeer& peer) {
    Upstream u;
    u.host = "127.0.0.1";
    u.icp_port = peer.port();
    return u;
}

}  // namespace

class IcpTest : public ForwardTest {
protected:
    // "port peercode" of the next hop, or "direct".
    std::string choice(const char* request = GET) {
        CONNECTION_T c;
        c.ip = c.interface = "127.0.0.1";
        c.request = http_header_parse_request(request, -1);
        forward->forward_do(&c);
        if (c.forward_method == FM_DIRECT) return "direct";
        return std::to_string(c.forward_port) + " " + c.entry.peercode();
    }
};

TEST_F(IcpTest, AnswersDecide) {
    IcpPeer hit(ICP_OP_HIT), miss(ICP_OP_MISS), sibling_hit(ICP_OP_HIT), sibling_miss(ICP_OP_MISS);
    load({icp_rule(1, miss, 1001), icp_rule(1, hit, 1002)});
    EXPECT_EQ(choice(), "1002 PARENT_HIT");
    EXPECT_EQ(hit.queries(), 1);
    EXPECT_EQ(miss.queries(), 1);
    // The default port is left out of the URL asked, as caches key it.
    EXPECT_EQ(hit.last_url(), "http://origin.test/");

    load({icp_rule(1, miss, 1001), icp_rule(1, hit, 1002), icp_rule(2, sibling_hit, 1003)});
    EXPECT_EQ(choice(), "1003 SIBLING_HIT");

    load({icp_rule(1, miss, 1001), icp_rule(2, sibling_miss, 1003)});
    EXPECT_EQ(choice(), "1001 FIRST_PARENT_MISS");

    // A sibling's miss is worth nothing: with no other candidate, go direct.
    load({icp_rule(2, sibling_miss, 1003)});
    EXPECT_EQ(choice(), "direct");

    // A parent's miss beats a rule without ICP, which beats nothing.
    Rule plain;
    plain.host = "127.0.0.1";
    plain.port = 1004;
    load({plain, icp_rule(1, miss, 1001)});
    EXPECT_EQ(choice(), "1001 FIRST_PARENT_MISS");
    EXPECT_EQ(choice("GET http://origin.test:8080/x HTTP/1.1\r\nHost: origin.test\r\n\r\n"),
              "1001 FIRST_PARENT_MISS");
    EXPECT_EQ(miss.last_url(), "http://origin.test:8080/x");
}

TEST_F(IcpTest, AnUnansweredPeerIsLeftAloneForThirtySeconds) {
    IcpPeer silent(ICP_OP_NONE);
    Rule plain;
    plain.host = "127.0.0.1";
    plain.port = 1004;
    load({icp_rule(1, silent, 1001), plain});
    EXPECT_EQ(choice(), "1004 DEFAULT_PARENT");
    EXPECT_EQ(silent.queries(), 1);
    EXPECT_NE(forward->get_status(status_key_of(silent)), 0);
    // Backed off: not asked again, and no wait for it.
    EXPECT_EQ(choice(), "1004 DEFAULT_PARENT");
    EXPECT_EQ(silent.queries(), 1);
    // A failure longer ago than the back-off is forgotten when next asked.
    forward->set_status(status_key_of(silent), false);
    EXPECT_EQ(choice(), "1004 DEFAULT_PARENT");
    EXPECT_EQ(silent.queries(), 2);
    // A new rule list starts afresh.
    load({icp_rule(1, silent, 1001), plain});
    EXPECT_EQ(forward->get_status(status_key_of(silent)), 0);
}

TEST_F(IcpTest, AReplyWithAnotherNumberCountsForNothing) {
    IcpPeer liar(ICP_OP_HIT, true);
    load({icp_rule(1, liar, 1001)});
    EXPECT_EQ(choice(), "direct");
    EXPECT_EQ(liar.queries(), 1);
}

TEST_F(IcpTest, PeersOfBothFamiliesAreAskedTogether) {
    IcpPeer v4_miss(ICP_OP_MISS), v6_hit(ICP_OP_HIT, false, "::1"), bracketed_miss(ICP_OP_MISS, false, "::1");
    Rule bracketed = icp_rule(1, bracketed_miss, 1003);
    bracketed.host = "[::1]";
    load({icp_rule(1, v4_miss, 1001), icp_rule(1, v6_hit, 1002), bracketed});
    EXPECT_EQ(choice(), "1002 PARENT_HIT");
    EXPECT_EQ(v4_miss.queries(), 1);
    EXPECT_EQ(v6_hit.queries(), 1);
    EXPECT_EQ(bracketed_miss.queries(), 1);
    // Only the IPv6 peers: still asked, and the one that misses is chosen
    // when the other is silent.
    IcpPeer v6_silent(ICP_OP_NONE, false, "::1");
    load({icp_rule(1, v6_silent, 1004), bracketed});
    EXPECT_EQ(choice(), "1003 FIRST_PARENT_MISS");
}

TEST_F(IcpTest, TunnelsAreNotAskedAbout) {
    IcpPeer silent(ICP_OP_NONE);
    load({icp_rule(1, silent, 1001)});
    EXPECT_EQ(choice(CONNECT), "1001 DEFAULT_PARENT");
    EXPECT_EQ(silent.queries(), 0);
}
