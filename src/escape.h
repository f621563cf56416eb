// The proxy's escaping toolkit: HTML and script escaping for its own pages
// and percent-encoding for URLs, one function per context. Every value that
// did not come from a constant goes through one of these before it is
// written into HTML, a script or a link.
#pragma once

#include <string>
#include <string_view>

// ---- HTML --------------------------------------------------------------

// The entity that stands for c in markup (HTML or XML): &amp; &lt; &gt;
// &quot; &#39;; nullptr for any other character.
const char* markup_entity(char c);
// Text or a double- or single-quoted attribute value in HTML.
std::string html_escape(std::string_view s);
// Text of several lines: as html_escape, and every newline becomes <br>;
// with line_length > 0 a <br> also follows every run of that many
// characters without a space, newline or comma, and a comma is followed by
// <wbr> (a list wraps between its entries).
std::string html_escape_lines(std::string_view s, int line_length);
// The flag form of the text helpers: '"', '<', '>' and '&' escaped (the
// apostrophe is not: pages use html_escape); flag 1 turns newlines into
// <br> (and, with line_length > 0 and flags exactly 1, breaks long runs
// without spaces), flag 2 spaces into &nbsp;, flag 4 backslash-escapes
// the characters ';.?/\[]{}()+*|$ and '.
std::string string_to_html(std::string_view s, int flags, int line_length = 0);

// ---- scripts -----------------------------------------------------------

// The inside of a JavaScript string literal ('...' or "...") within a
// <script> element: no quote, backslash, line break or "</script" survives.
std::string js_escape(std::string_view s);
// A JSON string, quotes included: as js_escape, and a byte that is not
// part of well-formed UTF-8 becomes U+FFFD, so the document always parses.
std::string json_string(std::string_view s);

// ---- CSV ---------------------------------------------------------------

// One field of a CSV line: quoted (quotes doubled) when it holds a comma,
// a quote or a line break; a text that begins like a formula (= + - @,
// tab, carriage return) gets a leading apostrophe, so that a spreadsheet
// shows it rather than runs it.
std::string csv_field(std::string_view s);

// ---- percent-encoding --------------------------------------------------

enum : unsigned {
    PERCENT_SPACE_PLUS = 0x1,  // a space becomes '+' (form encoding)
    PERCENT_LOWER_HEX = 0x2,   // %xx instead of %XX
};
// Every byte `keep` refuses becomes %XX.
std::string percent_encode(std::string_view s, bool (*keep)(unsigned char), unsigned flags = 0);
// A query or path component of a link: everything but A-Z a-z 0-9 - . _ ~
// as %XX.
std::string url_component(std::string_view s);
// A path with each segment as url_component; the slashes stay.
std::string url_path_encode(std::string_view path);
// %XX to the byte ('+' stays: paths are not forms); a '%' without two hex
// digits stays. The result may hold any byte, NUL included.
std::string percent_decode(std::string_view s);
// Space to '+'; + , - . / digits letters and bytes >= 0x80 kept; other bytes
// as %xx. Stops after max bytes.
std::string url_encode(std::string_view s, size_t max = std::string_view::npos);
// %xx to the byte, '+' to space; a '%' without two following characters
// stays. Stops after max bytes. The result may hold any byte, NUL included.
std::string url_decode(std::string_view s, size_t max = std::string_view::npos);
