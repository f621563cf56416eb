// Revalidation behind the client (see cache_refresh.h).
#include "cache_refresh.h"

#include <strings.h>

#include <atomic>
#include <memory>
#include <string>

#include "cache.h"
#include "forward.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"
#include "stats.h"

namespace {

std::atomic<int> refreshes_running{0};

// A place among the background revalidations that may run at once, held
// while one runs.
class RefreshSlot {
public:
    RefreshSlot() {
        int running = refreshes_running.load();
        while (running < CACHE_REFRESH_MAX && !refreshes_running.compare_exchange_weak(running, running + 1)) {
        }
        held_ = running < CACHE_REFRESH_MAX;
    }
    ~RefreshSlot() {
        if (held_) refreshes_running--;
    }
    RefreshSlot(RefreshSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    RefreshSlot(const RefreshSlot&) = delete;
    RefreshSlot& operator=(const RefreshSlot&) = delete;
    RefreshSlot& operator=(RefreshSlot&&) = delete;

    bool held() const { return held_; }

private:
    bool held_ = false;
};

// What a background revalidation needs of the request that found the copy
// stale: the request as it would go to the origin, and who asked (the
// next hop is chosen by their profiles and address).
struct RefreshJob {
    CACHEMAP* object = nullptr;  // marked and pinned until the job ends
    RefreshSlot slot;
    std::unique_ptr<HEADER> request;
    bool secured = false;  // asked inside an inspected tunnel: TLS to the origin
    ClientIdentity client;

    RefreshJob(CONNECTION_T* c, RefreshSlot held)
        : object(c->cache),
          slot(std::move(held)),
          request(std::make_unique<HEADER>(*c->request)),
          secured((c->flags & RF_SECURED) != 0),
          client(client_identity(*c)) {}

    ~RefreshJob() {
        if (object && cache_section) cache_section->refresh_release(object);
    }
    RefreshJob(const RefreshJob&) = delete;
    RefreshJob& operator=(const RefreshJob&) = delete;
};

void lines_erase(HEADER& r, std::string_view name) {
    for (auto* lines : {&r.headers, &r.filtered_headers})
        std::erase_if(*lines, [&](const HTTP_HEADER& line) { return iequals(line.name, name); });
}

void line_add(HEADER& r, const char* name, const std::string& value) {
    r.headers.push_back(HTTP_HEADER{1, name, value});
    if (r.flags & HDR_FILTERED) r.filtered_headers.push_back(HTTP_HEADER{1, name, value});
}

// The revalidation asks about the copy alone: the client's conditions and
// range go, the copy's validators come in.
void revalidation_request(CONNECTION_T* c) {
    HEADER& r = *c->request;
    r.if_modified_since.clear();
    r.range.clear();
    for (const char* name : {"If-Modified-Since", "If-None-Match", "If-Match", "If-Unmodified-Since", "If-Range",
                             "Range"})
        lines_erase(r, name);
    if (const time_t modified = cache_section->get_lmtime(c->cache); modified > 0) conditional_header(r, modified);
    if (std::string etag = cache_section->get_etag(c->cache); !etag.empty()) line_add(r, "If-None-Match", etag);
}

// The pseudo-connection the revalidation runs on: nobody to answer.
std::unique_ptr<CONNECTION_T> refresh_connection(RefreshJob& job) {
    return connection_on_behalf(job.client, std::move(job.request), thread_find(),
                                RF_CLIENT_GONE | (job.secured ? RF_SECURED : 0u), "revalidation", CC_TCP_HIT);
}

bool refresh_connect(CONNECTION_T* c) {
    c->forward_method = FM_DIRECT;
    if (forward_section) forward_section->forward_do(c);
    if (next_hop_start(c) >= 0) return true;
    putlog(QLOG_WARNING | QLOG_CACHE, "[IP:%s] revalidation: connection failed host: %s", c->ip.c_str(),
           c->request->host.c_str());
    c->entry.answered_by_proxy(CC_TCP_CONNECTION_FAILED, 503);
    return false;
}

// The log line, the statistics, the new copy committed (or dropped when
// cut short) and the server connection pooled.
void refresh_finish(CONNECTION_T* c) {
    if ((c->flags & RF_FAILED) || !c->server) c->keepalive_server = 0;
    if (c->keepalive_server == 1) server_release(c);
    c->entry.set_aborted((c->flags & RF_FAILED) != 0);
    request_statistics(c);
    c->entry.Write();
    c->entry.apache_Write();
    c->server.reset();
    request_cleanup(c);
    connection_release_shared(c);
}

// One revalidation: the copy found again (another request may have
// renewed it meanwhile), asked about, confirmed or replaced by what comes.
void refresh_run(RefreshJob& job) {
    std::unique_ptr<CONNECTION_T> c = refresh_connection(job);
    thread_set_clientid(c->client_id);
    c->cache = cache_section->request_open(c.get(), *c->request, 0);
    if (c->cache && cache_section->check(c->cache, *c->request)) {
        c->flags |= RF_REVALIDATE;
        revalidation_request(c.get());
        if (refresh_connect(c.get())) {
            statincr_cachehit(c->atom);
            protocol_http(c.get());
        }
        refresh_finish(c.get());
    } else {
        request_cleanup(c.get());
    }
    thread_set_clientid(0);
}

void* refresh_thread(void* arg) {
    std::unique_ptr<RefreshJob> job(static_cast<RefreshJob*>(arg));
    refresh_run(*job);
    return nullptr;
}

// Where background work runs: a service thread of its own for now. False
// when it could not be started (the job is then dropped).
bool background_start(std::unique_ptr<RefreshJob> job) {
    if (thread_create_internal(refresh_thread, job.get()) < 0) return false;
    job.release();  // the thread owns it
    return true;
}

}  // namespace

bool cache_refresh_behind(CONNECTION_T* c) {
    if (!cache_section || !c->cache || !c->request || (c->flags & RF_OFFLINE)) return false;
    const std::string& proto = c->request->proto;
    if (strcasecmp(proto.c_str(), "http") != 0 && strcasecmp(proto.c_str(), "https") != 0) return false;
    RefreshSlot slot;
    switch (cache_section->refresh_claim(c->cache, *c->request, slot.held())) {
    case CacheSection::RefreshClaim::none: return false;
    case CacheSection::RefreshClaim::running: return true;
    case CacheSection::RefreshClaim::claimed: break;
    }
    // The job owns the claim from here: dropping it releases the copy.
    if (!background_start(std::make_unique<RefreshJob>(c, std::move(slot)))) return false;
    putlog(QLOG_CACHE, "revalidating behind the client: %s", c->request->url.c_str());
    return true;
}
