// Prefetching (see prefetch.h): the section's rules and queue, the tag
// callback that queues a page's links, and the prefetch threads that fetch
// them into the cache on pseudo-connections of their own.
#include "prefetch.h"
#include "prefetch_queue.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cache.h"
#include "escape.h"
#include "forward.h"
#include "htmlstream.h"
#include "limit.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "network.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"

using rules::RuleList;

// The live section: the constructor sets it and the destructor clears it. The free functions below
// test it for null before touching the queue.
PrefetchSection* prefetch_section = nullptr;

namespace {

// PG_* are positions in the section's globals, read through global_value. PF_* are positions in a
// rule item's fields, and PF_COUNT is passed to rules::rule_head.
enum { PG_ENABLED = 0, PG_THREAD_COUNT = 1, PG_QUEUE_SIZE = 2, PG_HOST_LIMIT = 3 };
enum { PF_TAG = 3, PF_ATTRIBUTE = 4, PF_EXCLUDE = 5, PF_MAX_BYTES = 6, PF_MAX_DEPTH = 7, PF_COUNT = 8 };

// Lets a test rig's origin on one loopback address be prefetched from; no
// other address is ever exempt, and never from the own-port rule.
constexpr const char* LOOPBACK_EXEMPTION_VARIABLE = "QUILLROOK_PREFETCH_LOOPBACK";

std::string lower_copy(std::string_view text) {
    std::string out(text);
    string_tolower(out);
    return out;
}

// A missing setting reads as 0. That means disabled, no threads, no host limit, and a queue size
// of 0, which makes queue_add refuse every URL.
int global_value(const FieldVector& globals, size_t index) {
    return globals.size() > index ? globals[index].int_value : 0;
}

std::unique_ptr<Prefetch> prefetch_from_item(const Item& item, std::string* error) {
    auto rule = std::make_unique<Prefetch>();
    // If rules::rule_head fails, the rule comes back with an empty tag and attribute, and both
    // setup_callbacks and link_of skip it.
    if (!rules::rule_head(*rule, item, PF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->tag = lower_copy(f[PF_TAG].string_value);
    rule->attribute = lower_copy(f[PF_ATTRIBUTE].string_value);
    const std::string& exclude = f[PF_EXCLUDE].string_value;
    if (!exclude.empty()) {
        // Compiled case-insensitively. On failure the rule is kept without an exclude pattern, and
        // the error is reported only when error is given.
        rule->exclude = reg_compile(exclude, QR_REG_ICASE);
        if (!rule->exclude && error) *error = "prefetch: exclude pattern \"" + exclude + "\" does not compile";
    }
    // A max_bytes of 0 becomes unlimited in link_of. A max_depth of 0 or below means no depth
    // limit.
    rule->max_bytes = f[PF_MAX_BYTES].uint_value;
    rule->max_depth = f[PF_MAX_DEPTH].int_value;
    return rule;
}

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The scheme a link names, lower case; empty for a relative link.
std::string link_scheme(std::string_view value) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(value[0])))
        return {};
    for (size_t i = 0; i < colon; ++i)
        if (!scheme_char(value[i])) return {};
    return lower_copy(value.substr(0, colon));
}

// The predicate passed to percent_encode: true for 0x21-0x7e; false for space, control bytes and
// bytes above 0x7e.
bool link_char_kept(unsigned char c) { return c > 0x20 && c < 0x7f; }

// The path of a link as a request carries it: blanks and other bytes a
// request line cannot hold percent-encoded, "." and ".." resolved.
std::string link_path(std::string_view file) {
    const std::string encoded = percent_encode(file, link_char_kept);
    // Encoding comes first, so the '?' is still a plain character and is found here. The query is
    // appended untouched, so a ".." inside it is never resolved.
    const size_t query = encoded.find('?');
    std::string path = resolve_path(std::string_view(encoded).substr(0, query));
    if (query != std::string::npos) path += encoded.substr(query);
    return path;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The directory of a page's path: up to its last '/' before the query.
std::string_view page_directory(std::string_view file) {
    // For example, "/a/b.html?next=/c/d" gives "/a/", and "b.html" gives "/".
    const std::string_view path = file.substr(0, file.find('?'));
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
}

std::optional<IpAddress> loopback_exemption() {
    // Evaluated once, on first use, under the language's thread-safe static initialisation. Later
    // changes to the environment are ignored, and only an IPv4 127.x address is accepted.
    static const std::optional<IpAddress> exempt = []() -> std::optional<IpAddress> {
        const char* text = getenv(LOOPBACK_EXEMPTION_VARIABLE);
        std::optional<IpAddress> address = text ? ip_parse(text) : std::nullopt;
        if (!address || address->v6() || address->bytes[0] != 127) return std::nullopt;
        return address;
    }();
    return exempt;
}

bool is_loopback(const IpAddress& a) {
    static const IpAddress v6_loopback = *ip_parse("::1");
    // For IPv4 the whole 127/8 range counts; for IPv6 only ::1.
    return a.v6() ? a == v6_loopback : a.bytes[0] == 127;
}

// Link-local, "this network", multicast, reserved and broadcast.
bool is_internal(const IpAddress& a) {
    if (a.v6()) {
        static const IpAddress unspecified = *ip_parse("::");
        // IPv6: the unspecified address, ff00::/8, and fe80::/10. The 0xc0 mask on the second byte
        // matches fe80 through febf.
        return a == unspecified || a.bytes[0] == 0xff || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
    }
    return (a.bytes[0] == 169 && a.bytes[1] == 254) || a.bytes[0] == 0 || (a.bytes[0] >> 4) >= 0xE;
}

// Whether the address is one of this host's own.
bool local_address(const IpAddress& address) {
    if (is_loopback(address)) return true;
    ifaddrs* list = nullptr;
    // Treating an unknown interface list as local makes prefetch_address_allowed refuse whenever
    // this process listens on the target port.
    if (getifaddrs(&list) != 0) return true;  // unknown: assume it is ours
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        std::optional<IpAddress> own = ip_from_sockaddr(i->ifa_addr);
        // found ends the loop at the first interface whose address matches.
        found = own && *own == address;
    }
    freeifaddrs(list);
    return found;
}

// ---- the tag callback ----

std::string queue_full_text(int queue_size) {
    return "max quesize: " + std::to_string(queue_size) +
           " cannot add this request into prefetch queue, consider increasing the queuesize";
}

// A page being scanned. A page of thousands of links meets a full queue
// thousands of times: that is told once, when the page is done.
struct PrefetchPage : HtmlStreamState {
    explicit PrefetchPage(CONNECTION_T* c) : connection(c) {}
    // Owned through HTMLStream::Keep, so this single summary warning is logged when the stream
    // discards the page.
    ~PrefetchPage() override {
        if (dropped.links == 0) return;
        putlog(QLOG_WARNING | QLOG_PREFETCH, "%s (%lu links of the page dropped)",
               queue_full_text(dropped.queue_size).c_str(), dropped.links);
    }
    CONNECTION_T* connection;
    // Counted by queue_add for each link refused because the queue is full.
    PrefetchSection::Dropped dropped;
};

void prefetch_callback(HTMLStream&, const HtmlNode& node, void* data) {
    auto* page = static_cast<PrefetchPage*>(data);
    CONNECTION_T* c = page->connection;
    if (!prefetch_section || !c->request) return;
    std::optional<PrefetchSection::Link> link = prefetch_section->link_of(c, node);
    if (!link) return;
    // The queued depth is the page's depth plus one, which is how link_of's max_depth check ends
    // chains of prefetches.
    prefetch_section->queue_add(std::move(link->url), prefetch_requester(c), link->limit, c->prefetch_depth + 1,
                                &page->dropped);
}

// ---- one prefetch ----

void slot_show(int slot, int state, const std::string& url) {
    // Updates the shared slot under the write lock. An empty URL clears the method but leaves the
    // IP, request count and start time as they were.
    pthread_rwlock_wrlock(&rw_threadlistlock);
    thread_slot_t& s = threads[slot];
    s.state = state;
    s.url = url;
    s.method = url.empty() ? "" : "PREFETCH";
    if (!url.empty()) {
        s.ip = "0.0.0.0";
        s.requests++;
        s.started = time(nullptr);
    }
    pthread_rwlock_unlock(&rw_threadlistlock);
}

// The request a browser would send for the URL, with the requester's lines.
std::unique_ptr<HEADER> prefetch_request(const URL& url, const std::vector<HTTP_HEADER>& lines) {
    const std::string target = url_create(url);
    std::string text = "GET " + target + " HTTP/1.1\r\n";
    for (const HTTP_HEADER& line : lines) text += line.name + ": " + line.value + "\r\n";
    // Referer is set to the target URL itself. The parse result is null when the text cannot be
    // parsed, and callers check for that.
    text += "Referer: " + target + "\r\n\r\n";
    return http_header_parse_request(text, -1);
}

bool cached(const HEADER& request) {
    // False when there is no cache section or the request is not cacheable, so such URLs are
    // always fetched.
    return cache_section && CacheSection::cacheable(request) &&
           cache_section->exists(cache_section->request_key(request));
}

std::unique_ptr<CONNECTION_T> prefetch_connection(PREFETCH_QUEUE& e, int slot) {
    std::unique_ptr<HEADER> request = prefetch_request(e.url, e.requester.headers);
    if (!request) return nullptr;
    // Flags the request as prefetch with the client gone. The entry's depth and byte cap are
    // carried onto the connection.
    std::unique_ptr<CONNECTION_T> c = connection_on_behalf(e.requester.client, std::move(request), slot,
                                                           RF_CLIENT_GONE | RF_PREFETCH, "prefetch", CC_TCP_MISS);
    c->prefetch_depth = e.depth;
    c->download_left = e.limit;
    return c;
}

void refuse_address(CONNECTION_T* c, const char* why) {
    putlog(QLOG_PREFETCH | QLOG_SECURITY, "[IP:%s] not prefetched: %s: %s", c->ip.c_str(), why,
           log_escape(c->request->url).c_str());
    // Logged with the security flag, and the entry is closed as refused with status 403.
    c->entry.refused(403, "prefetch", why);
}

// The origin's address, resolved and checked before any connection.
bool origin_allowed(CONNECTION_T* c) {
    std::unique_ptr<HOSTENT> resolved = net_dns(c->request->host.c_str());
    if (!resolved) {
        refuse_address(c, "unresolved host");
        return false;
    }
    // Any of the addresses may be the one connected to.
    for (const IpAddress& address : resolved->addresses) {
        // Any one forbidden address refuses the whole host, since the later connect may use any of
        // them.
        if (prefetch_address_allowed(address, static_cast<int>(c->request->port))) continue;
        refuse_address(c, "forbidden address");
        return false;
    }
    return true;
}

// The address actually connected to, when the origin is reached directly:
// a name may resolve differently the second time.
bool peer_allowed(CONNECTION_T* c) {
    // Only direct connections are checked. A peer address that cannot be read or parsed is let
    // through.
    if (c->forward_method != FM_DIRECT || !c->server) return true;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(c->server->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return true;
    std::optional<IpAddress> address = ip_from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
    if (!address) return true;
    const int port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (prefetch_address_allowed(*address, port)) return true;
    refuse_address(c, "forbidden address");
    // Keeping keepalive_server at 0 stops prefetch_finish from pooling this connection.
    c->keepalive_server = 0;
    return false;
}

// The checks a user's own request for the URL meets: limits, then the
// request-check processors (URL filter, DNS and URL blacklists); then the
// origin's address.
bool prefetch_admitted(CONNECTION_T* c) {
    // The limits set the user's allowance; the rule's cap still holds.
    const uint64_t cap = c->download_left;
    if (limit_section && limit_section->check_and_block(c)) return false;
    // Limits may raise download_left to the user's allowance, so the rule's cap is restored as a
    // ceiling. With a 1 MB cap and a 10 MB allowance it stays 1 MB; with a 200 KB allowance it
    // becomes 200 KB.
    c->download_left = std::min(c->download_left, cap);
    // A result of 1 means a request-check processor denied the URL.
    if (processors.Execute(STAGE_REQUEST_CHECK, c, nullptr) == 1) {
        c->entry.set_cachecode(CC_TCP_DENIED);
        return false;
    }
    return origin_allowed(c);
}

bool prefetch_connect(CONNECTION_T* c) {
    // Direct is the default; forward_do may pick another hop before next_hop_start.
    c->forward_method = FM_DIRECT;
    if (forward_section) forward_section->forward_do(c);
    if (next_hop_start(c) < 0) {
        putlog(QLOG_PREFETCH | QLOG_WARNING, "[IP:%s] prefetch: connection failed host: %s", c->ip.c_str(),
               c->request->host.c_str());
        c->entry.answered_by_proxy(CC_TCP_CONNECTION_FAILED, 503);
        return false;
    }
    return peer_allowed(c);
}

// The end of a prefetch: the log line, the limits, the cache object
// committed (or dropped when cut short) and the server connection pooled.
void prefetch_finish(CONNECTION_T* c) {
    // The server connection is pooled only when the fetch did not fail, a server exists, and
    // keepalive_server is still 1.
    if ((c->flags & RF_FAILED) || !c->server) c->keepalive_server = 0;
    if (c->keepalive_server == 1) server_release(c);
    c->entry.set_aborted((c->flags & RF_FAILED) != 0);
    request_statistics(c);
    c->entry.Write();
    c->entry.apache_Write();
    limits_account(c);
    // Reset only after server_release, so a pooled connection is handed back before the pointer is
    // dropped.
    c->server.reset();
    request_cleanup(c);
    connection_release_shared(c);
}

void* prefetch_thread(void* arg) {
    auto* section = static_cast<PrefetchSection*>(arg);
    // Never returns. Each thread blocks in queue_take and sets the requester's client id only for
    // the duration of one fetch.
    for (;;) {
        PREFETCH_QUEUE entry = section->queue_take();
        thread_set_clientid(entry.requester.client.client_id);
        protocol_prefetch(entry);
        thread_set_clientid(0);
    }
    return nullptr;
}

}  // namespace

PrefetchRequester prefetch_requester(const CONNECTION_T* c) {
    PrefetchRequester who;
    who.client = client_identity(*c);
    // With no request the header list stays empty, so the fetch carries only what prefetch_request
    // adds.
    if (c->request) {
        // Only what picks the variant: credentials and cookies of the
        // user never travel with a fetch nobody asked for.
        if (!c->request->user_agent.empty()) who.headers.push_back({1, "User-Agent", c->request->user_agent});
        if (!c->request->accept_encoding.empty())
            who.headers.push_back({1, "Accept-Encoding", c->request->accept_encoding});
    }
    return who;
}

bool prefetch_queue_available() { return prefetch_section != nullptr; }

void prefetch_queue_admin(URL url, const CONNECTION_T* c) {
    // An admin-queued URL has no byte cap and depth 0. With no Dropped record, each full-queue
    // refusal is logged on its own.
    if (prefetch_section) prefetch_section->queue_add(std::move(url), prefetch_requester(c), ~0ULL, 0);
}

std::vector<std::string> prefetch_queue_urls() {
    return prefetch_section ? prefetch_section->queue_urls() : std::vector<std::string>();
}

std::optional<URL> prefetch_link_resolve(const URL& page, std::string_view value) {
    value = trimmed(value);
    value = value.substr(0, value.find('#'));
    if (value.empty()) return std::nullopt;
    std::string absolute;
    if (value.starts_with("//")) {
        // A protocol-relative link takes the page's scheme. On an https page it becomes https and
        // is refused below.
        absolute = page.proto + ":" + std::string(value);
    } else if (!link_scheme(value).empty()) {
        absolute = value;
    } else {
        std::string file;
        if (value.front() == '/')
            file = value;
        else if (value.front() == '?')
            file = std::string(page.file.substr(0, page.file.find('?'))) + std::string(value);
        else
            file = std::string(page_directory(page.file)) + std::string(value);
        // A relative link keeps the page's scheme, host and port, but credentials are cleared.
        // "?p=2" on /a/b.html gives /a/b.html?p=2.
        URL url = page;
        url.user.reset();
        url.password.reset();
        url.file = link_path(file);
        return url;
    }
    // Only absolute http links pass, so https and mailto links are dropped. URLs with user info or
    // no host are dropped as well.
    if (link_scheme(absolute) != "http") return std::nullopt;
    std::optional<URL> url = url_parse(absolute);
    if (!url || url->user || url->host.empty()) return std::nullopt;
    url->file = link_path(url->file);
    return url;
}

bool prefetch_address_allowed(const IpAddress& given, int port) {
    const IpAddress address = ip_unmapped(given);
    const std::optional<IpAddress> exempt = loopback_exemption();
    if (is_loopback(address) && !(exempt && *exempt == address)) return false;
    if (is_internal(address)) return false;
    return !(net_listening_on_port(port) && local_address(address));
}

// ---- the section ----

PrefetchSection::PrefetchSection() : Section("prefetch", SECTION_LOCK_MUTEX) {
    pthread_cond_init(&wake_, nullptr);
    prefetch_section = this;
}

PrefetchSection::~PrefetchSection() {
    // Clears the pointer only while it still points here, so a newer section is not unset.
    if (prefetch_section == this) prefetch_section = nullptr;
    pthread_cond_destroy(&wake_);
}

void PrefetchSection::update() {
    enabled_ = global_value(globals, PG_ENABLED) != 0;
    thread_count_ = global_value(globals, PG_THREAD_COUNT);
    queue_size_ = global_value(globals, PG_QUEUE_SIZE);
    host_limit_ = global_value(globals, PG_HOST_LIMIT);
    // Rules are rebuilt from the first subsection only. Compile errors are not collected here;
    // validate reports them.
    rules_.clear();
    rules_.add_items(subsections.empty() ? nullptr : &subsections[0].items,
                     [](const Item& item) -> std::unique_ptr<rules::Rule> { return prefetch_from_item(item, nullptr); });
}

bool PrefetchSection::validate(const SectionStage& stage, std::string& error) const {
    if (stage.items.empty()) return true;
    for (const Item& item : stage.items[0]) {
        prefetch_from_item(item, &error);
        // The error string must come in empty. The first item that sets it stops validation.
        if (!error.empty()) return false;
    }
    return true;
}

void PrefetchSection::init_threads() {
    int count = 0;
    {
        SectionReadLock hold(*this);
        // The count is read under the read lock, and threads start after it is released. A thread
        // that fails to start is logged, and the rest are still tried.
        count = enabled_ ? thread_count_ : 0;
    }
    for (int i = 0; i < count; ++i)
        if (thread_create(prefetch_thread, this) < 0)
            putlog(QLOG_ERROR | QLOG_PREFETCH, "prefetch: could not start thread %d of %d", i + 1, count);
}

void PrefetchSection::setup_callbacks(CONNECTION_T* c) {
    if (!c->request || !c->response || (c->flags & (RF_SECURED | RF_INTERNAL))) return;
    // Compares a case-insensitive 9-byte prefix, so "text/html; charset=utf-8" and "TEXT/HTML"
    // both match.
    if (strncasecmp(c->response->content_type.c_str(), "text/html", 9) != 0) return;
    SectionReadLock hold(*this);
    if (!enabled_) return;
    PrefetchPage* page = nullptr;
    rules_.each_candidate(c->profiles, {}, [&](const rules::Rule& base) {
        const auto& rule = static_cast<const Prefetch&>(base);
        if (rule.tag.empty() || rule.attribute.empty()) return;
        if (!c->htmlstream) c->htmlstream = std::make_unique<HTMLStream>();
        // One PrefetchPage, owned by the stream through Keep, serves every matching rule. The
        // stream and the page are created only when some rule applies.
        if (!page) {
            auto kept = std::make_unique<PrefetchPage>(c);
            page = kept.get();
            c->htmlstream->Keep(std::move(kept));
        }
        c->htmlstream->Callback(rule.tag, prefetch_callback, page);
    });
}

std::optional<PrefetchSection::Link> PrefetchSection::link_of(const CONNECTION_T* c, const HtmlNode& node) const {
    const HEADER& r = *c->request;
    URL page;
    page.proto = lower_copy(r.proto);
    page.host = r.host;
    page.port = static_cast<int>(r.port);
    page.file = r.file;
    SectionReadLock hold(*this);
    std::optional<Link> found;
    // The first rule returning true wins. A rule whose tag matches but yields no usable link
    // returns false, so later rules still get a chance.
    rules_.first_match(c->profiles, {}, [&](const rules::Rule& base) {
        const auto& rule = static_cast<const Prefetch&>(base);
        if (rule.tag.empty() || rule.attribute.empty() || rule.tag != node.tag) return false;
        // With max_depth 3, a page already at depth 3 offers no links under this rule.
        if (rule.max_depth > 0 && c->prefetch_depth >= rule.max_depth) return false;
        for (const HtmlAttribute& attribute : node.attributes) {
            if (attribute.name != rule.attribute) continue;
            std::optional<URL> url = prefetch_link_resolve(page, attribute.value);
            if (!url) continue;
            // reg_exec returning 0 is a match here, and a match on the full URL text excludes the
            // link.
            if (rule.exclude && reg_exec(rule.exclude.get(), url_create(*url)) == 0) continue;
            found = Link{std::move(*url), rule.max_bytes ? rule.max_bytes : ~0ULL};
            return true;
        }
        return false;
    });
    return found;
}

bool PrefetchSection::queue_add(URL url, PrefetchRequester requester, uint64_t limit, int depth, Dropped* dropped) {
    const std::string text = url_create(url);
    // The cache is asked first: one section lock at a time.
    std::unique_ptr<HEADER> request = prefetch_request(url, {});
    if (request && cached(*request)) {
        putlog(QLOG_DEBUG | QLOG_PREFETCH, "url already cached: %s", log_escape(text).c_str());
        return false;
    }
    SectionWriteLock hold(*this);
    // Returns true only when the URL was queued. A full queue counts the link into dropped when
    // given, and logs it otherwise.
    if (static_cast<int>(queue_.size()) >= queue_size_) {
        if (dropped) {
            ++dropped->links;
            dropped->queue_size = queue_size_;
        } else {
            putlog(QLOG_WARNING | QLOG_PREFETCH, "%s", queue_full_text(queue_size_).c_str());
        }
        return false;
    }
    int same_host = 0;
    for (const PREFETCH_QUEUE& queued : queue_) {
        // A duplicate URL is refused without a log line.
        if (urlcmp(queued.url, url)) return false;
        if (strcasecmp(queued.url.host.c_str(), url.host.c_str()) == 0) ++same_host;
    }
    // Hosts compare case-insensitively. With a host limit of 3 and three URLs for that host
    // already queued, a fourth is refused; 0 or below means no limit.
    if (host_limit_ > 0 && same_host >= host_limit_) {
        putlog(QLOG_WARNING | QLOG_PREFETCH,
               "max hostlimit: %d cannot add this request into prefetch queue, consider increasing the hostlimit",
               host_limit_);
        return false;
    }
    queue_.push_back(PREFETCH_QUEUE{std::move(requester), depth, limit, std::move(url)});
    // Wakes one waiting prefetch thread for the one new entry.
    pthread_cond_signal(&wake_);
    putlog(QLOG_PREFETCH, "url added to queue: %s", log_escape(text).c_str());
    return true;
}

std::vector<std::string> PrefetchSection::queue_urls() const {
    SectionReadLock hold(*this);
    std::vector<std::string> urls;
    urls.reserve(queue_.size());
    for (const PREFETCH_QUEUE& queued : queue_) urls.push_back(url_create(queued.url));
    return urls;
}

PREFETCH_QUEUE PrefetchSection::queue_take() {
    SectionWriteLock hold(*this);
    while (queue_.empty()) cond_wait(&wake_);
    PREFETCH_QUEUE entry = std::move(queue_.front());
    queue_.pop_front();
    return entry;
}

void protocol_prefetch(PREFETCH_QUEUE& entry) {
    const int slot = thread_find();
    const std::string text = url_create(entry.url);
    slot_show(slot, TS_PREFETCH, text);
    std::unique_ptr<CONNECTION_T> c = prefetch_connection(entry, slot);
    if (!c) {
        putlog(QLOG_WARNING | QLOG_PREFETCH, "prefetch: %s cannot be requested", log_escape(text).c_str());
    } else if (cached(*c->request)) {
        putlog(QLOG_DEBUG | QLOG_PREFETCH, "url already cached: %s", log_escape(text).c_str());
    } else {
        // prefetch_finish runs whether admission or connect succeeded or not, so refusals are
        // logged and cleaned up like fetches.
        if (prefetch_admitted(c.get()) && prefetch_connect(c.get())) protocol_http(c.get());
        prefetch_finish(c.get());
    }
    // The slot goes back to assigned with an empty URL once the fetch is done.
    slot_show(slot, TS_ASSIGNED, "");
}
