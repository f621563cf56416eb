/*
 * Runs stackful coroutines on stacks leased from a per-loop StackPool. The Fiber constructor hands
 * Boost.Context a PoolAllocator, so each stack comes from StackPool::allocate and goes back
 * through deallocate when the context is freed. resume and the destructor set the thread_local
 * `running` around each switch into a fiber, and fiber_storage and the lock counters read it to
 * tell fiber code from plain thread code. FiberStorage makes per-key values lazily; the keys come
 * from one process-wide atomic counter that every FiberLocal draws from. Under QR_LOCK_CHECK, lock
 * counts are kept per fiber or per thread and checked when a fiber parks or a thread waits.
 */
#include "fiber.h"

#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace {

// Set only while a resume or a destructor has switched into a fiber on this thread, and put back
// to the outer value afterwards, so a resume nested inside a fiber restores its resumer.
thread_local Fiber* running = nullptr;

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Boost.Context takes its allocator by value: this one lends the pool.
struct PoolAllocator {
    // A pointer and not the pool: Boost copies the allocator by value into the fiber, and every
    // copy must reach the same pool and its counts.
    StackPool* pool;
    boost::context::stack_context allocate() { return pool->allocate(); }
    void deallocate(boost::context::stack_context& stack) noexcept { pool->deallocate(stack); }
};

}  // namespace

// ---------------------------------------------------------------- stacks

StackPool::StackPool(size_t stack_size, size_t keep, size_t limit)
    : usable_((stack_size + page_size() - 1) / page_size() * page_size()), keep_(keep), limit_(limit) {
    // Rounding happens in the initializer. For example, with 4096-byte pages a stack_size of 10000
    // gives 12288. A stack_size of 0 would round to 0 and leave only the guard page, so one usable
    // page is the least.
    if (usable_ == 0) usable_ = page_size();
}

StackPool::~StackPool() {
    // stack.sp is the top of the mapping and stack.size covers the guard page too, so sp - size is
    // the base that mmap returned.
    for (boost::context::stack_context& stack : free_)
        munmap(static_cast<char*>(stack.sp) - stack.size, stack.size);
}

boost::context::stack_context StackPool::allocate() {
    // The most recently freed stack is reused first. It needs no system call and is already
    // counted in mapped_.
    if (!free_.empty()) {
        boost::context::stack_context stack = free_.back();
        free_.pop_back();
        return stack;
    }
    // limit_ counts kept stacks as well as stacks in use.
    if (mapped_ >= limit_) throw std::bad_alloc();
    const size_t total = footprint();
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                      -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // The lowest page becomes the guard because the stack grows down from sp. A failed mprotect
    // gives back the whole mapping before throwing.
    if (mprotect(base, page_size(), PROT_NONE) != 0) {
        munmap(base, total);
        throw std::bad_alloc();
    }
    ++mapped_;
    ++maps_made_;
    boost::context::stack_context stack;
    stack.size = total;
    stack.sp = static_cast<char*>(base) + total;
    return stack;
}

size_t StackPool::footprint() const { return usable_ + page_size(); }

void StackPool::deallocate(boost::context::stack_context& stack) noexcept {
    // Kept stacks stay counted in mapped_. Only an unmapped stack frees room under limit_.
    if (free_.size() < keep_) {
        free_.push_back(stack);
        return;
    }
    munmap(static_cast<char*>(stack.sp) - stack.size, stack.size);
    --mapped_;
}

// ---------------------------------------------------------------- storage

FiberStorage::~FiberStorage() {
    for (Value& v : values_)
        if (v.value != nullptr) v.destroy(v.value);
}

void* FiberStorage::get(size_t key, void* (*make)(), void (*destroy)(void*)) {
    // Keys are dense small numbers from fiber_local_key_new, so the vector grows to the highest
    // key asked for, and the new slots start empty.
    if (key >= values_.size()) values_.resize(key + 1);
    Value& v = values_[key];
    if (v.value == nullptr) {
        v.value = make();
        v.destroy = destroy;
    }
    return v.value;
}

size_t fiber_local_key_new() {
    static std::atomic<size_t> next{0};
    // Relaxed ordering is enough because only the uniqueness of each key matters.
    return next.fetch_add(1, std::memory_order_relaxed);
}

FiberStorage& fiber_storage() {
    // Outside every fiber, each thread has one storage, destroyed when the thread exits.
    if (running != nullptr) return running->storage();
    thread_local FiberStorage outside;
    return outside;
}

// ---------------------------------------------------------------- fibers

Fiber::Fiber(StackPool& stacks, Body body) : body_(std::move(body)) {
    // The lambda captures `this`, so a Fiber has no copy or move.
    context_ = boost::context::fiber(std::allocator_arg, PoolAllocator{&stacks},
                                     [this](boost::context::fiber&& caller) {
                                         caller_ = std::move(caller);
                                         try {
                                             body_();
                                         } catch (const boost::context::detail::forced_unwind&) {
                                             // Destroying a parked Boost fiber unwinds it by
                                             // throwing forced_unwind; catch (...) would stop that
                                             // unwinding.
                                             throw;  // a parked fiber being destroyed
                                         } catch (...) {
                                             // Kept so that resume can rethrow it on the resuming
                                             // side.
                                             failure_ = std::current_exception();
                                         }
                                         done_ = true;
                                         // Returning the caller ends the fiber and switches back
                                         // to whoever resumed it last.
                                         return std::move(caller_);
                                     });
}

Fiber::~Fiber() {
    // context_ is empty once the body has returned, so there is nothing left to unwind.
    if (!context_) return;
    // Unwinding runs code on the fiber's stack that may ask who is running.
    Fiber* outer = std::exchange(running, this);
    { boost::context::fiber unwound = std::move(context_); }
    running = outer;
}

bool Fiber::resume() {
    Fiber* outer = std::exchange(running, this);
    // Boost's resume hands back the fiber as it stands at its next park, or an empty one when the
    // body has returned.
    context_ = std::move(context_).resume();
    running = outer;
    // The exchange clears failure_, so a later resume does not throw the same exception again.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return done_;
}

// caller_ is refreshed with each switch back in, because each resume may come from a different
// context.
void Fiber::park() { caller_ = std::move(caller_).resume(); }

Fiber* Fiber::current() { return running; }

// ---------------------------------------------------------------- locks

#ifdef QR_LOCK_CHECK
namespace {
thread_local int thread_locks = 0;
// The running fiber's count, else this thread's own.
int& lock_counter() { return running != nullptr ? running->lock_count : thread_locks; }
}  // namespace

void lock_count_add(int delta) { lock_counter() += delta; }

int locks_held() { return lock_counter(); }

void lock_check_at_park(const char* where) {
    // Only fibers are checked here; code on plain threads is checked by lock_check_at_thread_wait.
    if (running == nullptr || running->lock_count == 0) return;
    fprintf(stderr, "%s: a fiber parks holding %d lock(s)\n", where, running->lock_count);
    abort();
}

// While workers are threads a wait holding a lock is still the fault it
// will be in a fiber; QR_LOCK_CHECK_THREADS in the environment makes those
// waits abort too, with the stack, so a test run finds them.
void lock_check_at_thread_wait(const char* where) {
    static const bool on = getenv("QR_LOCK_CHECK_THREADS") != nullptr;
    if (!on || running != nullptr || thread_locks == 0) return;
    fprintf(stderr, "%s: a thread waits holding %d lock(s)\n", where, thread_locks);
    void* frames[48];
    // backtrace_symbols_fd writes straight to the descriptor and returns no buffer to free.
    backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
    abort();
}
#endif

// Debian's Boost.Context is built for the fcontext switch; the ucontext
// switch (the one AddressSanitizer follows) keeps its per-thread record of
// the running context here.
#if defined(BOOST_USE_UCONTEXT)
namespace boost::context::detail {

thread_local fiber_activation_record* ucontext_current_record = nullptr;
thread_local size_t ucontext_users = 0;

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    // The first user on a thread creates that thread's record; later users share it.
    if (ucontext_users++ == 0) ucontext_current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    // The last user on the thread deletes the record.
    if (--ucontext_users == 0) {
        delete ucontext_current_record;
        ucontext_current_record = nullptr;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    // Constructed on the first call in each thread, so every thread that switches has its record
    // before it is read.
    thread_local fiber_activation_record_initializer initializer;
    return ucontext_current_record;
}

}  // namespace boost::context::detail
#endif
