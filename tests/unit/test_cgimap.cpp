// Form variables from a query string: percent and plus decoding, the last
// value of a repeated name winning, and [] list inputs joined with commas.
#include <gtest/gtest.h>

#include "cgimap.h"

TEST(CGIMap, DecodesPairsAndJoinsListInputs) {
    CGIMap vars;
    vars.parse("section=access&F2=a%2Cb+c&F3[]=one&F3[]=&F3[]=t%26o&bare&F2=last&x=");
    EXPECT_EQ(vars["section"], "access");
    EXPECT_EQ(vars["F2"], "last");
    EXPECT_EQ(vars["F3"], "one,t&o");
    EXPECT_EQ(vars["x"], "");
    EXPECT_FALSE(vars.has("bare"));
    EXPECT_EQ(vars["missing"], "");
    EXPECT_TRUE(vars.has("missing"));
}
