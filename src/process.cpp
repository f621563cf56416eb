// Worker threads: hand-off of connections to idle workers, the worker loop
// that serves the requests of one connection and parks it when the client
// goes quiet, the same loop as a fiber on the event loops (--runtime
// loops), and the connection record itself.
#include "process.h"

#include <malloc.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <cerrno>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "clientpool.h"
#include "event_loop.h"
#include "htmlstream.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "header_get.h"
#include "http_header.h"
#include "io_wait.h"
#include "limit.h"
#include "mem.h"
#include "metrics.h"
#include "perflog.h"
#include "network.h"
#include "request.h"
#include "socket.h"
#include "urlcommand.h"
#include "workers.h"

// ---- hand-off ----

namespace {
int loop_hand_over(CONNECTION_T* connection);
}  // namespace

int process_new(CONNECTION_T* connection) {
    pthread_mutex_lock(&tlock);
    pthread_rwlock_wrlock(&rw_threadlistlock);
    for (int i = 0; i < MAXTHREADS && i < MAX_THREAD_SLOTS; ++i) {
        if (threads[i].state != TS_IDLE) continue;
        threads[i].handoff = connection;
        threads[i].state = TS_ASSIGNED;
        connection->thread_slot = i;
        pthread_cond_signal(&threads[i].wakeup);
        pthread_rwlock_unlock(&rw_threadlistlock);
        pthread_mutex_unlock(&tlock);
        return i;
    }
    pthread_rwlock_unlock(&rw_threadlistlock);
    pthread_mutex_unlock(&tlock);
    return thread_create(process_entry, connection);
}

int add_new_connection(CONNECTION_T* connection) {
    if (RUNTIME_LOOPS > 0) return loop_hand_over(connection);
    thread_set_clientid(connection->client_id);
    // A new client waits for its first request in the client pool, like a
    // quiet kept-alive one: silent or trickling clients then hold no worker,
    // and with every worker busy the request waits there for one.
    if (global && global->client_pool) {
        global->client_pool->Add(connection);
        thread_set_clientid(0);
        return 0;
    }
    int slot = process_new(connection);
    thread_set_clientid(0);
    if (slot < 0) {
        connection->client->closed = true;
        net_close(connection);
    }
    return slot;
}

unsigned keepalive_wait(int slot, int max_threads, int factor) {
    unsigned s = static_cast<unsigned>(slot), m = static_cast<unsigned>(max_threads);
    if (s >= m) return 0;
    unsigned f = factor >= 1 ? static_cast<unsigned>(factor) : 1;
    return (m - s) * 6 / (m + s * f);
}

// ---- the worker ----

namespace {

void mark_busy(int slot, CONNECTION_T* c) {
    pthread_rwlock_wrlock(&rw_threadlistlock);
    threads[slot].state = TS_BUSY;
    threads[slot].requests = c->requests;
    threads[slot].ip = c->ip;
    pthread_rwlock_unlock(&rw_threadlistlock);
}

// Frees what one request owned and returns the server socket to the pool
// or closes it.
void end_request(CONNECTION_T* c) {
    if (c->flags & RF_FAILED) {
        putlog(QLOG_WARNING, "[IP:%s] process: transfer failed", c->ip.c_str());
        c->keepalive_client = 0;
        c->keepalive_server = 0;
    }
    // The pool key comes from the request, so the socket goes back first.
    if (c->keepalive_server == 1 && c->server) server_release(c);
    c->server.reset();
    request_cleanup(c);
    c->forward_host.clear();
    variables_recycle(c->variables, c->spare_variables);
    c->user_groups.clear();
    c->profiles.clear();
    c->web_profiles.clear();
    c->web_profiles_removed.clear();
    c->rating_marks.clear();
    c->request_profiles.clear();
    c->response_profiles.clear();
    c->time_profiles.clear();
    c->access_flags = 0;
    // Bypass letters are the request's: the next one earns its own.
    c->bypass = 0;
    c->download_size = 0;
    c->upload_size = 0;
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d keepalive_client = %s", "src/process", __LINE__,
           c->keepalive_client == 1 ? "true" : "false");
}

// What await_next_request found.
enum NextRequest { NEXT_CLOSED_OR_PARKED = 0, NEXT_SERVE = 1, NEXT_QUIET_ON_LOOP = 2 };

// Whether the client sends its next request soon enough to keep a worker.
// Returns NEXT_SERVE to serve it; on a loop, NEXT_QUIET_ON_LOOP when the
// client went quiet (its fiber waits for it without a slot); else the
// connection was parked in the client pool or closed.
int await_next_request(CONNECTION_T* c) {
    // What already arrived is taken without a wait: under load the next
    // request is usually there, and a read is cheaper than a poll and a read.
    // A worker serving alone has just answered a client that is only now
    // reading it; the poll below sees a pipelined request too.
    const bool busy = workers_serving() > 0;
    long ahead = -1;
    if (c->client->HasBuffered()) ahead = 1;
    else if (busy || c->client->ssl != nullptr) ahead = c->client->ReadAhead();
    if (ahead == -1 && !c->client->closed && busy) {
        // A busy client sends its next request right after our answer:
        // letting the other workers run first usually finds it there.
        io_yield();
        ahead = c->client->ReadAhead();
    }
    unsigned long pending = 0;
    if (ahead == -2 && c->client->Pending(pending) > 0 && pending > 0) ahead = 1;
    if (ahead > 0 || c->client->closed) {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d Pipelined Request", "src/process", __LINE__);
        return 1;
    }
    unsigned wait = keepalive_wait(c->thread_slot, MAXTHREADS, overload_factor);
    struct pollfd pfd = {c->client->fd, POLLIN, 0};
    const IoDeadline deadline = io_deadline_ms(static_cast<long long>(wait) * 1000);
    int rc;
    do {
        rc = io_wait(&pfd, 1, deadline);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (pfd.revents & POLLIN) && !(pfd.revents & (POLLERR | POLLNVAL))) {
        // A peer that closed is readable too; the next read notices it.
        // Reading now spares the header reader a second poll.
        if (ahead == -1) c->client->ReadAhead();
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d Quick Response Demanded", "src/process", __LINE__);
        return 1;
    }
    if (rc < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) || socket_error(c->client->fd)) {
        net_close(c);
        return 0;
    }
    // A parked connection holds no memory it does not need.
    VariableSpares().swap(c->spare_variables);
    // On a loop a quiet client waits in the loop's epoll set, its fiber
    // parked there without a slot: the loop is the client pool.
    if (RUNTIME_LOOPS > 0) return NEXT_QUIET_ON_LOOP;
    putlog(QLOG_DEBUG | QLOG_NETWORK, "adding %s client to pool",
           (c->conn_flags & CF_SECURED) ? "secured" : "normal");
    client_park(c);
    return NEXT_CLOSED_OR_PARKED;
}

// The answer to a request whose memory ran out before anything was sent.
constexpr std::string_view OUT_OF_MEMORY_ANSWER =
    "HTTP/1.1 503 Connection Failed\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\nout of memory\n";

// A request whose allocation was refused ends there, with its connection:
// an answer when nothing was sent yet, and its access record. Only a plain
// send: whatever the answer needs must not allocate.
void request_out_of_memory(CONNECTION_T* c, unsigned long sent_before) {
    c->flags |= RF_FAILED | RF_CLIENT_GONE;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    if (!c->client || c->client->closed) return;
    if (c->client->bytes_out == sent_before && c->client->ssl == nullptr && c->entry.status == 0) {
        if (send(c->client->fd, OUT_OF_MEMORY_ANSWER.data(), OUT_OF_MEMORY_ANSWER.size(), MSG_NOSIGNAL) > 0) {}
        c->entry.answered_by_proxy(CC_TCP_MISS, 503);
    }
    c->client->closed = true;
}

// handle_request inside the scope in which a refused allocation throws.
void handle_request_bounded(CONNECTION_T* c) {
    const unsigned long sent_before = c->client ? c->client->bytes_out : 0;
    try {
        RequestAllocationScope scope;
        handle_request(c);
    } catch (const std::bad_alloc&) {
        request_out_of_memory(c, sent_before);
    }
}

// Serves requests on one connection until it is closed or parked; true
// when, on a loop, the client went quiet and its fiber waits for it.
bool serve_connection(CONNECTION_T* c, int slot) {
    c->thread_slot = slot;
    restore_ssl_session(c);
    for (;;) {
        if (!(c->conn_flags & CF_PERF_COUNTED)) {
            perf_count_connection();
            c->conn_flags |= CF_PERF_COUNTED;
        }
        thread_set_clientid(c->client_id);
        if (c->client->closed) {
            mark_busy(slot, c);
            net_close(c);
            return false;
        }
        {
            ServingWorker serving;  // until the answer is out and logged
            handle_request_bounded(c);
            // The server connection goes back to the pool as soon as the answer
            // is out, before the log records: a client that comes straight back
            // (on this connection or a new one) then finds it there.
            if (!(c->flags & RF_FAILED) && c->keepalive_server == 1 && c->server) server_release(c);
            metrics_count_request(c->entry);
            c->entry.set_aborted((c->flags & RF_FAILED) != 0);
            request_statistics(c);
            c->entry.Write();
            c->entry.apache_Write();
            perf_count_request();
            if ((c->flags & RF_FAILED) && c->download_size != 0 && c->download_left == 0)
                putlog(QLOG_LIMITS,
                       "[IP:%s] process: transfer prematurely terminated due to transfer limit restrictions",
                       c->ip.c_str());
            limits_account(c);
            end_request(c);
            if (c->flags & RF_CLIENT_GONE) {
                net_close(c);
                return false;
            }
        }
        c->requests++;
        c->flags = 0;
        save_ssl_session(c);
        c->client->Flush();
        if (c->keepalive_client == 0 || c->client->closed) {
            net_close(c);
            return false;
        }
        c->keepalive_client = 0;
        const int next = await_next_request(c);
        if (next != NEXT_SERVE) return next == NEXT_QUIET_ON_LOOP;
    }
}

// Waits for a hand-off; returns the connection or nullptr when the thread
// should end. Called with nothing locked.
CONNECTION_T* wait_for_handoff(int slot) {
    thread_slot_t& s = threads[slot];
    pthread_mutex_lock(&tlock);
    pthread_rwlock_wrlock(&rw_threadlistlock);
    s.ip.clear();
    s.url.clear();
    s.method.clear();
    s.state = TS_IDLE;
    s.handoff = nullptr;
    s.requests = 0;
    pthread_rwlock_unlock(&rw_threadlistlock);

    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += THREAD_TIMEOUT;
    int rc = 0;
    while (!s.handoff && rc == 0) rc = pthread_cond_timedwait(&s.wakeup, &tlock, &until);

    pthread_rwlock_wrlock(&rw_threadlistlock);
    // A connection handed over is served, even when the wait expired at the
    // same instant: the acceptor or the pool already let go of it.
    CONNECTION_T* handed = s.handoff;
    if (handed) {
        s.handoff = nullptr;
        s.state = TS_BUSY;
        pthread_rwlock_unlock(&rw_threadlistlock);
        pthread_mutex_unlock(&tlock);
        return handed;
    }
    slot_clear(s);
    s.state = TS_FREE;
    pthread_rwlock_unlock(&rw_threadlistlock);
    pthread_mutex_unlock(&tlock);
    return nullptr;
}

// Trimming walks every arena: when a burst of workers winds down together,
// one trim a second gives the memory back as well as one per worker did, at
// a small part of the cost.
void trim_after_idle_workers() {
    static std::atomic<time_t> last_trim{0};
    const time_t now = time(nullptr);
    time_t last = last_trim.load();
    if (now != last && last_trim.compare_exchange_strong(last, now)) malloc_trim(0);
}

}  // namespace

void* process_entry(void* arg) {
    auto* connection = static_cast<CONNECTION_T*>(arg);
    int slot = thread_find();
    while (connection) {
        serve_connection(connection, slot);
        connection = wait_for_handoff(slot);
    }
    // A worker ends only after an idle time-out. The allocator keeps freed
    // blocks (read buffers of parked clients, areas of ended workers)
    // resident until asked: give them back now, when nothing is busy.
    // Under AddressSanitizer the blocks are the sanitizer's, and trimming the
    // C library's arenas while other workers exit aborted in its clean-up.
#if !defined(__SANITIZE_ADDRESS__)
    trim_after_idle_workers();
#endif
    return nullptr;
}

// ---- the loops runtime (--runtime loops) ----
//
// Event-loop threads serve the connections instead of worker threads: the
// acceptor hands each connection to a loop, where its worker is a fiber for
// the connection's whole life, in a slot of the table like a thread's.

namespace {

// A loop and the connections waiting on it for a fiber stack: with every
// stack of its share in use (or none to be had at all) a new connection
// waits in line, as a request waits for a worker thread. One whose request
// is there at the head time-out is answered 503; one that asked nothing is
// closed once it has been quiet for its time-out, or has gone. Touched only
// on the loop's thread (posted tasks, its fibers, its timer).
struct Lane {
    struct Waiting {
        CONNECTION_T* connection;
        IoDeadline give_up;  // the next look at it
        IoDeadline quiet_until;  // its time-out for a first request
    };
    std::unique_ptr<EventLoop> loop;
    std::deque<Waiting> waiting;  // in the order they are served
    LoopTimer give_up_timer;      // at the earliest give_up
    bool said = false;            // the line was logged since it last emptied
};

// The lanes, started at the first connection and never stopped: the
// acceptor and the loop threads are the only users.
std::vector<std::unique_ptr<Lane>> lanes;
std::once_flag loops_started;
std::atomic<unsigned> next_loop{0};

void* loop_thread(void* arg) {
    static_cast<EventLoop*>(arg)->run();
    return nullptr;
}

// Fiber stacks one loop may map: its share of the stack space, none when
// the worker stack is smaller than any thread (or fiber) can run on.
size_t stacks_per_loop(size_t footprint) {
    if (max_opt_stack < static_cast<unsigned long>(PTHREAD_STACK_MIN)) {
        putlog(QLOG_ERROR, "worker stack of %lu bytes is below the least a worker runs on (%lu): no worker can start",
               max_opt_stack, static_cast<unsigned long>(PTHREAD_STACK_MIN));
        return 0;
    }
    if (fiber_stack_space == 0) return StackPool::kUnlimited;
    return std::max<size_t>(1, fiber_stack_space / static_cast<size_t>(RUNTIME_LOOPS) / footprint);
}

void loops_start() {
    EventLoop::Options options;
    options.stack_size = max_opt_stack;
    options.stacks_max = stacks_per_loop(StackPool(max_opt_stack, 0).footprint());
    for (int i = 0; i < RUNTIME_LOOPS; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->loop = std::make_unique<EventLoop>(options);
        if (thread_create_internal(loop_thread, lane->loop.get()) < 0) break;
        lanes.push_back(std::move(lane));
    }
    if (lanes.empty()) putlog(QLOG_ERROR, "no event loop could be started: connections are closed");
}

// A slot for a fiber that has a request to serve; with every slot taken
// the fiber waits for one, as a request waits for a worker thread.
int fiber_slot_wait(CONNECTION_T* c) {
    bool said = false;
    for (;;) {
        const int slot = fiber_slot_take(c->ip);
        if (slot >= 0) return slot;
        if (!said) putlog(QLOG_WARNING | QLOG_NETWORK, "all %d worker slots busy: [IP:%s] waits", MAXTHREADS, c->ip.c_str());
        said = true;
        io_sleep_until(io_deadline_ms(10));
    }
}

// Whether the client has something to read (a request, or its close)
// within `seconds`: a quiet client waits here holding no slot.
bool client_speaks_within(CONNECTION_T* c, int seconds) {
    if (c->client->HasBuffered()) return true;
    const IoDeadline deadline = io_deadline_ms(static_cast<long long>(std::max(seconds, 0)) * 1000);
    int rc;
    do {
        rc = io_wait(c->client->fd, POLLIN, deadline);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Whether a client that turned readable has in fact gone: its end closed
// (nothing to read) or failed. A TLS record cannot be peeked at: any bytes
// count as a request.
bool client_gone(CONNECTION_T* c) {
    Socket* s = c->client.get();
    if (s->HasBuffered()) return false;
    unsigned long pending = 0;
    if (s->ssl != nullptr) return !(s->Pending(pending) > 0 && pending > 0);
    char byte;
    const ssize_t n = recv(s->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    return n <= 0;
}

// The body of a connection's fiber: a slot of the table while a request
// is served, none while the client is quiet.
void serve_on_loop(CONNECTION_T* c) {
    for (bool first = true;; first = false) {
        if (!client_speaks_within(c, first ? c->timeout : c->keepalive_timeout)) {
            putlog(QLOG_DEBUG | QLOG_NETWORK, "[IP:%s] quiet client closed after its time-out", c->ip.c_str());
            net_close(c);
            return;
        }
        // A client that closes a quiet connection goes without a word, as
        // from the client pool: it asked nothing, nothing is refused.
        if (client_gone(c)) {
            net_close(c);
            return;
        }
        const int slot = fiber_slot_wait(c);
        const bool quiet = serve_connection(c, slot);
        fiber_slot_free(slot);
        if (!quiet) return;
    }
}

void lane_start_waiting(Lane& lane);

// What a connection waiting in line has sent, looked at without reading.
enum class Asked { REQUEST, NOTHING_YET, GONE };

Asked client_asked(const CONNECTION_T* c) {
    char byte;
    const ssize_t n = recv(c->client->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Asked::REQUEST;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Asked::NOTHING_YET;
    return Asked::GONE;
}

// Whether a waiting connection whose look is due leaves the line: answered
// 503 when its request is there, closed when it has gone or stayed quiet
// for its time-out; otherwise it waits on, looked at again after that.
bool waiting_given_up(Lane::Waiting& w, IoDeadline now) {
    CONNECTION_T* c = w.connection;
    const Asked asked = client_asked(c);
    if (asked == Asked::NOTHING_YET && now < w.quiet_until) {
        w.give_up = w.quiet_until;
        return false;
    }
    thread_set_clientid(c->client_id);
    if (asked == Asked::REQUEST) {
        putlog(QLOG_WARNING | QLOG_NETWORK, "no worker for client %u within %d s (no fiber stack), answered 503",
               c->client_id, request_head_timeout());
        client_answer_no_worker(c);
    } else {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "[IP:%s] client gone or quiet while it waited for a fiber stack: closed",
               c->ip.c_str());
    }
    thread_set_clientid(0);
    c->client->closed = true;
    net_close(c);
    return true;
}

// Lets the connections whose look is due leave the line or wait on, then
// sets the timer for the next look.
void lane_give_up_expired(Lane& lane) {
    const IoDeadline now = IoClock::now();
    IoDeadline next = kIoForever;
    for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
        if (it->give_up <= now && waiting_given_up(*it, now)) {
            it = lane.waiting.erase(it);
            continue;
        }
        next = std::min(next, it->give_up);
        ++it;
    }
    if (lane.waiting.empty()) {
        lane.loop->timer_cancel(lane.give_up_timer);
        lane.said = false;
        return;
    }
    lane.give_up_timer.when = next;
    lane.give_up_timer.fire = [&lane] { lane_start_waiting(lane); };
    lane.loop->timer_start(lane.give_up_timer);
}

// A fiber's end frees its stack once the loop has destroyed it: the next
// connection in line is started after that, from a posted task.
struct StackReturn {
    Lane& lane;
    ~StackReturn() {
        if (!lane.waiting.empty()) lane.loop->post([l = &lane] { lane_start_waiting(*l); });
    }
};

// Starts the waiting connections' fibers, first come first served, while
// stacks can be had.
void lane_start_waiting(Lane& lane) {
    while (!lane.waiting.empty()) {
        CONNECTION_T* c = lane.waiting.front().connection;
        try {
            lane.loop->spawn([c, l = &lane] {
                StackReturn stack_return{*l};
                serve_on_loop(c);
            });
        } catch (const std::bad_alloc&) {
            // No stack now: it waits for one to come back.
            if (!lane.said)
                putlog(QLOG_WARNING | QLOG_NETWORK, "no fiber stack free (%zu in use on the loop): connections wait for one",
                       lane.loop->stacks().mapped());
            lane.said = true;
            break;
        }
        lane.waiting.pop_front();
    }
    lane_give_up_expired(lane);
}

// On the loop's thread: the connection gets its fiber, or waits in line
// for a stack.
void lane_admit(Lane& lane, CONNECTION_T* c) {
    lane.waiting.push_back({c, io_deadline_ms(static_cast<long long>(request_head_timeout()) * 1000),
                            io_deadline_ms(static_cast<long long>(std::max(c->timeout, 0)) * 1000)});
    lane_start_waiting(lane);
}

int loop_hand_over(CONNECTION_T* connection) {
    std::call_once(loops_started, loops_start);
    if (lanes.empty()) {
        connection->client->closed = true;
        net_close(connection);
        return -1;
    }
    Lane* lane = lanes[next_loop.fetch_add(1, std::memory_order_relaxed) % lanes.size()].get();
    lane->loop->post([lane, connection] { lane_admit(*lane, connection); });
    return 0;
}

}  // namespace

// ---- the connection record ----

CONNECTION_T::CONNECTION_T() = default;
CONNECTION_T::~CONNECTION_T() = default;

CONNECTION_T* connection_new() { return new CONNECTION_T(); }

void connection_free(CONNECTION_T* connection) {
    if (!connection) return;
    request_cleanup(connection);
    connection_release_shared(connection);
    delete connection;
}

CONNECTION_T* connection_accepted(AcceptedClient&& client) {
    CONNECTION_T* c = connection_new();
    c->client = std::move(client.socket);
    c->port = client.port;
    c->ip = client.ip;
    c->entry.client = client.ip;
    c->interface = client.interface;
    c->entry.interface = client.interface;
    c->entry.port = std::to_string(client.port);
    return c;
}

ClientIdentity client_identity(const CONNECTION_T& c) {
    ClientIdentity who;
    who.client_id = c.client_id;
    who.ip = c.ip;
    who.interface = c.interface;
    who.port = c.port;
    who.username = c.username;
    who.access_flags = c.access_flags;
    who.profiles = c.profiles;
    who.web_profiles = c.web_profiles;
    who.request_profiles = c.request_profiles;
    who.time_profiles = c.time_profiles;
    return who;
}

std::unique_ptr<CONNECTION_T> connection_on_behalf(const ClientIdentity& who, std::unique_ptr<HEADER> request,
                                                   int slot, uint32_t flags, const char* log_user, int cachecode) {
    auto c = std::make_unique<CONNECTION_T>();
    c->request = std::move(request);
    c->thread_slot = slot;
    c->client_id = who.client_id;
    c->flags = flags;
    c->ip = who.ip;
    c->interface = who.interface;
    c->port = who.port;
    c->username = who.username;
    c->access_flags = who.access_flags;
    c->profiles = who.profiles;
    c->web_profiles = who.web_profiles;
    c->request_profiles = who.request_profiles;
    c->time_profiles = who.time_profiles;
    if (general_section) general_section->set_general_properties(c.get());
    c->entry.Reset();
    c->entry.client = who.ip;
    c->entry.client_id = who.client_id;
    c->entry.user = log_user;
    c->entry.method = c->request->method;
    c->entry.url = c->request->url;
    if (!c->request->user_agent.empty()) c->entry.user_agent = c->request->user_agent;
    c->entry.set_cachecode(cachecode);
    return c;
}

void net_close(CONNECTION_T* connection) {
    perf_count_closed();
    if (!connection) return;
    putlog(QLOG_NETWORK, "%s %s client disconnected after making %d requests", connection->ip.c_str(),
           (connection->conn_flags & CF_SECURED) ? "secured" : "normal", static_cast<int>(connection->requests));
    connection->client.reset();
    connection_free(connection);
}
