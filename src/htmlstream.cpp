// The streaming HTML tag parser (see htmlstream.h).
#include "htmlstream.h"

#include <cctype>
#include <cstdint>

#include "log.h"
#include "text_normaliser.h"

namespace {

// Elements that never have content: a later closing tag of the same name
// must not take the nodes after them in.
constexpr std::string_view VOID_ELEMENTS[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};
// Elements whose content is text up to their closing tag, never markup.
constexpr std::string_view RAW_ELEMENTS[] = {"script", "style"};

// Named references resolved in attribute values, only with their
// semicolon: a query such as "?a=1&copy=2" keeps its "&copy" as browsers
// keep it. Any other name is left as written.
constexpr std::pair<std::string_view, std::string_view> NAMED_ENTITIES[] = {
    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};

// The HTML whitespace set; vertical tab is not in it, unlike std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// ASCII-style lowering through the C locale, used for tag and attribute names so lookups can
// compare exactly.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool blank(std::string_view text) {
    for (char c : text)
        if (!is_space(c)) return false;
    return true;
}

// A linear scan; the lists are short enough that no faster lookup is kept.
bool listed(std::string_view name, const std::string_view* first, const std::string_view* last) {
    for (; first != last; ++first)
        if (*first == name) return true;
    return false;
}

bool void_element(std::string_view name) { return listed(name, std::begin(VOID_ELEMENTS), std::end(VOID_ELEMENTS)); }
bool raw_element(std::string_view name) { return listed(name, std::begin(RAW_ELEMENTS), std::end(RAW_ELEMENTS)); }

// A numeric reference after "&#" ("38;" or "x26;"); the characters it
// took, 0 when it is not one.
size_t numeric_entity(std::string_view rest, std::string& out) {
    // A leading 'x' or 'X' selects hex; the digits then start after it, so "x26;" reads 2 and 6.
    const bool hex = !rest.empty() && (rest[0] == 'x' || rest[0] == 'X');
    size_t i = hex ? 1 : 0;
    uint32_t code = 0;
    const size_t digits_start = i;
    // At most eight digits are read, which keeps the value within uint32_t: 99999999 or 0xFFFFFFFF
    // at worst.
    for (; i < rest.size() && i < digits_start + 8; ++i) {
        const char c = rest[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    // "&#;" or "&#x;" with no digits is no reference, and the caller writes the '&' back as text.
    if (i == digits_start) return 0;
    // Zero, values past the Unicode range and surrogates all become U+FFFD; for example "&#0;"
    // decodes to U+FFFD.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    utf8_append(code, out);
    // The semicolon is optional and taken when present: "x26;" returns 4, "x26" returns 3.
    return i < rest.size() && rest[i] == ';' ? i + 1 : i;
}

size_t named_entity(std::string_view rest, std::string& out) {
    for (const auto& [name, text] : NAMED_ENTITIES) {
        // The size test leaves room for the semicolon, so "amp" at the very end of the text is not
        // matched.
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == ';') {
            out += text;
            return name.size() + 1;
        }
    }
    return 0;
}

// The end of a tag that starts at text[0] == '<': the offset of its '>'
// outside quoted attribute values, npos when it has not arrived yet.
size_t tag_end(std::string_view text) {
    // `quote` is only set by a quote right after '=', so an apostrophe elsewhere in the tag does
    // not hide a later '>'.
    char quote = 0;
    bool after_equals = false;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '>') return i;
        // For `<a title="x>y">` the quote opens after '=', the inner '>' is skipped, and the
        // offset of the last '>' is returned.
        if (after_equals && (c == '"' || c == '\'')) {
            quote = c;
            after_equals = false;
        } else if (c == '=') {
            after_equals = true;
        } else if (!is_space(c)) {
            after_equals = false;
        }
    }
    return std::string_view::npos;
}

size_t find_nocase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    // The needle must be lowercase, since only the text side is lowered; raw_end_ is built from a
    // lowered tag name.
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The result of tag_parse: a lowered name, its attributes in document order, and whether it ended
// in "/>".
struct TagParse {
    std::string name;
    std::vector<HtmlAttribute> attributes;
    bool self_closing = false;
};

// A name ends at whitespace, '>', '/' or '='; the taken bytes are removed from `rest`.
std::string_view take_name(std::string_view& rest) {
    size_t n = 0;
    while (n < rest.size() && !is_space(rest[n]) && rest[n] != '>' && rest[n] != '/' && rest[n] != '=') ++n;
    std::string_view name = rest.substr(0, n);
    rest.remove_prefix(n);
    return name;
}

void skip_space(std::string_view& rest) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
}

// A quoted value runs to its matching quote, which is consumed; with no closing quote it takes the
// rest of the tag.
std::string_view take_value(std::string_view& rest) {
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        const char quote = rest.front();
        const size_t close = rest.find(quote, 1);
        const size_t end = close == std::string_view::npos ? rest.size() : close;
        std::string_view value = rest.substr(1, end - 1);
        rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
        return value;
    }
    // An unquoted value runs to whitespace or '>', so a '/' inside it, as in a path, stays part of
    // the value.
    size_t n = 0;
    while (n < rest.size() && !is_space(rest[n]) && rest[n] != '>') ++n;
    std::string_view value = rest.substr(0, n);
    rest.remove_prefix(n);
    return value;
}

// A whole opening tag, '<' to '>'.
TagParse tag_parse(std::string_view text) {
    TagParse tag;
    // Drops the '<' and '>' the caller included, so `text` must be at least two bytes.
    std::string_view rest = text.substr(1, text.size() - 2);
    tag.name = lower(take_name(rest));
    while (!rest.empty()) {
        skip_space(rest);
        if (rest.empty()) break;
        if (rest.front() == '/' || rest.front() == '=') {
            // The tag is self-closing only when '/' is its last character; "<a / href=x>" is not,
            // and a stray '=' is skipped.
            tag.self_closing = rest.front() == '/' && rest.size() == 1;
            rest.remove_prefix(1);
            continue;
        }
        HtmlAttribute attribute{lower(take_name(rest)), {}};
        if (attribute.name.empty()) {
            rest.remove_prefix(1);  // a stray '>' the tag's end did not take
            continue;
        }
        skip_space(rest);
        // An attribute without '=' keeps an empty value; with one, the value is entity-decoded.
        if (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
            skip_space(rest);
            attribute.value = html_entities_decode(take_value(rest));
        }
        tag.attributes.push_back(std::move(attribute));
    }
    return tag;
}

}  // namespace

// Names for log lines; the `stored` limit is reported as "bytes".
const char* html_stop_name(HtmlStop stop) {
    switch (stop) {
        case HtmlStop::none: return "none";
        case HtmlStop::nodes: return "nodes";
        case HtmlStop::stored: return "bytes";
        case HtmlStop::tag: return "tag length";
        case HtmlStop::depth: return "nesting";
        case HtmlStop::walk: return "closing tag";
    }
    return "none";
}

// Characters other than '&' are copied as they are, so text with no references comes back
// unchanged.
std::string html_entities_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        std::string_view rest = text.substr(i + 1);
        size_t used = 0;
        if (!rest.empty() && rest[0] == '#') {
            const size_t digits = numeric_entity(rest.substr(1), out);
            // The '#' is counted on top of the digits: "&#x26;" uses 5 characters after '&', and
            // the loop's own increment steps past the last.
            used = digits ? digits + 1 : 0;
        } else {
            used = named_entity(rest, out);
        }
        // An unrecognised reference keeps its '&' and decoding goes on with the next character, so
        // "&copy=2" survives.
        if (used == 0) {
            out += '&';
            continue;
        }
        i += used;
    }
    return out;
}

// Returns the first attribute of that name, or nullptr; names are stored lowercase, so `name` must
// be lowercase to match.
const std::string* HtmlNode::attribute(std::string_view name) const {
    for (const HtmlAttribute& a : attributes)
        if (a.name == name) return &a.value;
    return nullptr;
}

HTMLStream::HTMLStream(HtmlLimits limits) : limits_(limits) {}

// Registers one handler per lowered tag name; a second registration for the same name is refused
// and returns false.
bool HTMLStream::Callback(std::string_view tag, TagCallback fn, void* data) {
    return callbacks_.emplace(lower(tag), std::make_pair(fn, data)).second;
}

// A null `bytes` marks the end of the document: whatever is complete is parsed and an unfinished
// tail discarded.
void HTMLStream::Add(const char* bytes, size_t n) {
    // After a limit stopped the scan, input is only counted so the byte total stays accurate;
    // nothing more is parsed or stored.
    if (counters_.stopped != HtmlStop::none) {
        counters_.bytes += bytes ? n : 0;
        return;
    }
    flushing_ = bytes == nullptr;
    if (bytes) {
        counters_.bytes += n;
        buffer_.append(bytes, n);
    }
    scan();
    if (flushing_) {
        // An unfinished tag at the end of the document is no tag.
        buffer_.clear();
        pos_ = 0;
    }
    // Drops the consumed prefix so the buffer holds only bytes still waiting for more input, which
    // `pending` then reports.
    compact();
    counters_.pending = buffer_.size() - pos_;
}

// Runs the scanner of the current mode until it makes no more progress, a limit stops the parse,
// or the buffer is used up.
void HTMLStream::scan() {
    for (;;) {
        if (counters_.stopped != HtmlStop::none || pos_ >= buffer_.size()) return;
        bool progressed = false;
        switch (mode_) {
            case Mode::text: progressed = scan_text(); break;
            case Mode::comment: progressed = scan_comment(); break;
            case Mode::raw: progressed = scan_raw(); break;
        }
        if (!progressed) return;
    }
}

bool HTMLStream::scan_text() {
    std::string_view rest(buffer_);
    rest.remove_prefix(pos_);
    const size_t lt = rest.find('<');
    // Whitespace with no markup yet is held back, up to one tag's length, unless a text node is
    // already open or input ended, because blank text alone makes no node.
    if (lt == std::string_view::npos && !flushing_ && rest.size() <= limits_.max_tag && blank(rest) &&
        !(current_ && !current_->is_element()))
        return false;  // blank so far: it may still begin a text node
    if (lt != 0) {
        const size_t n = lt == std::string_view::npos ? rest.size() : lt;
        text_add(rest.substr(0, n));
        pos_ += n;
        // When no '<' was found everything was consumed, so false ends the loop; otherwise the '<'
        // is next.
        return lt != std::string_view::npos;
    }
    return scan_markup();
}

bool HTMLStream::scan_markup() {
    std::string_view rest(buffer_);
    rest.remove_prefix(pos_);
    // One byte after '<' is needed to tell what kind of markup this is.
    if (rest.size() < 2) return false;
    const char kind = rest[1];
    // "<!" is held until four bytes show whether it opens a comment, unless input has ended.
    if (kind == '!' && (rest.size() < 4 && !flushing_)) return false;
    if (rest.starts_with("<!--")) {
        mode_ = Mode::comment;
        pos_ += 4;
        return true;
    }
    if (kind != '!' && kind != '?' && kind != '/' && !is_alpha(kind)) {
        // A '<' that starts no markup is text ("a < b").
        text_add(rest.substr(0, 1));
        pos_ += 1;
        return true;
    }
    // Only opening tags need the quote-aware search; closing tags, declarations and processing
    // instructions end at their first '>'.
    const size_t end = (kind == '!' || kind == '?' || kind == '/') ? rest.find('>') : tag_end(rest);
    if (end == std::string_view::npos) {
        if (rest.size() > limits_.max_tag) stop(HtmlStop::tag);
        return false;
    }
    // A complete tag longer than the limit stops the parse; an incomplete one that is already too
    // long was stopped just above.
    if (end + 1 > limits_.max_tag) {
        stop(HtmlStop::tag);
        return false;
    }
    const std::string_view tag = rest.substr(0, end + 1);
    pos_ += end + 1;
    if (kind == '/') {
        // The name lies between "</" and ">"; take_name drops any trailing space or attributes.
        std::string_view name = tag.substr(2, tag.size() - 3);
        element_close(lower(take_name(name)));
    } else if (is_alpha(kind)) {
        element_open(tag);
    }
    // Declarations and processing instructions make no node.
    return true;
}

// Comment text makes no node; it is skipped until "-->".
bool HTMLStream::scan_comment() {
    const size_t end = std::string_view(buffer_).find("-->", pos_);
    if (end == std::string_view::npos) {
        // Only the last two bytes may still begin the end of the comment.
        if (buffer_.size() - pos_ > 2) pos_ = buffer_.size() - 2;
        return false;
    }
    pos_ = end + 3;
    mode_ = Mode::text;
    return true;
}

// Script and style content becomes text without markup being looked for; only the matching closing
// tag, in any case, ends it.
bool HTMLStream::scan_raw() {
    std::string_view rest(buffer_);
    const size_t end = find_nocase(rest, raw_end_, pos_);
    if (end == std::string_view::npos) {
        // Keep what may be the start of the closing tag.
        const size_t keep_back = raw_end_.size() - 1;
        if (rest.size() - pos_ > keep_back) {
            const size_t upto = rest.size() - keep_back;
            text_add(rest.substr(pos_, upto - pos_));
            pos_ = upto;
        }
        return false;
    }
    // Stops at the closing tag without consuming it, so scan_markup then reads it as an ordinary
    // closing tag.
    text_add(rest.substr(pos_, end - pos_));
    pos_ = end;
    mode_ = Mode::text;
    return true;
}

// Consecutive pieces of text, such as raw content delivered in several calls, are appended to the
// open text node instead of starting new ones.
void HTMLStream::text_add(std::string_view text) {
    if (text.empty()) return;
    if (current_ && !current_->is_element()) {
        if (!keep(text.size())) return;
        current_->text.append(text);
        return;
    }
    // Blank text is dropped only when it would start a new node; inside an open text node it is
    // kept.
    if (blank(text)) return;
    if (!keep(text.size())) return;
    HtmlNode* node = node_new();
    if (!node) return;
    node->text.assign(text);
    link(node);
}

// The name and attribute bytes count against the stored limit before the node is made.
void HTMLStream::element_open(std::string_view tag_text) {
    TagParse parsed = tag_parse(tag_text);
    if (parsed.name.empty()) return;
    size_t size = parsed.name.size();
    for (const HtmlAttribute& a : parsed.attributes) size += a.name.size() + a.value.size();
    if (!keep(size)) return;
    HtmlNode* node = node_new();
    if (!node) return;
    node->tag = std::move(parsed.name);
    node->attributes = std::move(parsed.attributes);
    // Void and self-closing elements are closed at once, so a later closing tag of the same name
    // cannot take the following nodes as their content.
    node->closed = parsed.self_closing || void_element(node->tag);
    link(node);
    // Raw mode is entered only for an open script or style; "<script/>" leaves the scanner in text
    // mode.
    if (!node->closed && raw_element(node->tag)) {
        mode_ = Mode::raw;
        raw_end_ = "</" + node->tag;
    }
    // The handler runs after the node is linked, so it sees the node in place, without any content
    // yet.
    auto it = callbacks_.find(node->tag);
    if (it != callbacks_.end()) it->second.first(*this, *node, it->second.second);
}

// Elements stay in one flat chain while open; closing one turns the nodes after it into its
// children.
void HTMLStream::element_close(std::string_view name) {
    if (name.empty()) return;
    int deepest = -1;
    size_t steps = 0;
    // Besides the limit per closing tag, the walking of all closing tags together is bounded
    // across the document.
    if (counters_.walk_steps >= limits_.max_walk_total) {
        stop(HtmlStop::walk);
        return;
    }
    // Walks back through the chain from the newest node; closed elements were already folded, so
    // each step passes one sibling at this level.
    for (HtmlNode* node = current_; node; node = node->previous) {
        if (++steps > limits_.max_walk) break;  // a stray closing tag: ignored
        if (node->is_element() && !node->closed && node->tag == name) {
            counters_.walk_steps += steps;
            // The depth is one more than the deepest node passed, or 0 with no children: in
            // "<p><b>x</b></p>", if the text has depth 0 then b gets 1 and p gets 2.
            const int depth = node->next ? deepest + 1 : 0;
            if (depth >= limits_.max_depth) {
                stop(HtmlStop::depth);
                return;
            }
            // Detaches everything after the element as its children and makes the element the
            // newest node, so later nodes follow it as siblings.
            node->closed = true;
            node->depth = depth;
            node->first_child = node->next;
            if (node->next) node->next->previous = nullptr;
            for (HtmlNode* child = node->next; child; child = child->next) child->parent = node;
            node->next = nullptr;
            current_ = node;
            return;
        }
        // A node that does not match, including a stray open element, is passed over and stays at
        // this level.
        if (node->depth > deepest) deepest = node->depth;
    }
    // A closing tag with no match within the step limit is ignored, but its steps still count
    // toward the total.
    counters_.walk_steps += steps;
}

// The node limit is checked before allocating; reaching it stops the whole parse, not just this
// node.
HtmlNode* HTMLStream::node_new() {
    if (nodes_.size() >= limits_.max_nodes) {
        stop(HtmlStop::nodes);
        return nullptr;
    }
    nodes_.push_back(std::make_unique<HtmlNode>());
    counters_.nodes = nodes_.size();
    return nodes_.back().get();
}

// The first node becomes the root; each later one is chained after the newest node as its next
// sibling.
void HTMLStream::link(HtmlNode* node) {
    if (!root_) {
        root_ = node;
    } else {
        node->previous = current_;
        current_->next = node;
    }
    current_ = node;
}

// Counts bytes copied into nodes, text and attribute strings alike, against one limit for the
// whole document.
bool HTMLStream::keep(size_t bytes) {
    if (counters_.stored + bytes > limits_.max_stored) {
        stop(HtmlStop::stored);
        return false;
    }
    counters_.stored += bytes;
    return true;
}

// Stopping is final: the reason is kept in the counters and the buffer is freed, so later Add
// calls only count bytes.
void HTMLStream::stop(HtmlStop why) {
    if (why == HtmlStop::depth)
        putlog(QLOG_WARNING | QLOG_PREFETCH, "HTML nesting limit %d reached", limits_.max_depth);
    else
        putlog(QLOG_WARNING | QLOG_PREFETCH, "HTML scan stopped: %s limit reached", html_stop_name(why));
    counters_.stopped = why;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = 0;
}

// Moves unread bytes to the front so pos_ is 0 between calls and the buffer never keeps bytes
// already scanned.
void HTMLStream::compact() {
    if (pos_ >= buffer_.size())
        buffer_.clear();
    else if (pos_ > 0)
        buffer_.erase(0, pos_);
    pos_ = 0;
}
