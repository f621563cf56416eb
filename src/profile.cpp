// The profiles section: which profiles a request carries, recomputed
// whenever new facts about it become known.
#include "profile.h"

#include <algorithm>

#include "connection.h"
#include "escape.h"
#include "general.h"
#include "globals.h"
#include "log.h"
#include "misc.h"
#include "rules.h"

namespace {

// Positions of the profiles section's globals.
enum : size_t { G_ENABLED = 0 };

// Positions of a profile rule's fields.
enum : size_t {
    // The order must match the field order of a profiles item: each value indexes item.fields, and
    // P_FIELD_COUNT, one past the last, is the number of fields an item must have.
    P_ENABLED = 0, P_COMMENT, P_LOG, P_USER_GROUPS, P_REQUEST_PROFILES, P_RESPONSE_PROFILES,
    P_WEB_PROFILES, P_TIME_PROFILES, P_PROFILES, P_PROXY_HOST, P_ADD_PROFILES, P_REMOVE_PROFILES,
    P_FIELD_COUNT
};

// An item lacking any of its fields gives no rule (nullptr); otherwise a Profile whose condition
// and action lists are copied from the item's fields.
std::unique_ptr<Rule> profile_from_item(const Item& item) {
    if (!rule_fields_present(item, P_FIELD_COUNT, "profiles")) return nullptr;
    auto rule = std::make_unique<Profile>();
    rule_head(*rule, item, P_FIELD_COUNT, P_PROFILES);
    const FieldVector& f = item.fields;
    rule->log = f[P_LOG].int_value != 0;
    rule->user_groups = f[P_USER_GROUPS].string_list;
    rule->request_profiles = f[P_REQUEST_PROFILES].string_list;
    rule->response_profiles = f[P_RESPONSE_PROFILES].string_list;
    rule->web_profiles = f[P_WEB_PROFILES].string_list;
    rule->time_profiles = f[P_TIME_PROFILES].string_list;
    // An empty proxy host means the rule has no host test; a non-empty one is compiled once here
    // as a case-insensitive pattern, not at each request.
    rule->has_proxy_host = !f[P_PROXY_HOST].string_value.empty();
    if (rule->has_proxy_host) rule->proxy_host = reg_compile(f[P_PROXY_HOST].string_value, QR_REG_ICASE);
    rule->add_profiles = f[P_ADD_PROFILES].string_list;
    rule->remove_profiles = f[P_REMOVE_PROFILES].string_list;
    return rule;
}

// The proxy's own name as profile rules test it.
std::string proxy_name() { return general_section ? general_section->proxy_hostname_get() : proxyhost; }

// The conditions besides the current profiles, which the walk tests.
bool rule_applies(const Profile& rule, const CONNECTION_T& c, const std::string& host) {
    // Every list test must pass, and when the rule names a proxy host the proxy's name must also
    // match its pattern (reg_exec returning 0).
    return profile_find(c.user_groups, rule.user_groups) && profile_find(c.request_profiles, rule.request_profiles) &&
           profile_find(c.response_profiles, rule.response_profiles) &&
           profile_find(c.web_profiles, rule.web_profiles) &&
           profile_find(c.time_profiles, rule.time_profiles) &&
           (!rule.has_proxy_host || reg_exec(rule.proxy_host.get(), host) == 0);
}

// Additions run before removals, so a name in both lists ends up absent: with profiles {a}, add
// {b} and remove {b}, the result is {a}. Empty names are skipped, and a name already present is
// not added twice.
void rule_apply(const Profile& rule, StringList& profiles) {
    for (const std::string& name : rule.add_profiles) {
        if (name.empty() || std::find(profiles.begin(), profiles.end(), name) != profiles.end()) continue;
        profiles.push_back(name);
        if (rule.log) putlog(QLOG_PROFILE, "%s: %s Profile: %s", "Profiles", "Added", name.c_str());
    }
    for (const std::string& name : rule.remove_profiles) {
        if (name.empty()) continue;
        // std::remove drops every copy of the name; the log line is written only when at least one
        // copy was there.
        auto last = std::remove(profiles.begin(), profiles.end(), name);
        if (last == profiles.end()) continue;
        profiles.erase(last, profiles.end());
        if (rule.log) putlog(QLOG_PROFILE, "%s: %s Profile: %s", "Profiles", "Removed", name.c_str());
    }
}

}  // namespace

// Joins the names with commas, so {"a","bc"} gives "a,bc". The text is cut to PROFILE_LOG_MAX
// bytes, possibly in the middle of a name, and an empty list logs as "-".
std::string profiles_log_text(const StringList& profiles) {
    std::string text;
    for (const std::string& name : profiles) {
        if (!text.empty()) text += ',';
        text += name;
    }
    if (text.size() > PROFILE_LOG_MAX) text.resize(PROFILE_LOG_MAX);
    return text.empty() ? "-" : text;
}

// ---- the profiles section ----

ProfileSection* profile_section = nullptr;

// The section registers itself as the global on construction.
ProfileSection::ProfileSection() : Section("profiles", SECTION_LOCK_RW) { profile_section = this; }

ProfileSection::~ProfileSection() {
    // The global is cleared only if it still points here, so destroying an older section leaves a
    // newer one registered.
    if (profile_section == this) profile_section = nullptr;
}

void ProfileSection::update() {
    // The rules are rebuilt from the first subsection's items; with no subsection, nullptr is
    // passed instead.
    records.clear();
    records.add_items(subsections.empty() ? nullptr : &subsections[0].items, profile_from_item);
}

bool ProfileSection::rules_enabled() const {
    // Rules count as enabled when the enabled global is missing or nonzero.
    return globals.size() <= G_ENABLED || globals[G_ENABLED].int_value != 0;
}

namespace {

// What a category rating gave (its web profiles) and took away holds
// through every recompute; without a rating the web profiles are only an
// input of the rules.
void web_profiles_apply(CONNECTION_T* connection) {
    // Without rating marks nothing is forced. Otherwise each rated web profile is added if
    // missing, and every copy of each removed one is erased, before the rules see the profiles.
    if (connection->rating_marks.empty()) return;
    StringList& profiles = connection->profiles;
    for (const std::string& name : connection->web_profiles)
        if (!profiles.has(name)) profiles.push_back(name);
    for (const std::string& name : connection->web_profiles_removed) std::erase(profiles, name);
}

}  // namespace

// The order matters: rating results first, then the rule walk under the section's read lock, then
// the log text and general properties from the final profiles, outside the lock.
void ProfileSection::profiles_update(CONNECTION_T* connection) const {
    web_profiles_apply(connection);
    {
        SectionReadLock hold(*this);
        if (rules_enabled()) {
            // The name is looked up once, and only when a rule tests it.
            std::string host;
            bool host_known = false;
            // Each rule sees the profiles the rules before it added or removed.
            records.each_candidate(connection->profiles, Subjects{}, [&](const Rule& base) {
                const auto& rule = static_cast<const Profile&>(base);
                if (rule.has_proxy_host && !host_known) {
                    host = proxy_name();
                    host_known = true;
                }
                if (rule_applies(rule, *connection, host)) rule_apply(rule, connection->profiles);
            });
        }
    }
    // The log text is computed only after every rule has run, so it holds the final set.
    connection->entry.profiles = profiles_log_text(connection->profiles);
    if (general_section) general_section->set_general_properties(connection);
}

// ---- the profiles page ----

namespace {

// The text is HTML-escaped before it goes into the page.
void info_div(std::string& page, std::string_view text) {
    page += "<div class=\"infoCont\">";
    page += html_escape(text);
    page += "</div>\n";
}

void names_divs(std::string& page, const StringList& names) {
    // An empty list shows a single "NONE" entry.
    if (names.empty()) info_div(page, "NONE");
    for (const std::string& name : names) info_div(page, name);
}

// table_id is advanced on each call, so the tables of one page get distinct ids show_profiles_0,
// show_profiles_1, and so on.
void table_open(std::string& page, int& table_id, const std::string& caption) {
    page += "<table class=\"list\" id=\"show_profiles_" + std::to_string(table_id++) + "\">\n<caption>" +
            html_escape(caption) + "</caption>\n<tr><td>\n";
}

void table_close(std::string& page) { page += "</td></tr>\n</table>\n"; }

void names_table(std::string& page, int& table_id, const std::string& caption, const StringList& names) {
    table_open(page, table_id, caption);
    names_divs(page, names);
    table_close(page);
}

}  // namespace

// Six tables are appended to page, with ids 0 to 5: active, LDAP, time, request, web and response
// profiles.
void show_profiles(const CONNECTION_T* connection, std::string_view host, std::string_view path,
                   std::string& page) {
    const std::string where = std::string(host) + std::string(path);
    int table_id = 0;
    names_table(page, table_id, "Active profiles for " + where, connection->profiles);

    table_open(page, table_id, "LDAP profiles for " + connection->username);
    // An empty user_dn is shown as "Not an LDAP User", followed by the user's groups.
    info_div(page, connection->user_dn.empty() ? std::string("Not an LDAP User") : connection->user_dn);
    names_divs(page, connection->user_groups);
    table_close(page);

    names_table(page, table_id, "Time Profiles", connection->time_profiles);
    names_table(page, table_id, "Request Profiles for " + where, connection->request_profiles);
    names_table(page, table_id, "Web Profiles for " + where, connection->web_profiles);
    // After a response (URL command "mimeprofiles") its names are known too.
    names_table(page, table_id, "Response Profiles for " + where, connection->response_profiles);
}
