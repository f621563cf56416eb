// Access rules: matching a client against the allow and deny lists, applying
// the matching rule's rights, bypasses, profiles and statistics to the
// connection, and the stage-7 processor that refuses or challenges clients.
//
// Credential verification (Basic, NTLM, Negotiate against the password
// cache, PAM or LDAP) is not part of this module yet: a request that
// carries credentials is judged as one without them, so a rule that
// demands a log-in answers with its challenge and never lets it through.
#include "access.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <shared_mutex>

#include "http_header.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "modules.h"
#include "request.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "stats.h"


AccessSection* access_section = nullptr;

namespace {

// Item fields of an access rule, by position in the section file.
enum AccessField {
    AF_ENABLED = 0,
    AF_COMMENT = 1,
    AF_TRACE = 2,
    AF_GROUPS = 3,
    AF_INTERFACES = 4,
    AF_CLIENT_IP = 5,
    AF_AUTHENTICATE = 6,
    AF_USERNAME = 7,
    AF_PASSWORD = 8,
    AF_ACCESS = 9,
    AF_BYPASS = 10,
    AF_INTERFACE_USER = 11,
    AF_INTERFACE_PASSWORD = 12,
    AF_ADD_PROFILES = 13,
    AF_COUNT = 14,
};
// Global fields.
enum { AG_ALLOW_FIRST = 0, AG_NTLM_ENABLED = 1 };
// Subsections.
enum { AS_ALLOW = 0, AS_DENY = 1 };

constexpr size_t USERNAME_MAX = 511;
constexpr size_t REALM_MAX = 255;

// The profile-list rule every section uses, applied to directory groups.
bool groups_match(const StringList& connection_list, const StringList& rule_list) {
    if (rule_list.empty()) return true;
    if (connection_list.empty()) return false;
    bool negation = false;
    for (const std::string& entry : rule_list) {
        bool negated = !entry.empty() && entry[0] == '!';
        std::string_view name = negated ? std::string_view(entry).substr(1) : std::string_view(entry);
        negation = negation || negated;
        for (const std::string& have : connection_list)
            if (have == name) return !negated;
    }
    return negation;
}

// Trusted downstream proxies; set when the general section loads.
std::shared_mutex trusted_lock;
IpRangeList trusted_ranges;

std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool address_parses(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Digits only, as a port number; -1 otherwise.
int port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// One "address:port" entry of a rule against the local endpoint.
bool interface_matches(const std::string& entry, const CONNECTION_T* connection) {
    if (entry == "*:*") return true;
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return false;
    std::string_view port = std::string_view(entry).substr(colon + 1);
    if (port != "*" && port_number(port) != connection->port) return false;
    std::string_view address = std::string_view(entry).substr(0, colon);
    return address == "*" || address == connection->interface;
}

bool interfaces_match(const StringList& entries, const CONNECTION_T* connection) {
    if (entries.empty()) return true;
    for (const std::string& entry : entries)
        if (interface_matches(entry, connection)) return true;
    return false;
}

// Bit mask of the choices selected by default in a choice field.
uint32_t default_mask(const Field& field) {
    uint32_t mask = 0;
    for (size_t i = 0; i < field.choices.size(); ++i)
        if (field.choices[i].selected) mask |= 1u << (i % 32);
    return mask;
}

StringList profile_names(const std::string& text) {
    StringList names;
    for (const std::string& element : StringList(text, ",")) {
        std::string_view name = trim(element);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

std::unique_ptr<qr_regex_t> username_compile(const std::string& username) {
    return reg_compile(username, QR_REG_ICASE | QR_REG_NOSUB);
}

std::unique_ptr<Access> access_from_item(const Item& item) {
    auto rule = std::make_unique<Access>();
    const FieldVector& f = item.fields;
    rule->enabled = f[AF_ENABLED].int_value != 0;
    rule->comment = f[AF_COMMENT].string_value;
    rule->trace = f[AF_TRACE].int_value != 0;
    rule->groups = f[AF_GROUPS].string_list;
    rule->interfaces = f[AF_INTERFACES].string_list;
    rule->client_ip = f[AF_CLIENT_IP].ip_ranges;
    rule->authenticate = f[AF_AUTHENTICATE].int_value != 0;
    rule->username = f[AF_USERNAME].string_value;
    rule->password = f[AF_PASSWORD].string_value;
    rule->access = static_cast<uint32_t>(f[AF_ACCESS].int_value);
    rule->bypass = static_cast<uint32_t>(f[AF_BYPASS].int_value);
    rule->interface_user = f[AF_INTERFACE_USER].string_value;
    rule->interface_password = f[AF_INTERFACE_PASSWORD].string_value;
    rule->add_profiles = profile_names(f[AF_ADD_PROFILES].string_value);
    if (rule->authenticate && !rule->username.empty()) rule->username_pattern = username_compile(rule->username);
    return rule;
}

// A rule's user and password conditions (steps 4 and 5 of a match).
bool credentials_match(const Access& rule, const CONNECTION_T* connection, const std::string* user,
                       const std::string* password) {
    if (rule.authenticate) {
        const std::string* subject = !connection->auth_user.empty() ? &connection->auth_user : user;
        if (rule.username_pattern) {
            if (!subject) return true;  // the user is not known yet: a challenge follows
            if (reg_exec(rule.username_pattern.get(), *subject) != 0) return false;
        }
        if (subject) return groups_match(connection->user_groups, rule.groups);
        return true;
    }
    if (rule.username.empty()) {
        if (user) return false;
    } else if (user && *user != rule.username) {
        return false;
    }
    if (!rule.password.empty() && password && *password != rule.password) return false;
    return true;
}

std::string client_identity(const std::string& user, const std::string& address) {
    std::string identity = user + "@" + address;
    if (identity.size() > USERNAME_MAX) identity.resize(USERNAME_MAX);
    return identity;
}

void statistics_swap(CONNECTION_T* connection, Stats* next) {
    // The same record again (every request of a kept-alive client): nothing
    // to swap, and dropping the only reference first would free it.
    if (connection->atom == next) return;
    pthread_mutex_lock(&atomlock);
    if (connection->atom && connection->atom->Delete()) delete connection->atom;
    connection->atom = next;
    if (next) next->New();
    pthread_mutex_unlock(&atomlock);
}

void variables_refusal(CONNECTION_T* connection, const std::string& filter, const std::string& reason) {
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = filter;
    connection->variables["REASON"] = reason;
}

// The log entry of a client no rule admits.
void entry_refused(CONNECTION_T* connection) {
    LogEntry& entry = connection->entry;
    entry.set_cachecode(CC_TCP_DENIED);
    entry.set_peercode(PC_DIRECT);
    entry.peer = "quillrook";
    entry.status = 403;
    entry.filter = "access-section";
    entry.reason = "access policy restrictions";
}

// The proxy's own host name, the realm of its challenges.
std::string proxy_realm() {
    std::string realm = proxyhost;
    if (realm.empty()) {
        auto general = Section::map.find("general");
        if (general != Section::map.end()) {
            SectionReadLock hold(*general->second);
            for (const Field& field : general->second->globals)
                if (field.name == "proxy_hostname") realm = field.string_value;
        }
    }
    if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
    return realm;
}

// The request's credentials header: Authorization for an origin-form
// request addressed to the proxy itself, Proxy-Authorization otherwise.
const std::string* credentials_header(const HEADER& request, const std::string& realm) {
    if (request.type == HT_ORIGIN) {
        if (request.authorization.empty()) return nullptr;
        if (!request.host_header.empty() && !iequals(request.host_header, realm)) return nullptr;
        if (!request.host.empty() && !iequals(request.host, realm)) return nullptr;
        return &request.authorization;
    }
    return request.proxy_authorization.empty() ? nullptr : &request.proxy_authorization;
}

// Seam of credential verification. No scheme is verified yet: the
// credentials are only noted, and the request is then judged as one
// without them, so a rule that demands a log-in answers with its challenge.
void credentials_not_verified(const CONNECTION_T* connection, std::string_view scheme) {
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] authentication not available: %s credentials not verified",
           connection->ip.c_str(), log_escape(scheme).c_str());
}

// Records the scheme of a credentials value; false when it has none.
bool credentials_scheme(CONNECTION_T* connection, const std::string& value, std::string_view& scheme) {
    size_t blank = value.find(' ');
    if (blank == std::string::npos) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] invalid authorization header", connection->ip.c_str());
        return false;
    }
    scheme = std::string_view(value).substr(0, blank);
    if (scheme.size() < 10) {
        if (scheme == "Basic") connection->auth_scheme = 0;
        else if (scheme == "NTLM") connection->auth_scheme = 1;
        else if (scheme == "Negotiate") connection->auth_scheme = 2;
    }
    return true;
}

void response_replace(CONNECTION_T* connection, std::unique_ptr<HEADER> response) {
    connection->response = std::move(response);
}

// Judges the request as one without credentials: refusal page, admission,
// or the challenge of a rule that wants a log-in.
int without_credentials(CONNECTION_T* connection, const std::string& realm) {
    if (!access_section->check_and_setup(connection)) {
        access_block(connection);
        // the page set its own log fields; the request stays refused
        entry_refused(connection);
        return 1;
    }
    statincr_ipaddresses(connection->atom, access_client_address(connection));
    if (!(connection->conn_flags & CF_AUTH_PENDING)) {
        unset_access_error_code(connection);
        return 0;
    }
    const bool origin_form = connection->request->type == HT_ORIGIN;
    set_access_error_code(connection, origin_form ? ACCESS_WWW_AUTH_REQUIRED : ACCESS_PROXY_AUTH_REQUIRED);
    response_replace(connection, auth_header(origin_form, access_section->is_ntlm_enabled(), realm));
    connection->keepalive_client = (connection->request->flags & HDR_AUTH) ? 1 : 0;
    return 1;
}

}  // namespace

// ---- statistics references ----

StatsRef::StatsRef() : stats_(new Stats()) { userstats_init(stats_); }

StatsRef::~StatsRef() {
    pthread_mutex_lock(&atomlock);
    bool last = stats_->Delete();
    pthread_mutex_unlock(&atomlock);
    if (last) delete stats_;
}

void access_atom_release(CONNECTION_T* connection) { statistics_swap(connection, nullptr); }

// ---- trusted downstream proxies ----

bool trusted_downstream(const std::string& ip) {
    std::shared_lock hold(trusted_lock);
    // an empty list trusts nobody (IpRangeList::has would take everyone)
    if (trusted_ranges.empty() || !address_parses(ip)) return false;
    return trusted_ranges.has(ip);
}

void trusted_downstream_set(const IpRangeList& ranges) {
    std::unique_lock hold(trusted_lock);
    trusted_ranges = ranges;
}

std::string access_client_address(const CONNECTION_T* connection) {
    if (!connection->request || connection->request->x_forwarded_for.empty() ||
        !trusted_downstream(connection->ip))
        return connection->ip;
    // the trusted proxy appended the address it saw last
    const std::string& forwarded = connection->request->x_forwarded_for;
    size_t comma = forwarded.rfind(',');
    std::string_view last = comma == std::string::npos ? std::string_view(forwarded)
                                                        : std::string_view(forwarded).substr(comma + 1);
    return std::string(trim(last));
}

// ---- the section ----

AccessSection::AccessSection() : Section("access", SECTION_LOCK_RW) {
    access_section = this;
    processors.Add(access_auth, STAGE_AUTHENTICATION);
    update();
}

void AccessSection::update() {
    allow_first = globals.size() > AG_ALLOW_FIRST ? globals[AG_ALLOW_FIRST].int_value != 0 : true;
    allow_rules.clear();
    deny_rules.clear();
    if (subsections.size() > AS_ALLOW)
        for (const Item& item : subsections[AS_ALLOW].items) allow_rules.push_back(access_from_item(item));
    if (subsections.size() > AS_DENY)
        for (const Item& item : subsections[AS_DENY].items) deny_rules.push_back(access_from_item(item));
    // A client let through by the deny-first order gets the rights of a new
    // rule, never the web interface, bypass or URL commands unasked.
    if (!default_record) {
        default_record = std::make_unique<Access>();
        if (!subsections.empty() && subsections[AS_ALLOW].templ.size() > AF_BYPASS) {
            default_record->access = default_mask(subsections[AS_ALLOW].templ[AF_ACCESS]);
            default_record->bypass = default_mask(subsections[AS_ALLOW].templ[AF_BYPASS]);
        }
    }
}

bool AccessSection::validate(const SectionStage& stage, std::string& error) const {
    for (const auto& items : stage.items)
        for (const Item& item : items) {
            const FieldVector& f = item.fields;
            if (f.size() < AF_COUNT) {
                error = "access: rule " + std::to_string(item.id_get()) + " lacks fields";
                return false;
            }
            if (f[AF_AUTHENTICATE].int_value && !f[AF_USERNAME].string_value.empty() &&
                !username_compile(f[AF_USERNAME].string_value)) {
                error = "access: user name pattern \"" + f[AF_USERNAME].string_value + "\" does not compile";
                return false;
            }
        }
    return true;
}

bool AccessSection::is_ntlm_enabled() const {
    SectionReadLock hold(*this);
    return globals.size() > AG_NTLM_ENABLED && globals[AG_NTLM_ENABLED].int_value != 0;
}

const Access* AccessSection::scan(const std::vector<std::unique_ptr<Access>>& rules, CONNECTION_T* connection,
                                  const std::string& address, const std::string* user,
                                  const std::string* password) const {
    for (const auto& rule : rules) {
        if (!rule->enabled) continue;
        if (!interfaces_match(rule->interfaces, connection)) continue;
        if (!rule->client_ip.empty()) {
            if (!address_parses(address)) {
                putlog(QLOG_SECURITY | QLOG_ERROR, "%s malformatted: %s",
                       address == connection->ip ? "connection ip" : "xforwardedfor",
                       log_escape(address).c_str());
                return nullptr;
            }
            if (!rule->client_ip.has(address)) continue;
        }
        if (!credentials_match(*rule, connection, user, password)) continue;
        return rule.get();
    }
    return nullptr;
}

const Access* AccessSection::check(CONNECTION_T* connection, const std::string* user,
                                   const std::string* password) const {
    const std::string address = access_client_address(connection);
    if (allow_first) {
        const Access* candidate = scan(allow_rules, connection, address, user, password);
        if (!candidate || scan(deny_rules, connection, address, user, password)) return nullptr;
        return candidate;
    }
    if (!scan(deny_rules, connection, address, user, password)) return default_record.get();
    return scan(allow_rules, connection, address, user, password);
}

void AccessSection::setup(CONNECTION_T* connection, const Access& record) const {
    if (record.authenticate || (!record.username.empty() && !record.password.empty()))
        connection->conn_flags |= CF_AUTH_PENDING;
    else
        connection->username = client_identity("anonymous", access_client_address(connection));
    connection->profiles.clear();
    for (const std::string& name : record.add_profiles) {
        if (connection->profiles.has(name)) continue;
        connection->profiles.push_back(name);
        if (record.trace)
            putlog(QLOG_PROFILE, "%s: %s Profile: %s", "Access Restrictions", "Added", name.c_str());
    }
    connection->bypass |= record.bypass;
    connection->access_flags = record.access;
    connection->interface_user = record.interface_user;
    connection->interface_password = record.interface_password;
    statistics_swap(connection, record.atom.get());
}

bool AccessSection::check_and_setup(CONNECTION_T* connection) {
    {
        SectionReadLock hold(*this);
        if (const Access* record = check(connection)) {
            setup(connection, *record);
            return true;
        }
    }
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] access policy has refused connection on port %d",
           connection->ip.c_str(), connection->port);
    variables_refusal(connection, "access-section", "access policy restrictions");
    entry_refused(connection);
    return false;
}

// ---- error codes and the processor ----

void set_access_error_code(CONNECTION_T* connection, int code) {
    struct Text {
        const char* variable;
        int status;
        const char* reason;
    };
    static const Text texts[] = {
        {"Access Policy Denied", 403, "Unspecified"},
        {"Access Policy Denied", 403, "Access Policy Denied"},
        {"Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {"WWW Authentication Required", 401, "WWW Authentication Required"},
        {"unacceptable credential length", 401, "unacceptable credential length"},
        {"negative in password cache", 403, "negative in password cache"},
        {"Invalid LSA Auth", 403, "Invalid LSA Auth"},
        {"Invalid LDAP Auth", 403, "Invalid LDAP Auth"},
        {"Invalid SSO Auth", 403, "Invalid SSO Auth"},
    };
    const Text& text = code >= ACCESS_POLICY_DENIED && code <= ACCESS_INVALID_SSO ? texts[code] : texts[0];
    variables_refusal(connection, "access-restrictions", text.variable);
    LogEntry& entry = connection->entry;
    entry.filter = "access-restrictions";
    entry.set_cachecode(CC_TCP_DENIED);
    entry.set_peercode(PC_DIRECT);
    entry.peer = "quillrook";
    entry.mime = "-";
    entry.status = text.status;
    entry.reason = text.reason;
}

void unset_access_error_code(CONNECTION_T* connection) {
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    LogEntry& entry = connection->entry;
    entry.set_cachecode(CC_UNSPECIFIED);
    entry.set_peercode(PC_NONE);
    entry.peer = "-";
    entry.mime = "-";
    entry.status = 200;
    entry.filter = "-";
    entry.reason = "-";
}

void access_block(CONNECTION_T* connection) {
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] Access Denied by Access Restrictions", connection->ip.c_str());
    send_template(connection, "noaccess", 200);
}

int access_auth(CONNECTION_T* connection, Filebuf*) {
    if (!access_section || !connection->request) return 0;
    const std::string realm = proxy_realm();
    const std::string* credentials = credentials_header(*connection->request, realm);
    std::string_view scheme;
    if (credentials && credentials_scheme(connection, *credentials, scheme))
        credentials_not_verified(connection, scheme);
    return without_credentials(connection, realm);
}

// ---- the proxy's own credentials towards an upstream proxy ----

namespace {

std::string base64_encode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned char in[3] = {0, 0, 0};
        int n = static_cast<int>(std::min<size_t>(3, text.size() - i));
        for (int k = 0; k < n; ++k) in[k] = static_cast<unsigned char>(text[i + k]);
        char quantum[4];
        encodeblock(in, quantum, n);
        out.append(quantum, 4);
    }
    return out;
}

// The upstream keeps the connection after its challenge.
bool upstream_kept(const CONNECTION_T* c) {
    const HEADER& r = *c->response;
    if (!c->server || c->server->closed || r.keep_alive == 0) return false;
    if (!(r.flags & HDR_CONTENT_LENGTH) && !r.chunked) return false;
    return r.keep_alive == 1 || r.proxy_keep_alive == 1 || (r.version == 2 && r.proxy_keep_alive != 0);
}

}  // namespace

int proxy_authenticate(CONNECTION_T* connection) {
    if (!connection->response || connection->response->proxy_authenticate.empty()) return 0;
    const std::string& challenge = connection->response->proxy_authenticate;
    if (challenge.compare(0, 4, "NTLM") == 0) {
        putlog(QLOG_ADVICE, "[IP:%s] got NTLM header", connection->ip.c_str());
        return send_ntlm_response(connection);
    }
    if (strncasecmp(challenge.c_str(), "Basic", 5) == 0) return send_basic_response(connection);
    return 0;
}

int send_basic_response(CONNECTION_T* connection) {
    CONNECTION_T* c = connection;
    // The challenge's body is read here and goes nowhere; a failure to read
    // it only means the upstream connection cannot carry the retry.
    const uint32_t flags = c->flags;
    const int keepalive_client = c->keepalive_client;
    http_transfer_discard(c, SIDE_SERVER_TO_CLIENT);
    bool kept = upstream_kept(c) && !(c->flags & RF_FAILED);
    c->flags = flags;
    c->keepalive_client = keepalive_client;
    if (!kept && !upstream_reopen(c)) return 0;

    c->forward_authorization = "Basic " + base64_encode(c->forward_user + ":" + c->forward_password);
    std::string head;
    HeaderSendContext ctx = header_send_context(*c);
    bool built = header_build(head, *c->request, ctx, HS_PROXY);
    c->forward_authorization.clear();
    c->response.reset();
    if (!built) return 0;
    c->server->Write(head.data(), static_cast<long>(head.size()));
    c->server->Flush();
    return c->server->closed ? 0 : 1;
}

int send_ntlm_response(CONNECTION_T*) {
    // NTLM towards upstream proxies comes with the NTLM handshakes.
    return 0;
}
