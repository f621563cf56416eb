// The steps of an exchange with the next hop that both the pipeline and
// the sections carrying on a handshake of their own take: sending the
// request head, reading the answer's head (again over a fresh connection
// when a pooled one had gone stale), the first bytes of the answer's body,
// and answering the client when the next hop fails.
#include "exchange.h"

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header_get.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "mime_sniff.h"
#include "network.h"
#include "relay.h"
#include "reply.h"
#include "socket.h"

NextHopSteps next_hop_steps = {
    [](CONNECTION_T*) { return -2; },
    [](CONNECTION_T*) { return false; },
    [](CONNECTION_T*) { return false; },
    [](CONNECTION_T*) { return 1; },
    [](CONNECTION_T*) { return false; },
    [](CONNECTION_T*) { return CookieFilter(); },
};

bool serving_cached_copy(const CONNECTION_T* c) { return c->cache && !(c->flags & RF_CACHE_STORE); }

// Sends the request head to the next hop: proxy form to an HTTP proxy.
bool request_head_send(CONNECTION_T* c) {
    HeaderSendContext ctx;
    ctx.keepalive_server = c->keepalive_server;
    ctx.request_type = c->request->type;
    ctx.forward_authorization = c->forward_authorization;
    ctx.upgrade = c->upgrade_offer;
    ctx.cookie_filter = next_hop_steps.cookie_filter(c);
    std::string out;
    // Inside TLS through an upstream proxy's tunnel the origin is the peer.
    bool via_proxy = c->forward_method == FM_HTTP && !(c->flags & RF_SECURED);
    int mode = via_proxy ? HS_PROXY : HS_ORIGIN;
    if (!header_build(out, *c->request, ctx, mode)) return false;
    if (log_wanted(QLOG_DEBUG | QLOG_HEADER))
        putlog(QLOG_DEBUG | QLOG_HEADER, "[IP:%s] request headers to %s:\n%s", c->ip.c_str(),
               c->request->host.c_str(), header_text_for_log(out).c_str());
    c->server->Write(out.data(), static_cast<long>(out.size()));
    c->server->Flush();
    return !c->server->closed;
}

// The client is answered with a page of the proxy for a server failure;
// the page's status is the one logged.
void answer_server_failure(CONNECTION_T* c, const char* page, int code) {
    c->keepalive_server = 0;
    // A copy that was being revalidated answers instead, where allowed.
    if (next_hop_steps.stale_on_failure(c)) return;
    c->keepalive_client = 0;
    template_answer(c, page, code, CC_TCP_CONNECTION_FAILED);
}

void answer_bad_response(CONNECTION_T* c) {
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    template_answer(c, "badresponse", 502);
}

namespace {

// "scheme://user:password@host" loses its user information.
std::string without_userinfo(std::string_view line) {
    std::string out;
    for (;;) {
        size_t scheme = line.find("://");
        if (scheme == std::string_view::npos) break;
        size_t start = scheme + 3;
        size_t stop = line.find_first_of("/ \t\r\n?#", start);
        std::string_view authority = line.substr(start, stop == std::string_view::npos ? stop : stop - start);
        size_t at = authority.rfind('@');
        out.append(line.substr(0, start));
        if (at != std::string_view::npos) {
            out += "(removed)@";
            start += at + 1;
        }
        line.remove_prefix(start);
    }
    out.append(line);
    return out;
}

bool is_credential_field(std::string_view name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    // A challenge of a handshake is a token of it as much as the answer.
    return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
           iequals(name, "WWW-Authenticate") || iequals(name, "Proxy-Authenticate");
}

}  // namespace

std::string header_text_for_log(const std::string& text) {
    // Credentials never reach a log, not even a debug dump.
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (first)
            out += without_userinfo(line);
        else if (is_credential_field(name))
            out.append(name).append(": (removed)\r\n");
        else
            out += without_userinfo(line);
        first = false;
        pos = end;
    }
    return out;
}

// ---- reading from the server ----

bool starts_status_line(std::string_view text) { return header_type(text) == 1 && text.size() >= 5; }

namespace {

// Answers the client for a response head that did not come.
void answer_missing_head(CONNECTION_T* c, HeaderGetStatus status) {
    if (status == HeaderGetStatus::timed_out)
        answer_server_failure(c, "noconnect", 504);
    else
        answer_server_failure(c, "noconnect", 502);
}

}  // namespace

std::string header_get_reconnect(CONNECTION_T* c, int timeout, bool may_retry) {
    std::string host = c->request->host;
    putlog(QLOG_DEBUG | QLOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "src/proto_http",
           __LINE__, host.c_str(), timeout);
    for (int retry = 1;; ++retry) {
        HeaderGetResult got = header_get(c, 1, timeout);
        const bool reused = (c->flags & RF_POOLED_SERVER) != 0;
        if (got.status == HeaderGetStatus::complete) {
            // HTTP/0.9 only from a connection that carried nothing before:
            // on a reused one these are bytes of an earlier exchange.
            if (starts_status_line(got.text) || (!reused && may_retry)) {
                putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] response headers from %s:\n%s", c->ip.c_str(),
                       host.c_str(), got.text.c_str());
                return got.text;
            }
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] %s answered out of step on a reused connection",
                   c->ip.c_str(), host.c_str());
            c->keepalive_server = 0;
            if (!reused || !may_retry || (c->flags & RF_STREAM_UPLOAD)) {
                answer_bad_response(c);
                return {};
            }
        } else if (got.status == HeaderGetStatus::incomplete || got.status == HeaderGetStatus::too_large) {
            // A cut-short or oversized head is a failed transfer, never retried.
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] incomplete response headers from %s", c->ip.c_str(),
                   host.c_str());
            answer_bad_response(c);
            transfer_failed(c);
            return {};
        } else {
            putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] response header read ended: status %d, %zu bytes",
                   c->ip.c_str(), static_cast<int>(got.status), got.text.size());
            // Only a pooled connection that the server closed while idle is
            // tried again; a fresh one failed, and a slow one is not stale.
            if ((!reused && !(c->flags & RF_PROXY_AUTH)) || got.status == HeaderGetStatus::timed_out ||
                !may_retry) {
                answer_missing_head(c, got.status);
                if (!reused) net_dns_purge(host.c_str());
                putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] failed to get response headers from %s ",
                       c->ip.c_str(), host.c_str());
                return {};
            }
            if (c->flags & RF_STREAM_UPLOAD) {
                // The body cannot be sent again.
                putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] %s dropped connection during direct POST",
                       c->ip.c_str(), host.c_str());
                answer_missing_head(c, got.status);
                return {};
            }
        }
        putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] retry:%d to get response headers from %s ", c->ip.c_str(),
               retry, host.c_str());
        int rc = next_hop_steps.reconnect(c);
        if (rc < 0) {
            answer_server_failure(c, error_to_template(rc), 503);
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] retrying failed to get response headers from %s ",
                   c->ip.c_str(), host.c_str());
            return {};
        }
        if (!request_head_send(c)) continue;
        if (c->postdata && c->postdata->len() > 0) {
            c->server->Write(c->postdata->data(), static_cast<long>(c->postdata->len()));
            c->server->Flush();
        }
        if (!(c->flags & RF_POOLED_SERVER)) {
            // A fresh connection gets one chance.
            HeaderGetResult again = header_get(c, 1, timeout);
            if (again.status == HeaderGetStatus::complete) return again.text;
            if (again.status == HeaderGetStatus::incomplete || again.status == HeaderGetStatus::too_large) {
                answer_bad_response(c);
                transfer_failed(c);
            } else {
                answer_missing_head(c, again.status);
            }
            return {};
        }
    }
}

std::string response_body_start(CONNECTION_T* c) {
    const HEADER* r = c->response.get();
    Socket* s = c->server.get();
    if (!r || !s || serving_cached_copy(c) || ((r->flags & HDR_CONTENT_LENGTH) && r->content_length == 0))
        return {};
    std::string start;
    for (bool read = false;; read = true) {
        std::string_view buffered = s->Buffered();
        if (r->flags & HDR_CONTENT_LENGTH) buffered = buffered.substr(0, r->content_length);
        start = r->chunked ? chunked_start(buffered) : std::string(buffered.substr(0, MIME_SNIFF_BYTES));
        if (!start.empty() || read || s->closed || s->Read(nullptr, -1, c->timeout) <= 0) break;
    }
    return body_start_decoded(start, r->content_encoding);
}

