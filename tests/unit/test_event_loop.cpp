// The runtime's building blocks: fibers parked in their loop by the one
// wait (io_wait) and resumed exactly once, on readiness or at their
// deadline, with poll's answer; the offload pool; the latch; the stack
// pool; the per-fiber values; the lock check at a park; the poll fallback
// outside fibers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "fiber.h"
#include "io_wait.h"
#include "latch.h"
#include "lock_check.h"
#include "mem.h"
#include "offload.h"
#include "section.h"
#include "test_support.h"

namespace {

// Both ends of a stream socket pair, closed with the fixture.
struct Pair {
    int reader = -1;
    int writer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader = fds[0];
        writer = fds[1];
    }
    ~Pair() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

void put(int fd, int value) { ASSERT_EQ(write(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value)); }

int take(int fd) {
    int value = -1;
    EXPECT_EQ(read(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    return value;
}

EventLoop::Options small_stacks(size_t kept = 64) {
    EventLoop::Options options;
    options.stack_size = 128 * 1024;
    options.stacks_kept = kept;
    return options;
}

}  // namespace

// Round one: the driver makes one descriptor readable per turn, in a
// scrambled order, and the fibers wake in exactly that order. Round two:
// all become readable at once; each fiber still wakes once, for its own.
TEST(EventLoop, ThousandsOfFibersEachResumedOnceForTheirOwnDescriptor) {
    constexpr int kFibers = 3000;
    EventLoop loop(small_stacks());
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kFibers; ++i) pairs.push_back(std::make_unique<Pair>());
    std::vector<int> woken;       // round one, in wake order
    std::vector<int> woken_again; // round two
    int wrong = 0;
    for (int i = 0; i < kFibers; ++i) {
        loop.spawn([&, i] {
            for (int round = 0; round < 2; ++round) {
                if (io_wait(pairs[i]->reader, POLLIN, kIoForever) != POLLIN) ++wrong;
                if (take(pairs[i]->reader) != i + round * kFibers) ++wrong;
                (round == 0 ? woken : woken_again).push_back(i);
            }
        });
    }
    std::vector<int> order(kFibers);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 scramble(53);
    std::shuffle(order.begin(), order.end(), scramble);
    std::vector<int> order_again = order;
    std::shuffle(order_again.begin(), order_again.end(), scramble);
    loop.spawn([&] {
        for (int i : order) {
            put(pairs[i]->writer, i);
            io_yield();
        }
        for (int i : order_again) put(pairs[i]->writer, i + kFibers);
    });
    loop.run_until_done();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(woken, order);
    std::sort(woken_again.begin(), woken_again.end());
    std::vector<int> everyone(kFibers);
    std::iota(everyone.begin(), everyone.end(), 0);
    EXPECT_EQ(woken_again, everyone);
    // Each fiber: its start and two wakes; the driver: its start and one
    // resume per yield. A second wake of any wait would add to this.
    EXPECT_EQ(loop.resumes(), 3u * kFibers + 1 + kFibers);
    EXPECT_EQ(loop.fibers(), 0u);
}

// Descriptors that never become ready: each fiber resumes with 0, not
// before its deadline, in the order of the deadlines; a descriptor that
// becomes ready first wins over its deadline, whose timer is dropped.
TEST(EventLoop, DeadlinesResumeWithZeroInTheirOrder) {
    EventLoop loop(small_stacks());
    Pair silent;
    Pair answered;
    std::vector<int> ended;
    bool late = false;
    int answer = -1;
    for (int ms : {60, 20, 40}) {
        loop.spawn([&, ms] {
            const IoDeadline deadline = io_deadline_ms(ms);
            const int rc = io_wait(silent.reader, POLLIN, deadline);
            if (IoClock::now() < deadline) late = true;  // woken early
            ended.push_back(rc == 0 ? ms : -rc);
        });
    }
    loop.spawn([&] {
        answer = io_wait(answered.reader, POLLIN, io_deadline_ms(10000));
        ended.push_back(1);
    });
    loop.spawn([&] {
        io_sleep_until(io_deadline_ms(5));
        put(answered.writer, 7);
        ended.push_back(5);
    });
    loop.run_until_done();

    EXPECT_FALSE(late);
    EXPECT_EQ(ended, (std::vector<int>{5, 1, 20, 40, 60}));
    EXPECT_EQ(answer, POLLIN);
    // Five starts, five wakes: the answered wait's timer never fired, and
    // it is gone with the wait.
    EXPECT_EQ(loop.resumes(), 10u);
    EXPECT_EQ(loop.timers(), 0u);
}

// In a fiber the wait answers exactly as poll does for the same state, on
// one descriptor or several, for every kind of readiness.
TEST(EventLoop, AFiberGetsPollsAnswer) {
    Pair readable;
    put(readable.writer, 1);
    Pair writable;
    Pair hung_up;
    close(hung_up.writer);
    hung_up.writer = -1;
    Pair quiet;
    TempDir dir;
    const int file = open(dir.write("plain", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // A closed descriptor's number, high enough that no loop made below
    // opens it again.
    int closed_fd = 4000;
    while (fcntl(closed_fd, F_GETFD) != -1) ++closed_fd;

    struct Case {
        const char* name;
        std::vector<pollfd> fds;
    };
    const std::vector<Case> cases = {
        {"readable", {{readable.reader, POLLIN, 0}}},
        {"writable", {{writable.reader, POLLOUT, 0}}},
        {"hung up", {{hung_up.reader, POLLIN | POLLRDHUP, 0}}},
        {"hang-up with no events asked", {{hung_up.reader, 0, 0}}},
        {"closed descriptor", {{closed_fd, POLLIN, 0}}},
        {"regular file", {{file, POLLIN | POLLOUT, 0}}},
        {"nothing yet", {{quiet.reader, POLLIN, 0}}},
        {"the second of two", {{quiet.reader, POLLIN, 0}, {readable.reader, POLLIN, 0}}},
        {"both of two", {{writable.reader, POLLOUT, 0}, {readable.reader, POLLIN, 0}}},
        {"one descriptor twice", {{readable.reader, POLLOUT, 0}, {readable.reader, POLLIN, 0}}},
        {"a skipped entry", {{-1, POLLIN, 0}, {readable.reader, POLLIN, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pollfd> in_fiber = c.fds;
        int rc_fiber = -2;
        EventLoop loop(small_stacks());
        loop.spawn([&] { rc_fiber = io_wait(in_fiber.data(), in_fiber.size(), io_deadline_ms(30)); });
        loop.run_until_done();
        std::vector<pollfd> polled = c.fds;
        const int rc_poll = poll(polled.data(), polled.size(), 0);
        EXPECT_EQ(rc_fiber, rc_poll);
        for (size_t i = 0; i < polled.size(); ++i) EXPECT_EQ(in_fiber[i].revents, polled[i].revents) << "entry " << i;
    }
    close(file);
}

// Waiting on two descriptors (the relay's wait): whichever side speaks
// first ends it, and the fiber hears of that side only.
TEST(EventLoop, AFiberWaitingOnTwoDescriptorsWakesForEither) {
    EventLoop loop(small_stacks());
    Pair client;
    Pair server;
    std::vector<std::string> heard;
    loop.spawn([&] {
        for (int turn = 0; turn < 2; ++turn) {
            pollfd fds[2] = {{client.reader, POLLIN, 0}, {server.reader, POLLIN, 0}};
            const int rc = io_wait(fds, 2, io_deadline_ms(10000));
            std::string seen = std::to_string(rc) + ":";
            if (fds[0].revents & POLLIN) seen += "client=" + std::to_string(take(client.reader));
            if (fds[1].revents & POLLIN) seen += "server=" + std::to_string(take(server.reader));
            heard.push_back(seen);
        }
    });
    loop.spawn([&] {
        put(server.writer, 2);
        io_sleep_until(io_deadline_ms(5));
        put(client.writer, 1);
    });
    loop.run_until_done();
    EXPECT_EQ(heard, (std::vector<std::string>{"1:server=2", "1:client=1"}));
}

// Outside fibers the wait is poll: it blocks the thread and answers alike.
TEST(IoWait, OutsideFibersItIsPoll) {
    Pair p;
    EXPECT_EQ(io_wait(p.reader, POLLIN, io_deadline_ms(0)), 0);
    EXPECT_EQ(io_wait(p.reader, POLLIN, io_deadline_ms(20)), 0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(p.writer, 3);
    });
    EXPECT_EQ(io_wait(p.reader, POLLIN, kIoForever), POLLIN);
    later.join();
    EXPECT_EQ(take(p.reader), 3);
    pollfd fds[2] = {{p.reader, POLLIN, 0}, {p.writer, POLLOUT, 0}};
    EXPECT_EQ(io_wait(fds, 2, io_deadline_ms(0)), 1);
    EXPECT_EQ(fds[1].revents, POLLOUT);
    EXPECT_EQ(io_wait(-1, POLLIN, io_deadline_ms(0)), 0);  // skipped, as poll skips it
}

// Blocking work goes to the pool: each result comes back to the fiber that
// asked, and the loop's other fibers run meanwhile. The jobs wait for a
// gate that only a fiber of the same loop opens: run on the loop, the
// first job would time out instead.
TEST(Offload, ResultsReturnToTheirFibersWhileOthersRun) {
    EventLoop loop(small_stacks());
    std::atomic<bool> gate{false};
    const auto loop_thread = std::this_thread::get_id();
    constexpr int kJobs = 8;  // more than the pool's threads: some queue
    std::vector<int> results(kJobs, -2);
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < kJobs; ++i) {
        loop.spawn([&, i] {
            results[i] = offload([&, i] {
                if (std::this_thread::get_id() != loop_thread) ++elsewhere;
                for (int spin = 0; spin < 5000 && !gate.load(); ++spin)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return gate.load() ? i * 10 : -1;
            });
        });
    }
    int ticks = 0;
    loop.spawn([&] {
        for (; ticks < 50; ++ticks) io_yield();
        gate.store(true);
    });
    loop.run_until_done();
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i], i * 10) << "job " << i;
    EXPECT_EQ(elsewhere.load(), kJobs);
    EXPECT_EQ(ticks, 50);
}

TEST(Offload, ExceptionsComeBackAndOutsideFibersItRunsInline) {
    EventLoop loop(small_stacks());
    std::string caught;
    loop.spawn([&] {
        try {
            offload([]() -> int { throw std::runtime_error("bind failed"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    loop.run_until_done();
    EXPECT_EQ(caught, "bind failed");
    EXPECT_EQ(offload([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

// Fibers waiting on a latch park: the fiber of the same loop that opens it
// gets to run, and a thread waiting on it wakes too. A wait that blocked
// the loop's thread would leave the opening to the watchdog.
TEST(Latch, WaitersOfOneLoopParkUntilAFiberOfThatLoopOpensIt) {
    EventLoop loop(small_stacks());
    Latch latch;
    std::atomic<bool> by_watchdog{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !latch.is_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!latch.is_open()) by_watchdog = true;
        latch.open();
    });
    std::atomic<int> woken{0};
    std::thread outside([&] {
        latch.wait();
        ++woken;
    });
    for (int i = 0; i < 2; ++i)
        loop.spawn([&] {
            latch.wait();
            ++woken;
        });
    int ticks = 0;
    loop.spawn([&] {
        for (; ticks < 20; ++ticks) io_yield();
        latch.open();
        latch.wait();  // open: no park
    });
    loop.run_until_done();
    outside.join();
    watchdog.join();
    EXPECT_FALSE(by_watchdog.load());
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(ticks, 20);
}

// A fiber unwound while it waits (its loop goes) leaves the latch: opening
// it later touches nothing of that fiber.
TEST(Latch, AFiberUnwoundWhileWaitingLeavesIt) {
    Latch latch;
    bool unwound = false;
    {
        EventLoop loop(small_stacks());
        loop.spawn([&] {
            struct Mark {
                bool& unwound;
                ~Mark() { unwound = true; }
            } mark{unwound};
            latch.wait();
        });
        loop.spawn([&] { loop.stop(); });
        loop.run();
    }
    EXPECT_TRUE(unwound);
    latch.open();
    EXPECT_TRUE(latch.is_open());
}

// Stacks come back to the pool and are used again; beyond what the pool
// keeps they are unmapped.
TEST(StackPool, StacksAreReusedAndTheKeptCountIsBounded) {
    EventLoop loop(small_stacks(4));
    for (int i = 0; i < 10; ++i) {
        loop.spawn([] {});
        loop.run_until_done();
    }
    EXPECT_EQ(loop.stacks().maps_made(), 1u);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) loop.spawn([] { io_yield(); });  // all alive at once
        loop.run_until_done();
        EXPECT_EQ(loop.stacks().kept(), 4u);
        EXPECT_EQ(loop.stacks().mapped(), 4u);
    }
    // 1, then 19 more (one kept was reused), then 16 (four were).
    EXPECT_EQ(loop.stacks().maps_made(), 36u);
}

// The pool maps at most its limit, kept stacks counted: a spawn beyond it
// throws and leaves the loop as it was, and a stack that comes back is
// taken again.
TEST(StackPool, AtItsLimitASpawnThrowsUntilAStackComesBack) {
    EventLoop::Options options = small_stacks(1);
    options.stacks_max = 2;
    EventLoop loop(options);
    int ran = 0;
    for (int i = 0; i < 2; ++i) loop.spawn([&] { io_yield(); ++ran; });
    EXPECT_THROW(loop.spawn([&] { ++ran; }), std::bad_alloc);
    EXPECT_EQ(loop.fibers(), 2u);
    loop.run_until_done();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(loop.stacks().mapped(), 1u);  // one kept, one unmapped
    for (int i = 0; i < 2; ++i) loop.spawn([&] { ++ran; });
    EXPECT_THROW(loop.spawn([&] { ++ran; }), std::bad_alloc);
    loop.run_until_done();
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(loop.stacks().maps_made(), 3u);
}

TEST(StackPoolDeathTest, TheGuardPageBelowAStackFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StackPool pool(64 * 1024, 1);
    boost::context::stack_context stack = pool.allocate();
    char* lowest = static_cast<char*>(stack.sp) - stack.size;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    lowest[page] = 1;  // the first usable byte
    EXPECT_DEATH(*reinterpret_cast<volatile char*>(lowest) = 1, "");
    pool.deallocate(stack);
}

// What a worker thread kept per thread because it meant "this request"
// is kept per fiber, while the fibers take turns on one thread.
TEST(FiberLocal, EachFiberKeepsItsOwnValue) {
    static FiberLocal<std::string> current_request;
    current_request.get() = "thread";
    EventLoop loop(small_stacks());
    std::vector<std::string> seen;
    for (const char* name : {"a", "b", "c"}) {
        loop.spawn([&, name] {
            current_request.get() = name;
            io_yield();
            seen.push_back(current_request.get());
        });
    }
    loop.run_until_done();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(current_request.get(), "thread");
}

// A request's allocation scope is its fiber's: a refused allocation ends
// that request, but is fatal for a fiber outside any request.
TEST(FiberLocal, ARequestAllocationScopeIsTheFibersOwn) {
    EventLoop loop(small_stacks());
    bool in_request = false, beside_it = true, after_it = true;
    loop.spawn([&] {
        const RequestAllocationScope scope;
        io_yield();
        in_request = RequestAllocationScope::active();
    });
    loop.spawn([&] {
        beside_it = RequestAllocationScope::active();
        io_yield();
        io_yield();
        after_it = RequestAllocationScope::active();
    });
    loop.run_until_done();
    EXPECT_TRUE(in_request);
    EXPECT_FALSE(beside_it);
    EXPECT_FALSE(after_it);
    EXPECT_FALSE(RequestAllocationScope::active());
}

#ifdef QR_LOCK_CHECK
class LockCheckDeathTest : public SectionFileTest {};

// The section locks are counted for the fiber that takes them, and a fiber
// that parks holding one stops the process.
TEST_F(LockCheckDeathTest, AFiberThatParksHoldingASectionLockAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlainSection section("general");
    EventLoop loop(small_stacks());
    int held = -1;
    int after = -1;
    loop.spawn([&] {
        {
            SectionReadLock lock(section);
            held = locks_held();
        }
        after = locks_held();
        io_yield();  // holding nothing: fine
    });
    loop.run_until_done();
    EXPECT_EQ(held, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(locks_held(), 0);

    Pair quiet;
    EXPECT_DEATH(
        {
            EventLoop doomed(small_stacks());
            doomed.spawn([&] {
                SectionReadLock lock(section);
                io_wait(quiet.reader, POLLIN, io_deadline_ms(1000));
            });
            doomed.run_until_done();
        },
        "io_wait: a fiber parks holding 1 lock");
}

// Asked for (QR_LOCK_CHECK_THREADS), a thread that waits holding a section
// lock stops the process too, naming the wait.
TEST_F(LockCheckDeathTest, AThreadThatWaitsHoldingASectionLockAbortsWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlainSection section("general");
    Pair quiet;
    EXPECT_DEATH(
        {
            setenv("QR_LOCK_CHECK_THREADS", "1", 1);
            io_wait(quiet.reader, POLLIN, io_deadline_ms(10));  // holding nothing: fine
            SectionReadLock lock(section);
            io_wait(quiet.reader, POLLIN, io_deadline_ms(1000));
        },
        "io_wait: a thread waits holding 1 lock");
}
#endif
