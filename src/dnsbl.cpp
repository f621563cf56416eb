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

#include <algorithm>
#include <cstring>

#include "connection.h"
#include "filter.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "reply.h"
#include "rules.h"

DnsblSection* dnsbl_section = nullptr;

namespace {

// Global fields.
enum { DG_ENABLED = 0, DG_TEMPLATE = 1, DG_ZONE = 2, DG_LISTED = 3, DG_RESOLVER = 4 };

// A blacklist server that does not answer must not hold a worker for long.
constexpr int QUERY_TIMEOUT_S = 2;
constexpr int QUERY_ATTEMPTS = 2;

std::string address_text(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The first A record of an answer message.
std::optional<in_addr> first_address(const unsigned char* message, int length) {
    ns_msg parsed;
    if (ns_initparse(message, length, &parsed) != 0) return std::nullopt;
    for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
        ns_rr record;
        if (ns_parserr(&parsed, ns_s_an, i, &record) != 0) break;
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

std::optional<sockaddr_in> dnsbl_resolver_parse(std::string_view text) {
    std::string_view host = text, port_text;
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    if (inet_pton(AF_INET, std::string(host).c_str(), &server.sin_addr) != 1) return std::nullopt;
    unsigned port = 53;
    if (!port_text.empty()) {
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit)) return std::nullopt;
        port = static_cast<unsigned>(std::stoul(std::string(port_text)));
        if (port == 0 || port > 65535) return std::nullopt;
    } else if (text.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    server.sin_port = htons(static_cast<uint16_t>(port));
    return server;
}

std::optional<in_addr> dnsbl_query(const std::string& name, const std::optional<sockaddr_in>& server) {
    struct __res_state state;
    memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return std::nullopt;
    }
    if (server) {
        state.nsaddr_list[0] = *server;
        state.nscount = 1;
    }
    state.retrans = std::min(state.retrans > 0 ? state.retrans : QUERY_TIMEOUT_S, QUERY_TIMEOUT_S);
    state.retry = std::min(state.retry > 0 ? state.retry : QUERY_ATTEMPTS, QUERY_ATTEMPTS);
    unsigned char answer[NS_PACKETSZ * 4];
    int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
    std::optional<in_addr> address;
    if (length > 0) address = first_address(answer, std::min<int>(length, sizeof answer));
    res_nclose(&state);
    return address;
}

// ---- answers ----

bool DnsblAnswers::get(const std::string& name, time_t now, std::optional<in_addr>* address) {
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
    if (answers.size() >= DNSBL_CACHE_MAX && !answers.count(name)) {
        std::erase_if(answers, [&](const auto& entry) { return entry.second.expires <= now; });
        // still full: the first in the table goes
        if (answers.size() >= DNSBL_CACHE_MAX) answers.erase(answers.begin());
    }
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
    dnsbl_section = this;
    processors.Add(dnsbl_reqcheck, STAGE_REQUEST_CHECK);
    update();
}

void DnsblSection::update() {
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
    if (stage.globals.size() <= DG_RESOLVER) return true;
    const std::string& resolver = stage.globals[DG_RESOLVER].string_value;
    if (resolver.empty() || dnsbl_resolver_parse(resolver)) return true;
    error = "resolver \"" + resolver + "\" is not an IPv4 address with an optional :port";
    return false;
}

bool DnsblSection::check_and_block(CONNECTION_T* c) {
    Settings now;
    {
        SectionReadLock hold(*this);
        if (!policy_active(settings.active, c, BYPASS_DNSBL) || settings.zone.empty() || settings.listed.empty())
            return false;
        now = settings;
    }
    // The query runs without the lock: an edit need not wait for the network.
    if (!c->request || c->request->host.empty()) return false;
    const std::string host = filter_host(c->request->host);
    const std::string name = dnsbl_name(host);
    if (name.empty()) return false;
    const std::string query = name + "." + now.zone;
    if (query.size() > DNSBL_QUERY_MAX) return false;

    std::optional<in_addr> address;
    const time_t asked = time(nullptr);
    if (!answers.get(query, asked, &address)) {
        putlog(QLOG_DEBUG | QLOG_DNSBL, "[IP:%s] query %s", c->ip.c_str(), query.c_str());
        address = dnsbl_query(query, now.resolver);
        answers.put(query, address, asked);
    }
    if (!address) return false;
    const std::string text = address_text(*address);
    if (!now.listed.has(text)) return false;

    std::string shown = now.template_name.empty() ? "blocked" : now.template_name;
    refuse(c, Refusal{shown, "DNS BlackList", text, "DNSBL", text, {{"DNSBL_IP", text}}});
    putlog(QLOG_DNSBL, "domain %s is blacklisted", c->request->host.c_str());
    return true;
}

int dnsbl_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (!dnsbl_section || isthis_interface_request(c)) return 0;
    return dnsbl_section->check_and_block(c) ? 1 : 0;
}
