// Rule lists and policies: first match in list order with profiles, rules
// without patterns, both policy modes, refusal templates and rule heads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rules.h"
#include "section.h"

namespace {

std::unique_ptr<Rule> rule(const std::string& comment, std::vector<std::string> patterns,
                           const std::string& profiles = "", bool enabled = true) {
    auto r = std::make_unique<Rule>();
    r->comment = comment;
    r->patterns = std::move(patterns);
    r->enabled = enabled;
    if (!profiles.empty()) r->profiles = StringList(profiles, ",");
    return r;
}

const std::string& name_of(const Rule* r) {
    static const std::string none = "(none)";
    return r ? r->comment : none;
}

}  // namespace

TEST(RuleList, FirstMatchInListOrderWithProfilesAndMissingSubjects) {
    RuleList list(2);
    list.add(rule("disabled", {"shop", ""}, "", false));
    list.add(rule("staff only", {"shop", ""}, "staff"));
    list.add(rule("shop images", {"shop", "\\.png$"}));
    list.add(rule("any shop", {"shop", ""}));
    list.add(rule("any path", {"", "^/"}));
    ASSERT_TRUE(list.compile(nullptr));
    struct Case {
        std::string profiles;
        std::optional<std::string_view> host, file;
        std::string want;
    } cases[] = {
        {"", "shop.example.com", "/a.PNG", "shop images"},
        {"staff", "shop.example.com", "/a.png", "staff only"},
        {"guest", "shop.example.com", "/index.html", "any shop"},
        {"", "news.example.org", "/x", "any path"},
        {"", "news.example.org", std::nullopt, "(none)"},  // a pattern needs its subject
        {"", std::nullopt, "/x", "any path"},
    };
    for (const Case& c : cases) {
        StringList profiles;
        if (!c.profiles.empty()) profiles = StringList(c.profiles, ",");
        const Rule* got = list.first_match(profiles, Subjects{c.host, c.file});
        EXPECT_EQ(name_of(got), c.want) << c.profiles << " " << c.host.value_or("-") << c.file.value_or("-");
    }
    // a further condition of the section skips rules it refuses
    const Rule* got = list.first_match({}, Subjects{"shop.example.com", "/a.png"},
                                       [](const Rule& r) { return r.comment != "shop images"; });
    EXPECT_EQ(name_of(got), "any shop");
}

// Rules without any pattern take their place in list order among the rules
// whose patterns matched.
TEST(RuleList, RulesWithoutPatternsKeepTheirPlace) {
    RuleList list(2);
    list.add(rule("a", {"^a$", ""}));
    list.add(rule("guests", {"", ""}, "guest"));
    list.add(rule("b", {"^b$", "^/b"}));
    list.add(rule("everyone", {"", ""}));
    ASSERT_TRUE(list.compile(nullptr));
    struct Case {
        std::string profiles, host, file, want;
    } cases[] = {
        {"", "a", "/", "a"},
        {"", "b", "/b", "b"},  // before "everyone"
        {"", "b", "/x", "everyone"},
        {"guest", "b", "/b", "guests"},
        {"guest", "a", "/", "a"},
        {"", "c", "/", "everyone"},
    };
    for (const Case& c : cases) {
        StringList profiles;
        if (!c.profiles.empty()) profiles = StringList(c.profiles, ",");
        EXPECT_EQ(name_of(list.first_match(profiles, Subjects{std::string_view(c.host), std::string_view(c.file)})),
                  c.want)
            << c.profiles << " " << c.host << c.file;
    }
}

TEST(Policy, BothModesOverBothLists) {
    Policy policy(1);
    policy.allow.add(rule("allow public", {"^/public"}));
    policy.deny.add(rule("deny all", {"^/"}));
    policy.deny.add(rule("deny private", {"^/private"}));
    ASSERT_TRUE(policy.compile(nullptr));
    struct Case {
        bool deny_by_default;
        std::string path;
        std::string want;
    } cases[] = {
        // blocked only when a deny rule matches and no allow rule does
        {false, "/public/a", "(none)"},
        {false, "/private/a", "deny all"},
        {false, "nothing", "(none)"},
        // passes only when an allow rule matches and no deny rule does
        {true, "/public/a", "deny all"},
        {true, "nothing", "default"},
    };
    policy.default_rule.comment = "default";
    for (const Case& c : cases) {
        policy.deny_by_default = c.deny_by_default;
        EXPECT_EQ(name_of(policy.decide({}, Subjects{std::string_view(c.path)})), c.want)
            << c.deny_by_default << " " << c.path;
    }
    Policy empty(1);
    ASSERT_TRUE(empty.compile(nullptr));
    EXPECT_EQ(empty.decide({}, Subjects{"x"}), nullptr);
    empty.deny_by_default = true;
    EXPECT_EQ(empty.decide({}, Subjects{"x"}), &empty.default_rule);
}

TEST(Policy, RefusalTemplateFallsBackFromRuleToSectionToBlocked) {
    Rule r;
    EXPECT_EQ(refusal_template(r, ""), "blocked");
    EXPECT_EQ(refusal_template(r, "section"), "section");
    r.template_name = "own";
    EXPECT_EQ(refusal_template(r, "section"), "own");
}

// The sections that match on profiles alone walk a list without pattern
// columns: first enabled rule in order, further conditions, chaining
// through profiles an earlier rule added, and a walk that ends early.
TEST(RuleList, WalkWithoutPatterns) {
    RuleList list;
    list.add(rule("off", {}, "", false));
    list.add(rule("staff", {}, "staff"));
    list.add(rule("tagger", {}));
    list.add(rule("tagged", {}, "x"));
    ASSERT_TRUE(list.compile(nullptr));
    EXPECT_EQ(name_of(list.first_match(StringList("staff", ","), Subjects{})), "staff");
    EXPECT_EQ(name_of(list.first_match({}, Subjects{})), "tagger");
    EXPECT_EQ(name_of(list.first_match(StringList("staff", ","), Subjects{},
                                       [](const Rule& r) { return r.comment != "staff"; })),
              "tagger");

    StringList profiles;
    std::vector<std::string> seen;
    list.each_candidate(profiles, Subjects{}, [&](const Rule& r) {
        seen.push_back(r.comment);
        if (r.comment == "tagger") profiles.push_back("x");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"tagger", "tagged"}));

    seen.clear();
    list.first_match(StringList("x", ","), Subjects{}, [&](const Rule& r) {
        seen.push_back(r.comment);
        return r.comment == "tagger";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"tagger"}));
}

// A list emptied for a reload matches only the patterns added after.
TEST(RuleList, ClearedListTakesNewPatterns) {
    RuleList list(1);
    list.add(rule("old", {"^old$"}));
    ASSERT_TRUE(list.compile(nullptr));
    list.clear();
    list.add(rule("new", {"^new$"}));
    ASSERT_TRUE(list.compile(nullptr));
    ASSERT_EQ(list.rules().size(), 1u);
    EXPECT_EQ(list.first_match({}, Subjects{"old"}), nullptr);
    EXPECT_EQ(name_of(list.first_match({}, Subjects{"new"})), "new");
}

// The head of an Item: profile names trimmed, from the field the section
// names; an Item short of the section's fields is switched off.
TEST(RuleHead, ReadsTheHeadFromTheItem) {
    Subsection subsection;
    subsection.templ.emplace_back(true, "enabled", "", "", "true", FT_BOOL, false);
    subsection.templ.emplace_back(true, "comment", "", "", "a rule", FT_STRING, false);
    subsection.templ.emplace_back(true, "log", "", "", "true", FT_BOOL, false);
    subsection.templ.emplace_back(true, "profiles", "", "", " staff, ,!guest ", FT_STRING_LIST, false);
    const Item item(subsection);

    Rule head;
    EXPECT_TRUE(rule_head(head, item, 4, 3));
    EXPECT_TRUE(head.enabled);
    EXPECT_EQ(head.comment, "a rule");
    EXPECT_EQ(head.item, &item);
    EXPECT_EQ(head.profiles, StringList("staff,!guest", ","));

    Rule short_of_fields;
    EXPECT_FALSE(rule_head(short_of_fields, item, 5, 3));
    EXPECT_FALSE(short_of_fields.enabled);
    EXPECT_EQ(short_of_fields.comment, "a rule");
}
