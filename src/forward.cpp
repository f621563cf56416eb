// The forwarding section: the upstream rules and the choice of the next hop
// for each request.
#include "forward.h"

#include <strings.h>

#include "general.h"
#include "globals.h"
#include "http_header.h"
#include "log.h"
#include "process.h"
#include "rules.h"

ForwardSection* forward_section = nullptr;

namespace {

// Field positions of a rule.
enum {
    F_ENABLED = 0, F_COMMENT, F_PROFILES, F_HOST, F_USER, F_PASSWORD, F_DOMAIN, F_PORT, F_ICP, F_ICP_PORT,
    F_METHOD, F_PROTOCOLS, F_FIELD_COUNT
};
// Field positions of the globals.
enum { G_ENABLED = 0 };

std::unique_ptr<Rule> forward_from_item(const Item& item) {
    if (!rule_fields_present(item, F_FIELD_COUNT, "forward")) return nullptr;
    auto rule = std::make_unique<Forward>();
    rule_head(*rule, item);
    const FieldVector& f = item.fields;
    rule->host = f[F_HOST].string_value;
    rule->user = f[F_USER].string_value;
    rule->password = f[F_PASSWORD].string_value;
    rule->domain = f[F_DOMAIN].string_value;
    rule->port = f[F_PORT].int_value;
    rule->icp = f[F_ICP].int_value;
    rule->icp_port = f[F_ICP_PORT].int_value;
    rule->method = f[F_METHOD].int_value;
    rule->protocols = f[F_PROTOCOLS].int_value;
    return rule;
}

std::string own_name() {
    if (!proxyhost.empty()) return proxyhost;
    return general_section ? general_section->proxy_hostname_get() : std::string();
}

// The rule serves this kind of request.
bool protocol_allowed(const Forward& rule, const HEADER& request) {
    if (request.type == HT_CONNECT) return (rule.protocols & FORWARD_PROTO_CONNECT) != 0;
    if (strcasecmp(request.proto.c_str(), "http") == 0) return (rule.protocols & FORWARD_PROTO_HTTP) != 0;
    if (strcasecmp(request.proto.c_str(), "ftp") == 0) return (rule.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

}  // namespace

ForwardSection::ForwardSection() : Section("forward", SECTION_LOCK_RW) { forward_section = this; }

ForwardSection::~ForwardSection() {
    if (forward_section == this) forward_section = nullptr;
}

void ForwardSection::update() {
    forwarding = globals.size() > G_ENABLED && globals[G_ENABLED].int_value != 0;
    records.clear();
    records.add_items(subsections.empty() ? nullptr : &subsections[0].items, forward_from_item);
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* connection, std::list<proxy_candidate>& candidates) {
    // Peer scoring by ICP or CARP (the globals carp and carp_modulus)
    // plugs in here; without it every candidate scores alike and rule
    // order decides.
    if (candidates.empty()) return nullptr;
    connection->entry.set_peercode(PC_DEFAULT_PARENT);
    return candidates.front().rule;
}

void ForwardSection::forward_do(CONNECTION_T* c) {
    // Credentials belong to the rule chosen for this request alone: an
    // earlier request's must never reach another next hop.
    c->forward_user.clear();
    c->forward_password.clear();
    c->forward_domain.clear();
    if (!c->request || (c->bypass & BYPASS_FORWARD)) return;
    const std::string own = own_name();
    SectionReadLock hold(*this);
    if (!forwarding) return;
    const HEADER& req = *c->request;
    std::list<proxy_candidate> candidates;
    // The proxy rules that apply up to the first direct one are the
    // candidates; a direct rule ends the walk.
    records.first_match(c->profiles, Subjects{}, [&](const Rule& base) {
        const auto& rule = static_cast<const Forward&>(base);
        if (rule.method < FORWARD_HTTP || rule.method > FORWARD_CONNECT) return false;
        if (!rule.host.empty() && !own.empty() && strcasecmp(rule.host.c_str(), own.c_str()) == 0) return false;
        if (!protocol_allowed(rule, req)) return false;
        if (rule.host.empty()) return true;
        if (rule.method == FORWARD_HTTP &&
            ((rule.icp != 0 && (c->flags & RF_REVALIDATE)) || (c->flags & RF_HTTPS_COMMAND)))
            return false;
        candidates.push_back({&rule, 0});
        return false;
    });
    const Forward* chosen = proxy_select(c, candidates);
    if (!chosen) return;
    c->forward_method = chosen->method;
    c->forward_host = chosen->host;
    if (!chosen->user.empty()) c->forward_user = chosen->user;
    if (!chosen->password.empty()) c->forward_password = chosen->password;
    if (!chosen->domain.empty()) c->forward_domain = chosen->domain;
    // A rule with credentials of its own speaks for the client upstream.
    if (!c->forward_user.empty()) c->request->proxy_authorization.clear();
    c->forward_port = chosen->port != -1 ? chosen->port
                      : chosen->method == FORWARD_CONNECT ? FORWARD_DEFAULT_CONNECT_PORT
                                                          : FORWARD_DEFAULT_PORT;
    putlog(QLOG_FORWARD, "[IP:%s] proxy %s:%d", c->ip.c_str(), c->forward_host.c_str(), c->forward_port);
}
