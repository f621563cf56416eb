// The forwarding section: chooses, per request, whether it goes straight to
// the origin or through an upstream HTTP proxy or SOCKS server. The rules
// that match up to the first direct one are candidates; ICP answers or
// the CARP hash choose among them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "hstream.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;
struct HEADER;

// Forwarding methods a rule may name (the values of forward_method).
enum ForwardRuleMethod { FORWARD_HTTP = 0, FORWARD_SOCKS4 = 1, FORWARD_SOCKS5 = 2, FORWARD_CONNECT = 3 };
// Protocol bits of a rule.
enum : int { FORWARD_PROTO_HTTP = 1, FORWARD_PROTO_FTP = 2, FORWARD_PROTO_CONNECT = 4 };
// Port of a rule whose port is -1.
constexpr int FORWARD_DEFAULT_PORT = 3128;
constexpr int FORWARD_DEFAULT_CONNECT_PORT = 443;

// Where a rule sends requests: copied out of the rule list for each
// request, so that peers are asked without holding the section lock.
struct Upstream {
    std::string host;  // empty: go direct, no later rule is considered
    std::string user, password, domain;
    int port = -1;
    int icp = 0;  // ICP_PEER_NONE, ICP_PEER_PARENT or ICP_PEER_SIBLING
    int icp_port = 0;
    int method = FORWARD_HTTP;
};
enum : int { ICP_PEER_NONE = 0, ICP_PEER_PARENT = 1, ICP_PEER_SIBLING = 2 };

// One upstream rule, built from an Item of the "forward" subsection.
struct Forward : rules::Rule {
    Upstream peer;
    int protocols = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT;
};

// One rule under consideration for the current request.
struct proxy_candidate {
    Upstream peer;
    unsigned score = 0;
    uint32_t reqnum = 0;      // number of the ICP query sent to it
    int reply = ICP_OP_NONE;  // ICP opcode it answered with
    bool queried = false;
};

// A peer that left an ICP query unanswered is not asked again for this long.
constexpr time_t ICP_BACKOFF_SECONDS = 30;

// The CARP score of `url` for the member `name` (empty: no member name),
// taken modulo `modulus` when that is not 0.
uint32_t carp_hash(std::string_view url, std::string_view name, uint32_t modulus = 0);
// The URL an ICP query names: without the port when it is the protocol's
// default, as caches key their objects.
std::string icp_query_target(const HEADER& request);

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
    // Scores the candidates by ICP or CARP and picks one of the best at
    // random; null means go direct. Sets the log entry's peer code and,
    // when another CARP member is the URL's home, RF_CARP_REMOTE.
    const proxy_candidate* proxy_select(CONNECTION_T* connection, std::list<proxy_candidate>& candidates);
    // Asks the ICP peers among the candidates and scores them by answer.
    void peer_select_icp(CONNECTION_T* connection, std::list<proxy_candidate>& candidates);
    // Scores every candidate by the CARP hash of the request URL.
    void peer_select_carp(CONNECTION_T* connection, std::list<proxy_candidate>& candidates);

    // 0, or when the peer last left an ICP query unanswered.
    time_t get_status(const Upstream& peer);
    void set_status(const Upstream& peer, bool failed);
    // The CARP member chosen for the request could not be reached: it
    // gets no URLs for the back-off time, so that its share moves to the
    // others. True when the request should choose again.
    bool member_failed(CONNECTION_T* connection);
    // Whether `address` is the host of an enabled rule that speaks ICP:
    // only such peers get answers from the ICP server.
    bool icp_peer_known(const IpAddress& address) const;

    // The rules in force, in order; read them under the read lock.
    const std::vector<std::unique_ptr<rules::Rule>>& rules() const { return records.rules(); }

private:
    bool forwarding = false;
    int carp = 0;
    uint32_t carp_modulus = 0;
    rules::RuleList records;
    std::mutex status_lock;
    std::map<std::string, time_t> status;  // by status_key()
};
extern ForwardSection* forward_section;
