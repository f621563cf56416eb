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

// A long list (addresses, ports) breaks after its commas, never inside an
// entry; an entry longer than the line is still broken.
TEST(Escape, LongListsBreakBetweenEntries) {
    EXPECT_EQ(html_escape_lines("10.0.0.1,10.0.0.22,10.0.0.3", 10), "10.0.0.1,<wbr>10.0.0.22,<wbr>10.0.0.3");
    EXPECT_EQ(html_escape_lines("aaaaaa,bb", 4), "aaaa<br>aa,<wbr>bb");
    EXPECT_EQ(html_escape_lines("a,b", 0), "a,b");
}

// CSV fields: quoted when they must be, and never taken for a formula.
TEST(Escape, CsvFieldsQuoteAndDisarmFormulas) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@cmd", "'@cmd"},
        {"=1,2", "\"'=1,2\""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
}

// JSON strings: escaped like script strings, and always valid UTF-8.
TEST(Escape, JsonStringsStayValid) {
    EXPECT_EQ(json_string("a\"b</script>"), "\"a\\u0022b\\u003c/script\\u003e\"");
    EXPECT_EQ(json_string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(json_string("bad\xFF\xC3"), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(json_string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // a surrogate
}

// One encoder, three sets of kept bytes.
TEST(Escape, PercentEncodingKeepsOnlyItsSet) {
    auto keep_letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    EXPECT_EQ(percent_encode("ab c/\xff", keep_letters), "ab%20c%2F%FF");
    EXPECT_EQ(percent_encode("ab c/", keep_letters, PERCENT_SPACE_PLUS | PERCENT_LOWER_HEX), "ab+c%2f");
}
