// The forwarding rules: the next hop chosen by rule order, profiles,
// protocols and the proxy's own name, the default ports, and credentials
// that never outlive the request whose rule set them. Loaded through the
// real section file and loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "forward.h"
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

    std::string xml() const {
        return "<forward><enabled>" + enabled + "</enabled><comment/><profiles>" + profiles +
               "</profiles><host>" + host + "</host><user>" + user + "</user><password>" + password +
               "</password><domain/><port>" + std::to_string(port) +
               "</port><icp>0</icp><icp_port>3130</icp_port><method>" + std::to_string(method) +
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
    void load(const std::vector<Rule>& rules, bool enabled = true) {
        std::string text = std::string("<quillrook><forward><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><carp>0</carp><carp_modulus>0</carp_modulus>";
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

TEST_F(ForwardTest, CredentialsBelongToTheChosenRuleOnly) {
    Rule with;
    with.profiles = "staff";
    with.host = "auth.test";
    with.user = "u";
    with.password = "p";
    Rule without;
    without.host = "open.test";
    load({with, without});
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
    c.forward_method = FM_DIRECT;
    forward->forward_do(&c);
    EXPECT_EQ(c.forward_host, "open.test");
    EXPECT_EQ(c.forward_user, "");
    EXPECT_EQ(c.forward_password, "");
}
