// Feeds arbitrary templates to the variable and capture substitution, and
// arbitrary patterns (matched against themselves) to the capture helpers.
#include <cstdint>
#include <string>
#include <string_view>

#include "filebuf.h"
#include "regexp.h"

// The template runs against a match with captures, a match left at its defaults, and the variable
// table, and is then itself compiled and matched against itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    VariableMap variables{{"URL", "http://example.org/"}, {"IP", "127.0.0.1"}, {"EMPTY", ""}};

    // Three capture strings, with the whole match spanning 0 to 5 like "whole", so that $0 to $2
    // resolve and higher numbers lie past count.
    regmatch_sub_t match;
    match.start = 0;
    match.end = 5;
    match.count = 3;
    match.strings = {"whole", "one", "two"};
    (void)reg_sub_parse(match, input, variables);

    // A match left at its defaults, so the same template meets capture references with nothing
    // behind them.
    regmatch_sub_t empty;
    (void)reg_sub_parse(empty, input, variables);

    // Both forms of variables_parse see the same text, once copied into a Filebuf and once as a
    // view.
    Filebuf buffer;
    buffer.Add(input);
    variables_parse(variables, buffer);
    (void)variables_parse(variables, input);

    auto pattern = reg_sub_compile(input, QR_PCRE_CASELESS | QR_PCRE_MULTILINE | QR_PCRE_DOTALL);
    if (auto found = reg_sub_exec(pattern.get(), input)) {
        // A match must report at least the whole match and at most REG_SUB_MAX_STRINGS captures;
        // the fixed template then reaches past that count with $9.
        if (found->count < 1 || found->count > REG_SUB_MAX_STRINGS) __builtin_trap();
        (void)reg_sub_parse(*found, "$0$1$9$?\\n", variables);
    }
    return 0;
}
