// The plug-in's section, its rules, the rating of requests and responses,
// and the entry point that registers it with the proxy.
#include "gradix.h"

#include <cstring>
#include <memory>
#include <optional>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "profile.h"
#include "stats.h"
#include "workers.h"

// Set by the constructor and cleared by the destructor only while it still names that object. The
// hooks and processors reach the section only through this pointer.
GradixSection* gradix_section = nullptr;

namespace {

// Positions of the section's global fields. A field missing from a shorter vector reads as off
// through global_flag.
enum : size_t { G_ENABLED = 0, G_HEURISTICS, G_UPDATE_URL };
// Field positions within one rule item. R_FIELD_COUNT is how many fields an item needs before it
// becomes an enabled rule.
enum : size_t { R_ENABLED = 0, R_COMMENT, R_CATEGORIES, R_ADD_PROFILES, R_REMOVE_PROFILES, R_FIELD_COUNT };

// Longest URL handed to the library. For example, a 9000-byte URL keeps its first 8191 bytes.
constexpr size_t URL_MAX = 8191;
constexpr size_t CATEGORY_LIST_MAX = 2048;
// Pushed onto the connection's rating marks only when a rating found at least one category. A
// rating that found none leaves the connection unmarked, so the response stage may rate it again.
constexpr const char* RATING_MARK = "gradix";

// Holds the one section object, built in place by gradix_load. Its constructor registers the
// hooks.
std::optional<GradixSection> section_storage;

// An absent field counts as off, so an empty globals vector disables the plug-in and the rating.
bool global_flag(const FieldVector& globals, size_t index) {
    return globals.size() > index && globals[index].int_value != 0;
}

// Fields are copied by position. check is filled last because set_check_array reads enabled and
// categories.
Gradix rule_from_item(const Item& item) {
    Gradix rule;
    const FieldVector& f = item.fields;
    if (f.size() < R_FIELD_COUNT) return rule;  // a short item stays disabled
    rule.enabled = f[R_ENABLED].int_value != 0;
    rule.comment = f[R_COMMENT].string_value;
    rule.categories = f[R_CATEGORIES].string_list;
    rule.add_profiles = f[R_ADD_PROFILES].string_list;
    rule.remove_profiles = f[R_REMOVE_PROFILES].string_list;
    rule.set_check_array();
    return rule;
}

// "host[:port]/path?query" without a scheme; empty when the request names
// no host.
std::string get_connection_url(const CONNECTION_T* connection) {
    // Origin-type requests take the host from the Host header. Others take it from the request's
    // host field.
    const HEADER& request = *connection->request;
    const std::string& host = request.type == HT_ORIGIN ? request.host_header : request.host;
    if (host.empty()) return "";
    std::string url = host;
    // A port is added only when the host has no colon. For example, host example.org with port 80
    // gives example.org:80, while example.org:8080 is kept as it is.
    if (host.find(':') == std::string::npos) url += ":" + std::to_string(request.port);
    url += request.file;
    if (url.size() > URL_MAX) url.resize(URL_MAX);
    return url;
}

bool rated(const CONNECTION_T* connection) { return connection->rating_marks.has(RATING_MARK); }

// The body is passed to the library only for a non-empty body whose content type matches text/html
// through iequals.
bool body_is_html(const CONNECTION_T* connection, const Filebuf* body) {
    return connection->response && body && body->len() > 0 && iequals(connection->response->content_type, "text/html");
}

// The names of the categories found, comma-separated, "" when none.
std::string category_list(const uint8_t* statuses) {
    // Names are joined in index order. For example, statuses set at 1 and 4 give "Games,Gambling".
    std::string list;
    for (int i = 0; i < GRADIX_CATEGORIES; ++i) {
        if (!statuses[i]) continue;
        if (!list.empty()) list += ',';
        list += gradix_category_names[i];
    }
    // The cut at CATEGORY_LIST_MAX bytes may end the list in the middle of a name.
    if (list.size() > CATEGORY_LIST_MAX) list.resize(CATEGORY_LIST_MAX);
    return list;
}

// ---- hooks and processors ----

int gradix_initialize(void*, void*) {
    // Runs on HOOK_CONFIG_LOADED. It sets up the statistics, starts the update thread and always
    // returns 0.
    putlog(QLOG_MODULE, "gradix: initializing");
    gradix_stats_setup();
    thread_create_internal(gradix_update_thread, nullptr);
    return 0;
}

int gradix_req_profile(void* arg, void*) {
    auto* connection = static_cast<CONNECTION_T*>(arg);
    // No parsed request, or a request to the proxy's own interface, is never rated.
    if (!connection->request || isthis_interface_request(connection)) return 0;
    if (!gradix_section->isHeuristicsEnabled()) return 0;
    // At this stage no body exists, so only the URL is rated.
    gradix_section->rate_request(connection, nullptr, get_connection_url(connection));
    return 0;
}

int gradix_resp_profile(CONNECTION_T* connection, Filebuf* body) {
    if (!connection->request || isthis_interface_request(connection)) return 0;
    // A connection already marked at the request stage is skipped. A page is therefore rated with
    // its body only when its URL gave no category or the URL rating failed.
    if (!body || body->len() == 0 || rated(connection) || !gradix_section->isHeuristicsEnabled()) return 0;
    // Any text/ type passes here, but rate_request hands over the body only for text/html. Other
    // text types are rated by URL again.
    if (!connection->response || strncasecmp(connection->response->mime_type.c_str(), "text/", 5) != 0) return 0;
    gradix_section->rate_request(connection, body, get_connection_url(connection));
    // Too late for this answer's policy, but its access-log line shows it.
    connection->entry.profiles = profiles_log_text(connection->profiles);
    return 0;
}

// Only text bodies are worth holding back for a rating.
int gradix_buffcheck(CONNECTION_T* connection, Filebuf*) {
    // Returning 1 asks for the body to be held until the response stage. A rated connection, or
    // rating turned off, returns 0.
    if (rated(connection) || !gradix_section->isHeuristicsEnabled()) return 0;
    // With no response header yet, the body is still held. Only a known non-text type is let
    // through.
    if (connection->response && strncasecmp(connection->response->mime_type.c_str(), "text/", 5) != 0) return 0;
    return 1;
}

}  // namespace

// ---- rules ----

void Gradix::set_check_array() {
    // Cleared first, so a disabled rule, or one whose names are all unknown, matches no category.
    check.fill(false);
    if (!enabled) return;
    for (const std::string& name : categories) {
        const int index = gradix_category_index(name);
        if (index < 0) {
            putlog(QLOG_MODULE | QLOG_ERROR, "illegal category %s", name.c_str());
            continue;
        }
        check[index] = true;
        // A WebProfiles counter is registered for each known name, but only when the statistics
        // exist.
        if (global && global->stats) global->stats->AddCounter("WebProfiles", name, STAT_NUMBER);
    }
}

// ---- the section ----

GradixSection::GradixSection() : Section("gradix", SECTION_LOCK_RW) {
    // Published before the hooks are registered, since the hooks find the section only through
    // gradix_section.
    gradix_section = this;
    // A function-local static, so the statistics outlive any one section object.
    static GRADIX_STATS stats;
    gradix_stats = &stats;
    hooks.Add(gradix_initialize, HOOK_CONFIG_LOADED);
    hooks.Add(gradix_req_profile, HOOK_REQUEST_PARSED);
    processors.Add(gradix_resp_profile, STAGE_RESPONSE_MODIFY);
    processors.Add(gradix_buffcheck, STAGE_BUFFER_CHECK);
}

GradixSection::~GradixSection() {
    if (gradix_section == this) gradix_section = nullptr;
}

// Only the first subsection's items become rules. The rules' categories are then pushed to the
// library session, which does nothing until a session is ready.
void GradixSection::update() {
    rules.clear();
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.push_back(rule_from_item(item));
    reapply_settings_unlocked();
}

bool GradixSection::isEnabled() const {
    SectionReadLock hold(*this);
    return global_flag(globals, G_ENABLED);
}

bool GradixSection::isHeuristicsEnabled() const {
    SectionReadLock hold(*this);
    return global_flag(globals, G_ENABLED) && global_flag(globals, G_HEURISTICS);
}

// One trailing slash is added so callers can append paths such as lib/. An empty URL stays empty,
// which callers read as no update server.
std::string GradixSection::update_url() const {
    SectionReadLock hold(*this);
    if (globals.size() <= G_UPDATE_URL) return "";
    std::string url = globals[G_UPDATE_URL].string_value;
    if (!url.empty() && url.back() != '/') url += '/';
    return url;
}

// The read lock is held through the whole rating and rule application, so the rules and the
// session cannot change while a request is rated.
void GradixSection::rate_request(CONNECTION_T* connection, const Filebuf* body, const std::string& url) {
    // Every request passes here: debug lines are formatted only when wanted.
    const bool debug = log_wanted(QLOG_MODULE | QLOG_DEBUG);
    if (debug) putlog(QLOG_MODULE | QLOG_DEBUG, "trace: %s:%d", "rate_request", __LINE__);
    SectionReadLock hold(*this);
    if (!global_flag(globals, G_ENABLED) || !global_flag(globals, G_HEURISTICS)) return;
    // session_ready is set by webfilter_init. Until then every request logs a warning and passes
    // unrated.
    if (!session_ready.load()) {
        putlog(QLOG_MODULE | QLOG_WARNING, "gradix: not ready");
        return;
    }
    if (debug && connection->response)
        putlog(QLOG_MODULE | QLOG_DEBUG, "%s:%d connection->rheader->content_type :[%s]", "rate_request", __LINE__,
               connection->response->content_type.c_str());
    // With no enabled rule, no category could change a profile, so the library is not called.
    bool any_rule = false;
    for (const Gradix& rule : rules) any_rule = any_rule || rule.enabled;
    if (!any_rule) return;

    // Zeroed, then given the version and the room for GRADIX_CATEGORIES statuses that the library
    // is called with.
    WebFilteringResults results{};
    results.version = 16;
    results.nrOfStatuses = GRADIX_CATEGORIES;
    uint32_t result;
    // HTML is rated by its text and URL. Everything else is rated by URL alone, with a null buffer
    // and length 0.
    if (body_is_html(connection, body)) {
        // The library expects a terminated buffer.
        std::string copy(body->view());
        result = api.ScanBufferEx(session, 0, copy.c_str(), copy.size(), url.c_str(), &results);
    } else {
        result = api.ScanBufferEx(session, 0, nullptr, 0, url.c_str(), &results);
    }
    // A failure leaves no mark, so a failed request-stage rating lets the response stage try again
    // with the body.
    if (result != 0) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: rating failed: results.nrOfStatuses[%d] [%s] %s",
               results.nrOfStatuses, url.c_str(), gradix_err_tostring(result));
        return;
    }
    if (debug)
        putlog(QLOG_MODULE | QLOG_DEBUG, "gradix: %s:%d results.nrOfStatuses[%d] [%s] %s", "rate_request", __LINE__,
               results.nrOfStatuses, url.c_str(), "");
    // Hits are counted for every successful rating, before checking whether any category was
    // found.
    gradix_count_hits(results.statuses);

    const std::string found = category_list(results.statuses);
    // With no category found, no mark is set, so a later stage may rate the page again.
    if (found.empty()) {
        putlog(QLOG_MODULE | QLOG_WARNING, "gradix: [url:%s] categories discovered: %s", url.c_str(), "NONE");
        return;
    }
    putlog(QLOG_MODULE | QLOG_DEBUG, "gradix: [url:%s] categories discovered: %s", url.c_str(), found.c_str());
    connection->rating_marks.push_back(RATING_MARK);
    apply_rule_profiles(connection, results.statuses);
}

// The profiles go to the request's profiles and are kept as its web
// profiles, which the profiles section applies again whenever it
// recomputes the request's profiles.
void GradixSection::apply_rule_profiles(CONNECTION_T* connection, const uint8_t* statuses) const {
    // A rule fires when any of its checked categories was found. For example, a rule on Gambling
    // and Drugs fires when status 4 or 5 is set.
    for (const Gradix& rule : rules) {
        if (!rule.enabled) continue;
        bool hit = false;
        for (int i = 0; i < GRADIX_CATEGORIES && !hit; ++i) hit = rule.check[i] && statuses[i];
        if (!hit) continue;
        // An added name joins web_profiles once and leaves web_profiles_removed. Across rules, the
        // later rule decides a name's final state.
        for (const std::string& name : rule.add_profiles) {
            if (!connection->web_profiles.has(name)) connection->web_profiles.push_back(name);
            std::erase(connection->web_profiles_removed, name);
            // Only a profile not yet present is added and reported.
            if (connection->profiles.has(name)) continue;
            connection->profiles.push_back(name);
            StringList::show_p("gradix", "Added", name);
        }
        // Removals run after the same rule's additions, so a name in both of one rule's lists ends
        // removed.
        for (const std::string& name : rule.remove_profiles) {
            std::erase(connection->web_profiles, name);
            if (!connection->web_profiles_removed.has(name)) connection->web_profiles_removed.push_back(name);
            if (!connection->profiles.has(name)) continue;
            std::erase(connection->profiles, name);
            StringList::show_p("gradix", "Removed", name);
        }
    }
}

// Entry point with C linkage. It returns 1 once the section is built, or 0 (logged) when
// construction throws.
extern "C" int gradix_load() {
    putlog(QLOG_MODULE, "initializing gradix module");
    try {
        section_storage.emplace();
    } catch (const std::exception& e) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: %s", e.what());
        return 0;
    }
    return 1;
}
