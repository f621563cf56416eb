// The forwarding section: the upstream rules, the choice of the next hop
// for each request, and the ICP and CARP scoring of the candidates.
#include "forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "general.h"
#include "globals.h"
#include "http_header.h"
#include "io_wait.h"
#include "log.h"
#include "rules.h"
#include "url.h"

// Set by the constructor and cleared by the destructor only while it still points at that same
// section.
ForwardSection* forward_section = nullptr;

namespace {

// Field positions of a rule.
enum {
    // F_FIELD_COUNT is the number of fields an item must hold before forward_from_item reads any
    // of them.
    F_ENABLED = 0, F_COMMENT, F_PROFILES, F_HOST, F_USER, F_PASSWORD, F_DOMAIN, F_PORT, F_ICP, F_ICP_PORT,
    F_METHOD, F_PROTOCOLS, F_FIELD_COUNT
};
// Field positions of the globals.
enum { G_ENABLED = 0, G_CARP, G_CARP_MODULUS };

// The multiplier of the published CARP hash.
constexpr uint32_t CARP_MULTIPLIER = 0x62531965;
// ICP wait when no cache section says otherwise (milliseconds).
constexpr int ICP_TIMEOUT_DEFAULT = 1000;
// ICP scores.
constexpr unsigned SCORE_NON_ICP = 1, SCORE_PARENT_MISS = 10, SCORE_PARENT_HIT = 100, SCORE_SIBLING_HIT = 1000;

// Null when rule_fields_present rejects the item, so no rule is built for it.
std::unique_ptr<Rule> forward_from_item(const Item& item) {
    if (!rule_fields_present(item, F_FIELD_COUNT, "forward")) return nullptr;
    auto rule = std::make_unique<Forward>();
    rule_head(*rule, item);
    const FieldVector& f = item.fields;
    Upstream& peer = rule->peer;
    peer.host = f[F_HOST].string_value;
    peer.user = f[F_USER].string_value;
    peer.password = f[F_PASSWORD].string_value;
    peer.domain = f[F_DOMAIN].string_value;
    peer.port = f[F_PORT].int_value;
    peer.icp = f[F_ICP].int_value;
    peer.icp_port = f[F_ICP_PORT].int_value;
    peer.method = f[F_METHOD].int_value;
    rule->protocols = f[F_PROTOCOLS].int_value;
    return rule;
}

// The proxyhost global takes precedence over the general section's hostname; the result is empty
// when neither gives a name. It is used to skip rules that point back at this proxy and as this
// proxy's name in the CARP hash.
std::string own_name() {
    if (!proxyhost.empty()) return proxyhost;
    return general_section ? general_section->proxy_hostname_get() : std::string();
}

// The rule serves this kind of request.
bool protocol_allowed(const Forward& rule, const HEADER& request) {
    // CONNECT is judged by the request type before the protocol text; a protocol other than http
    // or ftp passes every rule.
    if (request.type == HT_CONNECT) return (rule.protocols & FORWARD_PROTO_CONNECT) != 0;
    if (strcasecmp(request.proto.c_str(), "http") == 0) return (rule.protocols & FORWARD_PROTO_HTTP) != 0;
    if (strcasecmp(request.proto.c_str(), "ftp") == 0) return (rule.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

bool is_icp_peer(const Upstream& peer) { return peer.icp == ICP_PEER_PARENT || peer.icp == ICP_PEER_SIBLING; }

// An ICP peer is known by its ICP port, a CARP member by its proxy port.
std::string status_key(const Upstream& peer) { return "icp " + peer.host + ":" + std::to_string(peer.icp_port); }
// The "tcp " and "icp " prefixes keep CARP member entries and ICP peer entries apart in the one
// status map, even for the same host and port.
std::string member_key(const std::string& host, int port) { return "tcp " + host + ":" + std::to_string(port); }

// A port of -1 means none was configured; the default then depends on the forwarding method.
int proxy_port(const Upstream& peer) {
    if (peer.port != -1) return peer.port;
    return peer.method == FORWARD_CONNECT ? FORWARD_DEFAULT_CONNECT_PORT : FORWARD_DEFAULT_PORT;
}

// A failure time of 0 means no failure is recorded; otherwise the peer is skipped until
// ICP_BACKOFF_SECONDS have passed since it.
bool backing_off(time_t failed, time_t now) { return failed && now - failed < ICP_BACKOFF_SECONDS; }

// bits must lie between 1 and 31, since a shift by 32 is undefined; the callers here pass only 19
// and 21.
uint32_t rotl(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

// Random numbers from the kernel: ICP request numbers must not be guessable.
uint32_t random_number() {
    uint32_t n = 0;
    if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
        // Used only when getrandom fails or returns fewer than four bytes; each thread seeds its
        // own generator once, so no lock is needed.
        thread_local std::mt19937 fallback{std::random_device{}()};
        n = fallback();
    }
    return n;
}

// An ICP peer's host: an address literal of either family ("192.0.2.1",
// "2001:db8::1" or "[2001:db8::1]"), IPv4-mapped as IPv4; nullopt for a
// name.
std::optional<IpAddress> peer_address(const std::string& host) {
    std::optional<IpAddress> a = ip_parse(host);
    if (!a) return std::nullopt;
    // Unmapping lets an IPv4-mapped sender compare equal to a peer configured by its IPv4 literal.
    return ip_unmapped(*a);
}

// The IPv4 address of a text in network order, 0 for anything else: the
// address fields of an ICP query hold IPv4 only.
uint32_t ipv4_field(const std::string& text) {
    std::optional<IpAddress> a = ip_parse(text);
    if (!a) return 0;
    const IpAddress v4 = ip_unmapped(*a);
    // An IPv6 address gives 0, like text that does not parse.
    if (v4.v6()) return 0;
    uint32_t field;
    // The four address bytes are copied unchanged, so the field keeps their order.
    memcpy(&field, v4.bytes.data(), 4);
    return field;
}

int icp_timeout_ms() { return cache_section ? cache_section->icptimeout_get() : ICP_TIMEOUT_DEFAULT; }

// Any family other than AF_INET6 is read as IPv4.
int sockaddr_port(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// The candidate that asked with this number and lives at this address.
proxy_candidate* reply_owner(std::list<proxy_candidate>& candidates, const icp_packet& reply,
                             const sockaddr_storage& from) {
    const std::optional<IpAddress> sender = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    if (!sender) return nullptr;
    for (proxy_candidate& cand : candidates) {
        // Only a candidate that was queried, has no reply yet and sent this request number can own
        // the reply, so a repeated reply is never counted twice.
        if (!cand.queried || cand.reply != ICP_OP_NONE || cand.reqnum != reply.reqnum) continue;
        std::optional<IpAddress> host = peer_address(cand.peer.host);
        // Both the address and the source port must match the peer's configured ICP address and
        // port.
        if (host && *host == ip_unmapped(*sender) && sockaddr_port(from) == cand.peer.icp_port) return &cand;
    }
    return nullptr;
}

// The query sockets of one selection, one per address family, opened when
// a peer of that family is first asked.
class IcpQuerySockets {
public:
    // The socket for peers of `family`; null when none could be opened.
    IcpSocket* of(int family) {
        std::optional<IcpSocket>& slot = family == AF_INET6 ? v6_ : v4_;
        // The socket is made on first use, with the family's unspecified address and port 0; a
        // socket that failed stays in its slot, so every later peer of that family also gets null.
        if (!slot) {
            IpAddress any;
            any.family = family;
            slot.emplace(any, 0);
        }
        return slot->ok() ? &*slot : nullptr;
    }
    // The sockets opened, for the wait.
    std::vector<pollfd> waits() const {
        std::vector<pollfd> out;
        for (const std::optional<IcpSocket>* slot : {&v4_, &v6_})
            if (*slot && (*slot)->ok()) out.push_back({(*slot)->fd(), POLLIN, 0});
        return out;
    }

private:
    std::optional<IcpSocket> v4_, v6_;
};

// A parent scores 100 on a hit and 10 on a miss; a sibling scores 1000, and only on a hit. Any
// other reply, or none, scores 0, so a sibling hit outranks any parent.
unsigned icp_score(const proxy_candidate& cand) {
    if (cand.peer.icp == ICP_PEER_PARENT) {
        if (cand.reply == ICP_OP_HIT) return SCORE_PARENT_HIT;
        if (cand.reply == ICP_OP_MISS) return SCORE_PARENT_MISS;
        return 0;
    }
    return cand.reply == ICP_OP_HIT ? SCORE_SIBLING_HIT : 0;
}

// CONNECT requests (not scored) report the default parent; CARP reports PC_CARP whatever the
// peer's ICP role.
int peer_code(const proxy_candidate& chosen, bool carp, bool scored) {
    if (!scored) return PC_DEFAULT_PARENT;
    if (carp) return PC_CARP;
    switch (chosen.peer.icp) {
        case ICP_PEER_PARENT: return chosen.reply == ICP_OP_HIT ? PC_PARENT_HIT : PC_FIRST_PARENT_MISS;
        case ICP_PEER_SIBLING: return PC_SIBLING_HIT;
        default: return PC_DEFAULT_PARENT;
    }
}

}  // namespace

// Each character is sign-extended before it is added. For url "ab": h = 0 + 0 + 97 = 97, then 97 +
// rotl(97, 19) + 98 = 97 + 50855936 + 98 = 50856131. The name's hash is mixed in only when the
// name is non-empty, and a modulus of 0 keeps the full 32-bit value.
uint32_t carp_hash(std::string_view url, std::string_view name, uint32_t modulus) {
    uint32_t h = 0;
    for (char c : url) h += rotl(h, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    uint32_t m = 0;
    if (!name.empty()) {
        for (char c : name)
            m += rotl(m, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        m += m * CARP_MULTIPLIER;
        m = rotl(m, 21);
    }
    uint32_t combined = h ^ m;
    combined += combined * CARP_MULTIPLIER;
    combined = rotl(combined, 21);
    return modulus ? combined % modulus : combined;
}

std::string icp_query_target(const HEADER& request) {
    // On the protocol's default port the target is rebuilt from protocol, host and path, leaving
    // the port out; otherwise the request's URL is sent as it stands.
    if (static_cast<int>(request.port) == protocol_port(request.proto)) return request.proto + "://" + request.host + request.file;
    return request.url;
}

ForwardSection::ForwardSection() : Section("forward", SECTION_LOCK_RW) { forward_section = this; }

ForwardSection::~ForwardSection() {
    if (forward_section == this) forward_section = nullptr;
}

// Rebuilds the rules from the first subsection and clears all recorded failures, so every backoff
// ends when the configuration changes.
void ForwardSection::update() {
    forwarding = globals.size() > G_ENABLED && globals[G_ENABLED].int_value != 0;
    carp = globals.size() > G_CARP ? globals[G_CARP].int_value : 0;
    carp_modulus = globals.size() > G_CARP_MODULUS ? static_cast<uint32_t>(globals[G_CARP_MODULUS].int_value) : 0;
    records.clear();
    records.add_items(subsections.empty() ? nullptr : &subsections[0].items, forward_from_item);
    std::lock_guard hold(status_lock);
    status.clear();
}

// 0 when the peer has no recorded failure.
time_t ForwardSection::get_status(const Upstream& peer) {
    std::lock_guard hold(status_lock);
    auto it = status.find(status_key(peer));
    return it == status.end() ? 0 : it->second;
}

void ForwardSection::set_status(const Upstream& peer, bool failed) {
    std::lock_guard hold(status_lock);
    if (failed)
        status[status_key(peer)] = time(nullptr);
    else
        status.erase(status_key(peer));
}

// Only enabled ICP peers configured by address literal can match; a peer configured by name never
// does.
bool ForwardSection::icp_peer_known(const IpAddress& address) const {
    const IpAddress sender = ip_unmapped(address);
    SectionReadLock hold(*this);
    for (const auto& base : records.rules()) {
        const auto& rule = static_cast<const Forward&>(*base);
        if (!rule.enabled || !is_icp_peer(rule.peer)) continue;
        std::optional<IpAddress> host = peer_address(rule.peer.host);
        if (host && *host == sender) return true;
    }
    return false;
}

// Applies only to a connection that CARP sent to a member. Recording the time makes
// peer_select_carp give that member score 0 for the backoff period; true when a failure was
// recorded.
bool ForwardSection::member_failed(CONNECTION_T* c) {
    if (!(c->flags & RF_CARP_REMOTE) || c->forward_host.empty()) return false;
    putlog(QLOG_ERROR | QLOG_FORWARD, "[IP:%s] CARP member %s:%d unreachable, its share moves for %d seconds",
           c->ip.c_str(), c->forward_host.c_str(), c->forward_port, static_cast<int>(ICP_BACKOFF_SECONDS));
    std::lock_guard hold(status_lock);
    status[member_key(c->forward_host, c->forward_port)] = time(nullptr);
    return true;
}

// The modulus is copied under the section lock, and the scoring then runs under status_lock alone.
// A failure whose backoff has run out is erased, so the member is scored again. When every member
// is backing off, the highest score is 0, and proxy_select then keeps the URL here.
void ForwardSection::peer_select_carp(CONNECTION_T* c, std::list<proxy_candidate>& candidates) {
    uint32_t modulus;
    {
        SectionReadLock hold(*this);
        modulus = carp_modulus;
    }
    const time_t now = time(nullptr);
    std::lock_guard hold(status_lock);
    for (proxy_candidate& cand : candidates) {
        auto it = status.find(member_key(cand.peer.host, proxy_port(cand.peer)));
        if (it != status.end() && backing_off(it->second, now)) {
            cand.score = 0;  // unreachable a moment ago: never the home
            continue;
        }
        if (it != status.end()) status.erase(it);
        cand.score = carp_hash(c->request->url, cand.peer.host, modulus);
    }
}

// Sends one query to each ICP peer that is not backing off and has an address literal, then waits
// until every query is answered or the ICP timeout runs out. Peers that got no answer are marked
// failed. Candidates that are not ICP peers are left for the caller to score.
void ForwardSection::peer_select_icp(CONNECTION_T* c, std::list<proxy_candidate>& candidates) {
    const char* ip = c->ip.c_str();
    icp_packet query = icp_query(0, ipv4_field(c->interface), ipv4_field(c->ip), icp_query_target(*c->request));
    IcpQuerySockets sockets;
    size_t sent = 0;
    const time_t now = time(nullptr);
    for (proxy_candidate& cand : candidates) {
        if (!is_icp_peer(cand.peer)) continue;
        cand.reply = ICP_OP_NONE;
        cand.score = 0;
        const time_t failed = get_status(cand.peer);
        if (backing_off(failed, now)) continue;
        if (failed) set_status(cand.peer, false);
        std::optional<IpAddress> host = peer_address(cand.peer.host);
        if (!host) {
            putlog(QLOG_ERROR | QLOG_FORWARD, "[IP:%s] ICP peer %s is no IP address", ip, cand.peer.host.c_str());
            continue;
        }
        IcpSocket* socket = sockets.of(host->family);
        if (!socket) {
            putlog(QLOG_ERROR | QLOG_ICP, "[IP:%s] no socket for ICP queries to %s", ip, cand.peer.host.c_str());
            continue;
        }
        sockaddr_storage to;
        ip_sockaddr(*host, cand.peer.icp_port, &to);
        // Each peer gets its own random number, which is how reply_owner ties a reply to the peer
        // that was asked.
        cand.reqnum = query.reqnum = random_number();
        cand.queried = icp_packet_send(socket->fd(), to, query);
        if (cand.queried) ++sent;
    }
    size_t answered = 0;
    std::vector<pollfd> waits = sockets.waits();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(icp_timeout_ms());
    while (answered < sent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = io_wait(waits.data(), waits.size(), deadline);
        // An interrupted wait is retried with the time left to the same deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (pollfd& wait : waits) {
            if (!(wait.revents & POLLIN)) continue;
            sockaddr_storage from{};
            std::optional<icp_packet> reply = icp_packet_receive(wait.fd, from);
            if (!reply) {
                putlog(QLOG_ERROR | QLOG_ICP, "[IP:%s] failed to receive ICP packet", ip);
                continue;
            }
            putlog(QLOG_ICP, "[IP:%s] response opcode from %s: %s", ip, icp_sender_text(from).c_str(),
                   icp_opcode_name(reply->opcode));
            // A packet whose opcode is not a reply is treated like a reply from no known peer.
            proxy_candidate* owner = icp_is_reply(reply->opcode) ? reply_owner(candidates, *reply, from) : nullptr;
            if (!owner) {
                putlog(QLOG_ERROR | QLOG_ICP, "[IP:%s] received unknown ICP response number", ip);
                continue;
            }
            owner->reply = reply->opcode;
            ++answered;
        }
    }
    for (proxy_candidate& cand : candidates) {
        if (!cand.queried) continue;
        if (cand.reply == ICP_OP_NONE) {
            putlog(QLOG_ERROR | QLOG_FORWARD, "[IP:%s] no ICP response received from %s", ip, cand.peer.host.c_str());
            set_status(cand.peer, true);
            continue;
        }
        cand.score = icp_score(cand);
    }
}

// Null means the request goes direct (or, under CARP, that this proxy is the URL's home).
// Otherwise the candidate with the highest score wins, and ties are broken at random.
const proxy_candidate* ForwardSection::proxy_select(CONNECTION_T* c, std::list<proxy_candidate>& candidates) {
    if (candidates.empty()) return nullptr;
    bool by_carp;
    {
        SectionReadLock hold(*this);
        by_carp = carp != 0;
    }
    // A tunnel is never cached: no peer holds it, and no member is its
    // home. Every candidate is as good as another.
    const bool scored = c->request->type != HT_CONNECT;
    if (!scored) {
        for (proxy_candidate& cand : candidates) cand.score = SCORE_NON_ICP;
    } else if (by_carp) {
        peer_select_carp(c, candidates);
    } else {
        peer_select_icp(c, candidates);
        for (proxy_candidate& cand : candidates)
            if (!is_icp_peer(cand.peer)) cand.score = SCORE_NON_ICP;
    }
    unsigned highest = 0;
    for (const proxy_candidate& cand : candidates) highest = std::max(highest, cand.score);
    // With ICP, all-zero scores mean that no peer answered usefully and no non-ICP proxy applies.
    // For example, a parent that answered with a miss (10) still beats a plain proxy (1).
    if (scored && !by_carp && highest == 0) return nullptr;
    if (scored && by_carp) {
        uint32_t modulus;
        {
            SectionReadLock hold(*this);
            modulus = carp_modulus;
        }
        // The same URL and modulus are hashed with this proxy's name; a tie goes to this proxy.
        const uint32_t own = carp_hash(c->request->url, own_name(), modulus);
        // This proxy is the URL's home: it fetches and keeps the object.
        if (highest <= own) return nullptr;
        // The chosen member keeps it; a copy here would only be a duplicate.
        c->flags |= RF_CARP_REMOTE;
    }
    putlog(QLOG_DEBUG | QLOG_FORWARD, "[IP:%s] highest peer priority: %u", c->ip.c_str(), highest);
    std::vector<const proxy_candidate*> best;
    for (const proxy_candidate& cand : candidates)
        if (cand.score == highest) best.push_back(&cand);
    // best is never empty: candidates is not empty, and highest is the score of one of them.
    const proxy_candidate* chosen = best[random_number() % best.size()];
    c->entry.set_peercode(peer_code(*chosen, by_carp, scored));
    return chosen;
}

// Chooses the next hop for the request and stores its method, host, port and credentials on the
// connection; leaving them unset means a direct fetch.
void ForwardSection::forward_do(CONNECTION_T* c) {
    // Credentials belong to the rule chosen for this request alone: an
    // earlier request's must never reach another next hop.
    c->forward_user.clear();
    c->forward_password.clear();
    c->forward_domain.clear();
    // The CARP mark is reset each time, so member_failed only acts for the current choice.
    c->flags &= ~RF_CARP_REMOTE;
    if (!c->request || (c->bypass & BYPASS_FORWARD)) return;
    const std::string own = own_name();
    const HEADER& req = *c->request;
    std::list<proxy_candidate> candidates;
    {
        SectionReadLock hold(*this);
        if (!forwarding) return;
        // The proxy rules that apply up to the first direct one are the
        // candidates; a direct rule ends the walk.
        records.first_match(c->profiles, Subjects{}, [&](const Rule& base) {
            const auto& rule = static_cast<const Forward&>(base);
            const Upstream& peer = rule.peer;
            // A rule whose method is outside the proxy range is skipped without ending the walk.
            if (peer.method < FORWARD_HTTP || peer.method > FORWARD_CONNECT) return false;
            // A rule that names this proxy itself is skipped, so a request cannot loop back here.
            if (!peer.host.empty() && !own.empty() && strcasecmp(peer.host.c_str(), own.c_str()) == 0) return false;
            if (!protocol_allowed(rule, req)) return false;
            // An empty host is a direct rule: returning true ends the walk, so no proxy after it
            // becomes a candidate.
            if (peer.host.empty()) return true;
            // HTTP-method ICP peers are skipped for revalidations, and every HTTP-method proxy is
            // skipped for https commands.
            if (peer.method == FORWARD_HTTP &&
                ((peer.icp != ICP_PEER_NONE && (c->flags & RF_REVALIDATE)) || (c->flags & RF_HTTPS_COMMAND)))
                return false;
            candidates.push_back({peer});
            // Returning false keeps the walk going, so every applicable proxy up to the first
            // direct rule is collected.
            return false;
        });
    }
    // Peers are asked without the section lock: an ICP wait must not hold
    // up a configuration change.
    const proxy_candidate* chosen = proxy_select(c, candidates);
    if (!chosen) return;
    const Upstream& peer = chosen->peer;
    c->forward_method = peer.method;
    c->forward_host = peer.host;
    // Only credentials the rule actually sets are stored; the rest stay cleared from the start of
    // the call.
    if (!peer.user.empty()) c->forward_user = peer.user;
    if (!peer.password.empty()) c->forward_password = peer.password;
    if (!peer.domain.empty()) c->forward_domain = peer.domain;
    // A rule with credentials of its own speaks for the client upstream.
    if (!c->forward_user.empty()) c->request->proxy_authorization.clear();
    // The port is resolved only now, so a rule without a port gets its method's default.
    c->forward_port = proxy_port(peer);
    putlog(QLOG_FORWARD, "[IP:%s] proxy %s:%d", c->ip.c_str(), c->forward_host.c_str(), c->forward_port);
}
