// Rule lists shared by the filter sections: an allow list and a deny list
// on the shared rule walk (rule_list.h), whose pattern columns (host, file,
// content type, header name, ...) are each compiled into one multi-pattern
// matcher, the verdict of the two modes, and the refusal and diagnostic
// pages every filter sends the same way.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rule_list.h"

struct CONNECTION_T;

using rules::Rule;
using rules::rule_fields_present;
using rules::rule_head;
using rules::RuleBuild;
using rules::RuleList;
using rules::Subjects;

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

// A policy whose lists hold the records `build` makes of the allow and deny
// Items (either may be null). `compile` builds the matchers, otherwise the
// patterns are only checked; null when one does not compile, with the
// reason in *error.
std::unique_ptr<Policy> policy_build(size_t columns, const std::list<Item>* allow, const std::list<Item>* deny,
                                     RuleBuild build, std::string* error, bool compile = true);
// The policy a section puts in force: policy_build's, or one without rules
// when a pattern does not compile (validation refuses such a configuration
// before it gets here), logged as "<label>: <reason>; no rules in force".
std::unique_ptr<Policy> policy_in_force(size_t columns, const std::list<Item>* allow, const std::list<Item>* deny,
                                        RuleBuild build, uint32_t log_mask, const char* label);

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
