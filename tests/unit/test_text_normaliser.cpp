// The text the content filters match against: references, invisible
// characters, charsets, markup and JSON escapes, the same whether the body
// comes whole or in pieces cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_normaliser.h"

namespace {

// Builds UTF-16LE test input from ASCII: each byte is followed by a zero byte, so "ab" becomes
// 'a', 0, 'b', 0. Only ASCII input gives the code units the tests mean.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

// Same as utf16le with the zero byte first, so "ab" becomes 0, 'a', 0, 'b'.
std::string utf16be(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
}

// Runs one normaliser over the body split at the given offsets, so that output can be compared
// with TextNormaliser::whole. Cuts must rise and stay within the body, or substr and the
// subtraction go wrong. For example, "casino" with cuts {2, 5} is fed as "ca", "sin", "o". Every
// feed and the finish write into the same out.
std::string in_pieces(std::string_view body, std::string_view content_type, std::vector<size_t> cuts) {
    TextNormaliser normaliser(content_type);
    std::string out;
    size_t at = 0;
    for (size_t cut : cuts) {
        normaliser.feed(body.substr(at, cut - at), out);
        at = cut;
    }
    // The last piece runs from the final cut to the end. With no cuts it is the whole body; for an
    // empty body it is one empty feed.
    normaliser.feed(body.substr(at), out);
    // Feeding alone may hold bytes back: CharsetLabels shows the charset is not even chosen before
    // finish for a short body. So the result is read only after finish.
    normaliser.finish(out);
    return out;
}

// what labels the case in SCOPED_TRACE; text is the normalised output expected for body under
// content_type.
struct Case {
    const char* what;
    std::string content_type, body, text;
};

// Each case is checked whole, cut before every byte, and against the unchanged shortcut. In the
// windows-1251 case the text opens with four spaces, one for each tag before the letters. "ASCII
// bytes read as UTF-16" shows the worked unit: "ab" little-endian is U+6261, written in UTF-8 as
// E6 89 A1.
const std::vector<Case> CASES = {
    {"plain text", "text/plain", "<p>casino night</p>", "<p>casino night</p>"},
    {"decimal reference", "text/html", "c&#97;sino", "casino"},
    {"hex references", "text/html", "p&#x6f;ker p&#X6F;ker", "poker poker"},
    {"leading zeros", "text/html", "c&#0000000000000000000000000097;sino", "casino"},
    {"numeric without semicolon", "text/html", "c&#97sino &#x70oker", "casino poker"},
    {"named references", "text/html", "caf&eacute; &lt;b&gt; &amp; &quot;x&quot; &hellip;",
     "caf\xC3\xA9 <b> & \"x\" \xE2\x80\xA6"},
    {"legacy name without semicolon", "text/html", "cas&shyino &copy2024", "casino \xC2\xA9" "2024"},
    {"unknown names stay", "text/html", "AT&T &bogus; &; & &# &#x; a&", "AT&T &bogus; &; & &# &#x; a&"},
    {"decoded once", "text/html", "&amp;#97;", "&#97;"},
    {"soft hyphen forms", "text/html", "ca\xC2\xADsi&shy;no po&#173;k&#xAD;er", "casino poker"},
    {"zero-width characters", "text/html", "ca\xE2\x80\x8Bsi\xE2\x80\x8Dno &zwnj;x&#x2060;y\xEF\xBB\xBFz",
     "casino xyz"},
    {"no-break spaces read as spaces", "text/html", "casino&nbsp;poker\xC2\xA0night", "casino poker night"},
    {"NULs vanish", "text/html", std::string("c\0a\0s\0i\0n\0o", 11), "casino"},
    {"references that name nothing", "text/html", "&#0;&#xD800;&#99999999999999;",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"C1 references as windows-1252", "text/html", "&#150;&#138;", "\xE2\x80\x93\xC5\xA0"},
    {"invalid UTF-8 goes on as it came", "text/html", "a\xFF\xC3(b\xE2\x80", "a\xFF\xC3(b\xE2\x80"},
    {"UTF-16LE by its mark", "text/html", "\xFF\xFE" + utf16le("c&#97;sino"), "casino"},
    {"UTF-16BE by its mark", "text/plain", "\xFE\xFF" + utf16be("poker"), "poker"},
    {"UTF-16 by the header", "text/html; charset=\"UTF-16\"", utf16le("casino"), "casino"},
    {"UTF-16BE by the header", "text/html;charset=utf-16be", utf16be("casino"), "casino"},
    {"a lone surrogate", "text/plain; charset=utf-16le", std::string("a\0\x00\xDC" "b\0", 6),
     "a\xEF\xBF\xBD" "b"},
    {"UTF-8 mark", "text/html", "\xEF\xBB\xBF" "casino", "casino"},
    {"Latin-1 by the header", "text/html; charset=ISO-8859-1", "caf\xE9 cas\xADino \x93q\x94",
     "caf\xC3\xA9 casino \xE2\x80\x9Cq\xE2\x80\x9D"},
    {"windows-1251 by <meta charset>", "text/html",
     "<html><head><META CHARSET='windows-1251'></head>\xEA\xE0\xE7\xE8\xED\xEE",
     "    \xD0\xBA\xD0\xB0\xD0\xB7\xD0\xB8\xD0\xBD\xD0\xBE"},
    {"KOI8-R by <meta http-equiv>", "text/html",
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">\xCB", " \xD0\xBA"},
    {"the header wins over <meta>", "text/html; charset=iso-8859-1", "<meta charset=utf-8>\xE9", " \xC3\xA9"},
    {"the mark wins over the header", "text/html; charset=iso-8859-1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
    {"<meta> cannot claim UTF-16", "text/html", "<meta charset=utf-16>caf\xC3\xA9", " caf\xC3\xA9"},
    {"an unknown charset reads as UTF-8", "text/html; charset=x-klingon", "caf\xC3\xA9\xC2\xAD", "caf\xC3\xA9"},
    {"a stateful charset is not decoded", "text/html; charset=iso-2022-jp", "\x1B$B", "\x1B$B"},
    {"multi-byte charset", "text/plain; charset=gbk", "\xB6\xC4\xB2\xA9", "\xE8\xB5\x8C\xE5\x8D\x9A"},
    {"ASCII bytes read as UTF-16 by the header", "text/plain; charset=utf-16le", "ab", "\xE6\x89\xA1"},
    {"empty body", "text/html", "", ""},
};

// Markup as a reader sees it, and JSON escapes as the data they stand for.
const std::vector<Case> MARKUP_CASES = {
    {"inline tags vanish", "text/html", "cas<b></b>ino c<I>a</I>s<span class=x>i</span>no", "casino casino"},
    {"a comment vanishes", "text/html", "cas<!-- x -->ino", "casino"},
    {"block tags read as a space", "text/html", "cas<p>ino cas</DIV>ino cas<br/>ino cas<td>ino cas<h2>ino",
     "cas ino cas ino cas ino cas ino cas ino"},
    {"unknown tags vanish as inline ones", "text/html", "cas<x>ino cas<my-widget a=1>ino</my-widget>",
     "casino casino"},
    {"a quoted '>' stays in its tag", "text/html", "cas<a title=\"a>b\" data-x='c>d' href=e>ino</a>", "casino"},
    {"references in a tag go with it", "text/html", "<a href=\"&#99;\">cas</a>ino &lt;b&gt;", "casino <b>"},
    {"a '<' that starts no tag is text", "text/html", "a < b, c<3, d <= e, <", "a < b, c<3, d <= e, <"},
    {"short comments", "text/html", "a<!-->b<!--->c<!---->d", "abcd"},
    {"comment ends", "text/html", "a<!-- -- - --!>b<!-- x --->c", "abc"},
    {"declarations and instructions vanish", "text/html", "<!DOCTYPE html><?xml v?>cas</>ino</ x>!",
     "casino!"},
    {"an unfinished tag at the end is dropped", "text/html", "casino<b class=\"", "casino"},
    {"an unfinished comment hides the rest", "text/html", "casino<!-- poker", "casino"},
    {"script text is kept, its '<' is no tag", "text/html", "<script>if(a<b)x='c<i>'</SCRIPT >z",
     " if(a<b)x='c<i>' z"},
    {"a script's end is found in any case", "text/html", "<style>p{}</styles></Style>x", " p{}</styles> x"},
    {"a long tag name is an unknown tag", "text/html", "cas<" + std::string(100, 'q') + " a>ino", "casino"},
    {"no type reads as HTML", "", "cas<b></b>ino", "casino"},
    {"XHTML is markup", "application/xhtml+xml; charset=utf-8", "cas<em>ino</em>", "casino"},
    {"in XML an unknown tag is a space", "application/rss+xml", "<t>cas</t><t>ino</t>cas<b/>ino",
     " cas  ino casino"},
    {"plain text keeps its tags", "text/plain", "cas<b></b>ino", "cas<b></b>ino"},
    {"JSON escapes", "application/json", "[\"\\u0063asino\", \"\\u0043ASINO\"]", "[\"casino\", \"CASINO\"]"},
    {"JSON short escapes", "application/json", "a\\nb\\/c\\\\d\\\"e\\tf\\rg\\bh\\fi",
     "a\nb/c\\d\"e\tf\rg\bh\fi"},
    {"JSON escaped backslash before u", "text/json", "\\\\u0063", "\\u0063"},
    {"JSON surrogate pair", "application/ld+json", "\\ud83c\\uDFB0!", "\xF0\x9F\x8E\xB0!"},
    {"JSON lone surrogates", "application/json", "\\ud83cx \\udc00 \\ud83c\\u0041 \\uD83C\\n",
     "\xEF\xBF\xBDx \xEF\xBF\xBD \xEF\xBF\xBD" "A \xEF\xBF\xBD\n"},
    {"JSON broken escapes stay", "application/json", "\\u00g1 \\q \\u12", "\\u00g1 \\q \\u12"},
    {"JSON escapes of invisible characters", "application/json", "cas\\u00adi\\u200bn\\u0000o", "casino"},
    {"JSON strings are not markup", "application/json", "\"cas<b></b>ino\"", "\"cas<b></b>ino\""},
    {"no JSON escapes outside JSON", "text/html", "\\u0063asino", "\\u0063asino"},
    {"nor in scripts", "application/javascript", "\\u0063asino", "\\u0063asino"},
};

}  // namespace

// A reference, a UTF-8 sequence or a UTF-16 unit split across one-byte feeds must come out as it
// does from the whole body.
TEST(TextNormaliser, TableWholeAndByteByByte) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextNormaliser::whole(c.body, c.content_type), c.text);
        std::vector<size_t> every_byte;
        // Cuts at 1 to size-1 give one feed per byte. An empty or one-byte body gives no cuts and
        // a single feed.
        for (size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(in_pieces(c.body, c.content_type, every_byte), c.text);
        // The shortcut may say "unchanged" only when it is so.
        if (TextNormaliser::unchanged(c.body, c.content_type)) {
            // The check runs one way only: unchanged may answer false for a body whose text still
            // equals it, as with "unknown names stay".
            EXPECT_EQ(c.text, c.body);
        }
    }
}

// Plain ASCII pages skip decoding; one byte anywhere that decoding could
// change, in the word-sized steps or in the tail, keeps them from it: a
// '<' in markup, a backslash in JSON.
TEST(TextNormaliser, UnchangedIsToldWithoutDecoding) {
    const std::string page = "Opening " + std::string(60, 'x');  // 68 bytes: eight words and a tail
    EXPECT_TRUE(TextNormaliser::unchanged(page, "text/html"));
    // Latin-1 is read as CP1252 (see CharsetLabels), which keeps ASCII bytes as they are, so this
    // header alone does not stop the shortcut.
    EXPECT_TRUE(TextNormaliser::unchanged(page, "text/html; charset=iso-8859-1"));
    // Under UTF-16 every pair of ASCII bytes decodes to another character, so no page can be
    // unchanged.
    EXPECT_FALSE(TextNormaliser::unchanged(page, "text/html; charset=utf-16"));
    struct Change {
        char ch;
        const char* content_type;
        bool unchanged;
    };
    // Each change puts one byte into an otherwise plain page. '&', NUL and any byte from 0x80 up
    // block the shortcut in these types, NUL even in plain text. '<' blocks it only where markup
    // is read, including an empty type. A backslash blocks it only in JSON.
    const std::vector<Change> changes = {
        {'&', "text/html", false},         {'\0', "text/plain", false},     {'\xAD', "text/html", false},
        {'\x80', "text/html", false},      {'<', "text/html", false},       {'<', "application/xml", false},
        {'<', "", false},                  {'<', "text/plain", true},       {'<', "application/json", true},
        {'\\', "application/json", false}, {'\\', "text/html", true},
    };
    // Offset 0 falls in the first 8-byte word, 13 in the second, and 66 in the 4-byte tail after
    // the 64 bytes of whole words.
    for (size_t at : {size_t{0}, size_t{13}, size_t{66}}) {
        for (const Change& c : changes) {
            // A fresh copy per change, so each page differs from the plain one in exactly one
            // byte.
            std::string changed = page;
            changed[at] = c.ch;
            EXPECT_EQ(TextNormaliser::unchanged(changed, c.content_type), c.unchanged)
                << at << " " << int(c.ch) << " " << c.content_type;
        }
    }
}

// Past the first bytes the charset is known and every piece is decoded as
// it comes: a cut anywhere inside a reference, a UTF-8 sequence or a
// charset unit changes nothing.
TEST(TextNormaliser, CutsAfterTheCharsetIsKnown) {
    // The padding puts every tested byte past the sniff window, so the charset is settled before
    // them. In the UTF-16LE body the padding is doubled in bytes.
    const std::string pad(TextNormaliser::SNIFF_BYTES + 100, ' ');
    struct Long {
        const char* what;
        std::string content_type, body, tail;
    };
    const std::vector<Long> bodies = {
        {"references", "text/html", pad + "c&#0097;sino p&#x6F;ker cas&shy;ino &eacute;",
         "casino poker casino \xC3\xA9"},
        {"UTF-8 soft hyphen", "text/html", pad + "cas\xC2\xADino\xE2\x80\x8B!", "casino!"},
        {"UTF-16LE", "text/html", "\xFF\xFE" + utf16le(pad + "c&#97;sino"), "casino"},
        {"Latin-1", "text/html; charset=latin1", pad + "cas\xADino caf\xE9", "casino caf\xC3\xA9"},
        {"GBK", "text/html; charset=GB2312", pad + "\xB6\xC4\xB2\xA9", "\xE8\xB5\x8C\xE5\x8D\x9A"},
    };
    for (const Long& b : bodies) {
        SCOPED_TRACE(b.what);
        const std::string whole = TextNormaliser::whole(b.body, b.content_type);
        // On failure the message shows at most the last 40 bytes; the min keeps substr in range
        // for a short result.
        ASSERT_TRUE(whole.ends_with(b.tail)) << whole.substr(whole.size() - std::min<size_t>(whole.size(), 40));
        // Only cuts in the last 60 bytes, or the whole body if it is shorter, are tried. Here that
        // range always lies past SNIFF_BYTES, so the cut lists stay in rising order.
        const size_t from = b.body.size() - std::min<size_t>(b.body.size(), 60);
        for (size_t cut = from; cut < b.body.size(); ++cut) {
            // The first split feeds exactly the sniff window, then two pieces meeting at cut. The
            // second makes the byte at cut-1 a piece of its own, so a one-byte piece sits inside
            // each reference or sequence in turn.
            EXPECT_EQ(in_pieces(b.body, b.content_type, {TextNormaliser::SNIFF_BYTES, cut}), whole) << cut;
            EXPECT_EQ(in_pieces(b.body, b.content_type, {cut - 1, cut}), whole) << cut;
        }
    }
}

// Labels are matched without regard to case or surrounding quotes. Latin-1 and ASCII names widen
// to CP1252. Names not in the table, numbers outside the known families and the stateful
// iso-2022-jp all give the empty string.
TEST(TextNormaliser, CharsetLabels) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"UTF-8", "UTF-8"},          {"utf-16", "UTF-16LE"},      {"UTF-16BE", "UTF-16BE"},
        {"ISO-8859-1", "CP1252"},    {"us-ascii", "CP1252"},      {"\"Latin1\"", "CP1252"},
        {"iso-8859-15", "ISO-8859-15"}, {"ISO_8859-2", "ISO-8859-2"}, {"iso-8859-12", ""},
        {"Windows-1251", "CP1251"},  {"cp1250", "CP1250"},        {"windows-1259", ""},
        {"Shift_JIS", "CP932"},      {"euc-kr", "CP949"},         {"iso-2022-jp", ""},
        {"x-unknown", ""},           {"", ""},
    };
    for (const auto& [label, charset] : labels) EXPECT_EQ(charset_from_label(label), charset) << label;

    // bom starts at a value neither call returns, so each check proves it was written. The
    // two-byte FF FE mark wins over the utf-8 header.
    size_t bom = 9;
    EXPECT_EQ(charset_sniff("\xFF\xFEx", "text/html; charset=utf-8", &bom), "UTF-16LE");
    EXPECT_EQ(bom, 2u);
    EXPECT_EQ(charset_sniff("<p>", "text/html", &bom), "UTF-8");
    EXPECT_EQ(bom, 0u);
    // a <meta> past the first bytes does not count
    EXPECT_EQ(charset_sniff(std::string(TextNormaliser::SNIFF_BYTES, ' ') + "<meta charset=koi8-r>", "text/html"),
              "UTF-8");
    TextNormaliser normaliser("text/html; charset=windows-1252");
    std::string out;
    normaliser.feed("x", out);
    // After one byte, fewer than SNIFF_BYTES have been seen and no mark decides, so no charset is
    // chosen yet. Finish settles it from the header.
    EXPECT_EQ(normaliser.charset(), "");
    normaliser.finish(out);
    EXPECT_EQ(normaliser.charset(), "CP1252");
}

// Tags, comments and escapes cut anywhere come out whole: the state of
// each stage goes on from one piece to the next.
TEST(TextNormaliser, MarkupAndEscapesInPieces) {
    // The padding moves each markup case past the sniff window. In HTML spaces come out as they
    // went in, so the padding can be cut off the result again.
    const std::string pad(TextNormaliser::SNIFF_BYTES + 10, ' ');
    // The text after the padding, which comes out as it went in.
    auto tail = [&](const std::string& text) {
        // An output that lost its padding is marked instead of cut, so the mismatch shows in the
        // failure.
        return text.starts_with(pad) ? text.substr(pad.size()) : "(padding lost) " + text;
    };
    for (const Case& c : MARKUP_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextNormaliser::whole(c.body, c.content_type), c.text);
        if (TextNormaliser::unchanged(c.body, c.content_type)) {
            EXPECT_EQ(c.text, c.body);
        }
        // Past the first bytes every piece is read as it comes.
        const std::string body = pad + c.body;
        // Starting one past the padding keeps the cuts {pad.size(), cut} and {cut-1, cut} rising,
        // with no empty middle piece.
        for (size_t cut = pad.size() + 1; cut < body.size(); ++cut) {
            const std::string once = tail(in_pieces(body, c.content_type, {pad.size(), cut}));
            const std::string twice = tail(in_pieces(body, c.content_type, {cut - 1, cut}));
            // Only the first failing cut is reported and the case stops, rather than one failure
            // for every later cut.
            if (once != c.text || twice != c.text) {
                ADD_FAILURE() << "cut at " << cut - pad.size() << ": \"" << once << "\" / \"" << twice
                              << "\", expected \"" << c.text << "\"";
                break;
            }
        }
        // The padding goes in one feed and each byte of the markup case after it on its own.
        std::vector<size_t> every_byte;
        for (size_t i = pad.size(); i < body.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(tail(in_pieces(body, c.content_type, every_byte)), c.text);
    }
}

// A comment or tag that never ends hides the rest of the body, however
// long, and the text after its end comes back.
TEST(TextNormaliser, LongCommentsAndTagsInManyPieces) {
    // Both openers are unfinished when the filler starts: a comment, and a tag inside a quoted
    // attribute. Each close matches its opener.
    for (const std::string& open : {std::string("<!--"), std::string("<span title=\"")}) {
        const std::string close = open == "<!--" ? "-->" : "\">";
        TextNormaliser normaliser("text/html");
        std::string out;
        // The first feed fills the sniff window with letters, so the charset is settled before the
        // opener arrives.
        normaliser.feed(std::string(TextNormaliser::SNIFF_BYTES, 'a') + "cas" + open, out);
        // The filler holds no '>', so neither the comment nor the quoted attribute can end inside
        // it. Only the close fed afterwards ends them.
        const std::string filler(64 * 1024, '-');
        for (int i = 0; i < 32; ++i) normaliser.feed(filler, out);  // 2 MiB
        normaliser.feed(close + "ino", out);
        normaliser.finish(out);
        // Everything from the opener to the close vanishes without a space, as a comment and a
        // span tag do, so "cas" and "ino" join.
        EXPECT_EQ(out, std::string(TextNormaliser::SNIFF_BYTES, 'a') + "casino") << open;
    }
}
