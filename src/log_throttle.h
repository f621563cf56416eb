// Repeats of one log line, held back: a flood of the same event (datagrams
// from hosts anyone may be) costs a line now and then, and each line tells
// how many events went unwritten before it.
#pragma once

#include <chrono>
#include <mutex>

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(Clock::duration interval) : interval_(interval) {}
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // Counts one event. True when its line is due: for the first event,
    // then for the first one at least an interval after the last line.
    // `held_back` is then the number of events since that line that were
    // not written.
    bool due(unsigned long& held_back, Clock::time_point now = Clock::now());

private:
    std::mutex lock_;
    const Clock::duration interval_;
    bool written_ = false;
    Clock::time_point last_{};
    unsigned long held_ = 0;
};
