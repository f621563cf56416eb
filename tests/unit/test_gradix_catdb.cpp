// The stand-in rating library's category database: the text format and
// the look-ups by domain, URL prefix and page words.
#include <gtest/gtest.h>

#include <string>

#include "categories.h"
#include "standin/catdb.h"

namespace {

// Returns a mask with the single bit at the category's index; Religious, pinned below at index 22,
// gives 1 << 22.
CategoryMask bit(std::string_view name) { return CategoryMask{1} << gradix_category_index(name); }

// One entry per line: kind, value and a comma-separated category list, split on whitespace. Lines
// starting with # and blank lines are skipped. "Games.Test." with capitals and a trailing dot
// still matches games.test below.
const char* const DB_TEXT =
    "# test database\n"
    "\n"
    "domain  casino.test          Gambling\n"
    "domain  Games.Test.          Games,CasualGames\n"
    "url     news.test/sport/     Sports\n"
    "url     news.test/tech       ComputersAndSoftware\n"
    "word    poker                Gambling\n"
    "word    roulette             Gambling\n"
    "word    football             Sports\n";

TEST(GradixCatDb, ParsesEntriesAndRefusesBrokenLines) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;
    } cases[] = {
        {DB_TEXT, true, ""},
        {"domain a.test Gambling\r\n", true, ""},
        {"domain a.test Nonsense\n", false, "line 1: unknown category Nonsense"},
        {"\nsite a.test Gambling\n", false, "line 2: unknown kind site (domain, url or word)"},
        {"domain a.test\n", false, "line 1: expected <kind> <value> <categories>"},
        {"domain a.test Games extra\n", false, "line 1: expected <kind> <value> <categories>"},
    };
    for (const Case& c : cases) {
        CategoryDb db;
        std::string error;
        EXPECT_EQ(db.parse(c.text, error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(GradixCatDb, FailedParseKeepsThePreviousDatabase) {
    CategoryDb db;
    std::string error;
    ASSERT_TRUE(db.parse(DB_TEXT, error));
    // A failed parse returns false and leaves the earlier entries in place, so casino.test still
    // rates.
    EXPECT_FALSE(db.parse("domain other.test Nope\n", error));
    EXPECT_EQ(db.rate_url("casino.test:80/"), bit("Gambling"));
}

TEST(GradixCatDb, RatesUrlsByDomainAndPathPrefix) {
    CategoryDb db;
    std::string error;
    ASSERT_TRUE(db.parse(DB_TEXT, error)) << error;
    struct Case {
        const char* url;
        CategoryMask expected;
    } cases[] = {
        {"casino.test:80/", bit("Gambling")},
        {"www.casino.test:8080/play?x=1", bit("Gambling")},
        {"CASINO.TEST:80/", bit("Gambling")},
        {"notcasino.test:80/", 0},
        {"casino.test.evil:80/", 0},
        {"games.test:80/", bit("Games") | bit("CasualGames")},
        {"news.test:80/sport/", bit("Sports")},
        {"news.test:80/sport/today.html?page=2", bit("Sports")},
        {"news.test:80/sport", 0},
        {"news.test:80/sports/", 0},
        {"news.test:80/tech", bit("ComputersAndSoftware")},
        {"news.test:80/tech/phones", bit("ComputersAndSoftware")},
        {"news.test:80/technology", 0},
        {"news.test:80/", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(db.rate_url(c.url), c.expected) << c.url;
}

TEST(GradixCatDb, RatesTextByWordsFoundTwiceOutsideMarkup) {
    CategoryDb db;
    std::string error;
    ASSERT_TRUE(db.parse(DB_TEXT, error)) << error;
    struct Case {
        const char* text;
        CategoryMask expected;
    } cases[] = {
        {"<p>Poker night and roulette wheel</p>", bit("Gambling")},
        {"<p>poker only once</p>", 0},
        {"<a title=\"poker poker\">nothing</a>", 0},
        {"pokerface poker", 0},
        {"Football, FOOTBALL! poker; poker.", bit("Sports") | bit("Gambling")},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(db.rate_text(c.text), c.expected) << c.text;
}

TEST(GradixCatDb, EveryCategoryHasItsIndex) {
    // Each name in the table maps back to its own position.
    for (int i = 0; i < GRADIX_CATEGORIES; ++i) EXPECT_EQ(gradix_category_index(gradix_category_names[i]), i);
    EXPECT_EQ(gradix_category_index("Religious"), 22);
    EXPECT_EQ(gradix_category_index("Filters"), GRADIX_FILTERS_INDEX);
    // Look-up by name is case-sensitive; an unknown name gives -1.
    EXPECT_EQ(gradix_category_index("religious"), -1);
}

}  // namespace
