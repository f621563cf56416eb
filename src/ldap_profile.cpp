// LDAP directories: directory records, the DN cache, the connection pool,
// the searches that fill the cache and the password check by binding as
// the user. Searches bind with the record's own credentials on every use,
// since a pooled connection may last have been bound as a user.
#include "ldap_profile.h"

#include <lber.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "connection.h"
#include "general.h"
#include "globals.h"
#include "io_wait.h"
#include "log.h"
#include "modules.h"
#include "offload.h"
#include "section.h"
#include "sslcert.h"
#include "timers.h"
#include "workers.h"

// Set by the section's constructor; each entry point below returns early while it is null.
LdapSection* ldap_section = nullptr;

namespace {

// Item fields of a directory record, by position in the section file.
enum LdapField {
    // LF_COUNT (18) is the least number of fields validate() accepts; no field at position 6 is
    // read here.
    LF_ENABLED = 0,
    LF_COMMENT = 1,
    LF_PROXY_NAME = 2,
    LF_SERVER = 3,
    LF_PORT = 4,
    LF_USE_SSL = 5,
    LF_SIZE_LIMIT = 7,
    LF_USER_FILTER = 8,
    LF_GROUP_FILTER = 9,
    LF_BIND_DN = 10,
    LF_BIND_PASSWORD = 11,
    LF_BASE_DN = 12,
    LF_DOMAIN = 13,
    LF_LOGIN_ATTRIBUTES = 14,
    LF_GROUP_ATTRIBUTES = 15,
    LF_CA_FILE = 16,
    LF_STARTTLS = 17,
    LF_COUNT = 18,
};

// Used when a record's size limit is below 1, for the record and for its group search.
constexpr int DEFAULT_SIZE_LIMIT = 1024;
// A bind is tried at most three times; only a server that is down or timed out is waited for, 3
// seconds, so the worst case adds 6 seconds of pauses.
constexpr int BIND_ATTEMPTS = 3;
constexpr int BIND_RETRY_SECONDS = 3;
// Seconds a cache entry lives, and between full refreshes, when password_cachexpire is not
// positive.
constexpr int DEFAULT_EXPIRY = 600;
constexpr size_t PROFILES_TEXT_MAX = 4095;
// Domain stored for users found in a record that names none.
constexpr char NO_DOMAIN[] = "_NA_";
// Authorities used for TLS when a record names no CA file.
constexpr char SYSTEM_TRUST_STORE[] = "/etc/ssl/certs/ca-certificates.crt";

// Lengths are compared first, so strncasecmp never reads past the shorter text.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// OPENSSL_cleanse overwrites the bytes before clear(), which alone would leave them in the buffer.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Null before the globals exist; every caller checks.
DN_CACHE_TABLE* dn_cache() { return global ? global->dn_cache : nullptr; }

// Seconds used as the timer period, the search time-out and the network and operation time-outs;
// 60 when the pool time-out is below 1.
int refresh_interval() { return CLIENT_POOL_TIMEOUT < 1 ? 60 : CLIENT_POOL_TIMEOUT; }
int cache_expiry() { return password_cachexpire > 0 ? password_cachexpire : DEFAULT_EXPIRY; }

std::string proxy_host_name() { return general_section ? general_section->proxy_hostname_get() : proxyhost; }

// ---- libldap resources ----

struct MessageFree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

struct MemFree {
    void operator()(char* p) const { ldap_memfree(p); }
};
using LdapText = std::unique_ptr<char, MemFree>;

struct ValuesFree {
    void operator()(berval** v) const { ldap_value_free_len(v); }
};
using Values = std::unique_ptr<berval*, ValuesFree>;

// The values of one attribute of an entry, as text.
std::vector<std::string> attribute_values(LDAP* ld, LDAPMessage* entry, const std::string& attribute) {
    std::vector<std::string> out;
    Values values(ldap_get_values_len(ld, entry, attribute.c_str()));
    if (!values) return out;
    // Each value is copied with its length, so one holding NUL bytes keeps them; an absent
    // attribute gives an empty list.
    for (berval** v = values.get(); *v; ++v) out.emplace_back((*v)->bv_val, (*v)->bv_len);
    return out;
}

// Empty when libldap gives no DN; callers then skip the entry.
std::string entry_dn(LDAP* ld, LDAPMessage* entry) {
    LdapText dn(ldap_get_dn(ld, entry));
    return dn ? std::string(dn.get()) : std::string();
}

// The attribute list of a search, null-terminated, pointing into `names`.
std::vector<char*> attribute_list(const std::vector<std::string>& names) {
    std::vector<char*> list;
    for (const std::string& n : names) list.push_back(const_cast<char*>(n.c_str()));
    list.push_back(nullptr);
    return list;
}

// One escaped assertion value, or nothing when libldap refuses it.
std::optional<std::string> escaped_value(std::string_view value) {
    berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
    berval out{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &out) != 0 || !out.bv_val) return std::nullopt;
    std::string text(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return text;
}

// ---- searches ----

// A user found by one search, with the profiles gathered for it.
struct groupinfo_t {
    std::string name, dn, domain;
    StringList profiles;
};

using LdapGroupPool = std::vector<groupinfo_t>;

// A user counts as already present when name and domain match case-insensitively and the DN
// exactly; a new one starts with its own DN's components as profiles, so "cn=Ann,ou=Sales,dc=ex"
// gives cn=Ann, ou=Sales and dc=ex.
void user_insert(LdapGroupPool& pool, std::string_view name, const std::string& dn, const std::string& domain) {
    for (const groupinfo_t& g : pool)
        if (iequal(g.name, name) && g.dn == dn && iequal(g.domain, domain)) {
            putlog(QLOG_DEBUG | QLOG_SECURITY, "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]",
                   "user_insert", log_escape(name).c_str(), log_escape(dn).c_str(), log_escape(domain).c_str());
            return;
        }
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]", "user_insert",
           log_escape(name).c_str(), log_escape(dn).c_str(), log_escape(domain).c_str());
    pool.push_back(groupinfo_t{std::string(name), dn, domain, dn_components(dn)});
}

void group_insert(LdapGroupPool& pool, const std::string& member, const std::string& group_dn,
                  const std::string& domain) {
    putlog(QLOG_DEBUG | QLOG_SECURITY, "User: [%s] Groupname: [%s]", log_escape(member).c_str(),
           log_escape(group_dn).c_str());
    // Each component of the group DN becomes a profile of every pooled user whose DN or name
    // equals the member; a user not yet in the pool gets nothing, so groups are gathered after the
    // users.
    const StringList parts = dn_components(group_dn);
    for (groupinfo_t& g : pool) {
        if (!iequal(g.dn, member) && !iequal(g.name, member)) continue;
        // An empty domain on either side excludes no user.
        if (!domain.empty() && !g.domain.empty() && !iequal(g.domain, domain)) continue;
        for (const std::string& part : parts) {
            if (g.profiles.has(part)) continue;
            g.profiles.push_back(part);
            putlog(QLOG_DEBUG | QLOG_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
                   "group_insert", log_escape(part).c_str(), log_escape(g.name).c_str(),
                   log_escape(g.domain).c_str());
        }
    }
}

// The domain a member DN belongs to; false when it names another domain
// than the record's.
bool member_domain(const std::string& member, const LdapAuth& record, std::string& domain) {
    // With record domain "corp": "ann@corp" gives "corp", "ann@other" is refused, and a member
    // without '@' takes "corp"; a record with no domain takes NO_DOMAIN or any named domain.
    domain = record.domain.empty() ? NO_DOMAIN : record.domain;
    size_t at = member.find('@');
    if (at == std::string::npos) return true;
    std::string named = member.substr(at + 1);
    if (!record.domain.empty() && !iequal(named, record.domain)) return false;
    domain = named;
    return true;
}

// Users of the entries' login attribute values.
void users_of_entry(LDAP* ld, LDAPMessage* entry, const std::string& dn, const LdapAuth& record,
                    LdapGroupPool& pool) {
    for (const std::string& attribute : record.login_attributes)
        for (const std::string& value : attribute_values(ld, entry, attribute)) {
            // A value "ann@corp" is stored as user "ann" in domain "corp", and only when the
            // record names no domain or that one; a value without '@' takes the record's domain.
            size_t at = value.find('@');
            if (at == std::string::npos) {
                user_insert(pool, value, dn, record.domain.empty() ? NO_DOMAIN : record.domain);
                continue;
            }
            std::string domain = value.substr(at + 1);
            if (record.domain.empty() || iequal(record.domain, domain))
                user_insert(pool, std::string_view(value).substr(0, at), dn, domain);
        }
}

// Group DNs held in the user entry itself.
void groups_of_entry(LDAP* ld, LDAPMessage* entry, const std::string& dn, const LdapAuth& record,
                     LdapGroupPool& pool) {
    std::string domain;
    // Reached only when the record has no group filter: the group DNs come from the user's own
    // attributes rather than from a group search.
    if (!member_domain(dn, record, domain)) return;
    for (const std::string& attribute : record.group_attributes)
        for (const std::string& group : attribute_values(ld, entry, attribute)) {
            putlog(QLOG_DEBUG | QLOG_SECURITY, "searching for group info: %s", log_escape(group).c_str());
            group_insert(pool, dn, group, domain);
        }
}

timeval search_timeout() { return timeval{refresh_interval(), 0}; }

// Runs one subtree search; the result message, or null after logging.
Message subtree_search(LDAP* ld, const LdapAuth& record, const std::string& filter,
                       const std::vector<std::string>& attributes, int size_limit, const char* what) {
    std::vector<char*> list = attribute_list(attributes);
    timeval timeout = search_timeout();
    LDAPMessage* raw = nullptr;
    // The blocking search runs through offload, so a loop's other fibers go on meanwhile.
    const int rc = offload([&] {
        return ldap_search_ext_s(ld, record.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), list.data(), 0,
                                 nullptr, nullptr, &timeout, size_limit, &raw);
    });
    // The message is kept whatever rc says, so a search stopped at the size limit still hands back
    // the entries it found; that case is logged as a warning, other failures as errors.
    Message result(raw);
    if (rc != LDAP_SUCCESS)
        putlog(rc == LDAP_SIZELIMIT_EXCEEDED ? QLOG_SECURITY | QLOG_WARNING : QLOG_SECURITY | QLOG_ERROR,
               "[LDAP:%d:%s] %s search [%s] under [%s] pMsg is %s", rc, ldap_err2string(rc), what,
               log_escape(filter).c_str(), log_escape(record.base_dn).c_str(), result ? "set" : "null");
    return result;
}

void group_search(LDAP* ld, const LdapAuth& record, LdapGroupPool& pool) {
    putlog(QLOG_DEBUG | QLOG_SECURITY, "GROUP FILTER: %s", log_escape(record.group_filter).c_str());
    // Group searches use the record's size limit, or 1024 below 1, not the search limit that
    // single-user searches lower.
    const int limit = record.size_limit < 1 ? DEFAULT_SIZE_LIMIT : record.size_limit;
    Message result = subtree_search(ld, record, record.group_filter, record.group_attributes, limit, "group");
    if (!result) return;
    putlog(QLOG_DEBUG | QLOG_SECURITY, "group num_entries_returned: %d", ldap_count_entries(ld, result.get()));
    for (LDAPMessage* e = ldap_first_entry(ld, result.get()); e; e = ldap_next_entry(ld, e)) {
        const std::string group_dn = entry_dn(ld, e);
        if (group_dn.empty()) continue;
        for (const std::string& attribute : record.group_attributes)
            for (const std::string& member : attribute_values(ld, e, attribute)) {
                std::string domain;
                if (member_domain(member, record, domain)) group_insert(pool, member, group_dn, domain);
            }
    }
}

void commit_users(const LdapGroupPool& pool) {
    DN_CACHE_TABLE* cache = dn_cache();
    if (!cache) return;
    const time_t now = time(nullptr);
    // Each user is stamped with the same time, which expire() later compares; insert() replaces an
    // entry of the same name and DN.
    for (const groupinfo_t& g : pool) cache->insert(DnEntry{g.name, g.dn, g.domain, g.profiles, now});
}

// ---- connections ----

std::string server_uri(const LdapAuth& record) {
    const bool ldaps = record.use_ssl && !record.starttls;
    std::string host = record.server.find(':') != std::string::npos ? "[" + record.server + "]" : record.server;
    return std::string(ldaps ? "ldaps://" : "ldap://") + host + ":" + std::to_string(record.port);
}

bool tls_configure(LDAP* ld, const LdapAuth& record) {
    // The server certificate is demanded; a new client context (the 0) is made last so the options
    // just set take effect on this handle.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    const std::string& authorities = record.ca_file.empty() ? std::string(SYSTEM_TRUST_STORE) : record.ca_file;
    int fresh = 0;
    return ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
           ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, authorities.c_str()) == LDAP_OPT_SUCCESS &&
           ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) == LDAP_OPT_SUCCESS;
}

bool limits_configure(LDAP* ld, const LdapAuth& record) {
    // The library's own size limit wins when it is positive and below the record's: 500 against
    // 1024 gives 500, with a warning.
    int library_limit = 0;
    int limit = record.search_limit;
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &library_limit) == LDAP_OPT_SUCCESS && library_limit > 0 &&
        library_limit < limit) {
        putlog(QLOG_SECURITY | QLOG_WARNING, "[LDAP: max record query limit] supported: %d, server %s:%d",
               library_limit, log_escape(record.server).c_str(), record.port);
        limit = library_limit;
    }
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit);
    int seconds = refresh_interval();
    timeval timeout{seconds, 0};
    // A directory that does not answer must not hold a worker for ever.
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    // Only a refused time limit fails the handle; the other options are set without a check.
    if (ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &seconds) != LDAP_OPT_SUCCESS) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", -1,
               "option refused", log_escape(record.server).c_str(), record.port);
        return false;
    }
    return true;
}

// Failures worth a pause before the next bind attempt.
bool is_down(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR; }

// Failures a retry cannot change: the bind gives 0 at once.
bool fails_at_once(int rc) {
    return rc == LDAP_NO_SUCH_ATTRIBUTE || rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_INVALID_DN_SYNTAX ||
           rc == LDAP_INVALID_CREDENTIALS;
}

// A connection of the record bound with its own credentials.
LdapHandle search_connection(const LdapAuth& record) {
    // A pooled handle marked BOUND for the domain is preferred, else a new one is opened; either
    // way it is bound again with the record's credentials, and a failed bind drops and closes it.
    LdapHandle ld = ldap_section ? ldap_section->pool.Find(record.domain, LdapPool::BOUND) : LdapHandle();
    if (!ld) ld = get_simple_ld(record);
    if (ld && qrook_ldap_bind(ld.get(), record) != 1) ld.reset();
    return ld;
}

// ---- the refresh thread ----

std::atomic<bool> refresh_running{false};
// refresh_again asks the running thread for one more pass; refresh_running is true from
// refresh_start() until the thread gives up.
std::atomic<bool> refresh_again{false};
// Time of the last refresh started by the timer, at load or by update(); the timer waits
// cache_expiry() after it.
std::atomic<time_t> last_refresh{0};
// Set once by ldap_configure(); refresh_start() does nothing before.
std::atomic<bool> configured{false};

void* refresh_thread(void*) {
    for (;;) {
        // Cleared before the pass, so a request made during it is seen by the check after it.
        refresh_again = false;
        ldap_init_routine();
        if (refresh_again) continue;
        // After this store a refresh_start() starts its own thread; one that came just before saw
        // the flag still true and left, so the check below takes its pass back, unless the
        // exchange finds a new thread already holds it.
        refresh_running = false;
        // An edit that came between the check and the clear.
        if (!refresh_again || refresh_running.exchange(true)) break;
    }
    return nullptr;
}

// Starts the full refresh on its own thread; a refresh already running
// goes once more instead.
void refresh_start() {
    if (!configured) return;
    // Set before the exchange, so a thread already running sees the request at its next check.
    refresh_again = true;
    if (refresh_running.exchange(true)) return;
    if (thread_create_internal(refresh_thread, nullptr) < 0) {
        // On failure the flag is cleared so a later call can try again.
        refresh_running = false;
        putlog(QLOG_SECURITY | QLOG_ERROR, "ldap: the directory refresh could not be started");
    }
}

void ldap_timer(void*) {
    if (!ldap_section) return;
    DN_CACHE_TABLE* cache = dn_cache();
    if (!ldap_section->ldap_enabled()) {
        // While disabled, every pooled connection and cached user is dropped at each tick.
        ldap_section->pool.Clean(1);
        if (cache) cache->clear();
        return;
    }
    ldap_section->pool.Clean(0);
    const time_t now = time(nullptr);
    // With the default 600-second expiry and a 60-second tick, a refresh happens about every tenth
    // tick.
    if (now - last_refresh.load() < cache_expiry()) return;
    last_refresh = now;
    if (cache) {
        // Old entries go first and the miss counts are cleared, so names refused as exhausted are
        // searched again.
        cache->expire(cache_expiry(), now);
        cache->misses_clear();
    }
    refresh_start();
}

}  // namespace

// ---- records ----

LdapAuth::LdapAuth(std::string_view login, std::string_view password, std::string_view dn)
    : enabled(1), port(389), size_limit(1), bind_name(dn), bind_password(password), valid(true), search_limit(1) {
    // A user's own bind record: the bind name is the DN passed in, and the domain comes from the
    // login, "ann@corp" giving "corp".
    get_user_domain(login, domain);
}

LdapAuth::~LdapAuth() { wipe(bind_password); }

LdapAuth ldap_record_from_item(const Item& item) {
    LdapAuth r;
    const FieldVector& f = item.fields;
    // A short item is returned as default-constructed, without validation.
    if (f.size() < LF_COUNT) return r;
    r.enabled = f[LF_ENABLED].int_value;
    r.comment = f[LF_COMMENT].string_value;
    r.proxy_name = f[LF_PROXY_NAME].string_value;
    r.server = f[LF_SERVER].string_value;
    r.port = f[LF_PORT].int_value;
    r.use_ssl = f[LF_USE_SSL].int_value;
    r.size_limit = f[LF_SIZE_LIMIT].int_value < 1 ? DEFAULT_SIZE_LIMIT : f[LF_SIZE_LIMIT].int_value;
    // search_limit starts equal to size_limit; single-user searches lower it to 1.
    r.search_limit = r.size_limit;
    r.user_filter = f[LF_USER_FILTER].string_value;
    r.group_filter = f[LF_GROUP_FILTER].string_value;
    r.bind_dn = f[LF_BIND_DN].string_value;
    r.bind_name = r.bind_dn;
    r.base_dn = f[LF_BASE_DN].string_value;
    r.domain = f[LF_DOMAIN].string_value;
    // Names are trimmed and blank ones dropped, so a record with only blanks has no login
    // attribute and fails validation.
    for (const std::string& a : f[LF_LOGIN_ATTRIBUTES].string_list)
        if (!trim(a).empty()) r.login_attributes.emplace_back(trim(a));
    for (const std::string& a : f[LF_GROUP_ATTRIBUTES].string_list)
        if (!trim(a).empty()) r.group_attributes.emplace_back(trim(a));
    r.ca_file = f[LF_CA_FILE].string_value;
    r.starttls = f[LF_STARTTLS].int_value;
    const std::string& stored = f[LF_BIND_PASSWORD].string_value;
    // The password is decrypted only when both a bind DN and a stored value exist; a failed
    // decrypt sets none here.
    if (!r.bind_dn.empty() && !stored.empty()) {
        // Only who binds is logged, never the password in either form.
        if (std::optional<std::string> clear = config_secret_decrypt(stored)) {
            r.bind_password = std::move(*clear);
            wipe(*clear);
            putlog(QLOG_DEBUG | QLOG_SECURITY, "%s:Ldap section decrypted password successfully :%s", "pwd",
                   log_escape(r.bind_dn).c_str());
        } else {
            putlog(QLOG_SECURITY | QLOG_ERROR, "%s: failed to decrypt :%s", "pwd", log_escape(r.bind_dn).c_str());
        }
    }
    // Validity is decided once, against this proxy's host name, when the record is built.
    r.valid = ldap_record_validate(r, proxy_host_name());
    return r;
}

bool ldap_record_validate(const LdapAuth& r, const std::string& proxy_host) {
    if (!r.enabled || r.port <= 0 || r.base_dn.empty() || r.server.empty() || r.login_attributes.empty())
        return false;
    // An empty name excludes no proxy.
    if (!r.proxy_name.empty() && iequal(r.proxy_name, proxy_host)) return false;
    return !r.domain.empty();
}

// Returns the kind of login and its domain: "ann@corp" gives 1 and "corp", "CORP\ann" gives 2 and
// "CORP", a DN such as "cn=Ann,dc=corp" gives 3 and "dc=corp", anything else 0 and an empty
// domain.
int get_user_domain(std::string_view login, std::string& out) {
    out.clear();
    if (size_t at = login.find('@'); at != std::string_view::npos) {
        out = login.substr(at + 1);
        return 1;
    }
    if (size_t slash = login.find('\\'); slash != std::string_view::npos) {
        out = login.substr(0, slash);
        return 2;
    }
    if (login.find(',') != std::string_view::npos) {
        const std::string folded = lower(login);
        // Searched in a lowered copy; lowering keeps every position, so the offset also cuts the
        // original, keeping its case.
        if (size_t dc = folded.find("dc="); dc != std::string::npos) {
            out = login.substr(dc);
            return 3;
        }
    }
    // The general settings name no default domain.
    return 0;
}

std::string_view login_user_part(std::string_view login) {
    if (size_t at = login.find('@'); at != std::string_view::npos) return login.substr(0, at);
    if (size_t slash = login.find('\\'); slash != std::string_view::npos) return login.substr(slash + 1);
    return login;
}

// A login with a control character is refused before it reaches a filter or the miss table.
bool ldap_login_acceptable(std::string_view login) {
    if (login.empty()) return false;
    return std::none_of(login.begin(), login.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

StringList dn_components(std::string_view dn) {
    StringList out;
    size_t start = 0;
    bool escaped = false;
    // The loop runs one past the end so the last component is flushed. A backslash escapes the
    // next character, which then does not split, and stays in the text: "cn=Doe\, Ann,ou=Sales"
    // gives "cn=Doe\, Ann" and "ou=Sales". Repeated components are kept once.
    for (size_t i = 0; i <= dn.size(); ++i) {
        if (i < dn.size() && !escaped && dn[i] == '\\') {
            escaped = true;
            continue;
        }
        if (i == dn.size() || (!escaped && dn[i] == ',')) {
            std::string_view part = trim(dn.substr(start, i - start));
            if (!part.empty() && !out.has(part)) out.emplace_back(part);
            start = i + 1;
        }
        escaped = false;
    }
    return out;
}

std::string ldap_user_filter(const std::string& user_filter, const StringList& attributes,
                             const std::vector<std::string>& names) {
    std::string alternatives;
    for (const std::string& attribute : attributes) {
        // Without names each attribute only has to be present, as "(uid=*)".
        if (names.empty()) {
            alternatives += "(" + attribute + "=*)";
            continue;
        }
        for (const std::string& name : names) {
            std::optional<std::string> value = escaped_value(name);
            // One name libldap will not escape empties the whole filter, and the caller then skips
            // the search.
            if (!value) return {};
            alternatives += "(" + attribute + "=" + *value + ")";
        }
    }
    std::string_view clause = trim(user_filter);
    // A clause given with its own parentheses is unwrapped to its operator.
    if (clause.size() >= 2 && clause.front() == '(' && clause.back() == ')' && clause[1] == '&')
        clause = clause.substr(1, clause.size() - 2);
    if (clause.empty()) return "(|" + alternatives + ")";
    // The clause "(&(objectClass=person))" with attributes uid and mail and the name "ann" gives
    // "(&(objectClass=person)(|(uid=ann)(mail=ann)))"; an empty clause gives just the "(|...)"
    // part.
    return "(" + std::string(clause) + "(|" + alternatives + "))";
}

// ---- the DN cache ----

unsigned dn_cache_key(std::string_view name) {
    if (name.empty()) return 0;
    unsigned sum = 0;
    for (char ch : name) {
        // Letters are upper-cased so every case of a name lands in one bucket, as iequal() in
        // lookup() requires.
        const unsigned c = static_cast<unsigned>(toupper(static_cast<unsigned char>(ch)));
        sum += c * 20 + (c >> 4) + (c >> 2) + DN_CACHE_TABLE::BUCKETS;
    }
    return sum % DN_CACHE_TABLE::BUCKETS;
}

const DnEntry* DN_CACHE_TABLE::lookup(std::string_view login) const {
    std::string domain;
    const int kind = get_user_domain(login, domain);
    // Only '@' and backslash logins are split: "ann@corp" looks for the name "ann" in domain
    // "corp"; a plain "ann" takes the first entry named ann in any domain, and a DN login is
    // looked up whole.
    const bool qualified = kind == 1 || kind == 2;
    const std::string_view user = qualified ? login_user_part(login) : login;
    for (const DnEntry& e : buckets[dn_cache_key(user)]) {
        if (!iequal(e.name, user)) continue;
        if (qualified && !iequal(e.domain, domain)) continue;
        return &e;
    }
    return nullptr;
}

bool DN_CACHE_TABLE::find(std::string_view login, DnEntry& out) const {
    std::shared_lock hold(lock);
    const DnEntry* e = lookup(login);
    // The entry is copied out under the shared lock, so the caller keeps it after the lock goes.
    if (e) out = *e;
    return e != nullptr;
}

void DN_CACHE_TABLE::insert(DnEntry entry) {
    std::unique_lock hold(lock);
    std::list<DnEntry>& chain = buckets[dn_cache_key(entry.name)];
    // Same name and DN replaces the old entry, refreshing its profiles and time; the same name
    // under another DN stays beside it.
    chain.remove_if([&](const DnEntry& e) { return iequal(e.name, entry.name) && iequal(e.dn, entry.dn); });
    chain.push_back(std::move(entry));
}

bool DN_CACHE_TABLE::remove(std::string_view name) {
    std::unique_lock hold(lock);
    std::list<DnEntry>& chain = buckets[dn_cache_key(name)];
    // Removes only the first entry of that name, in whatever domain.
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (iequal(it->name, name)) {
            chain.erase(it);
            return true;
        }
    return false;
}

int DN_CACHE_TABLE::expire(int age, time_t now) {
    std::unique_lock hold(lock);
    int removed = 0;
    for (std::list<DnEntry>& chain : buckets)
        removed += static_cast<int>(chain.remove_if([&](const DnEntry& e) { return e.time <= now - age; }));
    return removed;
}

void DN_CACHE_TABLE::clear() {
    std::unique_lock hold(lock);
    for (std::list<DnEntry>& chain : buckets) chain.clear();
    misses.clear();
}

std::vector<DnEntry> DN_CACHE_TABLE::entries() const {
    std::shared_lock hold(lock);
    std::vector<DnEntry> out;
    // Copied under the shared lock so the page can be written without holding it.
    for (const std::list<DnEntry>& chain : buckets) out.insert(out.end(), chain.begin(), chain.end());
    return out;
}

bool DN_CACHE_TABLE::miss_exhausted(std::string_view login) const {
    std::shared_lock hold(lock);
    const std::string key = lower(login);
    for (const auto& [name, count] : misses)
        if (name == key) return count >= MISS_LIMIT;
    return false;
}

void DN_CACHE_TABLE::miss_count(std::string_view login) {
    std::unique_lock hold(lock);
    const std::string key = lower(login);
    for (auto& [name, count] : misses)
        if (name == key) {
            ++count;
            return;
        }
    // Many unknown names: forgetting them costs searches, never memory.
    if (misses.size() >= MISS_TABLE_MAX) misses.clear();
    misses.emplace_back(key, 1);
}

void DN_CACHE_TABLE::misses_clear() {
    std::unique_lock hold(lock);
    misses.clear();
}

void dn_cache_create() {
    // Created once; a second call keeps the existing table.
    if (global && !global->dn_cache) global->dn_cache = new DN_CACHE_TABLE();
}

// ---- the pool ----

void LdapHandleClose::operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }

void LdapPool::Add(LdapHandle ld, const std::string& domain, int mark) {
    if (!ld) return;
    std::lock_guard hold(lock);
    // At most max(MAXTHREADS, 1) handles are kept; the oldest is dropped, its handle closed as its
    // owner goes.
    if (static_cast<int>(connections.size()) >= std::max(MAXTHREADS, 1)) connections.pop_front();
    connections.push_back(Pooled{std::move(ld), time(nullptr), domain, mark});
}

LdapHandle LdapPool::Find(const std::string& domain, int lowest) {
    std::lock_guard hold(lock);
    putlog(QLOG_DEBUG | QLOG_SECURITY, "ldap: pool size: %d", static_cast<int>(connections.size()));
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        // Takes the first handle whose mark is at least `lowest` and whose domain agrees, an empty
        // domain on either side matching any; it leaves the pool, and the caller gives it back
        // with Add().
        if (it->mark < lowest) continue;
        if (!domain.empty() && !it->domain.empty() && !iequal(domain, it->domain)) continue;
        LdapHandle ld = std::move(it->ld);
        connections.erase(it);
        return ld;
    }
    return {};
}

void LdapPool::Clean(int all) {
    std::lock_guard hold(lock);
    const int before = static_cast<int>(connections.size());
    const time_t now = time(nullptr);
    int position = 0;
    connections.remove_if([&](const Pooled& p) {
        ++position;
        // all == 1 empties the pool; otherwise handles older than CLIENT_POOL_TIMEOUT go, and so
        // does every one beyond the first MAXTHREADS.
        return all == 1 || now - p.added > CLIENT_POOL_TIMEOUT || position > MAXTHREADS;
    });
    const int removed = before - static_cast<int>(connections.size());
    if (removed > 0) putlog(QLOG_SECURITY, "ldap: deleted %d out of %d connections", removed, before);
}

size_t LdapPool::size() const {
    std::lock_guard hold(lock);
    return connections.size();
}

// ---- directory work ----

namespace {

// A handle of the record's server, its options set (StartTLS done).
LdapHandle handle_open(const LdapAuth& record) {
    LDAP* raw = nullptr;
    const std::string uri = server_uri(record);
    // ldap_initialize only parses the URI; the server is first reached by StartTLS or the first
    // bind.
    if (ldap_initialize(&raw, uri.c_str()) != LDAP_SUCCESS || !raw) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ldap_init: [LDAP:%d:%s]", errno, strerror(errno));
        return {};
    }
    LdapHandle ld(raw);
    // StartTLS and the simple bind below rely on protocol version 3, set before anything else.
    int version = LDAP_VERSION3;
    if (ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", -1, "option refused",
               log_escape(record.server).c_str(), record.port);
        return {};
    }
    // Referrals would take credentials to servers nobody configured.
    ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (!limits_configure(raw, record)) return {};
    if (record.use_ssl) {
        if (!tls_configure(raw, record)) {
            putlog(QLOG_ERROR | QLOG_SECURITY, "ldap: TLS settings refused, server %s:%d",
                   log_escape(record.server).c_str(), record.port);
            return {};
        }
        // StartTLS runs after the TLS options, so the server certificate is checked against the
        // configured authorities.
        if (record.starttls) {
            int rc = ldap_start_tls_s(raw, nullptr, nullptr);
            if (rc != LDAP_SUCCESS) {
                putlog(QLOG_ERROR | QLOG_SECURITY, "[LDAP:%d:%s] StartTLS failed, server %s:%d", rc,
                       ldap_err2string(rc), log_escape(record.server).c_str(), record.port);
                return {};
            }
        }
    }
    return ld;
}

}  // namespace

// libldap's synchronous calls wait for the server inside the library: on
// a loop they run through offload, so the loop's other fibers go on.
LdapHandle get_simple_ld(const LdapAuth& record) {
    // The first handle reads libldap's configuration files; a TLS handle
    // loads its authorities, and StartTLS is a round trip and a handshake.
    return offload([&record] { return handle_open(record); });
}

int qrook_ldap_bind(LDAP* ld, const LdapAuth& who) {
    // Returns 1 when bound, 0 when the server refuses for good, -1 when three attempts end
    // otherwise: a server down all three times waits 3 seconds twice, then gives -1. Other
    // failures are retried without a pause.
    for (int attempt = 1; attempt <= BIND_ATTEMPTS; ++attempt) {
        const int rc = offload([ld, &who] {
            // The credentials point at the record's own password bytes, with no copy.
            berval credentials{static_cast<ber_len_t>(who.bind_password.size()),
                               const_cast<char*>(who.bind_password.data())};
            return ldap_sasl_bind_s(ld, who.bind_name.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                                    nullptr);
        });
        if (rc == LDAP_SUCCESS) return 1;
        putlog(QLOG_SECURITY | QLOG_WARNING, "LDAP: bind failed user:%s attempt:%d [%d:%s]",
               log_escape(who.bind_name).c_str(), attempt, rc, ldap_err2string(rc));
        if (fails_at_once(rc)) return 0;
        // In a fiber the pause parks it: the loop's other fibers go on.
        if (is_down(rc) && attempt < BIND_ATTEMPTS) io_sleep_until(io_deadline_ms(BIND_RETRY_SECONDS * 1000LL));
    }
    return -1;
}

namespace {

// Binds the user on `ld`, logs the outcome and pools or closes the handle.
int user_bind_settle(LdapHandle ld, const LdapAuth& user, const std::string& pool_domain) {
    const int result = qrook_ldap_bind(ld.get(), user);
    if (result == 1)
        putlog(QLOG_DEBUG | QLOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded",
               log_escape(user.bind_name).c_str());
    else if (result == 0)
        putlog(QLOG_ERROR | QLOG_SECURITY, "LDAP: authentication %s: user[%s]", "failed",
               log_escape(user.bind_name).c_str());
    // A handle is pooled after a definite answer, marked BOUND on success and FAILED after a
    // refusal; on -1 it is closed as `ld` goes.
    if (result >= 0 && ldap_section)
        ldap_section->pool.Add(std::move(ld), pool_domain, result == 1 ? LdapPool::BOUND : LdapPool::FAILED);
    return result;
}

const char* shown(const std::string& s) { return s.empty() ? NO_DOMAIN : s.c_str(); }

}  // namespace

int do_ldap_auth(const LdapAuth& user) {
    if (!ldap_section) return -1;
    // Without a name or a password a simple bind is anonymous: never a log-in.
    if (user.bind_name.empty()) return -1;
    // An empty password counts as a failed log-in without contacting any server.
    if (user.bind_password.empty()) return 0;
    // A pooled handle of the user's domain is tried first and its answer, -1 included, is final.
    if (LdapHandle ld = ldap_section->pool.Find(user.domain, LdapPool::FAILED))
        return user_bind_settle(std::move(ld), user, user.domain);
    putlog(QLOG_ADVICE, "LDAP: pool miss user domain [%s]", log_escape(user.domain).c_str());
    for (const LdapAuth& record : ldap_section->valid_records()) {
        putlog(QLOG_DEBUG | QLOG_SECURITY,
               "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]", shown(user.domain),
               shown(record.domain), shown(user.base_dn), shown(record.base_dn));
        // A record is skipped when both base DNs are set and differ, or when the user names a
        // domain the record does not have.
        if (!user.base_dn.empty() && !record.base_dn.empty() && !iequal(user.base_dn, record.base_dn)) continue;
        if (!user.domain.empty() && !iequal(user.domain, record.domain)) continue;
        LdapHandle ld = get_simple_ld(record);
        if (!ld) continue;
        const int result = user_bind_settle(std::move(ld), user, record.domain);
        // 0 or 1 ends the search; -1 tries the next record.
        if (result >= 0) return result;
    }
    return -1;
}

int qrook_ldap_to_cache(LDAP* ld, const LdapAuth& record) {
    if (record.login_attributes.empty()) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
        // -11 marks a record with no login attribute or no handle.
        return -11;
    }
    if (!ld) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "Error %s ", "in obtaining Ldap Pointer to proceed");
        return -11;
    }
    const std::string filter = ldap_user_filter(record.user_filter, record.login_attributes, record.search_names);
    // An empty filter means a name could not be escaped; nothing is searched and 0 is returned.
    if (filter.empty()) return 0;
    putlog(QLOG_DEBUG | QLOG_SECURITY, "bind_filter: [%s]", log_escape(filter).c_str());
    // Login attributes first, then group attributes, so one search returns both the names and the
    // groups held in each entry.
    std::vector<std::string> attributes(record.login_attributes.begin(), record.login_attributes.end());
    attributes.insert(attributes.end(), record.group_attributes.begin(), record.group_attributes.end());
    for (size_t i = 0; i < attributes.size(); ++i)
        putlog(QLOG_DEBUG | QLOG_SECURITY, "user search Requested Attributes: %d# %s", static_cast<int>(i),
               log_escape(attributes[i]).c_str());
    Message result = subtree_search(ld, record, filter, attributes, record.search_limit, "user");
    if (!result) return 0;
    const int found = ldap_count_entries(ld, result.get());
    putlog(QLOG_DEBUG | QLOG_SECURITY, "user search returned %d matching entries", found);
    LdapGroupPool pool;
    for (LDAPMessage* e = ldap_first_entry(ld, result.get()); e; e = ldap_next_entry(ld, e)) {
        const std::string dn = entry_dn(ld, e);
        if (dn.empty()) continue;
        users_of_entry(ld, e, dn, record, pool);
        if (record.group_filter.empty()) groups_of_entry(ld, e, dn, record, pool);
    }
    putlog(QLOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", found, static_cast<int>(pool.size()));
    // The group search runs after every user entry is pooled, since group_insert only gives
    // profiles to users already there.
    if (!record.group_filter.empty()) group_search(ld, record, pool);
    commit_users(pool);
    // A negative count, libldap's error, is returned as 0.
    return std::max(found, 0);
}

namespace {

// Searches the directories for one login: the entries found, 0 when the
// searches found none, -1 when no directory could be searched.
int re_check_dn_cache(const std::string& login) {
    if (!ldap_section) return -1;
    std::string domain;
    get_user_domain(login, domain);
    int result = -1;
    for (const LdapAuth& record : ldap_section->valid_records()) {
        // A login that names a domain searches only the records of that domain.
        if (!domain.empty() && !iequal(domain, record.domain)) continue;
        LdapHandle ld = search_connection(record);
        if (!ld) continue;
        LdapAuth single = record;
        // One entry at most, looked up under the full login and, when it differs, its user part:
        // "ann@corp" searches "ann@corp" and "ann".
        single.search_limit = 1;
        single.search_names = {login};
        const std::string user(login_user_part(login));
        if (!user.empty() && user != login) single.search_names.push_back(user);
        const int found = qrook_ldap_to_cache(ld.get(), single);
        // The handle goes back to the pool, bound with the record's credentials, whatever the
        // search found.
        ldap_section->pool.Add(std::move(ld), record.domain, LdapPool::BOUND);
        if (found >= 1) return found;
        // 0 is kept only when some directory answered with nothing; -1 stays when none could be
        // searched.
        if (found == 0) result = 0;
    }
    return result;
}

}  // namespace

int check_dn_cache(const std::string& login, DnEntry& out) {
    DN_CACHE_TABLE* cache = dn_cache();
    if (!cache) return -1;
    if (cache->find(login, out)) return 0;
    // Control characters and names already missed MISS_LIMIT times are refused without a search,
    // until the timer refresh clears the counts.
    if (!ldap_login_acceptable(login) || cache->miss_exhausted(login)) return -1;
    const int result = re_check_dn_cache(login);
    // The search fills the cache, so the login is looked up again; found entries that still do not
    // match it count as a miss.
    if (result >= 1 && cache->find(login, out)) return 0;
    cache->miss_count(login);
    // Found entries that do not match give -1, a search with no result 0.
    return result >= 1 ? -1 : result;
}

void ldap_init_routine() {
    if (!ldap_section) return;
    // A full refresh: no search names, so each login attribute only has to be present, up to the
    // record's search limit.
    for (const LdapAuth& record : ldap_section->valid_records()) {
        LdapHandle ld = search_connection(record);
        if (!ld) continue;
        qrook_ldap_to_cache(ld.get(), record);
        ldap_section->pool.Add(std::move(ld), record.domain, LdapPool::BOUND);
    }
}

int ldap_configure(void*, void*) {
    // configured.exchange lets this run once, and must come before refresh_start(), which does
    // nothing until it is set.
    if (!ldap_section || configured.exchange(true)) return 0;
    if (global && global->timers) timers_add(global->timers, refresh_interval(), 1, ldap_timer, nullptr);
    // The first timer-driven refresh waits a full cache_expiry() after load.
    last_refresh = time(nullptr);
    if (ldap_section->ldap_enabled()) refresh_start();
    return 0;
}

// ---- the section ----

LdapSection::LdapSection() : Section("ldap", SECTION_LOCK_RW) {
    ldap_section = this;
    hooks.Add(ldap_configure, HOOK_CONFIG_LOADED);
    update();
}

void LdapSection::update() {
    // New records make the cached users and pooled handles stale, so both are dropped before the
    // records are rebuilt.
    if (DN_CACHE_TABLE* cache = dn_cache()) cache->clear();
    pool.Clean(1);
    last_refresh = time(nullptr);
    records.clear();
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) records.push_back(ldap_record_from_item(item));
    // The refresh reads the records under the read lock, once the writer
    // that called this is done.
    if (globals.size() > 0 && globals[0].int_value == 1) refresh_start();
}

bool LdapSection::validate(const SectionStage& stage, std::string& error) const {
    // Only the field count is checked; a record that fails ldap_record_validate() is kept and
    // marked invalid.
    for (const auto& items : stage.items)
        for (const Item& item : items)
            if (item.fields.size() < LF_COUNT) {
                error = "ldap: directory " + std::to_string(item.id_get()) + " lacks fields";
                return false;
            }
    return true;
}

bool LdapSection::ldap_enabled() const {
    SectionReadLock hold(*this);
    return globals.size() > 0 && globals[0].int_value == 1;
}

std::vector<LdapAuth> LdapSection::valid_records() const {
    SectionReadLock hold(*this);
    std::vector<LdapAuth> out;
    // Copies leave the lock behind, so slow directory work never holds it; each copy wipes its
    // password when it goes.
    for (const LdapAuth& r : records)
        if (r.valid) out.push_back(r);
    return out;
}

// ---- the access section's calls ----

int set_connection_dn(const std::string& login, CONNECTION_T* connection, DnEntry* found) {
    // Cleared first so a failed lookup leaves no DN or groups from an earlier one.
    connection->user_dn.clear();
    connection->user_groups.clear();
    if (!ldap_section || !ldap_section->ldap_enabled() || login.empty()) return -1;
    DnEntry entry;
    const int result = check_dn_cache(login, entry);
    if (result < 0) {
        putlog(QLOG_SECURITY | QLOG_WARNING, "LDAP: [IP:%s] DN not found for user %s", connection->ip.c_str(),
               log_escape(login).c_str());
        return -1;
    }
    connection->user_dn = entry.dn;
    connection->user_groups = entry.profiles;
    if (found && !entry.dn.empty()) *found = entry;
    // The DN's component count: "cn=Ann,ou=Sales,dc=ex" gives 3; a cached entry with an empty DN
    // gives 0.
    return static_cast<int>(dn_components(entry.dn).size());
}

int auth_ldap(const std::string& login, const std::string& password, CONNECTION_T* connection) {
    if (!ldap_section || !ldap_section->ldap_enabled()) return -1;
    // Binds as the DN set_connection_dn() stored on the connection, with the domain taken from the
    // login.
    LdapAuth user(login, password, connection->user_dn);
    // A plain login binds where its cache entry was found.
    DnEntry entry;
    if (user.domain.empty() && dn_cache() && dn_cache()->find(login, entry) && entry.domain != NO_DOMAIN)
        user.domain = entry.domain;
    const int result = do_ldap_auth(user);
    putlog(result < 1 ? QLOG_SECURITY | QLOG_WARNING : QLOG_SECURITY, "LDAP: %s", qrook_ldaperror(result));
    return result;
}

const char* qrook_ldaperror(int result) {
    switch (result) {
        case 0: return "Authentication failed";
        case 1: return "Authentication successful";
        case -1: return "Authentication could not be performed";
        default: return "OK";
    }
}

void update_dn_cache(const std::string& login) {
    // Only the first entry with the login's user part is removed, whatever its domain.
    if (DN_CACHE_TABLE* cache = dn_cache()) cache->remove(login_user_part(login));
}

void interface_page_sendldap(std::string& buffer) {
    DN_CACHE_TABLE* cache = dn_cache();
    if (!cache) return;
    for (const DnEntry& e : cache->entries()) {
        buffer += log_escape(e.name) + "\t" + log_escape(e.dn);
        if (!e.profiles.empty()) {
            std::string joined;
            for (const std::string& p : e.profiles) joined += (joined.empty() ? "" : ",") + p;
            // Profiles are joined by commas and cut to 4095 characters before escaping; each line
            // holds name, DN and profiles, tab-separated.
            buffer += "\t" + log_escape(joined.substr(0, PROFILES_TEXT_MAX));
        }
        buffer += "\n";
    }
}
