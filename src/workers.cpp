// The thread table: a fixed array of slots, one per thread the proxy
// starts (workers, service threads, prefetch threads) or per fiber serving
// a request on the loops, which the log, the status pages and the
// performance log read, and the creation of those threads in it.
#include "workers.h"


#include <cstring>
#include <memory>

#include "fiber.h"
#include "globals.h"
#include "log.h"

thread_slot_t* threads = nullptr;
pthread_mutex_t tlock = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t rw_threadlistlock = PTHREAD_RWLOCK_INITIALIZER;

void slot_clear(thread_slot_t& slot) {
    slot.handoff = nullptr;
    slot.client_id = 0;
    slot.requests = 0;
    slot.ip.clear();
    slot.url.clear();
    slot.method.clear();
    slot.started = 0;
}

namespace {

// Slot of the calling worker (a fiber, or a thread outside fibers); saves a
// table scan on every log line.
struct SlotOfWorker {
    int value = -1;
};
FiberLocal<SlotOfWorker> slot_of_worker;
int& my_slot() { return slot_of_worker.get().value; }

constexpr size_t INTERNAL_STACK = 10485760;

int first_free_slot() {
    for (int i = 0; i < MAXTHREADS && i < MAX_THREAD_SLOTS; ++i)
        if (threads[i].state == TS_FREE) return i;
    return -1;
}

struct ThreadStart {
    void* (*start)(void*);
    void* arg;
    int slot;
    bool internal;
};

void* thread_trampoline(void* p) {
    std::unique_ptr<ThreadStart> ts(static_cast<ThreadStart*>(p));
    my_slot() = ts->slot;
    void* result = ts->start(ts->arg);
    // A service thread that ends (a refresh, a compression round) gives its
    // slot back; workers free theirs themselves.
    if (ts->internal) {
        pthread_rwlock_wrlock(&rw_threadlistlock);
        slot_clear(threads[ts->slot]);
        threads[ts->slot].state = TS_FREE;
        pthread_rwlock_unlock(&rw_threadlistlock);
    }
    return result;
}

// Shared body of both creation calls; `internal` selects the fixed stack
// and the log texts.
int create_in_slot(void* (*start)(void*), void* arg, bool internal) {
    const char* fn = internal ? "thread_create_internal" : "thread_create";
    pthread_rwlock_wrlock(&rw_threadlistlock);
    int slot = first_free_slot();
    if (slot < 0) {
        pthread_rwlock_unlock(&rw_threadlistlock);
        if (internal) putlog(QLOG_ERROR | QLOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        pthread_rwlock_unlock(&rw_threadlistlock);
        putlog(QLOG_ERROR, internal ? "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to inititalise thread"
                                    : "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to initialize thread",
               rc, strerror(rc), fn);
        return -1;
    }
    size_t stack = internal ? INTERNAL_STACK : max_opt_stack;
    if ((rc = pthread_attr_setstacksize(&attr, stack)) != 0) {
        pthread_attr_destroy(&attr);
        pthread_rwlock_unlock(&rw_threadlistlock);
        putlog(QLOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d", rc,
               strerror(rc), fn, static_cast<int>(stack));
        return -1;
    }
    if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        pthread_attr_destroy(&attr);
        pthread_rwlock_unlock(&rw_threadlistlock);
        putlog(QLOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
               strerror(rc), fn);
        return -1;
    }
    // The slot is ready before the thread runs: the thread sets its client
    // id without the lock, and a clear after the start would wipe it.
    thread_slot_t& s = threads[slot];
    slot_clear(s);
    s.state = TS_ASSIGNED;
    s.handoff = static_cast<CONNECTION_T*>(arg);
    auto* ts = new ThreadStart{start, arg, slot, internal};
    rc = pthread_create(&s.thread, &attr, thread_trampoline, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        slot_clear(s);
        s.state = TS_FREE;
        pthread_rwlock_unlock(&rw_threadlistlock);
        putlog(QLOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, strerror(rc), fn);
        return -1;
    }
    pthread_rwlock_unlock(&rw_threadlistlock);
    return slot;
}

}  // namespace

void threads_init() {
    static thread_slot_t table[MAX_THREAD_SLOTS];
    threads = table;
    for (auto& slot : table) {
        pthread_cond_init(&slot.wakeup, nullptr);
        slot.state = TS_FREE;
    }
    table[0].thread = pthread_self();
    table[0].state = TS_ASSIGNED;
    my_slot() = 0;
}

int thread_find() {
    if (threads && my_slot() >= 0) return my_slot();
    if (threads) {
        pthread_t self = pthread_self();
        pthread_rwlock_rdlock(&rw_threadlistlock);
        for (int i = 0; i < MAX_THREAD_SLOTS; ++i) {
            if (threads[i].state != TS_FREE && pthread_equal(threads[i].thread, self)) {
                pthread_rwlock_unlock(&rw_threadlistlock);
                return my_slot() = i;
            }
        }
        pthread_rwlock_unlock(&rw_threadlistlock);
    }
    fatal_assert("src/process", __LINE__, __func__);
}

uint32_t thread_get_clientid() {
    int slot = thread_find();
    return __atomic_load_n(&threads[slot].client_id, __ATOMIC_RELAXED);
}

// Only the owning thread writes its slot's id: an atomic store, not the
// table's write lock, which every worker would otherwise take per request.
void thread_set_clientid(uint32_t id) {
    int slot = thread_find();
    __atomic_store_n(&threads[slot].client_id, id, __ATOMIC_RELAXED);
}

uint32_t thread_clientid_or_zero() {
    // Only the owning thread writes its slot's id, so no lock is needed here.
    if (!threads || my_slot() < 0) return 0;
    return __atomic_load_n(&threads[my_slot()].client_id, __ATOMIC_RELAXED);
}

void thread_report(thread_repo_t* report) {
    *report = thread_repo_t{};
    if (!threads) return;
    pthread_rwlock_rdlock(&rw_threadlistlock);
    for (int i = 0; i < MAX_THREAD_SLOTS; ++i) {
        int state = threads[i].state;
        if (state >= 0 && state <= 4) report->count[state]++;
    }
    pthread_rwlock_unlock(&rw_threadlistlock);
}

int thread_create(void* (*start)(void*), void* arg) { return create_in_slot(start, arg, false); }

int fiber_slot_take(const std::string& ip) {
    pthread_rwlock_wrlock(&rw_threadlistlock);
    const int slot = first_free_slot();
    if (slot >= 0) {
        thread_slot_t& s = threads[slot];
        slot_clear(s);
        s.thread = pthread_self();
        s.state = TS_BUSY;
        s.ip = ip;
    }
    pthread_rwlock_unlock(&rw_threadlistlock);
    if (slot >= 0) my_slot() = slot;
    return slot;
}

void fiber_slot_free(int slot) {
    my_slot() = -1;
    pthread_rwlock_wrlock(&rw_threadlistlock);
    slot_clear(threads[slot]);
    threads[slot].state = TS_FREE;
    pthread_rwlock_unlock(&rw_threadlistlock);
}

int thread_create_internal(void* (*start)(void*), void* arg) { return create_in_slot(start, arg, true); }
