#include <gtest/gtest.h>

#include "log.h"

TEST(Log, Placeholder) { EXPECT_EQ(QLOG_DEBUG, 0x8000000); }
