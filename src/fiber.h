// Fibers: stackful coroutines (Boost.Context) that the event loops run.
// Each runs on a stack from a pool of fixed-size stacks with a guard page
// below it; it keeps its own values of what code means by "this request"
// (FiberLocal) and counts the OS locks it holds, so that a checked build
// catches a fiber that parks while holding one.
#pragma once

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "lock_check.h"

// Fixed-size stacks, each mapped with a PROT_NONE guard page below it so
// that an overflow faults instead of writing over a neighbour. Freed stacks
// are kept for reuse up to `keep`; the rest are unmapped. At most `limit`
// stacks are mapped at once (in use and kept): the loop's share of the
// address space. One pool serves one loop thread: it takes no lock.
class StackPool {
public:
    static constexpr size_t kUnlimited = static_cast<size_t>(-1);
    StackPool(size_t stack_size, size_t keep, size_t limit = kUnlimited);
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // Throws std::bad_alloc when no mapping can be had or `limit` are
    // mapped already.
    boost::context::stack_context allocate();
    void deallocate(boost::context::stack_context& stack) noexcept;

    size_t stack_size() const { return usable_; }
    size_t mapped() const { return mapped_; }      // in use and kept
    size_t kept() const { return free_.size(); }   // ready for reuse
    size_t limit() const { return limit_; }
    size_t maps_made() const { return maps_made_; }  // mappings ever made
    // Address space one stack takes: its usable pages and the guard page.
    size_t footprint() const;

private:
    size_t usable_;  // rounded up to whole pages
    size_t keep_;
    size_t limit_;
    size_t mapped_ = 0;
    size_t maps_made_ = 0;
    std::vector<boost::context::stack_context> free_;
};

// The values of every FiberLocal for one fiber, or for one thread's code
// that runs outside fibers.
class FiberStorage {
public:
    FiberStorage() = default;
    ~FiberStorage();
    FiberStorage(const FiberStorage&) = delete;
    FiberStorage& operator=(const FiberStorage&) = delete;

    // The value under `key`, made by `make` on first use.
    void* get(size_t key, void* (*make)(), void (*destroy)(void*));
    // The value under `key`, or nullptr where none was made: allocates
    // nothing (an out-of-memory path may ask).
    void* find(size_t key) const { return key < values_.size() ? values_[key].value : nullptr; }

private:
    struct Value {
        void* value = nullptr;
        void (*destroy)(void*) = nullptr;
    };
    std::vector<Value> values_;
};

class Fiber {
public:
    using Body = std::function<void()>;
    Fiber(StackPool& stacks, Body body);
    // A fiber destroyed while parked is unwound first: the destructors on
    // its stack run.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Runs the fiber until it parks or ends; true once it has ended. An
    // exception that left the body comes out here.
    bool resume();
    // From inside the fiber: back to whoever resumed it.
    void park();
    bool done() const { return done_; }

    // The fiber running on this thread; nullptr outside fibers.
    static Fiber* current();

    FiberStorage& storage() { return storage_; }
    int lock_count = 0;  // OS locks it holds (lock_check.h)

private:
    boost::context::fiber context_;  // the fiber itself, while it is parked
    boost::context::fiber caller_;   // who resumed it, while it runs
    Body body_;
    FiberStorage storage_;
    std::exception_ptr failure_;
    bool done_ = false;
};

// The storage of the running fiber, or of the thread outside fibers.
FiberStorage& fiber_storage();
size_t fiber_local_key_new();

// A value per fiber (per thread for code outside fibers): what a worker
// thread kept in a thread_local because it meant "this request".
template <typename T>
class FiberLocal {
public:
    FiberLocal() : key_(fiber_local_key_new()) {}
    T& get() { return *static_cast<T*>(fiber_storage().get(key_, make, destroy)); }
    T* find() { return static_cast<T*>(fiber_storage().find(key_)); }

private:
    static void* make() { return new T(); }
    static void destroy(void* value) { delete static_cast<T*>(value); }
    size_t key_;
};
