// Opening the server side of a request: reuse an idle pooled connection when
// the request allows it, otherwise connect to the origin or the next hop and
// run the next hop's exchange (SOCKS4, SOCKS5 or an HTTP proxy's CONNECT);
// and the CONNECT tunnel between the client and the server side.
#include "protocol.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>

#include <chrono>
#include <cstring>

#include "access.h"
#include "connection.h"
#include "cookies.h"
#include "exchange.h"
#include "forward.h"
#include "general.h"
#include "misc.h"
#include "header_get.h"
#include "http_header.h"
#include "io_wait.h"
#include "ipaddr.h"
#include "log.h"
#include "globals.h"
#include "network.h"
#include "network_section.h"
#include "relay.h"
#include "reply.h"
#include "serverpool.h"
#include "socket.h"
#include "sslcert.h"
#include "stats.h"

namespace {

constexpr const char* SOURCE = "src/protocol";

// Socket::protocols_done bits.
constexpr int PD_CONNECT_ANSWERED = 0x1;  // client: "200 Connection Established" sent
constexpr int PD_CONNECT_SENT = 0x2;      // server: CONNECT sent to the upstream proxy

// Host and port under which the server connection is pooled.
void pool_target(const CONNECTION_T* c, std::string& host, int& port) {
    const HEADER& req = *c->request;
    // A TLS connection to the origin is one whatever the way it went.
    if (c->forward_method == FM_HTTP && !(c->flags & RF_SECURED)) {
        host = c->forward_host.empty() ? req.host : c->forward_host;
        port = c->forward_port;
    } else {
        host = req.host;
        port = static_cast<int>(req.port);
    }
}

const char* optional_text(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// An idle pooled connection for this request, or nullptr.
bool take_pooled(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    if (req.type == HT_CONNECT || (req.flags & HDR_CONTENT_LENGTH) || req.chunked) return false;
    std::string host;
    int port = 0;
    pool_target(c, host, port);
    if (!global || !global->server_pool) return false;
    bool is_private = c->tunnel_id != POOL_COMMON;
    std::unique_ptr<Socket> s = global->server_pool->Find(req.proto, host, port, optional_text(req.username),
                                                          optional_text(req.password), c->tunnel_id);
    // The pool hands out only sockets it has just polled for input, hang-up
    // and errors; an idle socket always has room to send.
    if (!s) return false;
    c->server = std::move(s);
    c->flags |= RF_POOLED_SERVER;
    c->keepalive_server = 1;
    putlog(QLOG_DEBUG | QLOG_NETWORK, "reusing a %s socket from connection pool%s",
           is_private ? "private" : "common", "");
    return true;
}

// The host a CONNECT names: the request's, or its Host header's.
std::string connect_host(const HEADER& req) { return req.host.empty() ? req.host_header : req.host; }

// Writes the whole message and flushes; false when the peer is gone.
bool send_whole(Socket& s, std::string_view message) {
    s.Freeze(true);
    long n = s.Write(message.data(), static_cast<long>(message.size()));
    s.Freeze(false);
    s.Flush();
    return n >= 0 && !s.closed;
}

// Reads exactly n bytes; false on a short read, a time-out or an error.
bool read_exact(Socket& s, unsigned char* dst, long n, int timeout_s) {
    long got = 0;
    while (got < n) {
        long r = s.Read(reinterpret_cast<char*>(dst) + got, n - got, timeout_s);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// Reads the upstream proxy's answer into `response`; false when none came
// or it does not parse.
bool read_upstream_response(CONNECTION_T* c) {
    c->response.reset();
    HeaderGetResult got = header_get(c, 1, c->timeout);
    if (got.status != HeaderGetStatus::complete) return false;
    c->response = http_header_parse_response(got.text);
    return c->response != nullptr;
}

bool is_success(const HEADER& response) { return response.code >= 200 && response.code < 300; }

// A failed CONNECT of a client tunnel: the client gets the error page with
// a failure status, so that it never takes the tunnel as open.
bool connect_failed(CONNECTION_T* c, const std::string& host, int port) {
    putlog(QLOG_ERROR | QLOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", c->ip.c_str(), host.c_str(), port);
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    template_answer(c, "noconnect", 503, CC_TCP_CONNECTION_FAILED);
    c->flags |= RF_FAILED;
    return false;
}

// Runs the next hop's exchange after connecting to it; the descriptor or a
// negative result.
int next_hop_exchange(CONNECTION_T* c) {
    int rc = 1;
    const char* failure = nullptr;
    switch (c->forward_method) {
    case FM_SOCKS4:
        rc = proxy_socks4(c);
        failure = "[IP:%s] connection to socks4 server failed";
        break;
    case FM_SOCKS5:
        rc = proxy_socks5(c);
        failure = "[IP:%s] connection to socks5 server failed";
        break;
    case FM_CONNECT:
        rc = proxy_connect(c);
        failure = "[IP:%s] connection to proxy failed";
        break;
    default:
        break;
    }
    if (rc == 1) return c->server->fd;
    putlog(QLOG_ERROR | QLOG_NETWORK, failure, c->ip.c_str());
    c->server.reset();
    // -3 and -4 keep their pages (no DNS, log-in refused); any other
    // failure of the exchange is a failed connection.
    return rc == -3 || rc == -4 ? rc : -2;
}

}  // namespace

// ---- wire formats ----

std::string socks4_connect_request(uint16_t port, in_addr address, std::string_view userid) {
    std::string out;
    out += static_cast<char>(4);
    out += static_cast<char>(1);
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    out.append(reinterpret_cast<const char*>(&address.s_addr), 4);  // already network order
    out.append(userid.substr(0, SOCKS4_USERID_MAX));
    out += '\0';
    return out;
}

int socks4_reply_result(unsigned char status) {
    switch (status) {
    case 0x5A: return 1;
    case 0x5B: return -2;
    case 0x5C:
    case 0x5D: return -4;
    default: return -1;
    }
}

std::string socks5_greeting() { return std::string("\x05\x02\x00\x02", 4); }

std::optional<std::string> socks5_auth_request(std::string_view user, std::string_view password) {
    if (user.size() > SOCKS5_FIELD_MAX || password.size() > SOCKS5_FIELD_MAX) return std::nullopt;
    std::string out;
    out += static_cast<char>(1);
    out += static_cast<char>(user.size());
    out.append(user);
    out += static_cast<char>(password.size());
    out.append(password);
    return out;
}

std::optional<std::string> socks5_connect_request(std::string_view host, uint16_t port) {
    if (host.empty() || host.size() > SOCKS5_FIELD_MAX) return std::nullopt;
    std::string out("\x05\x01\x00", 3);
    // An IPv6 literal goes as an address: its text is no domain name.
    std::optional<IpAddress> literal = host.starts_with('[') ? ip_parse(host) : std::nullopt;
    if (literal && literal->v6()) {
        out += static_cast<char>(4);
        out.append(reinterpret_cast<const char*>(literal->bytes.data()), 16);
    } else {
        out += static_cast<char>(3);
        out += static_cast<char>(host.size());
        out.append(host);
    }
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    return out;
}

int socks5_bound_tail(unsigned char address_type) {
    switch (address_type) {
    case 1: return 6;   // IPv4 and port
    case 4: return 18;  // IPv6 and port
    case 3: return -1;  // length byte, name, port
    default: return 2;
    }
}

std::string connect_request_text(std::string_view host, int port, std::string_view user_agent,
                                 std::string_view authorization) {
    std::string out = "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
    if (!user_agent.empty()) out += "User-Agent: " + std::string(user_agent) + "\r\n";
    out += "Host: " + std::string(host) + "\r\n";
    if (!authorization.empty()) out += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
    out += "connection: keep-alive\r\n\r\n";
    return out;
}

// ---- the next hop's exchanges ----

int proxy_socks4(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    std::unique_ptr<HOSTENT> destination = net_dns(req.host.c_str());
    // SOCKS4 carries IPv4 addresses only.
    std::optional<IpAddress> v4 = destination ? destination->first_v4() : std::nullopt;
    if (!v4) return -3;
    in_addr address{};
    memcpy(&address, v4->bytes.data(), 4);
    std::string message = socks4_connect_request(static_cast<uint16_t>(req.port), address, username);
    if (!send_whole(*c->server, message)) return -2;
    unsigned char reply[8];
    if (!read_exact(*c->server, reply, sizeof reply, c->timeout)) return -2;
    return socks4_reply_result(reply[1]);
}

int proxy_socks5(CONNECTION_T* c) {
    Socket& s = *c->server;
    const HEADER& req = *c->request;
    unsigned char reply[4];
    if (!send_whole(s, socks5_greeting()) || !read_exact(s, reply, 2, c->timeout)) return -2;
    if (reply[1] == 2) {
        if (c->forward_user.empty() || c->forward_password.empty()) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "[IP:%s] socks5 server asks for credentials and none are set",
                   c->ip.c_str());
            return -2;
        }
        std::optional<std::string> auth = socks5_auth_request(c->forward_user, c->forward_password);
        if (!auth || !send_whole(s, *auth) || !read_exact(s, reply, 2, c->timeout) || reply[1] != 0) return -2;
    } else if (reply[1] != 0) {
        return -2;
    }
    std::optional<std::string> request = socks5_connect_request(req.host, static_cast<uint16_t>(req.port));
    if (!request || !send_whole(s, *request) || !read_exact(s, reply, 4, c->timeout) || reply[1] != 0) return -2;
    int tail = socks5_bound_tail(reply[3]);
    if (tail < 0) {
        unsigned char length = 0;
        if (!read_exact(s, &length, 1, c->timeout)) return -2;
        tail = length + 2;
    }
    unsigned char bound[SOCKS5_FIELD_MAX + 2];
    return read_exact(s, bound, tail, c->timeout) ? 1 : -2;
}

int proxy_connect(CONNECTION_T* c) {
    // The client's request waits aside while a CONNECT record stands in
    // for it, so that the authenticated retry resends the CONNECT.
    std::unique_ptr<HEADER> kept = std::move(c->request);
    auto connect = header_new();
    connect->type = HT_CONNECT;
    connect->method = "CONNECT";
    connect->host = kept->host;
    connect->port = kept->port;
    connect->user_agent = kept->user_agent;
    c->request = std::move(connect);

    int result = -2;
    std::string head;
    HeaderSendContext ctx = header_send_context(*c);
    if (header_build(head, *c->request, ctx, HS_PROXY) && send_whole(*c->server, head)) {
        for (;;) {
            if (!read_upstream_response(c)) break;
            if (c->response->code == 407 && !(c->flags & RF_PROXY_AUTH) && proxy_authenticate(c) == 1) {
                putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
                       c->ip.c_str(), c->request->host.c_str(), static_cast<int>(c->request->port));
                c->flags |= RF_PROXY_AUTH;
                continue;
            }
            // Only a 2xx opens the way; the proxy's refusal is a failed
            // connection, never a page relayed as the origin's answer.
            if (is_success(*c->response)) result = 1;
            break;
        }
    }
    c->response.reset();
    c->request = std::move(kept);
    return result;
}

// ---- opening the server side ----

namespace {

// TLS towards the server of a request that arrived over an inspected
// connection (or asked for https): the descriptor, or -2 when the server
// side failed or was refused.
int encrypt_towards_server(CONNECTION_T* c, int fd) {
    SSL_VERIFICATION_T verification;
    deep_scan_check(c, verification);
    c->server->Blocking(true);
    switch (ServerEncrypt(c, verification)) {
    case STLS_VERIFIED:
        return fd;
    case STLS_PROBLEM:
        // A connection accepted despite a problem serves this client only.
        c->tunnel_id = static_cast<int>(c->client_id);
        return fd;
    default:
        c->server.reset();
        return -2;
    }
}

}  // namespace

int protocol_start(CONNECTION_T* c) {
    c->keepalive_server = 0;
    const HEADER& req = *c->request;
    if (c->forward_method == FM_HTTP || c->forward_method == FM_SOCKS4 || c->forward_method == FM_CONNECT) {
        c->entry.peer = c->forward_host;
    } else {
        c->entry.set_peercode(PC_DIRECT);
        c->entry.peer = req.host;
    }
    if (take_pooled(c)) return c->server->fd;

    std::optional<IpAddress> local = network_section ? network_section->interface_select(c) : std::nullopt;
    int fd;
    if (c->forward_method == FM_DIRECT) {
        fd = net_connect_destination(req.host.c_str(), static_cast<int>(req.port), local, c->connect_timeout);
    } else {
        fd = net_connect(c->forward_host.c_str(), c->forward_port, local, c->connect_timeout);
        if (fd < 0 && c->forward_method == FM_HTTP)
            putlog(QLOG_ERROR | QLOG_NETWORK, "[IP:%s]connection to proxy server failed", c->ip.c_str());
    }
    if (fd >= 0) {
        c->server = std::make_unique<Socket>(fd);
        fd = next_hop_exchange(c);
    }
    if (fd >= 0 && c->server && (c->flags & RF_SECURED)) fd = encrypt_towards_server(c, fd);
    if (global && global->server_pool && c->tunnel_id != POOL_COMMON) global->server_pool->CloseMyTunnel(c->tunnel_id);
    return fd;
}

int protocol_reconnect(CONNECTION_T* c) {
    c->server.reset();
    c->flags &= ~RF_POOLED_SERVER;
    if (c->client) c->client->Flush();
    return next_hop_start(c);
}

int next_hop_start(CONNECTION_T* c) {
    int rc = protocol_start(c);
    // Each round leaves one more member out; the last resort is direct.
    while (rc < 0 && forward_section && forward_section->member_failed(c)) {
        c->forward_method = FM_DIRECT;
        forward_section->forward_do(c);
        rc = protocol_start(c);
    }
    return rc;
}

bool upstream_reopen(CONNECTION_T* c) {
    c->server.reset();
    std::optional<IpAddress> local = network_section ? network_section->interface_select(c) : std::nullopt;
    int fd = net_connect(c->forward_host.c_str(), c->forward_port, local, c->connect_timeout);
    if (fd < 0) return false;
    c->server = std::make_unique<Socket>(fd);
    return true;
}

// ---- the CONNECT tunnel ----

bool send_connect_request(CONNECTION_T* c) {
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d ProtocolsDone: %d", SOURCE, __LINE__,
           c->server ? c->server->protocols_done : 0);
    if (c->forward_method != FM_HTTP) return true;
    if (!c->server) return false;
    if (c->server->protocols_done & PD_CONNECT_SENT) return true;
    const HEADER& req = *c->request;
    std::string host = connect_host(req);
    int port = static_cast<int>(req.port);
    c->server->Clear(1);
    if (!send_whole(*c->server, connect_request_text(host, port, req.user_agent)))
        return connect_failed(c, host, port);
    c->server->protocols_done |= PD_CONNECT_SENT;
    for (;;) {
        if (!read_upstream_response(c)) return connect_failed(c, host, port);
        if (is_success(*c->response)) break;
        if (c->response->code != 407 || (c->flags & RF_PROXY_AUTH) || proxy_authenticate(c) != 1)
            return connect_failed(c, host, port);
        putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] authentication required by server for CONNECT to %s:%d",
               c->ip.c_str(), host.c_str(), port);
        c->flags |= RF_PROXY_AUTH;
        c->server->protocols_done |= PD_CONNECT_SENT;
    }
    c->response.reset();
    return true;
}

int send_connect_response(CONNECTION_T* c) {
    if (c->client->protocols_done & PD_CONNECT_ANSWERED) return 1;
    static const char established[] =
        "HTTP/1.1 200 Connection Established\r\n"
        "Connection: Keep-Alive\r\n"
        "Proxy-Connection: Keep-Alive\r\n\r\n";
    c->client->Blocking(true);
    c->client->Clear(1);
    send_whole(*c->client, std::string_view(established, sizeof established - 1));
    c->client->protocols_done |= PD_CONNECT_ANSWERED;
    c->flags |= RF_RESPONSE_SENT;
    return 1;
}

int protocol_connect(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    std::string host = connect_host(req);
    int port = static_cast<int>(req.port);
    putlog(QLOG_REQUEST, "CONNECT [IP:%s] %s:%d", c->ip.c_str(), host.c_str(), port);
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    if (c->forward_method == FM_HTTP && !send_connect_request(c)) {
        c->response.reset();
        return 0;
    }
    send_connect_response(c);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d", "protocol_connect", __LINE__);
    c->entry.status = 200;
    if (!(c->flags & RF_FAILED)) {
        long moved = net_proxy(c, -1);
        if (moved > 0) c->entry.size = static_cast<uint64_t>(moved);
        putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP: %s] CONNECT mode exchanged %zu bytes with %s:%d", c->ip.c_str(),
               static_cast<size_t>(moved > 0 ? moved : 0), host.c_str(), port);
    }
    c->response.reset();
    return 0;
}

// ---- switching protocols ----

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The values of every line of that name, as one comma-separated list.
std::string header_list(const HEADER& h, std::string_view name) {
    std::string joined;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequals(line.name, name)) continue;
        if (!joined.empty()) joined += ", ";
        joined += line.value;
    }
    return joined;
}

// Calls f on each non-empty element of a comma-separated list.
template <class F>
void for_each_element(std::string_view list, F f) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view element = trim_blanks(list.substr(0, comma));
        if (!element.empty()) f(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool list_has(std::string_view list, std::string_view token) {
    bool found = false;
    for_each_element(list, [&](std::string_view element) { found = found || iequals(element, token); });
    return found;
}

// "websocket" of "websocket/13".
std::string_view protocol_name(std::string_view protocol) { return protocol.substr(0, protocol.find('/')); }

}  // namespace

std::string upgrade_offer(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    if (req.type == HT_CONNECT || req.version != 2) return {};
    std::string wanted = header_list(req, "Upgrade");
    if (wanted.empty() || !list_has(header_list(req, "Connection"), "upgrade")) return {};
    std::string offer;
    for_each_element(wanted, [&](std::string_view protocol) {
        if (!general_section || !general_section->upgrade_allowed(c, protocol_name(protocol))) {
            putlog(QLOG_REQUEST, "[IP:%s] upgrade to %.*s not allowed: removed", c->ip.c_str(),
                   static_cast<int>(protocol.size()), protocol.data());
            return;
        }
        if (!offer.empty()) offer += ", ";
        offer += protocol;
    });
    return offer;
}

int protocol_upgrade(CONNECTION_T* c) {
    HEADER& resp = *c->response;
    std::string chosen(trim_blanks(header_list(resp, "Upgrade")));
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    if (chosen.empty() || chosen.find(',') != std::string::npos || !list_has(c->upgrade_offer, chosen)) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] %s switched to a protocol not offered: \"%s\"", c->ip.c_str(),
               c->request->host.c_str(), chosen.c_str());
        template_answer(c, "badresponse", 502);
        c->flags |= RF_FAILED;
        return 1;
    }
    HeaderSendContext ctx = header_send_context(*c);
    ctx.upgrade = chosen;
    ctx.cookie_filter = cookie_filter_for(c);
    std::string head;
    if (!header_build(head, resp, ctx, HS_CLIENT)) {
        template_answer(c, "badresponse", 502);
        c->flags |= RF_FAILED;
        return 1;
    }
    if (!send_whole(*c->client, head)) return 1;
    c->flags |= RF_RESPONSE_SENT;
    c->entry.status = 101;
    putlog(QLOG_REQUEST, "[IP:%s] %s switched to %s", c->ip.c_str(), c->request->url.c_str(), chosen.c_str());
    long moved = net_proxy(c, -1);
    if (moved > 0) c->entry.size = static_cast<uint64_t>(moved);
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP: %s] %s tunnel exchanged %zu bytes with %s", c->ip.c_str(), chosen.c_str(),
           static_cast<size_t>(moved > 0 ? moved : 0), c->request->host.c_str());
    return 1;
}

// ---- the upstream-proxy loop-back test ----

namespace {

// A listening socket on the address the server connection left from, on a
// port of the system's choosing; -1 on failure.
int loopback_listen(int server_fd, sockaddr_storage& bound) {
    socklen_t len = sizeof bound;
    if (getsockname(server_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;
    std::optional<IpAddress> local = ip_from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
    if (!local) return -1;
    len = ip_sockaddr(*local, 0, &bound);
    int fd = socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first connection from `peer` within the time-out; others are closed:
// only the upstream proxy may answer the test.
int accept_from(int listener, const IpAddress& peer, int timeout_s) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(timeout_s);
    for (milliseconds left; (left = duration_cast<milliseconds>(deadline - steady_clock::now())).count() > 0;) {
        if (io_wait(listener, POLLIN, deadline) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::optional<IpAddress> who = ip_from_sockaddr(reinterpret_cast<sockaddr*>(&from));
        if (who && ip_wide(*who) == ip_wide(peer)) return fd;
        close(fd);
    }
    return -1;
}

}  // namespace

void proxy_test(CONNECTION_T* c) {
    c->keepalive_server = 0;
    c->response.reset();
    if (!c->server) return;
    sockaddr_storage bound{}, upstream{};
    socklen_t len = sizeof upstream;
    if (getpeername(c->server->fd, reinterpret_cast<sockaddr*>(&upstream), &len) != 0) return;
    std::optional<IpAddress> peer = ip_from_sockaddr(reinterpret_cast<sockaddr*>(&upstream));
    Socket listener(loopback_listen(c->server->fd, bound));
    std::optional<IpAddress> local = ip_from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
    if (listener.fd < 0 || !peer || !local) return;
    const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    HEADER& r = *c->request;
    r.host = ip_host_text(*local);
    r.port = static_cast<unsigned>(port);
    r.file = "/";
    r.flags &= ~HDR_DEFAULT_PORT;
    header_complete(r);
    if (request_head_send(c)) {
        const int fd = accept_from(listener.fd, *peer, c->connect_timeout);
        if (fd >= 0) {
            Socket back(fd);
            SocketStream<Socket> in(back);
            HeaderGetResult head = header_read(in, nullptr, {.side = 0, .name = r.host, .timeout_s = c->timeout});
            if (head.status == HeaderGetStatus::complete) c->response = http_header_parse_request(head.text, -1);
        }
    }
    c->server.reset();
}
