// The rule walk every section shares: the conventional head of a rule
// (enabled, comment, profiles), whether a profile list is in force, and the
// rule list that finds the rules in force for a request in list order, with
// one multi-pattern matcher per pattern column. Section headers name these types through the namespace,
// so that the short names stay free in code that includes them; rules.h
// brings them in for the modules that work with rule lists.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "regexp.h"

class Item;

// Whether a rule's profile list applies to a request with the profiles
// `connection_list`. An empty rule list applies to every request; otherwise
// the first rule entry whose name the request has decides ("!name"
// refuses), and when none is present the rule applies only if it holds a
// negated entry.
bool profile_find(const StringList& connection_list, const StringList& rule_list);

namespace rules {

// Field of the profile list in a rule's head, by convention.
constexpr size_t PROFILES_FIELD = 2;

// One rule: the conventional head of an Item, its pattern texts by column
// and the template it names. Sections derive their records from it.
struct Rule {
    virtual ~Rule() = default;
    const Item* item = nullptr;  // shown on diagnostic pages; null for a section's default record
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string template_name;
    std::vector<std::string> patterns;  // per column; empty = any
    std::vector<int> slots;             // per column: index in that column's matcher, -1 = any
};

// Fills enabled, comment and profiles from fields 0, 1 and `profiles_field`
// of `item`. False when the Item has fewer than `field_count` fields: the
// rule is then switched off, since it lacks what the section reads.
bool rule_head(Rule& rule, const Item& item, size_t field_count = 0, size_t profiles_field = PROFILES_FIELD);

// Whether `item` has the `count` fields the rules of `section` need; an
// Item without them is logged as skipped.
bool rule_fields_present(const Item& item, size_t count, const char* section);

// The texts one evaluation matches the columns against; a missing subject
// matches only rules without a pattern in that column.
using Subjects = std::vector<std::optional<std::string_view>>;

// A section's record built from one Item; null leaves the Item out.
using RuleBuild = std::unique_ptr<Rule> (*)(const Item& item);

class RuleList {
public:
    explicit RuleList(size_t columns = 0);
    RuleList(const RuleList&) = delete;
    RuleList& operator=(const RuleList&) = delete;

    // Appends a rule whose `patterns` has one text per column.
    void add(std::unique_ptr<Rule> rule);
    // Appends the record `build` makes of each Item, in order (none when
    // `items` is null).
    void add_items(const std::list<Item>* items, RuleBuild build);
    // Drops every rule (the columns stay).
    void clear();
    // The column's subject may also be scanned in pieces (PatternStream
    // over column(index)); before compile().
    void stream_column(size_t index) { columns[index]->enable_streaming(); }
    // Compiles every column; false when a pattern does not compile.
    bool compile(std::string* error);
    // Whether every pattern compiles, without building the matchers (for
    // checking a configuration before it is put in force).
    bool check(std::string* error) const;

    // The first enabled rule in list order whose profiles hold, whose
    // patterns match and that `accept` takes (further conditions of the
    // section); null when none.
    template <class Accept>
    const Rule* first_match(const StringList& profiles, const Subjects& subjects, Accept&& accept) const {
        const Rule* found = nullptr;
        walk(profiles, subjects, [&](const Rule& rule) {
            if (!accept(rule)) return false;
            found = &rule;
            return true;
        });
        return found;
    }
    const Rule* first_match(const StringList& profiles, const Subjects& subjects) const {
        return first_match(profiles, subjects, [](const Rule&) { return true; });
    }

    // Per column, which of its patterns matched (by slot).
    using Hits = std::vector<std::vector<unsigned char>>;
    Hits scan(const Subjects& subjects) const { return column_scan(subjects).hits; }

    // Calls visit(rule) for every enabled rule whose profiles hold and
    // whose patterns match, in list order. A column whose subject is
    // missing is not consulted: every rule passes it.
    template <class Visit>
    void each_match(const StringList& profiles, const Subjects& subjects, Visit&& visit) const {
        each_match(profiles, subjects, scan(subjects), visit);
    }
    // The same on hits the caller gathered (several texts for one column,
    // or a text scanned in pieces); a column counts as given where
    // `subjects` has a value.
    template <class Visit>
    void each_match(const StringList& profiles, const Subjects& subjects, const Hits& hits, Visit&& visit) const {
        for (const auto& rule : list)
            if (matches(*rule, profiles, subjects, hits, false)) visit(*rule);
    }

    // Calls visit(rule) for every rule first_match would take, in list
    // order: a missing subject fails a rule with a pattern in that column.
    // The profiles are read at each rule, so changes a visit makes to the
    // list are seen by the rules after it.
    template <class Visit>
    void each_candidate(const StringList& profiles, const Subjects& subjects, Visit&& visit) const {
        walk(profiles, subjects, [&](const Rule& rule) {
            visit(rule);
            return false;
        });
    }

    const std::vector<std::unique_ptr<Rule>>& rules() const { return list; }
    const PatternSet& column(size_t index) const { return *columns[index]; }

private:
    // One scan per column: which patterns matched, and the rules worth a
    // closer look (a pattern of theirs matched, or they have none), in list
    // order. Matches are rare, so the rest of a long list is never walked.
    struct Scan {
        Hits hits;
        std::vector<size_t> candidates;
    };
    Scan column_scan(const Subjects& subjects) const;
    bool in_force(const Rule& rule, const StringList& profiles) const;
    // In force and its patterns match; a column without a subject fails the
    // rule's pattern there when `missing_fails`, else it is not consulted.
    bool matches(const Rule& rule, const StringList& profiles, const Subjects& subjects, const Hits& hits,
                 bool missing_fails) const;

    // Calls stop(rule) for every rule first_match would take, in list
    // order, until it returns true.
    template <class Stop>
    void walk(const StringList& profiles, const Subjects& subjects, Stop&& stop) const {
        if (unpatterned.size() == list.size()) {
            // No rule has a pattern: nothing to scan, nothing to allocate.
            for (const auto& rule : list)
                if (in_force(*rule, profiles) && stop(*rule)) return;
            return;
        }
        Scan scan = column_scan(subjects);
        for (size_t index : scan.candidates) {
            const Rule& rule = *list[index];
            if (matches(rule, profiles, subjects, scan.hits, true) && stop(rule)) return;
        }
    }

    std::vector<std::unique_ptr<PatternSet>> columns;
    std::vector<std::vector<size_t>> slot_rules;  // per column: pattern index -> rule index
    std::vector<size_t> unpatterned;              // rules without any pattern
    std::vector<std::unique_ptr<Rule>> list;
};

}  // namespace rules
