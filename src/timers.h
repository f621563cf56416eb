// The one-second timer table that drives periodic housekeeping.
#pragma once

#include <pthread.h>

#include <ctime>

struct TIMERS_LIST {
    TIMERS_LIST* prev = nullptr;
    TIMERS_LIST* next = nullptr;
    int id = 0;
    int interval = 0;  // seconds
    time_t due = 0;
    int repeat = 0;  // bit 0
    void (*callback)(void*) = nullptr;
    void* data = nullptr;
};

struct TIMERS {
    TIMERS() = default;
    TIMERS(const TIMERS&) = delete;
    TIMERS& operator=(const TIMERS&) = delete;
    ~TIMERS();
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int next_id = 0;
    TIMERS_LIST* head = nullptr;
};

TIMERS* timers_init();
int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* data);
// Runs every due callback; `now` is the clock reading (tests pass their own).
void timers_check(TIMERS* timers, time_t now);
void timers_check(TIMERS* timers);
void* timer_thread(void* arg);
