// DNS blacklist check: refuses a request when the requested site's domain
// is listed in a DNS-based blacklist zone, asked as an A record of
// "<domain>.<zone>" and compared with the answers that mean "listed". The
// answers, listed or not, are kept for a while so that a site costs one
// query, not one per request. Fails open: no answer lets the request pass.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "field.h"
#include "ipaddr.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Longest query name built.
constexpr size_t DNSBL_QUERY_MAX = 1023;
// Seconds an answer is kept: an address as long as the DNS cache keeps
// names, "no such name" (or a failed query) briefly.
constexpr time_t DNSBL_ANSWER_TTL = 360;
constexpr time_t DNSBL_UNLISTED_TTL = 60;
// Answers kept at most.
constexpr size_t DNSBL_CACHE_MAX = 8192;

// The name asked for `host` (lower case, no trailing dot): the text after
// the second-last dot when there are two dots or more, else the whole
// host; empty for address literals, which are never looked up.
std::string dnsbl_name(std::string_view host);

// A name server the check asks instead of the system's, of either family.
struct DnsblServer {
    IpAddress address;
    int port = 53;
};

// The first IPv4 address of the A records of `name`, asked of `server`
// (the system's name servers when none); nullopt when the name does not
// exist, has no address or the query failed.
std::optional<in_addr> dnsbl_query(const std::string& name, const std::optional<DnsblServer>& server);

// Parses "a.b.c.d", "a.b.c.d:port", an IPv6 address ("2001:db8::53") or
// one in brackets with an optional port ("[2001:db8::53]:5353"); nullopt
// when malformed.
std::optional<DnsblServer> dnsbl_resolver_parse(std::string_view text);

// Recent answers by query name, bounded.
class DnsblAnswers {
public:
    // Whether an answer for `name` is known at `now`; *address gets it
    // (nullopt: unlisted).
    bool get(const std::string& name, time_t now, std::optional<in_addr>* address);
    void put(const std::string& name, std::optional<in_addr> address, time_t now);
    void clear();
    size_t size();

private:
    struct Answer {
        std::optional<in_addr> address;
        time_t expires;
    };
    std::mutex lock;
    std::unordered_map<std::string, Answer> answers;
};

class DnsblSection : public Section {
public:
    DnsblSection();
    void update() override;
    // Refuses a malformed resolver setting.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // Returns true when the request was blocked and answered.
    bool check_and_block(CONNECTION_T* connection);

    DnsblAnswers answers;

private:
    struct Settings {
        bool active = false;
        std::string template_name, zone;
        IpRangeList listed;
        std::optional<DnsblServer> resolver;
    };
    Settings settings;  // under the section lock
};
extern DnsblSection* dnsbl_section;

// The stage-0 processor: 0 for requests to the web interface, otherwise
// 1 when the DNS blacklist answered (blocked) the request.
int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf* buffer);
