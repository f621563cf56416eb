// The forwarding section: chooses, per request, whether it goes straight to
// the origin or through an upstream HTTP proxy or SOCKS server, by the
// first enabled rule whose profiles and protocols match.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "field.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;

// Forwarding methods a rule may name (the values of forward_method).
enum ForwardRuleMethod { FORWARD_HTTP = 0, FORWARD_SOCKS4 = 1, FORWARD_SOCKS5 = 2, FORWARD_CONNECT = 3 };
// Protocol bits of a rule.
enum : int { FORWARD_PROTO_HTTP = 1, FORWARD_PROTO_FTP = 2, FORWARD_PROTO_CONNECT = 4 };
// Port of a rule whose port is -1.
constexpr int FORWARD_DEFAULT_PORT = 3128;
constexpr int FORWARD_DEFAULT_CONNECT_PORT = 443;

// One upstream rule, built from an Item of the "forward" subsection.
struct Forward : rules::Rule {
    std::string host;  // empty: go direct, no later rule is considered
    std::string user, password, domain;
    int port = -1;
    int icp = 0;  // 0 none, 1 parent, 2 sibling
    int icp_port = 0;
    int method = FORWARD_HTTP;
    int protocols = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT;
};

// One rule under consideration for the current request.
struct proxy_candidate {
    const Forward* rule = nullptr;
    unsigned score = 0;
};

class ForwardSection : public Section {
public:
    ForwardSection();
    ~ForwardSection() override;
    void update() override;

    // Chooses the next hop for the request and records it in the
    // connection (forward_method, forward_host, forward_port and the
    // rule's credentials, which replace any earlier request's). Leaves the
    // connection direct when forwarding is off, bypassed, or no rule
    // applies. Rules naming an unknown method are skipped.
    void forward_do(CONNECTION_T* connection);
    // Picks one candidate; null means go direct. Without peer scoring
    // (ICP and CARP are not available) this is the first candidate.
    const Forward* proxy_select(CONNECTION_T* connection, std::list<proxy_candidate>& candidates);

    // The rules in force, in order; read them under the read lock.
    const std::vector<std::unique_ptr<rules::Rule>>& rules() const { return records.rules(); }

private:
    bool forwarding = false;
    rules::RuleList records;
};
extern ForwardSection* forward_section;
