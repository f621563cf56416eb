// A latch opened once: fibers wait for it parked in their loops, threads
// blocked. Work one request does for several (a host's certificate) is
// waited for by the others through it, with no OS lock held across the
// wait (see lock_check.h).
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

class EventLoop;
class Fiber;

class Latch {
public:
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Any thread: releases every waiter, present and future. Once is enough;
    // later calls change nothing.
    void open();
    // Returns once the latch is open.
    void wait();
    bool is_open() const;

private:
    struct Parked {
        EventLoop* loop;
        Fiber* fiber;
    };
    void forget(const Parked* parked);

    mutable std::mutex lock_;  // a leaf: never held where anyone waits
    std::condition_variable opened_;
    std::vector<const Parked*> parked_;  // on the waiting fibers' stacks
    bool open_ = false;
};
