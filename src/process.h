// Worker threads, the thread table and the life of a client connection.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "connection.h"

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

void threads_init();
int thread_find();
uint32_t thread_get_clientid();
void thread_set_clientid(uint32_t id);
// The client id of the calling thread, 0 when it has no slot (log prefix).
uint32_t thread_clientid_or_zero();
void thread_report(thread_repo_t* report);
void rusage_update();
int thread_create(void* (*start)(void*), void* arg);
int thread_create_internal(void* (*start)(void*), void* arg);

CONNECTION_T* connection_new();
void connection_free(CONNECTION_T* connection);
int process_new(CONNECTION_T* connection);
// The acceptor's entry: the connection waits in the client pool for its
// first request (0), or without a pool goes to a worker (its slot); -1 when
// it had to be closed.
int add_new_connection(CONNECTION_T* connection);
void* process_entry(void* connection);
// The keep-alive wait in seconds for a worker in `slot`.
unsigned keepalive_wait(int slot, int max_threads, int factor);
