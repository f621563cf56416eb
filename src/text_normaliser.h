// The text a reader of a response body sees, for the content filters to
// match against: the body decoded from its charset to UTF-8; in markup
// (HTML, XML, a body without type) tags that do not break a word (inline
// elements) and comments removed, tags that do (block-level and
// line-breaking elements) read as a space; in JSON the backslash escapes
// (four hex digits, surrogate pairs, n, t, / ...) decoded; character
// references resolved, and characters that render as nothing (soft
// hyphens, zero-width spaces, NULs) removed. It takes the whole body at
// once or the pieces of a body as they arrive; a character, a reference,
// an escape, a tag, a comment or a charset unit split between two pieces
// comes out whole, and what is carried from one piece to the next is
// bounded (a tag or comment that never ends is never held).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The charset named by a label (a Content-Type parameter or a <meta> tag),
// as the converter knows it: "UTF-8", "UTF-16LE", "CP1252", ... Empty for a
// label this module does not decode (the bytes are then read as UTF-8).
std::string charset_from_label(std::string_view label);

// The charset a body is read in, from its first bytes (a byte-order mark,
// then a <meta> charset among them) and the Content-Type value: a
// byte-order mark wins over the header, the header over <meta>. `bom` gets
// the length of the mark. "UTF-8" when nothing says otherwise.
std::string charset_sniff(std::string_view head, std::string_view content_type, size_t* bom = nullptr);

// Appends the UTF-8 form of a code point (a valid one: callers map the
// rest to U+FFFD).
void utf8_append(uint32_t cp, std::string& out);

class TextNormaliser {
public:
    // Bytes looked at for a byte-order mark and a <meta> charset.
    static constexpr size_t SNIFF_BYTES = 1024;

    // content_type: the response's whole Content-Type value.
    explicit TextNormaliser(std::string_view content_type);
    ~TextNormaliser();
    TextNormaliser(const TextNormaliser&) = delete;
    TextNormaliser& operator=(const TextNormaliser&) = delete;

    // Appends the text of the next piece of the body to out. Until
    // SNIFF_BYTES have come (or finish()), the bytes wait for the charset.
    void feed(std::string_view piece, std::string& out);
    // The body ended: appends what was held back.
    void finish(std::string& out);
    // The charset the body is read in; empty until it is known.
    const std::string& charset() const { return charset_; }

    // The text of a whole body.
    static std::string whole(std::string_view body, std::string_view content_type);
    // Whether whole() would give the body back unchanged, told without
    // decoding: only ASCII bytes, no reference, no NUL, no '<' in markup,
    // no backslash in JSON, in a charset that reads ASCII bytes as themselves.
    static bool unchanged(std::string_view body, std::string_view content_type);

private:
    class Converter;
    class JsonEscapes;
    class Markup;
    class References;

    void start(std::string_view first, std::string& out);
    void decode(std::string_view bytes, bool last, std::string& out);

    std::string content_type_;
    std::string head_;  // bytes waiting for the charset
    std::string charset_;
    bool started_ = false;
    std::unique_ptr<Converter> converter_;    // null: the bytes are UTF-8 already
    std::unique_ptr<JsonEscapes> json_;       // null: not JSON
    std::unique_ptr<Markup> markup_;          // null: not markup
    std::unique_ptr<References> references_;
    std::string converted_, unescaped_, untagged_;  // one piece after each stage, reused
};
