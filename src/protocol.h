// Opening the server side of a request: a pooled connection or a new one,
// directly or through the next hop (an HTTP proxy, a SOCKS4 or SOCKS5
// server, or an HTTP proxy asked with CONNECT), and the CONNECT tunnel.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;

// Connection results: the descriptor, or -2 no connection, -3 no DNS,
// -4 log-in refused.
int protocol_start(CONNECTION_T* connection);
int protocol_reconnect(CONNECTION_T* connection);
// protocol_start, and when the chosen CARP member cannot be reached, the
// next hop chosen again without it until one answers or the request goes
// direct.
int next_hop_start(CONNECTION_T* connection);
// The CONNECT tunnel: opens it through an upstream HTTP proxy when that is
// the next hop, answers the client and relays both ways. Always 0.
int protocol_connect(CONNECTION_T* connection);

// A request asking to switch protocols (Upgrade with Connection: upgrade,
// HTTP/1.1, not CONNECT): the protocols of its Upgrade that the profile
// allows, joined by ", "; empty when none, and the request goes on as a
// plain one.
std::string upgrade_offer(CONNECTION_T* connection);
// The server answered 101 to an offered switch: the answer goes to the
// client and the connection becomes a tunnel both ways (idle time-out as
// for CONNECT); neither connection is reused afterwards. A 101 naming a
// protocol that was not offered is a bad response (502). Returns 1.
int protocol_upgrade(CONNECTION_T* connection);

// The client tunnel's own CONNECT to an upstream HTTP proxy (next hop
// method 0; other methods: true at once). Only a 2xx reply opens it; any
// other answer sends the client the "noconnect" page and gives false.
bool send_connect_request(CONNECTION_T* connection);
// Tells the client the tunnel is open (once per client socket). 1.
int send_connect_response(CONNECTION_T* connection);
// Connects `server` to the next hop again after it closed the connection
// (an authenticated retry after a 407 that ended it). False on failure.
bool upstream_reopen(CONNECTION_T* connection);

// The upstream-proxy loop-back test: asks the upstream proxy for a page on
// a port the proxy opens for the moment and keeps, parsed as a request in
// `response`, the head that the upstream proxy sends back to it (nothing
// when it never came). The server connection is closed afterwards.
void proxy_test(CONNECTION_T* connection);

// Exchanges with the next hop on the already connected server socket.
// proxy_connect: 1, or -2 when the proxy did not answer 2xx.
int proxy_connect(CONNECTION_T* connection);
// proxy_socks4: 1 granted, -2 rejected or short reply, -3 destination not
// resolved, -4 identification refused, -1 any other answer.
int proxy_socks4(CONNECTION_T* connection);
// proxy_socks5: 1, or -2.
int proxy_socks5(CONNECTION_T* connection);

// ---- wire formats ----

// Longest SOCKS4 user id: the request is formed in 64 bytes.
constexpr size_t SOCKS4_USERID_MAX = 54;
// Longest SOCKS5 user name, password and host name.
constexpr size_t SOCKS5_FIELD_MAX = 255;

// 4, 1, port, IPv4 address, user id (cut to SOCKS4_USERID_MAX), 0.
std::string socks4_connect_request(uint16_t port, in_addr address, std::string_view userid);
// The status byte of a SOCKS4 reply as a proxy_socks4 result.
int socks4_reply_result(unsigned char status);
// 5, 2, 0, 2: no authentication or user name and password.
std::string socks5_greeting();
// 1, len, user, len, password; none when either is longer than 255 bytes.
std::optional<std::string> socks5_auth_request(std::string_view user, std::string_view password);
// 5, 1, 0, 3, len, host, port (an IPv6 literal: 5, 1, 0, 4, 16 bytes,
// port); none for an empty host or one longer than 255 bytes.
std::optional<std::string> socks5_connect_request(std::string_view host, uint16_t port);
// Bytes of a SOCKS5 reply's bound address after the 4-byte head, by its
// address type; -1 for type 3, whose length byte comes first (then
// length + 2 more).
int socks5_bound_tail(unsigned char address_type);
// The tunnel's CONNECT request to an upstream HTTP proxy, with
// Proxy-Authorization when `authorization` is not empty.
std::string connect_request_text(std::string_view host, int port, std::string_view user_agent,
                                 std::string_view authorization = {});
