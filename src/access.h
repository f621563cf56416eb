// Access rules: which clients may use the proxy at all, whether they must
// present credentials, and which rights, filter bypasses and profiles their
// requests start with. The section's stage-7 processor `access_auth` is the
// first policy every request meets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "regexp.h"
#include "rights.h"
#include "section.h"

struct CONNECTION_T;
struct LoginName;
class Filebuf;
class Stats;

// Error codes of set_access_error_code.
enum AccessError : int {
    ACCESS_POLICY_DENIED = 1,
    ACCESS_PROXY_AUTH_REQUIRED = 2,
    ACCESS_WWW_AUTH_REQUIRED = 3,
    ACCESS_CREDENTIAL_LENGTH = 4,
    ACCESS_PASSWORD_CACHE_NEGATIVE = 5,
    ACCESS_INVALID_LSA = 6,
    ACCESS_INVALID_LDAP = 7,
    ACCESS_INVALID_SSO = 8,
};

// A shared reference to a rule's statistics registry; the registry is
// destroyed with its last reference (counts change under atomlock).
class StatsRef {
public:
    StatsRef();  // a new registry with the groups of a rule
    ~StatsRef();
    StatsRef(const StatsRef&) = delete;
    StatsRef& operator=(const StatsRef&) = delete;
    Stats* get() const { return stats_; }

private:
    Stats* stats_;
};

// One access rule, built from an Item of the allow or deny list.
struct Access {
    bool enabled = true;
    std::string comment;
    bool trace = false;
    StringList groups;
    StringList interfaces;
    IpRangeList client_ip;
    bool authenticate = false;
    std::string username;
    std::string password;
    uint32_t access = 0;
    uint32_t bypass = 0;
    std::string interface_user, interface_password;
    StringList add_profiles;
    std::unique_ptr<qr_regex_t> username_pattern;  // authenticating rules with a user name
    StatsRef atom;
};

class AccessSection : public Section {
public:
    AccessSection();
    void update() override;
    // Refuses user-name patterns of authenticating rules that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // The rule that admits the client, or null when it is refused. `user`
    // and `password` may be absent. Caller holds the read lock.
    const Access* check(CONNECTION_T* connection, const std::string* user = nullptr,
                        const std::string* password = nullptr) const;
    // Applies a rule to the connection. Caller holds the read lock.
    void setup(CONNECTION_T* connection, const Access& record) const;
    // check and setup without credentials; false when the client is refused
    // (the log entry is filled then).
    bool check_and_setup(CONNECTION_T* connection);

    // Outcome of presented credentials: accepted, or refused for a wrong
    // pair, a pair the password cache knows as wrong, or a user or password
    // that is empty or longer than 510 characters.
    enum class Verdict { accepted, refused, negative, length };
    // Finds the rule for the presented credentials, verifies them when the
    // rule asks for it and applies the rule. Accepted: CF_AUTH_PENDING is
    // cleared, and the connection's username names the user when a rule
    // verified the pair (it stays anonymous otherwise). Refused:
    // CF_AUTH_PENDING is set. `verified`, when given, tells whether a rule
    // checked the pair; `name` receives the name the user goes by
    // (login_name.h), which is what the rules matched, accepted or not.
    Verdict check_and_setup(CONNECTION_T* connection, const std::string& user, const std::string& password,
                            bool* verified = nullptr, std::string* name = nullptr);
    // Logs a failed PAM result with the user name and stores the pair as a
    // negative entry for the codes that mean a wrong pair.
    static void display_pam_msg(const CONNECTION_T* connection, int code, const std::string& user,
                                const std::string& password);
    bool is_ntlm_enabled() const;

    // The rules in force; read them under the read lock.
    const std::vector<std::unique_ptr<Access>>& allow() const { return allow_rules; }
    const std::vector<std::unique_ptr<Access>>& deny() const { return deny_rules; }
    const Access& default_rule() const { return *default_record; }

private:
    // `user` is the login as presented (what PAM and the directory check),
    // `login` the name it goes by.
    Verdict verify(CONNECTION_T* connection, const LoginName& login, const std::string& user,
                   const std::string& password) const;
    Verdict verify_ldap(CONNECTION_T* connection, const LoginName& login, const std::string& user,
                        const std::string& password) const;
    Verdict admit(CONNECTION_T* connection, const LoginName& login, const std::string& user,
                  const std::string& password, bool& verified);
    // Applies the rule that took the credentials (`checked`: verified by
    // PAM or the directory). Caller holds the read lock.
    void admitted(CONNECTION_T* connection, const Access& record, const LoginName& login, bool checked,
                  bool& verified) const;
    const Access* scan(const std::vector<std::unique_ptr<Access>>& rules, CONNECTION_T* connection,
                       const std::string& address, const std::string* user,
                       const std::string* password) const;

    bool allow_first = true;
    std::vector<std::unique_ptr<Access>> allow_rules, deny_rules;
    std::unique_ptr<Access> default_record;
};
extern AccessSection* access_section;

// The stage-7 processor: 1 when it produced a response (a challenge in
// `connection->response`, or the refusal page already sent), 0 when the
// request may continue.
int access_auth(CONNECTION_T* connection, Filebuf* body);
// Refuses a client no rule admits: logged, the "noaccess" page.
void access_block(CONNECTION_T* connection);
void set_access_error_code(CONNECTION_T* connection, int code);
void unset_access_error_code(CONNECTION_T* connection);

// The address the access rules and the log take for the client: the
// connection's peer, or the last X-Forwarded-For entry when the peer is a
// trusted downstream proxy.
std::string access_client_address(const CONNECTION_T* connection);
// One X-Forwarded-For entry as an address the rules compare: IPv6 without
// brackets or port, IPv4-mapped as IPv4; anything else unchanged.
std::string forwarded_address(std::string_view node);
// Whether `ip` is one of the trusted downstream proxies (none by default).
bool trusted_downstream(const std::string& ip);
// Replaces the list of trusted downstream proxies (the general section's
// `trusted_proxies`); an empty list trusts nobody.
void trusted_downstream_set(const IpRangeList& ranges);
// Drops the connection's reference to its rule's statistics (end of the
// connection).
void access_atom_release(CONNECTION_T* connection);
// Overwrites and forgets the credentials the connection remembered (end of
// the connection).
void access_credentials_wipe(CONNECTION_T* connection);
// Overwrites a text that held a secret, then empties it.
void secret_wipe(std::string& text);
// Outcome of decoding Basic credentials.
enum class BasicDecode { ok, malformed, control_character };
// The Base64 text after "Basic" (blanks around it ignored) split at the
// first ':' into user and password. Every reader of Basic credentials goes
// through here: a NUL or other control character is refused, since PAM,
// crypt and LDAP would read less of the text than the rules and logs see.
BasicDecode basic_credentials_decode(std::string_view encoded, std::string& user, std::string& password);
// The "password" URL command: flushes the user's cached credentials and
// answers with the count. 1 when the command was present and answered.
int access_password_command(CONNECTION_T* connection);
// Sends the "password" page (a template rule's, else a short built-in one).
void report_password_change(CONNECTION_T* connection);

// The proxy's own credentials towards an upstream proxy that answered 407
// (the response is in `connection->response`): answers a Basic challenge
// with `forward_user` and `forward_password` by sending the request again
// (on a new connection when the upstream closed its own). 1 when the
// request went out again, 0 when the challenge cannot be answered.
int proxy_authenticate(CONNECTION_T* connection);
// A 407 from an HTTP proxy during the exchange: answered with the forward
// rule's credentials, the request (and a buffered body) goes out again: 1.
// Nothing to answer with, or the answer cannot be made: 0, the 407 goes to
// the client (without the upstream's offer when the proxy had credentials).
// The proxy's credentials refused after the one retry: -1, the error page
// was sent.
int upstream_challenge_answer(CONNECTION_T* connection);
int send_basic_response(CONNECTION_T* connection);
// NTLM towards an upstream proxy: type 1 with `forward_user` and
// `forward_domain`, then type 3 with `forward_password` on the same
// connection. 1 when the request went out with the type-3 answer.
int send_ntlm_response(CONNECTION_T* connection);
