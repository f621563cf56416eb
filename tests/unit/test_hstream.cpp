// ICP packets: the wire form, what the parser refuses (short, malformed,
// wrong version), and the answers the server gives to peers and strangers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hstream.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A header of `length` with the given opcode and version, then `tail`.
std::string datagram(int opcode, int version, int length, const std::string& tail = "") {
    return bytes({opcode, version, length >> 8, length & 0xff, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}) +
           tail;
}

}  // namespace

TEST(IcpPacket, QueryWireForm) {
    icp_packet q = icp_query(0x01020304, htonl(0x7f000001), htonl(0x0a000002), "http://a.test/");
    const std::string wire = icp_encode(q);
    // Header, requester, the URL and its NUL: the length counts it all.
    ASSERT_EQ(wire.size(), 20u + 4 + 14 + 1);
    // Version 2 on the wire (some caches die on a version 3 query).
    EXPECT_EQ(wire.substr(0, 20), bytes({1, 2, 0, 39, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}));
    EXPECT_EQ(wire.substr(20, 4), bytes({10, 0, 0, 2}));
    EXPECT_EQ(wire.back(), '\0');

    std::optional<icp_packet> back = icp_decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->opcode, ICP_OP_QUERY);
    EXPECT_EQ(back->reqnum, 0x01020304u);
    EXPECT_EQ(back->sender, htonl(0x7f000001));
    EXPECT_EQ(icp_query_url(*back), "http://a.test/");
}

TEST(IcpPacket, ParserRefusals) {
    const std::string url = bytes({0, 0, 0, 0}) + "http://a.test/" + '\0';
    const int full = static_cast<int>(20 + url.size());
    struct Case {
        const char* what;
        std::string data;
        bool accepted;
    } cases[] = {
        {"empty", "", false},
        {"shorter than a header", datagram(1, 3, 20).substr(0, 19), false},
        {"length field below 20", datagram(1, 3, 19), false},
        {"length field beyond the datagram", datagram(1, 3, full + 1, url), false},
        {"version 0", datagram(1, 0, full, url), false},
        {"version 1", datagram(1, 1, full, url), false},
        {"version 4", datagram(1, 4, full, url), false},
        {"version 2", datagram(1, 2, full, url), true},
        {"version 3", datagram(1, 3, full, url), true},
        {"header alone", datagram(3, 3, 20), true},
        {"bytes after the length", datagram(1, 3, full, url + "junk"), true},
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        std::optional<icp_packet> p = icp_decode(c.data, &why);
        EXPECT_EQ(p.has_value(), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_NE(why, nullptr) << c.what;
        }
        // The message length bounds the payload.
        if (p) {
            EXPECT_LE(p->payload.size(), url.size()) << c.what;
        }
    }
}

TEST(IcpPacket, QueryUrlNeedsRequesterUrlAndNul) {
    struct Case {
        std::string payload;
        std::optional<std::string> url;
    } cases[] = {
        {"", std::nullopt},
        {bytes({1, 2, 3, 4}), std::nullopt},
        {bytes({1, 2, 3, 4}) + "http://a.test/", std::nullopt},  // no NUL
        {bytes({1, 2, 3, 4, 0}), std::nullopt},                   // empty URL
        {bytes({1, 2, 3, 4}) + "http://a.test/" + '\0' + "x", "http://a.test/"},
    };
    for (const Case& c : cases) {
        icp_packet p;
        p.payload = c.payload;
        std::optional<std::string_view> got = icp_query_url(p);
        EXPECT_EQ(got.has_value(), c.url.has_value()) << c.payload;
        if (got && c.url) {
            EXPECT_EQ(*got, *c.url);
        }
    }
}

TEST(IcpPacket, OpcodeNames) {
    EXPECT_STREQ(icp_opcode_name(0), "ICP_OP_INVALID");
    EXPECT_STREQ(icp_opcode_name(1), "ICP_OP_QUERY");
    EXPECT_STREQ(icp_opcode_name(4), "ICP_OP_ERR");
    EXPECT_STREQ(icp_opcode_name(21), "ICP_OP_MISS_NOFETCH");
    EXPECT_STREQ(icp_opcode_name(23), "ICP_OP_HIT_OBJ");
    EXPECT_STREQ(icp_opcode_name(5), "ICP_OP_UNKNOWN");
    EXPECT_STREQ(icp_opcode_name(255), "ICP_OP_UNKNOWN");
}

TEST(IcpServer, Answers) {
    const std::string stored = "http://a.test:80/in-cache";
    auto cached = [&](const std::string& key) { return key == stored; };
    auto query = [](const std::string& url) { return icp_query(42, 0, 0, url); };
    icp_packet no_payload;
    no_payload.opcode = ICP_OP_QUERY;
    no_payload.reqnum = 42;
    struct Case {
        const char* what;
        icp_packet in;
        bool known;
        int answer;  // ICP_OP_NONE: dropped
    } cases[] = {
        {"cached, default port left out", query("http://A.test/in-cache"), true, ICP_OP_HIT},
        {"cached, port given", query("http://a.test:80/in-cache"), true, ICP_OP_HIT},
        {"not cached", query("http://a.test/other"), true, ICP_OP_MISS},
        {"from a stranger", query("http://a.test/in-cache"), false, ICP_OP_DENIED},
        {"no payload", no_payload, true, ICP_OP_INVALID},
        {"not a URL", query("a.test/in-cache"), true, ICP_OP_INVALID},
        // Replies are never answered: two peers would bounce them for ever.
        {"a hit", [] { icp_packet p; p.opcode = ICP_OP_HIT; return p; }(), true, ICP_OP_NONE},
        {"an error", [] { icp_packet p; p.opcode = ICP_OP_ERR; return p; }(), true, ICP_OP_NONE},
        {"an invalid", [] { icp_packet p; p.opcode = ICP_OP_INVALID; return p; }(), true, ICP_OP_NONE},
        {"an unknown opcode", [] { icp_packet p; p.opcode = 5; p.reqnum = 42; return p; }(), true, ICP_OP_INVALID},
        {"an unknown opcode from a stranger", [] { icp_packet p; p.opcode = 5; return p; }(), false, ICP_OP_NONE},
    };
    for (const Case& c : cases) {
        std::optional<icp_packet> out = icp_answer(c.in, c.known, cached);
        if (c.answer == ICP_OP_NONE) {
            EXPECT_FALSE(out) << c.what;
            continue;
        }
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(out->opcode, c.answer) << c.what;
        EXPECT_EQ(out->reqnum, 42u) << c.what;
        if (c.answer == ICP_OP_HIT || c.answer == ICP_OP_MISS) {
            // The reply's payload is the URL as asked, without the requester.
            std::string url = std::string(*icp_query_url(c.in));
            EXPECT_EQ(out->payload, url + '\0') << c.what;
        }
        if (c.answer == ICP_OP_INVALID) {
            EXPECT_EQ(icp_encode(*out).size(), 20u) << c.what;
        }
    }
}

TEST(IcpPacket, ALongUrlIsCutSoThatTheLengthFieldHoldsIt) {
    const std::string url = "http://a.test/" + std::string(70000, 'x');
    const std::string wire = icp_encode(icp_query(1, 0, 0, url));
    ASSERT_EQ(wire.size(), ICP_PACKET_MAX);
    std::optional<icp_packet> back = icp_decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(icp_query_url(*back)->size(), ICP_PACKET_MAX - 25);
}

TEST(IcpServer, BindsTheAddressesTheProxyListensOn) {
    auto a = [](const char* text) { return *ip_parse(text); };
    struct Case {
        const char* what;
        std::vector<IpAddress> listening, bound;
    } cases[] = {
        {"loopback only", {a("127.0.0.1")}, {a("127.0.0.1")}},
        {"two addresses, one twice", {a("127.0.0.1"), a("192.0.2.7"), a("127.0.0.1")}, {a("127.0.0.1"), a("192.0.2.7")}},
        {"all IPv4 addresses", {a("127.0.0.1"), a("0.0.0.0")}, {a("0.0.0.0")}},
        {"IPv6 beside", {a("::1"), a("192.0.2.7")}, {a("192.0.2.7"), a("::1")}},
        {"an IPv4-mapped address", {a("::ffff:192.0.2.7")}, {a("192.0.2.7")}},
        {"all IPv6 addresses", {a("::1"), a("::"), a("2001:db8::1")}, {a("::")}},
        {"all of both", {a("::"), a("0.0.0.0"), a("::1")}, {a("0.0.0.0"), a("::")}},
        {"IPv6 addresses, one twice", {a("::1"), a("2001:db8::1"), a("::1")}, {a("::1"), a("2001:db8::1")}},
    };
    for (const Case& c : cases) EXPECT_EQ(icp_bind_addresses(c.listening), c.bound) << c.what;
}
