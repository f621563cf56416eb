// Escaping for HTML, JavaScript and URL components, multi-line HTML values,
// and percent encoding with a chosen set of kept bytes.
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

// Multi-line values in the editor: the page escaping plus line breaks.
TEST(Escape, LinesKeepTheirBreaksAndEscapeQuotes) {
    EXPECT_EQ(html_escape_lines("it's <b>\nx", 0), "it&#39;s &lt;b&gt;<br>x");
    EXPECT_EQ(html_escape_lines("abcdef gh", 3), "abc<br>def<br> gh");
}

// One encoder, three sets of kept bytes.
TEST(Escape, PercentEncodingKeepsOnlyItsSet) {
    auto keep_letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    EXPECT_EQ(percent_encode("ab c/\xff", keep_letters), "ab%20c%2F%FF");
    EXPECT_EQ(percent_encode("ab c/", keep_letters, PERCENT_SPACE_PLUS | PERCENT_LOWER_HEX), "ab+c%2f");
}
