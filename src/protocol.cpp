// Opening the server side of a request: reuse an idle pooled connection when
// the request allows it, otherwise connect to the origin or the next hop.
#include "protocol.h"

#include <poll.h>

#include "http_header.h"
#include "log.h"
#include "main.h"
#include "network.h"
#include "process.h"
#include "relay.h"
#include "request.h"
#include "serverpool.h"
#include "socket.h"

namespace {

// Host and port under which the server connection is pooled.
void pool_target(const CONNECTION_T* c, std::string& host, int& port) {
    const HEADER& req = *c->request;
    if (c->forward_method == FM_HTTP) {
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
    if (!s) return false;
    struct pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
        c->server = std::move(s);
        c->flags |= RF_POOLED_SERVER;
        c->keepalive_server = 1;
        putlog(QLOG_DEBUG | QLOG_NETWORK, "reusing a %s socket from connection pool%s",
               is_private ? "private" : "common", "");
        return true;
    }
    net_linger_off(s->fd);
    putlog(QLOG_WARNING | QLOG_NETWORK, "server pool returned an unusable socket");
    return false;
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

    in_addr local = network_section ? network_section->interface_select(c) : in_addr{0};
    int fd;
    if (c->forward_method == FM_DIRECT) {
        fd = net_connect(req.host.c_str(), static_cast<int>(req.port), local, c->connect_timeout);
    } else {
        fd = net_connect(c->forward_host.c_str(), c->forward_port, local, c->connect_timeout);
        if (fd < 0 && c->forward_method == FM_HTTP)
            putlog(QLOG_ERROR | QLOG_NETWORK, "[IP:%s]connection to proxy server failed", c->ip.c_str());
    }
    if (fd < 0) return fd;
    c->server = std::make_unique<Socket>(fd);
    // SOCKS and CONNECT exchanges with a next hop, and opening SSL towards
    // the server, come with tunnelling and SSL inspection.
    if (global && global->server_pool && c->tunnel_id != POOL_COMMON) global->server_pool->CloseMyTunnel(c->tunnel_id);
    return fd;
}

int protocol_reconnect(CONNECTION_T* c) {
    c->server.reset();
    c->flags &= ~RF_POOLED_SERVER;
    if (c->client) c->client->Flush();
    return protocol_start(c);
}

int protocol_connect(CONNECTION_T* c) {
    // Tunnels through upstream HTTP or SOCKS proxies come with forwarding.
    static const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    c->client->Write(established, sizeof established - 1);
    c->client->Flush();
    c->client->protocols_done |= 0x1;
    c->flags |= RF_RESPONSE_SENT;
    c->entry.status = 200;
    long moved = net_proxy(c, -1);
    c->entry.size = static_cast<uint64_t>(moved > 0 ? moved : 0);
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    return 0;
}
