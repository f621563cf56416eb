// Access rules: matching a client against the allow and deny lists, applying
// the matching rule's rights, bypasses, profiles and statistics to the
// connection, verifying Basic credentials (password cache, then PAM or an
// LDAP directory), the stage-7 processor that refuses, challenges or admits
// clients, and the proxy's own credentials towards an upstream proxy (Basic and NTLM).
//
// A request carries an identity only when a rule verified its credentials:
// credentials that merely pass a rule without a log-in leave it anonymous.
#include "access.h"
#include "escape.h"
#include "interface.h"
#include "ldap_profile.h"
#include "login_name.h"
#include "ntlm_talk.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <ntlm.h>
#include <openssl/crypto.h>

#include "connection.h"
#include "exchange.h"
#include "filebuf.h"
#include "globals.h"
#include "http_header.h"
#include "log.h"
#include "metrics.h"
#include "misc.h"
#include "modules.h"
#include "password_cache.h"
#include "profile.h"
#include "relay.h"
#include "reply.h"
#include "socket.h"
#include "stats.h"
#include "urlcommand.h"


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
enum {
    AG_ALLOW_FIRST = 0,
    AG_NTLM_ENABLED = 1,
    AG_SSO_SERVICE_ADDRESSES = 2,
    AG_SSO_SERVICE_SOCKET = 3,
    AG_SSO_SERVICE_ACCOUNT = 4,
};
// Subsections.
enum { AS_ALLOW = 0, AS_DENY = 1 };

constexpr size_t USERNAME_MAX = 511;
constexpr size_t REALM_MAX = 255;
constexpr size_t CREDENTIAL_MAX = 510;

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

bool address_parses(const std::string& address) { return ip_parse(address).has_value(); }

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

// One "address:port" ("[v6]:port") entry of a rule against the local
// endpoint.
bool interface_matches(const std::string& entry, const CONNECTION_T* connection) {
    if (entry == "*:*") return true;
    std::string_view address, port;
    if (!authority_split(entry, address, port) || address.size() == entry.size()) return false;
    if (port != "*" && port_number(port) != connection->port) return false;
    if (address == "*") return true;
    std::optional<IpAddress> a = ip_parse(address), local = ip_parse(connection->interface);
    return a && local ? ip_unmapped(*a) == *local : address == connection->interface;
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
    if (!rule->interface_password.empty() && !interface_password_is_hash(rule->interface_password))
        putlog(QLOG_WARNING | QLOG_SECURITY,
               "access rule \"%s\": the web interface password is kept in clear text; store a crypt(3) hash",
               rule->comment.c_str());
    rule->add_profiles = profile_names(f[AF_ADD_PROFILES].string_value);
    if (rule->authenticate && !rule->username.empty()) rule->username_pattern = username_compile(rule->username);
    return rule;
}

// The uid of an account; none (logged) when it does not exist.
std::optional<uid_t> account_uid(const std::string& account) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_uid;
    putlog(QLOG_SECURITY | QLOG_ERROR,
           "access: the single sign-on service account %s does not exist; only root is believed on the socket",
           log_escape(account).c_str());
    return std::nullopt;
}

// Whom the single sign-on service is believed from.
SsoServiceTrust sso_trust_from(const FieldVector& globals) {
    SsoServiceTrust trust;
    if (globals.size() > AG_SSO_SERVICE_ADDRESSES) trust.addresses = globals[AG_SSO_SERVICE_ADDRESSES].ip_ranges;
    if (globals.size() > AG_SSO_SERVICE_SOCKET) trust.socket_path = globals[AG_SSO_SERVICE_SOCKET].string_value;
    if (globals.size() > AG_SSO_SERVICE_ACCOUNT && !globals[AG_SSO_SERVICE_ACCOUNT].string_value.empty())
        trust.account = account_uid(globals[AG_SSO_SERVICE_ACCOUNT].string_value);
    return trust;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool secret_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A rule's user, group and password conditions, tested once its interface
// and client address hold. A deny rule that names no user holds for every
// user: presenting credentials is no way around it.
bool credentials_match(const Access& rule, const CONNECTION_T* connection, const std::string* user,
                       const std::string* password, bool deny_list) {
    if (rule.authenticate) {
        // Credentials being presented name the user; the remembered user of
        // the connection stands in, by its checked name, only when none are.
        const std::string* remembered =
            connection->auth_user.empty()  ? nullptr
            : connection->auth_name.empty() ? &connection->auth_user
                                            : &connection->auth_name;
        const std::string* subject = user ? user : remembered;
        if (rule.username_pattern) {
            if (!subject) return true;  // the user is not known yet: a challenge follows
            if (reg_exec(rule.username_pattern.get(), *subject) != 0) return false;
        }
        if (subject) return groups_match(connection->user_groups, rule.groups);
        return true;
    }
    if (rule.username.empty()) {
        if (user && !deny_list) return false;
    } else if (user && *user != rule.username) {
        return false;
    }
    if (!rule.password.empty() && password && !secret_equal(*password, rule.password)) return false;
    return true;
}

// A rule that vouches for the user: it verifies credentials, or names a
// user and the password that goes with it.
bool rule_verifies(const Access& rule) {
    return rule.authenticate || (!rule.username.empty() && !rule.password.empty());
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

// The refusal of a client no rule admits; the page is "noaccess".
Refusal no_rule_refusal(const char* page) {
    return {.template_name = page, .filter_variable = "access-section",
            .reason_variable = "access policy restrictions", .log_filter = "access-section",
            .log_reason = "access policy restrictions", .code = 200};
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

// Replaces any prepared answer with a challenge. A buffered request body
// goes: the challenge carries no body of its own.
void challenge(CONNECTION_T* connection, Filebuf* body, bool offer_sso, const std::string& realm) {
    connection->response = auth_header(connection->request->type == HT_ORIGIN, offer_sso, realm);
    if (body) body->Swap(nullptr);
}

// Credentials that were given and not taken: the challenge again, on a
// connection that is closed after it.
int refused_credentials(CONNECTION_T* connection, Filebuf* body, AccessSection::Verdict verdict,
                        const std::string& realm) {
    const bool origin_form = connection->request->type == HT_ORIGIN;
    const bool ntlm = access_section->is_ntlm_enabled();
    int code = origin_form ? ACCESS_WWW_AUTH_REQUIRED : ACCESS_PROXY_AUTH_REQUIRED;
    if (verdict == AccessSection::Verdict::negative) code = ACCESS_PASSWORD_CACHE_NEGATIVE;
    if (verdict == AccessSection::Verdict::length) code = ACCESS_CREDENTIAL_LENGTH;
    if (ntlm) code = ACCESS_INVALID_SSO;
    set_access_error_code(connection, code);
    challenge(connection, body, ntlm, realm);
    connection->keepalive_client = 0;
    return 1;
}

// Judges the request as one without credentials: refusal page, admission,
// or the challenge of a rule that wants a log-in.
int without_credentials(CONNECTION_T* connection, Filebuf* body, const std::string& realm) {
    if (!access_section->check_and_setup(connection)) {
        access_block(connection);
        return 1;
    }
    if (!(connection->conn_flags & CF_AUTH_PENDING)) {
        unset_access_error_code(connection);
        return 0;
    }
    // A tunnel (inspected, or read as plain HTTP) or a connection that
    // logged in once goes on with that log-in.
    const bool ntlm = access_section->is_ntlm_enabled();
    const bool tunnel = (connection->conn_flags & CF_SECURED) || !connection->tunnel_host.empty();
    if ((ntlm || tunnel) && connection->auth_state == 2) {
        const std::string user = connection->auth_user, password = connection->auth_password;
        if (access_section->check_and_setup(connection, user, password) == AccessSection::Verdict::accepted) {
            unset_access_error_code(connection);
            return 0;
        }
        putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] access restrictions: blocked user[%s]",
               connection->ip.c_str(), log_escape(user).c_str());
    }
    const bool origin_form = connection->request->type == HT_ORIGIN;
    set_access_error_code(connection, origin_form ? ACCESS_WWW_AUTH_REQUIRED : ACCESS_PROXY_AUTH_REQUIRED);
    challenge(connection, body, ntlm, realm);
    connection->keepalive_client = (connection->request->flags & HDR_AUTH) ? 1 : 0;
    return 1;
}

// NTLM or Negotiate credentials: the handshake, unless they are the ones
// that ended this connection's handshake; then the rules for its user.
int sso_login(CONNECTION_T* c, Filebuf* body, const std::string& credentials, const std::string& realm) {
    bool offer = true;
    if (!sso_credentials_same(c, credentials)) {
        // Other credentials prove nothing of the earlier identity: it goes.
        if (c->auth_state == 2) access_credentials_wipe(c);
        offer = ntlm_communicate(c, body) == 200;
        c->conn_flags |= CF_AUTH_PENDING;
        if (c->flags & RF_REQUEST_REPLACED) {
            // The handshake's last request is served from the start; or,
            // when it failed, it gets the final challenge.
            if (offer) return 1;
            c->flags &= ~RF_REQUEST_REPLACED;
        }
    }
    const bool origin_form = c->request->type == HT_ORIGIN;
    if (offer) {
        const std::string user = c->auth_user;
        std::string name;
        if (access_section->check_and_setup(c, user, user, nullptr, &name) == AccessSection::Verdict::accepted) {
            // The proxy took these credentials for itself: they go no further.
            secret_wipe(origin_form ? c->request->authorization : c->request->proxy_authorization);
            unset_access_error_code(c);
            return 0;
        }
        putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] NTLM user [%s] denied by access restrictions", c->ip.c_str(),
               log_escape(name).c_str());
        set_access_error_code(c, ACCESS_INVALID_SSO);
    } else {
        set_access_error_code(c, origin_form ? ACCESS_WWW_AUTH_REQUIRED : ACCESS_PROXY_AUTH_REQUIRED);
    }
    challenge(c, body, offer, realm);
    c->keepalive_client = 0;
    return 1;
}

// Holds a decoded secret and overwrites it when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { secret_wipe(text); }
};

// Basic credentials as the proxy takes them: besides the shared decoding,
// at least four bytes.
BasicDecode basic_credentials(std::string_view value, std::string& user, std::string& password) {
    BasicDecode result = basic_credentials_decode(value, user, password);
    if (result == BasicDecode::ok && user.size() + password.size() + 1 < 4) return BasicDecode::malformed;
    return result;
}

// Basic credentials presented with the request.
int basic_login(CONNECTION_T* c, Filebuf* body, const std::string& user, const std::string& password,
                const std::string& realm) {
    bool verified = false;
    std::string name;
    AccessSection::Verdict verdict = access_section->check_and_setup(c, user, password, &verified, &name);
    if (verdict != AccessSection::Verdict::accepted) return refused_credentials(c, body, verdict, realm);
    if (verified) {
        // The proxy took these credentials for itself: they go no further.
        secret_wipe(c->request->proxy_authorization);
        // A tunnel keeps its log-in; a newer one replaces it.
        if (c->request->type == HT_CONNECT || c->auth_state == 2) {
            secret_wipe(c->auth_password);
            c->auth_state = 2;
            c->auth_user = user;
            c->auth_name = name;
            c->auth_password = password;
        }
    }
    unset_access_error_code(c);
    return 0;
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

// ---- Basic credentials ----

BasicDecode basic_credentials_decode(std::string_view encoded, std::string& user, std::string& password) {
    SecretText decoded;
    std::optional<std::string> text = base64_decode(trim(encoded));
    if (!text) return BasicDecode::malformed;
    decoded.text = std::move(*text);
    secret_wipe(*text);
    const size_t colon = decoded.text.find(':');
    if (colon == std::string::npos) return BasicDecode::malformed;
    for (char c : decoded.text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return BasicDecode::control_character;
    user = decoded.text.substr(0, colon);
    password = decoded.text.substr(colon + 1);
    return BasicDecode::ok;
}

// ---- trusted downstream proxies ----

std::string forwarded_address(std::string_view node) {
    // "[2001:db8::1]" and "[2001:db8::1]:port" as some proxies write them
    if (node.starts_with('[')) {
        std::string_view host, port;
        if (authority_split(node, host, port))
            if (std::optional<IpAddress> a = ip_parse(host)) return ip_text(ip_unmapped(*a));
        return std::string(node);
    }
    if (std::optional<IpAddress> a = ip_parse(node)) return ip_text(ip_unmapped(*a));
    return std::string(node);
}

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
    return forwarded_address(trim(last));
}

// ---- the section ----

AccessSection::AccessSection() : Section("access", SECTION_LOCK_RW) {
    access_section = this;
    processors.Add(access_auth, STAGE_AUTHENTICATION);
    update();
}

void AccessSection::update() {
    allow_first = globals.size() > AG_ALLOW_FIRST ? globals[AG_ALLOW_FIRST].int_value != 0 : true;
    sso_service_trust_set(sso_trust_from(globals));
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
        if (!credentials_match(*rule, connection, user, password, &rules == &deny_rules)) continue;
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
    if (rule_verifies(record))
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
    refuse(connection, no_rule_refusal(""));
    return false;
}

namespace {

void log_authentication_failed(const CONNECTION_T* c, const std::string& user, const std::string& address) {
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] authentication failed for %s@%s", c->ip.c_str(),
           log_escape(user).c_str(), address.c_str());
}

}  // namespace

AccessSection::Verdict AccessSection::verify(CONNECTION_T* c, const LoginName& login, const std::string& user,
                                             const std::string& password) const {
    if (user.empty() || password.empty() || user.size() > CREDENTIAL_MAX || password.size() > CREDENTIAL_MAX) {
        putlog(QLOG_SECURITY | QLOG_WARNING,
               "[IP:%s] authentication failed either username or password is more than 510 characters",
               c->ip.c_str());
        return Verdict::length;
    }
    // The connection's remembered log-in stands only for the same pair.
    if (c->auth_state == 2 && c->auth_user == user && secret_equal(c->auth_password, password))
        return Verdict::accepted;
    // Outcomes are remembered for the user, whichever spelling logged in.
    const char* key = login.cache_key.c_str();
    if (!authflag) {
        int cached = check_password_cache(key, password.c_str());
        if (cached == PASSWORD_POSITIVE) return Verdict::accepted;
        if (cached == PASSWORD_NEGATIVE) {
            putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] password cache: authentication failed for %s",
                   c->ip.c_str(), log_escape(user).c_str());
            return Verdict::negative;
        }
    }
    // A directory user (a DN of two parts or more) binds; everyone else is
    // PAM's, under the login as given.
    if (c->user_groups.size() >= 2) return verify_ldap(c, login, user, password);
    int result = auth_pam(user.c_str(), password.c_str());
    if (result == 0) {
        putlog(QLOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", c->ip.c_str(),
               log_escape(user).c_str());
        update_password_cache(key, password.c_str(), PASSWORD_POSITIVE);
        return Verdict::accepted;
    }
    display_pam_msg(c, result, login.cache_key, password);
    return Verdict::refused;
}

AccessSection::Verdict AccessSection::verify_ldap(CONNECTION_T* c, const LoginName& login, const std::string& user,
                                                  const std::string& password) const {
    const int result = auth_ldap(user, password, c);
    if (result == 1) {
        putlog(QLOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", c->ip.c_str(), "successful",
               log_escape(user).c_str());
        update_password_cache(login.cache_key.c_str(), password.c_str(), PASSWORD_POSITIVE);
        return Verdict::accepted;
    }
    // A directory that could not be asked leaves no trace in the cache.
    if (result == 0) update_password_cache(login.cache_key.c_str(), password.c_str(), PASSWORD_NEGATIVE);
    return Verdict::refused;
}

void AccessSection::display_pam_msg(const CONNECTION_T* c, int code, const std::string& user,
                                    const std::string& password) {
    if (pam_result_negative(code)) update_password_cache(user.c_str(), password.c_str(), PASSWORD_NEGATIVE);
    // The user name and PAM's own words only: never the password.
    putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] %s user[%s]", c ? c->ip.c_str() : "-",
           pam_result_message(code).c_str(), log_escape(user).c_str());
}

AccessSection::Verdict AccessSection::admit(CONNECTION_T* c, const LoginName& login, const std::string& user,
                                            const std::string& password, bool& verified) {
    // PAM and the directory are asked without the read lock: they wait
    // (a fiber parks), and no lock may be held there. The rules are read
    // again after, so a reload meanwhile is judged by the new ones.
    bool checked = false;
    for (;;) {
        {
            SectionReadLock hold(*this);
            const Access* record = check(c, &login.name, &password);
            if (!record) {
                // Credentials no rule takes: the client may still pass anonymously.
                record = check(c);
                if (!record) return Verdict::refused;
                setup(c, *record);
                return (c->conn_flags & CF_AUTH_PENDING) ? Verdict::refused : Verdict::accepted;
            }
            if (!record->authenticate || checked) {
                admitted(c, *record, login, checked, verified);
                return Verdict::accepted;
            }
        }
        Verdict verdict = verify(c, login, user, password);
        if (verdict != Verdict::accepted) return verdict;
        checked = true;
    }
}

void AccessSection::admitted(CONNECTION_T* c, const Access& record, const LoginName& login, bool checked,
                             bool& verified) const {
    if (record.authenticate && checked) {
        verified = true;
    } else {
        verified = rule_verifies(record);
        putlog(QLOG_SECURITY | QLOG_DEBUG, "[IP:%s] authentication succeeded for %s", c->ip.c_str(),
               verified ? log_escape(login.name).c_str() : "anonymous");
    }
    setup(c, record);
    bypass_check(c);
    if (profile_section) profile_section->profiles_update(c);
    c->conn_flags &= ~CF_AUTH_PENDING;
}

AccessSection::Verdict AccessSection::check_and_setup(CONNECTION_T* c, const std::string& user,
                                                      const std::string& password, bool* verified_out,
                                                      std::string* name_out) {
    bool verified = false;
    // The directory's DN and groups of this login, and the name it goes
    // by, before the rules see them.
    DnEntry entry;
    const bool listed = user.size() <= CREDENTIAL_MAX && set_connection_dn(user, c, &entry) > 0;
    const LoginName login = login_name(user, listed ? &entry : nullptr);
    if (user == c->auth_user) c->auth_name = login.name;
    if (name_out) *name_out = login.name;
    Verdict verdict = admit(c, login, user, password, verified);
    const std::string address = access_client_address(c);
    if (verdict != Verdict::accepted) {
        c->conn_flags |= CF_AUTH_PENDING;
        if (verdict == Verdict::refused) log_authentication_failed(c, user, address);
        if (verdict == Verdict::refused || verdict == Verdict::negative || verdict == Verdict::length)
            metrics_count_auth_failure();
        return verdict;
    }
    // Only a rule that checked the credentials gives the request a name.
    if (verified) c->username = client_identity(login.name, address);
    if (verified_out) *verified_out = verified;
    return verdict;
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
    // The challenge is the answer; the pipeline sends it.
    refuse(connection, {.filter_variable = "access-restrictions", .reason_variable = text.variable,
                        .log_filter = "access-restrictions", .log_reason = text.reason, .status = text.status});
    connection->entry.mime = "-";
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
    refuse(connection, no_rule_refusal("noaccess"));
}

int access_auth(CONNECTION_T* connection, Filebuf* body) {
    if (!access_section || !connection->request) return 0;
    if (access_password_command(connection)) return 1;
    const std::string realm = proxy_realm();
    const std::string* credentials = credentials_header(*connection->request, realm);
    std::string_view scheme;
    if (!credentials || !credentials_scheme(connection, *credentials, scheme))
        return without_credentials(connection, body, realm);
    if ((scheme == "NTLM" || scheme == "Negotiate") && access_section->is_ntlm_enabled())
        return sso_login(connection, body, *credentials, realm);
    // Any other scheme counts as no credentials.
    if (scheme != "Basic") return without_credentials(connection, body, realm);
    SecretText user, password;
    switch (basic_credentials(std::string_view(*credentials).substr(scheme.size()), user.text, password.text)) {
        case BasicDecode::ok: return basic_login(connection, body, user.text, password.text, realm);
        case BasicDecode::malformed: return without_credentials(connection, body, realm);
        case BasicDecode::control_character: break;
    }
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] credentials with a control character refused",
           connection->ip.c_str());
    connection->conn_flags |= CF_AUTH_PENDING;
    return refused_credentials(connection, body, AccessSection::Verdict::refused, realm);
}

int access_password_command(CONNECTION_T* connection) {
    const url_command_t* command = url_command_find(connection, "password");
    if (!command || !command->argument || command->argument->empty()) return 0;
    const std::string& user = *command->argument;
    // Every spelling of a directory login flushes the user's entries.
    DnEntry entry;
    const bool listed = ldap_section && ldap_section->ldap_enabled() && ldap_login_acceptable(user) &&
                        check_dn_cache(user, entry) == 0;
    int count = password_cache_flush_user(login_name(user, listed ? &entry : nullptr).name.c_str());
    putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] %d records for user: %s flushed from cache", connection->ip.c_str(),
           count, log_escape(user).c_str());
    connection->variables.erase("USERNAME");
    connection->variables.erase("PASSCOUNT");
    connection->variables["USERNAME"] = user;
    connection->variables["PASSCOUNT"] = std::to_string(count);
    report_password_change(connection);
    return 1;
}

void report_password_change(CONNECTION_T* connection) {
    send_template(connection, "password", 200);
    if ((connection->flags & RF_RESPONSE_SENT) || !connection->client) return;
    // No rule supplies the page: a short one of our own.
    const std::string user = html_escape(connection->variables["USERNAME"]);
    const std::string count = connection->variables["PASSCOUNT"];
    Filebuf page;
    page_frame_open(connection, page, "Password cache");
    page.Add("<p>" + count + " records for user " + user + " flushed from cache</p>\n");
    page_frame_close(page);
    own_page_send(connection, page);
}

void secret_wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void access_credentials_wipe(CONNECTION_T* connection) {
    secret_wipe(connection->auth_password);
    secret_wipe(connection->auth_credentials);
    connection->auth_user.clear();
    connection->auth_name.clear();
    connection->auth_state = 0;
}

// ---- the proxy's own credentials towards an upstream proxy ----

namespace {

// libntlm keeps no state of its own, but its calls are serialised all the same.
std::mutex ntlm_lock;

// The upstream keeps the connection after its answer.
bool upstream_kept(const CONNECTION_T* c) {
    const HEADER& r = *c->response;
    if (!c->server || c->server->closed || r.keep_alive == 0) return false;
    if (!(r.flags & HDR_CONTENT_LENGTH) && !r.chunked) return false;
    return r.keep_alive == 1 || r.proxy_keep_alive == 1 || (r.version == 2 && r.proxy_keep_alive != 0);
}

// Reads and drops the body of the upstream's answer in `response`; true
// when the connection can carry the next message.
bool upstream_answer_discard(CONNECTION_T* c) {
    const uint32_t flags = c->flags;
    const int keepalive_client = c->keepalive_client;
    http_transfer_discard(c, SIDE_SERVER);
    bool kept = upstream_kept(c) && !(c->flags & RF_FAILED);
    c->flags = flags;
    c->keepalive_client = keepalive_client;
    return kept;
}

// Sends the request head again with `authorization` as Proxy-Authorization.
bool request_head_resend(CONNECTION_T* c, const std::string& authorization) {
    c->forward_authorization = authorization;
    std::string head;
    HeaderSendContext ctx = header_send_context(*c);
    bool built = header_build(head, *c->request, ctx, HS_PROXY);
    secret_wipe(c->forward_authorization);
    c->response.reset();
    if (!built) return false;
    c->server->Write(head.data(), static_cast<long>(head.size()));
    c->server->Flush();
    secret_wipe(head);
    return !c->server->closed;
}

template <typename Message>
std::string ntlm_message_text(const Message& message) {
    const auto* bytes = reinterpret_cast<const char*>(&message);
    return "NTLM " + base64_encode(std::string_view(bytes, SmbLength(&message)));
}

// What send_ntlm_response changes in the request for the handshake.
struct NtlmRequestState {
    explicit NtlmRequestState(CONNECTION_T* c)
        : connection(c), method(c->request->method), keepalive_server(c->keepalive_server),
          flags(c->request->flags), content_length(c->request->content_length) {}
    void handshake_form() {
        HEADER& r = *connection->request;
        connection->keepalive_server = 1;
        if (r.type != HT_CONNECT) r.method = "GET";
        r.flags &= ~HDR_CONTENT_LENGTH;
    }
    void restore() {
        HEADER& r = *connection->request;
        r.method = method;
        connection->keepalive_server = keepalive_server;
        r.flags = flags;
        r.content_length = content_length;
    }
    CONNECTION_T* connection;
    std::string method;
    int keepalive_server;
    uint32_t flags;
    uint64_t content_length;
};

// The type-2 challenge of an answer "NTLM <base64>"; false when absent or
// not a challenge message.
bool ntlm_challenge(const HEADER& answer, tSmbNtlmAuthChallenge& challenge) {
    if (strncasecmp(answer.proxy_authenticate.c_str(), "NTLM ", 5) != 0) return false;
    std::optional<std::string> bytes = base64_decode(trim(std::string_view(answer.proxy_authenticate).substr(5)));
    constexpr size_t fixed = offsetof(tSmbNtlmAuthChallenge, buffer);
    if (!bytes || bytes->size() < fixed || bytes->compare(0, 8, std::string_view("NTLMSSP\0", 8)) != 0) return false;
    // The domain the answer names is read where the upstream says it is:
    // it must lie inside what was received.
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + i]);
        return v;
    };
    const size_t domain_at = offsetof(tSmbNtlmAuthChallenge, uDomain);
    const uint32_t domain_length = le(domain_at, 2), domain_offset = le(domain_at + 4, 4);
    if (domain_offset > bytes->size() || domain_length > bytes->size() - domain_offset ||
        bytes->size() > offsetof(tSmbNtlmAuthChallenge, bufIndex))
        return false;
    memset(&challenge, 0, sizeof challenge);
    const size_t n = bytes->size();
    memcpy(&challenge, bytes->data(), n);
    return true;
}

bool ntlm_failed(NtlmRequestState& state) {
    putlog(QLOG_ADVICE, "error in NTLM forwarding");
    state.restore();
    return false;
}

bool ntlm_exchange(CONNECTION_T* c, NtlmRequestState& state) {
    state.handshake_form();
    if (!upstream_answer_discard(c) && !next_hop_steps.reopen(c)) return ntlm_failed(state);

    tSmbNtlmAuthRequest request{};
    {
        std::lock_guard hold(ntlm_lock);
        buildSmbNtlmAuthRequest(&request, c->forward_user.c_str(), c->forward_domain.c_str());
    }
    if (!request_head_resend(c, ntlm_message_text(request))) return ntlm_failed(state);

    std::string text = header_get_reconnect(c, c->timeout);
    if (text.empty()) return ntlm_failed(state);
    c->response = http_header_parse_response(text);
    if (!c->response) {
        putlog(QLOG_ERROR, "[IP:%s] failed to parse header received from upstream proxy server", c->ip.c_str());
        return ntlm_failed(state);
    }
    tSmbNtlmAuthChallenge challenge{};
    if (!ntlm_challenge(*c->response, challenge) || !upstream_answer_discard(c)) return ntlm_failed(state);

    tSmbNtlmAuthResponse response{};
    {
        std::lock_guard hold(ntlm_lock);
        buildSmbNtlmAuthResponse(&challenge, &response, c->forward_user.c_str(), c->forward_password.c_str());
    }
    state.restore();
    std::string answer = ntlm_message_text(response);
    OPENSSL_cleanse(&response, sizeof response);
    bool sent = request_head_resend(c, answer);
    secret_wipe(answer);
    if (!sent) putlog(QLOG_ADVICE, "error in NTLM forwarding");
    return sent;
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
    if (!upstream_answer_discard(c) && !next_hop_steps.reopen(c)) return 0;
    std::string pair = c->forward_user + ":" + c->forward_password;
    std::string authorization = "Basic " + base64_encode(pair);
    secret_wipe(pair);
    bool sent = request_head_resend(c, authorization);
    secret_wipe(authorization);
    return sent ? 1 : 0;
}

int send_ntlm_response(CONNECTION_T* connection) {
    NtlmRequestState state(connection);
    return ntlm_exchange(connection, state) ? 1 : 0;
}

int upstream_challenge_answer(CONNECTION_T* c) {
    // Without credentials of its own the proxy has nothing to answer with:
    // the challenge is the client's.
    if (c->forward_user.empty() || c->forward_password.empty()) return 0;
    if (c->flags & RF_PROXY_AUTH) {
        putlog(QLOG_WARNING | QLOG_FORWARD, "[IP:%s] upstream proxy %s:%d refused the forwarding credentials",
               c->ip.c_str(), c->forward_host.c_str(), c->forward_port);
        c->keepalive_server = 0;
        template_answer(c, "noconnect", 503, CC_TCP_DENIED);
        c->response.reset();
        c->flags |= RF_FAILED;
        return -1;
    }
    // A body that streamed through cannot be sent a second time.
    if ((c->flags & RF_STREAM_UPLOAD) || proxy_authenticate(c) != 1) {
        if (c->response) c->response->proxy_authenticate.clear();
        return 0;
    }
    c->flags |= RF_PROXY_AUTH;
    if (c->postdata && c->postdata->len() > 0) {
        c->server->Write(c->postdata->data(), static_cast<long>(c->postdata->len()));
        c->server->Flush();
    }
    return 1;
}
