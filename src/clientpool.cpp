// The client pool: parked keep-alive clients, their poller and closer.
// Only the poller changes the parked list, so an epoll event can never
// point at an item another thread has just removed; other threads hand
// work to it through the incoming list and the wake pipe.
#include "clientpool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

#include "filebuf.h"
#include "globals.h"
#include "header_get.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "perflog.h"
#include "connection.h"
#include "socket.h"
#include "workers.h"

namespace {

constexpr int EVENT_BATCH = 256;
constexpr int CLOSER_WAIT_S = 10;
// How often requests waiting for a worker try again.
constexpr int QUEUED_RETRY_MS = 10;
// A head not whole within this many bytes goes to a worker as it is.
constexpr size_t PEEK_BYTES = 16384;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Log lines written while deciding about a parked connection carry its id.
// Only threads with a slot in the thread table have an id to set.
void tag_client(uint32_t id) {
    if (threads != nullptr) thread_set_clientid(id);
}

void init_monotonic_cond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Whether peeked bytes hold a whole request head: the empty line that ends
// it, after any empty lines a client may send before a request.
bool head_complete(std::string_view bytes) {
    const size_t start = bytes.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return false;
    bytes.remove_prefix(start);
    return bytes.find("\n\n") != std::string_view::npos || bytes.find("\n\r\n") != std::string_view::npos;
}

// Tells a client whose head missed its deadline so, best effort. What it
// sent is read first: closing with unread bytes would reset the connection
// and could destroy the answer before the client reads it.
void answer_unread(int fd, std::string_view answer) {
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The answer to a request no worker could take within its time-out.
constexpr std::string_view NO_WORKER_ANSWER =
    "HTTP/1.1 503 Connection Failed\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
    "Connection: close\r\nRetry-After: 5\r\n\r\nno worker available\n";

}  // namespace

// A request that waited in line too long is answered and recorded before
// its connection goes: a client is never closed on without a word.
void client_answer_no_worker(CONNECTION_T* c) {
    if (c->client && c->client->fd >= 0 && c->client->ssl == nullptr)
        answer_unread(c->client->fd, NO_WORKER_ANSWER);
    if (c->entry.start.tv_sec == 0) gettimeofday(&c->entry.start, nullptr);
    c->entry.answered_by_proxy(CC_TCP_MISS, 503);
    c->entry.Write();
    c->entry.apache_Write();
}

ClientPool::ClientPool(HandoffFn handoff, CloseFn close) : handoff_(handoff), close_(close) {
    init_monotonic_cond(&closure_cond);
    init_monotonic_cond(&run_cond_);
    if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: pipe:%d:%s] failed to create wakepipe", "ClientPool", errno,
               strerror(errno));
        fatal_assert("src/clientpool", __LINE__, __func__);
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: epoll_create:%d:%s] socket unavailable", "ClientPool", errno,
               strerror(errno));
        fatal_assert("src/clientpool", __LINE__, __func__);
    }
    // The wake pipe's cookie is null; parked items carry their own address.
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_pipe_[0], &ev) != 0) fatal_assert("src/clientpool", __LINE__, __func__);
}

ClientPool::~ClientPool() {
    Stop();
    for (Item& item : pool_) close_(item.connection);
    for (Item& item : incoming_) close_(item.connection);
    for (Queued& q : queued_) close_(q.connection);
    for (CONNECTION_T* c : close_list_) close_(c);
    close(epoll_fd_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    pthread_cond_destroy(&closure_cond);
    pthread_cond_destroy(&run_cond_);
}

void ClientPool::Add(CONNECTION_T* connection) {
    // A parked client keeps only its descriptor: free the empty buffers.
    connection->client->Release();
    connection->client->Blocking(true);
    Item item{connection, now_ms(), {}};
    pthread_mutex_lock(&incoming_mutex_);
    const bool was_empty = incoming_.empty();
    incoming_.push_back(item);
    pthread_mutex_unlock(&incoming_mutex_);
    // One byte per batch is enough to get the poller to look.
    if (was_empty) Wakeup();
}

void ClientPool::Wakeup() {
    const char byte = 1;
    // A full pipe already holds a wake-up, so EAGAIN is harmless.
    if (write(wake_pipe_[1], &byte, 1) < 0 && errno != EAGAIN)
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: write:%d:%s] failed to write to wakepipe", "Wakeup", errno,
               strerror(errno));
}

int ClientPool::ReadWakePipe() {
    char bytes[64];
    int total = 0;
    for (;;) {
        const ssize_t n = read(wake_pipe_[0], bytes, sizeof bytes);
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", errno,
                   strerror(errno));
            putlog(QLOG_NETWORK, "system unstable, please restart the service");
        }
        return total;
    }
}

int64_t ClientPool::Deadline(const Item& item) const {
    // A head that has begun must end in time, however slowly it trickles.
    if (item.head_ms != 0) return item.head_ms + head_timeout_ms_;
    const CONNECTION_T* c = item.connection;
    // A client that never sent a request gets the request time-out.
    const int limit_s = c->requests > 0 ? c->keepalive_timeout : c->timeout;
    return item.parked_ms + static_cast<int64_t>(std::max(limit_s, 0)) * 1000;
}

int ClientPool::WaitMs(int64_t now) const {
    const int retry = queued_.empty() ? INT_MAX : QUEUED_RETRY_MS;
    if (next_deadline_ == INT64_MAX) return retry == INT_MAX ? -1 : retry;
    const int64_t wait = next_deadline_ - now;
    if (wait <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(wait, retry));
}

void ClientPool::Unwatch(const Item& item) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, item.connection->client->fd, nullptr);
}

void ClientPool::ADD_close_item(CONNECTION_T* connection, const char* where, int line) {
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d client pool: closing client %u", where, line, connection->client_id);
    // Shut down at once so the peer sees the close before the closer runs.
    if (!(connection->flags & RF_CLIENT_GONE) && connection->client && connection->client->fd >= 0)
        shutdown(connection->client->fd, SHUT_RDWR);
    pthread_mutex_lock(&close_mutex_);
    close_list_.push_back(connection);
    pthread_mutex_unlock(&close_mutex_);
}

void ClientPool::SignalClose() {
    pthread_mutex_lock(&close_mutex_);
    pthread_cond_signal(&closure_cond);
    pthread_mutex_unlock(&close_mutex_);
}

void ClientPool::Drop(CONNECTION_T* connection, const char* where, int line) {
    ADD_close_item(connection, where, line);
    queued_close_ = true;
}

// Called by the poller with the pool mutex held. Requests already waiting
// for a worker go first; a connection no worker takes now waits in line.
void ClientPool::Dispatch(CONNECTION_T* connection, int64_t now) {
    if (queued_.empty() && handoff_(connection) >= 0) return;
    if (queued_.empty()) putlog(QLOG_NETWORK, "client pool: no worker free, requests wait in line");
    ++threading_errors_;
    queued_.push_back({connection, now});
}

// Called by the poller with the pool mutex held.
void ClientPool::DispatchQueued(int64_t now) {
    while (!queued_.empty()) {
        Queued& front = queued_.front();
        CONNECTION_T* c = front.connection;
        // No worker has read the head yet: the head time-out bounds the wait.
        if (now - front.since_ms >= head_timeout_ms_) {
            tag_client(c->client_id);
            putlog(QLOG_WARNING | QLOG_NETWORK, "client pool: no worker for client %u within %lld s, answered 503",
                   c->client_id, static_cast<long long>(head_timeout_ms_ / 1000));
            client_answer_no_worker(c);
            Drop(c, "src/clientpool", __LINE__);
            tag_client(0);
        } else if (handoff_(c) < 0) {
            return;
        }
        queued_.pop_front();
    }
}

// Called by the poller with the pool mutex held.
void ClientPool::Park(Item item, int64_t now) {
    CONNECTION_T* c = item.connection;
    tag_client(c->client_id);
    if (!c->client || c->client->fd < 0 || c->client->closed) {
        Drop(c, "src/clientpool", __LINE__);
    } else if (c->client->HasBuffered()) {
        // The next request is already here; epoll would never report it.
        Dispatch(c, now);
    } else {
        pool_.push_back(item);
        Item& node = pool_.back();
        node.self = std::prev(pool_.end());
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = &node;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->client->fd, &ev) != 0) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] socket unavailable", "Poll", errno,
                   strerror(errno));
            pool_.pop_back();
            Drop(c, "src/clientpool", __LINE__);
        } else {
            next_deadline_ = std::min(next_deadline_, Deadline(node));
        }
    }
    tag_client(0);
}

void ClientPool::TakeIncoming(int64_t now) {
    std::vector<Item> arrived;
    pthread_mutex_lock(&incoming_mutex_);
    arrived.swap(incoming_);
    const bool clean = clean_requested_;
    clean_requested_ = false;
    pthread_mutex_unlock(&incoming_mutex_);
    if (clean) ShedLoad();
    for (Item& item : arrived) Park(item, now);
}

// Frees the descriptors of clients that are only being kept alive. A new
// client, or one whose request has begun, is owed an answer: it stays.
void ClientPool::ShedLoad() {
    size_t shed = 0;
    for (auto it = pool_.begin(); it != pool_.end();) {
        if (it->connection->requests == 0 || it->head_ms != 0) {
            ++it;
            continue;
        }
        Unwatch(*it);
        Drop(it->connection, "src/clientpool", __LINE__);
        it = pool_.erase(it);
        ++shed;
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "client pool: load shedding closed %zu idle clients", shed);
}

// What a readable socket holds, judged by a peek that leaves the bytes to
// the worker. TLS records cannot be judged: any bytes go to a worker.
ClientPool::Arrival ClientPool::Inspect(const Item& item, uint32_t events) const {
    Socket* socket = item.connection->client.get();
    if (events & EPOLLERR) return Arrival::gone;
    if (socket->ssl != nullptr) {
        unsigned long pending = 0;
        return socket->Pending(pending) > 0 && pending > 0 ? Arrival::head : Arrival::gone;
    }
    char bytes[PEEK_BYTES];
    const ssize_t n = recv(socket->fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Arrival::nothing;
    // Readable with nothing to read: the client closed its end.
    if (n <= 0) return Arrival::gone;
    const size_t got = static_cast<size_t>(n);
    // A head too large to peek, or one its sender will not finish (it shut
    // its sending side), is the worker's to judge.
    if (got == sizeof bytes || (events & (EPOLLRDHUP | EPOLLHUP))) return Arrival::head;
    return head_complete(std::string_view(bytes, got)) ? Arrival::head : Arrival::partial;
}

// Part of a head is there: from now on only new bytes wake the poller
// (edge-triggered), and the head's deadline replaces the idle time-out.
void ClientPool::HeadStarted(Item& item, int64_t now) {
    if (item.head_ms != 0) return;
    item.head_ms = now;
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &item;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, item.connection->client->fd, &ev);
    next_deadline_ = std::min(next_deadline_, Deadline(item));
}

// Called by the poller with the pool mutex held; the item leaves the pool
// unless only part of a request head is there.
void ClientPool::HandleEvent(Item* item, uint32_t events, int64_t now) {
    CONNECTION_T* c = item->connection;
    tag_client(c->client_id);
    const Arrival arrival = Inspect(*item, events);
    if (arrival == Arrival::partial || arrival == Arrival::nothing) {
        if (arrival == Arrival::partial) HeadStarted(*item, now);
        tag_client(0);
        return;
    }
    Unwatch(*item);
    pool_.erase(item->self);
    if (arrival == Arrival::head)
        Dispatch(c, now);
    else
        Drop(c, "src/clientpool", __LINE__);
    tag_client(0);
}

void ClientPool::ExpireOverdue(int64_t now) {
    if (now < next_deadline_) return;
    int64_t next = INT64_MAX;
    for (auto it = pool_.begin(); it != pool_.end();) {
        const int64_t due = Deadline(*it);
        if (due > now) {
            next = std::min(next, due);
            ++it;
            continue;
        }
        CONNECTION_T* c = it->connection;
        tag_client(c->client_id);
        if (it->head_ms != 0) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "timeout waiting for request #%d header from %s",
                   static_cast<int>(c->requests), c->ip.c_str());
            answer_unread(c->client->fd, REQUEST_TIMEOUT_ANSWER);
        } else {
            putlog(QLOG_DEBUG | QLOG_NETWORK, "client pool: client %u idle for %lld s, closing", c->client_id,
                   static_cast<long long>((now - it->parked_ms) / 1000));
        }
        Unwatch(*it);
        Drop(it->connection, "src/clientpool", __LINE__);
        tag_client(0);
        it = pool_.erase(it);
    }
    next_deadline_ = next;
}

void ClientPool::EnterLoop() {
    pthread_mutex_lock(&run_mutex_);
    ++running_;
    pthread_mutex_unlock(&run_mutex_);
}

void ClientPool::LeaveLoop() {
    pthread_mutex_lock(&run_mutex_);
    --running_;
    pthread_cond_broadcast(&run_cond_);
    pthread_mutex_unlock(&run_mutex_);
}

void ClientPool::Poll() {
    EnterLoop();
    struct epoll_event events[EVENT_BATCH];
    while (!stopping_) {
        // Read before the pool mutex: the section's lock is never taken
        // while the pool is held.
        const int64_t head_timeout_ms = static_cast<int64_t>(request_head_timeout()) * 1000;
        pthread_mutex_lock(&pool_mutex_);
        head_timeout_ms_ = head_timeout_ms;
        DispatchQueued(now_ms());
        TakeIncoming(now_ms());
        const int wait = WaitMs(now_ms());
        size_t size = pool_.size();
        pthread_mutex_unlock(&pool_mutex_);
        perf_clients_in_pool(static_cast<int64_t>(size));
        if (queued_close_) {
            queued_close_ = false;
            SignalClose();
        }

        const int n = epoll_wait(epoll_fd_, events, EVENT_BATCH, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll", errno,
                   strerror(errno));
            fd_failure();
            // Whatever broke the wait is not fixed by retrying at once.
            sleep(1);
            continue;
        }

        pthread_mutex_lock(&pool_mutex_);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                const int signals = ReadWakePipe();
                putlog(QLOG_DEBUG | QLOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals",
                       pool_.size(), signals);
            } else {
                HandleEvent(static_cast<Item*>(events[i].data.ptr), events[i].events, now_ms());
            }
        }
        putlog(QLOG_DEBUG | QLOG_NETWORK, "client pool: size:%zu %d fds awakened", pool_.size(), n);
        ExpireOverdue(now_ms());
        size = pool_.size();
        const int errors = threading_errors_;
        threading_errors_ = 0;
        pthread_mutex_unlock(&pool_mutex_);

        if (errors > 0) perf_threading_error(errors);
        perf_clients_in_pool(static_cast<int64_t>(size));
        if (queued_close_) {
            queued_close_ = false;
            SignalClose();
        }
    }
    LeaveLoop();
}

void ClientPool::client_close() {
    EnterLoop();
    pthread_mutex_lock(&close_mutex_);
    while (!stopping_) {
        if (close_list_.empty()) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += CLOSER_WAIT_S;
            pthread_cond_timedwait(&closure_cond, &close_mutex_, &until);
        }
        std::vector<CONNECTION_T*> closing;
        closing.swap(close_list_);
        pthread_mutex_unlock(&close_mutex_);
        for (CONNECTION_T* c : closing) {
            // The disconnect line carries the client's id.
            tag_client(c->client_id);
            close_(c);
            tag_client(0);
        }
        pthread_mutex_lock(&close_mutex_);
    }
    pthread_mutex_unlock(&close_mutex_);
    LeaveLoop();
}

void ClientPool::Clean() {
    // The poller sheds its list itself at once (see the file comment).
    pthread_mutex_lock(&incoming_mutex_);
    clean_requested_ = true;
    pthread_mutex_unlock(&incoming_mutex_);
    Wakeup();
}

size_t ClientPool::Size() {
    pthread_mutex_lock(&pool_mutex_);
    const size_t n = pool_.size();
    pthread_mutex_unlock(&pool_mutex_);
    return n;
}

size_t ClientPool::Waiting() {
    pthread_mutex_lock(&pool_mutex_);
    const size_t n = queued_.size();
    pthread_mutex_unlock(&pool_mutex_);
    return n;
}

int ClientPool::Running() {
    pthread_mutex_lock(&run_mutex_);
    const int n = running_;
    pthread_mutex_unlock(&run_mutex_);
    return n;
}

void ClientPool::Stop() {
    stopping_ = true;
    Wakeup();
    pthread_mutex_lock(&close_mutex_);
    pthread_cond_broadcast(&closure_cond);
    pthread_mutex_unlock(&close_mutex_);
    pthread_mutex_lock(&run_mutex_);
    while (running_ > 0) pthread_cond_wait(&run_cond_, &run_mutex_);
    pthread_mutex_unlock(&run_mutex_);
}

void ClientPool::show_connections(Filebuf* fb) {
    const int64_t now = now_ms();
    pthread_mutex_lock(&pool_mutex_);
    fb->Addf("<table id=\"%s_%d\" class=\"list\">\n", "show_connections", 132);
    fb->Add("<caption id=\"client pool\">");
    fb->Add("<b>Total Client Connections in pool: </b>");
    fb->Add("</caption>");
    fb->Add("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    int rows = 0;
    for (const Item& item : pool_) {
        const CONNECTION_T* c = item.connection;
        fb->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                 rows % 2 == 0 ? "listeven" : "listodd", c->client_id, c->ip.c_str(), static_cast<int>(c->requests),
                 static_cast<int>((now - item.parked_ms) / 1000));
        ++rows;
    }
    pthread_mutex_unlock(&pool_mutex_);
    fb->Add("</table>\n");
    fb->Add("<script>");
    fb->Addf("document.getElementById(\"client pool\").innerHTML=\"<b>Total Client Connections in pool: %d</b>\";",
             rows);
    fb->Add("</script>\n");
}

void clientpool_create(ClientPool::HandoffFn handoff, ClientPool::CloseFn close) {
    // Lives for the whole process, like the rest of the global record.
    global->client_pool = new ClientPool(handoff, close);
}

void* clientpool_thread(void* arg) {
    auto* pool = arg ? static_cast<ClientPool*>(arg) : global->client_pool;
    pool->Poll();
    return nullptr;
}

void* clientclose_thread(void* arg) {
    auto* pool = arg ? static_cast<ClientPool*>(arg) : global->client_pool;
    pool->client_close();
    return nullptr;
}
