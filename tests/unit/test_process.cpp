#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
