// Rule lists shared by the filter sections: an allow list and a deny list
// whose pattern columns (host, file, content type, header name, ...) are
// each compiled into one multi-pattern matcher, the first matching rule in
// list order, the verdict of the two modes, and the refusal and diagnostic
// pages every filter sends the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "regexp.h"

struct CONNECTION_T;
class Item;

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

// Fills enabled, comment and profiles from fields 0-2 of `item`.
void rule_head(Rule& rule, const Item& item);

// The texts one evaluation matches the columns against; a missing subject
// matches only rules without a pattern in that column.
using Subjects = std::vector<std::optional<std::string_view>>;

class RuleList {
public:
    explicit RuleList(size_t columns);
    RuleList(const RuleList&) = delete;
    RuleList& operator=(const RuleList&) = delete;

    // Appends a rule whose `patterns` has one text per column.
    void add(std::unique_ptr<Rule> rule);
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
        Scan scan = column_scan(subjects);
        for (size_t index : scan.candidates) {
            const Rule& rule = *list[index];
            if (candidate(rule, profiles, subjects, scan.hits) && accept(rule)) return &rule;
        }
        return nullptr;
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
            if (matches_given(*rule, profiles, subjects, hits)) visit(*rule);
    }

    // Calls visit(rule) for every rule first_match would take, in list
    // order: a missing subject fails a rule with a pattern in that column.
    // The profiles are read at each rule, so changes a visit makes to the
    // list are seen by the rules after it.
    template <class Visit>
    void each_candidate(const StringList& profiles, const Subjects& subjects, Visit&& visit) const {
        Scan scan = column_scan(subjects);
        for (size_t index : scan.candidates) {
            const Rule& rule = *list[index];
            if (candidate(rule, profiles, subjects, scan.hits)) visit(rule);
        }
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
    bool candidate(const Rule& rule, const StringList& profiles, const Subjects& subjects, const Hits& hits) const;
    bool matches_given(const Rule& rule, const StringList& profiles, const Subjects& subjects, const Hits& hits) const;

    std::vector<std::unique_ptr<PatternSet>> columns;
    std::vector<std::vector<size_t>> slot_rules;  // per column: pattern index -> rule index
    std::vector<size_t> unpatterned;              // rules without any pattern
    std::vector<std::unique_ptr<Rule>> list;
};

// An allow list and a deny list under one mode. With deny_by_default off,
// a subject is blocked only when a deny rule matches and no allow rule
// does; with it on, a subject passes only when an allow rule matches and no
// deny rule does.
class Policy {
public:
    explicit Policy(size_t columns) : allow(columns), deny(columns) {}

    // The rule that blocks (default_rule when the mode alone blocks), or
    // null when the subject passes.
    template <class Accept>
    const Rule* decide(const StringList& profiles, const Subjects& subjects, Accept&& accept) const {
        if (!deny_by_default) {
            const Rule* denied = deny.first_match(profiles, subjects, accept);
            if (!denied || allow.first_match(profiles, subjects, accept)) return nullptr;
            return denied;
        }
        if (!allow.first_match(profiles, subjects, accept)) return &default_rule;
        return deny.first_match(profiles, subjects, accept);
    }
    const Rule* decide(const StringList& profiles, const Subjects& subjects) const {
        return decide(profiles, subjects, [](const Rule&) { return true; });
    }
    bool compile(std::string* error) { return allow.compile(error) && deny.compile(error); }
    bool check(std::string* error) const { return allow.check(error) && deny.check(error); }

    RuleList allow, deny;
    Rule default_rule;  // the section's own policy: no Item, no template
    bool deny_by_default = false;
};

// Whether a filter takes part in this request: switched on and not
// bypassed by the request's bypass mask.
bool policy_active(bool enabled, const CONNECTION_T* connection, uint32_t bypass_bit);

// The template a refusal sends: the rule's, else the section's, else "blocked".
std::string refusal_template(const Rule& rule, const std::string& section_template);

// The reason a refusal logs for the deciding rule: its comment, or
// "Global Policy" for the section's own policy, or "rule" otherwise.
std::string rule_reason(const Rule& rule, const Rule& default_rule);

// The diagnostic page of a filter for the request: `title` in the head and
// the table's head row, then the deciding rule's fields, "Global Policy"
// when the mode alone decides, or "None" when the request passes. Every
// value is HTML-escaped. Sent as an answer of the proxy itself.
void policy_show(CONNECTION_T* connection, const std::string& title, const Rule* decided,
                 const Rule& default_rule, int first_table_id);
