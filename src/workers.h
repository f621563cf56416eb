// The thread table: a fixed array of MAX_THREAD_SLOTS slots, one per
// thread the proxy starts (workers, service threads, prefetch threads) or
// per fiber serving a request on the loops, and thread creation in it.
// The log (client id), the status pages and the performance log read it;
// every layer starts its threads here.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <string>

struct CONNECTION_T;

struct thread_slot_t {
    pthread_t thread{};
    pthread_cond_t wakeup;
    CONNECTION_T* handoff = nullptr;
    uint32_t client_id = 0;
    int state = 0;  // 0 free, 1 busy, 2 idle, 3 assigned, 4 prefetching
    uint32_t requests = 0;
    std::string ip, url, method;
    time_t started = 0;
};

enum ThreadState { TS_FREE = 0, TS_BUSY = 1, TS_IDLE = 2, TS_ASSIGNED = 3, TS_PREFETCH = 4 };

struct thread_repo_t {
    int count[5] = {0, 0, 0, 0, 0};  // slots in each state
};

extern thread_slot_t* threads;  // MAX_THREAD_SLOTS entries
extern pthread_mutex_t tlock;
extern pthread_rwlock_t rw_threadlistlock;

// Empties a slot's fields but its state and thread; under the write lock.
void slot_clear(thread_slot_t& slot);
void threads_init();
int thread_find();
uint32_t thread_get_clientid();
void thread_set_clientid(uint32_t id);
// The client id of the calling thread, 0 when it has no slot (log prefix).
uint32_t thread_clientid_or_zero();
void thread_report(thread_repo_t* report);
int thread_create(void* (*start)(void*), void* arg);
int thread_create_internal(void* (*start)(void*), void* arg);

// On the loops a worker is a fiber and holds a slot only while it serves a
// request. fiber_slot_take gives the calling fiber a free slot, busy at
// once, its thread the loop's (a slot's thread is only compared with
// pthread_self()); -1 with every slot taken. fiber_slot_free gives it back.
int fiber_slot_take(const std::string& ip);
void fiber_slot_free(int slot);
