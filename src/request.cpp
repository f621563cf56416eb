// The request pipeline: reads and parses one request, runs the request-side
// extension points and policy in a fixed order, and hands the admitted
// request to the protocol handler. Every way out fills the log entry.
#include "request.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "template.h"
#include "urlcommand.h"
#include "access.h"
#include "cache.h"
#include "cache_refresh.h"
#include "clientpool.h"
#include "exchange.h"
#include "filebuf.h"
#include "filter.h"
#include "forward.h"
#include "header.h"
#include "general.h"
#include "redirect.h"
#include "header_get.h"
#include "htmlstream.h"
#include "interface.h"
#include "ipaddr.h"
#include "limit.h"
#include "http_header.h"
#include "log.h"
#include "globals.h"
#include "misc.h"
#include "modules.h"
#include "network.h"
#include "prefetch.h"
#include "process.h"
#include "profile.h"
#include "proto_http.h"
#include "proto_options.h"
#include "protocol.h"
#include "relay.h"
#include "request_profiles.h"
#include "serverpool.h"
#include "socket.h"
#include "sslcert.h"
#include "stats.h"
#include "urlbl.h"

namespace {

constexpr const char* SOURCE = "src/request";

bool first_request(const CONNECTION_T* c) { return c->requests == 0; }

void set_variable(CONNECTION_T* c, std::string_view name, std::string_view value) {
    variable_set(c->variables, &c->spare_variables, name, value);
}

void send_bad_request(CONNECTION_T* c, const std::string& reason) { refuse_unframed(c, 400, reason); }

void refuse_invalid(CONNECTION_T* c, const char* log_text, HeaderError error = HeaderError::none) {
    if (first_request(c)) putlog(QLOG_WARNING | QLOG_REQUEST, log_text, c->ip.c_str());
    if (error == HeaderError::target_too_long)
        refuse_unframed(c, 414, "request target too long");
    else if (error == HeaderError::line_too_long)
        refuse_unframed(c, 431, "header fields too large");
    else
        send_bad_request(c, "invalid headers");
}

void mark_slot_busy(CONNECTION_T* c) {
    // The next request of a kept-alive client changes only the counters,
    // which the owning thread alone writes: no write lock on the table.
    thread_slot_t& own = threads[c->thread_slot];
    if (own.state == TS_BUSY && own.ip == c->ip) {
        __atomic_store_n(&own.requests, static_cast<uint32_t>(c->requests), __ATOMIC_RELAXED);
        __atomic_store_n(&own.started, time(nullptr), __ATOMIC_RELAXED);
        return;
    }
    pthread_rwlock_wrlock(&rw_threadlistlock);
    thread_slot_t& slot = threads[c->thread_slot];
    slot.state = TS_BUSY;
    slot.requests = c->requests;
    slot.ip = c->ip;
    slot.started = time(nullptr);
    pthread_rwlock_unlock(&rw_threadlistlock);
}

void slot_request(CONNECTION_T* c) {
    pthread_rwlock_wrlock(&rw_threadlistlock);
    thread_slot_t& slot = threads[c->thread_slot];
    slot.url = c->request->url;
    slot.method = c->request->method;
    pthread_rwlock_unlock(&rw_threadlistlock);
}

void set_connection_variables(CONNECTION_T* c) {
    set_variable(c, "IP", c->ip);
    set_variable(c, "PORT", std::to_string(c->port));
    set_variable(c, "TIME", std::to_string(time(nullptr)));
    set_variable(c, "INTERFACE", c->interface);
    set_variable(c, "VERSION", version_string());
    set_variable(c, "CLIENTID", std::to_string(c->client_id));
    c->entry.interface = c->interface;
    c->entry.port = std::to_string(c->port);
    c->entry.client_id = c->client_id;
}

void set_request_variables(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    if (!r.host.empty()) set_variable(c, "HTTP_HOST", r.host);
    set_variable(c, "HTTP_FILE", r.file);
    set_variable(c, "HTTP_METHOD", r.method);
    set_variable(c, "HTTP_PROTO", r.proto);
    set_variable(c, "HTTP_PORT", std::to_string(r.port));
    set_variable(c, "URL", r.url);
}

// The client address for the log: the connection's own peer address; a
// forwarded address only when the peer is a trusted downstream proxy.
void log_client_address(CONNECTION_T* c) { c->entry.client = access_client_address(c); }

void fill_request_log(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    log_client_address(c);
    c->entry.method = r.method;
    c->entry.url = r.url.empty() ? r.file : r.url;
    if (!r.user_agent.empty()) c->entry.user_agent = r.user_agent;
    if (!r.referer.empty()) c->entry.referer = r.referer;
}

void update_profiles(CONNECTION_T* c) {
    if (profile_section) profile_section->profiles_update(c);
}

// True when a limit refused the request (the client has the answer).
bool limits_check(CONNECTION_T* c) { return limit_section && limit_section->check_and_block(c); }

// Reads and parses the request; false when the request ended here.
bool read_request(CONNECTION_T* c) {
    HeaderGetResult got = header_get(c, 0, c->timeout);
    c->entry.Reset();
    c->entry.client = c->ip;
    if (got.status == HeaderGetStatus::late) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "timeout waiting for request #%d header from %s",
               static_cast<int>(c->requests), c->ip.c_str());
        refuse_late_head(c);
        return false;
    }
    if (got.status == HeaderGetStatus::too_large) {
        // Too large before the request line ended: the target is too long.
        bool line_ended = got.text.find('\n') != std::string::npos;
        refuse_invalid(c, "invalid header recieved from %s",
                       line_ended ? HeaderError::line_too_long : HeaderError::target_too_long);
        return false;
    }
    if (got.status == HeaderGetStatus::incomplete) {
        refuse_invalid(c, "invalid header recieved from %s");
        return false;
    }
    if (got.status != HeaderGetStatus::complete) {
        if (first_request(c)) c->keepalive_client = 0;
        putlog(QLOG_WARNING | QLOG_REQUEST, "timeout waiting for request #%d header from %s",
               static_cast<int>(c->requests), c->ip.c_str());
        refuse(c, {.log_filter = "security-restrictions",
                   .log_reason = first_request(c) ? "keepalive timeout" : "header timeout", .status = 0});
        return false;
    }
    if (log_wanted(QLOG_DEBUG | QLOG_HEADER))
        putlog(QLOG_DEBUG | QLOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", c->ip.c_str(),
               static_cast<int>(c->requests), header_text_for_log(got.text).c_str());
    int tls_port = (c->conn_flags & CF_SECURED) ? 443 : -1;
    HeaderError error = HeaderError::none;
    c->request = http_header_parse_request(got.text, tls_port, &error);
    if (!c->request) {
        putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] refused request: %s", c->ip.c_str(), header_error_text(error));
        refuse_invalid(c, "invalid header recieved from %s", error);
        return false;
    }
    return true;
}

// Processor stage 5 may rewrite the header text; false when the request ended.
// Whether the parsed request may differ from its text, or the text may be
// rewritten now. When neither, parsing the text again gives the same record.
bool header_rewrite_needed(const CONNECTION_T* c) {
    for (const auto& p : processors.entries())
        if (p.stage == STAGE_REQUEST_HEADER) return true;
    for (const auto& h : hooks.entries())
        if (h.hook == HOOK_REQUEST_PARSED) return true;
    return url_command_list(c) != nullptr;
}

bool rewrite_request_header(CONNECTION_T* c) {
    if (!header_rewrite_needed(c)) return true;
    Filebuf text;
    text.Add(c->request->raw);
    c->request.reset();
    processors.Execute(STAGE_REQUEST_HEADER, c, &text);
    update_profiles(c);
    if (text.len() == 0) {
        if (first_request(c)) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] processors: headers: invalid results", c->ip.c_str());
            c->keepalive_client = 0;
        }
        refuse(c, {.log_filter = "security-restrictions", .log_reason = "invalid headers", .status = 400});
        return false;
    }
    int tls_port = (c->conn_flags & CF_SECURED) ? 443 : -1;
    c->request = http_header_parse_request(text.view(), tls_port);
    if (!c->request) {
        refuse_invalid(c, "invalid header received from %s");
        return false;
    }
    return true;
}

bool extract_url_commands(CONNECTION_T* c) {
    if (url_command_extract(c)) return true;
    refuse(c, {.log_filter = "security-restrictions", .log_reason = "invalid url command", .status = 400});
    return false;
}

// A client that announced its body with Expect waits for a 100 before it
// sends it; when the proxy reads the body itself, it gives that 100.
// The expectation is then met: it is not passed on to the server.
void continue_before_reading(CONNECTION_T* c) {
    HEADER& r = *c->request;
    if (r.version != 2 || !c->client || c->client->closed) return;
    // A client that sent its body anyway needs no 100 (it may still get
    // the server's; the expectation then goes on as it came).
    if (c->client->rbuf_len() > 0) return;
    for (auto it = r.headers.begin(); it != r.headers.end(); ++it) {
        if (!iequals(it->name, "Expect") || !iequals(it->value, "100-continue")) continue;
        r.headers.erase(it);
        r.flags |= HDR_CONTINUE_GIVEN;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        c->client->Write(kContinue, sizeof kContinue - 1);
        c->client->Flush();
        return;
    }
}

// Reads or prepares the request body; false when the request ended.
bool request_body(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    c->postdata = std::make_unique<Filebuf>();
    bool has_length = (r->flags & HDR_CONTENT_LENGTH) && r->content_length > 0;
    if (!has_length && !r->chunked) return true;
    // An announced length is held on the limit rules' totals before the
    // body is read: of parallel uploads, those that no longer fit are refused.
    uint64_t left = c->upload_limit;
    if (has_length && (r->content_length > c->upload_limit ||
                       !limits_hold(c, LimitDirection::upload, r->content_length, &left))) {
        left = std::min(left, c->upload_limit);
        transfer_limit_refuse(c, true, left, r->content_length);
        putlog(QLOG_WARNING | QLOG_LIMITS, "blocked: upload size: %zu limit: %zu",
               static_cast<size_t>(r->content_length), static_cast<size_t>(left));
        return false;
    }
    unsigned long buffer = general_maxubuffer(c);
    bool credentials = (r->flags & HDR_AUTH) != 0;
    if (has_length) {
        c->upload_size = r->content_length;
        bool must_buffer = credentials || !c->forward_user.empty();
        if (r->content_length <= buffer || (must_buffer && r->content_length <= BODY_BUFFER_CAP)) {
            if (!c->forward_user.empty())
                putlog(QLOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
            continue_before_reading(c);
            c->postdata = http_transfer_filebuf(c, SIDE_CLIENT_TO_SERVER);
            putlog(QLOG_DEBUG | QLOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", SOURCE, __LINE__,
                   static_cast<size_t>(c->postdata->len()));
        } else {
            c->flags |= RF_STREAM_UPLOAD;
            // Streaming a body larger than the buffer is the normal way.
            putlog(QLOG_DEBUG | QLOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%u)",
                   static_cast<size_t>(r->content_length), static_cast<unsigned>(buffer));
        }
    } else {
        // A chunked body is buffered up to the upload buffer and then sent
        // with its length; a longer one is streamed on, re-chunked.
        continue_before_reading(c);
        c->postdata = http_transfer_filebuf(c, SIDE_CLIENT_TO_SERVER, buffer);
    }
    if (c->flags & RF_FAILED) {
        send_bad_request(c, "invalid body");
        return false;
    }
    if (!(c->flags & RF_STREAM_UPLOAD)) {
        // The buffered body frames the request from here on.
        r->chunked = 0;
        r->transfer_encoding.clear();
        r->flags |= HDR_CONTENT_LENGTH;
        r->content_length = c->postdata->len();
        c->upload_size = r->content_length;
    }
    return true;
}

// A tunnel read as plain HTTP: opened by a CONNECT to an HTTP port, not
// inspected (an inspected one is CF_SECURED).
bool plain_tunnel(const CONNECTION_T* c) { return !c->tunnel_host.empty() && !(c->conn_flags & CF_SECURED); }

// A request inside a tunnel (inspected, or read as plain HTTP) goes to the
// tunnel's host and port whatever its target or Host header says, and is
// a proxy request from here on. False when refused (a CONNECT inside the
// tunnel).
bool bind_to_tunnel(CONNECTION_T* c) {
    if (c->tunnel_host.empty()) return true;
    HEADER* r = c->request.get();
    if (r->type == HT_CONNECT) {
        send_bad_request(c, plain_tunnel(c) ? "CONNECT inside a tunnel" : "CONNECT inside an inspected tunnel");
        return false;
    }
    const std::string scheme = plain_tunnel(c) ? "http" : "https";
    const int default_port = plain_tunnel(c) ? 80 : 443;
    r->type = HT_ABSOLUTE;
    r->proto = scheme;
    r->host = c->tunnel_host;
    r->port = static_cast<unsigned>(c->tunnel_port);
    if (c->tunnel_port == default_port)
        r->flags |= HDR_DEFAULT_PORT;
    else
        r->flags &= ~HDR_DEFAULT_PORT;
    header_complete(*r);
    // The log and the filters see the URL a browser shows.
    const std::string explicit_port = scheme + "://" + r->host + ":" + std::to_string(default_port);
    if (c->tunnel_port == default_port && r->url.starts_with(explicit_port))
        r->url = scheme + "://" + r->host + r->url.substr(explicit_port.size());
    return true;
}

// What a client sends into a tunnel for plain HTTP must be HTTP: another
// protocol (TLS, SSH, ...) is refused on its first bytes or line, logged,
// and the tunnel closed, instead of being held until the head time-out.
// False when refused.
bool tunnel_speaks_http(CONNECTION_T* c) {
    if (!plain_tunnel(c) || !c->client || c->client->closed) return true;
    // The client pool hands a connection over once it is readable: this
    // read rarely waits.
    if (c->client->rbuf_len() == 0) c->client->Read(nullptr, -1, c->timeout);
    const std::string_view first = c->client->Buffered();
    if (first.empty() || request_start_plausible(first)) return true;
    c->entry.Reset();
    c->entry.client = c->ip;
    c->entry.url = c->tunnel_host + ":" + std::to_string(c->tunnel_port);
    putlog(QLOG_SECURITY, "[IP:%s] Breach: no HTTP request in the tunnel to %s", c->ip.c_str(), c->entry.url.c_str());
    refuse(c, {.log_filter = "security-restrictions", .log_reason = "not HTTP", .status = 400, .close = true});
    return false;
}

// A CONNECT to a port the general rule reads as HTTP: answered here, and
// the requests the client then sends inside are served one by one like
// any other (bind_to_tunnel); true when the request ended here.
bool open_http_tunnel(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (r->type != HT_CONNECT || !general_connect_http(c, static_cast<int>(r->port))) return false;
    putlog(QLOG_REQUEST, "CONNECT [IP:%s] %s:%u read as HTTP", c->ip.c_str(), r->host.c_str(), r->port);
    send_connect_response(c);
    c->entry.status = 200;
    c->tunnel_host = r->host;
    c->tunnel_port = static_cast<int>(r->port);
    c->keepalive_client = 1;
    return true;
}

// A CONNECT that the inspection rules open here: answered and handshaken
// with the client; true when the request ended here.
bool inspect_connect(CONNECTION_T* c) {
    SSL_VERIFICATION_T verification;
    if (c->request->type != HT_CONNECT || !deep_scan_check(c, verification)) return false;
    // Nothing is minted or written for a name that is not a host name.
    if (!ssl_host_valid(c->request->host)) {
        putlog(QLOG_SECURITY, "[IP:%s] refused CONNECT to an invalid host name", c->ip.c_str());
        refuse(c, {.template_name = "sslblocked", .filter_variable = "SSL scanning",
                   .reason_variable = "invalid host name", .log_filter = "sslscanning",
                   .log_reason = "invalid host name", .code = 400, .status = 400, .close = true});
        return true;
    }
    // The page goes out unless the tunnel was announced.
    if (ClientEncrypt(c) != 0)
        refuse(c, {.template_name = "noconnect", .log_filter = "sslscanning",
                   .log_reason = "client handshake failed", .code = 503, .status = 503});
    return true;
}

// Admission by the request's form; false when refused or answered.
bool admit_by_form(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (r->type != HT_CONNECT) {
        if (isthis_interface_request(c)) {
            putlog(QLOG_REQUEST, "[IP: %s]request for web interface %s", c->ip.c_str(), r->url.c_str());
            c->flags |= RF_INTERFACE;
            interface_handle_request(c);
            return false;
        }
        bool origin = r->type == HT_ORIGIN;
        if ((origin && !(c->access_flags & ACCESS_TRANSPARENT)) ||
            (r->type == HT_ABSOLUTE && !(c->access_flags & ACCESS_PROXY))) {
            putlog(QLOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol", c->ip.c_str());
            const char* form = origin ? "Transparent" : "Proxy";
            refuse(c, {.template_name = "noaccess", .filter_variable = "Security", .reason_variable = form,
                       .log_filter = "security", .log_reason = form, .code = 200, .close = true});
            return false;
        }
        return true;
    }
    // A refused CONNECT must never see a 2xx: the client would take the
    // tunnel as open. The page carries the status the log records.
    if (!(c->access_flags & ACCESS_CONNECT)) {
        putlog(QLOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", c->ip.c_str());
        refuse(c, {.template_name = "noaccess", .filter_variable = "Security", .reason_variable = "CONNECT Method",
                   .log_filter = "security", .log_reason = "CONNECT Method", .close = true});
        return false;
    }
    if (!general_section || (!general_section->cportrange_check(c, static_cast<int>(r->port)) &&
                             !general_section->connect_http_check(c, static_cast<int>(r->port)))) {
        int port = static_cast<int>(r->port);
        putlog(QLOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", c->ip.c_str(), port);
        std::string reason = "CONNECT:" + std::to_string(port);
        refuse(c, {.template_name = "noaccess", .filter_variable = "security-restrictions", .reason_variable = reason,
                   .log_filter = "security-restrictions", .log_reason = reason, .close = true});
        return false;
    }
    return true;
}

// An origin-form request takes its host from the Host header when allowed;
// false when refused.
bool transparent_host(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    if (r->type != HT_ORIGIN) return true;
    if (!(c->access_flags & ACCESS_HOST_HEADER) || r->host_header.empty() || !header_host_from_host_header(*r)) {
        putlog(QLOG_SECURITY, "[IP:%s] Breach: malformatted request header", c->ip.c_str());
        putlog(QLOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.c_str(), r->file.c_str());
        refuse(c, {.template_name = "nofile", .filter_variable = "Security",
                   .reason_variable = "malformatted request", .log_filter = "security",
                   .log_reason = "malformatted request", .code = 404, .close = true});
        return false;
    }
    update_profiles(c);
    if (redirect_section && redirect_section->redirect_do(c, REDIRECT_KIND_REQUEST)) return false;
    if (static_cast<int>(r->port) == c->port) {
        // A request for the proxy's own port would loop back into it.
        int port = c->port;
        putlog(QLOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", c->ip.c_str(), port);
        std::string reason = "request to " + std::to_string(port);
        refuse(c, {.template_name = "nofile", .filter_variable = "security-restrictions", .reason_variable = reason,
                   .log_filter = "security-restrictions", .log_reason = reason, .code = 200, .status = 405,
                   .close = true});
        return false;
    }
    header_complete(*r);
    r->type = HT_ABSOLUTE;
    slot_request(c);
    return true;
}

// The unspecified address as a destination: the kernel connects it to this
// host itself, past every rule on loopback addresses.
void refuse_unspecified_destination(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    putlog(QLOG_SECURITY, "[IP:%s] Breach: denied: unspecified address: %s:%u", c->ip.c_str(), r.host.c_str(), r.port);
    refuse(c, {.template_name = "noaccess", .filter_variable = "security-restrictions",
               .reason_variable = "unspecified address", .log_filter = "security-restrictions",
               .log_reason = "unspecified address", .close = true});
}

// A target written as the unspecified address (in any spelling: the parser
// leaves one) is refused whatever the next hop; false when refused.
bool destination_specified(CONNECTION_T* c) {
    std::optional<IpAddress> literal = ip_parse(c->request->host);
    if (!literal || !ip_unspecified(*literal)) return true;
    refuse_unspecified_destination(c);
    return false;
}

// "prefetch": the URL goes to the prefetch queue, made for this user; the
// answer is the template a "template" command names, else "unknown".
void prefetch_command(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    std::optional<URL> url = url_parse(r.url);
    if (!url) return;
    if (prefetch_section) prefetch_section->queue_add(std::move(*url), prefetch_requester(c), ~0ULL, 0);
    std::string arg;
    if (url_command_present(c, "template", &arg))
        template_answer(c, arg.empty() ? "unknown" : arg.c_str(), 200);
    else
        template_answer(c, "unknown", 404);
}

// Page commands that answer the request themselves; true when answered.
bool page_commands(CONNECTION_T* c) {
    std::string arg;
    if (url_command_present(c, "prefetch")) {
        prefetch_command(c);
        return true;
    }
    if (url_command_present(c, "template", &arg)) {
        template_answer(c, arg.empty() ? "unknown" : arg.c_str(), 200);
        return true;
    }
    if (url_command_present(c, "profiles")) {
        profiles_page_send(c);
        return true;
    }
    if (url_command_present(c, "offline")) c->flags |= RF_OFFLINE;
    if (url_command_present(c, "cache") && cache_section) {
        cache_section->cache_show(c);
        return true;
    }
    if (url_command_present(c, "filter") && filter_section) {
        filter_section->check_show(c);
        return true;
    }
    return false;
}

// Removes the header lines of a name from both line lists of a request.
void request_lines_erase(HEADER& r, std::string_view name) {
    for (auto* lines : {&r.headers, &r.filtered_headers})
        std::erase_if(*lines, [&](const HTTP_HEADER& line) { return iequals(line.name, name); });
}

void request_line_add(HEADER& r, const char* name, const std::string& value) {
    r.headers.push_back(HTTP_HEADER{1, name, value});
    if (r.flags & HDR_FILTERED) r.filtered_headers.push_back(HTTP_HEADER{1, name, value});
}

// The proxy's own conditions for revalidating its copy: the stored
// Last-Modified and ETag. The client's conditions are not mixed in (the
// answer must be about the copy); they were kept aside to judge the
// copy's answer to the client.
void conditional_request(CONNECTION_T* c) {
    HEADER& r = *c->request;
    r.if_modified_since.clear();
    for (const char* name : {"If-Modified-Since", "If-None-Match", "If-Match", "If-Unmodified-Since", "If-Range"})
        request_lines_erase(r, name);
    if (const time_t modified = cache_section->get_lmtime(c->cache); modified > 0) conditional_header(r, modified);
    if (std::string etag = cache_section->get_etag(c->cache); !etag.empty()) request_line_add(r, "If-None-Match", etag);
}

// The client's own validators, before the proxy puts its own in their place.
void client_validators_keep(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    c->client_if_none_match.clear();
    for (const HTTP_HEADER& line : r.headers) {
        if (!iequals(line.name, "If-None-Match")) continue;
        if (!c->client_if_none_match.empty()) c->client_if_none_match += ", ";
        c->client_if_none_match += line.value;
    }
    c->client_if_modified_since = r.if_modified_since;
}

// Looks the request up in the cache. False when the request has been
// answered.
bool cache_lookup(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    client_validators_keep(c);
    if (cache_section && !url_command_present(c, "fresh") && CacheSection::cacheable(*r))
        c->cache = cache_section->request_open(c, *r, (c->flags & RF_OFFLINE) ? CACHE_OFFLINE : 0u);
    // A part of a copy that needs asking about goes to the origin as asked.
    if (c->cache && !r->range.empty() && !(c->flags & RF_OFFLINE) && cache_section->check(c->cache, *r)) {
        cache_section->cache_close(c->cache, false);
        c->cache = nullptr;
    }
    if (!c->cache) {
        c->entry.set_cachecode(CC_TCP_MISS);
        statincr_cachemiss(c->atom);
        if (!(c->flags & RF_OFFLINE)) return true;
        template_answer(c, "nocache", 404);
        return false;
    }
    const unsigned flags = cache_section->flag_get(c->cache);
    if ((flags & CACHE_WRITING) && (flags & CACHE_BUFFERWAIT) && (flags & CACHE_PREFETCHED)) {
        // A download detached from its client is still filling the object.
        cache_section->send_status(c, c->cache);
        c->entry.answered_by_proxy(CC_TCP_HIT, 200);
        return false;
    }
    putlog(QLOG_CACHE, "hit: %s", r->url.c_str());
    // An FTP copy is checked against the server's listing every time; a
    // stale copy its origin lets answer while it is revalidated does so.
    const bool must_ask =
        (cache_section->check(c->cache, *r) && !cache_refresh_behind(c)) || iequals(r->proto, "ftp");
    if (!(c->flags & RF_OFFLINE) && must_ask) {
        c->flags |= RF_REVALIDATE;
        conditional_request(c);
    }
    c->entry.set_cachecode(CC_TCP_HIT);
    statincr_cachehit(c->atom);
    return true;
}

void compression_towards_origin(CONNECTION_T* c) {
    int mode = general_compressin(c);
    if (mode == 0) {
        c->request->accept_encoding.clear();
        putlog(QLOG_DEBUG | QLOG_REQUEST, "disabled request for encoded content");
    } else if (mode == 1) {
        if (!accepts_encoded_content(c)) {
            c->flags |= RF_FORCED_ENCODING;
            c->request->accept_encoding = "gzip, deflate";
            putlog(QLOG_REQUEST, "forced request for encoded content");
        }
    } else {
        putlog(QLOG_DEBUG | QLOG_REQUEST, "auto request for encoded content");
    }
}

// A request whose Via names this proxy already passed it: forwarding it
// again would go round for ever. Refused with 508.
bool forwarding_loop(CONNECTION_T* c) {
    if (general_via(c) != 1 || !via_lists_host(c->request->via, via_host(c))) return false;
    putlog(QLOG_SECURITY | QLOG_FORWARD, "[IP:%s] forwarding loop: %s", c->ip.c_str(), c->request->url.c_str());
    refuse(c, {.template_name = "unknown", .filter_variable = "Forwarding", .reason_variable = "Forwarding loop",
               .log_filter = "forward", .log_reason = "forwarding loop", .code = 508, .status = 508});
    return true;
}

// Connects the server side; false when the request ended.
bool connect_server(CONNECTION_T* c) {
    if (c->server) return true;
    if (forwarding_loop(c)) return false;
    c->flags &= ~RF_POOLED_SERVER;
    c->forward_method = FM_DIRECT;
    if (forward_section) forward_section->forward_do(c);
    int rc = next_hop_start(c);
    if (rc >= 0) return true;
    // The origin's certificate was refused with a page of its own.
    if (c->flags & RF_RESPONSE_SENT) return false;
    if (rc == NET_CONNECT_UNSPECIFIED) {
        refuse_unspecified_destination(c);
        return false;
    }
    if (cache_stale_on_failure(c)) return true;
    putlog(QLOG_ERROR | QLOG_NETWORK, "[IP:%s] connection failed host: %s", c->ip.c_str(), c->request->host.c_str());
    c->keepalive_client = c->request->type == HT_CONNECT ? 0 : c->keepalive_client;
    template_answer(c, error_to_template(rc), 503, CC_TCP_CONNECTION_FAILED);
    return false;
}

// The loop-back test needs a connection to the upstream proxy even when
// the cache could have answered.
void proxytest_answer(CONNECTION_T* c) {
    const std::string place = c->request->host + c->request->file;
    if (c->forward_method == FM_HTTP) {
        if (!c->server && !connect_server(c)) return;
        proxy_test(c);
    }
    show_proxytest(c, place);
}

void dispatch(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    c->flags |= RF_PROCESS;
    const bool from_cache = c->cache && !(c->flags & RF_REVALIDATE);
    if (c->forward_method != FM_HTTP && !from_cache && protocols.Execute(r->proto, c) != -1) return;
    if (strcasecmp(r->proto.c_str(), "http") == 0 || strcasecmp(r->proto.c_str(), "https") == 0 ||
        c->forward_method == FM_HTTP || from_cache) {
        protocol_http(c);
        return;
    }
    putlog(QLOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->ip.c_str(), r->proto.c_str());
    putlog(QLOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r->host.c_str(), r->file.c_str());
    refuse(c, {.template_name = "badprotocol", .filter_variable = "Security", .reason_variable = "URL Filtering Policy",
               .log_filter = "security", .log_reason = "bad protocol", .code = 200, .close = true});
}

}  // namespace

// ---- small operations ----

bool process_request(CONNECTION_T* c, Filebuf* body) {
    processors.Execute(STAGE_AUTHENTICATION, c, body);
    if (!c->request || (c->flags & RF_REQUEST_REPLACED)) return false;
    // a processor that answered the client itself (a refusal or report
    // page) has ended the request
    if (c->flags & RF_RESPONSE_SENT) return false;
    if (!c->username.empty()) {
        c->entry.user = c->username;
        c->variables.erase("USERNAME");
        c->variables["USERNAME"] = c->username;
    }
    // The access rule is known: its rights decide the URL commands, and
    // the bypass letters count from request modification on.
    url_command_rights_apply(c);
    if (!c->response) processors.Execute(STAGE_REQUEST_MODIFY, c, body);
    if (!c->response) return true;
    // A processor produced the answer; an unread body is read and dropped.
    HEADER* r = c->request.get();
    if ((r->flags & HDR_CONTENT_LENGTH) && r->content_length && (r->flags & HDR_BODY_PENDING)) {
        putlog(QLOG_DEBUG | QLOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", SOURCE, __LINE__);
        http_transfer_discard(c, SIDE_CLIENT_TO_SERVER);
    }
    c->response->chunked = 0;
    c->response->flags |= HDR_CONTENT_LENGTH;
    c->response->content_length = body ? body->len() : 0;
    if (response_head_send(c)) http_send_body(c, body);
    c->response.reset();
    return false;
}

// ---- the pipeline ----

namespace {

// The request a handshake handed over, or the next one from the client.
bool take_request(CONNECTION_T* c, std::unique_ptr<HEADER> handed) {
    if (!handed) return read_request(c);
    c->entry.Reset();
    c->entry.client = c->ip;
    c->request = std::move(handed);
    return true;
}

void serve_request(CONNECTION_T* c, std::unique_ptr<HEADER> handed) {
    // A fresh request: nothing of the previous one's profiles survives.
    c->profiles.clear();
    c->web_profiles.clear();
    c->web_profiles_removed.clear();
    c->rating_marks.clear();
    c->request_profiles.clear();
    c->response_profiles.clear();
    c->time_profiles.clear();
    if (c->conn_flags & CF_SECURED) c->flags |= RF_SECURED;
    do_time_profile(c);
    mark_slot_busy(c);
    if (first_request(c))
        putlog(QLOG_NETWORK, "fd: %d allowed connect from %s on port %d ", c->client->fd, c->ip.c_str(), c->port);
    set_connection_variables(c);
    c->client->Set_timeout(CLIENT_POOL_TIMEOUT);
    if (general_section) general_section->set_general_properties(c);

    // Read and parse the request, take out its URL commands.
    if (!handed && !tunnel_speaks_http(c)) return;
    if (!take_request(c, std::move(handed)) || !bind_to_tunnel(c)) return;
    log_client_address(c);
    keepalive_check_client(c);
    if (!extract_url_commands(c)) return;

    // Request-side extension points and profiles.
    hooks.Execute(HOOK_REQUEST_PARSED, c, nullptr);
    do_request_profile(c);
    update_profiles(c);
    if (!rewrite_request_header(c) || !bind_to_tunnel(c)) return;
    keepalive_check_client(c);
    fill_request_log(c);
    if (!extract_url_commands(c)) return;
    url_command_log(url_command_list(c));
    header_variables(c, "CLIENT", c->request->headers);
    if (strcasecmp(c->request->method.c_str(), "HEAD") == 0) c->flags |= RF_HEAD;
    update_profiles(c);

    // Limits set the allowances, or refuse.
    if (limits_check(c)) return;

    // Body, variables, access control.
    if (!request_body(c)) return;
    set_request_variables(c);
    // A program may have rewritten the request: inside a tunnel it still
    // goes to the tunnel's host.
    if (!process_request(c, c->postdata.get()) || !bind_to_tunnel(c)) return;
    update_profiles(c);
    if (limits_check(c)) return;

    // Limits page, https command, header filter.
    if (url_command_present(c, "limits")) {
        limits_show(c);
        return;
    }
    if (redirect_section && redirect_section->redirect_do(c, REDIRECT_KIND_REQUEST)) return;
    // Inside a tunnel the scheme is the tunnel's.
    if (c->tunnel_host.empty() && url_command_present(c, "https")) {
        if (c->request->flags & HDR_DEFAULT_PORT) c->request->port = 443;
        c->flags |= RF_HTTPS_COMMAND | RF_SECURED;
        c->conn_flags |= CF_SECURED;
        c->tunnel_id = static_cast<int>(c->client_id);
    }
    slot_request(c);
    if (header_section) header_section->filter(c, HEADER_CLIENT);

    // Admission by the request's form.
    if (!admit_by_form(c)) return;
    if (!transparent_host(c)) return;
    set_request_variables(c);
    fill_request_log(c);
    if (!destination_specified(c)) return;

    // Page commands and request checks.
    if (page_commands(c)) return;
    if (processors.Execute(STAGE_REQUEST_CHECK, c, nullptr) == 1) {
        c->entry.set_cachecode(CC_TCP_DENIED);
        return;
    }

    // The cache look-up, then compression towards the origin.
    if (!cache_lookup(c)) return;
    compression_towards_origin(c);

    // Connect and hand over; a spent Max-Forwards is answered here.
    if (max_forwards_apply(c)) return;
    if (open_http_tunnel(c) || inspect_connect(c)) return;
    // A fresh copy needs no origin.
    const bool from_cache = c->cache && !(c->flags & RF_REVALIDATE);
    if (!from_cache && !connect_server(c)) return;
    if (c->request->type == HT_CONNECT) {
        protocol_connect(c);
        return;
    }
    if (url_command_present(c, "proxytest")) {
        proxytest_answer(c);
        return;
    }
    dispatch(c);
}

}  // namespace

void handle_request(CONNECTION_T* c) {
    serve_request(c, nullptr);
    // A handshake that ended with a later request of the client: that one
    // goes through the whole pipeline in place of the one that began it.
    while (c->flags & RF_REQUEST_REPLACED) {
        std::unique_ptr<HEADER> last = std::move(c->request);
        request_cleanup(c);
        variables_recycle(c->variables, c->spare_variables);
        c->flags = 0;
        serve_request(c, std::move(last));
    }
}

// ---- the worker's clean-up calls ----

void request_statistics(CONNECTION_T* c) {
    const LogEntry& e = c->entry;
    if (e.status == 0) return;
    FinishedRequest done;
    if (c->flags & RF_PREFETCH)
        done.kind = REQUEST_PREFETCH;
    else if (c->flags & RF_INTERFACE)
        done.kind = REQUEST_INTERFACE;
    else if (e.method == "CONNECT")
        done.kind = REQUEST_CONNECT;
    else if (e.url.size() >= 6 && strncasecmp(e.url.c_str(), "ftp://", 6) == 0)
        done.kind = REQUEST_FTP;
    done.refused = e.cachecode_value() == CC_TCP_DENIED;
    if (c->request) done.host = c->request->host;
    if (e.user != "-") done.user = e.user;
    done.client = e.client;
    if (e.mime != "-") done.mime = e.mime;
    statincr_request(c->atom, done);
}

void request_cleanup(CONNECTION_T* c) {
    cache_request_end(c);
    url_command_free(c);
    c->htmlstream.reset();
    c->postdata.reset();
    c->response.reset();
    c->request.reset();
    c->upload_chunk_left = -1;
    c->upgrade_offer.clear();
}

void server_release(CONNECTION_T* c) {
    if (!c->server || !c->request || !global || !global->server_pool) return;
    const HEADER& r = *c->request;
    std::string host = r.host;
    int port = static_cast<int>(r.port);
    if (c->forward_method == FM_HTTP && !(c->flags & RF_SECURED)) {
        if (!c->forward_host.empty()) host = c->forward_host;
        port = c->forward_port;
    }
    auto optional_text = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
    global->server_pool->Add(std::move(c->server), r.proto, host, port, optional_text(r.username),
                             optional_text(r.password), c->tunnel_id);
}

void client_park(CONNECTION_T* c) {
    c->client->Release();
    if (global && global->client_pool)
        global->client_pool->Add(c);
    else
        net_close(c);
}

void restore_ssl_session(CONNECTION_T* c) {
    if (c->ssl_session && c->client && c->client->Encryption() != 0 && !c->client->closed)
        c->client->set_session(c->ssl_session);
}

void save_ssl_session(CONNECTION_T* c) {
    if (c->client && c->client->Encryption() != 0) {
        if (c->ssl_session) SSL_SESSION_free(c->ssl_session);
        c->ssl_session = c->client->get_session();
    }
}

void connection_release_shared(CONNECTION_T* c) {
    if (c->tunnel_id != POOL_COMMON && global && global->server_pool)
        global->server_pool->CloseMyTunnel(c->tunnel_id);
    if (c->ssl_session) {
        SSL_SESSION_free(c->ssl_session);
        c->ssl_session = nullptr;
    }
    access_atom_release(c);
    access_credentials_wipe(c);
}
