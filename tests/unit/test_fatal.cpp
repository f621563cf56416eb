// The assertion stop: it ends the process through the stop the top set at
// start, and with status 1 when none was set.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fatal.h"
#include "globals.h"

namespace {

[[noreturn]] void stop_with_seven(int) { _exit(7); }

TEST(FatalAssert, StopsThroughTheHookOrWithStatusOne) {
    const struct {
        void (*hook)(int);
        int status;
    } cases[] = {{stop_with_seven, 7}, {nullptr, 1}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                fatal_stop_hook = c.hook;
                fatal_assert(__FILE__, __LINE__, __func__);
            },
            ::testing::ExitedWithCode(c.status), "")
            << c.status;
    }
}

}  // namespace
