// Regular expressions: compile flags and failures, captures and template
// substitution, runaway matches, and the multi-pattern set and stream
// agreeing with single patterns across threads and cuts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "filebuf.h"
#include "regexp.h"

// Each case compiles its pattern with the given flags and checks one thing: whether reg_exec
// returns 0, which the test treats as a match. The three long texts place the match after about a
// megabyte of filler or 20000 repetitions. The NUL case builds its five-byte text with an explicit
// length so that the embedded NUL is kept; the match after it shows that the whole string is
// searched.
TEST(RegCompile, FlagsSelectTheEngineOptions) {
    struct Case {
        const char* pattern;
        int flags;
        std::string text;
        bool matches;
    } cases[] = {
        {"abc", QR_REG_ICASE, "xxABCxx", true},
        {"abc", 0, "xxABCxx", false},
        {"abc", QR_REG_EXTENDED, "abc", true},
        {"^b$", 0, "a\nb", false},
        {"^b$", QR_REG_NEWLINE, "a\nb", true},
        {"a.b", 0, "a\nb", false},
        {"a.b", QR_REG_DOTALL, "a\nb", true},
        {"a(b)c", QR_REG_NOSUB | QR_REG_ICASE, "ABC", true},
        {"^.$", QR_REG_UTF8, "\xc3\xa9", true},
        {"^.$", 0, "\xc3\xa9", false},
        {"bad", QR_REG_UTF8, "bad\xff", true},  // invalid UTF-8 in the text is no error
        {"needle", QR_REG_ICASE, std::string(1 << 20, 'x') + "NEEDLE", true},
        {"a.*z", 0, "a" + std::string(1 << 20, 'x') + "z", true},
        {"(?:x|y)+z", 0, std::string(20000, 'x') + "z", true},
        {"nul", 0, std::string("a\0nul", 5), true},
    };
    for (const Case& c : cases) {
        // The returned handle owns the compiled pattern, and get() hands reg_exec the raw pointer.
        // A null handle is the only failure signal.
        auto re = reg_compile(c.pattern, c.flags);
        ASSERT_NE(re, nullptr) << c.pattern;
        // Any non-zero return counts as no match, so an execution error would also read as false
        // here.
        EXPECT_EQ(reg_exec(re.get(), c.text) == 0, c.matches) << c.pattern << " flags " << c.flags;
    }
}

// A failed compile gives a null handle, and both exec functions accept null and report no match,
// so code that executes an unchecked compile result simply never matches.
TEST(RegCompile, FailuresGiveNoPatternThatNeverMatches) {
    EXPECT_EQ(reg_compile("(unclosed", QR_REG_ICASE), nullptr);
    EXPECT_EQ(reg_compile("abc", 0x4), nullptr);  // not a compile flag
    EXPECT_EQ(reg_sub_compile("[z-a]", 0), nullptr);
    EXPECT_EQ(reg_sub_compile("abc", 0x40), nullptr);
    EXPECT_NE(reg_exec(nullptr, "anything"), 0);
    EXPECT_FALSE(reg_sub_exec(nullptr, "anything"));

    auto re = reg_compile("x", 0);
    // reg_free resets the caller's handle itself, so a second free or a later exec sees null
    // rather than a freed pattern.
    reg_free(re);
    EXPECT_EQ(re, nullptr);
}

TEST(RegSub, CapturesAndOffsets) {
    // The redirects' options: caseless, multiline, dot-all, extended.
    auto re = reg_sub_compile("^ (https?) :// ([^/]+) (/.*)? $", 15);
    ASSERT_NE(re, nullptr);
    auto m = reg_sub_exec(re.get(), "HTTP://Example.org/a/b");
    ASSERT_TRUE(m);
    // The offsets are byte positions, and end is one past the last byte: "HTTP" (4) + "://" (3) +
    // "Example.org" (11) + "/a/b" (4) gives 22.
    EXPECT_EQ(m->start, 0u);
    EXPECT_EQ(m->end, 22u);
    // The count is the whole match plus the three groups.
    ASSERT_EQ(m->count, 4);
    EXPECT_EQ(m->strings, (std::vector<std::string>{"HTTP://Example.org/a/b", "HTTP", "Example.org", "/a/b"}));
    EXPECT_FALSE(reg_sub_exec(re.get(), "ftp://x/"));

    // Unset groups inside the count are empty; trailing unset ones are not counted.
    auto alt = reg_sub_compile("(a)|(b)(c)?", 0);
    auto mb = reg_sub_exec(alt.get(), "xxb");
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->start, 2u);
    EXPECT_EQ(mb->count, 3);
    EXPECT_EQ(mb->strings, (std::vector<std::string>{"b", "", "b"}));

    // At most the whole match and 15 groups.
    std::string pattern, text;
    // Builds 17 single-letter groups, "(b)" through "(r)", and the matching text "bc...r". Only
    // the whole match and groups 1 to 15 are kept, so group 15 is 'a' + 15, which is "p".
    for (int i = 1; i <= 17; i++) {
        pattern += "(" + std::string(1, static_cast<char>('a' + i)) + ")";
        text += static_cast<char>('a' + i);
    }
    auto many = reg_sub_compile(pattern, 0);
    auto mm = reg_sub_exec(many.get(), text);
    ASSERT_TRUE(mm);
    EXPECT_EQ(mm->count, REG_SUB_MAX_STRINGS);
    ASSERT_EQ(mm->strings.size(), 16u);
    EXPECT_EQ(mm->strings[15], "p");
    // The map is empty and the template has no @ names, so only the capture pass matters here.
    VariableMap vars;
    // "$?" names group 15 ('?' - '0'); the 16th group has no name.
    EXPECT_EQ(reg_sub_parse(*mm, "$1$?", vars), "bp");
}

TEST(RegSub, TemplateSubstitution) {
    // A match built by hand with three strings, so "$3" and above fall outside the count.
    regmatch_sub_t m;
    m.count = 3;
    m.strings = {"whole", "one", "two"};
    VariableMap vars{{"HOST", "example.org"}, {"EMPTY", ""}};
    struct Case {
        std::string tmpl;
        std::string out;
    } cases[] = {
        {"$0|$1|$2", "whole|one|two"},
        {"$$", "$"},
        {"$$1", "$1"},
        {"$9", ""},
        {"$3", ""},
        {"a$zb", "ab"},
        {"end$", "end$"},
        {"$", "$"},
        {"$ x", "$ x"},
        {"$!", "$!"},
        {std::string("$\x01", 2), std::string("$\x01", 2)},
        {std::string("$\0", 2), std::string("$\0", 2)},
        {"$\xc3\xa9", "$\xc3\xa9"},
        {"$\xff", "$\xff"},
        {"\\\\", "\\"},
        {"\\a\\e\\f\\n\\r\\t", "\a\x1b\f\n\r\t"},
        {"\\q\\$1", "q$1"},
        {"tail\\", "tail\\"},
        {"http://@HOST@/$2", "http://example.org/two"},
        {"@EMPTY@$1@MISSING@", "one"},
    };
    // The cases show that $ plus a digit or letter past the count expands to nothing ("$9", "$3",
    // "$z"). A $ before a space, punctuation, a control byte, NUL or a high byte is kept
    // literally, as is a $ at the end. "$$" yields one $. A backslash gives the listed control
    // characters and otherwise drops itself ("\q" gives "q", "\$1" gives a literal "$1"). A lone
    // trailing backslash stays.
    for (const Case& c : cases) {
        EXPECT_EQ(reg_sub_parse(m, c.tmpl, vars), c.out) << c.tmpl;
    }
    // Looking up an unknown @NAME@ inserts it into the map with an empty value, so parsing changes
    // the caller's map.
    EXPECT_EQ(vars.count("MISSING"), 1u);

    // A variable's value goes through the capture and escape pass too.
    VariableMap refs{{"REF", "$1"}};
    // Variables are replaced before captures are read, so a value holding "$1" becomes "one".
    EXPECT_EQ(reg_sub_parse(m, "@REF@", refs), "one");

    // A match with no strings at all.
    regmatch_sub_t none;
    // A default match has no strings, so $0 and $1 both expand to nothing.
    EXPECT_EQ(reg_sub_parse(none, "$0$1x", vars), "x");
}

TEST(Variables, AtSignSubstitution) {
    // A 62-character name is replaced, while a 63-character one is left verbatim with both @
    // signs, so names are limited to fewer than 63 characters.
    const std::string name62(62, 'N'), name63(63, 'N');
    VariableMap vars{{"IP", "10.0.0.1"}, {"EMPTY", ""}, {name62, "long"}, {name63, "toolong"}};
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"@@", "@"},
        {"a@@b@@", "a@b@"},
        {"client @IP@.", "client 10.0.0.1."},
        {"@IP@@IP@", "10.0.0.110.0.0.1"},
        {"[@EMPTY@]", "[]"},
        {"[@NEW@]", "[]"},
        {"mail user@example.org", "mail user@example.org"},
        {"trailing @", "trailing @"},
        {"@" + name62 + "@", "long"},
        {"@" + name63 + "@", "@" + name63 + "@"},
        {"", ""},
    };
    // "@@" yields "@". A lone @ with no closing @ later in the text, as in a mail address or at
    // the end, is left as it is.
    for (const Case& c : cases) {
        EXPECT_EQ(variables_parse(vars, c.in), c.out) << c.in;
    }
    ASSERT_EQ(vars.count("NEW"), 1u);
    // The unknown name used by "[@NEW@]" was added with an empty value.
    EXPECT_EQ(vars["NEW"], "");

    Filebuf page;
    page.Add(std::string_view("<p>@IP@ @@ @GONE@</p>"));
    page.type = "text/html";
    // The Filebuf overload rewrites the buffer in place and keeps its type. @GONE@ becomes empty
    // and is added to the map like any unknown name.
    variables_parse(vars, page);
    EXPECT_EQ(page.view(), "<p>10.0.0.1 @ </p>");
    EXPECT_EQ(page.type, "text/html");
    EXPECT_EQ(vars.count("GONE"), 1u);
}

namespace {

// The defaults are values that no expected result equals: -2 for the exec results and true for the
// sub match. A step the thread never reached therefore fails its check instead of passing by
// accident.
struct LimitRun {
    int exec_result = -2;
    bool sub_matched = true;
    int deep_result = -2;
    int after_result = -2;
};

// Runs runaway patterns on a thread with a worker's 1 MiB stack.
void* run_runaway_patterns(void* arg) {
    auto* run = static_cast<LimitRun*>(arg);
    // A nested quantifier on 40 a's followed by "!" backtracks exponentially; the test expects
    // reg_exec to give up and return 1, the no-match value.
    auto backtracking = reg_compile("^(a+)+$", 0);
    run->exec_result = reg_exec(backtracking.get(), std::string(40, 'a') + "!");
    auto sub = reg_sub_compile("(a|aa)+$", 0);
    // The sub variant with an alternation must likewise end with no match rather than run on.
    run->sub_matched = reg_sub_exec(sub.get(), std::string(40, 'a') + "!").has_value();
    // Deep nesting: one recursion level per character.
    auto deep = reg_compile("^(a(?1)?b)$", 0);
    // 300000 levels of recursion would exceed a 1 MiB stack, and the expected result is a plain
    // no-match of 1.
    run->deep_result = reg_exec(deep.get(), std::string(300000, 'a') + std::string(300000, 'b'));
    auto plain = reg_compile("a+!", 0);
    // An ordinary pattern run after the limits were hit must still match on the same thread.
    run->after_result = reg_exec(plain.get(), std::string(40, 'a') + "!");
    return nullptr;
}

}  // namespace

TEST(RegLimits, RunawayMatchIsNoMatch) {
    LimitRun run;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The 1 MiB stack size is set explicitly so the deep pattern meets the same stack limit on
    // every system.
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_runaway_patterns, &run), 0);
    // Joining before the checks means every field of run has been written by the time it is read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(run.exec_result, 1);
    EXPECT_FALSE(run.sub_matched);
    EXPECT_EQ(run.deep_result, 1);
    EXPECT_EQ(run.after_result, 0);  // the thread's match block still works

    // The same deep pattern within the limits matches.
    auto deep = reg_compile("^(a(?1)?b)$", 0);
    // At 100 levels the same recursive pattern matches on the main thread, so the earlier result
    // of 1 came from the limit and not from the pattern.
    EXPECT_EQ(reg_exec(deep.get(), std::string(100, 'a') + std::string(100, 'b')), 0);
}

// The multi-pattern matcher must report exactly what PCRE2 reports for
// each pattern on its own, whichever engine ends up running it.
TEST(PatternSet, AgreesWithSinglePatternsOnEveryText) {
    const std::vector<std::string> patterns = {
        "^blocked\\.test$", "example", "^/public", "\\.(png|gif|jpe?g)$", "^image/", "(a)\\1",
        "foo(?!bar)", "(?<=x)y", "^$", "a*", "[[:digit:]]{3}", "^content-type$", "\\bword\\b",
    };
    const std::vector<std::string> texts = {
        "blocked.test", "BLOCKED.TEST", "blocked.test.evil", "www.example.com", "/public/index.html",
        "/private/public", "/img/logo.PNG", "image/png", "text/html", "aa", "ab", "foobar", "foobaz",
        "xy", "y", "", "123", "12", "Content-Type", "a word here", "swordfish", std::string("nul\0x", 5),
    };
    PatternSet set;
    // Patterns are numbered in the order they are added, and match reports them in that order.
    for (const std::string& p : patterns) set.add(p);
    std::string error;
    ASSERT_TRUE(set.compile(&error)) << error;
    EXPECT_EQ(set.size(), patterns.size());
    // Anchored literals and classes compile natively, while the back-reference and look-around
    // patterns do not, so the native count lies strictly between 0 and the total.
    EXPECT_GT(set.native_count(), 0u);
    EXPECT_LT(set.native_count(), patterns.size());  // back-references and look-arounds fall back
    // match resizes hits to one byte per pattern, with non-zero meaning a match. The same vector
    // is reused for every text.
    std::vector<unsigned char> hits;
    for (const std::string& text : texts) {
        set.match(text, hits);
        ASSERT_EQ(hits.size(), patterns.size());
        for (size_t i = 0; i < patterns.size(); ++i) {
            // The single-pattern reference is compiled caseless, so the set must also match
            // caselessly; for example, "BLOCKED.TEST" has to hit "^blocked\.test$".
            auto single = reg_compile(patterns[i], QR_REG_ICASE | QR_REG_NOSUB);
            ASSERT_NE(single, nullptr) << patterns[i];
            EXPECT_EQ(hits[i] != 0, reg_exec(single.get(), text) == 0) << patterns[i] << " on \"" << text << "\"";
        }
    }
}

// A text scanned in pieces gets the hits of the whole text, wherever it is
// cut: matches across cuts count, and ^ and $ hold only at the text's ends.
TEST(PatternStream, PiecesAgreeWithTheWholeText) {
    const std::vector<std::string> patterns = {
        "casino", "^blocked\\.test$", "poker|roulette", "\\.(png|gif)$", "(a)\\1", "foo(?!bar)", "(?<=x)y",
        "^$", "^start", "end$", "c\\s*a\\s*s",
    };
    const std::vector<std::string> texts = {
        "play casino", "blocked.test", "blocked.test.evil", "x.PNG", "aa", "foobar", "foobaz", "xy", "",
        "start here", "not the start", "the end", "end here", "c a\ns", "CASINO and roulette",
    };
    PatternSet set;
    for (const std::string& p : patterns) set.add(p);
    // Streaming is enabled before compile, and every PatternStream below is built from this set.
    set.enable_streaming();
    ASSERT_TRUE(set.compile());
    std::vector<unsigned char> whole;
    for (const std::string& text : texts) {
        // The whole-text result for this text is the reference that every cut is compared against.
        set.match(text, whole);
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            // A fresh stream for each cut keeps hits from one cut out of the next.
            PatternStream stream(set);
            stream.feed(std::string_view(text).substr(0, cut));
            // After the first cut bytes arrive in one piece, the rest arrive one byte at a time,
            // so every later boundary is also a cut.
            for (char c : text.substr(cut)) stream.feed(std::string_view(&c, 1));
            // Only at finish is the end of the text known, so end-anchored patterns such as "end$"
            // and "^$" can only be settled there.
            stream.finish();
            for (size_t i = 0; i < patterns.size(); ++i)
                EXPECT_EQ(stream.hits()[i], whole[i]) << patterns[i] << " on \"" << text << "\" cut at " << cut;
        }
    }
    // Hits are kept across pieces and count as they come; a fall-back
    // pattern sees the window of text before the piece, and its match
    // counts once enough text followed it to rule out a look-ahead.
    PatternStream stream(set);
    stream.feed("the ca");
    stream.feed("sino a");
    // "casino" spans the cut between "the ca" and "sino a" and counts as soon as the second piece
    // arrives.
    EXPECT_EQ(stream.hits()[0], 1);
    stream.feed("a");
    // The final "a" completes "aa" for the back-reference pattern at index 4, which is a fall-back
    // pattern, so it does not count yet.
    EXPECT_EQ(stream.hits()[4], 0);
    stream.feed(std::string(PatternStream::STREAM_LOOKAHEAD, ' '));
    // Once STREAM_LOOKAHEAD more bytes have followed, the "aa" match is counted.
    EXPECT_EQ(stream.hits()[4], 1);
    stream.finish();
    EXPECT_EQ(stream.hits()[0], 1);
}

TEST(PatternSet, RefusesAPatternNeitherEngineCompilesAndNamesIt) {
    PatternSet set;
    set.add("fine");
    set.add("(unclosed");
    std::string error;
    EXPECT_FALSE(set.compile(&error));
    // The compile error quotes the pattern that failed, so the caller can tell which entry of the
    // list is at fault.
    EXPECT_NE(error.find("(unclosed"), std::string::npos) << error;
}

TEST(PatternSet, ThousandPatternsRunInOneDatabaseFromManyThreads) {
    PatternSet set;
    // 1000 patterns, all anchored literals with an escaped dot, so every one of them compiles
    // natively into one database.
    for (int i = 0; i < 1000; ++i) set.add("^host" + std::to_string(i) + "\\.example$");
    ASSERT_TRUE(set.compile());
    EXPECT_EQ(set.native_count(), 1000u);
    // A capture-free lambda converts to the plain function pointer that pthread_create needs.
    auto worker = [](void* arg) -> void* {
        auto* s = static_cast<PatternSet*>(arg);
        std::vector<unsigned char> hits;
        for (int round = 0; round < 200; ++round) {
            // Each round asks for one host. For example, round 199 gives (199 × 7) % 1000 = 393,
            // and only hits[393] may be set.
            int want = (round * 7) % 1000;
            s->match("host" + std::to_string(want) + ".example", hits);
            for (int i = 0; i < 1000; ++i)
                if ((hits[i] != 0) != (i == want)) return reinterpret_cast<void*>(1);
        }
        return nullptr;
    };
    pthread_t threads[4];
    // All four threads share one set at the same time, each with its own hits vector.
    for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, worker, &set), 0);
    for (pthread_t& t : threads) {
        void* result = nullptr;
        pthread_join(t, &result);
        EXPECT_EQ(result, nullptr);
    }
}

// A thread that scanned before a larger list was compiled scans both lists
// afterwards: its scratch space follows the largest list compiled.
TEST(PatternSet, ListsCompiledLaterAreScannedByEarlierThreads) {
    PatternSet small;
    small.add("^a$");
    ASSERT_TRUE(small.compile());
    std::vector<unsigned char> hits;
    // This thread scans the small set first, before the large set exists.
    small.match("a", hits);
    EXPECT_EQ(hits, std::vector<unsigned char>{1});
    PatternSet large;
    // Pattern i needs i % 40 + 1 x-or-y letters before "z" and the number i. For example, i = 2
    // needs three letters and "z2", which "xxxxz2" contains; i = 9 needs ten letters and "z9",
    // which "xyxyxyxyxyz9" supplies.
    for (int i = 0; i < 300; ++i) large.add("(x|y){" + std::to_string(i % 40 + 1) + "}z" + std::to_string(i));
    ASSERT_TRUE(large.compile());
    const std::string text = "xxxxz2 and yz41 and xyxyxyxyxyz9";
    // The same thread now scans the larger database.
    large.match(text, hits);
    ASSERT_EQ(hits.size(), 300u);
    int matched = 0;
    for (int i = 0; i < 300; ++i) {
        auto single = reg_compile("(x|y){" + std::to_string(i % 40 + 1) + "}z" + std::to_string(i), QR_REG_ICASE);
        EXPECT_EQ(hits[i] != 0, reg_exec(single.get(), text) == 0) << i;
        matched += hits[i];
    }
    // At least one pattern, such as i = 2, must have matched, so the comparison was not over
    // all-zero hits.
    EXPECT_GT(matched, 0);
    // The small set still works on this thread after the large set was compiled.
    small.match("b", hits);
    EXPECT_EQ(hits, std::vector<unsigned char>{0});
}
