// Regular expressions on the engine's native interface, substitution
// templates and template variables.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regexp.h"

#include <hs.h>
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdint>

#include "filebuf.h"
#include "globals.h"
#include "log.h"

namespace {

// Longest variable name between two at-signs.
constexpr size_t VARIABLE_NAME_MAX = 62;

// Longest piece of a pattern quoted in a log line.
constexpr int LOGGED_PATTERN_MAX = 200;

struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// The match limits, shared read-only by every thread. Backtracking frames
// live on the heap, so a worker's small stack is never at risk.
pcre2_match_context* limited_match_context() {
    static const std::unique_ptr<pcre2_match_context, MatchContextFree> context = [] {
        pcre2_match_context* created = pcre2_match_context_create(nullptr);
        if (!created) fatal_assert(__FILE__, __LINE__, __func__, sizeof(void*));
        pcre2_set_match_limit(created, REG_MATCH_LIMIT);
        pcre2_set_depth_limit(created, REG_DEPTH_LIMIT);
        pcre2_set_heap_limit(created, REG_HEAP_LIMIT_KIB);
        return std::unique_ptr<pcre2_match_context, MatchContextFree>(created);
    }();
    return context.get();
}

// Each thread reuses one match block (and the backtracking memory the engine
// keeps in it) for all its matches.
MatchDataPtr& thread_match_slot() {
    thread_local MatchDataPtr data;
    return data;
}

pcre2_match_data* thread_match_data() {
    MatchDataPtr& slot = thread_match_slot();
    if (!slot) {
        slot.reset(pcre2_match_data_create(REG_SUB_MAX_STRINGS, nullptr));
        if (!slot) fatal_assert(__FILE__, __LINE__, __func__, REG_SUB_MAX_STRINGS * 2 * sizeof(PCRE2_SIZE));
    }
    return slot.get();
}

std::string error_text(int code) {
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(code, message, sizeof message) < 0) return "unknown error";
    return reinterpret_cast<const char*>(message);
}

// Runs pattern over text in the thread's match block. A failure other than
// "no match" (a limit reached, bad UTF-8) is logged and reported as no match.
int run_match(const CompiledPattern& pattern, std::string_view text, uint32_t options = 0) {
    pcre2_match_data* data = thread_match_data();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : "");
    int rc = pcre2_match(pattern.code(), subject, text.size(), 0, options, data, limited_match_context());
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
    const std::string& source = pattern.text();
    putlog(QLOG_WARNING, "regular expression %.*s: %s, treated as no match",
           static_cast<int>(std::min<size_t>(source.size(), LOGGED_PATTERN_MAX)), source.c_str(),
           error_text(rc).c_str());
    // Give back the backtracking memory a runaway match left in the block.
    thread_match_slot().reset();
    return PCRE2_ERROR_NOMATCH;
}

std::unique_ptr<CompiledPattern> compile_pattern(std::string_view pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const auto* source = reinterpret_cast<PCRE2_SPTR>(pattern.data() ? pattern.data() : "");
    pcre2_code* code = pcre2_compile(source, pattern.size(), options, &error, &offset, nullptr);
    if (!code) {
        putlog(QLOG_ERROR, "failed to compile regular expression: %.*s (%s at offset %zu)",
               static_cast<int>(std::min<size_t>(pattern.size(), LOGGED_PATTERN_MAX)),
               pattern.data() ? pattern.data() : "", error_text(error).c_str(),
               static_cast<size_t>(offset));
        return nullptr;
    }
    return std::make_unique<CompiledPattern>(code, std::string(pattern));
}

// Maps bits of `flags` through `table`; false when a bit has no mapping.
struct OptionMap {
    int flag;
    uint32_t option;
};
template <size_t N>
bool map_options(int flags, const OptionMap (&table)[N], uint32_t& options) {
    options = 0;
    for (const OptionMap& entry : table) {
        if (flags & entry.flag) {
            options |= entry.option;
            flags &= ~entry.flag;
        }
    }
    if (options & PCRE2_UTF) options |= PCRE2_MATCH_INVALID_UTF;
    return flags == 0;
}

constexpr OptionMap REG_FLAG_OPTIONS[] = {
    {QR_REG_ICASE, PCRE2_CASELESS},
    {QR_REG_NEWLINE, PCRE2_MULTILINE},
    {QR_REG_DOTALL, PCRE2_DOTALL},
    {QR_REG_NOSUB, 0},
    {QR_REG_UTF8, PCRE2_UTF},
    {QR_REG_UNGREEDY, PCRE2_UNGREEDY},
};

constexpr OptionMap SUB_OPTIONS[] = {
    {QR_PCRE_CASELESS, PCRE2_CASELESS},
    {QR_PCRE_MULTILINE, PCRE2_MULTILINE},
    {QR_PCRE_DOTALL, PCRE2_DOTALL},
    {QR_PCRE_EXTENDED, PCRE2_EXTENDED},
    {QR_PCRE_ANCHORED, PCRE2_ANCHORED},
    {QR_PCRE_DOLLAR_ENDONLY, PCRE2_DOLLAR_ENDONLY},
    {QR_PCRE_UNGREEDY, PCRE2_UNGREEDY},
    {QR_PCRE_UTF8, PCRE2_UTF},
};

std::unique_ptr<CompiledPattern> compile_with(std::string_view pattern, int flags,
                                              uint32_t options, bool mapped) {
    if (!mapped) {
        putlog(QLOG_ERROR, "failed to compile regular expression: %.*s (unsupported flags 0x%x)",
               static_cast<int>(std::min<size_t>(pattern.size(), LOGGED_PATTERN_MAX)),
               pattern.data() ? pattern.data() : "", static_cast<unsigned>(flags));
        return nullptr;
    }
    return compile_pattern(pattern, options);
}

char escaped_char(char c) {
    switch (c) {
    case 'a': return '\a';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // also the backslash itself
    }
}

}  // namespace

CompiledPattern::CompiledPattern(pcre2_real_code_8* code, std::string text)
    : code_(code), text_(std::move(text)) {}

CompiledPattern::~CompiledPattern() { pcre2_code_free(code_); }

std::unique_ptr<qr_regex_t> reg_compile(std::string_view pattern, int flags) {
    uint32_t options = 0;
    bool mapped = map_options(flags, REG_FLAG_OPTIONS, options);
    return compile_with(pattern, flags, options, mapped);
}

int reg_exec(const qr_regex_t* pattern, std::string_view text) {
    if (!pattern) return 1;
    return run_match(*pattern, text) >= 0 ? 0 : 1;
}

void reg_free(std::unique_ptr<qr_regex_t>& pattern) { pattern.reset(); }

std::unique_ptr<regex_sub_t> reg_sub_compile(std::string_view expression, int options) {
    uint32_t engine_options = 0;
    bool mapped = map_options(options, SUB_OPTIONS, engine_options);
    return compile_with(expression, options, engine_options, mapped);
}

std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t* pattern, std::string_view text) {
    if (!pattern) return std::nullopt;
    int rc = run_match(*pattern, text);
    if (rc < 0) return std::nullopt;
    // 0: more groups were set than the block holds; it holds the first 16.
    int count = rc == 0 ? REG_SUB_MAX_STRINGS : rc;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(thread_match_data());
    regmatch_sub_t match;
    match.start = ovector[0];
    match.end = ovector[1];
    match.count = count;
    match.strings.reserve(count);
    for (int i = 0; i < count; i++) {
        PCRE2_SIZE from = ovector[2 * i], to = ovector[2 * i + 1];
        if (from == PCRE2_UNSET || to < from || to > text.size())
            match.strings.emplace_back();
        else
            match.strings.emplace_back(text.substr(from, to - from));
    }
    return match;
}

std::string variables_parse(VariableMap& variables, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t at = text.find('@', i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        if (at + 1 < text.size() && text[at + 1] == '@') {
            out += '@';
            i = at + 2;
            continue;
        }
        size_t close = text.find('@', at + 1);
        if (close == std::string_view::npos || close - at - 1 > VARIABLE_NAME_MAX) {
            // No name follows: the at-sign is plain text.
            out += '@';
            i = at + 1;
            continue;
        }
        const std::string& value = variables[std::string(text.substr(at + 1, close - at - 1))];
        out.append(value);
        i = close + 1;
    }
    return out;
}

void variables_parse(VariableMap& variables, Filebuf& buffer) {
    std::string expanded = variables_parse(variables, buffer.view());
    buffer.Resize(0);
    buffer.Add(expanded);
}

std::string reg_sub_parse(const regmatch_sub_t& match, std::string_view tmpl,
                          VariableMap& variables) {
    std::string expanded = variables_parse(variables, tmpl);
    std::string_view in = expanded;
    size_t available = std::min<size_t>(match.count < 0 ? 0 : match.count, match.strings.size());
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        bool has_next = i + 1 < in.size();
        if (c == '$') {
            unsigned char next = has_next ? static_cast<unsigned char>(in[i + 1]) : 0;
            if (!has_next || next == '$') {
                out += '$';
                i += has_next ? 2 : 1;
            } else if (next < '0' || next >= 0x80) {
                out += '$';  // not a group reference; the next character is plain text
                i += 1;
            } else {
                size_t group = next - '0';
                if (group < available) out.append(match.strings[group]);
                i += 2;
            }
        } else if (c == '\\') {
            out += has_next ? escaped_char(in[i + 1]) : '\\';
            i += has_next ? 2 : 1;
        } else {
            out += c;
            i += 1;
        }
    }
    return out;
}

// ---- pattern sets ----

namespace {

constexpr unsigned HS_PATTERN_FLAGS = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Scratch space of the multi-pattern engine. One prototype is grown to fit
// every database compiled; each thread scans with its own clone of it and
// clones again only after a database made the prototype grow. Fitting a
// scratch to a database checks the whole database, far too slow per scan.
struct ScratchPrototype {
    std::mutex lock;
    hs_scratch_t* scratch = nullptr;  // kept for the life of the process
    std::atomic<uint64_t> version{0};
};

ScratchPrototype& scratch_prototype() {
    static ScratchPrototype* prototype = new ScratchPrototype();
    return *prototype;
}

bool scratch_fit(const hs_database_t* database) {
    ScratchPrototype& prototype = scratch_prototype();
    std::lock_guard<std::mutex> hold(prototype.lock);
    if (hs_alloc_scratch(database, &prototype.scratch) != HS_SUCCESS) return false;
    prototype.version.fetch_add(1, std::memory_order_release);
    return true;
}

struct ScratchSlot {
    hs_scratch_t* scratch = nullptr;
    uint64_t version = 0;
    ~ScratchSlot() {
        if (scratch) hs_free_scratch(scratch);
    }
};

hs_scratch_t* thread_scratch() {
    thread_local ScratchSlot slot;
    ScratchPrototype& prototype = scratch_prototype();
    if (slot.scratch && slot.version == prototype.version.load(std::memory_order_acquire)) return slot.scratch;
    std::lock_guard<std::mutex> hold(prototype.lock);
    if (slot.scratch) hs_free_scratch(slot.scratch);
    slot.scratch = nullptr;
    if (hs_clone_scratch(prototype.scratch, &slot.scratch) != HS_SUCCESS) return nullptr;
    slot.version = prototype.version.load(std::memory_order_relaxed);
    return slot.scratch;
}

struct HitSink {
    std::vector<unsigned char>& hits;
    std::vector<unsigned>* matched;
};

int on_hit(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    auto* sink = static_cast<HitSink*>(context);
    sink->hits[id] = 1;
    if (sink->matched) sink->matched->push_back(id);
    return 0;
}

}  // namespace

PatternSet::~PatternSet() {
    if (database) hs_free_database(database);
    if (stream_database) hs_free_database(stream_database);
}

size_t PatternSet::add(std::string_view pattern) {
    texts.emplace_back(pattern);
    fallback.emplace_back();
    return texts.size() - 1;
}

namespace {

// Compiles the patterns whose flag is set into one database of the given
// mode; a pattern the engine refuses has its flag cleared and the rest are
// tried again. Null when none is left (or no scratch fits the database).
hs_database_t* database_build(const std::vector<std::string>& texts, std::vector<unsigned char>& native,
                              unsigned mode) {
    for (;;) {
        std::vector<const char*> expressions;
        std::vector<unsigned> flags, ids;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!native[i]) continue;
            expressions.push_back(texts[i].c_str());
            flags.push_back(HS_PATTERN_FLAGS);
            ids.push_back(static_cast<unsigned>(i));
        }
        if (expressions.empty()) return nullptr;
        hs_database_t* database = nullptr;
        hs_compile_error_t* failure = nullptr;
        hs_error_t rc = hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                                         static_cast<unsigned>(expressions.size()), mode, nullptr, &database,
                                         &failure);
        if (rc == HS_SUCCESS && scratch_fit(database)) return database;
        if (rc == HS_SUCCESS) {
            // no scratch for it: PCRE2 runs the whole list
            hs_free_database(database);
            std::fill(native.begin(), native.end(), 0);
            return nullptr;
        }
        int culprit = failure ? failure->expression : -1;
        hs_free_compile_error(failure);
        // One pattern the list cannot hold goes to PCRE2; without a culprit
        // (the list as a whole is refused) every pattern does.
        if (culprit >= 0 && static_cast<size_t>(culprit) < ids.size())
            native[ids[culprit]] = 0;
        else
            std::fill(native.begin(), native.end(), 0);
    }
}

}  // namespace

bool PatternSet::compile(std::string* error) {
    for (hs_database** built : {&database, &stream_database}) {
        if (*built) hs_free_database(*built);
        *built = nullptr;
    }
    std::vector<unsigned char> eligible(texts.size(), 0);
    bool platform = hs_valid_platform() == HS_SUCCESS;
    // A NUL inside a pattern cannot reach the engine's C strings.
    for (size_t i = 0; i < texts.size(); ++i) eligible[i] = platform && texts[i].find('\0') == std::string::npos;
    native_flags = eligible;
    database = database_build(texts, native_flags, HS_MODE_BLOCK);
    streamed_flags.assign(texts.size(), 0);
    if (streaming) {
        streamed_flags = eligible;
        stream_database = database_build(texts, streamed_flags, HS_MODE_STREAM);
    }
    fallback_count = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        fallback[i].reset();
        if (!native_flags[i]) ++fallback_count;
        if (native_flags[i] && (!streaming || streamed_flags[i])) continue;
        fallback[i] = reg_compile(texts[i], QR_REG_ICASE | QR_REG_NOSUB);
        if (!fallback[i]) {
            if (error) *error = "regular expression \"" + texts[i] + "\" does not compile";
            return false;
        }
    }
    return true;
}

void PatternSet::match(std::string_view text, std::vector<unsigned char>& hits,
                       std::vector<unsigned>* matched) const {
    hits.assign(texts.size(), 0);
    if (matched) matched->clear();
    HitSink sink{hits, matched};
    if (database) {
        hs_scratch_t* scratch = thread_scratch();
        if (!scratch) fatal_assert(__FILE__, __LINE__, __func__, 0);
        hs_scan(database, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0, scratch, on_hit,
                &sink);
    }
    if (fallback_count == 0) return;
    for (size_t i = 0; i < texts.size(); ++i)
        if (!native_flags[i] && reg_exec(fallback[i].get(), text) == 0) on_hit(static_cast<unsigned>(i), 0, 0, 0, &sink);
}

// ---- pattern streams ----

PatternStream::PatternStream(const PatternSet& set) : set_(set), hits_(set.size(), 0) {
    if (set_.stream_database && hs_open_stream(set_.stream_database, 0, &stream_) != HS_SUCCESS) stream_ = nullptr;
    for (size_t i = 0; i < set_.texts.size(); ++i)
        if (!set_.streamed_flags[i] && set_.fallback[i]) fallbacks_ = true;
}

PatternStream::~PatternStream() {
    if (stream_) hs_close_stream(stream_, nullptr, nullptr, nullptr);
}

void PatternStream::feed(std::string_view piece) {
    if (finished_ || piece.empty()) return;
    HitSink sink{hits_, nullptr};
    if (stream_) {
        hs_scratch_t* scratch = thread_scratch();
        if (!scratch) fatal_assert(__FILE__, __LINE__, __func__, 0);
        hs_scan_stream(stream_, piece.data(), static_cast<unsigned>(piece.size()), 0, scratch, on_hit, &sink);
    }
    if (!fallbacks_) return;
    window_.append(piece);
    fallback_scan(window_, !trimmed_, false);
    if (window_.size() > STREAM_WINDOW) {
        window_.erase(0, window_.size() - STREAM_WINDOW);
        trimmed_ = true;
    }
}

void PatternStream::finish() {
    if (finished_) return;
    finished_ = true;
    if (stream_) {
        HitSink sink{hits_, nullptr};
        hs_scratch_t* scratch = thread_scratch();
        if (!scratch) fatal_assert(__FILE__, __LINE__, __func__, 0);
        hs_close_stream(stream_, scratch, on_hit, &sink);
        stream_ = nullptr;
    }
    if (fallbacks_) fallback_scan(window_, !trimmed_, true);
}

// The patterns the stream database lacks, over text; ^ holds only at the
// start of the whole text and $ only at its end. Before the end, a match
// that ends near the cut may still be undone by what follows (a
// look-ahead): it counts once more text has come.
void PatternStream::fallback_scan(std::string_view text, bool at_start, bool at_end) {
    const uint32_t options = (at_start ? 0 : PCRE2_NOTBOL) | (at_end ? 0 : PCRE2_NOTEOL);
    for (size_t i = 0; i < set_.texts.size(); ++i) {
        if (hits_[i] || set_.streamed_flags[i] || !set_.fallback[i]) continue;
        if (run_match(*set_.fallback[i], text, options) < 0) continue;
        const size_t end = pcre2_get_ovector_pointer(thread_match_data())[1];
        if (at_end || end + STREAM_LOOKAHEAD <= text.size()) hits_[i] = 1;
    }
}
