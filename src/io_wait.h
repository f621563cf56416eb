// The one wait: every wait for a descriptor goes through here. Inside a
// fiber on an event loop the fiber parks in its loop (interest in the
// loop's epoll set, a loop timer for the deadline) and resumes on
// readiness or at the deadline; elsewhere the wait is poll itself. Either
// way the answer is poll's, so a call site reads the same on both.
#pragma once

#include <poll.h>

#include <chrono>

using IoClock = std::chrono::steady_clock;
using IoDeadline = IoClock::time_point;
inline constexpr IoDeadline kIoForever = IoDeadline::max();

// The deadline `ms` milliseconds from now; negative: none (kIoForever).
// A deadline already passed makes a wait a check that never parks.
IoDeadline io_deadline_ms(long long ms);

// Waits until `fd` has one of `events` (or an error or hang-up) or the
// deadline passes: the events it has (poll's revents, never 0), 0 at the
// deadline, -1 with errno (EINTR outside fibers, as poll).
int io_wait(int fd, short events, IoDeadline deadline);

// The same for several descriptors: sets each revents and returns how many
// have some, as poll does; a negative fd is skipped. In a fiber only one
// fiber waits on a descriptor at a time.
int io_wait(pollfd* fds, nfds_t count, IoDeadline deadline);

// Nothing to wait for but the deadline.
void io_sleep_until(IoDeadline deadline);

// Whether a wait here parks a fiber in its loop (false: it blocks the
// thread). Code that must wait on something other than a descriptor (a
// condition variable) checks it: blocking a loop's thread stalls every
// fiber of the loop, the one it waits for perhaps among them.
bool io_wait_parks();

// Lets the other fibers of the loop run (the other threads, outside
// fibers) before going on.
void io_yield();
