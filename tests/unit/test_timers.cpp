// Timers: run in due order, repeating ones rescheduled, and an overrun run
// once, not in a burst.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "timers.h"

namespace {
std::vector<int> fired;
void record(void* p) { fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(p))); }
void* tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
}  // namespace

TEST(Timers, RunInDueOrderAndRepeat) {
    fired.clear();
    std::unique_ptr<TIMERS> owner(timers_init());
    TIMERS* t = owner.get();
    int a = timers_add(t, 5, 1, record, tag(1));
    int b = timers_add(t, 2, 0, record, tag(2));
    int c = timers_add(t, 2, 0, record, tag(3));  // same due time: after b
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    time_t now = time(nullptr);
    timers_check(t, now + 1);
    EXPECT_TRUE(fired.empty());
    timers_check(t, now + 2);
    EXPECT_EQ(fired, (std::vector<int>{2, 3}));
    timers_check(t, now + 5);
    timers_check(t, now + 9);
    timers_check(t, now + 10);
    EXPECT_EQ(fired, (std::vector<int>{2, 3, 1, 1}));
    // one-shot timers are gone; only the repeating one remains
    ASSERT_NE(t->head, nullptr);
    EXPECT_EQ(t->head->next, nullptr);
    EXPECT_EQ(t->head->due, now + 15);
}

TEST(Timers, OverrunRunsAgainOneSecondLaterNotInABurst) {
    fired.clear();
    std::unique_ptr<TIMERS> owner(timers_init());
    TIMERS* t = owner.get();
    timers_add(t, 1, 1, record, tag(7));
    time_t now = time(nullptr);
    timers_check(t, now + 30);  // thirty intervals late
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(t->head->due, now + 31);
    timers_check(t, now + 30);
    EXPECT_EQ(fired.size(), 1u);
}
