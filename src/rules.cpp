// The rule walk every section shares (first match in list order over one
// multi-pattern scan per column), the allow/deny verdict, refusals and
// diagnostic pages.
#include "rules.h"

#include <algorithm>
#include <cctype>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "reply.h"
#include "section.h"

namespace {

// Strips whitespace from both ends; an all-blank or empty text comes back empty. Each character is
// cast to unsigned char first, because isspace is undefined for negative char values other than
// EOF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A field's value as the configuration file writes it.
std::string field_text(const Field& field) {
    // For booleans this gives "true" or "false". For select fields it joins the names of the
    // selected choices with commas: with choices a (selected), b and c (selected) it gives "a,c",
    // and with none selected it gives "". Every other type shows its string_value.
    switch (field.type) {
    case FT_BOOL:
        return field.int_value ? "true" : "false";
    case FT_STRING_SELECT_ONE:
    case FT_STRING_SELECT_MANY: {
        std::string names;
        for (const StringSelect& choice : field.choices) {
            if (!choice.selected) continue;
            if (!names.empty()) names += ",";
            names += choice.name;
        }
        return names;
    }
    default:
        return field.string_value;
    }
}

}  // namespace

// Example with rule list {"!guest","staff"}: a request with {"staff"} passes "!guest", then finds
// "staff" and returns true. A request with {"guest"} stops at the first entry and returns false. A
// request with {"admin"} finds neither, so it falls through to has_negation and returns true.
bool profile_find(const StringList& connection_list, const StringList& rule_list) {
    if (rule_list.empty()) return true;
    // A request without profiles fails every non-empty list, including a list made only of negated
    // entries.
    if (connection_list.empty()) return false;
    bool has_negation = false;
    for (const std::string& entry : rule_list) {
        const bool negated = !entry.empty() && entry.front() == '!';
        const std::string_view name = negated ? std::string_view(entry).substr(1) : std::string_view(entry);
        // This is set before the empty-name check, so a lone "!" still counts as a negated entry.
        has_negation = has_negation || negated;
        // An empty name names no profile.
        if (name.empty()) continue;
        if (std::find(connection_list.begin(), connection_list.end(), name) != connection_list.end())
            return !negated;
    }
    return has_negation;
}

namespace rules {

// The profile field is split on commas, each piece is trimmed and empty pieces are dropped: " a,
// ,b " becomes {"a","b"}. The fields that are present are read even when the count falls short.
bool rule_head(Rule& rule, const Item& item, size_t field_count, size_t profiles_field) {
    const FieldVector& f = item.fields;
    rule.item = &item;
    rule.enabled = f.size() > 0 && f[0].int_value != 0;
    if (f.size() > 1) rule.comment = f[1].string_value;
    rule.profiles.clear();
    if (f.size() > profiles_field)
        for (const std::string& entry : StringList(f[profiles_field].string_value, ",")) {
            std::string_view name = trim(entry);
            if (!name.empty()) rule.profiles.emplace_back(name);
        }
    // Example: with field_count 5 and an Item of 4 fields, the head is filled, enabled is forced
    // to false and the call returns false. The default field_count of 0 always returns true.
    if (f.size() >= field_count) return true;
    rule.enabled = false;  // a rule without its fields never applies
    return false;
}

bool rule_fields_present(const Item& item, size_t count, const char* section) {
    if (item.fields.size() >= count) return true;
    putlog(QLOG_ERROR, "%s section: rule %d has %zu fields, %d expected; skipped", section, item.id,
           item.fields.size(), static_cast<int>(count));
    return false;
}

// ---- rule lists ----

RuleList::RuleList(size_t count) : slot_rules(count) {
    // There is one PatternSet per column, beside the slot_rules row that the initialiser made for
    // it; both vectors keep the column count.
    for (size_t i = 0; i < count; ++i) columns.push_back(std::make_unique<PatternSet>());
}

void RuleList::add(std::unique_ptr<Rule> rule) {
    // Extra pattern texts are dropped and missing ones become empty, which means "any" for that
    // column.
    rule->patterns.resize(columns.size());
    rule->slots.assign(columns.size(), -1);
    bool patterned = false;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (rule->patterns[c].empty()) continue;
        rule->slots[c] = static_cast<int>(columns[c]->add(rule->patterns[c]));
        // column_scan maps a matched slot back through slot_rules[c][slot]. The pattern added to a
        // column in this call must therefore line up with the rule index pushed here.
        slot_rules[c].push_back(list.size());
        patterned = true;
    }
    // A rule without a pattern in any column is kept here, and every scan takes it as a candidate.
    if (!patterned) unpatterned.push_back(list.size());
    list.push_back(std::move(rule));
}

void RuleList::add_items(const std::list<Item>* items, RuleBuild build) {
    // If build returns null for an Item, that Item gets no rule.
    if (!items) return;
    for (const Item& item : *items)
        if (std::unique_ptr<Rule> rule = build(item)) add(std::move(rule));
}

void RuleList::clear() {
    // Each column gets a new PatternSet rather than being emptied, so its slots start again at
    // zero together with the cleared slot_rules rows.
    for (auto& column : columns) column = std::make_unique<PatternSet>();
    for (auto& slots : slot_rules) slots.clear();
    unpatterned.clear();
    list.clear();
}

bool RuleList::compile(std::string* error) {
    // This stops at the first column that fails. Columns before it stay compiled, and the reason
    // comes from that column's PatternSet.
    for (auto& column : columns)
        if (!column->compile(error)) return false;
    return true;
}

bool RuleList::check(std::string* error) const {
    // PCRE2 takes every pattern the multi-pattern engine takes, and runs
    // the rest: a pattern it compiles is a pattern the matcher can run.
    for (const auto& rule : list)
        for (const std::string& pattern : rule->patterns)
            if (!pattern.empty() && !reg_compile(pattern, QR_REG_ICASE | QR_REG_NOSUB)) {
                // error may be null; only the result then reports the failure.
                if (error) *error = "regular expression \"" + pattern + "\" does not compile";
                return false;
            }
    return true;
}

// Candidates start as the unpatterned rules. For each column that has patterns and a subject, the
// rules of its matched slots are appended. A column that is skipped keeps an empty hits row.
RuleList::Scan RuleList::column_scan(const Subjects& subjects) const {
    Scan scan;
    scan.hits.resize(columns.size());
    scan.candidates = unpatterned;
    std::vector<unsigned> matched;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c]->size() == 0 || c >= subjects.size() || !subjects[c]) continue;
        columns[c]->match(*subjects[c], scan.hits[c], &matched);
        for (unsigned slot : matched) scan.candidates.push_back(slot_rules[c][slot]);
    }
    // Sorting and removing duplicates restores list order and collapses a rule matched in two
    // columns. Example: {0,4} plus rule 2 from column 0 plus rules 2 and 1 from column 1 gives
    // {0,4,2,2,1}, which becomes {0,1,2,4}.
    std::sort(scan.candidates.begin(), scan.candidates.end());
    scan.candidates.erase(std::unique(scan.candidates.begin(), scan.candidates.end()), scan.candidates.end());
    return scan;
}

bool RuleList::in_force(const Rule& rule, const StringList& profiles) const {
    return rule.enabled && profile_find(profiles, rule.profiles);
}

// A candidate may have matched in only one column; this checks every column where the rule has a
// pattern. Example: slots {3,-1} with subject "x" in column 0 and hits[0][3] == 0 gives false.
bool RuleList::matches(const Rule& rule, const StringList& profiles, const Subjects& subjects, const Hits& hits,
                       bool missing_fails) const {
    if (!in_force(rule, profiles)) return false;
    for (size_t c = 0; c < columns.size(); ++c) {
        int slot = rule.slots[c];
        if (slot < 0) continue;
        if (c >= subjects.size() || !subjects[c]) {
            if (missing_fails) return false;
            continue;
        }
        if (!hits[c][slot]) return false;
    }
    return true;
}

}  // namespace rules

// ---- verdicts and pages ----

std::unique_ptr<Policy> policy_build(size_t columns, const std::list<Item>* allow, const std::list<Item>* deny,
                                     RuleBuild build, std::string* error, bool compile) {
    auto policy = std::make_unique<Policy>(columns);
    // Both lists are built with the same column count. Allow is filled before deny.
    policy->allow.add_items(allow, build);
    policy->deny.add_items(deny, build);
    // On failure the partly built policy is discarded, and the caller sees only null and *error.
    if (!(compile ? policy->compile(error) : policy->check(error))) return nullptr;
    return policy;
}

std::unique_ptr<Policy> policy_in_force(size_t columns, const std::list<Item>* allow, const std::list<Item>* deny,
                                        RuleBuild build, uint32_t log_mask, const char* label) {
    std::string error;
    if (auto policy = policy_build(columns, allow, deny, build, &error)) return policy;
    putlog(QLOG_ERROR | log_mask, "%s: %s; no rules in force", label, error.c_str());
    // The fallback has no rules and deny_by_default off, so decide lets every subject pass.
    return std::make_unique<Policy>(columns);
}

// ---- verdicts and pages ----

bool policy_active(bool enabled, const CONNECTION_T* connection, uint32_t bypass_bit) {
    // connection is dereferenced, so it must not be null. With bypass equal to BYPASS_ALL, every
    // filter is off; with only BYPASS_URL_FILTER (0x1), only filters checking that bit are off.
    return enabled && !(connection->bypass & bypass_bit);
}

std::string refusal_template(const Rule& rule, const std::string& section_template) {
    if (!rule.template_name.empty()) return rule.template_name;
    if (!section_template.empty()) return section_template;
    return "blocked";
}

std::string rule_reason(const Rule& rule, const Rule& default_rule) {
    // Default status is judged by address, not by content: a copy of default_rule would be
    // reported as "rule".
    if (&rule == &default_rule) return "Global Policy";
    return rule.comment.empty() ? "rule" : rule.comment;
}

void policy_show(CONNECTION_T* connection, const std::string& title, const Rule* decided,
                 const Rule& default_rule, int first_table_id) {
    Filebuf page;
    page_frame_open(connection, page, html_escape(title));
    // The two nested tables take consecutive ids: first_table_id 10 gives check_show_10 and
    // check_show_11.
    page.Add("<table id=\"check_show_" + std::to_string(first_table_id) + "\"><tr><td>\n");
    page.Add("<table id=\"check_show_" + std::to_string(first_table_id + 1) + "\" class=\"dialog\">\n");
    page.Add("<tr class=\"listhead\"><th colspan=\"2\">" + html_escape(title) + "</th></tr>\n");
    if (!decided) {
        page.Add("<tr><td colspan=\"2\">None</td></tr>\n");
    } else if (decided == &default_rule || !decided->item) {
        page.Add("<tr><td colspan=\"2\">Global Policy</td></tr>\n");
    } else {
        page.Add("<tr><td>Rule</td><td>" + html_escape(decided->item->subsection_name) + "</td></tr>\n");
        for (const Field& field : decided->item->fields)
            page.Add("<tr><td>" + html_escape(field.comment) + "</td><td>" + html_escape(field_text(field)) +
                     "</td></tr>\n");
    }
    page.Add("</table></td></tr> </table>\n");
    page_frame_close(page);
    own_page_send(connection, page);
}

