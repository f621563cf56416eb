// The privileged helper's side of the protocol: the one form of each request
// it accepts, and the sockets it hands out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "privsep.h"

namespace {

// Fields are little-endian, low byte first; u16(3128) yields the bytes 0x38 then 0x0C.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

// Operation byte 1, then a 16-bit length and the bytes of the user and the password in turn. There
// is no terminator, so a single extra trailing byte makes the body invalid.
std::string pam_body(const std::string& user, const std::string& password) {
    return "\x01" + u16(static_cast<uint16_t>(user.size())) + user + u16(static_cast<uint16_t>(password.size())) +
           password;
}

std::string bind4_body(uint16_t port, uint8_t datagram = 0, uint32_t backlog = 128) {
    return std::string("\x02\x04\x7f\x00\x00\x01", 6) + u16(port) + std::string(1, static_cast<char>(datagram)) +
           u32(backlog);
}

// This is the structured form that privsep_request_encode turns into bytes for the answer test.
PrivsepBind loopback(uint16_t port) {
    PrivsepBind b;
    b.family = AF_INET;
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(b.address, lo, 4);
    b.port = port;
    b.backlog = 16;
    return b;
}

// A port nothing listens on now.
uint16_t free_port() {
    // Binding port 0 lets the kernel choose the port, which getsockname then reports. Closing the
    // socket frees the port again, though nothing keeps another process from taking it first.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Every accepted body must encode back to exactly the same bytes, so only one spelling of each
// request is valid. The IPv6 case's 15 zero bytes and a 1 spell ::1. A backlog of 0 or 128 is
// accepted but 70000 is refused.
TEST(Privsep, OnlyTheExactFormOfARequestIsTaken) {
    const std::string long_user(PRIVSEP_MAX_USER + 1, 'u');
    const std::string long_password(PRIVSEP_MAX_PASSWORD + 1, 'p');
    struct Case {
        const char* what;
        std::string body;
        bool taken;
    } cases[] = {
        {"log-in", pam_body("alice", "secret"), true},
        {"empty password", pam_body("alice", ""), true},
        {"longest user", pam_body(std::string(PRIVSEP_MAX_USER, 'u'), "x"), true},
        {"IPv4 listener", bind4_body(3128), true},
        {"UDP socket", bind4_body(3130, 1, 0), true},
        {"IPv6 listener", "\x02\x06" + std::string(15, '\0') + "\x01" + u16(8080) + std::string(1, '\0') + u32(64),
         true},
        {"no body", "", false},
        {"unknown operation", "\x03" + u16(1) + "a" + u16(0), false},
        {"an answer's code", "\x81" + u32(0), false},
        {"empty user", pam_body("", "secret"), false},
        {"user too long", pam_body(long_user, "x"), false},
        {"password too long", pam_body("alice", long_password), false},
        {"NUL in the user", pam_body(std::string("al\0ce", 5), "x"), false},
        {"NUL in the password", pam_body("alice", std::string("se\0ret", 6)), false},
        {"bytes left over", pam_body("alice", "secret") + "!", false},
        {"cut short", pam_body("alice", "secret").substr(0, 9), false},
        {"length beyond the body", "\x01" + u16(200) + "alice", false},
        {"unknown family", std::string("\x02\x05\x7f\x00\x00\x01", 6) + u16(1) + std::string(1, '\0') + u32(1), false},
        {"port 0", bind4_body(0), false},
        {"backlog out of range", bind4_body(3128, 0, 70000), false},
        {"neither stream nor datagram", bind4_body(3128, 2), false},
        {"IPv4 address cut short", std::string("\x02\x04\x7f\x00", 4), false},
    };
    for (const Case& c : cases) {
        const std::optional<PrivsepRequest> request = privsep_request_decode(c.body);
        EXPECT_EQ(request.has_value(), c.taken) << c.what;
        if (request) EXPECT_EQ(privsep_request_encode(*request), c.body) << c.what;
    }
}

TEST(Privsep, ABindRequestGetsAListeningSocketOrTheSystemsError) {
    const uint16_t port = free_port();
    int fd = -1;
    // A successful bind answers 0x82 followed by error code 0, and it hands back a socket that is
    // listening on the requested port.
    const std::string ok = privsep_answer(privsep_request_encode(loopback(port)), "unused", &fd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ok, std::string("\x82") + u32(0));
    int listening = 0;
    socklen_t len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    EXPECT_EQ(listening, 1);
    sockaddr_in bound{};
    len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_EQ(ntohs(bound.sin_port), port);

    // the same port again: taken, so the answer carries the error and no socket
    int again = -1;
    // The port is now held by fd, so the bind fails. The system's error EADDRINUSE travels in the
    // answer, and the out-parameter is set to -1.
    const std::string refused = privsep_answer(privsep_request_encode(loopback(port)), "unused", &again);
    EXPECT_EQ(again, -1);
    EXPECT_EQ(refused, std::string("\x82") + u32(EADDRINUSE));
    close(fd);

    // The socket starts at 7 to show that an undecodable request still sets it to -1 and gets an
    // empty answer.
    int none = 7;
    EXPECT_EQ(privsep_answer("\x09junk", "unused", &none), "");
    EXPECT_EQ(none, -1);
}

}  // namespace
