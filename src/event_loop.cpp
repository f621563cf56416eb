/*
 * Runs the fibers of one thread over an epoll set. Each turn of run_loop resumes the ready fibers,
 * fires due timers, then blocks in epoll_wait until the nearest deadline, or does not block at all
 * while fibers are ready. wait arms each descriptor one-shot under a fresh generation, records the
 * waiting fiber in fds_ and parks it; dispatch or the deadline timer, whichever comes first, puts
 * it back on ready_. Timers sit in a binary min-heap of deadlines, and each timer knows its slot.
 * Other threads reach the loop only through post and stop, which signal an eventfd that dispatch
 * drains.
 */
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

// poll's event bits and epoll's are the same numbers on Linux: a wait asks
// epoll for exactly what poll would have been asked, and reads back revents.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLPRI == EPOLLPRI && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP && POLLRDHUP == EPOLLRDHUP && POLLRDNORM == EPOLLRDNORM &&
              POLLWRNORM == EPOLLWRNORM);

namespace {

// run_loop and the destructor set this for as long as they run and then restore the previous
// value, so a loop run inside another on the same thread sees itself.
thread_local EventLoop* running_loop = nullptr;

// A descriptor token holds a non-negative int in its low 32 bits, so its low half is at most
// 0x7fffffff and never equals this all-ones value.
constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr int kEventBatch = 256;

[[noreturn]] void system_failure(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// One fiber's wait on its descriptors.
struct EventLoop::Waiter {
    Fiber* fiber;
    // Set by whichever of dispatch and the deadline timer comes first, so the fiber is readied
    // once per park even when several descriptors and the timer all report.
    bool woken = false;
};

EventLoop::EventLoop(const Options& options) : stacks_(options.stack_size, options.stacks_kept, options.stacks_max) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) system_failure("epoll_create1");
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        close(epoll_fd_);
        system_failure("eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        close(wake_fd_);
        close(epoll_fd_);
        system_failure("epoll_ctl");
    }
}

EventLoop::~EventLoop() {
    // Unwinding a parked fiber runs its waits' clean-up, which needs the
    // tables below: they go after the fibers.
    EventLoop* outer = std::exchange(running_loop, this);
    while (!fibers_.empty()) {
        // Each fiber is taken out of the map before its destructor runs, and begin() is read
        // afresh on every round rather than kept across a destruction.
        auto it = fibers_.begin();
        std::unique_ptr<Fiber> fiber = std::move(it->second);
        fibers_.erase(it);
        fiber.reset();
    }
    running_loop = outer;
    close(wake_fd_);
    close(epoll_fd_);
}

EventLoop* EventLoop::current() { return running_loop; }

void EventLoop::spawn(Fiber::Body body) {
    auto fiber = std::make_unique<Fiber>(stacks_, std::move(body));
    Fiber* f = fiber.get();
    fibers_.emplace(f, std::move(fiber));
    ready_.push_back(f);
}

void EventLoop::post(std::function<void()> task) {
    bool was_empty;
    {
        std::lock_guard hold(posted_lock_);
        was_empty = posted_.empty();
        posted_.push_back(std::move(task));
    }
    // One wake-up per batch: the loop reads the eventfd before it takes
    // the batch, so a task queued after that read signals again.
    if (was_empty) eventfd_write(wake_fd_, 1);
}

void EventLoop::stop() {
    // The eventfd write makes a blocked epoll_wait return. If stop() comes before run(), that run
    // returns at once because its while test sees the flag; either way Running clears the flag for
    // the next run.
    stopping_.store(true);
    eventfd_write(wake_fd_, 1);
}

void EventLoop::run() { run_loop(false); }

void EventLoop::run_until_done() { run_loop(true); }

void EventLoop::run_loop(bool until_done) {
    struct Running {
        EventLoop* loop;
        EventLoop* outer;
        ~Running() {
            running_loop = outer;
            loop->stopping_.store(false);
        }
    } running{this, std::exchange(running_loop, this)};
    while (!stopping_.load()) {
        run_ready();
        fire_due();
        // Checked after timers fire, so pending timers alone do not keep run_until_done going once
        // the last fiber has ended.
        if (stopping_.load() || (until_done && fibers_.empty())) break;
        // While fibers are ready the poll must not block; otherwise it sleeps until the nearest
        // timer, or indefinitely (-1) when there is none.
        dispatch(ready_.empty() ? next_timeout_ms() : 0);
        fire_due();
    }
}

void EventLoop::run_ready() {
    std::vector<Fiber*> batch;
    // Swapping takes a snapshot: a fiber readied during this batch, a yielding one included, runs
    // in the next turn, after I/O has been polled.
    batch.swap(ready_);
    for (size_t i = 0; i < batch.size(); ++i) {
        Fiber* fiber = batch[i];
        ++resumes_;
        bool ended;
        try {
            ended = fiber->resume();
        } catch (...) {
            fibers_.erase(fiber);
            // The fiber that threw is dropped; the rest of the batch goes back to the front of
            // ready_, in order, ahead of anything readied meanwhile.
            ready_.insert(ready_.begin(), batch.begin() + static_cast<long>(i) + 1, batch.end());
            throw;
        }
        if (ended) fibers_.erase(fiber);
    }
}

int EventLoop::next_timeout_ms() const {
    if (heap_.empty()) return -1;
    const auto left = heap_.front()->when - IoClock::now();
    if (left <= IoClock::duration::zero()) return 0;
    // Rounded up: waking before the deadline would only spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Example: 1.2 ms left rounds up to 2; more than INT_MAX ms is capped.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::dispatch(int timeout_ms) {
    epoll_event events[kEventBatch];
    const int n = epoll_wait(epoll_fd_, events, kEventBatch, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return;
        system_failure("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
            drain_posted();
            continue;
        }
        // The low 32 bits of the token are the descriptor and the high 32 the generation of its
        // arming.
        const size_t fd = static_cast<uint32_t>(token);
        if (fd >= fds_.size()) continue;
        FdEntry& e = fds_[fd];
        // An event of an arming since replaced, or of a wait that ended.
        if (e.waiter == nullptr || e.generation != static_cast<uint32_t>(token >> 32)) continue;
        e.result |= events[i].events;
        if (!e.waiter->woken) {
            e.waiter->woken = true;
            ready(e.waiter->fiber);
        }
    }
}

void EventLoop::drain_posted() {
    eventfd_t count;
    eventfd_read(wake_fd_, &count);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard hold(posted_lock_);
        tasks.swap(posted_);
    }
    // Tasks run outside posted_lock_, so a task may post again; such a task lands in posted_ and
    // runs at a later drain.
    for (std::function<void()>& task : tasks) task();
}

// ---------------------------------------------------------------- timers

void EventLoop::timer_start(LoopTimer& timer) {
    if (timer.started()) timer_cancel(timer);
    timer.slot = heap_.size();
    heap_.push_back(&timer);
    heap_up(timer.slot);
}

void EventLoop::timer_cancel(LoopTimer& timer) {
    if (!timer.started()) return;
    const size_t slot = timer.slot;
    const size_t last = heap_.size() - 1;
    if (slot != last) heap_swap(slot, last);
    heap_.pop_back();
    timer.slot = static_cast<size_t>(-1);
    if (slot < heap_.size()) {
        // The element moved here may belong above or below its new slot, so both sifts are tried
        // and at most one of them moves it.
        heap_down(slot);
        heap_up(slot);
    }
}

void EventLoop::fire_due() {
    if (heap_.empty()) return;
    const IoDeadline now = IoClock::now();
    // now is read once; each due timer is removed before its fire runs, so fire may start it
    // again.
    while (!heap_.empty() && heap_.front()->when <= now) {
        LoopTimer* timer = heap_.front();
        timer_cancel(*timer);
        timer->fire();
    }
}

void EventLoop::heap_swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->slot = a;
    heap_[b]->slot = b;
}

void EventLoop::heap_up(size_t slot) {
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        if (!(heap_[slot]->when < heap_[parent]->when)) break;
        heap_swap(slot, parent);
        slot = parent;
    }
}

void EventLoop::heap_down(size_t slot) {
    for (;;) {
        const size_t left = slot * 2 + 1;
        if (left >= heap_.size()) break;
        size_t least = left;
        if (left + 1 < heap_.size() && heap_[left + 1]->when < heap_[left]->when) least = left + 1;
        if (!(heap_[least]->when < heap_[slot]->when)) break;
        heap_swap(slot, least);
        slot = least;
    }
}

// ---------------------------------------------------------------- waits

EventLoop::FdEntry& EventLoop::entry(int fd) {
    if (static_cast<size_t>(fd) >= fds_.size()) fds_.resize(static_cast<size_t>(fd) + 1);
    return fds_[static_cast<size_t>(fd)];
}

// Arms `fd` for one report of `events` (errors and hang-ups always count).
// The registration stays in the set between waits: re-arming is one call.
int EventLoop::arm(int fd, uint32_t events) {
    FdEntry& e = entry(fd);
    // The new generation marks every event still queued for an earlier arming as stale in
    // dispatch.
    ++e.generation;
    epoll_event ev{};
    // One-shot: after one report epoll disables the descriptor until the next arm, so a ready
    // descriptor that nobody waits on stops waking the loop.
    ev.events = events | EPOLLONESHOT;
    // Example: fd 7 at generation 3 gives the token 0x0000000300000007.
    ev.data.u64 = static_cast<uint32_t>(fd) | (static_cast<uint64_t>(e.generation) << 32);
    if (e.added) {
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
        // The descriptor was closed (and its number perhaps reused) since.
        if (errno != ENOENT) return -1;
    }
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        e.added = true;
        return 0;
    }
    if (errno != EEXIST) return -1;
    e.added = true;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

int EventLoop::wait(pollfd* fds, nfds_t count, IoDeadline deadline) {
    // The waiter lives on the fiber's stack; Release clears every fds_ entry that still points to
    // it before the waiter goes.
    Waiter waiter{Fiber::current()};
    LoopTimer timer;
    // Runs however the wait ends, an unwinding of the fiber included.
    struct Release {
        EventLoop& loop;
        const pollfd* fds;
        nfds_t count;
        const Waiter& waiter;
        LoopTimer& timer;
        ~Release() {
            loop.timer_cancel(timer);
            for (nfds_t i = 0; i < count; ++i) {
                const size_t fd = static_cast<size_t>(fds[i].fd);
                if (fds[i].fd >= 0 && fd < loop.fds_.size() && loop.fds_[fd].waiter == &waiter)
                    loop.fds_[fd].waiter = nullptr;
            }
        }
    } release{*this, fds, count, waiter, timer};

    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        const int fd = fds[i].fd;
        // A descriptor listed several times is armed once, with the events of all its entries from
        // here on OR-ed together.
        if (fd < 0 || entry(fd).waiter == &waiter) continue;  // skipped, or a repeat already armed
        uint32_t events = 0;
        for (nfds_t j = i; j < count; ++j)
            if (fds[j].fd == fd) events |= static_cast<unsigned short>(fds[j].events);
        if (arm(fd, events) != 0) {
            // A closed descriptor, or a file epoll does not watch: poll's
            // own answer (POLLNVAL; always ready) is the right one.
            if (errno == EBADF || errno == EPERM) return ::poll(fds, count, 0);
            return -1;
        }
        FdEntry& e = fds_[static_cast<size_t>(fd)];
        e.waiter = &waiter;
        e.result = 0;
    }
    if (deadline != kIoForever) {
        timer.when = deadline;
        // Release cancels the timer before waiter leaves scope, so this lambda never runs after
        // the wait ends.
        timer.fire = [this, &waiter] {
            if (waiter.woken) return;
            waiter.woken = true;
            ready(waiter.fiber);
        };
        timer_start(timer);
    }
    park("io_wait");
    int ready_count = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd < 0) continue;
        // POLLERR and POLLHUP count even when not asked for, as with poll; masking with each
        // entry's own events gives a repeated descriptor only the bits that entry asked for, and a
        // return of 0 means the deadline passed with nothing reported.
        const uint32_t wanted = static_cast<unsigned short>(fds[i].events) | POLLERR | POLLHUP;
        fds[i].revents = static_cast<short>(fds_[static_cast<size_t>(fds[i].fd)].result & wanted);
        if (fds[i].revents != 0) ++ready_count;
    }
    return ready_count;
}

void EventLoop::park(const char* where) {
    lock_check_at_park(where);
    Fiber::current()->park();
}

void EventLoop::ready(Fiber* fiber) { ready_.push_back(fiber); }

void EventLoop::yield() {
    // The fiber is queued before it parks, so it resumes in the next turn, after the rest of the
    // current batch.
    ready(Fiber::current());
    park("io_yield");
}
