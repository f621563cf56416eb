// Request, response and time profiles: the rule records of the three
// sections, their conditions, and the time windows shared with the limits.
#include "request_profiles.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "profile.h"
#include "reply.h"
#include "urlcommand.h"

// ---- time windows ----

// Asked several times per request: the broken-down time is worked out once
// per second and thread.
struct tm system_local_time() {
    // The -1 start value makes the first call on each thread fill `local`.
    thread_local time_t shown = -1;
    thread_local struct tm local {};
    const time_t now = time(nullptr);
    // The broken-down time is recomputed only when the second changes. Otherwise the cached copy
    // is returned by value, so a caller can keep it while later calls refresh the cache.
    if (now != shown) {
        localtime_r(&now, &local);
        shown = now;
    }
    return local;
}

// The overload of time_profiles_update that takes no moment calls through this pointer. Replacing
// it changes the moment seen by every later call.
struct tm (*local_clock)() = system_local_time;

// A window with no range set matches every moment. Otherwise `each` picks which of the two range
// tests judges the moment.
bool TimeWindow::contains(const struct tm& now) const {
    if (!active) return true;
    return each ? in_alltimerange(now, from, to) : in_absolutetimerange(now, from, to);
}

// The pointer-to-member table follows the field order month, day, weekday, hour, minute. So field
// first+i fills component i. With first = TM_MONTH = 4, fields 4 to 8 are read, and TM_MATCH = 9
// comes right after them.
TimeWindow time_window_from_fields(const FieldVector& f, size_t first, size_t match) {
    TimeWindow window;
    tm_partial::Component tm_partial::*const parts[] = {&tm_partial::month, &tm_partial::day, &tm_partial::weekday,
                                                        &tm_partial::hour, &tm_partial::minute};
    for (size_t i = 0; i < std::size(parts); ++i) {
        const Field& range = f[first + i];
        // An inactive field leaves its component unset in both `from` and `to`, so that component
        // constrains nothing.
        if (!range.active) continue;
        window.from.*parts[i] = {true, range.int_value};
        window.to.*parts[i] = {true, range.second_value};
        window.active = true;
    }
    // Only the value 1 selects the per-field mode; any other value gives absolute mode, overriding
    // the struct's default.
    window.each = f[match].int_value == 1;
    return window;
}

// ---- records ----

namespace {

// Fields every profile rule begins and ends with.
enum : size_t { PR_LOG = 2, PR_PROFILES };

// Holds the names a matching rule grants and withdraws, and whether to log each change.
struct ProfileRule : Rule {
    bool log = false;
    StringList add, remove;
};

// An empty list imposes no condition. `has_max` and `has_min` tell whether each size bound was
// configured.
struct RequestRule : ProfileRule {
    StringList methods, protocols, url_commands;
    PortRangeList ports;
    bool has_max = false, has_min = false;
    uint64_t max_size = 0, min_size = 0;
};

struct ResponseRule : ProfileRule {
    int chunked = 2;  // 0 not chunked, 1 chunked, 2 either
    bool has_max = false, has_min = false;
    uint64_t max_size = 0, min_size = 0;
};

struct TimeRule : ProfileRule {
    TimeWindow window;
};

// These are the field indexes of a request rule Item: methods at 4 through remove at 18, so
// RQ_COUNT = 19. Remove must sit right after add, as profile_rule_head reads add + 1.
enum : size_t {
    RQ_METHODS = 4, RQ_PROTOCOLS, RQ_CONTENT_TYPE, RQ_PORTS, RQ_URL_COMMANDS, RQ_MAX_SIZE, RQ_MIN_SIZE, RQ_FILE,
    RQ_HOST, RQ_REFERER, RQ_USER_AGENT, RQ_X_FORWARDED_FOR, RQ_HEADER, RQ_ADD, RQ_REMOVE, RQ_COUNT
};
// These are the pattern columns. record fills rule patterns and req_profiles_update fills subjects
// in this same order.
enum : size_t { RQC_CONTENT_TYPE, RQC_FILE, RQC_HOST, RQC_REFERER, RQC_USER_AGENT, RQC_X_FORWARDED_FOR, RQC_HEADER,
                RQC_COUNT };

// Response rule fields run from content type at 4 to remove at 12, giving RS_COUNT = 13.
enum : size_t {
    RS_CONTENT_TYPE = 4, RS_PATTERN, RS_CHUNKED, RS_STATUS, RS_MAX_SIZE, RS_MIN_SIZE, RS_HEADER, RS_ADD, RS_REMOVE,
    RS_COUNT
};
enum : size_t { RSC_CONTENT_TYPE, RSC_HEADER, RSC_COUNT };

// The five range fields occupy indexes 4 to 8 between TM_MONTH and TM_MATCH; add is 10, remove 11,
// TM_COUNT 12.
enum : size_t { TM_MONTH = 4, TM_MATCH = 9, TM_ADD, TM_REMOVE, TM_COUNT };

// Fills the conventional head and tail of a profile rule; false when the
// Item has fewer fields than the section's rules need.
bool profile_rule_head(ProfileRule& rule, const Item& item, size_t count, size_t add) {
    if (!rule_head(rule, item, count, PR_PROFILES)) return false;
    const FieldVector& f = item.fields;
    rule.log = f[PR_LOG].int_value != 0;
    rule.add = f[add].string_list;
    rule.remove = f[add + 1].string_list;
    return true;
}

// The value is copied even when the field is inactive. Only `has` decides whether size_fits checks
// it.
void optional_size(const Field& field, bool& has, uint64_t& value) {
    has = field.active;
    value = field.long_value;
}

// A message without Content-Length passes whatever the bounds, and the bounds are inclusive.
// Example: with min 100 and max 1000, a length of 500 passes and 50 fails.
bool size_fits(bool has_length, uint64_t length, bool has_max, uint64_t max, bool has_min, uint64_t min) {
    if (!has_length) return true;
    return (!has_max || length <= max) && (!has_min || length >= min);
}

// Empty text becomes an absent subject rather than an empty string, so the pattern column can tell
// a missing header from a present one.
std::optional<std::string_view> present(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return std::string_view(text);
}

// This walks the connection's command chain through `next`, comparing names case-insensitively and
// ignoring empty names. A null chain yields false.
bool any_command_named(const StringList& names, const url_command_t* commands) {
    for (const url_command_t* c = commands; c; c = c->next.get())
        for (const std::string& name : names)
            if (!name.empty() && strcasecmp(name.c_str(), c->name.c_str()) == 0) return true;
    return false;
}

// The target host and port as the request rules see them: the request
// line's, else the Host header's (the scheme's port when it names none).
std::pair<std::string, int> request_target(const HEADER& r) {
    if (!r.host.empty()) return {r.host, static_cast<int>(r.port)};
    std::string_view host = r.host_header;
    size_t colon = host.rfind(':');
    // The last colon splits off a port only when no ']' follows it. "[::1]:8080" gives host
    // "[::1]" and port 8080, while "[::1]" and a name without a colon keep r.port. A non-numeric
    // port becomes 0 through atoi.
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos)
        return {std::string(host), static_cast<int>(r.port)};
    int port = atoi(std::string(host.substr(colon + 1)).c_str());
    return {std::string(host.substr(0, colon)), port};
}

// Each condition is skipped when the rule's list is empty. Methods and protocols are also skipped
// when the request carries none.
bool request_rule_holds(const RequestRule& rule, const HEADER& r, int port, const CONNECTION_T* c) {
    if (!rule.methods.empty() && !r.method.empty() && !rule.methods.has(r.method)) return false;
    if (!rule.protocols.empty() && !r.proto.empty() && !rule.protocols.has(r.proto)) return false;
    if (!rule.ports.empty() && !rule.ports.has(port)) return false;
    if (!rule.url_commands.empty() && !any_command_named(rule.url_commands, url_command_list(c))) return false;
    return size_fits(r.flags & HDR_CONTENT_LENGTH, r.content_length, rule.has_max, rule.max_size, rule.has_min,
                     rule.min_size);
}

bool response_rule_holds(const ResponseRule& rule, const HEADER& r) {
    // chunked = 2 passes both cases, since neither test applies.
    if (rule.chunked == 0 && r.chunked) return false;
    if (rule.chunked == 1 && !r.chunked) return false;
    return size_fits(r.flags & HDR_CONTENT_LENGTH, r.content_length, rule.has_max, rule.max_size, rule.has_min,
                     rule.min_size);
}

}  // namespace

// ---- the shared section ----

ProfileRuleSection::ProfileRuleSection(const std::string& name, const char* section_label, size_t column_count)
    : Section(name, SECTION_LOCK_RW), label(section_label), columns(column_count),
      rules(std::make_unique<RuleList>(column_count)) {}

// A malformed Item is logged and skipped without failing the build. Only check or compile can fail
// the build, which then returns null with `error` filled. A null `items` builds an empty list.
std::unique_ptr<RuleList> ProfileRuleSection::build(const std::list<Item>* items, std::string* error,
                                                    bool compile) const {
    auto list = std::make_unique<RuleList>(columns);
    if (items)
        for (const Item& item : *items) {
            std::unique_ptr<Rule> rule = record(item);
            if (!rule) {
                putlog(QLOG_ERROR | QLOG_PROFILE, "%s: rule %d has %zu fields; skipped", label, item.id,
                       item.fields.size());
                continue;
            }
            list->add(std::move(rule));
        }
    if (!(compile ? list->compile(error) : list->check(error))) return nullptr;
    return list;
}

bool ProfileRuleSection::validate(const SectionStage& stage, std::string& error) const {
    // Only the first staged subsection is read, and validation runs check without compiling.
    if (build(stage.items.empty() ? nullptr : &stage.items[0], &error, false)) return true;
    error = name + ": " + error;
    return false;
}

void ProfileRuleSection::update() {
    // The section is on when it has no globals or when its first global is non-zero.
    on = globals.empty() || globals[0].int_value != 0;
    std::string error;
    rules = build(subsections.empty() ? nullptr : &subsections[0].items, &error, true);
    // On a failed build an empty RuleList is installed, so `rules` is never null when apply
    // dereferences it.
    if (!rules) {
        putlog(QLOG_ERROR | QLOG_PROFILE, "%s: %s; no rules in force", label, error.c_str());
        rules = std::make_unique<RuleList>(columns);
    }
}

// Adds skip empty names and names already present and are appended in order; a remove erases every
// copy. A log line is written only when the list actually changed. Example: names {a,b} with add
// {b,c} and remove {a} become {b,c}, logging "Added c" and "Removed a".
void ProfileRuleSection::names_apply(const Rule& base, StringList& names) const {
    const auto& rule = static_cast<const ProfileRule&>(base);
    for (const std::string& name : rule.add) {
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        if (rule.log) putlog(QLOG_PROFILE, "%s: %s Profile: %s", label, "Added", name.c_str());
    }
    for (const std::string& name : rule.remove) {
        if (name.empty()) continue;
        auto last = std::remove(names.begin(), names.end(), name);
        if (last == names.end()) continue;
        names.erase(last, names.end());
        if (rule.log) putlog(QLOG_PROFILE, "%s: %s Profile: %s", label, "Removed", name.c_str());
    }
}

// ---- request profiles ----

Request_Profiles_Section* request_profiles_section = nullptr;

Request_Profiles_Section::Request_Profiles_Section()
    : ProfileRuleSection("reqProfiles", "Request Profiles", RQC_COUNT) {
    // The global pointer is set before update, so the section is reachable as soon as its rules
    // are built.
    request_profiles_section = this;
    update();
}

Request_Profiles_Section::~Request_Profiles_Section() {
    // The pointer is cleared only while it still names this object, so a section constructed later
    // is not unregistered.
    if (request_profiles_section == this) request_profiles_section = nullptr;
}

std::unique_ptr<Rule> Request_Profiles_Section::record(const Item& item) const {
    auto rule = std::make_unique<RequestRule>();
    if (!profile_rule_head(*rule, item, RQ_COUNT, RQ_ADD)) return nullptr;
    const FieldVector& f = item.fields;
    rule->methods = f[RQ_METHODS].string_list;
    rule->protocols = f[RQ_PROTOCOLS].string_list;
    rule->ports = f[RQ_PORTS].port_ranges;
    rule->url_commands = f[RQ_URL_COMMANDS].string_list;
    optional_size(f[RQ_MAX_SIZE], rule->has_max, rule->max_size);
    optional_size(f[RQ_MIN_SIZE], rule->has_min, rule->min_size);
    rule->patterns.assign(RQC_COUNT, "");
    rule->patterns[RQC_CONTENT_TYPE] = f[RQ_CONTENT_TYPE].string_value;
    rule->patterns[RQC_FILE] = f[RQ_FILE].string_value;
    rule->patterns[RQC_HOST] = f[RQ_HOST].string_value;
    rule->patterns[RQC_REFERER] = f[RQ_REFERER].string_value;
    rule->patterns[RQC_USER_AGENT] = f[RQ_USER_AGENT].string_value;
    rule->patterns[RQC_X_FORWARDED_FOR] = f[RQ_X_FORWARDED_FOR].string_value;
    rule->patterns[RQC_HEADER] = f[RQ_HEADER].string_value;
    return rule;
}

void Request_Profiles_Section::req_profiles_update(CONNECTION_T* c) const {
    // Without a request header, the connection's request profiles stay as they are.
    if (!c->request) return;
    const HEADER& r = *c->request;
    // Named copies: lambdas here may not capture structured bindings.
    const auto [host, target_port] = request_target(r);
    const int port = target_port;
    Subjects subjects(RQC_COUNT);
    subjects[RQC_CONTENT_TYPE] = present(r.content_type);
    // File and host are always given as subjects, even when empty, unlike the header-derived
    // columns.
    subjects[RQC_FILE] = std::string_view(r.file);
    subjects[RQC_HOST] = std::string_view(host);
    subjects[RQC_REFERER] = present(r.referer);
    subjects[RQC_USER_AGENT] = present(r.user_agent);
    subjects[RQC_X_FORWARDED_FOR] = present(r.x_forwarded_for);
    subjects[RQC_HEADER] = present(r.raw);
    // The read lock spans the whole apply, as apply requires, so update cannot replace `rules`
    // while candidates are walked.
    SectionReadLock hold(*this);
    // The lambda checks the conditions that are not patterns: method, protocol, port, URL commands
    // and size.
    apply(c->request_profiles, subjects, [&](const Rule& rule) {
        return request_rule_holds(static_cast<const RequestRule&>(rule), r, port, c);
    });
}

// ---- response profiles ----

Response_Profiles_Section* response_profiles_section = nullptr;

Response_Profiles_Section::Response_Profiles_Section()
    : ProfileRuleSection("respProfiles", "Response Profiles", RSC_COUNT) {
    response_profiles_section = this;
    update();
}

Response_Profiles_Section::~Response_Profiles_Section() {
    if (response_profiles_section == this) response_profiles_section = nullptr;
}

std::unique_ptr<Rule> Response_Profiles_Section::record(const Item& item) const {
    auto rule = std::make_unique<ResponseRule>();
    if (!profile_rule_head(*rule, item, RS_COUNT, RS_ADD)) return nullptr;
    const FieldVector& f = item.fields;
    rule->chunked = f[RS_CHUNKED].int_value;
    optional_size(f[RS_MAX_SIZE], rule->has_max, rule->max_size);
    optional_size(f[RS_MIN_SIZE], rule->has_min, rule->min_size);
    rule->patterns.assign(RSC_COUNT, "");
    rule->patterns[RSC_CONTENT_TYPE] = f[RS_CONTENT_TYPE].string_value;
    rule->patterns[RSC_HEADER] = f[RS_HEADER].string_value;
    return rule;
}

void Response_Profiles_Section::response_profiles_update(CONNECTION_T* c) const {
    // Without a response header, the response profiles stay as they are.
    if (!c->response) return;
    const HEADER& r = *c->response;
    Subjects subjects(RSC_COUNT);
    subjects[RSC_CONTENT_TYPE] = present(r.content_type);
    subjects[RSC_HEADER] = present(r.raw);
    SectionReadLock hold(*this);
    apply(c->response_profiles, subjects,
          [&](const Rule& rule) { return response_rule_holds(static_cast<const ResponseRule&>(rule), r); });
}

// ---- time profiles ----

Time_Profiles_Section* time_profiles_section = nullptr;

// Time rules have no pattern columns, so the section uses zero columns and is matched with an
// empty Subjects.
Time_Profiles_Section::Time_Profiles_Section() : ProfileRuleSection("timeProfiles", "Time Profiles", 0) {
    time_profiles_section = this;
    update();
}

Time_Profiles_Section::~Time_Profiles_Section() {
    if (time_profiles_section == this) time_profiles_section = nullptr;
}

std::unique_ptr<Rule> Time_Profiles_Section::record(const Item& item) const {
    auto rule = std::make_unique<TimeRule>();
    if (!profile_rule_head(*rule, item, TM_COUNT, TM_ADD)) return nullptr;
    rule->window = time_window_from_fields(item.fields, TM_MONTH, TM_MATCH);
    return rule;
}

void Time_Profiles_Section::time_profiles_update(CONNECTION_T* c, const struct tm& now) const {
    SectionReadLock hold(*this);
    // Every rule's window is tested against the same `now`, so all rules agree on the moment.
    apply(c->time_profiles, Subjects{},
          [&](const Rule& rule) { return static_cast<const TimeRule&>(rule).window.contains(now); });
}

// ---- the pipeline's calls ----

void do_request_profile(CONNECTION_T* c) {
    // While a section is absent, each of these calls does nothing.
    if (request_profiles_section) request_profiles_section->req_profiles_update(c);
}

void do_response_profile(CONNECTION_T* c) {
    if (response_profiles_section) response_profiles_section->response_profiles_update(c);
}

void do_time_profile(CONNECTION_T* c) {
    if (time_profiles_section) time_profiles_section->time_profiles_update(c);
}

void profiles_page_send(CONNECTION_T* c) {
    if (!c->request) return;
    Filebuf page;
    // The title is HTML-escaped because host and file come from the client's request.
    page_frame_open(c, page, html_escape("Active profiles for " + c->request->host + c->request->file));
    std::string body;
    show_profiles(c, c->request->host, c->request->file, body);
    page.Add(body);
    page_frame_close(page);
    own_page_send(c, page);
}
