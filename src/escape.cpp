// The escaping toolkit: HTML, script and percent escaping.
#include "escape.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// Bit flags of html_encode, with the same values as string_to_html's flags 1, 2 and 4; they may be
// combined.
enum : int { HTML_NEWLINE_BREAK = 1, HTML_SPACE_NBSP = 2, HTML_BACKSLASH = 4 };

// The one HTML escaper behind the public forms. `apostrophe`: escape '
// too (every page wants it; the flag form keeps it as it is).
std::string html_encode(std::string_view s, bool apostrophe, int flags, int line_length) {
    static constexpr std::string_view backslashed = "';.?/\\[]{}()+*|$";
    std::string out;
    out.reserve(s.size());
    int run = 0;  // characters since the last space or break
    for (char c : s) {
        // An entity comes before every flag: when apostrophe is true, ' becomes &#39; even under
        // flag 4; when it is false, ' has no entity, and flag 4 then makes it \'.
        const char* entity = c == '\'' && !apostrophe ? nullptr : markup_entity(c);
        if (entity) out += entity;
        else if (c == '\n' && (flags & HTML_NEWLINE_BREAK)) out += "<br>";
        else if (c == ' ' && (flags & HTML_SPACE_NBSP)) out += "&nbsp;";
        else if ((flags & HTML_BACKSLASH) && backslashed.find(c) != std::string_view::npos) out += {'\\', c};
        else out += c;
        // run counts input characters, so an entity counts as one; with line_length 3, "abcd"
        // gives "abc<br>d".
        run = (c == ' ' || c == '\n') ? 0 : run + 1;
        // Breaking applies only when flags is exactly HTML_NEWLINE_BREAK; a combination such as
        // 1|2 turns newlines into <br> but never breaks long runs.
        if (flags != HTML_NEWLINE_BREAK || line_length <= 0) continue;
        // Example: "a,b" with line_length > 0 gives "a,<wbr>b".
        if (c == ',') {
            // a list may wrap after any entry, so none is cut
            out += "<wbr>";
            run = 0;
        } else if (run >= line_length) {
            out += "<br>";
            run = 0;
        }
    }
    return out;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Bytes >= 0x80 pass through raw, so url_encode leaves multibyte UTF-8 text unencoded.
bool is_form_kept(unsigned char c) {
    return c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || std::isalnum(c) || c >= 0x80;
}

}  // namespace

const char* markup_entity(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        default: return nullptr;
    }
}

std::string html_escape(std::string_view s) { return html_encode(s, true, 0, 0); }

std::string html_escape_lines(std::string_view s, int line_length) {
    return html_encode(s, true, HTML_NEWLINE_BREAK, line_length);
}

std::string string_to_html(std::string_view s, int flags, int line_length) {
    return html_encode(s, false, flags, line_length);
}

std::string js_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char hex[8];
    // Walks bytes, not code points; multibyte UTF-8 other than U+2028 and U+2029 is copied
    // unchanged.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // U+2028 and U+2029 end a line inside a JavaScript string.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (c < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string valid;
    valid.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        // n is the length that the lead byte promises; 0x80-0xc1 (a continuation byte or an
        // overlong lead) and 0xf5-0xff give 0, which turns that single byte into a replacement.
        size_t n = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        if (n > 1 && i + n <= s.size()) {
            const unsigned char second = static_cast<unsigned char>(s[i + 1]);
            // no overlong forms, surrogates or code points beyond U+10FFFF
            const bool second_ok = (lead == 0xe0 ? second >= 0xa0 : lead == 0xed ? second < 0xa0
                                    : lead == 0xf0 ? second >= 0x90 : lead == 0xf4 ? second < 0x90 : true);
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) n = 0;
            if (!second_ok) n = 0;
        } else if (n > 1) {
            // A sequence cut off by the end of the string is invalid too: only its lead byte is
            // replaced, and the bytes after it are judged on their own.
            n = 0;
        }
        if (n == 0) {
            // U+FFFD in UTF-8; advancing by one byte means "\xC3a" becomes U+FFFD followed by "a".
            valid += "\xEF\xBF\xBD";
            ++i;
        } else {
            valid.append(s.substr(i, n));
            i += n;
        }
    }
    return "\"" + js_escape(valid) + "\"";
}

std::string csv_field(std::string_view s) {
    std::string text;
    // Example: "=1,2" gets the apostrophe, then holds a comma, and so comes out as "'=1,2" in
    // quotes.
    if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) text = "'";
    text.append(s);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string percent_encode(std::string_view s, bool (*keep)(unsigned char), unsigned flags) {
    const char* digits = (flags & PERCENT_LOWER_HEX) ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The space test comes before keep, so under PERCENT_SPACE_PLUS a space becomes '+' even
        // when keep accepts it.
        if (c == ' ' && (flags & PERCENT_SPACE_PLUS)) {
            out += '+';
        } else if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            // The high nibble comes first, then the low one: 0xC3 gives %C3, or %c3 with
            // PERCENT_LOWER_HEX.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string url_component(std::string_view s) { return percent_encode(s, is_unreserved); }

std::string url_path_encode(std::string_view path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        // With no slash left, substr(start, npos) takes the rest; "a b/c" gives "a%20b/c", and an
        // empty path gives "".
        out += url_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The test i + 2 < size needs both digits present: "%41" gives "A", while "%4" at the end
        // is copied as it is.
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            const char digits[3] = {s[i + 1], s[i + 2], '\0'};
            out += static_cast<char>(std::strtol(digits, nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string url_encode(std::string_view s, size_t max) {
    // max cuts the input before encoding, so it counts source bytes, not output length.
    return percent_encode(s.substr(0, std::min(max, s.size())), is_form_kept, PERCENT_SPACE_PLUS | PERCENT_LOWER_HEX);
}

std::string url_decode(std::string_view s, size_t max) {
    std::string out;
    s = s.substr(0, std::min(max, s.size()));
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A '%' with fewer than two characters after it is kept; unlike in percent_decode, those
        // two characters need not be hex digits.
        if (c == '%' && s.size() - i >= 3) {
            // strtol semantics: invalid digits give the value of the valid prefix.
            char digits[3] = {s[i + 1], s[i + 2], '\0'};
            out += static_cast<char>(std::strtol(digits, nullptr, 16));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}
