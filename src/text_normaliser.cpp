// Reading a response body as text: charset detection (byte-order mark,
// Content-Type, <meta>), conversion to UTF-8 through iconv, JSON escapes,
// tags and comments, character references and invisible characters, all
// in pieces.
#include "text_normaliser.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// ---- charset labels ----

struct CharsetAlias {
    std::string_view label;
    const char* name;
};

// Labels as browsers read them: Latin-1 and ASCII are read as
// windows-1252, a bare "utf-16" as little-endian. Stateful encodings
// (ISO-2022-*) are left out on purpose.
constexpr CharsetAlias CHARSET_ALIASES[] = {
    {"utf-8", "UTF-8"},          {"utf8", "UTF-8"},           {"unicode-1-1-utf-8", "UTF-8"},
    {"utf-16", "UTF-16LE"},      {"utf-16le", "UTF-16LE"},    {"unicode", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},       {"csunicode", "UTF-16LE"},   {"iso-10646-ucs-2", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "CP1252"},      {"ascii", "CP1252"},         {"ansi_x3.4-1968", "CP1252"},
    {"iso-8859-1", "CP1252"},    {"iso8859-1", "CP1252"},     {"iso_8859-1", "CP1252"},
    {"latin1", "CP1252"},        {"l1", "CP1252"},            {"cp819", "CP1252"},
    {"ibm819", "CP1252"},        {"x-cp1252", "CP1252"},
    {"koi8-r", "KOI8-R"},        {"koi8r", "KOI8-R"},         {"koi8", "KOI8-R"},
    {"koi8-u", "KOI8-U"},        {"ibm866", "CP866"},         {"cp866", "CP866"},
    {"macintosh", "MACINTOSH"},  {"mac", "MACINTOSH"},        {"x-mac-roman", "MACINTOSH"},
    {"windows-874", "CP874"},    {"tis-620", "CP874"},
    {"shift_jis", "CP932"},      {"shift-jis", "CP932"},      {"sjis", "CP932"},
    {"windows-31j", "CP932"},    {"ms_kanji", "CP932"},       {"x-sjis", "CP932"},
    {"euc-jp", "EUC-JP"},        {"x-euc-jp", "EUC-JP"},
    {"euc-kr", "CP949"},         {"windows-949", "CP949"},    {"ks_c_5601-1987", "CP949"},
    {"gbk", "GBK"},              {"gb2312", "GBK"},           {"x-gbk", "GBK"},
    {"gb18030", "GB18030"},      {"big5", "BIG5-HKSCS"},      {"big5-hkscs", "BIG5-HKSCS"},
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '+';
}

// "iso-8859-N" (any separators) and "windows-125N" / "cp125N".
std::string numbered_charset(const std::string& label) {
    for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-", "iso8859"}) {
        if (label.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view number = std::string_view(label).substr(prefix.size());
        if (number.empty() || number.size() > 2 ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        const int n = std::stoi(std::string(number));
        if (n >= 2 && n <= 16 && n != 12) return "ISO-8859-" + std::to_string(n);
        break;
    }
    for (std::string_view prefix : {"windows-125", "cp125", "x-cp125"}) {
        if (label.size() == prefix.size() + 1 && label.compare(0, prefix.size(), prefix) == 0 &&
            label.back() >= '0' && label.back() <= '8')
            return std::string("CP125") + label.back();
    }
    return {};
}

size_t find_nocase(std::string_view text, std::string_view word, size_t from = 0) {
    if (word.size() > text.size()) return std::string_view::npos;
    for (size_t i = from; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && ascii_lower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// The value of the first "charset=" in text: "charset", blanks, "=",
// blanks, an optional quote, the label.
std::string_view charset_parameter(std::string_view text) {
    for (size_t at = find_nocase(text, "charset"); at != std::string_view::npos;
         at = find_nocase(text, "charset", at + 1)) {
        size_t i = at + 7;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\''))
            ++i;
        size_t end = i;
        while (end < text.size() && label_char(text[end])) ++end;
        if (end > i) return text.substr(i, end - i);
    }
    return {};
}

// The charset a <meta> tag among the first bytes names. A page that could
// be read as ASCII to find it is not UTF-16, whatever it says.
std::string meta_charset(std::string_view head) {
    for (size_t at = find_nocase(head, "<meta"); at != std::string_view::npos;
         at = find_nocase(head, "<meta", at + 5)) {
        const size_t end = head.find('>', at);
        std::string_view tag = head.substr(at, end == std::string_view::npos ? end : end - at);
        std::string_view label = charset_parameter(tag);
        if (label.empty()) continue;
        std::string charset = charset_from_label(label);
        if (charset.rfind("UTF-16", 0) == 0) return "UTF-8";
        if (!charset.empty()) return charset;
    }
    return {};
}

// ---- UTF-8 ----

constexpr uint32_t REPLACEMENT = 0xFFFD;


// Length of the sequence a lead byte starts; 0 for a byte that starts none.
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Characters that take no room on the page: a word split by one of them
// reads as one word.
bool invisible(uint32_t cp) {
    return cp == 0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || cp == 0xFEFF;
}

// ---- character references ----

// The names of U+00A0 to U+00FF, in order. All of them are also read
// without the closing semicolon.
constexpr std::string_view LATIN1_NAMES[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
    "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
    "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
    "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
    "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

struct NamedReference {
    std::string_view name;
    uint32_t cp;
    bool legacy;  // also read without the semicolon
};

constexpr NamedReference OTHER_NAMES[] = {
    {"amp", '&', true},        {"AMP", '&', true},        {"lt", '<', true},        {"LT", '<', true},
    {"gt", '>', true},         {"GT", '>', true},         {"quot", '"', true},      {"QUOT", '"', true},
    {"COPY", 0xA9, true},      {"REG", 0xAE, true},       {"apos", '\'', false},    {"OElig", 0x152, false},
    {"oelig", 0x153, false},   {"Scaron", 0x160, false},  {"scaron", 0x161, false}, {"Yuml", 0x178, false},
    {"Zcaron", 0x17D, false},  {"zcaron", 0x17E, false},  {"ensp", 0x2002, false},  {"emsp", 0x2003, false},
    {"thinsp", 0x2009, false}, {"zwnj", 0x200C, false},   {"zwj", 0x200D, false},   {"ndash", 0x2013, false},
    {"mdash", 0x2014, false},  {"lsquo", 0x2018, false},  {"rsquo", 0x2019, false}, {"sbquo", 0x201A, false},
    {"ldquo", 0x201C, false},  {"rdquo", 0x201D, false},  {"bdquo", 0x201E, false}, {"bull", 0x2022, false},
    {"hellip", 0x2026, false}, {"euro", 0x20AC, false},   {"trade", 0x2122, false},
    {"ZeroWidthSpace", 0x200B, false},                    {"NoBreak", 0x2060, false},
};

// The code point of a named reference; 0 when the name is unknown (or,
// with legacy_only, not one read without its semicolon).
uint32_t named_reference(std::string_view name, bool legacy_only) {
    for (size_t i = 0; i < std::size(LATIN1_NAMES); ++i)
        if (LATIN1_NAMES[i] == name) return static_cast<uint32_t>(0xA0 + i);
    for (const NamedReference& ref : OTHER_NAMES)
        if (ref.name == name && (ref.legacy || !legacy_only)) return ref.cp;
    return 0;
}

// Numeric references to C1 controls mean the windows-1252 characters.
constexpr uint16_t C1_AS_CP1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

bool ascii_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool ascii_alnum(unsigned char b) {
    return ascii_digit(b) || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
int hex_digit(unsigned char b) {
    if (ascii_digit(b)) return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Longest name looked up; longer runs of letters are plain text.
constexpr size_t REFERENCE_NAME_MAX = 32;
// A numeric value past the last code point stays there, however many digits follow.
constexpr uint32_t CODE_POINT_CAP = 0x110000;

// ---- what the type says about the body ----

// The media type without parameters, in lower case.
std::string type_essence(std::string_view content_type) {
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    std::string lower;
    for (char c : essence) lower += ascii_lower(c);
    return lower;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

enum class TextKind { plain, html, xml, json };

// Only JSON bodies have their escapes decoded: elsewhere (HTML text,
// scripts) a backslash sequence is what a reader sees, or is code. A body
// without a usable type is read as HTML, as a browser sniffs it.
TextKind text_kind(std::string_view content_type) {
    const std::string essence = type_essence(content_type);
    if (essence == "application/json" || essence == "text/json" || essence == "application/x-json" ||
        essence == "text/x-json" || ends_with(essence, "+json"))
        return TextKind::json;
    if (essence.empty() || essence == "text/html" || essence == "application/xhtml+xml" ||
        essence.find('/') == std::string::npos || essence == "unknown/unknown" || essence == "application/unknown" ||
        essence == "*/*")
        return TextKind::html;
    if (ends_with(essence, "/xml") || ends_with(essence, "+xml")) return TextKind::xml;
    return TextKind::plain;
}

// ---- tags ----

// How an element's tags read: inline elements do not break a word, their
// tags vanish; every other element of HTML (block-level, line-breaking,
// replaced such as an image or a control, or not rendered) reads as a
// space; the content of a raw-text element is text up to its end tag,
// with no tags inside.
enum class ElementKind { joins, separates, raw_text };

struct Element {
    std::string_view name;
    ElementKind kind;
};

using E = ElementKind;
constexpr Element ELEMENTS[] = {
    {"a", E::joins}, {"abbr", E::joins}, {"acronym", E::joins}, {"address", E::separates}, {"applet", E::separates},
    {"area", E::separates}, {"article", E::separates}, {"aside", E::separates}, {"audio", E::separates},
    {"b", E::joins}, {"base", E::separates}, {"basefont", E::separates}, {"bdi", E::joins}, {"bdo", E::joins},
    {"bgsound", E::separates}, {"big", E::joins}, {"blink", E::joins}, {"blockquote", E::separates},
    {"body", E::separates}, {"br", E::separates}, {"button", E::separates}, {"canvas", E::separates},
    {"caption", E::separates}, {"center", E::separates}, {"cite", E::joins}, {"code", E::joins},
    {"col", E::separates}, {"colgroup", E::separates}, {"data", E::joins}, {"datalist", E::separates},
    {"dd", E::separates}, {"del", E::joins}, {"details", E::separates}, {"dfn", E::joins}, {"dialog", E::separates},
    {"dir", E::separates}, {"div", E::separates}, {"dl", E::separates}, {"dt", E::separates}, {"em", E::joins},
    {"embed", E::separates}, {"fieldset", E::separates}, {"figcaption", E::separates}, {"figure", E::separates},
    {"font", E::joins}, {"footer", E::separates}, {"form", E::separates}, {"frame", E::separates},
    {"frameset", E::separates}, {"h1", E::separates}, {"h2", E::separates}, {"h3", E::separates},
    {"h4", E::separates}, {"h5", E::separates}, {"h6", E::separates}, {"head", E::separates},
    {"header", E::separates}, {"hgroup", E::separates}, {"hr", E::separates}, {"html", E::separates},
    {"i", E::joins}, {"iframe", E::separates}, {"img", E::separates}, {"input", E::separates}, {"ins", E::joins},
    {"isindex", E::separates}, {"kbd", E::joins}, {"keygen", E::separates}, {"label", E::joins},
    {"legend", E::separates}, {"li", E::separates}, {"link", E::separates}, {"listing", E::separates},
    {"main", E::separates}, {"map", E::separates}, {"mark", E::joins}, {"marquee", E::separates},
    {"math", E::separates}, {"menu", E::separates}, {"meta", E::separates}, {"meter", E::separates},
    {"nav", E::separates}, {"nobr", E::joins}, {"noembed", E::separates}, {"noframes", E::separates},
    {"noscript", E::separates}, {"object", E::separates}, {"ol", E::separates}, {"optgroup", E::separates},
    {"option", E::separates}, {"output", E::separates}, {"p", E::separates}, {"param", E::separates},
    {"picture", E::separates}, {"plaintext", E::separates}, {"pre", E::separates}, {"progress", E::separates},
    {"q", E::joins}, {"rb", E::joins}, {"rp", E::joins}, {"rt", E::joins}, {"rtc", E::joins}, {"ruby", E::joins},
    {"s", E::joins}, {"samp", E::joins}, {"script", E::raw_text}, {"search", E::separates},
    {"section", E::separates}, {"select", E::separates}, {"slot", E::separates}, {"small", E::joins},
    {"source", E::separates}, {"span", E::joins}, {"strike", E::joins}, {"strong", E::joins},
    {"style", E::raw_text}, {"sub", E::joins}, {"summary", E::separates}, {"sup", E::joins}, {"svg", E::separates},
    {"table", E::separates}, {"tbody", E::separates}, {"td", E::separates}, {"template", E::separates},
    {"textarea", E::raw_text}, {"tfoot", E::separates}, {"th", E::separates}, {"thead", E::separates},
    {"time", E::joins}, {"title", E::raw_text}, {"tr", E::separates}, {"track", E::separates}, {"tt", E::joins},
    {"u", E::joins}, {"ul", E::separates}, {"var", E::joins}, {"video", E::separates}, {"wbr", E::joins},
    {"xmp", E::raw_text},
};

static_assert(std::is_sorted(std::begin(ELEMENTS), std::end(ELEMENTS),
                             [](const Element& a, const Element& b) { return a.name < b.name; }));

// The kind of a known element; nothing for a name HTML does not know.
std::optional<ElementKind> element_kind(std::string_view name) {
    const Element* at = std::lower_bound(std::begin(ELEMENTS), std::end(ELEMENTS), name,
                                         [](const Element& e, std::string_view n) { return e.name < n; });
    if (at == std::end(ELEMENTS) || at->name != name) return std::nullopt;
    return at->kind;
}

// Longest element name looked up; a longer one is unknown.
constexpr size_t TAG_NAME_MAX = 16;

bool ascii_alpha(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool markup_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

}  // namespace

std::string charset_from_label(std::string_view label) {
    std::string lower;
    for (char c : label)
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') lower += ascii_lower(c);
    for (const CharsetAlias& alias : CHARSET_ALIASES)
        if (alias.label == lower) return alias.name;
    return numbered_charset(lower);
}

std::string charset_sniff(std::string_view head, std::string_view content_type, size_t* bom) {
    if (bom) *bom = 0;
    auto marked = [&](std::string_view mark, const char* charset) {
        if (head.substr(0, mark.size()) != mark) return false;
        if (bom) *bom = mark.size();
        return charset != nullptr;
    };
    if (marked("\xEF\xBB\xBF", "UTF-8")) return "UTF-8";
    if (marked("\xFF\xFE", "UTF-16LE")) return "UTF-16LE";
    if (marked("\xFE\xFF", "UTF-16BE")) return "UTF-16BE";
    const size_t semicolon = content_type.find(';');
    if (semicolon != std::string_view::npos) {
        std::string charset = charset_from_label(charset_parameter(content_type.substr(semicolon)));
        if (!charset.empty()) return charset;
    }
    std::string charset = meta_charset(head.substr(0, TextNormaliser::SNIFF_BYTES));
    return charset.empty() ? "UTF-8" : charset;
}

// ---- conversion to UTF-8 ----

// One iconv descriptor; a unit cut off at the end of a piece waits for the next.
class TextNormaliser::Converter {
public:
    static std::unique_ptr<Converter> open(const std::string& charset) {
        iconv_t cd = iconv_open("UTF-8", charset.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
        return std::unique_ptr<Converter>(new Converter(cd, charset.rfind("UTF-16", 0) == 0 ? 2 : 1));
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    void convert(std::string_view bytes, bool last, std::string& out) {
        std::string joined;
        if (!carry_.empty()) {
            joined = carry_ + std::string(bytes);
            bytes = joined;
            carry_.clear();
        }
        char* in = const_cast<char*>(bytes.data());
        size_t left = bytes.size();
        while (left > 0) {
            const size_t used = out.size();
            // No charset here takes more than 3 output bytes per input byte.
            out.resize(used + left * 3 + 8);
            char* to = out.data() + used;
            size_t room = out.size() - used;
            const size_t rc = iconv(cd_, &in, &left, &to, &room);
            const int error = errno;
            out.resize(to - out.data());
            if (rc != static_cast<size_t>(-1) || error == E2BIG) continue;
            if (error == EINVAL && !last) {
                carry_.assign(in, left);  // the rest of this unit comes with the next piece
                return;
            }
            // An invalid or cut-off unit reads as one replacement character.
            utf8_append(REPLACEMENT, out);
            const size_t skip = error == EINVAL ? left : std::min(unit_, left);
            in += skip;
            left -= skip;
        }
        if (last) iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }

private:
    Converter(iconv_t cd, size_t unit) : cd_(cd), unit_(unit) {}

    iconv_t cd_;
    size_t unit_;  // bytes skipped past an invalid unit
    std::string carry_;
};

// ---- JSON escapes ----

// Decodes the backslash escapes of JSON text: a string's characters as
// the data stands for them. A broken escape goes on as it came; a
// surrogate without its pair reads as a replacement character.
class TextNormaliser::JsonEscapes {
public:
    void feed(std::string_view text, std::string& out) {
        size_t i = 0;
        while (i < text.size()) {
            if (state_ == State::text) {
                const size_t slash = text.find('\\', i);
                out.append(text.substr(i, slash == std::string_view::npos ? slash : slash - i));
                if (slash == std::string_view::npos) return;
                i = slash;
            }
            if (byte(static_cast<unsigned char>(text[i]), out)) ++i;
        }
    }

    void finish(std::string& out) {
        if (state_ == State::pair_escape || state_ == State::pair_u || state_ == State::pair_hex)
            utf8_append(REPLACEMENT, out);
        if (state_ != State::text && state_ != State::pair_escape) out += raw_;
        state_ = State::text;
    }

private:
    // escape: after a backslash; hex: in its four digits; pair_*: after a
    // high surrogate, reading the escape of its low one.
    enum class State { text, escape, hex, pair_escape, pair_u, pair_hex };

    // True when b was taken; false when it is to be read again in the new state.
    bool byte(unsigned char b, std::string& out) {
        switch (state_) {
        case State::text:
            if (b == '\\') {
                state_ = State::escape;
                raw_ = "\\";
            } else {
                out += static_cast<char>(b);
            }
            return true;
        case State::escape:
            state_ = State::text;
            if (b == 'u') return start_hex(State::hex);
            if (char c = short_escape(b)) {
                out += c;
            } else {
                out += raw_;
                out += static_cast<char>(b);
            }
            return true;
        case State::pair_escape:
            if (b == '\\') {
                state_ = State::pair_u;
                raw_ = "\\";
                return true;
            }
            utf8_append(REPLACEMENT, out);
            state_ = State::text;
            return false;
        case State::pair_u:
            if (b == 'u') return start_hex(State::pair_hex);
            utf8_append(REPLACEMENT, out);
            state_ = State::escape;  // the backslash starts another escape
            return false;
        case State::hex:
        case State::pair_hex: {
            const int digit = hex_digit(b);
            if (digit < 0) {
                if (state_ == State::pair_hex) utf8_append(REPLACEMENT, out);
                out += raw_;
                state_ = State::text;
                return false;
            }
            value_ = value_ * 16 + static_cast<uint32_t>(digit);
            raw_ += static_cast<char>(b);
            if (++digits_ == 4) code_point(out);
            return true;
        }
        }
        return true;
    }

    bool start_hex(State next) {
        state_ = next;
        raw_ += 'u';
        value_ = 0;
        digits_ = 0;
        return true;
    }

    static char short_escape(unsigned char b) {
        switch (b) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
        }
    }

    void code_point(std::string& out) {
        const bool high = value_ >= 0xD800 && value_ <= 0xDBFF;
        const bool low = value_ >= 0xDC00 && value_ <= 0xDFFF;
        if (state_ == State::pair_hex) {
            if (low) {
                utf8_append(0x10000 + ((high_ - 0xD800) << 10) + (value_ - 0xDC00), out);
                state_ = State::text;
                return;
            }
            utf8_append(REPLACEMENT, out);  // the high one had no pair
        }
        if (high) {
            high_ = value_;
            state_ = State::pair_escape;
            return;
        }
        utf8_append(low ? REPLACEMENT : value_, out);
        state_ = State::text;
    }

    State state_ = State::text;
    uint32_t value_ = 0, high_ = 0;
    int digits_ = 0;
    std::string raw_;  // the escape as read so far: at most six bytes
};

// ---- tags and comments ----

// Removes tags and comments from markup: the tags of inline elements and
// comments vanish, other tags read as one space. Nothing of a tag or a
// comment is kept while it is read, only where in it the reader is; the
// content of script, style and the like is text up to its end tag.
class TextNormaliser::Markup {
public:
    // unknown_joins: a tag of an element not known to HTML vanishes (as a
    // browser shows an unknown element inline); otherwise it is a space.
    explicit Markup(bool unknown_joins) : unknown_joins_(unknown_joins) {}

    void feed(std::string_view text, std::string& out) {
        size_t i = 0;
        while (i < text.size()) {
            i = skip_run(text, i, out);
            if (i < text.size() && byte(static_cast<unsigned char>(text[i]), out)) ++i;
        }
    }

    void finish(std::string& out) {
        // A tag, comment or declaration the body leaves open is dropped.
        if (state_ == State::open) out += '<';
        if (state_ == State::raw) out += held_;
        state_ = State::text;
        held_.clear();
    }

private:
    enum class State {
        text,
        open,          // "<"
        end_open,      // "</"
        name,          // a tag's name
        attributes,    // the rest of a tag
        before_value,  // after "=" in a tag
        quoted,        // a quoted attribute value
        unquoted,      // an unquoted attribute value
        bang,          // "<!"
        bang_dash,     // "<!-"
        comment_start,       // "<!--"
        comment_start_dash,  // "<!---"
        comment,
        comment_dash,      // "-" in a comment
        comment_end,       // "--" in a comment
        comment_end_bang,  // "--!" in a comment
        bogus,             // a declaration, an instruction or a broken end tag, up to ">"
        raw,               // the content of script, style, ...
    };

    // Passes on or skips what needs no look at each byte; the index of the
    // next byte to read one by one.
    size_t skip_run(std::string_view text, size_t i, std::string& out) {
        auto up_to = [&](auto stops) {
            const size_t at = text.find_first_of(stops, i);
            return at == std::string_view::npos ? text.size() : at;
        };
        switch (state_) {
        case State::text: {
            const size_t at = up_to('<');
            out.append(text.substr(i, at - i));
            return at;
        }
        case State::raw:
            if (!held_.empty()) return i;
            {
                const size_t at = up_to('<');
                out.append(text.substr(i, at - i));
                return at;
            }
        case State::attributes: return up_to("=>");
        case State::unquoted: return up_to(" \t\n\r\f>");
        case State::comment: return up_to('-');
        case State::bogus: return up_to('>');
        case State::quoted: return up_to(quote_);
        default: return i;
        }
    }

    // True when b was taken; false when it is to be read again in the new state.
    bool byte(unsigned char b, std::string& out) {
        switch (state_) {
        case State::text:
            state_ = State::open;  // b is '<'
            return true;
        case State::open:
            if (ascii_alpha(b)) return name_start(b, false);
            if (b == '/') return to(State::end_open);
            if (b == '!') return to(State::bang);
            if (b == '?') return to(State::bogus);
            out += '<';  // no tag: the '<' is text
            state_ = State::text;
            return false;
        case State::end_open:
            if (ascii_alpha(b)) return name_start(b, true);
            return to(b == '>' ? State::text : State::bogus);
        case State::name:
            if (markup_space(b) || b == '/') return to(State::attributes);
            if (b == '>') return tag_end(out);
            if (name_.size() < TAG_NAME_MAX)
                name_ += ascii_lower(static_cast<char>(b));
            else
                name_overlong_ = true;
            return true;
        case State::attributes:  // b is '=' or '>'
            if (b == '>') return tag_end(out);
            return to(State::before_value);
        case State::before_value:
            if (markup_space(b)) return true;
            if (b == '>') return tag_end(out);
            if (b == '"' || b == '\'') {
                quote_ = static_cast<char>(b);
                return to(State::quoted);
            }
            return to(State::unquoted);
        case State::quoted: return to(State::attributes);  // b is the closing quote
        case State::unquoted:  // b is a space or '>'
            if (b == '>') return tag_end(out);
            return to(State::attributes);
        case State::bang:
            if (b == '-') return to(State::bang_dash);
            state_ = State::bogus;
            return false;
        case State::bang_dash:
            if (b == '-') return to(State::comment_start);
            state_ = State::bogus;
            return false;
        case State::comment_start:
            if (b == '>') return to(State::text);  // "<!-->"
            return to(b == '-' ? State::comment_start_dash : State::comment);
        case State::comment_start_dash:
            if (b == '>') return to(State::text);  // "<!--->"
            return to(b == '-' ? State::comment_end : State::comment);
        case State::comment: return to(State::comment_dash);  // b is '-'
        case State::comment_dash: return to(b == '-' ? State::comment_end : State::comment);
        case State::comment_end:
            if (b == '>') return to(State::text);
            if (b == '!') return to(State::comment_end_bang);
            return to(b == '-' ? State::comment_end : State::comment);
        case State::comment_end_bang:
            if (b == '>') return to(State::text);
            return to(b == '-' ? State::comment_dash : State::comment);
        case State::bogus: return to(State::text);  // b is '>'
        case State::raw: return raw_byte(b, out);
        }
        return true;
    }

    bool to(State next) {
        state_ = next;
        return true;
    }

    bool name_start(unsigned char b, bool end) {
        name_.assign(1, ascii_lower(static_cast<char>(b)));
        name_overlong_ = false;
        end_tag_ = end;
        return to(State::name);
    }

    bool tag_end(std::string& out) {
        const std::optional<ElementKind> found = name_overlong_ ? std::nullopt : element_kind(name_);
        const bool known = found.has_value();
        const ElementKind kind = found.value_or(ElementKind::separates);
        // An unknown element keeps the words apart or not as the body's kind says.
        if (known ? kind != ElementKind::joins : !unknown_joins_) out += ' ';
        state_ = State::text;
        if (!end_tag_ && known && kind == ElementKind::raw_text) {
            raw_end_ = "</" + name_;
            state_ = State::raw;
        }
        return true;
    }

    // In raw text: only "</name" followed by a space, '/' or '>' ends it.
    bool raw_byte(unsigned char b, std::string& out) {
        if (held_.size() < raw_end_.size()) {
            if (ascii_lower(static_cast<char>(b)) == raw_end_[held_.size()]) {
                held_ += static_cast<char>(b);
                return true;
            }
            const bool restart = !held_.empty();
            out += held_;
            held_.clear();
            if (restart) return false;  // b may begin the end tag itself
            out += static_cast<char>(b);
            return true;
        }
        if (markup_space(b) || b == '/' || b == '>') {
            held_.clear();
            name_ = raw_end_.substr(2);
            name_overlong_ = false;
            end_tag_ = true;
            state_ = State::attributes;
            return false;
        }
        out += held_;
        held_.clear();
        return false;
    }

    const bool unknown_joins_;
    State state_ = State::text;
    std::string name_;  // at most TAG_NAME_MAX letters
    bool name_overlong_ = false;
    bool end_tag_ = false;
    char quote_ = '"';
    std::string raw_end_;  // "</script" while in raw text
    std::string held_;     // what of raw_end_ has been read: shorter than it
};

// ---- references and invisible characters ----

// Resolves character references and drops invisible characters in UTF-8
// text, one byte at a time where it must; a reference or a multi-byte
// character cut off at the end of a piece is finished with the next.
class TextNormaliser::References {
public:
    void feed(std::string_view text, std::string& out) {
        size_t i = 0;
        while (i < text.size()) {
            if (state_ == State::text && utf8_len_ == 0) {
                size_t run = i;
                while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
                out.append(text.substr(i, run - i));
                i = run;
                if (i == text.size()) break;
            }
            const auto b = static_cast<unsigned char>(text[i]);
            if (state_ == State::text) {
                text_byte(b, out);
                ++i;
            } else if (reference_byte(b, out)) {
                ++i;
            }  // else the byte ended a reference and is read again as text
        }
    }

    void finish(std::string& out) {
        switch (state_) {
        case State::amp:
        case State::hash:
        case State::hex_start: out += raw_; break;
        case State::dec:
        case State::hex: emit_numeric(out); break;
        case State::name: end_name(false, out); break;
        case State::text: break;
        }
        state_ = State::text;
        flush_utf8(out);
    }

private:
    enum class State { text, amp, hash, hex_start, dec, hex, name };

    static bool plain(unsigned char b) { return b != 0 && b < 0x80 && b != '&'; }

    static void emit(uint32_t cp, std::string& out) {
        if (invisible(cp)) return;
        if (cp == 0xA0) cp = ' ';  // a no-break space reads as a space
        utf8_append(cp, out);
    }

    void text_byte(unsigned char b, std::string& out) {
        if (utf8_len_ > 0) {
            if ((b & 0xC0) == 0x80) {
                utf8_[utf8_len_++] = static_cast<char>(b);
                if (utf8_len_ == utf8_want_) utf8_complete(out);
                return;
            }
            flush_utf8(out);  // a broken sequence goes on as it came
        }
        if (b == '&') {
            state_ = State::amp;
            raw_ = "&";
            name_.clear();
            value_ = 0;
        } else if (b == 0) {
            // a NUL shows nothing
        } else if (b < 0x80 || utf8_length(b) == 0) {
            out += static_cast<char>(b);
        } else {
            utf8_[0] = static_cast<char>(b);
            utf8_len_ = 1;
            utf8_want_ = utf8_length(b);
        }
    }

    void utf8_complete(std::string& out) {
        const auto* s = reinterpret_cast<const unsigned char*>(utf8_);
        uint32_t cp = s[0] & (0x7F >> utf8_len_);
        for (size_t k = 1; k < utf8_len_; ++k) cp = (cp << 6) | (s[k] & 0x3F);
        if (invisible(cp) || cp == 0xA0)
            emit(cp, out);
        else
            out.append(utf8_, utf8_len_);
        utf8_len_ = 0;
    }

    void flush_utf8(std::string& out) {
        out.append(utf8_, utf8_len_);
        utf8_len_ = 0;
    }

    // True when b belongs to the reference; false when it ended it (the
    // caller reads b again as text).
    bool reference_byte(unsigned char b, std::string& out) {
        switch (state_) {
        case State::amp:
            if (b == '#') return extend(State::hash, b);
            if (ascii_alnum(b)) {
                name_ += static_cast<char>(b);
                return extend(State::name, b);
            }
            return give_up(out);
        case State::hash:
            if (b == 'x' || b == 'X') return extend(State::hex_start, b);
            if (ascii_digit(b)) {
                value_ = b - '0';
                return extend(State::dec, b);
            }
            return give_up(out);
        case State::hex_start:
            if (hex_digit(b) >= 0) {
                value_ = hex_digit(b);
                return extend(State::hex, b);
            }
            return give_up(out);
        case State::dec:
        case State::hex: {
            const int base = state_ == State::dec ? 10 : 16;
            const int digit = base == 10 ? (ascii_digit(b) ? b - '0' : -1) : hex_digit(b);
            if (digit >= 0) {
                value_ = std::min<uint32_t>(value_ * base + digit, CODE_POINT_CAP);
                return true;
            }
            emit_numeric(out);
            state_ = State::text;
            return b == ';';
        }
        case State::name:
            if (ascii_alnum(b) && name_.size() < REFERENCE_NAME_MAX) {
                name_ += static_cast<char>(b);
                raw_ += static_cast<char>(b);
                return true;
            }
            end_name(b == ';', out);
            state_ = State::text;
            return b == ';';
        case State::text: break;
        }
        return false;
    }

    bool extend(State next, unsigned char b) {
        state_ = next;
        raw_ += static_cast<char>(b);
        return true;
    }

    bool give_up(std::string& out) {
        out += raw_;
        state_ = State::text;
        return false;
    }

    void emit_numeric(std::string& out) {
        uint32_t cp = value_;
        if (cp == 0 || cp >= CODE_POINT_CAP || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = REPLACEMENT;
        else if (cp >= 0x80 && cp <= 0x9F)
            cp = C1_AS_CP1252[cp - 0x80];
        emit(cp, out);
    }

    // A name ended by `;` (semicolon) or by anything else: the whole name
    // when it is known, else the longest legacy name it begins with, the
    // rest as text, as browsers read it.
    void end_name(bool semicolon, std::string& out) {
        if (semicolon) {
            if (uint32_t cp = named_reference(name_, false)) {
                emit(cp, out);
                return;
            }
        }
        for (size_t len = name_.size(); len > 0; --len) {
            if (uint32_t cp = named_reference(std::string_view(name_).substr(0, len), true)) {
                emit(cp, out);
                out.append(name_, len, std::string::npos);
                if (semicolon) out += ';';
                return;
            }
        }
        out += raw_;
        if (semicolon) out += ';';
    }

    State state_ = State::text;
    uint32_t value_ = 0;
    std::string name_;  // letters and digits after "&"
    std::string raw_;   // the reference as read so far
    char utf8_[4] = {};
    size_t utf8_len_ = 0, utf8_want_ = 0;
};

// ---- the normaliser ----

TextNormaliser::TextNormaliser(std::string_view content_type)
    : content_type_(content_type), references_(std::make_unique<References>()) {
    switch (text_kind(content_type)) {
    case TextKind::json: json_ = std::make_unique<JsonEscapes>(); break;
    case TextKind::html: markup_ = std::make_unique<Markup>(true); break;
    case TextKind::xml: markup_ = std::make_unique<Markup>(false); break;
    case TextKind::plain: break;
    }
}

TextNormaliser::~TextNormaliser() = default;

void TextNormaliser::feed(std::string_view piece, std::string& out) {
    if (started_) {
        decode(piece, false, out);
        return;
    }
    if (head_.empty() && piece.size() >= SNIFF_BYTES) {
        start(piece, out);
        return;
    }
    head_.append(piece);
    if (head_.size() < SNIFF_BYTES) return;
    const std::string head = std::move(head_);
    head_.clear();
    start(head, out);
}

void TextNormaliser::finish(std::string& out) {
    if (!started_) {
        const std::string head = std::move(head_);
        head_.clear();
        start(head, out);
    }
    decode({}, true, out);
}

void TextNormaliser::start(std::string_view first, std::string& out) {
    started_ = true;
    size_t bom = 0;
    charset_ = charset_sniff(first, content_type_, &bom);
    if (charset_ != "UTF-8") converter_ = Converter::open(charset_);
    if (!converter_) charset_ = "UTF-8";
    decode(first.substr(bom), false, out);
}

// Each stage reads what the one before it gave: UTF-8, then escapes
// undone, then tags removed (before references: "&lt;b&gt;" is text).
void TextNormaliser::decode(std::string_view bytes, bool last, std::string& out) {
    std::string_view text = bytes;
    if (converter_) {
        converted_.clear();
        converter_->convert(text, last, converted_);
        text = converted_;
    }
    if (json_) {
        unescaped_.clear();
        json_->feed(text, unescaped_);
        if (last) json_->finish(unescaped_);
        text = unescaped_;
    }
    if (markup_) {
        untagged_.clear();
        markup_->feed(text, untagged_);
        if (last) markup_->finish(untagged_);
        text = untagged_;
    }
    references_->feed(text, out);
    if (last) references_->finish(out);
}

std::string TextNormaliser::whole(std::string_view body, std::string_view content_type) {
    TextNormaliser normaliser(content_type);
    std::string out;
    out.reserve(body.size());
    normaliser.feed(body, out);
    normaliser.finish(out);
    return out;
}

bool TextNormaliser::unchanged(std::string_view body, std::string_view content_type) {
    if (memchr(body.data(), '&', body.size()) || memchr(body.data(), '\0', body.size())) return false;
    switch (text_kind(content_type)) {
    case TextKind::html:
    case TextKind::xml:
        if (memchr(body.data(), '<', body.size())) return false;
        break;
    case TextKind::json:
        if (memchr(body.data(), '\\', body.size())) return false;
        break;
    case TextKind::plain: break;
    }
    // Eight bytes at a time: any byte with its top bit set is not ASCII.
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= body.size(); i += 8) {
        uint64_t word;
        memcpy(&word, body.data() + i, 8);
        high |= word;
    }
    for (; i < body.size(); ++i) high |= static_cast<unsigned char>(body[i]);
    if (high & 0x8080808080808080ULL) return false;
    return charset_sniff(body.substr(0, SNIFF_BYTES), content_type).rfind("UTF-16", 0) != 0;
}

void utf8_append(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
