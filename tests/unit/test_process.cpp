// The worker thread table: slots taken and reported, the keep-alive wait per
// slot, client ids that survive a thread's creation, and slots of fibers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "io_wait.h"
#include "main.h"
#include "process.h"

TEST(Worker, KeepaliveWaitShrinksWithTheSlot) {
    struct { int slot, max, factor; unsigned wait; } cases[] = {
        {0, 1000, 1, 6}, {200, 1000, 1, 4}, {500, 1000, 1, 2}, {999, 1000, 1, 0},
        {200, 1000, 0, 4}, {200, 1000, 3, 3}, {1000, 1000, 1, 0},
    };
    for (auto& c : cases) EXPECT_EQ(keepalive_wait(c.slot, c.max, c.factor), c.wait) << c.slot << " " << c.factor;
}

namespace {
std::atomic<int> ran{0};
std::atomic<bool> release{false};
void* service(void*) {
    ran++;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}
}  // namespace

TEST(Threads, SlotsAreTakenAndReported) {
    threads_init();
    MAXTHREADS = 3;
    int a = thread_create_internal(service, nullptr);
    int b = thread_create(service, nullptr);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // the table is full: the internal call logs and both fail
    EXPECT_EQ(thread_create_internal(service, nullptr), -1);
    EXPECT_EQ(thread_create(service, nullptr), -1);
    thread_repo_t report;
    thread_report(&report);
    EXPECT_EQ(report.count[TS_ASSIGNED], 3);
    EXPECT_EQ(report.count[TS_FREE], MAX_THREAD_SLOTS - 3);
    release = true;
    while (ran < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(thread_find(), 0);
    thread_set_clientid(42);
    EXPECT_EQ(thread_get_clientid(), 42u);
    EXPECT_EQ(thread_clientid_or_zero(), 42u);
    thread_set_clientid(0);
    MAXTHREADS = MAX_THREAD_SLOTS;
}

namespace {
struct Started {
    uint32_t id = 0;
    std::atomic<uint32_t> seen{UINT32_MAX};
};
void* tag_and_report(void* arg) {
    auto* started = static_cast<Started*>(arg);
    thread_set_clientid(started->id);
    // past the creator's hold on the table: whatever it writes is written
    pthread_rwlock_rdlock(&rw_threadlistlock);
    pthread_rwlock_unlock(&rw_threadlistlock);
    started->seen = thread_clientid_or_zero();
    return nullptr;
}
}  // namespace

// A new worker tags its log lines at once; the creator must not wipe that
// id while it finishes filling the slot. The race needs the new thread to
// run first, so many threads are started back to back.
TEST(Threads, ClientIdSetByANewThreadSurvivesItsCreation) {
    threads_init();
    MAXTHREADS = MAX_THREAD_SLOTS;
    constexpr int count = 400;
    std::vector<Started> started(count);
    for (int i = 0; i < count; ++i) {
        started[i].id = 1000 + i;
        const int slot = i % 2 ? thread_create(tag_and_report, &started[i])
                               : thread_create_internal(tag_and_report, &started[i]);
        ASSERT_GT(slot, 0);
    }
    for (Started& s : started) {
        while (s.seen == UINT32_MAX) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(s.seen, s.id);
    }
    threads_init();
}

// On the loops a slot belongs to a fiber: fibers of one loop thread that
// park while serving keep their own slot and so tag their log lines with
// their own client id; a freed slot is free in the table again.
TEST(Threads, FibersOfOneLoopEachKeepTheirSlot) {
    threads_init();
    MAXTHREADS = MAX_THREAD_SLOTS;
    constexpr int count = 3;
    struct Seen {
        int slot = -1;
        uint32_t before = 0, after = 0, freed = 1;
    } seen[count];
    EventLoop loop;
    for (int i = 0; i < count; ++i) {
        loop.spawn([&, i] {
            Seen& s = seen[i];
            s.slot = fiber_slot_take("127.0.0.1");
            thread_set_clientid(500 + i);
            s.before = thread_clientid_or_zero();
            // the others take their slots and set their ids meanwhile
            io_sleep_until(io_deadline_ms(20));
            s.after = thread_clientid_or_zero();
            fiber_slot_free(s.slot);
            s.freed = thread_clientid_or_zero();
        });
    }
    loop.run_until_done();
    for (int i = 0; i < count; ++i) {
        EXPECT_GT(seen[i].slot, 0) << i;
        EXPECT_EQ(seen[i].before, 500u + i) << i;
        EXPECT_EQ(seen[i].after, 500u + i) << i;
        EXPECT_EQ(seen[i].freed, 0u) << i;
    }
    EXPECT_NE(seen[0].slot, seen[1].slot);
    thread_repo_t report;
    thread_report(&report);
    EXPECT_EQ(report.count[TS_BUSY], 0);
    // outside fibers the thread's own slot is untouched
    EXPECT_EQ(thread_find(), 0);
    threads_init();
}
