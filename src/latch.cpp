#include "latch.h"

#include <algorithm>

#include "event_loop.h"
#include "fiber.h"

void Latch::open() {
    std::lock_guard hold(lock_);
    if (open_) return;
    open_ = true;
    // Posted under the lock: a fiber unwound meanwhile has either left the
    // list already or is resumed by a task its loop never runs.
    for (const Parked* parked : parked_) {
        EventLoop* loop = parked->loop;
        Fiber* fiber = parked->fiber;
        loop->post([loop, fiber] { loop->ready(fiber); });
    }
    parked_.clear();
    opened_.notify_all();
}

void Latch::wait() {
    std::unique_lock hold(lock_);
    if (open_) return;
    Fiber* fiber = Fiber::current();
    EventLoop* loop = EventLoop::current();
    if (fiber == nullptr || loop == nullptr) {
        opened_.wait(hold, [this] { return open_; });
        return;
    }
    const Parked parked{loop, fiber};
    parked_.push_back(&parked);
    hold.unlock();
    // However the wait ends (an unwinding included), the entry goes.
    struct Leave {
        Latch& latch;
        const Parked* parked;
        ~Leave() { latch.forget(parked); }
    } leave{*this, &parked};
    loop->park("latch");
}

bool Latch::is_open() const {
    std::lock_guard hold(lock_);
    return open_;
}

void Latch::forget(const Parked* parked) {
    std::lock_guard hold(lock_);
    parked_.erase(std::remove(parked_.begin(), parked_.end(), parked), parked_.end());
}
