// Prefetching: while an HTML page passes through, the links its rules name
// (the source of an image, a script, a style sheet) are queued, and a few
// prefetch threads fetch them into the cache in the background, so that
// the browser's follow-up requests are hits. A prefetch is made for the
// user whose page named the link and meets the same request checks that
// user's own request would; it never goes to this host's own services.
#pragma once

#include "connection.h"
#include "ipaddr.h"

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "http_header.h"
#include "regexp.h"
#include "rules.h"
#include "section.h"
#include "url.h"

struct CONNECTION_T;
struct HtmlNode;

// The request a link was found in: who the prefetch is made for (address,
// user, rights, profiles) and the header lines that choose the variant the
// browser will ask for.
struct PrefetchRequester {
    ClientIdentity client;
    std::vector<HTTP_HEADER> headers;  // User-Agent and Accept-Encoding
};

// One queued URL.
struct PREFETCH_QUEUE {
    PrefetchRequester requester;
    int depth = 0;
    uint64_t limit = ~0ULL;  // bytes the transfer may take
    URL url;
};

// One rule: a tag and the attribute of it that holds a URL.
struct Prefetch : rules::Rule {
    std::string tag, attribute;  // lower case
    std::unique_ptr<qr_regex_t> exclude;
    uint64_t max_bytes = 0;  // 0: no limit
    int max_depth = 0;       // 0: no limit
};

// The requester of the connection's current request.
PrefetchRequester prefetch_requester(const CONNECTION_T* connection);

// A link as its page means it, made absolute against the page's URL: a
// protocol-relative link takes the page's scheme, a relative one the
// page's directory; "." and ".." are resolved and the fragment dropped.
// Null for what names no object to fetch (mailto:, javascript:, data:,
// other schemes, credentials in the link).
std::optional<URL> prefetch_link_resolve(const URL& page, std::string_view value);

// Whether an address may be fetched from: never loopback, link-local,
// "this network", multicast or this host's own listening ports, in either
// family (an IPv4-mapped address is judged as the IPv4 address it carries).
bool prefetch_address_allowed(const IpAddress& address, int port);

class PrefetchSection : public Section {
public:
    PrefetchSection();
    ~PrefetchSection() override;
    void update() override;
    // Refuses exclude patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // Starts the prefetch threads (start-up).
    void init_threads();
    // A response head has been read: with a rule for the request, its HTML
    // body is scanned as it arrives (connection->htmlstream).
    void setup_callbacks(CONNECTION_T* connection);
    // Links a full queue turned away, told in one line by whoever counts
    // them (a page, once it is done).
    struct Dropped {
        unsigned long links = 0;
        int queue_size = 0;
    };
    // Queues a URL; false when it was dropped (queue full, host limit,
    // cached or queued already). A full queue is logged, or with `dropped`
    // counted there.
    bool queue_add(URL url, PrefetchRequester requester, uint64_t limit, int depth, Dropped* dropped = nullptr);
    // The queued URLs, oldest first.
    std::vector<std::string> queue_urls() const;
    // Takes the oldest entry, waiting for one.
    PREFETCH_QUEUE queue_take();

    // What the rules in force say about an element of a page: the first
    // link they keep, with the transfer limit; nullopt when none.
    struct Link {
        URL url;
        uint64_t limit;
    };
    std::optional<Link> link_of(const CONNECTION_T* connection, const HtmlNode& node) const;

private:
    bool enabled_ = false;
    int thread_count_ = 0;
    int queue_size_ = 0;
    int host_limit_ = 0;
    rules::RuleList rules_;
    std::deque<PREFETCH_QUEUE> queue_;
    pthread_cond_t wake_;
};
extern PrefetchSection* prefetch_section;

// Fetches one queued URL into the cache (a prefetch thread's work).
void protocol_prefetch(PREFETCH_QUEUE& entry);
