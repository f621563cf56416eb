#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rules.h"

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
