/*
 * Offers one wait on descriptors and deadlines that works for both kinds of caller. In a fiber run
 * by an event loop, io_wait, io_sleep_until and io_yield hand the wait to that loop's wait or
 * yield. Elsewhere they fall back to poll, clock_nanosleep and sched_yield on the thread itself. A
 * deadline that has already passed never parks; io_wait turns it into a zero-timeout poll. Waits
 * that may block the thread first report to lock_check_at_thread_wait.
 */
#include "io_wait.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "event_loop.h"
#include "fiber.h"
#include "lock_check.h"

namespace {

// The loop to park in: only a fiber that a loop runs parks.
EventLoop* parking_loop() { return Fiber::current() != nullptr ? EventLoop::current() : nullptr; }

// kIoForever never counts as passed.
bool passed(IoDeadline deadline) { return deadline != kIoForever && deadline <= IoClock::now(); }

// The time left is rounded up, so poll never returns before the deadline: e.g. 1.2 ms left gives 2
// ms. -1 waits forever, and a span beyond INT_MAX milliseconds is cut to INT_MAX.
int poll_timeout(IoDeadline deadline) {
    if (deadline == kIoForever) return -1;
    const auto left = deadline - IoClock::now();
    if (left <= IoClock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

IoDeadline io_deadline_ms(long long ms) {
    if (ms < 0) return kIoForever;
    return IoClock::now() + std::chrono::milliseconds(ms);
}

int io_wait(pollfd* fds, nfds_t count, IoDeadline deadline) {
    EventLoop* loop = parking_loop();
    // A deadline already passed is a check: it never parks.
    if (loop == nullptr || passed(deadline)) {
        // The lock check runs only when this poll can block, that is, when time is left.
        if (!passed(deadline)) lock_check_at_thread_wait("io_wait");
        return ::poll(fds, count, poll_timeout(deadline));
    }
    return loop->wait(fds, count, deadline);
}

int io_wait(int fd, short events, IoDeadline deadline) {
    pollfd p{fd, events, 0};
    const int rc = io_wait(&p, 1, deadline);
    // A ready descriptor gives its revents; otherwise poll's 0 or -1 comes back unchanged.
    return rc > 0 ? p.revents : rc;
}

void io_sleep_until(IoDeadline deadline) {
    if (EventLoop* loop = parking_loop(); loop != nullptr && !passed(deadline)) {
        loop->wait(nullptr, 0, deadline);
        return;
    }
    lock_check_at_thread_wait("io_sleep_until");
    if (deadline == kIoForever) {
        // With no deadline outside a loop, the thread sleeps for good; pause returns after each
        // signal and the loop goes on.
        for (;;) pause();
    }
    // steady_clock is CLOCK_MONOTONIC: sleep to the deadline itself, so a
    // signal on the way costs nothing.
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    // clock_nanosleep returns the error number itself. Only EINTR repeats the sleep, to the same
    // absolute time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool io_wait_parks() { return parking_loop() != nullptr; }

void io_yield() {
    if (EventLoop* loop = parking_loop()) {
        loop->yield();
        return;
    }
    sched_yield();
}
