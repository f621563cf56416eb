// The server pool: idle server connections, their look-up by key and their
// expiry. Sockets leaving the pool are closed after the mutex is released,
// so a slow TLS shutdown never holds up other workers.
#include "serverpool.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <ctime>

#include "globals.h"
#include "io_wait.h"
#include "log.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"

namespace {

constexpr int DEFAULT_POOL_SIZE = 20;
constexpr int DEFAULT_POOL_TIMEOUT = 60;
constexpr int CLEAN_INTERVAL_S = 10;

// Monotonic seconds, so entry ages and time-outs do not jump when the wall clock is set.
int64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Equal lengths are required first, because strncasecmp compares only a.size() bytes.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

const char* privacy(int secureid) { return secureid == POOL_COMMON ? "common" : "private"; }

const char* text_or_empty(const std::optional<std::string>& text) { return text ? text->c_str() : ""; }

}  // namespace

// The owner must match exactly, so a private connection is found only under its own tunnel id, and
// a shared one only under POOL_COMMON.
bool ServerKey::Matches(const ServerKey& wanted) const {
    if (secureid != wanted.secureid || port != wanted.port) return false;
    // Credentials must agree in presence as well as in value.
    if (user.has_value() != wanted.user.has_value()) return false;
    if (user && !equal_nocase(*user, *wanted.user)) return false;
    if (password.has_value() != wanted.password.has_value()) return false;
    if (password && *password != *wanted.password) return false;
    return equal_nocase(proto, wanted.proto) && equal_nocase(host, wanted.host);
}

bool serverpool_socket_stale(Socket& socket) {
    if (socket.fd < 0 || socket.closed || socket.HasBuffered()) return true;
    // An idle connection has nothing to say: any input, hang-up or error
    // means the server answered out of turn or went away.
    struct pollfd p = {socket.fd, POLLIN | POLLRDHUP, 0};
    int rc;
    // A zero deadline makes this a check that does not block. It is retried on EINTR; any other
    // error (rc < 0) reports stale, as does any ready event.
    do rc = io_wait(&p, 1, io_deadline_ms(0));
    while (rc < 0 && errno == EINTR);
    return rc != 0;
}

// The getters are stored, not called. max_size_ starts at 20 and is refreshed from poolsize_ by
// each clean-up, and by Add when the pool is full.
ServerPool::ServerPool(SettingFn poolsize, SettingFn pooltimeout, ClockFn clock)
    : max_size_(DEFAULT_POOL_SIZE), poolsize_(poolsize), pooltimeout_(pooltimeout),
      clock_(clock ? clock : monotonic_seconds) {}

ServerPool::~ServerPool() {
    Clean(1);
    // Private connections outlive Clean; the pool's end is theirs too.
    entries_.clear();
}

int64_t ServerPool::Now() const { return clock_(); }

// Scans oldest first and takes the first match, so the longest-parked fitting connection is
// reused. The loop breaks right after erase, whose iterator is then invalid. A stale socket is
// still returned; Find judges it outside the mutex.
std::unique_ptr<Socket> ServerPool::TakeMatch(const ServerKey& key) {
    std::unique_ptr<Socket> socket;
    pthread_mutex_lock(&mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->key.Matches(key)) continue;
        socket = std::move(it->socket);
        entries_.erase(it);
        --count_;
        break;
    }
    pthread_mutex_unlock(&mutex_);
    return socket;
}

std::unique_ptr<Socket> ServerPool::Find(const ServerKey& key) {
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d proto:%s , host:%s , port:%d , secureid:%d", "Find", 151,
           key.proto.c_str(), key.host.c_str(), key.port, key.secureid);
    const char* kind = privacy(key.secureid);
    // Each stale candidate is already out of the pool and is closed at the end of its iteration
    // before the search goes on. One call may therefore discard several dead connections before a
    // hit or a miss.
    while (std::unique_ptr<Socket> socket = TakeMatch(key)) {
        if (serverpool_socket_stale(*socket)) {
            putlog(QLOG_DEBUG | QLOG_NETWORK, "Connection Pool: stale[%s]: %s://%s:*@%s:%d", kind, key.proto.c_str(),
                   text_or_empty(key.user), key.host.c_str(), key.port);
            continue;  // closed as it goes out of scope
        }
        socket->Clear(0);
        socket->Clear(1);
        perf_connection_pool_hit();
        stats_count("connection pool", "hit");
        putlog(QLOG_DEBUG | QLOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d", kind, key.proto.c_str(),
               text_or_empty(key.user), key.host.c_str(), key.port);
        return socket;
    }
    stats_count("connection pool", "miss");
    putlog(QLOG_DEBUG | QLOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d", kind, key.proto.c_str(),
           text_or_empty(key.user), key.host.c_str(), key.port);
    return nullptr;
}

std::unique_ptr<Socket> ServerPool::Find(std::string_view proto, std::string_view host, int port, const char* user,
                                         const char* password, int secureid) {
    return Find(ServerKey{std::string(proto), std::string(host), port, optional_text(user), optional_text(password),
                          secureid});
}

void ServerPool::Add(std::unique_ptr<Socket> socket, ServerKey key) {
    putlog(QLOG_DEBUG | QLOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", privacy(key.secureid), key.secureid,
           key.host.c_str(), key.port);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d proto:%s , host:%s , port:%d , secureid:%d", "Add", 48,
           key.proto.c_str(), key.host.c_str(), key.port, key.secureid);
    // A client connection keeps at most one private server connection.
    CloseMyTunnel(key.secureid);
    // A refused socket is closed when the parameter goes out of scope on return.
    if (!socket || socket->closed || socket->fd < 0) return;
    // Bytes left over in either direction, or input or a hang-up already
    // pending, mean the exchange is out of step: no other request may use it.
    if (socket->wbuf_len() > 0 || serverpool_socket_stale(*socket)) {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "Connection Pool: not pooling %s:%d, %lu bytes unread, %lu unsent",
               key.host.c_str(), key.port, socket->rbuf_len(), socket->wbuf_len());
        return;
    }
    socket->Release();
    // Lookups for an encrypted connection must therefore ask with proto "https", whatever scheme
    // it was added under.
    if (socket->Encryption() != SOCK_PLAIN) key.proto = "https";

    std::unique_ptr<Socket> evicted;
    bool warn = false;
    pthread_mutex_lock(&mutex_);
    // The setting may have changed since the last clean-up (or none has run
    // since start): read it again before evicting for it.
    if (count_ >= max_size_ && poolsize_) max_size_ = poolsize_();
    // Eviction drops the oldest entry, shared or private. count_ > 0 guards the empty list when
    // the limit is 0 or less: the first Add then just appends, and each later one evicts one to
    // add one.
    if (count_ >= max_size_ && count_ > 0) {
        evicted = std::move(entries_.front().socket);
        entries_.pop_front();
        --count_;
        // This keeps the advice from repeating. With a limit of 20, the first full Add drops to
        // 19, warns and stores 19. Later full Adds also land on 19 and stay quiet until a clean-up
        // resets the level to 0.
        if (count_ != warning_level_) {
            warning_level_ = count_;
            warn = true;
        }
    }
    // Copied under the mutex for the log line written after the release. The evicted socket is
    // closed only when the function returns, also outside the mutex.
    const int max_size = max_size_;
    entries_.push_back(Entry{std::move(socket), Now(), key});
    ++count_;
    pthread_mutex_unlock(&mutex_);
    if (warn)
        // The password stays out of the log.
        putlog(QLOG_ADVICE,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report problems, "
               "consider increasing this, else reduce Connection Pool Timeout",
               max_size, key.proto.c_str(), text_or_empty(key.user), key.password ? "*" : "", key.host.c_str(),
               key.port);
}

void ServerPool::Add(std::unique_ptr<Socket> socket, std::string_view proto, std::string_view host, int port,
                     const char* user, const char* password, int secureid) {
    Add(std::move(socket), ServerKey{std::string(proto), std::string(host), port, optional_text(user),
                                     optional_text(password), secureid});
}

// Sockets are moved into closing under the mutex and closed when it is destroyed at return, after
// the unlock.
void ServerPool::CloseMyTunnel(int secureid) {
    if (secureid == POOL_COMMON) return;
    std::vector<std::unique_ptr<Socket>> closing;
    pthread_mutex_lock(&mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key.secureid != secureid) {
            ++it;
            continue;
        }
        closing.push_back(std::move(it->socket));
        it = entries_.erase(it);
        --count_;
    }
    pthread_mutex_unlock(&mutex_);
}

// Removed sockets stay in doomed_ and are closed only when a later Clean swaps them out. A caller
// holding the mutex therefore defers their closing.
void ServerPool::CleanUnlocked(int all) {
    if (poolsize_) max_size_ = poolsize_();
    const int64_t timeout = pooltimeout_ ? pooltimeout_() : DEFAULT_POOL_TIMEOUT;
    const int64_t now = Now();
    const int total = count_;
    int removed = 0;
    int i = 0;
    // i counts every entry, private ones too, so private connections take positions toward the
    // size limit even though they never expire here. Example: with a limit of 20 and 25 fresh
    // shared entries, positions 21 to 24 expire and 21 entries stay.
    for (auto it = entries_.begin(); it != entries_.end(); ++i) {
        // Private connections end with their client (CloseMyTunnel).
        const bool expire = it->key.secureid == POOL_COMMON &&
                            (all || now - it->added >= timeout || i > max_size_);
        if (!expire) {
            ++it;
            continue;
        }
        doomed_.push_back(std::move(it->socket));
        it = entries_.erase(it);
        ++removed;
    }
    if (total > 0) putlog(QLOG_DEBUG, "connection pool: deleted: %d of %d connections", removed, total);
    // Every clean-up resets the warning level, so the next overflow in Add warns again.
    warning_level_ = 0;
    count_ -= removed;
    perf_connection_pool_size(count_);
}

// doomed_ is swapped into a local vector under the mutex, so its sockets close after the unlock,
// when that vector is destroyed.
void ServerPool::Clean(int all) {
    std::vector<std::unique_ptr<Socket>> closing;
    pthread_mutex_lock(&mutex_);
    CleanUnlocked(all);
    closing.swap(doomed_);
    pthread_mutex_unlock(&mutex_);
}

size_t ServerPool::Count() {
    pthread_mutex_lock(&mutex_);
    const size_t n = static_cast<size_t>(count_);
    pthread_mutex_unlock(&mutex_);
    return n;
}

// The time is read before locking. Ages are whole seconds of the pool clock, and an absent user
// shows as empty.
std::vector<ServerPoolView> ServerPool::Snapshot() {
    std::vector<ServerPoolView> rows;
    const int64_t now = Now();
    pthread_mutex_lock(&mutex_);
    for (const Entry& e : entries_)
        rows.push_back(ServerPoolView{e.key.proto, e.key.host, e.key.user.value_or(""), e.key.port,
                                      static_cast<long>(now - e.added), e.key.secureid});
    pthread_mutex_unlock(&mutex_);
    return rows;
}

void serverpool_create(ServerPool::SettingFn poolsize, ServerPool::SettingFn pooltimeout) {
    // Lives for the whole process, like the rest of the global record.
    global->server_pool = new ServerPool(poolsize, pooltimeout);
}

// The loop has no exit, so the final return is never reached. The first clean-up runs 10 seconds
// after the thread starts.
void* serverpool_clean(void* arg) {
    auto* pool = arg ? static_cast<ServerPool*>(arg) : global->server_pool;
    for (;;) {
        sleep(CLEAN_INTERVAL_S);
        pool->Clean(0);
    }
    return nullptr;
}
