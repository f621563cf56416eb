// The client pool: idle keep-alive client connections, and new ones that
// have not sent their first request, wait here instead of holding a worker.
// One poller thread watches every parked socket through epoll and hands a
// connection to a worker once the client's request head has arrived whole
// (a head that trickles in waits here, within its deadline); when no worker
// can be had, the connection waits in line here rather than being dropped.
// Connections that time out or close go to a second thread that closes
// them, so slow closes never delay the poller.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class ClientPool {
public:
    // Where a woken connection goes (a worker) and how a dropped one is
    // closed: the workers' (process.h), tests hand in their own. Returns of
    // handoff: slot, or < 0.
    using HandoffFn = int (*)(CONNECTION_T*);
    using CloseFn = void (*)(CONNECTION_T*);

    ClientPool(HandoffFn handoff, CloseFn close);
    // Stops both threads if they run and closes whatever is still held.
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks a connection; the pool owns it from now on.
    void Add(CONNECTION_T* connection);
    // The poller; returns only after Stop().
    void Poll();
    // The closer; returns only after Stop().
    void client_close();
    // Queues a connection for the closer; the caller signals it.
    void ADD_close_item(CONNECTION_T* connection, const char* where, int line);
    void SignalClose();
    // Queues every parked connection for closing (descriptor shortage, SIGHUP).
    void Clean();
    void Wakeup();
    // HTML table of the parked connections.
    void show_connections(Filebuf* fb);
    // Parked connections (the poller's list).
    size_t Size();
    // Connections with a request waiting for a free worker.
    size_t Waiting();
    // Loops now inside Poll() or client_close().
    int Running();
    // Ends Poll() and client_close() and waits until both have returned.
    void Stop();

private:
    struct Item;
    using ItemList = std::list<Item>;
    struct Item {
        CONNECTION_T* connection;
        int64_t parked_ms;       // monotonic
        ItemList::iterator self;  // for the epoll cookie, which is &*self
        int64_t head_ms = 0;     // when part of a request head was first seen
    };
    // What a readable parked socket holds.
    enum class Arrival { head, partial, nothing, gone };
    struct Queued {
        CONNECTION_T* connection;
        int64_t since_ms;
    };

    void TakeIncoming(int64_t now);
    void Park(Item item, int64_t now);
    void HandleEvent(Item* item, uint32_t events, int64_t now);
    Arrival Inspect(const Item& item, uint32_t events) const;
    void HeadStarted(Item& item, int64_t now);
    void ExpireOverdue(int64_t now);
    void Dispatch(CONNECTION_T* connection, int64_t now);
    void DispatchQueued(int64_t now);
    void ShedLoad();
    void Unwatch(const Item& item);
    void EnterLoop();
    void LeaveLoop();
    void Drop(CONNECTION_T* connection, const char* where, int line);
    int WaitMs(int64_t now) const;
    int ReadWakePipe();
    int64_t Deadline(const Item& item) const;

    HandoffFn handoff_;
    CloseFn close_;
    int wake_pipe_[2] = {-1, -1};
    int epoll_fd_ = -1;

    pthread_mutex_t pool_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    ItemList pool_;  // oldest first; changed only by the poller
    int64_t next_deadline_ = INT64_MAX;  // no parked item is due before this
    std::deque<Queued> queued_;  // requests waiting for a worker, oldest first
    int64_t head_timeout_ms_ = 0;  // refreshed every cycle

    pthread_mutex_t incoming_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Item> incoming_;
    bool clean_requested_ = false;  // under incoming_mutex_

    pthread_mutex_t close_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t closure_cond;
    std::vector<CONNECTION_T*> close_list_;

    // Per-cycle tallies of the poller.
    bool queued_close_ = false;
    int threading_errors_ = 0;

    pthread_mutex_t run_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t run_cond_;
    std::atomic<bool> stopping_{false};
    int running_ = 0;  // loops inside Poll / client_close, under run_mutex_
};

// Creates the process's client pool in global->client_pool, handing woken
// connections to `handoff` and closing dropped ones with `close`.
void clientpool_create(ClientPool::HandoffFn handoff, ClientPool::CloseFn close);
// Answers 503 to a client no worker could take within the head time-out
// (what it sent is read first, best effort) and writes its access record;
// the caller closes the connection.
void client_answer_no_worker(CONNECTION_T* c);
// Thread entries for thread_create_internal: the poller and the closer of
// the client pool given as arg (the global one when arg is null).
void* clientpool_thread(void* arg);
void* clientclose_thread(void* arg);
