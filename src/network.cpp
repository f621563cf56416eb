// Endpoints: the table of listening sockets, accepting client connections
// into CONNECTION_T records, and closing them.
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "log.h"
#include "main.h"
#include "perflog.h"
#include "process.h"
#include "socket.h"
#include "request.h"

namespace {

struct ListenSlot {
    bool in_use = false;
    int fd = -1;
    int port = 0;
    std::string address;  // empty: all addresses
};
ListenSlot listen_table[MAX_LISTEN_SLOTS];
std::mutex listen_mutex;  // the signal thread closes while the acceptor polls

int listen_backlog() {
    int somaxconn = 25;
    std::ifstream f("/proc/sys/net/core/somaxconn");
    if (f) {
        if (f >> somaxconn)
            putlog(QLOG_NETWORK, "default system somaxconn: %d", somaxconn);
        else {
            somaxconn = 25;
            putlog(QLOG_ERROR | QLOG_NETWORK, "default system somaxconn: %d", somaxconn);
        }
    }
    int backlog = somaxconn < MAXTHREADS ? somaxconn : MAXTHREADS;
    putlog(QLOG_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

int get_int_opt(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

void set_int_opt(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

// Socket buffer sizes and the relay block size that follows from them.
void tune_buffers(int fd) {
    int rcv = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(QLOG_NETWORK, "System Default TCP Buffer size for client->quillrook->website %d bytes", rcv);
    if (rcv) BLOCKSIZE = rcv;
    int snd = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(QLOG_NETWORK, "System Default TCP Buffer size for client<-quillrook<-website %d bytes ", snd);
    if (snd > BLOCKSIZE) BLOCKSIZE = snd;
    // Linux doubles what is asked for. A size of 0 leaves autotuning on.
    if (RCV_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
        int granted = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(QLOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]", RCV_BUF, granted);
        if (granted > BLOCKSIZE) BLOCKSIZE = granted;
    }
    if (SND_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
        int granted = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(QLOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]", SND_BUF, granted);
        if (granted > BLOCKSIZE) BLOCKSIZE = granted;
    }
    putlog(QLOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);
}

void tune_keepalive(int fd) {
    putlog(QLOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(QLOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(QLOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(QLOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(QLOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(QLOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

std::string address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// Builds the connection record for an accepted descriptor; closes the
// descriptor when either address cannot be determined.
CONNECTION_T* connection_for(int fd, const sockaddr_in& peer, int port) {
    std::string ip = address_text(peer);
    if (ip.empty()) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "client ip identification failed");
        close(fd);
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
               errno, strerror(errno), "net_accept");
        close(fd);
        return nullptr;
    }
    std::string iface = address_text(local);
    if (iface.empty()) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "interface ip identification failed");
        close(fd);
        return nullptr;
    }
    CONNECTION_T* c = connection_new();
    c->client = std::make_unique<Socket>(fd);
    c->port = port;
    c->ip = ip;
    c->entry.client = ip;
    c->interface = iface;
    c->entry.interface = iface;
    c->entry.port = std::to_string(port);
    return c;
}

}  // namespace

void net_init() {
    std::lock_guard guard(listen_mutex);
    for (auto& slot : listen_table) slot = ListenSlot{};
}

int net_listen(int port, const char* address) {
    const char* shown = address && *address ? address : "0.0.0.0";
    int backlog = listen_backlog();
    std::lock_guard guard(listen_mutex);
    int slot = -1;
    for (int i = 0; i < MAX_LISTEN_SLOTS && slot < 0; ++i)
        if (!listen_table[i].in_use) slot = i;
    int fd = slot < 0 ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        tune_buffers(fd);
        tune_keepalive(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = !(address && *address) || inet_pton(AF_INET, address, &addr.sin_addr) == 1;
        if (ok && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, backlog) == 0) {
            listen_table[slot] = ListenSlot{true, fd, port, address ? address : ""};
            putlog(QLOG_NETWORK, "listening on %s:%d", shown, port);
            return slot;
        }
        close(fd);
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, "failed to bind to %s:%d", shown, port);
    return -1;
}

void net_listen_closeall() {
    std::lock_guard guard(listen_mutex);
    for (auto& slot : listen_table) {
        // shutdown wakes an acceptor blocked in poll on this descriptor
        if (slot.in_use) {
            shutdown(slot.fd, SHUT_RDWR);
            close(slot.fd);
        }
        slot = ListenSlot{};
    }
}

CONNECTION_T* net_accept(int timeout_s) {
    struct pollfd fds[MAX_LISTEN_SLOTS];
    int slots[MAX_LISTEN_SLOTS];
    int ports[MAX_LISTEN_SLOTS];
    int n = 0;
    {
        std::lock_guard guard(listen_mutex);
        for (int i = 0; i < MAX_LISTEN_SLOTS; ++i) {
            if (!listen_table[i].in_use) continue;
            fds[n] = {listen_table[i].fd, POLLIN, 0};
            slots[n] = i;
            ports[n] = listen_table[i].port;
            ++n;
        }
    }
    if (n == 0) {
        // Nothing to accept on (all closed by a signal): do not spin.
        poll(nullptr, 0, timeout_s < 0 ? 1000 : timeout_s * 1000);
        return nullptr;
    }
    if (poll(fds, n, timeout_s < 0 ? -1 : timeout_s * 1000) <= 0) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOTSOCK)
                putlog(QLOG_ERROR | QLOG_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection",
                       errno, strerror(errno), "net_accept");
            continue;
        }
        (void)slots[i];
        if (CONNECTION_T* c = connection_for(fd, peer, ports[i])) return c;
    }
    return nullptr;
}

void net_close(CONNECTION_T* connection) {
    perf_count_closed();
    if (!connection) return;
    putlog(QLOG_NETWORK, "%s %s client disconnected after making %d requests", connection->ip.c_str(),
           (connection->conn_flags & CF_SECURED) ? "secured" : "normal", static_cast<int>(connection->requests));
    connection->client.reset();
    connection_free(connection);
}

int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int net_get_error(int fd, const char* where, int line) {
    if (fd < 1) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    int rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (rc != 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s:%d [%s]", where, line, strerror(errno));
        return rc;
    }
    if (err) putlog(QLOG_ERROR | QLOG_NETWORK, "%s:%d [%s]", where, line, strerror(err));
    return err;
}

// ---- the network section ----

NetworkSection* network_section = nullptr;

NetworkSection::NetworkSection() : Section("network", SECTION_LOCK_RW) { network_section = this; }

void NetworkSection::update() {
    listens.clear();
    interfaces.clear();
    if (subsections.size() > 0)
        for (const Item& item : subsections[0].items)
            listens.push_back({item.fields[0].int_value != 0, item.fields[2].int_value, item.fields[3].string_value});
    if (subsections.size() > 1)
        for (const Item& item : subsections[1].items)
            interfaces.push_back({item.fields[0].int_value != 0,
                                  std::vector<std::string>(item.fields[2].string_list.begin(),
                                                           item.fields[2].string_list.end()),
                                  item.fields[3].string_value});
}

void NetworkSection::check() {
    SectionReadLock hold(*this);
    for (const Listen& l : listens)
        if (l.enabled && l.port != -1) net_listen(l.port, l.address.empty() ? nullptr : l.address.c_str());
}
