// DNS blacklist check: the name asked, the query, the answer cache and the
// refusal.
#include "dnsbl.h"

#include <arpa/inet.h>
#include <netdb.h>
// The resolver headers name a type HEADER, as the proxy names its own.
#define HEADER RESOLVER_HEADER
#include <arpa/nameser.h>
#include <resolv.h>
#undef HEADER

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "connection.h"
#include "filter.h"
#include "http_header.h"
#include "interface.h"
#include "io_wait.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "reply.h"
#include "rules.h"

// Set by the section's constructor; dnsbl_reqcheck does nothing while it is null.
DnsblSection* dnsbl_section = nullptr;

namespace {

// Global fields.
enum { DG_ENABLED = 0, DG_TEMPLATE = 1, DG_ZONE = 2, DG_LISTED = 3, DG_RESOLVER = 4 };

// A blacklist server that does not answer must not hold a worker for long.
constexpr int QUERY_TIMEOUT_S = 2;
// With two attempts of two seconds each, one exchange waits about four seconds at most once the
// socket is connected.
constexpr int QUERY_ATTEMPTS = 2;

// Stays "" if inet_ntop fails, since the buffer starts empty.
std::string address_text(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The first A record of an answer message.
std::optional<in_addr> first_address(const unsigned char* message, int length) {
    ns_msg parsed;
    // A message that fails to parse gives no address, as does one with no usable A record.
    if (ns_initparse(message, length, &parsed) != 0) return std::nullopt;
    for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
        ns_rr record;
        if (ns_parserr(&parsed, ns_s_an, i, &record) != 0) break;
        // Records other than IN A with four bytes of data, such as a CNAME, are skipped, so the
        // first real address counts.
        if (ns_rr_type(record) != ns_t_a || ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) != 4) continue;
        in_addr address;
        memcpy(&address, ns_rr_rdata(record), 4);
        return address;
    }
    return std::nullopt;
}

}  // namespace

std::string dnsbl_name(std::string_view host) {
    if (host.empty() || isip(host) || host.find(':') != std::string_view::npos || host.front() == '[') return "";
    size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string(host);
    size_t second = host.rfind('.', last - 1);
    if (second == std::string_view::npos) return std::string(host);
    return std::string(host.substr(second + 1));
}

std::optional<DnsblServer> dnsbl_resolver_parse(std::string_view text) {
    DnsblServer server;
    std::string_view host = text, port_text;
    // A bare IPv6 address has no port: its colons are its own.
    const bool bare_v6 = !text.starts_with('[') && text.find(':') != text.rfind(':');
    if (!bare_v6 && !authority_split(text, host, port_text)) return std::nullopt;
    std::optional<IpAddress> address = ip_parse(host);
    if (!address) return std::nullopt;
    server.address = ip_unmapped(*address);
    if (!port_text.empty()) {
        // At most five digits and digits only, then 1 to 65535; "99999" passes the length test but
        // fails the range test.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit)) return std::nullopt;
        server.port = std::stoi(std::string(port_text));
        if (server.port == 0 || server.port > 65535) return std::nullopt;
    } else if (!bare_v6 && text.size() > host.size()) {
        return std::nullopt;  // a colon and no port
    }
    return server;
}

namespace {

// An owned descriptor.
class Descriptor {
public:
    // Owns the descriptor and closes it on destruction when non-negative; copying is deleted so it
    // is closed once.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One A query over UDP to a server of either family, tried
// QUERY_ATTEMPTS times with QUERY_TIMEOUT_S each; the answer message, or
// empty. The connected socket takes datagrams from that server only, and
// an answer must carry the query's id.
std::string udp_exchange(const std::string& query, const DnsblServer& server) {
    // A failed socket() leaves -1, which the check after ip_sockaddr catches before connect is
    // tried.
    Descriptor fd(socket(server.address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to;
    const socklen_t length = ip_sockaddr(server.address, server.port, &to);
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) return {};
    // Received datagrams longer than this buffer are cut to its size by recv.
    std::string answer(NS_PACKETSZ * 4, '\0');
    for (int attempt = 0; attempt < QUERY_ATTEMPTS; ++attempt) {
        // Each attempt resends the same query with the same id, so a late answer to the first send
        // still matches.
        if (send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(QUERY_TIMEOUT_S);
        for (;;) {
            // The remaining time is recomputed on each pass, so datagrams with the wrong id never
            // stretch an attempt past its deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int ready = io_wait(fd.get(), POLLIN, deadline);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = recv(fd.get(), answer.data(), answer.size(), 0);
            if (n < 0) return {};  // refused: nobody listens there
            // The first two bytes are the message id; a datagram shorter than a DNS header or with
            // another id is ignored and the wait goes on.
            if (n >= NS_HFIXEDSZ && answer.compare(0, 2, query, 0, 2) == 0) {
                answer.resize(static_cast<size_t>(n));
                return answer;
            }
        }
    }
    return {};
}

// The query for `name` asked of `server` rather than of the system's.
std::optional<in_addr> ask_server(struct __res_state& state, const std::string& name, const DnsblServer& server) {
    // res_nmkquery builds an A query for the name, with a fresh id, from the resolver state.
    unsigned char query[NS_PACKETSZ];
    const int length =
        res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
    if (length <= 0) return std::nullopt;
    const std::string answer = udp_exchange(std::string(reinterpret_cast<char*>(query), length), server);
    // An answer (QR) without an error code, as res_nquery takes them.
    if (answer.empty() || !(answer[2] & 0x80) || (answer[3] & 0x0f) != ns_r_noerror) return std::nullopt;
    return first_address(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()));
}

}  // namespace

std::optional<in_addr> dnsbl_query(const std::string& name, const std::optional<DnsblServer>& server) {
    struct __res_state state;
    // The state is zeroed before res_ninit, and res_nclose runs even when init fails.
    memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return std::nullopt;
    }
    std::optional<in_addr> address;
    if (server) {
        address = ask_server(state, name, *server);
    } else {
        // The system resolver's timeout and retries are capped at two each; zero or negative
        // settings are replaced by those caps.
        state.retrans = std::min(state.retrans > 0 ? state.retrans : QUERY_TIMEOUT_S, QUERY_TIMEOUT_S);
        state.retry = std::min(state.retry > 0 ? state.retry : QUERY_ATTEMPTS, QUERY_ATTEMPTS);
        unsigned char answer[NS_PACKETSZ * 4];
        int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
        if (length > 0) address = first_address(answer, std::min<int>(length, sizeof answer));
    }
    res_nclose(&state);
    return address;
}

// ---- answers ----

bool DnsblAnswers::get(const std::string& name, time_t now, std::optional<in_addr>* address) {
    // A hit whose expiry is at or before `now` is erased and counts as a miss.
    std::lock_guard hold(lock);
    auto it = answers.find(name);
    if (it == answers.end()) return false;
    if (it->second.expires <= now) {
        answers.erase(it);
        return false;
    }
    *address = it->second.address;
    return true;
}

void DnsblAnswers::put(const std::string& name, std::optional<in_addr> address, time_t now) {
    std::lock_guard hold(lock);
    // Eviction happens only when the table is full and the name is new; replacing an existing name
    // never evicts.
    if (answers.size() >= DNSBL_CACHE_MAX && !answers.count(name)) {
        std::erase_if(answers, [&](const auto& entry) { return entry.second.expires <= now; });
        // still full: the first in the table goes
        if (answers.size() >= DNSBL_CACHE_MAX) answers.erase(answers.begin());
    }
    // Listed and unlisted answers expire after different spans, counted from `now`.
    answers[name] = Answer{address, now + (address ? DNSBL_ANSWER_TTL : DNSBL_UNLISTED_TTL)};
}

void DnsblAnswers::clear() {
    std::lock_guard hold(lock);
    answers.clear();
}

size_t DnsblAnswers::size() {
    std::lock_guard hold(lock);
    return answers.size();
}

// ---- the section ----

DnsblSection::DnsblSection() : Section("dnsbl", SECTION_LOCK_RW) {
    // Registers the request check and loads the current settings once at construction.
    dnsbl_section = this;
    processors.Add(dnsbl_reqcheck, STAGE_REQUEST_CHECK);
    update();
}

void DnsblSection::update() {
    // Settings are built fresh, with defaults for any missing global, and replace the old ones in
    // one assignment.
    Settings next;
    auto text = [&](size_t index) { return globals.size() > index ? globals[index].string_value : std::string(); };
    next.active = globals.size() > DG_ENABLED && globals[DG_ENABLED].int_value == 1;
    next.template_name = text(DG_TEMPLATE);
    next.zone = text(DG_ZONE);
    while (!next.zone.empty() && next.zone.front() == '.') next.zone.erase(0, 1);
    if (globals.size() > DG_LISTED) next.listed = globals[DG_LISTED].ip_ranges;
    std::string resolver = text(DG_RESOLVER);
    if (!resolver.empty()) {
        next.resolver = dnsbl_resolver_parse(resolver);
        // validate() refuses such a document before it gets here
        if (!next.resolver) next.active = false;
    }
    // Answers from another zone or server no longer hold.
    answers.clear();
    settings = std::move(next);
}

bool DnsblSection::validate(const SectionStage& stage, std::string& error) const {
    // A document with fewer globals than the resolver field has no resolver to check and is
    // accepted.
    if (stage.globals.size() <= DG_RESOLVER) return true;
    const std::string& resolver = stage.globals[DG_RESOLVER].string_value;
    if (resolver.empty() || dnsbl_resolver_parse(resolver)) return true;
    error = "resolver \"" + resolver + "\" is not an IP address with an optional :port ([IPv6]:port)";
    return false;
}

bool DnsblSection::check_and_block(CONNECTION_T* c) {
    // A copy of the settings is taken under the read lock so the rest can work on it unlocked.
    Settings now;
    {
        SectionReadLock hold(*this);
        // Nothing is checked unless policy leaves the check active for this connection and both
        // the zone and the listed ranges are set.
        if (!policy_active(settings.active, c, BYPASS_DNSBL) || settings.zone.empty() || settings.listed.empty())
            return false;
        now = settings;
    }
    // The query runs without the lock: an edit need not wait for the network.
    if (!c->request || c->request->host.empty()) return false;
    const std::string host = filter_host(c->request->host);
    const std::string name = dnsbl_name(host);
    if (name.empty()) return false;
    // The query name is the registered name under the zone, e.g. "example.com" under zone
    // "bl.zone" asks "example.com.bl.zone".
    const std::string query = name + "." + now.zone;
    if (query.size() > DNSBL_QUERY_MAX) return false;

    std::optional<in_addr> address;
    // The same moment serves for the cache lookup and for the new entry's expiry.
    const time_t asked = time(nullptr);
    if (!answers.get(query, asked, &address)) {
        putlog(QLOG_DEBUG | QLOG_DNSBL, "[IP:%s] query %s", c->ip.c_str(), query.c_str());
        address = dnsbl_query(query, now.resolver);
        answers.put(query, address, asked);
    }
    if (!address) return false;
    const std::string text = address_text(*address);
    // An answer outside the configured listed ranges lets the request through.
    if (!now.listed.has(text)) return false;

    // Without a configured template, the refusal uses "blocked".
    std::string shown = now.template_name.empty() ? "blocked" : now.template_name;
    refuse(c, Refusal{shown, "DNS BlackList", text, "DNSBL", text, {{"DNSBL_IP", text}}});
    putlog(QLOG_DNSBL, "domain %s is blacklisted", c->request->host.c_str());
    return true;
}

int dnsbl_reqcheck(CONNECTION_T* c, Filebuf*) {
    // Requests to the proxy's own interface are never checked; 1 tells the stage the request was
    // refused.
    if (!dnsbl_section || isthis_interface_request(c)) return 0;
    return dnsbl_section->check_and_block(c) ? 1 : 0;
}
