// The next hop's wire formats and their length limits, and the SOCKS4,
// SOCKS5 and upstream CONNECT exchanges against a scripted peer on loopback:
// results for each answer, exact consumption of SOCKS5 bound addresses, the
// one authenticated retry, and that only a 2xx opens an upstream CONNECT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "http_header.h"
#include "main.h"
#include "network.h"
#include "process.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"

namespace {

// Each int becomes one char, so expected wire messages can hold zero bytes and values above 127.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Reads exactly n bytes from a raw descriptor ("" on close).
std::string read_n(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // Stops early on close or error and returns the bytes read so far. A short peer therefore
    // gives a short string.
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) return out.substr(0, got);
        got += static_cast<size_t>(r);
    }
    return out;
}

// Reads one header block from a raw descriptor.
std::string read_head(int fd) {
    // Reads one byte at a time so that nothing past the blank line is consumed; the script can
    // then read the next head. It returns "" if the peer closes before sending anything.
    std::string out;
    char ch;
    while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) out += ch;
    return out;
}

// Loops over partial writes and gives up without reporting when a write returns zero or fails.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Record_page stores each error page's name and status code. TunnelConnect::SetUp clears the list
// and installs record_page as template_sender.
std::vector<std::pair<std::string, int>> pages;
void record_page(CONNECTION_T*, const char* name, int code) { pages.emplace_back(name, code); }

// A connection whose server socket talks to a scripted peer thread.
struct Exchange {
    CONNECTION_T conn;
    int peer = -1;
    std::thread thread;

    // Tcp_pair gives two connected ends. The proxy's end becomes conn.server, and the other end is
    // driven by the script on its own thread. The five-second time-outs stop a stuck exchange from
    // hanging the test.
    Exchange(const std::string& request_text, std::function<void(int)> script) {
        auto [server_side, proxy_side] = tcp_pair();
        peer = server_side;
        conn.server = std::make_unique<Socket>(proxy_side);
        conn.request = http_header_parse_request(request_text, -1);
        conn.ip = "127.0.0.1";
        conn.timeout = 5;
        conn.connect_timeout = 5;
        // The descriptor is captured by value, so the thread never reads the member.
        thread = std::thread([script, fd = peer] { script(fd); });
    }
    // The script thread is joined before its descriptor is closed. Conn, and with it the server
    // socket, is destroyed only after this body runs. A script that reads until close therefore
    // needs the test to reset conn.server first.
    ~Exchange() {
        if (thread.joinable()) thread.join();
        close(peer);
    }
};

// The destinations origin.test:8443 and origin.test:8080 are the values the tests expect to see in
// the outgoing messages.
const char* const CONNECT_REQUEST = "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n\r\n";
const char* const GET_REQUEST = "GET http://origin.test:8080/x HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n";

}  // namespace

TEST(WireFormat, Socks4RequestAndUserIdLimit) {
    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    // The message is version 4, command 1, port 443 as the big-endian bytes 0x01 0xbb, the IPv4
    // address, the user id, and a closing zero.
    EXPECT_EQ(socks4_connect_request(443, a, "bob"), bytes({4, 1, 1, 0xbb, 10, 1, 2, 3, 'b', 'o', 'b', 0}));
    // The request must fit its 64-byte buffer: a long user id is cut to 54.
    std::string long_user(60, 'u');
    std::string message = socks4_connect_request(80, a, long_user);
    // Trace: 8 header bytes, plus 54 bytes of user id, plus the zero byte, gives 63.
    EXPECT_EQ(message.size(), 8u + 54u + 1u);
    EXPECT_EQ(message.substr(8, 55), std::string(54, 'u') + '\0');
    // An empty user id still gets its closing zero, giving 9 bytes.
    EXPECT_EQ(socks4_connect_request(80, a, "").size(), 9u);
}

TEST(WireFormat, Socks4ReplyStatuses) {
    // Each reply status maps to a result; statuses not listed, such as 0x00 and 0x5E, give -1.
    const std::pair<int, int> table[] = {{0x5A, 1}, {0x5B, -2}, {0x5C, -4}, {0x5D, -4}, {0x00, -1}, {0x5E, -1}};
    for (auto [status, result] : table)
        EXPECT_EQ(socks4_reply_result(static_cast<unsigned char>(status)), result) << status;
}

TEST(WireFormat, Socks5MessagesAndLengthLimits) {
    // Version 5, two methods offered: 0 and 2.
    EXPECT_EQ(socks5_greeting(), bytes({5, 2, 0, 2}));
    EXPECT_EQ(socks5_auth_request("ab", "xyz"), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    // 255 is the largest length a single length byte can carry; 256 yields no message.
    std::string max(255, 'm'), over(256, 'o');
    std::optional<std::string> longest = socks5_auth_request(max, max);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_EQ(static_cast<unsigned char>((*longest)[1]), 255);
    EXPECT_FALSE(socks5_auth_request(over, "p"));
    EXPECT_FALSE(socks5_auth_request("u", over));

    // Version 5, command 1, reserved 0, address type 3, name length 4, the name, then port 8443 as
    // 0x20 0xfb.
    EXPECT_EQ(socks5_connect_request("a.io", 8443), bytes({5, 1, 0, 3, 4, 'a', '.', 'i', 'o', 0x20, 0xfb}));
    std::optional<std::string> host = socks5_connect_request(max, 1);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->size(), 5u + 255 + 2);
    EXPECT_FALSE(socks5_connect_request(over, 1));
    // An empty host name is refused as well.
    EXPECT_FALSE(socks5_connect_request("", 1));
    // An IPv6 literal goes as address type 4, never as a name in brackets.
    EXPECT_EQ(socks5_connect_request("[2001:db8::1]", 443),
              bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}));
}

TEST(WireFormat, Socks5BoundAddressTails) {
    // The count is of bytes still to read after the four-byte reply head. Type 1 needs 4 address
    // bytes plus 2 port bytes, making 6; type 4 needs 16 plus 2, making 18. Type 3 gives -1
    // because its length arrives in the next byte. Any other type gives 2.
    EXPECT_EQ(socks5_bound_tail(1), 6);
    EXPECT_EQ(socks5_bound_tail(4), 18);
    EXPECT_EQ(socks5_bound_tail(3), -1);
    EXPECT_EQ(socks5_bound_tail(0), 2);
    EXPECT_EQ(socks5_bound_tail(9), 2);
}

TEST(WireFormat, UpstreamConnectRequest) {
    // The User-Agent line appears only for a non-empty agent and the authorization line only when
    // one is given. Host carries the name without the port.
    EXPECT_EQ(connect_request_text("h.test", 443, "curl/8"),
              "CONNECT h.test:443 HTTP/1.0\r\nUser-Agent: curl/8\r\nHost: h.test\r\n"
              "connection: keep-alive\r\n\r\n");
    EXPECT_EQ(connect_request_text("h.test", 443, "", "Basic eDp5"),
              "CONNECT h.test:443 HTTP/1.0\r\nHost: h.test\r\nProxy-Authorization: Basic eDp5\r\n"
              "connection: keep-alive\r\n\r\n");
}

TEST(Socks4, ResultsByReply) {
    struct Case {
        std::string reply;
        int result;
    } cases[] = {
        {bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}), 1},
        {bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), -2},
        {bytes({0, 0x5C, 0, 0, 0, 0, 0, 0}), -4},
        {bytes({0, 0x42, 0, 0, 0, 0, 0, 0}), -1},
        {bytes({0, 0x5A, 0, 0}), -2},  // short reply, then close
    };
    for (const Case& k : cases) {
        std::string sent;
        {
            Exchange x("CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n", [&](int fd) {
                // The request is 8 fixed bytes, plus the global username as user id, plus its
                // closing zero.
                sent = read_n(fd, 9 + username.size());
                write_all(fd, k.reply);
                // Closing the write side makes a cut reply end in a close, not a wait for more
                // bytes.
                shutdown(fd, SHUT_WR);
            });
            // The inner block joins the script thread before sent is checked.
            EXPECT_EQ(proxy_socks4(&x.conn), k.result);
        }
        // The destination is an IP literal, so no lookup is needed and port 8443 appears as 0x20
        // 0xfb.
        EXPECT_EQ(sent.substr(0, 8), bytes({4, 1, 0x20, 0xfb, 127, 0, 0, 1}));
    }
}

TEST(Socks4, UnresolvedDestinationSendsNothing) {
    // The resolver now fails every lookup; it is restored to the default with nullptr afterwards.
    net_dns_set_resolver([](const char*, std::vector<IpAddress>*) { return false; });
    std::string sent = "unset";
    {
        Exchange x("CONNECT nowhere.test:443 HTTP/1.1\r\nHost: nowhere.test:443\r\n\r\n", [&](int fd) {
            char ch;
            // A read of 0 means the proxy closed without writing anything.
            sent = ::read(fd, &ch, 1) == 0 ? "" : "something";
        });
        // An unresolved destination gives -3, which differs from a refusal's -2.
        EXPECT_EQ(proxy_socks4(&x.conn), -3);
        x.conn.server.reset();  // the peer sees the close
    }
    net_dns_set_resolver(nullptr);
    EXPECT_EQ(sent, "");
}

TEST(Socks5, MethodTwoWithoutCredentialsFails) {
    Exchange x(CONNECT_REQUEST, [](int fd) {
        read_n(fd, 4);
        write_all(fd, bytes({5, 2}));
    });
    // The peer chose method 2, but no forward_user or forward_password is set.
    EXPECT_EQ(proxy_socks5(&x.conn), -2);
}

TEST(Socks5, RefusalsAndShortReplies) {
    const std::string replies[] = {
        bytes({5, 0xff}),                               // no acceptable method
        bytes({5, 0, 5, 5, 0, 1}),                      // connect refused (status 5)
        bytes({5, 0, 5, 0, 0, 1, 127, 0}),              // bound address cut short
    };
    for (const std::string& reply : replies) {
        Exchange x(CONNECT_REQUEST, [&](int fd) {
            write_all(fd, reply);
            shutdown(fd, SHUT_WR);
            // The script writes its reply first and then reads up to a full exchange's size. The
            // proxy stops early, so read_n ends only on the close caused by the reset below.
            read_n(fd, 4 + 5 + 11 + 2);
        });
        EXPECT_EQ(proxy_socks5(&x.conn), -2);
        x.conn.server.reset();
    }
}

TEST(Socks5, CredentialsAndDomainBoundAddressAreConsumedExactly) {
    std::string auth, request;
    Exchange x(CONNECT_REQUEST, [&](int fd) {
        EXPECT_EQ(read_n(fd, 4), bytes({5, 2, 0, 2}));
        write_all(fd, bytes({5, 2}));
        // Version, user length, "user", password length, "secret".
        auth = read_n(fd, 1 + 1 + 4 + 1 + 6);
        write_all(fd, bytes({1, 0}));
        request = read_n(fd, 5 + 11 + 2);
        // Address type 3 with a 10-byte name: 1 + 10 + 2 more bytes, and
        // the tunnel's first bytes right behind them.
        write_all(fd, bytes({5, 0, 0, 3, 10}) + "bound.test" + bytes({0x1f, 0x90}) + "TAIL");
    });
    x.conn.forward_user = "user";
    x.conn.forward_password = "secret";
    EXPECT_EQ(proxy_socks5(&x.conn), 1);
    EXPECT_EQ(auth, bytes({1, 4}) + "user" + bytes({6}) + "secret");
    EXPECT_EQ(request, bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0x20, 0xfb}));
    char rest[5] = {};
    // The buffer is zero-filled and one byte longer than the read, so the string comparison works.
    EXPECT_EQ(x.conn.server->Read(rest, 4, 5), 4);
    EXPECT_STREQ(rest, "TAIL");
}

TEST(Socks5, Ipv6BoundAddress) {
    Exchange x(CONNECT_REQUEST, [&](int fd) {
        read_n(fd, 4);
        write_all(fd, bytes({5, 0}));
        read_n(fd, 5 + 11 + 2);
        // The 18 bytes are the 16 address bytes plus 2 port bytes. The "X" behind them must be
        // left for the tunnel.
        write_all(fd, bytes({5, 0, 0, 4}) + std::string(18, '\1') + "X");
    });
    EXPECT_EQ(proxy_socks5(&x.conn), 1);
    char rest[2] = {};
    EXPECT_EQ(x.conn.server->Read(rest, 1, 5), 1);
    EXPECT_EQ(rest[0], 'X');
}

TEST(ProxyConnect, OnlyTwoHundredsOpenTheWay) {
    const std::pair<const char*, int> answers[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 1},
        {"HTTP/1.1 204 OK\r\n\r\n", 1},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", -2},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", -2},
        {"", -2},  // closed without an answer
    };
    for (auto [answer, result] : answers) {
        std::string head;
        Exchange x(GET_REQUEST, [&](int fd) {
            head = read_head(fd);
            write_all(fd, answer);
            shutdown(fd, SHUT_WR);
        });
        EXPECT_EQ(proxy_connect(&x.conn), result) << answer;
        // The outgoing head is a CONNECT to the GET request's host and port.
        EXPECT_EQ(head.rfind("CONNECT origin.test:8080 HTTP/1.1\r\n", 0), 0u) << head;
        // The client's request is back in place whatever the answer.
        ASSERT_TRUE(x.conn.request);
        // After proxy_connect, conn.request holds the client's GET again.
        EXPECT_EQ(x.conn.request->method, "GET");
        x.conn.server.reset();
    }
}

TEST(ProxyConnect, OneAuthenticatedRetry) {
    const char* challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"up\"\r\nContent-Length: 5\r\n\r\nnope!";
    // With one refusal, the authenticated retry gets 200 and succeeds. With two refusals, a second
    // 407 ends with -2 and no third attempt.
    for (int refusals : {1, 2}) {
        std::vector<std::string> heads;
        Exchange x(GET_REQUEST, [&](int fd) {
            heads.push_back(read_head(fd));
            write_all(fd, challenge);
            heads.push_back(read_head(fd));
            write_all(fd, refusals == 1 ? "HTTP/1.1 200 Connection established\r\n\r\n" : challenge);
        });
        x.conn.forward_user = "user";
        x.conn.forward_password = "pass";
        EXPECT_EQ(proxy_connect(&x.conn), refusals == 1 ? 1 : -2);
        // Joined before heads is read, because the script thread fills it.
        x.thread.join();
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos);
        // Only the retry carries credentials built from forward_user and forward_password.
        EXPECT_NE(heads[1].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << heads[1];
        EXPECT_EQ(heads[1].rfind("CONNECT origin.test:8080 ", 0), 0u);
        // Forward_authorization is left empty after either outcome.
        EXPECT_TRUE(x.conn.forward_authorization.empty());
    }
}

// Replaces template_sender with record_page so that error pages are recorded rather than sent, and
// restores the previous sender afterwards.
class TunnelConnect : public ::testing::Test {
protected:
    void SetUp() override {
        pages.clear();
        saved = template_sender;
        template_sender = record_page;
    }
    void TearDown() override { template_sender = saved; }
    void (*saved)(CONNECTION_T*, const char*, int) = nullptr;
};

TEST_F(TunnelConnect, RefusedUpstreamConnectGivesTheErrorPage) {
    std::string head;
    Exchange x(CONNECT_REQUEST, [&](int fd) {
        head = read_head(fd);
        write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    // FM_HTTP makes send_connect_request open the tunnel with an upstream CONNECT.
    x.conn.forward_method = FM_HTTP;
    EXPECT_FALSE(send_connect_request(&x.conn));
    // The client request has no User-Agent and no credentials are set, so the head has neither
    // line.
    EXPECT_EQ(head, "CONNECT origin.test:8443 HTTP/1.0\r\nHost: origin.test\r\nconnection: keep-alive\r\n\r\n");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, "noconnect");
    EXPECT_GE(pages[0].second, 400);  // never a 2xx the client could take for an open tunnel
    // The logged status is 503, the page's code is at least 400, and the request is flagged as
    // failed.
    EXPECT_EQ(x.conn.entry.status, 503);
    EXPECT_TRUE(x.conn.flags & RF_FAILED);
}

TEST_F(TunnelConnect, SecondChallengeAfterTheRetryFails) {
    const char* challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"up\"\r\nContent-Length: 0\r\n\r\n";
    int heads = 0;
    Exchange x(CONNECT_REQUEST, [&](int fd) {
        for (int i = 0; i < 2; ++i) {
            // The script stops when the proxy closes instead of sending another head.
            if (read_head(fd).empty()) return;
            ++heads;
            write_all(fd, challenge);
        }
    });
    x.conn.forward_method = FM_HTTP;
    x.conn.forward_user = "u";
    x.conn.forward_password = "p";
    EXPECT_FALSE(send_connect_request(&x.conn));
    x.thread.join();
    // Exactly two heads arrive: the first attempt and one retry.
    EXPECT_EQ(heads, 2);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, "noconnect");
}

TEST_F(TunnelConnect, AcceptedOnceAndNotSentTwice) {
    int heads = 0;
    Exchange x(CONNECT_REQUEST, [&](int fd) {
        if (!read_head(fd).empty()) ++heads;
        write_all(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
    });
    x.conn.forward_method = FM_HTTP;
    EXPECT_TRUE(send_connect_request(&x.conn));
    // The second call succeeds without sending a new head, and no error page is produced.
    EXPECT_TRUE(send_connect_request(&x.conn));
    x.thread.join();
    EXPECT_EQ(heads, 1);
    EXPECT_TRUE(pages.empty());
}
