// Repeats of one log line, held back (see log_throttle.h).
#include "log_throttle.h"

bool LogThrottle::due(unsigned long& held_back, Clock::time_point now) {
    std::lock_guard hold(lock_);
    if (written_ && now - last_ < interval_) {
        ++held_;
        return false;
    }
    written_ = true;
    last_ = now;
    held_back = held_;
    held_ = 0;
    return true;
}
