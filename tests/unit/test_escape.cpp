#include <gtest/gtest.h>

#include "escape.h"

TEST(Escape, EachContextNeutralisesItsSpecialCharacters) {
    const std::string hostile = "<script>alert('x\"&')</script>";
    EXPECT_EQ(html_escape(hostile), "&lt;script&gt;alert(&#39;x&quot;&amp;&#39;)&lt;/script&gt;");
    EXPECT_EQ(js_escape(hostile),
              "\\u003cscript\\u003ealert(\\u0027x\\u0022\\u0026\\u0027)\\u003c/script\\u003e");
    EXPECT_EQ(js_escape("a\\b\nc\xE2\x80\xA8" "d"), "a\\u005cb\\u000ac\\u2028d");
    EXPECT_EQ(url_component("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(html_escape("plain text"), "plain text");
}
