// Endpoints: the table of listening sockets, accepting client connections
// into CONNECTION_T records and closing them, outgoing connections, the
// DNS cache and the socket-option helpers the relays use.
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "connection.h"
#include "globals.h"
#include "hash.h"
#include "io_wait.h"
#include "log.h"
#include "misc.h"
#include "offload.h"
#include "perflog.h"
#include "privsep.h"
#include "socket.h"
#include "stats.h"

namespace {

struct ListenSlot {
    bool in_use = false;
    int fd = -1;
    int port = 0;
    std::string address;  // empty: all addresses
};
ListenSlot listen_table[MAX_LISTEN_SLOTS];
std::mutex listen_mutex;  // the signal thread closes while the acceptor polls
// Counts changes of the table (under listen_mutex). The acceptor accepts
// only from the table it polled: a descriptor number closed meanwhile may
// already name another file.
unsigned listen_generation = 0;
// Wakes the acceptor when the table changes: closing a descriptor does not
// end a poll on it in another thread.
int listen_wake_fd = -1;

// Called with listen_mutex held.
void listen_table_changed() {
    ++listen_generation;
    if (listen_wake_fd >= 0 && eventfd_write(listen_wake_fd, 1) != 0) {}
}

int listen_backlog() {
    int somaxconn = 25;
    std::ifstream f("/proc/sys/net/core/somaxconn");
    if (f) {
        if (f >> somaxconn)
            putlog(QLOG_DEBUG | QLOG_NETWORK, "default system somaxconn: %d", somaxconn);
        else {
            somaxconn = 25;
            putlog(QLOG_ERROR | QLOG_NETWORK, "default system somaxconn: %d", somaxconn);
        }
    }
    int backlog = somaxconn < MAXTHREADS ? somaxconn : MAXTHREADS;
    putlog(QLOG_DEBUG | QLOG_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

int get_int_opt(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

void set_int_opt(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

// Socket buffer sizes and the relay block size that follows from them. The
// tuning details are debug lines, so that a default start stays quiet.
void tune_buffers(int fd) {
    int rcv = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "System Default TCP Buffer size for client->quillrook->website %d bytes", rcv);
    if (rcv) BLOCKSIZE = rcv;
    int snd = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "System Default TCP Buffer size for client<-quillrook<-website %d bytes ", snd);
    if (snd > BLOCKSIZE) BLOCKSIZE = snd;
    // Linux doubles what is asked for. A size of 0 leaves autotuning on.
    if (RCV_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
        int granted = get_int_opt(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               RCV_BUF, granted);
        if (granted > BLOCKSIZE) BLOCKSIZE = granted;
    }
    if (SND_BUF > 0) {
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
        int granted = get_int_opt(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               SND_BUF, granted);
        if (granted > BLOCKSIZE) BLOCKSIZE = granted;
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);
}

void tune_keepalive(int fd) {
    putlog(QLOG_DEBUG | QLOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(QLOG_DEBUG | QLOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(QLOG_DEBUG | QLOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
               get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
               get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
               get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

// accept4 so that the descriptor is close-on-exec from the start (a worker
// may be starting a program at this moment); like s_accept it frees pooled
// connections and retries once when descriptors run out.
int accept_cloexec(int listener, sockaddr_storage* peer, socklen_t* len) {
    const socklen_t given = *len;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(peer), len, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        fd_failure();
        *len = given;
        fd = accept4(listener, reinterpret_cast<sockaddr*>(peer), len, SOCK_CLOEXEC);
    }
    return fd;
}

// Descriptors kept free for what the clients already accepted need: each
// proxied request holds a server connection beside its client one, and
// files, pipes and pooled connections come on top.
int descriptor_reserve(rlim_t limit) {
    return static_cast<int>(std::max<rlim_t>(16, limit / 2));
}

// Whether taking one more client would eat into the reserve. The lowest
// free descriptor number is how many are in use below it, which is what
// the next accept or socket would get.
bool descriptors_short(int open_fd) {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    const int lowest_free = fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0) return true;
    close(lowest_free);
    return static_cast<rlim_t>(lowest_free) + descriptor_reserve(rl.rlim_cur) >= rl.rlim_cur;
}

// Clients are left in the kernel's backlog while descriptors are short:
// said when it starts, every LOG_INTERVAL_S while it lasts, and once it has
// not recurred for LOG_INTERVAL_S, each time with how often it held back.
class AcceptPause {
public:
    void note_short() {
        const time_t now = time(nullptr);
        ++held_;
        last_short_ = now;
        if (!reported_) {
            reported_ = true;
            logged_ = now;
            putlog(QLOG_ERROR | QLOG_NETWORK,
                   "descriptors short: new clients wait in the listen queue until some are free");
        } else if (now - logged_ >= LOG_INTERVAL_S) {
            logged_ = now;
            putlog(QLOG_ERROR | QLOG_NETWORK, "descriptors still short: accepting held back %lu times",
                   static_cast<unsigned long>(held_));
        }
    }
    void note_fine() {
        if (!reported_ || time(nullptr) - last_short_ < LOG_INTERVAL_S) return;
        reported_ = false;
        putlog(QLOG_ADVICE | QLOG_NETWORK, "descriptors free again: accepting (held back %lu times)",
               static_cast<unsigned long>(held_));
        held_ = 0;
    }

private:
    static constexpr time_t LOG_INTERVAL_S = 10;
    bool reported_ = false;
    time_t logged_ = 0, last_short_ = 0;
    unsigned long held_ = 0;
};

AcceptPause accept_pause;  // only the acceptor thread uses it

// How long the acceptor waits before it looks at the descriptors again.
constexpr int SHORT_RETRY_MS = 50;

// An endpoint's address as rules and logs name it: IPv6 without brackets,
// an IPv4-mapped one as its IPv4 address.
std::string address_text(const sockaddr_storage& addr) {
    std::optional<IpAddress> a = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&addr));
    return a ? ip_text(ip_unmapped(*a)) : std::string();
}

// The accepted client of a descriptor; closes the descriptor when either
// address cannot be determined.
std::optional<AcceptedClient> accepted_client(int fd, const sockaddr_storage& peer, int port) {
    std::string ip = address_text(peer);
    if (ip.empty()) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "client ip identification failed");
        close(fd);
        return std::nullopt;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
               errno, strerror(errno), "net_accept");
        close(fd);
        return std::nullopt;
    }
    std::string iface = address_text(local);
    if (iface.empty()) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "interface ip identification failed");
        close(fd);
        return std::nullopt;
    }
    AcceptedClient client;
    client.socket = std::make_unique<Socket>(fd);
    client.socket->peer = SOCK_PEER_CLIENT;
    client.port = port;
    client.ip = std::move(ip);
    client.interface = std::move(iface);
    return client;
}

// The address a listener binds: all IPv4 addresses when none is given.
std::optional<IpAddress> listen_address(const char* address) {
    if (address == nullptr || *address == '\0') return IpAddress{};
    return ip_parse(address);
}

}  // namespace

std::string listen_shown(const char* address) {
    std::optional<IpAddress> a = listen_address(address);
    return a ? ip_host_text(*a) : std::string(address);
}

namespace {

// The options of a listening socket that may follow the bind: accepted
// clients inherit them.
void listener_tune(int fd) {
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    tune_buffers(fd);
    tune_keepalive(fd);
}

// Options, bind and listen on a fresh socket; the reason of a failure, or
// an empty text.
std::string open_listener(int fd, int port, const IpAddress& address, int backlog) {
    set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // "[::]" takes IPv6 only, so that "0.0.0.0" on the same port can be
    // listed beside it.
    if (address.v6()) set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    listener_tune(fd);
    if (port < 1 || port > 65535) return "port out of range";
    sockaddr_storage addr{};
    const socklen_t len = ip_sockaddr(address, port, &addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return strerror(errno);
    if (listen(fd, backlog) != 0) return strerror(errno);
    return {};
}

// A listening socket, from the privileged helper when there is one (it
// may bind any port, the daemon may not); -1 with the reason otherwise.
int listener_open(int port, const IpAddress& address, int backlog, std::string& why) {
    if (!privsep_active()) {
        const int fd = s_socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = strerror(errno);
            return -1;
        }
        why = open_listener(fd, port, address, backlog);
        if (why.empty()) return fd;
        close(fd);
        return -1;
    }
    if (port < 1 || port > 65535) {
        why = "port out of range";
        return -1;
    }
    PrivsepBind request;
    request.family = address.family;
    memcpy(request.address, address.bytes.data(), sizeof request.address);
    request.port = static_cast<uint16_t>(port);
    request.backlog = static_cast<uint32_t>(std::clamp(backlog, 1, 65535));
    int error = 0;
    const int fd = privsep_bind(request, &error);
    if (fd < 0) {
        why = strerror(error);
        return -1;
    }
    listener_tune(fd);
    return fd;
}

}  // namespace

void net_init() {
    std::lock_guard guard(listen_mutex);
    for (auto& slot : listen_table) slot = ListenSlot{};
    if (listen_wake_fd < 0) listen_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listen_wake_fd < 0)
        putlog(QLOG_ERROR | QLOG_NETWORK, "[system: eventfd:%d:%s], in %s, listener changes wait for a client",
               errno, strerror(errno), "net_init");
}

int net_listen(int port, const char* address, std::string* reason) {
    const std::string shown_text = listen_shown(address);
    const char* shown = shown_text.c_str();
    const std::optional<IpAddress> bound = listen_address(address);
    int backlog = listen_backlog();
    std::lock_guard guard(listen_mutex);
    // Listening there already (opened again after HUP, or a retry): done.
    const std::string wanted = address ? address : "";
    for (int i = 0; i < MAX_LISTEN_SLOTS; ++i)
        if (listen_table[i].in_use && listen_table[i].port == port && listen_table[i].address == wanted) return i;
    int slot = -1;
    for (int i = 0; i < MAX_LISTEN_SLOTS && slot < 0; ++i)
        if (!listen_table[i].in_use) slot = i;
    std::string why;
    if (slot < 0) {
        why = "all " + std::to_string(MAX_LISTEN_SLOTS) + " listening slots in use";
    } else if (!bound) {
        why = "not an IP address";
    } else if (const int fd = listener_open(port, *bound, backlog, why); fd >= 0) {
        listen_table[slot] = ListenSlot{true, fd, port, address ? address : ""};
        listen_table_changed();
        putlog(QLOG_NETWORK, "listening on %s:%d", shown, port);
        return slot;
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, "failed to bind to %s:%d: %s", shown, port, why.c_str());
    if (reason) *reason = why;
    return -1;
}

int net_listen(int port, const char* address) { return net_listen(port, address, nullptr); }

int net_listen_count() {
    std::lock_guard guard(listen_mutex);
    return static_cast<int>(std::count_if(std::begin(listen_table), std::end(listen_table),
                                          [](const ListenSlot& slot) { return slot.in_use; }));
}

bool net_listening_on_port(int port) {
    std::lock_guard guard(listen_mutex);
    return std::any_of(std::begin(listen_table), std::end(listen_table),
                       [port](const ListenSlot& slot) { return slot.in_use && slot.port == port; });
}

std::vector<ListenEndpoint> net_listening() {
    std::lock_guard guard(listen_mutex);
    std::vector<ListenEndpoint> open;
    for (const ListenSlot& slot : listen_table)
        if (slot.in_use) open.push_back({slot.port, slot.address});
    return open;
}

bool net_listen_close(const ListenEndpoint& endpoint) {
    std::lock_guard guard(listen_mutex);
    for (ListenSlot& slot : listen_table) {
        if (!slot.in_use || slot.port != endpoint.port || slot.address != endpoint.address) continue;
        shutdown(slot.fd, SHUT_RDWR);
        close(slot.fd);
        slot = ListenSlot{};
        listen_table_changed();
        putlog(QLOG_NETWORK, "no longer listening on %s:%d", listen_shown(endpoint.address.c_str()).c_str(),
               endpoint.port);
        return true;
    }
    return false;
}

std::vector<IpAddress> net_listen_addresses() {
    std::lock_guard guard(listen_mutex);
    std::vector<IpAddress> addresses;
    for (const ListenSlot& slot : listen_table) {
        if (!slot.in_use) continue;
        std::optional<IpAddress> bound = listen_address(slot.address.c_str());
        if (bound && std::find(addresses.begin(), addresses.end(), *bound) == addresses.end())
            addresses.push_back(*bound);
    }
    return addresses;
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
    listen_table_changed();
}

namespace {

// The listening descriptors to poll now, the wake descriptor last.
struct ListenPoll {
    struct pollfd fds[MAX_LISTEN_SLOTS + 1];
    int ports[MAX_LISTEN_SLOTS];
    int count = 0;  // listeners, without the wake descriptor
    unsigned generation = 0;
};

ListenPoll listen_poll_set() {
    ListenPoll set;
    std::lock_guard guard(listen_mutex);
    for (const ListenSlot& slot : listen_table) {
        if (!slot.in_use) continue;
        set.fds[set.count] = {slot.fd, POLLIN, 0};
        set.ports[set.count] = slot.port;
        ++set.count;
    }
    set.generation = listen_generation;
    return set;
}

// Accepts from the listeners poll found ready, unless the table changed
// since it was read; the first client whose addresses are known, or none.
std::optional<AcceptedClient> accept_ready(const ListenPoll& set) {
    for (int i = 0; i < set.count; ++i) {
        if (!(set.fds[i].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd;
        {
            std::lock_guard guard(listen_mutex);
            if (listen_generation != set.generation) return std::nullopt;
            fd = accept_cloexec(set.fds[i].fd, &peer, &len);
        }
        if (fd < 0) {
            if (errno != ENOTSOCK)
                putlog(QLOG_ERROR | QLOG_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection",
                       errno, strerror(errno), "net_accept");
            continue;
        }
        if (std::optional<AcceptedClient> client = accepted_client(fd, peer, set.ports[i])) return client;
    }
    return std::nullopt;
}

}  // namespace

std::optional<AcceptedClient> net_accept(int timeout_s) {
    ListenPoll set = listen_poll_set();
    int polled = set.count;
    if (listen_wake_fd >= 0) set.fds[polled++] = {listen_wake_fd, POLLIN, 0};
    if (polled == 0) {
        // Nothing to accept on and nothing to wake us: do not spin.
        io_sleep_until(io_deadline_ms(timeout_s < 0 ? 1000 : timeout_s * 1000));
        return std::nullopt;
    }
    if (io_wait(set.fds, static_cast<nfds_t>(polled), io_deadline_ms(timeout_s < 0 ? -1 : timeout_s * 1000)) <= 0)
        return std::nullopt;
    if (listen_wake_fd >= 0 && (set.fds[set.count].revents & POLLIN)) {
        eventfd_t drained;
        if (eventfd_read(listen_wake_fd, &drained) != 0) {}
        return std::nullopt;  // the table changed: poll the new one
    }
    // An accepted client that then cannot reach its server would only get
    // an error: while descriptors are short it waits in the backlog.
    if (descriptors_short(set.fds[0].fd)) {
        accept_pause.note_short();
        io_sleep_until(io_deadline_ms(SHORT_RETRY_MS));
        return std::nullopt;
    }
    accept_pause.note_fine();
    return accept_ready(set);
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

// ---- socket options ----

int net_set_cork(int fd, bool on) {
    if (fd < 1) return -1;
    const int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) != 0) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, "[socket TCP_CORK retune] %s", strerror(err));
        return -err;
    }
    return 0;
}

int net_get_sock_type(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, "getsockopt %s", strerror(err));
        return -err;
    }
    return type;
}

int set_nodelay(int fd, bool on) {
    if (fd < 1) return 0;
    const int value = on ? 1 : 0;
    // Sockets without a TCP level (local or datagram ones in tests and tools)
    // refuse the option; asking for the socket type first cost a system call
    // on every switch.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0 && errno != EOPNOTSUPP &&
        errno != ENOPROTOOPT && errno != ENOTSOCK) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, "[socket TCP_NODELAY retune] %s", strerror(err));
        return -err;
    }
    return 0;
}

int net_linger_off(int fd) {
    const linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return -errno;
    const int zero = 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof zero) != 0) return -errno;
    return 0;
}

int net_blocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    const int wanted = flags < 0 ? flags : on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (flags < 0 || (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0)) {
        const int err = errno;
        putlog(QLOG_ERROR, "%s %d: %s", "net_blocking", fd, strerror(err));
        return err;
    }
    return 0;
}

namespace {

int queue_bytes(int fd, unsigned long& n, unsigned long request, const char* what) {
    n = 0;
    if (fd < 1) return -1;
    int count = 0;
    if (ioctl(fd, request, &count) < 0) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, what, err, strerror(err));
        return -err;
    }
    n = static_cast<unsigned long>(count);
    return n > 0 ? 1 : 0;
}

}  // namespace

int net_get_unread(int fd, unsigned long& n) {
    return queue_bytes(fd, n, FIONREAD, "failed to get unread data:[%d: %s]");
}

int net_get_unsent(int fd, unsigned long& n) {
    return queue_bytes(fd, n, TIOCOUTQ, "failed to get unsent data:[%d: %s]");
}

// ---- name resolution ----

namespace {

// Both families, in the order getaddrinfo sorts them (RFC 6724), each
// address once. No AI_ADDRCONFIG: it counts no loopback address, so a
// gateway whose only IPv6 is ::1 would lose AAAA answers; an address that
// cannot be reached fails at once and the next one is tried.
bool system_resolver(const char* host, std::vector<IpAddress>* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // The look-up blocks inside the library: off the loop while a fiber waits.
    const int rc = offload([&] { return getaddrinfo(host, nullptr, &hints, &result); });
    if (rc != 0 || result == nullptr) return false;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        std::optional<IpAddress> a = ip_from_sockaddr(ai->ai_addr);
        if (a && std::find(out->begin(), out->end(), *a) == out->end()) out->push_back(*a);
    }
    freeaddrinfo(result);
    return !out->empty();
}

time_t system_clock() { return time(nullptr); }

std::atomic<DnsResolver> dns_resolver{system_resolver};
std::atomic<DnsClock> dns_clock{system_clock};
size_t dns_entries = 0;  // entries in global->dns_cache; under global->dns_lock

HASH_TABLE* dns_table() { return global != nullptr ? global->dns_cache : nullptr; }

std::unique_ptr<HOSTENT> hostent_of(std::vector<IpAddress> addresses) {
    auto h = std::make_unique<HOSTENT>();
    h->addresses = std::move(addresses);
    return h;
}

// Makes room for one entry in a full cache: expired entries first, then the
// oldest of the bucket the new key falls in. False when no room was made.
bool dns_make_room(HASH_TABLE* t, const std::string& key, time_t now) {
    if (dns_entries < DNS_CACHE_MAX) return true;
    const int expired = hash_expire(t, DNS_CACHE_TTL, now);
    dns_entries -= std::min(dns_entries, static_cast<size_t>(expired));
    if (dns_entries < DNS_CACHE_MAX) return true;
    auto& bucket = t->buckets[static_cast<size_t>(hash_key(t->size, key))];
    if (bucket.empty()) return false;
    bucket.pop_front();
    --dns_entries;
    return true;
}

// The cache holds a name's addresses as one text, separated by blanks.
std::string addresses_text(const std::vector<IpAddress>& addresses) {
    std::string text;
    for (const IpAddress& a : addresses) {
        if (!text.empty()) text += ' ';
        text += ip_text(a);
    }
    return text;
}

std::vector<IpAddress> addresses_of(std::string_view text) {
    std::vector<IpAddress> addresses;
    for (const std::string& word : string_break(text, ' '))
        if (std::optional<IpAddress> a = ip_parse(word)) addresses.push_back(*a);
    return addresses;
}

}  // namespace

void net_dns_set_resolver(DnsResolver resolver) { dns_resolver = resolver ? resolver : system_resolver; }
void net_dns_set_clock(DnsClock clock) { dns_clock = clock ? clock : system_clock; }

void dnscache_create() {
    if (global == nullptr) return;
    pthread_mutex_lock(&global->dns_lock);
    if (global->dns_cache == nullptr) {
        // Lives for the process, like every member of global.
        global->dns_cache = hash_create(DNS_CACHE_BUCKETS).release();
        dns_entries = 0;
    }
    pthread_mutex_unlock(&global->dns_lock);
}

size_t dnscache_count() {
    if (dns_table() == nullptr) return 0;
    pthread_mutex_lock(&global->dns_lock);
    const size_t n = dns_entries;
    pthread_mutex_unlock(&global->dns_lock);
    return n;
}

std::unique_ptr<HOSTENT> net_dns(const char* host) {
    if (host == nullptr || *host == '\0') return nullptr;
    if (isip(host) || strchr(host, ':') != nullptr) {
        std::optional<IpAddress> a = ip_parse(host);
        if (!a) return nullptr;
        return hostent_of({*a});
    }
    const size_t length = strlen(host);
    // A longer key would be cut and could alias another name's entry.
    if (length > DNS_NAME_MAX) {
        putlog(QLOG_ERROR, "DNS: failed: %s", host);
        perf_dns_fail();
        return nullptr;
    }
    std::string key(host, length);
    string_tolower(key);
    const time_t asked = dns_clock.load()();

    HASH_TABLE* t = dns_table();
    if (t != nullptr) {
        pthread_mutex_lock(&global->dns_lock);
        if (HASH_ENTRY* e = hash_search(t, key.c_str())) {
            if (e->stamp + DNS_CACHE_TTL >= asked) {
                const std::string text = *static_cast<std::string*>(e->value.get());
                pthread_mutex_unlock(&global->dns_lock);
                stats_count("DNS cache", "hit");
                perf_dns_hit();
                putlog(QLOG_DEBUG | QLOG_NETWORK, "DNS: cache: hit: %s -> %s", key.c_str(), text.c_str());
                return hostent_of(addresses_of(text));
            }
            hash_purge(t, key.c_str());
            --dns_entries;
        }
        pthread_mutex_unlock(&global->dns_lock);
    }

    // The lock is not held while the resolver waits on the network.
    std::vector<IpAddress> addresses;
    if (!dns_resolver.load()(host, &addresses) || addresses.empty()) {
        perf_dns_fail();
        putlog(QLOG_ERROR, "DNS: failed: %s", host);
        return nullptr;
    }
    const std::string text = addresses_text(addresses);
    if (t != nullptr) {
        pthread_mutex_lock(&global->dns_lock);
        // A lookup that finished first keeps its entry.
        if (hash_search(t, key.c_str()) == nullptr && dns_make_room(t, key, asked)) {
            HASH_ENTRY* e = hash_insert(t, key.c_str(), std::make_shared<std::string>(text));
            e->stamp = asked;
            ++dns_entries;
        }
        pthread_mutex_unlock(&global->dns_lock);
        stats_count("DNS cache", "miss");
        perf_dns_miss();
        putlog(QLOG_DEBUG | QLOG_NETWORK, "DNS: cache: insert: %s -> %s", key.c_str(), text.c_str());
    }
    return hostent_of(std::move(addresses));
}

std::optional<IpAddress> HOSTENT::first_v4() const {
    for (const IpAddress& a : addresses)
        if (!ip_unmapped(a).v6()) return ip_unmapped(a);
    return std::nullopt;
}

void net_dns_purge(const char* host) {
    if (host == nullptr || *host == '\0' || isip(host) || strchr(host, ':') != nullptr) return;
    HASH_TABLE* t = dns_table();
    if (t == nullptr) return;
    putlog(QLOG_NETWORK, "purged dns: %s", host);
    std::string key(host, strnlen(host, DNS_NAME_MAX));
    string_tolower(key);
    pthread_mutex_lock(&global->dns_lock);
    if (hash_search(t, key.c_str()) != nullptr) {
        hash_purge(t, key.c_str());
        --dns_entries;
    }
    pthread_mutex_unlock(&global->dns_lock);
}

void dnscache_clean(void*) {
    HASH_TABLE* t = dns_table();
    if (t == nullptr) return;
    const time_t now = dns_clock.load()();
    pthread_mutex_lock(&global->dns_lock);
    const int removed = hash_expire(t, DNS_CACHE_TTL, now);
    dns_entries -= std::min(dns_entries, static_cast<size_t>(removed));
    pthread_mutex_unlock(&global->dns_lock);
}

// ---- outgoing connections ----

namespace {

void outgoing_options(int fd) {
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Linux doubles what is asked for; 0 or less leaves autotuning on.
    if (RCV_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
    if (TCP_KEEPIDLE_TIME > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    if (TCP_KEEPINTVL_TIME > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    if (TCP_KEEPCNT_COUNTS > 0) set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
}

// The order of attempts (RFC 8305): the resolver's, with the families
// taking turns from the family of its first address.
std::vector<IpAddress> attempt_order(const std::vector<IpAddress>& addresses) {
    std::vector<IpAddress> first, second;
    for (const IpAddress& a : addresses)
        (a.family == addresses.front().family ? first : second).push_back(a);
    std::vector<IpAddress> order;
    for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < second.size()) order.push_back(second[i]);
    }
    return order;
}

// Starts a non-blocking connect to one address. The descriptor (connected
// or in progress) with *done telling which, or -1 when the attempt failed
// at once.
int attempt_start(const IpAddress& to, int port, const std::optional<IpAddress>& local, const char* host,
                  bool* done) {
    const int fd = s_socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    outgoing_options(fd);
    // An outgoing address binds connections of its own family; the others
    // leave unbound, as they were meant to, without a line.
    if (local && !ip_unspecified(*local) && local->family == to.family) {
        sockaddr_storage from{};
        const socklen_t len = ip_sockaddr(*local, 0, &from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0)
            putlog(QLOG_ERROR | QLOG_NETWORK, "failed to bind on %s for outgoing connection", ip_text(*local).c_str());
    }
    net_blocking(fd, false);
    sockaddr_storage addr{};
    const socklen_t len = ip_sockaddr(to, port, &addr);
    *done = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (*done) return fd;
    const int err = errno;
    if (err == EINPROGRESS) {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s %s:%d %s", "net_connect", host, port, strerror(err));
        return fd;
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, "%s %s:%d %s", "net_connect", host, port, strerror(err));
    close(fd);
    return -1;
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Connection attempts to the addresses in order, a new one starting when
// the last has waited HAPPY_EYEBALLS_DELAY_MS or failed; the first to
// connect wins and the others are closed. -1 when all failed or the time
// ran out.
int connect_race(const std::vector<IpAddress>& order, const char* host, int port,
                 const std::optional<IpAddress>& local, int timeout_s) {
    const long long deadline = timeout_s < 0 ? -1 : now_ms() + static_cast<long long>(timeout_s) * 1000;
    std::vector<pollfd> pending;
    std::vector<IpAddress> pending_to;  // the address of each pending attempt
    size_t next = 0;
    long long next_start = 0;
    int winner = -1;
    while (winner < 0) {
        const long long now = now_ms();
        if (deadline >= 0 && now >= deadline) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: %s:%d poll[%d]: %s", "net_connect", host, port, 0, "timed out");
            break;
        }
        if (next < order.size() && (pending.empty() || now >= next_start)) {
            bool done = false;
            const IpAddress& to = order[next++];
            const int fd = attempt_start(to, port, local, host, &done);
            if (fd >= 0 && done) {
                winner = fd;
            } else if (fd >= 0) {
                pending.push_back({fd, POLLOUT, 0});
                pending_to.push_back(to);
            }
            next_start = now + HAPPY_EYEBALLS_DELAY_MS;
            continue;
        }
        if (pending.empty()) break;
        long long wait = deadline < 0 ? -1 : deadline - now;
        if (next < order.size()) wait = wait < 0 ? next_start - now : std::min(wait, next_start - now);
        const int rc = io_wait(pending.data(), pending.size(), io_deadline_ms(std::max(0LL, wait)));
        if (rc < 0 && errno != EINTR) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: %s:%d poll[%d]: %s", "net_connect", host, port, rc, strerror(errno));
            break;
        }
        for (size_t i = 0; i < pending.size() && winner < 0 && rc > 0;) {
            if (pending[i].revents == 0) {
                ++i;
                continue;
            }
            const int fd = pending[i].fd;
            const IpAddress to = pending_to[i];
            pending.erase(pending.begin() + static_cast<long>(i));
            pending_to.erase(pending_to.begin() + static_cast<long>(i));
            if (net_get_error(fd, "net_connect", __LINE__) == 0) {
                winner = fd;
            } else {
                putlog(QLOG_NETWORK, "%s: %s:%d: address %s failed", "net_connect", host, port, ip_text(to).c_str());
                close(fd);
                next_start = 0;  // a refusal starts the next attempt at once
            }
        }
    }
    for (const pollfd& p : pending) close(p.fd);
    return winner;
}

// Drops the unspecified addresses of a client's destination; false when
// none is left.
bool destination_addresses(const char* host, std::vector<IpAddress>& addresses) {
    std::erase_if(addresses, ip_unspecified);
    if (!addresses.empty()) return true;
    putlog(QLOG_SECURITY | QLOG_NETWORK, "%s: %s resolves to the unspecified address", "net_connect", host);
    return false;
}

int connect_attempt(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s,
                    bool destination) {
    if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) return NET_CONNECT_BAD_ARGS;
    std::unique_ptr<HOSTENT> address = net_dns(host);
    if (!address) {
        stats_count("network", "DNS failures");
        return NET_CONNECT_NO_DNS;
    }
    if (destination && !destination_addresses(host, address->addresses)) return NET_CONNECT_UNSPECIFIED;
    const int fd = connect_race(attempt_order(address->addresses), host, port, local, timeout_s);
    if (fd < 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: failed to %s:%d", "net_connect", host, port);
        return NET_CONNECT_FAILED;
    }
    net_blocking(fd, true);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd, host, port);
    stats_count("network", "successful connections");
    perf_new_connection();
    return fd;
}

int connect_counted(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s,
                    bool destination) {
    const int fd = connect_attempt(host, port, local, timeout_s, destination);
    if (fd < 0) {
        net_dns_purge(host);
        stats_count("network", "failed connections");
        perf_connection_fail();
    }
    return fd;
}

}  // namespace

int net_connect(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s) {
    return connect_counted(host, port, local, timeout_s, false);
}

int net_connect_destination(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s) {
    return connect_counted(host, port, local, timeout_s, true);
}

int net_connect(const char* host, int port, int timeout_s) {
    return net_connect(host, port, std::nullopt, timeout_s);
}

int net_connect(const char* host, int port) { return net_connect(host, port, -1); }
