// Regular expressions of the rules (match-only and with captured groups),
// substitution templates, and the @NAME@ template variables.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "variables.h"

class Filebuf;
struct pcre2_real_code_8;  // the engine's compiled pattern (8-bit code units)
struct hs_database;        // the multi-pattern engine's compiled list
struct hs_stream;          // the multi-pattern engine's state within one text

// Flags of reg_compile, numbered as the rule sections pass them (1 is
// case-insensitive). Mapped onto the engine's options in regexp.cpp.
enum : int {
    QR_REG_EXTENDED = 0x0,   // the engine's syntax is always the extended one
    QR_REG_ICASE = 0x1,      // case-insensitive
    QR_REG_NEWLINE = 0x2,    // ^ and $ also match at line breaks
    QR_REG_DOTALL = 0x10,    // . also matches a line break
    QR_REG_NOSUB = 0x20,     // no positions wanted (match-only patterns never report them)
    QR_REG_UTF8 = 0x40,      // pattern and text are UTF-8
    QR_REG_UNGREEDY = 0x200, // quantifiers are lazy unless followed by ?
};

// Options of reg_sub_compile, numbered as the rule sections pass them (the
// redirects use 15: caseless, multiline, dot-all, extended).
enum : int {
    QR_PCRE_CASELESS = 0x1,
    QR_PCRE_MULTILINE = 0x2,
    QR_PCRE_DOTALL = 0x4,
    QR_PCRE_EXTENDED = 0x8,   // white space and # comments in the pattern are ignored
    QR_PCRE_ANCHORED = 0x10,
    QR_PCRE_DOLLAR_ENDONLY = 0x20,
    QR_PCRE_UNGREEDY = 0x200,
    QR_PCRE_UTF8 = 0x800,
};

// At most this many strings are captured: the whole match and 15 groups.
constexpr int REG_SUB_MAX_STRINGS = 16;

// Bounds of one match; a match that reaches one counts as no match.
constexpr unsigned REG_MATCH_LIMIT = 1000000;   // backtracking steps
constexpr unsigned REG_DEPTH_LIMIT = 100000;    // nested backtracking points
constexpr unsigned REG_HEAP_LIMIT_KIB = 16384;  // backtracking memory

// A compiled pattern. Read-only after compilation, shared by all threads.
class CompiledPattern {
public:
    CompiledPattern(pcre2_real_code_8* code, std::string text);
    ~CompiledPattern();
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    const pcre2_real_code_8* code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    pcre2_real_code_8* code_;
    std::string text_;  // the source, for log lines
};

// Match-only pattern.
using qr_regex_t = CompiledPattern;
// Pattern whose groups feed a substitution template.
using regex_sub_t = CompiledPattern;

// One match of a substitution pattern.
struct regmatch_sub_t {
    size_t start = 0;                  // offset of the whole match
    size_t end = 0;                    // offset just past it
    int count = 0;                     // captured strings, the whole match included
    std::vector<std::string> strings;  // strings[0] is the whole match; unset groups are empty
};

// Compiles a match-only pattern; nullptr after logging when it does not compile.
std::unique_ptr<qr_regex_t> reg_compile(std::string_view pattern, int flags);
// 0 when the pattern matches somewhere in text; non-zero otherwise (also for
// a missing pattern and for a match that reached its limits).
int reg_exec(const qr_regex_t* pattern, std::string_view text);
void reg_free(std::unique_ptr<qr_regex_t>& pattern);

// Compiles a substitution pattern with QR_PCRE_* options; nullptr after
// logging when it does not compile.
std::unique_ptr<regex_sub_t> reg_sub_compile(std::string_view expression, int options);
// The first match with its captured strings, or nothing.
std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t* pattern, std::string_view text);
// Expands the template variables in tmpl, then $n captures and \ escapes.
std::string reg_sub_parse(const regmatch_sub_t& match, std::string_view tmpl,
                          VariableMap& variables);

// A list of case-insensitive match-only patterns run over one text in a
// single pass: the multi-pattern engine compiles the list into one
// database that reports every pattern that matched; a pattern it cannot
// take (back-references, look-arounds, ...) is run by PCRE2 on its own.
// Read-only after compile(), shared by all threads.
class PatternSet {
public:
    PatternSet() = default;
    ~PatternSet();
    PatternSet(const PatternSet&) = delete;
    PatternSet& operator=(const PatternSet&) = delete;

    // Adds a pattern (not empty); its index in the set.
    size_t add(std::string_view pattern);
    // Also prepares the set for texts that arrive in pieces (PatternStream);
    // takes effect at compile().
    void enable_streaming() { streaming = true; }
    // Compiles what was added. False when a pattern compiles in neither
    // engine; `error` then names it.
    bool compile(std::string* error = nullptr);
    size_t size() const { return texts.size(); }
    // Patterns the multi-pattern engine runs; the rest fall back to PCRE2.
    size_t native_count() const { return texts.size() - fallback_count; }
    // Whether pattern `index` is run by the multi-pattern engine (after compile()).
    bool native(size_t index) const { return index < native_flags.size() && native_flags[index]; }
    const std::string& text(size_t index) const { return texts[index]; }
    // hits[i] becomes 1 when pattern i matches somewhere in text, else 0;
    // `matched`, when given, receives the indexes that matched (any order).
    void match(std::string_view text, std::vector<unsigned char>& hits,
               std::vector<unsigned>* matched = nullptr) const;

private:
    friend class PatternStream;

    std::vector<std::string> texts;
    std::vector<std::unique_ptr<qr_regex_t>> fallback;  // per index; null when no engine step needs it
    std::vector<unsigned char> native_flags;            // per index: in `database`
    std::vector<unsigned char> streamed_flags;          // per index: in `stream_database`
    size_t fallback_count = 0;
    bool streaming = false;
    hs_database* database = nullptr;
    hs_database* stream_database = nullptr;
};

// Scans one text that arrives in pieces against a set prepared with
// enable_streaming(): a match that spans pieces counts, and the hits of
// all pieces so far are kept. A pattern the multi-pattern engine cannot
// stream is run by PCRE2 over the piece and the STREAM_WINDOW bytes before
// it, so its matches must fit in that window; a match of such a pattern
// counts once STREAM_LOOKAHEAD bytes have followed it (or the text ended).
// Not shared between threads; the set must outlive it.
class PatternStream {
public:
    static constexpr size_t STREAM_WINDOW = 16384;
    static constexpr size_t STREAM_LOOKAHEAD = 1024;

    explicit PatternStream(const PatternSet& set);
    ~PatternStream();
    PatternStream(const PatternStream&) = delete;
    PatternStream& operator=(const PatternStream&) = delete;

    void feed(std::string_view piece);
    // The text ended: patterns anchored at its end get their chance.
    void finish();
    // hits()[i] is 1 once pattern i matched.
    const std::vector<unsigned char>& hits() const { return hits_; }

private:
    void fallback_scan(std::string_view text, bool at_start, bool at_end);

    const PatternSet& set_;
    hs_stream* stream_ = nullptr;
    std::vector<unsigned char> hits_;
    bool fallbacks_ = false;  // some pattern is not in the stream database
    std::string window_;      // the latest text, seen again by the fall-back patterns
    bool trimmed_ = false;    // the window no longer begins where the text does
    bool finished_ = false;
};

// Replaces @NAME@ by the variable's value and @@ by @. Names looked up that
// are missing are added with an empty value.
void variables_parse(VariableMap& variables, Filebuf& buffer);
std::string variables_parse(VariableMap& variables, std::string_view text);
