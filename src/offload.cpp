#include "offload.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "event_loop.h"
#include "fiber.h"

namespace {

// One job handed to the pool. The fiber's stack holds what the job refers
// to, so a fiber unwound while its job runs waits for the job first.
struct Job {
    const std::function<void()>* work;
    EventLoop* loop;
    Fiber* fiber;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // the fiber was unwound: resume nobody
};

class OffloadPool {
public:
    void threads_set(unsigned threads) {
        std::lock_guard hold(lock_);
        if (!started_ && threads > 0) threads_ = threads;
    }

    void submit(std::shared_ptr<Job> job) {
        {
            std::lock_guard hold(lock_);
            if (!started_) start_locked();
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void start_locked() {
        started_ = true;
        // Detached: the pool lives as long as the process.
        for (unsigned i = 0; i < threads_; ++i) std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                (*job->work)();
            } catch (...) {
                job->failure = std::current_exception();
            }
            std::lock_guard hold(job->lock);
            job->done = true;
            if (!job->abandoned) {
                EventLoop* loop = job->loop;
                Fiber* fiber = job->fiber;
                loop->post([loop, fiber] { loop->ready(fiber); });
            }
            job->finished.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    unsigned threads_ = 4;
    bool started_ = false;
};

OffloadPool& pool() {
    static OffloadPool* const instance = new OffloadPool;  // never destroyed: its threads outlive exit()
    return *instance;
}

}  // namespace

void offload_threads_set(unsigned threads) { pool().threads_set(threads); }

void offload_run(const std::function<void()>& work) {
    Fiber* fiber = Fiber::current();
    EventLoop* loop = EventLoop::current();
    if (fiber == nullptr || loop == nullptr) {
        work();
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->loop = loop;
    job->fiber = fiber;
    // However the fiber leaves (an unwinding included), the job is over
    // before the stack it refers to goes.
    struct Settle {
        Job& job;
        ~Settle() {
            std::unique_lock hold(job.lock);
            if (!job.done) job.abandoned = true;
            job.finished.wait(hold, [this] { return job.done; });
        }
    } settle{*job};
    pool().submit(job);
    loop->park("offload");
    if (job->failure) std::rethrow_exception(job->failure);
}
