// An event loop: one thread, one epoll set, the fibers that thread runs, a
// timer heap, and a queue of tasks other threads post to it (an eventfd
// wakes it). A fiber waits for its descriptors through the loop (`wait`,
// used by io_wait) and is resumed by it on readiness or at its deadline.
// Everything but post() and stop() is called on the loop's own thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fiber.h"
#include "io_wait.h"

// A timer of a loop; owned by whoever starts it, which cancels it before
// it goes away.
struct LoopTimer {
    IoDeadline when{};
    std::function<void()> fire;
    size_t slot = static_cast<size_t>(-1);  // place in the heap; -1: not started
    bool started() const { return slot != static_cast<size_t>(-1); }
};

class EventLoop {
public:
    struct Options {
        size_t stack_size = 256 * 1024;  // usable bytes of each fiber's stack
        size_t stacks_kept = 64;         // freed stacks kept for reuse
        size_t stacks_max = StackPool::kUnlimited;  // stacks mapped at once
    };
    EventLoop() : EventLoop(Options{}) {}
    explicit EventLoop(const Options& options);
    // Fibers still parked are unwound (their destructors run) first.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop whose run() is on this thread's stack; nullptr elsewhere.
    static EventLoop* current();

    // A new fiber, first run at the loop's next turn. Throws
    // std::bad_alloc when no stack can be had (`stacks_max` in use).
    void spawn(Fiber::Body body);
    // Any thread: runs `task` on the loop's thread at its next turn.
    void post(std::function<void()> task);

    // Runs until stop(); the calling thread becomes the loop's thread.
    void run();
    // Runs until no fiber is left (or stop()).
    void run_until_done();
    // Any thread: run() returns after the turn it is in.
    void stop();

    void timer_start(LoopTimer& timer);
    void timer_cancel(LoopTimer& timer);

    // From a fiber of this loop: io_wait's wait (see io_wait.h).
    int wait(pollfd* fds, nfds_t count, IoDeadline deadline);
    // From a fiber of this loop: parks it until ready() names it.
    void park(const char* where);
    // Resumes a parked fiber at the next turn; exactly once per park.
    void ready(Fiber* fiber);
    // From a fiber of this loop: the others run, then this one again.
    void yield();

    size_t fibers() const { return fibers_.size(); }
    size_t timers() const { return heap_.size(); }
    uint64_t resumes() const { return resumes_; }  // switches into fibers
    StackPool& stacks() { return stacks_; }

private:
    struct Waiter;
    struct FdEntry {
        Waiter* waiter = nullptr;  // the fiber's wait that armed it, while it waits
        uint32_t generation = 0;   // of the last arming; older events are stale
        uint32_t result = 0;       // events reported since the arming
        bool added = false;        // in the epoll set, as far as the loop knows
    };

    void run_loop(bool until_done);
    void run_ready();
    void dispatch(int timeout_ms);
    void fire_due();
    int next_timeout_ms() const;
    void drain_posted();
    FdEntry& entry(int fd);
    int arm(int fd, uint32_t events);
    void heap_up(size_t slot);
    void heap_down(size_t slot);
    void heap_swap(size_t a, size_t b);

    StackPool stacks_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::unordered_map<Fiber*, std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> ready_;
    std::vector<FdEntry> fds_;
    std::vector<LoopTimer*> heap_;
    uint64_t resumes_ = 0;

    std::mutex posted_lock_;
    std::vector<std::function<void()>> posted_;
};
