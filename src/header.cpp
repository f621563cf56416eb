// Header filter: the allow/deny verdict on every received line, removal of
// lines kept in dedicated fields of the header record, and insert rules.
#include "header.h"

#include <algorithm>
#include <cstring>

#include "connection.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"

HeaderSection* header_section = nullptr;

namespace {

// Item fields after the conventional head.
enum { HF_NAME = 3, HF_VALUE = 4, HF_DIRECTION = 5, HF_COUNT = 6 };
enum { HG_ENABLED = 0, HG_MODE = 1 };
enum { HS_ALLOW = 0, HS_DENY = 1, HS_INSERT = 2 };
enum { COLUMN_NAME = 0, COLUMN_VALUE = 1, COLUMNS = 2 };

constexpr std::string_view protected_names[] = {
    "Host", "Content-Length", "Transfer-Encoding", "Content-Encoding", "Connection", "Proxy-Connection",
    "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authenticate", "Proxy-Authorization",
};

// Ordinary names: a pattern that matches a protected name and none of these
// can only be aimed at framing or hop-by-hop lines.
const char* const ordinary_names[] = {
    "X-Probe", "Content-Type", "Cookie", "Set-Cookie", "Referer", "Accept", "Server", "User-Agent", "Location",
};

bool tchar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!tchar(c)) return false;
    return true;
}

const char* direction_name(int direction) { return direction == HEADER_CLIENT ? "client" : "server"; }

// CGI-style back ends read "X_Evil" as "X-Evil": names are matched with
// every '_' read as '-', so that a rule on one spelling holds for both.
// `spare` holds the respelt name when there is one.
std::string_view name_for_matching(const std::string& name, std::string& spare) {
    if (name.find('_') == std::string::npos) return name;
    spare = name;
    std::replace(spare.begin(), spare.end(), '_', '-');
    return spare;
}

std::unique_ptr<Header> header_from_item(const Item& item) {
    auto rule = std::make_unique<Header>();
    if (!rule_head(*rule, item, HF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->name = f[HF_NAME].string_value;
    rule->value = f[HF_VALUE].string_value;
    rule->direction = static_cast<uint32_t>(f[HF_DIRECTION].int_value);
    rule->patterns = {rule->name, rule->value};
    return rule;
}

const std::list<Item>* items_of(const std::vector<std::list<Item>>& lists, size_t index) {
    return lists.size() > index ? &lists[index] : nullptr;
}

// An allow or deny rule whose name pattern can only name protected headers.
bool aimed_at_protected(const std::string& pattern, std::string& hit) {
    if (pattern.empty()) return false;
    auto compiled = reg_compile(pattern, QR_REG_ICASE | QR_REG_NOSUB);
    if (!compiled) return false;  // reported as a pattern that does not compile
    for (const char* name : ordinary_names)
        if (reg_exec(compiled.get(), name) == 0) return false;
    for (std::string_view name : protected_names)
        if (reg_exec(compiled.get(), name) == 0) {
            hit = name;
            return true;
        }
    return false;
}

bool check_insert(const Header& rule, std::string& error) {
    if (rule.name.empty() || rule.value.empty()) return true;  // adds nothing
    if (!token(rule.name)) {
        error = "insert rule name \"" + rule.name + "\" is not a header name";
        return false;
    }
    if (rule.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        error = "insert rule value for \"" + rule.name + "\" holds CR, LF or NUL";
        return false;
    }
    if (header_filter_protected(rule.name)) {
        error = "insert rule for \"" + rule.name + "\": framing and hop-by-hop headers are the proxy's own";
        return false;
    }
    return true;
}

struct Built {
    std::unique_ptr<Policy> policy;
    std::unique_ptr<RuleList> inserts = std::make_unique<RuleList>();
};

// Builds and checks the rules; false with `error` when one is refused.
// Without `compile` the patterns are only checked, the matchers not built.
bool rules_build(const std::vector<const std::list<Item>*>& lists, Built& built, std::string& error,
                 bool compile = true) {
    built.policy = std::make_unique<Policy>(COLUMNS);
    RuleList* targets[] = {&built.policy->allow, &built.policy->deny};
    for (int list = HS_ALLOW; list <= HS_DENY; ++list) {
        if (!lists[list]) continue;
        for (const Item& item : *lists[list]) {
            auto rule = header_from_item(item);
            std::string hit;
            // Names are matched with '_' read as '-'; a pattern is read the
            // same way, so one written with '_' keeps matching.
            std::replace(rule->patterns[0].begin(), rule->patterns[0].end(), '_', '-');
            if (aimed_at_protected(rule->name, hit)) {
                error = "rule name pattern \"" + rule->name + "\" names " + hit +
                        ": framing and hop-by-hop headers are the proxy's own";
                return false;
            }
            targets[list]->add(std::move(rule));
        }
    }
    if (!(compile ? built.policy->compile(&error) : built.policy->check(&error))) return false;
    if (lists[HS_INSERT])
        for (const Item& item : *lists[HS_INSERT]) {
            auto rule = header_from_item(item);
            if (!check_insert(*rule, error)) return false;
            built.inserts->add(std::move(rule));
        }
    return true;
}

void line_insert(HEADER& h, const Header& rule) {
    if (std::string* field = header_dedicated_field(h, rule.name)) {
        // one value per dedicated field: the insert sets it
        *field = rule.value;
        if (field == &h.content_type) h.mime_type = rule.value.substr(0, rule.value.find(';'));
        return;
    }
    h.filtered_headers.push_back(HTTP_HEADER{1, rule.name, rule.value});
}

}  // namespace

bool header_filter_protected(std::string_view name) {
    for (std::string_view p : protected_names)
        if (iequals(name, p)) return true;
    return false;
}

HeaderSection::HeaderSection() : Section("header-filtering", SECTION_LOCK_RW) {
    header_section = this;
    update();
}

void HeaderSection::update() {
    enabled_ = globals.size() > HG_ENABLED && globals[HG_ENABLED].int_value != 0;
    std::vector<const std::list<Item>*> lists;
    for (size_t i = HS_ALLOW; i <= HS_INSERT; ++i) lists.push_back(subsections.size() > i ? &subsections[i].items : nullptr);
    Built built;
    std::string error;
    if (!rules_build(lists, built, error)) {
        // validate() refuses such a document before it gets here
        putlog(QLOG_ERROR | QLOG_HEADER, "header filter: %s; no rules in force", error.c_str());
        built.policy = std::make_unique<Policy>(COLUMNS);
        built.inserts = std::make_unique<RuleList>();
    }
    policy = std::move(built.policy);
    policy->deny_by_default = globals.size() > HG_MODE && globals[HG_MODE].int_value == 1;
    inserts = std::move(built.inserts);
}

bool HeaderSection::validate(const SectionStage& stage, std::string& error) const {
    std::vector<const std::list<Item>*> lists;
    for (size_t i = HS_ALLOW; i <= HS_INSERT; ++i) lists.push_back(items_of(stage.items, i));
    Built built;
    if (rules_build(lists, built, error, false)) return true;
    error = "header-filtering: " + error;
    return false;
}

void HeaderSection::filter(CONNECTION_T* c, int direction) const {
    SectionReadLock hold(*this);
    HEADER* h = direction == HEADER_CLIENT ? c->request.get() : c->response.get();
    if (!h || !policy_active(enabled_, c, BYPASS_HEADER_FILTER)) return;
    h->flags |= HDR_FILTERED;
    h->filtered_headers.clear();
    auto in_direction = [direction](const Rule& rule) {
        return (static_cast<const Header&>(rule).direction & static_cast<uint32_t>(direction)) != 0;
    };
    // Fields whose lines were removed are filled again from the lines kept.
    std::vector<std::string_view> fields_touched;
    for (const HTTP_HEADER& line : h->headers) {
        std::string spare;
        const std::string_view name = name_for_matching(line.name, spare);
        if (!header_filter_protected(line.name) &&
            policy->decide(c->profiles, Subjects{name, std::string_view(line.value)},
                           in_direction)) {
            putlog(QLOG_HEADER, "removed: from %s: %s: %s", direction_name(direction), line.name.c_str(),
                   line.value.c_str());
            if (line.send != 1) fields_touched.push_back(line.name);
            continue;
        }
        h->filtered_headers.push_back(line);
    }
    for (std::string_view name : fields_touched) header_field_rebuild(*h, name);
    inserts->each_candidate(c->profiles, Subjects{}, [&](const Rule& base) {
        const auto& rule = static_cast<const Header&>(base);
        if (!in_direction(rule) || rule.name.empty() || rule.value.empty()) return;
        line_insert(*h, rule);
        putlog(QLOG_HEADER, "added: to %s: %s: %s", direction_name(direction), rule.name.c_str(), rule.value.c_str());
    });
}
