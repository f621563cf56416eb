// The HTTP exchange with the server: send the request and its body, read
// the response (retrying once per stale pooled connection), decide between
// streaming and buffering the body, and decide which connections survive.
#include "proto_http.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "access.h"
#include "buffer_budget.h"
#include "cache.h"
#include "cache_reply.h"
#include "clamav.h"
#include "compress.h"
#include "exchange.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_get.h"
#include "htmlstream.h"
#include "http_header.h"
#include "interface.h"
#include "keyword.h"
#include "limit.h"
#include "log.h"
#include "request_profiles.h"
#include "profile.h"
#include "globals.h"
#include "mime.h"
#include "misc.h"
#include "mime_sniff.h"
#include "modules.h"
#include "network.h"
#include "prefetch.h"
#include "process.h"
#include "protocol.h"
#include "redirect.h"
#include "relay.h"
#include "reply.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "urlcommand.h"

namespace {

bool respond_buffered_body(CONNECTION_T* c, std::unique_ptr<Filebuf> body);

// Where a response body stopped when it outgrew its buffer.
struct BodyOverflow {
    bool outgrew = false;
    long chunk_left = 0;  // bytes of the current chunk still unread
};
std::unique_ptr<Filebuf> read_body(CONNECTION_T* c, int side, unsigned long cap, BodyOverflow* outgrown);

// ---- the process-wide budget of buffered response bodies ----

std::atomic<unsigned long> buffered_bytes{0};
std::atomic<bool> budget_warned{false};

unsigned long buffer_budget() {
    // Without the section (internal use before configuration): its default.
    return general_section ? general_section->maxbuffertotal_get() : 512UL << 20;
}

// A share of the budget held while one response body is in memory.
class BufferShare {
public:
    BufferShare(unsigned long wanted, unsigned long budget) {
        unsigned long used = buffered_bytes.load();
        do granted_ = std::min(wanted, budget > used ? budget - used : 0UL);
        while (!buffered_bytes.compare_exchange_weak(used, used + granted_));
    }
    ~BufferShare() { buffered_bytes -= granted_; }
    BufferShare(const BufferShare&) = delete;
    BufferShare& operator=(const BufferShare&) = delete;

    unsigned long granted() const { return granted_; }
    // Gives back what the body did not need.
    void shrink_to(unsigned long n) {
        if (n >= granted_) return;
        buffered_bytes -= granted_ - n;
        granted_ = n;
    }

private:
    unsigned long granted_ = 0;
};

// Once per spell of exhaustion, not once per response.
void note_budget_exhausted(CONNECTION_T* c) {
    if (budget_warned.exchange(true)) return;
    putlog(QLOG_WARNING | QLOG_REQUEST,
           "[IP:%s] buffered responses hold %lu bytes, the most allowed: responses stream unfiltered",
           c->ip.c_str(), buffered_bytes.load());
}

void note_budget_available(unsigned long budget) {
    if (budget_warned.load() && buffered_bytes.load() < budget / 2) budget_warned = false;
}

Socket* side_socket(CONNECTION_T* c, int side) {
    return side == SIDE_SERVER_TO_CLIENT ? c->server.get() : c->client.get();
}
HEADER* side_header(CONNECTION_T* c, int side) {
    return side == SIDE_SERVER_TO_CLIENT ? c->response.get() : c->request.get();
}

// Reads one line (at most `size` - 1 bytes); the length, 0 when nothing came.
int read_line(Socket* s, char* line, int size, int timeout) {
    int n = s->GetLine(line, size, timeout);
    return n > 0 ? n : 0;
}

// Reads the line that ends a chunk's data; it must be empty.
bool read_chunk_end(CONNECTION_T* c, Socket* src) {
    char line[8];
    int n = read_line(src, line, sizeof line, c->timeout);
    return n > 0 && (std::string_view(line, n) == "\r\n" || std::string_view(line, n) == "\n");
}

// Reads the trailer section up to its empty line so that nothing of this
// message stays in a connection another request may use.
bool read_trailers(CONNECTION_T* c, Socket* src) {
    char line[1024];
    for (int lines = 0; lines < 100; ++lines) {
        int n = src->GetLine(line, sizeof line, c->timeout);
        if (n <= 0) return false;
        std::string_view text(line, n);
        if (text == "\r\n" || text == "\n") return true;
        if (text.back() != '\n') return false;  // over-long trailer line
    }
    return false;
}

// Relays a chunked upload whose first part was buffered: the rest of the
// current chunk, then the remaining chunks, re-chunked towards the server.
void relay_chunked_upload_rest(CONNECTION_T* c) {
    long left = c->upload_chunk_left;
    c->upload_chunk_left = -1;
    if (left > 0) {
        c->server->PutSock("%lx\r\n", static_cast<unsigned long>(left));
        if (net_transfer(c, 0, left) != left || (c->flags & RF_FAILED) || !read_chunk_end(c, c->client.get())) {
            transfer_failed(c);
            return;
        }
        c->server->Write("\r\n", 2);
    }
    net_transfer_chunked(c, 0);
}

// Read callback on the server socket while a response body is read.
int read_callback(void* data, unsigned long len, const char* bytes) {
    auto* c = static_cast<CONNECTION_T*>(data);
    // A coded body is scanned once it is whole and decoded.
    if (c->htmlstream && bytes && len > 0 && c->response && c->response->content_encoding.empty())
        c->htmlstream->Add(bytes, len);
    if ((c->flags & RF_CACHE_STORE) && c->cache && cache_section && bytes && len > 0 &&
        cache_section->add(c->cache, bytes, len) == 0 && (c->flags & RF_PREFETCH)) {
        c->flags |= RF_FAILED;
        return -1;
    }
    c->download_size += len;
    // A body that uses the allowance up exactly is still within it. The
    // bytes count on the limit rules' totals as they come, so that parallel
    // transfers of one user stop together when the quota is spent.
    bool exceeded = len > c->download_left || !limits_hold(c, LimitDirection::download, c->download_size);
    c->download_left = exceeded ? 0 : c->download_left - len;
    if (exceeded && !(c->flags & RF_INTERNAL)) {
        c->flags |= RF_FAILED;
        return -1;
    }
    buffertimeout_check(c);
    return 0;
}

// The body has ended: the prefetch parser gets what it has not seen (a
// coded body, decoded) and makes its last node.
void html_scan_end(CONNECTION_T* c, const Filebuf* decoded) {
    if (!c->htmlstream) return;
    if (decoded && decoded->len() > 0) c->htmlstream->Add(decoded->data(), decoded->len());
    c->htmlstream->Flush();
}

int attach_read_callback(CONNECTION_T* c, int side) {
    if (side != SIDE_SERVER_TO_CLIENT || !c->server || (c->flags & RF_INTERNAL)) return -1;
    return c->server->CallBackAdd(read_callback, c, 1);
}

void detach_read_callback(CONNECTION_T* c, int id) {
    if (id >= 0 && c->server) c->server->CallBackRemove(id);
}

bool client_asked_continue(const HEADER& req) {
    for (const HTTP_HEADER& line : req.headers)
        if (iequals(line.name, "Expect") && iequals(line.value, "100-continue")) return true;
    return false;
}

bool request_asked_upgrade(const HEADER& req) {
    for (const HTTP_HEADER& line : req.headers)
        if (iequals(line.name, "Upgrade")) return true;
    return false;
}

// A body the proxy already holds goes with the head: nobody is left to wait
// for a 100, so the expectation is not passed on.
void drop_expect_when_buffered(CONNECTION_T* c) {
    if (c->flags & RF_STREAM_UPLOAD) return;
    for (HTTP_HEADER& line : c->request->headers)
        if (iequals(line.name, "Expect")) line.send = 0;
    // The header filter's copy is what goes out when it ran.
    for (HTTP_HEADER& line : c->request->filtered_headers)
        if (iequals(line.name, "Expect")) line.send = 0;
}

// Content filters read decoded bodies: towards the origin only the codings
// the proxy can undo are offered, so no other coding carries a page past
// them. Identity is always acceptable unless refused, so it is named only
// when nothing else is left.
void offer_decodable_codings(HEADER& req) {
    std::string kept;
    std::string_view rest = req.accept_encoding;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::string_view coding = item.substr(0, item.find(';'));
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip") && !iequals(coding, "deflate")) continue;
        if (!kept.empty()) kept += ", ";
        kept.append(item);
    }
    req.accept_encoding = kept.empty() ? "identity" : kept;
}

// Passes an interim response on to an HTTP/1.1 client; an HTTP/1.0 client
// never gets one. The proxy never asks for one itself, so every one is the
// client's, a 100 too: also one that comes after the body or unasked. Only
// a client the proxy already told to continue gets no second 100.
void relay_interim(CONNECTION_T* c, const HEADER& interim) {
    const HEADER& req = *c->request;
    bool pass = req.version == 2 && !(interim.code == 100 && (req.flags & HDR_CONTINUE_GIVEN));
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] interim response %d from %s %s", c->ip.c_str(), interim.code,
           req.host.c_str(), pass ? "relayed" : "dropped");
    if (!pass || (c->flags & RF_CLIENT_GONE) || !c->client || c->client->closed) return;
    std::string text = interim_head_text(interim);
    c->client->Write(text.data(), static_cast<long>(text.size()));
    c->client->Flush();
}

// Interim responses one request may get before its final one.
constexpr int INTERIM_MAX = 32;
// Seconds the body waits for the origin's 100 before it is sent anyway.
constexpr int CONTINUE_WAIT_S = 1;

enum class BodySend { sent, answered_first, failed };

// Before a streamed body announced with Expect, waits briefly for the
// origin: a 100 (relayed) or the time-out lets the body go; a final answer
// is pushed back for the response reader and the body is never sent.
BodySend await_continue(CONNECTION_T* c) {
    for (int interims = 0; interims < INTERIM_MAX; ++interims) {
        HeaderGetResult got = header_get(c, 1, CONTINUE_WAIT_S);
        if (got.status == HeaderGetStatus::timed_out) return BodySend::sent;
        if (got.status != HeaderGetStatus::complete) {
            // Part of a head is the response reader's to finish.
            if (!got.text.empty() && c->server) c->server->PushFront(got.text.data(), got.text.size());
            putlog(QLOG_ERROR | QLOG_HEADER,
                   "the server did not respond to the Expect: 100-continue in request headers");
            return BodySend::sent;  // the response reader reports what happened
        }
        auto interim = http_header_parse_response(got.text);
        if (interim && interim->version != 0 && interim->code >= 100 && interim->code < 200 &&
            interim->code != 101) {
            relay_interim(c, *interim);
            if (interim->code == 100) {
                putlog(QLOG_REQUEST, "got response to the 100 continue request");
                return BodySend::sent;
            }
            continue;
        }
        c->server->PushFront(got.text.data(), got.text.size());
        return BodySend::answered_first;
    }
    return BodySend::sent;
}

// Sends what the request has buffered of its body, then streams the rest.
BodySend request_body_send(CONNECTION_T* c) {
    HEADER* req = c->request.get();
    bool has_body = (req->flags & HDR_CONTENT_LENGTH) || req->chunked;
    if (!has_body || !c->postdata) return BodySend::sent;
    if (c->flags & RF_STREAM_UPLOAD) {
        if (client_asked_continue(*req) && await_continue(c) == BodySend::answered_first) {
            // The announced body stays unsent: neither connection can carry
            // another message after this answer.
            putlog(QLOG_REQUEST, "[IP:%s] %s answered before the request body", c->ip.c_str(), req->host.c_str());
            req->flags |= HDR_BODY_PENDING;
            req->keep_alive = 0;  // the unread body leaves the client connection out of step
            c->keepalive_client = 0;
            c->keepalive_server = 0;
            return BodySend::answered_first;
        }
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d starting unbuffered transfer of POST body from client to server",
               "src/proto_http", __LINE__);
        if (req->chunked) {
            // What was read before the body outgrew the buffer goes first.
            if (c->postdata->len() > 0) {
                c->server->PutSock("%lx\r\n", c->postdata->len());
                c->server->Write(c->postdata->data(), static_cast<long>(c->postdata->len()));
                c->server->Write("\r\n", 2);
            }
            relay_chunked_upload_rest(c);
        } else {
            http_transfer(c, SIDE_CLIENT_TO_SERVER);
        }
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d completed unbuffered transfer of POST body from client to server",
               "src/proto_http", __LINE__);
        req->flags &= ~HDR_BODY_PENDING;
        return (c->flags & RF_FAILED) ? BodySend::failed : BodySend::sent;
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d sending buffered POST body from client to server", "src/proto_http",
           __LINE__);
    c->server->Write(c->postdata->data(), static_cast<long>(c->postdata->len()));
    c->server->Flush();
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server",
           "src/proto_http", __LINE__, static_cast<int>(c->postdata->len()));
    return c->client->closed ? BodySend::failed : BodySend::sent;
}

}  // namespace

std::string via_host(const CONNECTION_T* c) {
    std::string host = general_section ? general_section->proxy_hostname_get() : std::string();
    if (!host.empty()) return host;
    // A Via received-by is a URI host: an IPv6 address goes in brackets.
    return c->interface.find(':') == std::string::npos ? c->interface : "[" + c->interface + "]";
}

namespace {

bool response_is_bodyless(const HEADER& req, const HEADER& resp) {
    if (req.method == "HEAD" || strcasecmp(req.method.c_str(), "HEAD") == 0) return true;
    return (resp.code >= 100 && resp.code < 200) || resp.code == 204 || resp.code == 304;
}

void fill_log_from_response(CONNECTION_T* c) {
    HEADER* resp = c->response.get();
    c->entry.status = resp->code;
    c->entry.size = c->download_size;
    if (!resp->mime_type.empty()) {
        c->entry.mime = resp->mime_type;
    }
    if (!c->request->user_agent.empty()) c->entry.user_agent = c->request->user_agent;
    if (!c->request->referer.empty()) c->entry.referer = c->request->referer;
}

// A refused response keeps the refusal's status in the log; only what the
// origin sent is recorded besides.
void fill_log_after_refusal(CONNECTION_T* c) {
    HEADER* resp = c->response.get();
    c->entry.size = c->download_size;
    if (resp && !resp->mime_type.empty()) {
        c->entry.mime = resp->mime_type;
    }
    if (!c->request->user_agent.empty()) c->entry.user_agent = c->request->user_agent;
    if (!c->request->referer.empty()) c->entry.referer = c->request->referer;
}

// Sends a buffered response body with its length.
void send_buffered(CONNECTION_T* c, Filebuf& body) {
    keepalive_check_client(c);
    HEADER* resp = c->response.get();
    resp->chunked = 0;
    resp->transfer_encoding.clear();
    resp->flags |= HDR_CONTENT_LENGTH;
    resp->content_length = body.len();
    if (!response_head_send(c)) return;
    http_send_body(c, &body);
}

// ---- the keyword filter on bodies too large to buffer ----

// Hands each block read from the server to the keyword scan before it is
// passed on; the relay stops at the block that reaches the threshold.
int keyword_scan_block(void* data, unsigned long len, const char* bytes) {
    if (!bytes || len == 0 || len == static_cast<unsigned long>(-1)) return 0;
    if (static_cast<KeywordStream*>(data)->feed(std::string_view(bytes, len))) return 0;
    errno = ECANCELED;  // a failed read the relay must not retry
    return -1;
}

// The scan watching the server socket for the length of one relay.
class ScanWatch {
public:
    ScanWatch(CONNECTION_T* c, KeywordStream* scan) : c_(c) {
        if (scan && c->server) id_ = c->server->CallBackAdd(keyword_scan_block, scan, SOCK_EVENT_READ);
    }
    ~ScanWatch() {
        if (id_ >= 0 && c_->server) c_->server->CallBackRemove(id_);
    }
    ScanWatch(const ScanWatch&) = delete;
    ScanWatch& operator=(const ScanWatch&) = delete;

private:
    CONNECTION_T* c_;
    int id_ = -1;
};

// The keyword filter's say over a body that goes on unbuffered, `part`
// being what was read of it already. True when the response was refused
// (the client has its answer); otherwise `scan` is to watch the relay, or
// is null.
bool oversize_refused(CONNECTION_T* c, std::string_view part, std::unique_ptr<KeywordStream>& scan,
                      bool whole = false) {
    if (!keyword_section || (c->flags & (RF_PREFETCH | RF_INTERNAL | RF_CLIENT_GONE))) return false;
    bool refused = keyword_section->refuse_oversize(c);
    if (!refused) {
        scan = keyword_section->stream_open(c);
        // What was read is scored before anything goes out: reaching the
        // threshold there still gets the refusal page.
        if (scan && !part.empty()) scan->feed(part);
        if (scan && whole) scan->finish();
        refused = scan && scan->blocked() && keyword_section->block_at(c, scan->score());
    }
    if (!refused) return false;
    c->keepalive_server = 0;  // the rest of the body stays unread
    fill_log_after_refusal(c);
    return true;
}

// A body about to go out without the response checks: a scan rule that
// fails closed refuses it, before any of it has gone out. True when the
// client has its answer.
bool unscanned_refused(CONNECTION_T* c) {
    if (!clamav_section || (c->flags & (RF_PREFETCH | RF_INTERNAL | RF_CLIENT_GONE))) return false;
    if (!clamav_section->refuse_unscanned(c)) return false;
    c->keepalive_server = 0;  // the body stays unread
    fill_log_after_refusal(c);
    return true;
}

// A body that went out short: the client connection is reset, so that
// what it got cannot pass for the whole response.
void client_cut_short(CONNECTION_T* c) {
    transfer_failed(c);
    if (c->client && c->client->fd >= 0) {
        c->client->Flush();
        net_linger_off(c->client->fd);
        c->client->closed = true;  // no orderly TLS close either
    }
}

// After the relay: the end of the body is scored too. A body that reached
// the threshold has been cut short.
void oversize_scan_end(CONNECTION_T* c, KeywordStream* scan) {
    if (!scan) return;
    if (!scan->blocked() && ((c->flags & RF_FAILED) || scan->finish())) return;
    scan->record_cut();
    client_cut_short(c);
}

// Relays the rest of a chunked body decoded; left is what remains of the
// current chunk.
bool relay_dechunked(CONNECTION_T* c, long left) {
    Socket* src = c->server.get();
    for (;;) {
        if (left > 0 && (net_transfer(c, 1, left) != left || (c->flags & RF_FAILED) || !read_chunk_end(c, src)))
            return false;
        long size = next_chunksize(c, SIDE_SERVER_TO_CLIENT);
        if (size < 0) return false;
        if (size == 0) return read_trailers(c, src);
        left = size;
    }
}

// A body the buffer cannot hold goes on as it comes, past the content
// filters but the keyword filter: what was read of it first, then the
// rest. A chunked or close-delimited body is delimited by the close, which
// every client reads. True when a scan rule that fails closed or the
// keyword filter refused it instead.
bool stream_unbuffered(CONNECTION_T* c, const Filebuf* part, const BodyOverflow& where) {
    HEADER* resp = c->response.get();
    const bool chunked = resp->chunked != 0;
    const bool length = (resp->flags & HDR_CONTENT_LENGTH) != 0;
    std::unique_ptr<KeywordStream> scan;
    if (unscanned_refused(c)) return true;
    if (oversize_refused(c, part ? part->view() : std::string_view(), scan)) return true;
    putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] response from %s too large to buffer: relayed as it comes",
           c->ip.c_str(), c->request->host.c_str());
    if (!length) {
        resp->chunked = 0;
        resp->transfer_encoding.clear();
    }
    keepalive_check_client(c);
    if (!response_head_send(c)) return false;
    if (part && part->len() > 0) http_send_body(c, part);
    int id = attach_read_callback(c, SIDE_SERVER_TO_CLIENT);
    bool ok = true;
    {
        ScanWatch watch(c, scan.get());
        if (chunked) {
            ok = relay_dechunked(c, where.chunk_left);
            if (ok) c->flags &= ~RF_FAILED;
        } else if (length) {
            unsigned long done = part ? part->len() : 0;
            if (resp->content_length > done)
                net_transfer(c, 1, static_cast<long>(resp->content_length - done));
        } else {
            net_transfer(c, 1, -1);
            if (!scan || !scan->blocked()) c->flags &= ~RF_FAILED;  // the close ends it
            c->keepalive_server = 0;
        }
    }
    detach_read_callback(c, id);
    if (!ok) transfer_failed(c);
    oversize_scan_end(c, scan.get());
    if (c->client && c->client->wbuf_len() > 0 && !c->client->closed) c->client->Flush();
    return false;
}

// Buffers the response body, runs the content processors and sends it.
// True when a processor or hook answered instead and the log entry is
// complete.
bool respond_buffered(CONNECTION_T* c) {
    HEADER* resp = c->response.get();
    if (serving_cached_copy(c)) {
        std::unique_ptr<Filebuf> stored = cache_section->read_filebuf(c->cache);
        if (stored) return respond_buffered_body(c, std::move(stored));
        // The copy this request joined was cut short: nothing of it goes.
        answer_bad_response(c);
        return true;
    }
    const bool known = (resp->flags & HDR_CONTENT_LENGTH) != 0;
    const unsigned long budget = buffer_budget();
    BufferShare share(known ? resp->content_length : general_maxdbuffer(c), budget);
    if (known ? share.granted() < resp->content_length : share.granted() == 0) {
        note_budget_exhausted(c);
        return stream_unbuffered(c, nullptr, BodyOverflow{});
    }
    note_budget_available(budget);
    buffertimeout_set(c);
    BodyOverflow where;
    std::unique_ptr<Filebuf> body = read_body(c, SIDE_SERVER_TO_CLIENT, share.granted(), &where);
    if ((c->flags & RF_CLIENT_GONE) || !body) return false;
    if (c->flags & RF_FAILED) return false;
    if (where.outgrew) return stream_unbuffered(c, body.get(), where);
    share.shrink_to(body->len());
    return respond_buffered_body(c, std::move(body));
}

// The content processors on a whole body, then the answer. True when a
// processor or hook answered instead.
bool respond_buffered_body(CONNECTION_T* c, std::unique_ptr<Filebuf> body) {
    HEADER* resp = c->response.get();
    const bool coded = !resp->content_encoding.empty();
    if (body->len() > 0 && coded) {
        // Decoded, the body stays within the download buffer too.
        const unsigned long decode_cap = std::max<unsigned long>(general_maxdbuffer(c), body->len());
        std::unique_ptr<KeywordStream> scan;
        if (body->Decode(resp->content_encoding, decode_cap) > 0)
            resp->content_encoding.clear();
        else if (oversize_refused(c, body->view(), scan, true))  // it goes coded: scored in pieces
            return true;
    }
    html_scan_end(c, coded && resp->content_encoding.empty() ? body.get() : nullptr);
    if (body->len() > 0) {
        if (hooks.Execute(HOOK_RESPONSE_BODY, c, body.get()) == 1) return true;
        if (!process_response(c, body.get())) {
            fill_log_after_refusal(c);
            return true;
        }
        if (hooks.Execute(HOOK_RESPONSE_PROCESSED, c, body.get()) != 0) return true;
        std::string encoding;
        const std::string coding = compress_coding(c);
        if (!coding.empty() &&
            body->Encode(coding, (c->flags & RF_FORCED_ENCODING) != 0, general_compressout(c), encoding) > 0)
            compress_head_mark(*resp, encoding);
    }
    send_buffered(c, *body);
    return false;
}

// A stored copy too large to buffer is scored before any of it goes out:
// it may have been stored for a request the keyword filter did not apply
// to. A complete copy is scored whole, straight from the store. A copy
// still being written is scored as its origin's own relay is: `scan` is
// to watch it block by block while it is sent.
bool cached_copy_refused(CONNECTION_T* c, std::unique_ptr<KeywordStream>& scan) {
    RelayCacheBytes stored;
    const bool complete = cache_section && !(cache_section->flag_get(c->cache) & CACHE_WRITING) &&
                          relay_cache_bytes && relay_cache_bytes(c->cache, &stored) && stored.data &&
                          stored.length >= stored.body_start;
    const std::string_view body =
        complete ? std::string_view(stored.data + stored.body_start, stored.length - stored.body_start)
                 : std::string_view();
    return oversize_refused(c, body, scan, complete);
}

// The stored body after the head, in one send where it fits, each piece
// past the keyword scan when there is one. A copy still being written that
// ends short fails the transfer: the client must not take it for the
// whole object.
void respond_from_cache(CONNECTION_T* c, KeywordStream* scan) {
    const RangeReply range = cache_range_prepare(c);
    keepalive_check_client(c);
    Socket* client = c->client.get();
    if (client) client->Freeze(true);
    const bool sent = response_head_send(c);
    if (client && c->client.get() == client) client->Freeze(false);
    if (!sent || !c->client) return;
    if (c->flags & RF_HEAD) {
        c->client->Flush();
        return;
    }
    if (range.code != 200) {
        if (!cache_range_send(c, range)) transfer_failed(c);
        return;
    }
    CacheSection::PieceCheck check;
    if (scan) check = [scan](std::string_view piece) { return scan->feed(piece); };
    const HEADER* r = c->response.get();
    bool whole = false;
    const long n = cache_section->send(c->cache, c, SIDE_CLIENT, check, r->chunked != 0, &whole);
    c->download_size = n > 0 ? static_cast<uint64_t>(n) : 0;
    if ((r->flags & HDR_CONTENT_LENGTH) && c->download_size != r->content_length)
        transfer_failed(c);
    else if (!(r->flags & HDR_CONTENT_LENGTH) && !whole && !(scan && scan->blocked()))
        client_cut_short(c);  // without a length only the missing end tells
    oversize_scan_end(c, scan);
}

// The body as it comes. True when a scan rule that fails closed or the
// keyword filter refused a body kept from the buffer by its size instead.
bool respond_streamed(CONNECTION_T* c) {
    if (serving_cached_copy(c) && compress_coding(c).empty()) {
        std::unique_ptr<KeywordStream> scan;
        if ((c->flags & RF_PROCESS) && (unscanned_refused(c) || cached_copy_refused(c, scan))) return true;
        respond_from_cache(c, scan.get());
        return false;
    }
    // A body kept from the buffer by its size: a scan rule that fails
    // closed refuses it; the keyword filter may refuse it or score it on
    // the way.
    std::unique_ptr<KeywordStream> scan;
    if ((c->flags & RF_PROCESS) && !serving_cached_copy(c) && (unscanned_refused(c) || oversize_refused(c, {}, scan)))
        return true;
    // Compressed bodies and event streams go on block by block as they come.
    HEADER* r = c->response.get();
    const long source_length = (r->flags & HDR_CONTENT_LENGTH) ? static_cast<long>(r->content_length) : -1;
    const bool source_chunked = r->chunked != 0;
    const std::string coding = compress_coding(c);
    if (!coding.empty()) compress_head_streamed(c, coding);
    keepalive_check_client(c);
    // The head waits for the body's first block so that both leave in one
    // send; whatever is still queued afterwards goes out here.
    Socket* client = c->client.get();
    if (client) client->Freeze(true);
    const bool sent = response_head_send(c);
    if (client && c->client.get() == client) client->Freeze(false);
    {
        ScanWatch watch(c, scan.get());
        if (sent && c->client && (!coding.empty() || response_is_event_stream(*r))) {
            int id = attach_read_callback(c, SIDE_SERVER_TO_CLIENT);
            http_transfer_flushed(c, coding, source_length, source_chunked);
            detach_read_callback(c, id);
        } else if (sent) {
            http_transfer(c, SIDE_SERVER_TO_CLIENT);
        }
    }
    if (sent) oversize_scan_end(c, scan.get());
    if (c->client && c->client->wbuf_len() > 0 && !c->client->closed) c->client->Flush();
    return false;
}

}  // namespace

unsigned long buffer_budget_used() { return buffered_bytes.load(); }
unsigned long buffer_budget_total() { return buffer_budget(); }

// ---- sending to the client ----

bool response_head_send(CONNECTION_T* c) {
    if (c->flags & RF_CLIENT_GONE) return true;
    HeaderSendContext ctx;
    ctx.keepalive_client = c->keepalive_client;
    ctx.client_ssl_inspected = (c->conn_flags & CF_SECURED) != 0;
    ctx.request_type = c->request ? c->request->type : HT_ABSOLUTE;
    ctx.bodyless = c->request && response_is_bodyless(*c->request, *c->response);
    ctx.cookie_filter = cookie_filter_for(c);
    std::string out;
    if (!header_build(out, *c->response, ctx, HS_CLIENT)) return false;
    c->keepalive_client = ctx.keepalive_client;
    c->client->Write(out.data(), static_cast<long>(out.size()));
    return true;
}

void http_send_body(CONNECTION_T* c, const Filebuf* body) {
    if (!body || (c->flags & (RF_HEAD | RF_CLIENT_GONE)) || !c->client) return;
    net_filebuf_send(const_cast<Filebuf*>(body), c, 0);
}

// ---- bodies ----

long next_chunksize(CONNECTION_T* c, int side) {
    Socket* s = side_socket(c, side);
    if (!s) return -1;
    char line[CHUNK_LINE_MAX + 2];
    int n = s->GetLine(line, sizeof line, c->timeout);
    uint64_t size = 0;
    if (n <= 0 || !chunk_size_parse(std::string_view(line, n), size)) return -1;
    return static_cast<long>(size);
}

void http_transfer(CONNECTION_T* c, int side) {
    HEADER* h = side_header(c, side);
    if (!h) return;
    int id = attach_read_callback(c, side);
    int direction = side == SIDE_SERVER_TO_CLIENT ? 1 : 0;
    if (side == SIDE_SERVER_TO_CLIENT && !c->client && (c->flags & RF_CLIENT_GONE)) {
        // Nobody to relay to (a prefetch): the read callback stores the body.
        if (h->chunked)
            net_filebuf_read_chunked(nullptr, c, side);
        else if (!(h->flags & HDR_CONTENT_LENGTH))
            net_filebuf_read(nullptr, c, side, -1);
        else if (h->content_length > 0)
            net_filebuf_read(nullptr, c, side, static_cast<long>(h->content_length));
    } else if (h->chunked) {
        net_transfer_chunked(c, direction);
    } else if (h->flags & HDR_CONTENT_LENGTH) {
        if (h->content_length > 0) net_transfer(c, direction, static_cast<long>(h->content_length));
    } else if (side == SIDE_SERVER_TO_CLIENT) {
        net_transfer(c, direction, -1);
    }
    detach_read_callback(c, id);
    if (side == SIDE_CLIENT_TO_SERVER) h->flags &= ~HDR_BODY_PENDING;
    if (side == SIDE_SERVER_TO_CLIENT) html_scan_end(c, nullptr);
}

namespace {

// Reads a body into a buffer of at most cap bytes. With `outgrown`, a
// response body that does not fit stops at the cap instead of failing; the
// caller streams the rest.
std::unique_ptr<Filebuf> read_body(CONNECTION_T* c, int side, unsigned long cap, BodyOverflow* outgrown) {
    auto body = std::make_unique<Filebuf>();
    HEADER* h = side_header(c, side);
    Socket* src = side_socket(c, side);
    if (!h || !src) return body;
    int id = attach_read_callback(c, side);
    if (h->chunked) {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d starting chunked data transfer", "src/proto_http", __LINE__);
        for (;;) {
            long size = next_chunksize(c, side);
            if (size < 0) {
                transfer_failed(c);
                break;
            }
            if (size == 0) {
                if (!read_trailers(c, src)) transfer_failed(c);
                break;
            }
            unsigned long room = cap > body->len() ? cap - body->len() : 0;
            if (static_cast<unsigned long>(size) > room) {
                if (side == SIDE_CLIENT_TO_SERVER) {
                    // Too large to buffer: the rest is streamed re-chunked.
                    net_filebuf_read(body.get(), c, side, static_cast<long>(room));
                    c->upload_chunk_left = size - static_cast<long>(room);
                    c->flags |= RF_STREAM_UPLOAD;
                } else if (outgrown) {
                    if (room > 0 && net_filebuf_read(body.get(), c, side, static_cast<long>(room)) !=
                                        static_cast<long>(room)) {
                        transfer_failed(c);
                    } else {
                        outgrown->outgrew = true;
                        outgrown->chunk_left = size - static_cast<long>(room);
                    }
                } else {
                    putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] body exceeds %lu bytes", c->ip.c_str(), cap);
                    transfer_failed(c);
                }
                break;
            }
            long got = net_filebuf_read(body.get(), c, side, size);
            if (got != size || !read_chunk_end(c, src)) {
                transfer_failed(c);
                break;
            }
        }
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d done %zd bytes chunked data transfer", "src/proto_http", __LINE__,
               static_cast<ssize_t>(body->len()));
    } else if (h->flags & HDR_CONTENT_LENGTH) {
        if (h->content_length > cap && outgrown) {
            outgrown->outgrew = true;
        } else if (h->content_length > cap) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] body of %lu bytes exceeds %lu bytes", c->ip.c_str(),
                   h->content_length, cap);
            transfer_failed(c);
        } else if (h->content_length > 0) {
            net_filebuf_read(body.get(), c, side, static_cast<long>(h->content_length));
        }
    } else if (side == SIDE_SERVER_TO_CLIENT) {
        // Until close, but never past the cap.
        long got = net_filebuf_read(body.get(), c, side, static_cast<long>(cap) + (outgrown ? 0 : 1));
        if (outgrown && got >= static_cast<long>(cap) && !c->server->closed) {
            c->flags &= ~RF_FAILED;
            outgrown->outgrew = true;
        } else if (got > static_cast<long>(cap)) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] body exceeds %lu bytes", c->ip.c_str(), cap);
            transfer_failed(c);
        } else {
            // The close ends this body; it is complete, not failed.
            c->flags &= ~RF_FAILED;
        }
        c->keepalive_server = 0;
    }
    detach_read_callback(c, id);
    if (side == SIDE_CLIENT_TO_SERVER && !(c->flags & RF_STREAM_UPLOAD)) h->flags &= ~HDR_BODY_PENDING;
    return body;
}

}  // namespace

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* c, int side, unsigned long cap) {
    return read_body(c, side, cap, nullptr);
}

namespace {

// The URL-command pages that describe the response answer in its place.
void response_described(CONNECTION_T* c) {
    if (url_command_present(c, "variables")) return show_variables(c);
    if (url_command_present(c, "headers")) return show_headers(c);
    const unsigned long cap = general_maxdbuffer(c);
    // A copy from the cache shows its stored body; the server sent none.
    std::unique_ptr<Filebuf> body = serving_cached_copy(c) ? cache_section->read_filebuf(c->cache)
                                                           : http_transfer_filebuf(c, SIDE_SERVER_TO_CLIENT, cap);
    if (!body) body = std::make_unique<Filebuf>();
    if (body->len() > 0 && !c->response->content_encoding.empty()) body->Decode(c->response->content_encoding, cap);
    if (url_command_present(c, "htmltree")) {
        HTMLStream tree;
        if (body->len() > 0) tree.Add(body->data(), body->len());
        tree.Flush();
        return show_htmltree(c, tree);
    }
    show_filebuf(c, body->view());
}

}  // namespace

// ---- keep-alive ----

void keepalive_check_client(CONNECTION_T* c) {
    if (c->flags & RF_FAILED) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        return;
    }
    HEADER* req = c->request.get();
    HEADER* resp = c->response.get();
    if (!req || req->type == HT_CONNECT || req->keep_alive == 0 || req->proxy_keep_alive == 0) {
        c->keepalive_client = 0;
        return;
    }
    bool asked = req->keep_alive == 1 || req->proxy_keep_alive == 1;
    bool http11 = req->version == 2 && (!resp || resp->keep_alive != 0);
    c->keepalive_client = asked || http11 ? 1 : 0;
}

bool resp_code_check(int code) {
    if (code == 400 || (code >= 403 && code <= 406) || (code >= 408 && code <= 416)) return false;
    if (code >= 500 && code <= 505) return false;
    return true;
}

void keepalive_check_server(CONNECTION_T* c) {
    HEADER* resp = c->response.get();
    if (c->flags & RF_FAILED) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        return;
    }
    if (!c->server || c->server->closed || !resp || !resp_code_check(resp->code) || resp->keep_alive == 0 ||
        (resp->flags & HDR_LENGTH_AND_ENCODING)) {
        c->keepalive_server = 0;
        return;
    }
    // A body that ends with the close leaves nothing to reuse; the client
    // side learns it when the head is built (Connection: close).
    bool framed = (resp->flags & HDR_CONTENT_LENGTH) || resp->chunked || response_is_bodyless(*c->request, *resp);
    if (!framed) {
        c->keepalive_server = 0;
        return;
    }
    bool keep = resp->keep_alive == 1 || resp->proxy_keep_alive == 1 ||
                (resp->version == 2 && resp->keep_alive != 0 && resp->proxy_keep_alive != 0);
    c->keepalive_server = keep ? 1 : 0;
}

// ---- buffering ----

bool accepts_encoded_content(CONNECTION_T* c) {
    if (!(c->flags & RF_FORCED_ENCODING)) {
        const std::string& ae = c->request->accept_encoding;
        std::string lower(ae);
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower.find("gzip") != std::string::npos || lower.find("deflate") != std::string::npos) return true;
    }
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] client doesn't support encoded content", c->ip.c_str());
    return false;
}

bool buffer_check(CONNECTION_T* c) {
    HEADER* req = c->request.get();
    HEADER* resp = c->response.get();
    bool encoded = !resp->content_encoding.empty();
    if ((resp->flags & HDR_CONTENT_LENGTH) && resp->content_length > general_maxdbuffer(c) &&
        !url_command_present(c, "process")) {
        putlog(QLOG_DEBUG | QLOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
               c->ip.c_str());
        if (processors.Execute(STAGE_BUFFER_CHECK, c, nullptr) == 1)
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] response from %s too large to buffer: %lu bytes exceed %lu",
                   c->ip.c_str(), req->host.c_str(), static_cast<unsigned long>(resp->content_length),
                   general_maxdbuffer(c));
        return false;
    }
    if (encoded && !accepts_encoded_content(c)) return true;
    if (resp->chunked && req->version < 2) return true;
    if (processors.Execute(STAGE_BUFFER_CHECK, c, nullptr) == 1) return true;
    c->flags &= ~RF_PROCESS;
    if (url_command_present(c, "raw") || url_command_present(c, "htmltree")) return true;
    // The prefetch parser reads a coded page once it is whole and decoded.
    if (encoded && c->htmlstream) return true;
    // Compression alone is no reason to buffer: it streams.
    return false;
}

void buffertimeout_set(CONNECTION_T* c) {
    unsigned wait = general_bufferwait(c);
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] buffer timeout: %u", c->ip.c_str(), wait);
    c->buffer_deadline = wait ? static_cast<int>(time(nullptr) + wait) : 0;
}

void buffertimeout_check(CONNECTION_T* c) {
    // Detaching the client needs a cache object to carry the download on.
    if (!(c->flags & RF_BUFFER) || !(c->flags & RF_CACHE_STORE) || (c->flags & RF_CLIENT_GONE)) return;
    if (c->buffer_deadline == 0 || time(nullptr) < c->buffer_deadline) return;
    if (!c->cache || !cache_section || !c->client) return;
    // The client gets the "downloading" page and comes back for the object;
    // the download goes on into the cache.
    cache_section->flag_set(c->cache, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(c, c->cache);
    c->client->Flush();
    c->keepalive_client = 0;
    c->client.reset();
    c->flags |= RF_CLIENT_GONE;
}

bool process_response(CONNECTION_T* c, Filebuf* body) {
    if (processors.Execute(STAGE_RESPONSE_CHECK, c, body) == 1) {
        c->entry.set_cachecode(CC_TCP_DENIED);
        c->entry.status = 403;
        return false;
    }
    processors.Execute(STAGE_RESPONSE_MODIFY, c, body);
    return true;
}

// An announced length is held on the limit rules' totals before the body
// comes: of parallel transfers, those that no longer fit are refused now.
bool transfer_limit_check(CONNECTION_T* c) {
    if (isthis_interface_request(c)) return true;
    HEADER* resp = c->response.get();
    if (!(resp->flags & HDR_CONTENT_LENGTH)) return true;
    if (c->cache && !(c->flags & RF_LIMITED)) return true;
    uint64_t left = c->download_left;
    if (resp->content_length <= c->download_left &&
        limits_hold(c, LimitDirection::download, c->download_size + resp->content_length, &left))
        return true;
    left = std::min(left, c->download_left);
    putlog(QLOG_WARNING | QLOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", c->ip.c_str());
    transfer_limit_refuse(c, false, left, resp->content_length);
    return false;
}

// ---- the exchange ----

void location_rewrite(CONNECTION_T* c) {
    HEADER& r = *c->response;
    if ((r.code != 301 && r.code != 302) || r.location.empty()) return;
    if (redirect_section) redirect_section->redirect_do(c, REDIRECT_KIND_LOCATION);
    r.location = url_command_add(c, r.location);
}

int http_switching_protocols(CONNECTION_T* c) {
    // Only an upgrade the proxy offered becomes a tunnel; an origin that
    // switches unasked gets the client an error, never a raw tunnel.
    if (!c->upgrade_offer.empty()) {
        if (general_via(c) == 1) via_header_update(*c->response, via_host(c));
        // The tunnel has ended with the connection: nothing follows it.
        protocol_upgrade(c);
        return 0;
    }
    const bool asked = c->request && request_asked_upgrade(*c->request);
    putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] %s switched protocols %s", c->ip.c_str(),
           c->request ? c->request->host.c_str() : "server", asked ? "(upgrade not allowed)" : "unasked");
    c->response.reset();
    answer_bad_response(c);
    return -1;
}

namespace {

// The response head as the pipeline uses it: response-header processors
// run on its text; null when it is refused (the client has been answered).
std::unique_ptr<HEADER> response_head_parse(CONNECTION_T* c, std::string text) {
    if (!starts_status_line(text)) {
        // No status line: an HTTP/0.9 answer; what was read is its body.
        c->server->PushFront(text.data(), text.size());
        putlog(QLOG_WARNING | QLOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
               c->request->host.c_str(), log_escape(text.substr(0, 200)).c_str());
        c->tunnel_id = static_cast<int>(c->client_id);
        return http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    }
    auto fb = std::make_unique<Filebuf>();
    fb->Add(text);
    processors.Execute(STAGE_RESPONSE_HEADER, c, fb.get());
    text.assign(fb->data() ? fb->data() : "", fb->len());
    HeaderError error = HeaderError::none;
    auto resp = http_header_parse_response(text, &error);
    if (!resp || resp->version == 0) {
        putlog(QLOG_ERROR, "[IP:%s] Bad response from server", c->ip.c_str());
        answer_bad_response(c);
        return nullptr;
    }
    return resp;
}

}  // namespace

namespace {

// The request goes to the server and its final response head comes back
// into c->response. 1 to go on; otherwise the exchange ended
// with that result.
int origin_exchange(CONNECTION_T* c) {
    HEADER* req = c->request.get();
    if (keyword_section && keyword_section->may_score(c)) offer_decodable_codings(*req);
    if (general_xforwardedfor(c) == 1) req->x_forwarded_for = c->ip;
    // A trusted downstream proxy's elements stay in front of ours; anyone
    // else's are not passed on as if they were true.
    if (general_forwarded(c)) forwarded_header_add(*req, c->ip, req->proto, trusted_downstream(c->ip));
    if (general_via(c) == 1) via_header_update(*req, via_host(c));
    c->upgrade_offer = upgrade_offer(c);
    c->keepalive_server = 1;
    drop_expect_when_buffered(c);
    if (!request_head_send(c)) {
        answer_server_failure(c, "noconnect", 502);
        return -1;
    }
    BodySend body = request_body_send(c);
    if (body == BodySend::failed) {
        if (!(c->flags & RF_CLIENT_GONE) && c->client && !c->client->closed)
            answer_server_failure(c, "noconnect", 502);
        return -1;
    }
    // Reading on after the origin spoke: it has the request, no retry.
    bool may_retry = true;
    int interims = 0;
    for (;;) {
        std::string text = header_get_reconnect(c, c->timeout, may_retry);
        if (text.empty()) return -1;
        may_retry = false;
        std::unique_ptr<HEADER> resp = response_head_parse(c, std::move(text));
        if (!resp) return -1;
        if (resp->code >= 100 && resp->code < 200 && resp->version != 0) {
            if (resp->code == 101) {
                c->response = std::move(resp);
                return http_switching_protocols(c);
            }
            if (++interims > INTERIM_MAX) {
                putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] too many interim responses from %s", c->ip.c_str(),
                       req->host.c_str());
                answer_bad_response(c);
                return -1;
            }
            relay_interim(c, *resp);
            continue;
        }
        c->response = std::move(resp);
        if (c->response->code == 407 && c->forward_method == FM_HTTP) {
            keepalive_check_server(c);
            int answered = upstream_challenge_answer(c);
            if (answered > 0) continue;
            if (answered < 0) return -1;
        }
        break;
    }
    keepalive_check_server(c);
    if (body == BodySend::answered_first) {
        c->keepalive_server = 0;
        c->keepalive_client = 0;
    }
    return 1;
}

// A successful request of a method not known to be safe changes what its
// URL names, and what its Location and Content-Location name on the same
// origin: those stored copies go.
void unsafe_method_invalidate(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    const HEADER& resp = *c->response;
    if (!cache_section || resp.code < 200 || resp.code >= 400) return;
    for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"})
        if (req.method == method) return;
    cache_section->invalidate_key(req.url);
    for (const HTTP_HEADER& line : resp.headers) {
        if (!iequals(line.name, "Location") && !iequals(line.name, "Content-Location")) continue;
        if (std::string key = same_origin_url(req, line.value); !key.empty()) cache_section->invalidate_key(key);
    }
}

// The server's answer to a revalidation. True when it confirms the
// copy (which then answers); otherwise the copy is dropped and the answer
// goes on as a miss.
bool revalidation_confirmed(CONNECTION_T* c) {
    HEADER* r = c->response.get();
    putlog(QLOG_DEBUG | QLOG_CACHE, "validating: server response: %d last modified: %s", r->code,
           r->last_modified.empty() ? "NULL" : r->last_modified.c_str());
    bool confirmed = r->code == 304;
    if (!confirmed && r->code == 200 && !r->last_modified.empty()) {
        const time_t modified = http_date_parse(r->last_modified);
        if (modified > 0 && modified == cache_section->get_lmtime(c->cache)) {
            confirmed = true;
            c->keepalive_server = 0;  // its body stays unread
        }
    }
    c->flags &= ~RF_REVALIDATE;
    if (confirmed) {
        c->entry.set_cachecode(CC_TCP_REFRESH_HIT);
        c->flags |= RF_VALIDATED;
        cache_section->validated(c->cache, r->code == 304 ? r : nullptr);
        putlog(QLOG_CACHE, "validated: %s", c->request->url.c_str());
        statincr_cacherefreshhit(c->atom);
        return true;
    }
    statdecr_cachehit(c->atom);
    statincr_cachemiss(c->atom);
    statincr_cacherefreshmiss(c->atom);
    c->entry.set_cachecode(CC_TCP_REFRESH_MISS);
    putlog(QLOG_CACHE, "failed validation: %s", c->request->url.c_str());
    cache_section->invalidate(c->cache);  // drops this request's use
    c->cache = nullptr;
    return false;
}

// The stored head as the response-header processors leave it. The parse
// kept with the object serves when they are none or changed nothing.
// `stored` turns false when the object has no head at all.
std::unique_ptr<HEADER> cached_head_parse(CONNECTION_T* c, bool& stored) {
    const bool rewriters = processors.Any(STAGE_RESPONSE_HEADER);
    if (!rewriters)
        if (auto kept = cache_section->stored_response(c->cache)) return kept;
    const std::string text = cache_section->cachemap_headers(c->cache);
    stored = !text.empty();
    if (!stored) return nullptr;
    auto fb = std::make_unique<Filebuf>();
    fb->Add(text);
    processors.Execute(STAGE_RESPONSE_HEADER, c, fb.get());
    const std::string_view rewritten(fb->data() ? fb->data() : "", fb->len());
    if (rewriters && rewritten == text)
        if (auto kept = cache_section->stored_response(c->cache, text)) return kept;
    return http_header_parse_response(rewritten);
}

// A copy that answers (fresh, or confirmed by its origin): the stored head
// becomes the response, with its Age and, for a stale copy, the warning.
int cached_response_load(CONNECTION_T* c) {
    bool stored = true;
    std::unique_ptr<HEADER> resp = cached_head_parse(c, stored);
    if (!stored) return -1;
    if (!resp || resp->version == 0) {
        putlog(QLOG_ERROR, "[IP:%s] Bad response from server", c->ip.c_str());
        answer_bad_response(c);
        return -1;
    }
    // The age it had when stored, plus the time it has spent here.
    std::erase_if(resp->headers, [](const HTTP_HEADER& line) { return iequals(line.name, "Age"); });
    resp->age = std::to_string(cache_section->current_age(c->cache));
    if (!(c->flags & RF_VALIDATED) && (cache_section->flag_get(c->cache) & CACHE_EXPIRED))
        resp->warning = "110 stale cache";
    c->response = std::move(resp);
    keepalive_check_server(c);
    return 1;
}

// A copy being served gets its stored length; otherwise the
// response is stored while it is relayed when both messages allow it.
void cache_response_prepare(CONNECTION_T* c) {
    HEADER* r = c->response.get();
    if (serving_cached_copy(c)) {
        if (!(cache_section->flag_get(c->cache) & CACHE_WRITING)) {
            r->content_length = cache_section->get_cachemap_size(c->cache);
            r->flags |= HDR_CONTENT_LENGTH;
            r->chunked = 0;
            r->transfer_encoding.clear();
        } else if (!(r->flags & HDR_CONTENT_LENGTH)) {
            // Still coming, its length unknown: chunked to a client that
            // reads chunks, so that a copy cut short shows; else the close
            // ends it.
            r->chunked = c->request->version == 2 ? 1 : 0;
            r->transfer_encoding = r->chunked ? "chunked" : "";
        }
        xcache_header_update(*r, false);
        return;
    }
    // A prefetched copy is served once without a check, so it is worth
    // keeping even when nothing could revalidate it.
    if (cache_section && !c->cache && CacheSection::storable(*c->request, *r) &&
        ((c->flags & RF_PREFETCH) || CacheSection::reusable(*r))) {
        // Other requests for the same URL read it as it arrives; a
        // prefetch is not waited for.
        const unsigned mode = (c->flags & RF_PREFETCH) ? CACHE_WRITING | CACHE_PREFETCHED
                                                        : CACHE_WRITING | CACHE_BUFFERWAIT;
        c->cache = cache_section->cache_open(c, CacheSection::store_key(*c->request, *r), r->raw, mode);
        if (c->cache) c->flags |= RF_CACHE_STORE;
    }
    xcache_header_update(*r, true);
}

// The response will not be stored (or served) after all.
void cache_drop(CONNECTION_T* c) {
    if (!c->cache || !cache_section) return;
    if (c->flags & RF_CACHE_STORE)
        cache_section->invalidate(c->cache);
    else
        cache_section->cache_close(c->cache, false);
    c->cache = nullptr;
    c->flags &= ~RF_CACHE_STORE;
}

// A buffered download may outlast the client's patience; it is
// then kept as a temporary object the client comes back for.
void cache_buffered_prepare(CONNECTION_T* c) {
    if (!cache_section || serving_cached_copy(c)) return;
    if (c->cache) {
        cache_section->flag_set(c->cache, CACHE_FORCE);
        return;
    }
    if (!CacheSection::storable(*c->request, *c->response)) return;
    c->cache = cache_section->cache_open(c, CacheSection::store_key(*c->request, *c->response), c->response->raw,
                                         CACHE_WRITING | CACHE_FORCE | CACHE_DISCARD);
    if (c->cache) c->flags |= RF_CACHE_STORE;
}

}  // namespace

int protocol_http(CONNECTION_T* c) {
    if (!c->cache || (c->flags & RF_REVALIDATE)) {
        int rc = origin_exchange(c);
        // A server error in answer to a revalidation: the stale copy answers
        // where its origin or the client allows it; the error's unread body
        // leaves with its connection.
        const bool error_replaced = rc == 1 && cache_stale_on_error(c);
        if (error_replaced) c->server.reset();
        // The origin failed; a copy it may not be asked about answers.
        const bool stale_answers = c->cache && !(c->flags & (RF_REVALIDATE | RF_CACHE_STORE | RF_RESPONSE_SENT));
        if (rc != 1 && !stale_answers) return rc;
        if (rc == 1 && !error_replaced) {
            unsafe_method_invalidate(c);
            if (c->cache) revalidation_confirmed(c);
        }
    }
    if (serving_cached_copy(c)) {
        // The copy answers; a 304 from the origin is not passed on, but the
        // client's own conditions may make the answer a 304.
        if (cached_response_load(c) != 1) return -1;
        cache_answer_not_modified(c);
    }
    return http_response_deliver(c, false);
}

int http_response_deliver(CONNECTION_T* c, bool gateway) {
    HEADER* req = c->request.get();
    HEADER* r = c->response.get();
    // A copy from the cache names this proxy as a relayed answer does, after
    // the hops it came through.
    if (general_via(c) == 1) via_header_update(*r, via_host(c));
    c->entry.status = r->code;
    if (r->code == 401) c->tunnel_id = static_cast<int>(c->client_id);
    r->host = req->host;
    r->file = req->file;
    header_variables(c, "SERVER", r->headers);
    do_response_profile(c);
    if (profile_section && !(c->flags & RF_PREFETCH)) profile_section->profiles_update(c);
    if (url_command_present(c, "cookies")) {
        cache_drop(c);
        interface_cookies_show(c);
        return 1;
    }
    if (url_command_present(c, "mimeprofiles")) {
        cache_drop(c);
        c->keepalive_server = 0;
        profiles_page_send(c);
        return 1;
    }
    if (url_command_present(c, "variables") || url_command_present(c, "headers") || url_command_present(c, "raw") ||
        url_command_present(c, "htmltree")) {
        response_described(c);
        cache_drop(c);
        c->keepalive_server = 0;
        return 1;
    }

    if (!transfer_limit_check(c)) {
        c->keepalive_server = 0;  // the body stays unread on the connection
        return 0;
    }
    cache_response_prepare(c);
    if ((c->flags & RF_PREFETCH) && !(c->flags & RF_CACHE_STORE) && !serving_cached_copy(c)) {
        // A prefetch keeps nothing it cannot store: the body stays unread.
        c->keepalive_server = 0;
        fill_log_from_response(c);
        return 0;
    }
    location_rewrite(c);
    if (header_section) header_section->filter(c, HEADER_SERVER);

    if (response_is_bodyless(*req, *r)) {
        cache_drop(c);
        // HEAD learns what GET would get.
        if ((c->flags & RF_HEAD) && r->code >= 200 && r->code != 204 && r->code != 304) {
            if (std::string coding = compress_coding(c); !coding.empty()) compress_head_streamed(c, coding);
        }
        if (r->code == 204 || r->code == 304) {
            // These never have a body, whatever the origin framed.
            r->flags &= ~HDR_CONTENT_LENGTH;
            r->content_length = 0;
            r->chunked = 0;
        }
        keepalive_check_client(c);
        response_head_send(c);
        putlog(QLOG_DEBUG | QLOG_REQUEST, "%s:%d no content body expected", "src/proto_http", __LINE__);
        fill_log_from_response(c);
        return 1;
    }
    putlog(QLOG_DEBUG | QLOG_REQUEST, "%s:%d %s content body expected", "src/proto_http", __LINE__,
           r->chunked ? "chunked" : "standard");
    if (mime_response_check(c)) {
        cache_drop(c);
        return 1;
    }
    if (!gateway) {
        putlog((c->flags & RF_PREFETCH) ? QLOG_PREFETCH : QLOG_REQUEST, "%s %s", req->method.c_str(),
               req->url.c_str());
        if (prefetch_section && !serving_cached_copy(c)) prefetch_section->setup_callbacks(c);
    }
    if ((c->flags & RF_PROCESS) && buffer_check(c)) {
        c->flags |= RF_BUFFER;
        cache_buffered_prepare(c);
    }
    // A copy compressed for the client goes through the buffer.
    if (serving_cached_copy(c) && !compress_coding(c).empty()) c->flags |= RF_BUFFER;
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
           (c->flags & RF_BUFFER) ? "true" : "false", (c->flags & RF_PROCESS) ? "true" : "false");
    const bool until_close = !(r->flags & HDR_CONTENT_LENGTH) && !r->chunked;
    const bool answered = (c->flags & RF_BUFFER) ? respond_buffered(c) : respond_streamed(c);
    // A body that only the close ends is whole when the server closed in
    // order; one ended by an error or a time-out is not kept.
    if (until_close && (c->flags & RF_CACHE_STORE) && !(c->server && c->server->ended)) cache_drop(c);
    if (answered) {
        if (!serving_cached_copy(c) && !(c->flags & RF_CLIENT_GONE)) cache_drop(c);
        return 1;
    }
    if (c->response) fill_log_from_response(c);
    return 1;
}
