// The HTTP exchange with the server: send the request and its body, read
// the response (retrying once per stale pooled connection), decide between
// streaming and buffering the body, and decide which connections survive.
#include "proto_http.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_get.h"
#include "http_header.h"
#include "log.h"
#include "main.h"
#include "mime.h"
#include "misc.h"
#include "modules.h"
#include "network.h"
#include "process.h"
#include "protocol.h"
#include "relay.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "relay.h"

namespace {

Socket* side_socket(CONNECTION_T* c, int side) {
    return side == SIDE_SERVER_TO_CLIENT ? c->server.get() : c->client.get();
}
HEADER* side_header(CONNECTION_T* c, int side) {
    return side == SIDE_SERVER_TO_CLIENT ? c->response.get() : c->request.get();
}

void transfer_failed(CONNECTION_T* c) {
    c->flags |= RF_FAILED;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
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
int read_callback(void* data, unsigned long len, const char*) {
    auto* c = static_cast<CONNECTION_T*>(data);
    c->download_size += len;
    bool reached = c->download_left <= len;
    c->download_left = reached ? 0 : c->download_left - len;
    if (reached && !(c->flags & RF_INTERNAL)) {
        c->flags |= RF_FAILED;
        return -1;
    }
    buffertimeout_check(c);
    return 0;
}

int attach_read_callback(CONNECTION_T* c, int side) {
    if (side != SIDE_SERVER_TO_CLIENT || !c->server || (c->flags & RF_INTERNAL)) return -1;
    return c->server->CallBackAdd(read_callback, c, 1);
}

void detach_read_callback(CONNECTION_T* c, int id) {
    if (id >= 0 && c->server) c->server->CallBackRemove(id);
}

// Sends the request head to the next hop: proxy form to an HTTP proxy.
bool request_head_send(CONNECTION_T* c) {
    HeaderSendContext ctx;
    ctx.keepalive_server = c->keepalive_server;
    ctx.request_type = c->request->type;
    ctx.forward_authorization = c->forward_authorization;
    std::string out;
    int mode = c->forward_method == FM_HTTP ? HS_PROXY : HS_ORIGIN;
    if (!header_build(out, *c->request, ctx, mode)) return false;
    if (log_wanted(QLOG_DEBUG | QLOG_HEADER))
        putlog(QLOG_DEBUG | QLOG_HEADER, "[IP:%s] request headers to %s:\n%s", c->ip.c_str(),
               c->request->host.c_str(), header_text_for_log(out).c_str());
    c->server->Write(out.data(), static_cast<long>(out.size()));
    c->server->Flush();
    return !c->server->closed;
}

// Sends what the request has buffered of its body, then streams the rest.
bool request_body_send(CONNECTION_T* c) {
    HEADER* req = c->request.get();
    bool has_body = (req->flags & HDR_CONTENT_LENGTH) || req->chunked;
    if (!has_body || !c->postdata) return true;
    handle_expect_and_continue(c);
    if (c->flags & RF_STREAM_UPLOAD) {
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
        return !(c->flags & RF_FAILED);
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d sending buffered POST body from client to server", "src/proto_http",
           __LINE__);
    c->server->Write(c->postdata->data(), static_cast<long>(c->postdata->len()));
    c->server->Flush();
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server",
           "src/proto_http", __LINE__, static_cast<int>(c->postdata->len()));
    return !c->client->closed;
}

// Answers the client when the server failed to give a response header.
void answer_no_response(CONNECTION_T* c, const char* page) {
    send_template(c, page, 200);
    c->entry.set_cachecode(CC_TCP_CONNECTION_FAILED);
    c->entry.status = 503;
}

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
        statincr_mimes(c->atom, resp->mime_type);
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

// Buffers the response body, runs the content processors and sends it.
void respond_buffered(CONNECTION_T* c) {
    buffertimeout_set(c);
    std::unique_ptr<Filebuf> body = http_transfer_filebuf(c, SIDE_SERVER_TO_CLIENT,
                                                          general_maxdbuffer(c));
    if ((c->flags & RF_CLIENT_GONE) || !body) return;
    if (c->flags & RF_FAILED) return;
    HEADER* resp = c->response.get();
    if (body->len() > 0 && !resp->content_encoding.empty()) {
        if (body->Decode(resp->content_encoding) > 0) resp->content_encoding.clear();
    }
    if (body->len() > 0) {
        if (hooks.Execute(HOOK_RESPONSE_BODY, c, body.get()) == 1) return;
        if (!process_response(c, body.get())) {
            fill_log_from_response(c);
            return;
        }
        if (hooks.Execute(HOOK_RESPONSE_PROCESSED, c, body.get()) != 0) return;
        std::string encoding;
        if (resp->content_encoding.empty() && general_encodemime_check(c, resp->mime_type) &&
            body->Encode(c->request->accept_encoding, (c->flags & RF_FORCED_ENCODING) != 0,
                         general_compressout(c), encoding) > 0)
            resp->content_encoding = encoding;
    }
    send_buffered(c, *body);
}

void respond_streamed(CONNECTION_T* c) {
    keepalive_check_client(c);
    // The head waits for the body's first block so that both leave in one
    // send; whatever is still queued afterwards goes out here.
    Socket* client = c->client.get();
    if (client) client->Freeze(true);
    const bool sent = response_head_send(c);
    if (client && c->client.get() == client) client->Freeze(false);
    if (sent) http_transfer(c, SIDE_SERVER_TO_CLIENT);
    if (c->client && c->client->wbuf_len() > 0 && !c->client->closed) c->client->Flush();
}

}  // namespace

// ---- sending to the client ----

bool response_head_send(CONNECTION_T* c) {
    if (c->flags & RF_CLIENT_GONE) return true;
    HeaderSendContext ctx;
    ctx.keepalive_client = c->keepalive_client;
    ctx.client_ssl_inspected = (c->conn_flags & CF_SECURED) != 0;
    ctx.request_type = c->request ? c->request->type : HT_ABSOLUTE;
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

void http_send_response(CONNECTION_T* c, int code, const std::string& content_type, const Filebuf* body) {
    auto resp = header_new();
    resp->type = HT_RESPONSE;
    resp->version = 2;
    resp->code = code;
    resp->content_type = content_type;
    resp->flags |= HDR_CONTENT_LENGTH;
    resp->content_length = body ? body->len() : 0;
    c->response = std::move(resp);
    if (response_head_send(c)) http_send_body(c, body);
    c->client->Flush();
}

std::string header_text_for_log(const std::string& text) {
    // Credentials never reach a log, not even a debug dump.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (iequals(name, "Authorization"))
            out += "Authorization: (removed)\r\n";
        else if (iequals(name, "Proxy-Authorization"))
            out += "Proxy-Authorization: (removed)\r\n";
        else
            out.append(line);
        pos = end;
    }
    return out;
}

// ---- reading from the server ----

std::string header_get_reconnect(CONNECTION_T* c, int timeout) {
    std::string host = c->request->host;
    putlog(QLOG_DEBUG | QLOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "src/proto_http",
           __LINE__, host.c_str(), timeout);
    for (int retry = 1;; ++retry) {
        HeaderGetResult got = header_get(c, 1, timeout);
        if (got.status == HeaderGetStatus::complete) {
            putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] response headers from %s:\n%s", c->ip.c_str(),
                   host.c_str(), got.text.c_str());
            return got.text;
        }
        if (got.status == HeaderGetStatus::incomplete || got.status == HeaderGetStatus::too_large) {
            // A cut-short or oversized head is a failed transfer, never retried.
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] incomplete response headers from %s", c->ip.c_str(),
                   host.c_str());
            send_template(c, "badresponse", 200);
            c->entry.status = 502;
            transfer_failed(c);
            return {};
        }
        // Only a pooled connection may have gone stale; a fresh one failed.
        putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] response header read ended: status %d, %zu bytes", c->ip.c_str(), static_cast<int>(got.status), got.text.size());
        if (!(c->flags & RF_POOLED_SERVER) && !(c->flags & RF_PROXY_AUTH)) {
            answer_no_response(c, "noconnect");
            net_dns_purge(host.c_str());
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] failed to get response headers from %s ", c->ip.c_str(),
                   host.c_str());
            return {};
        }
        if (c->flags & RF_STREAM_UPLOAD) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] %s dropped connection during direct POST", c->ip.c_str(),
                   host.c_str());
            c->keepalive_client = 0;
            return {};
        }
        // A pooled connection the server closed while idle: try again.
        putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] retry:%d to get response headers from %s ", c->ip.c_str(),
               retry, host.c_str());
        int rc = protocol_reconnect(c);
        if (rc < 0) {
            answer_no_response(c, error_to_template(rc));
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
            answer_no_response(c, "noconnect");
            return {};
        }
    }
}

bool handle_expect_and_continue(CONNECTION_T* c) {
    const HTTP_HEADER* expect = nullptr;
    for (const HTTP_HEADER& line : c->request->headers)
        if (line.name == "Expect") expect = &line;
    if (!expect) return false;
    putlog(QLOG_DEBUG | QLOG_HEADER, "request: %s %s checking for Continue response", expect->name.c_str(),
           expect->value.c_str());
    HeaderGetResult got = header_get(c, 1, c->timeout);
    if (got.status != HeaderGetStatus::complete) {
        putlog(QLOG_ERROR | QLOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
        return false;
    }
    // The interim answer is the client's to see.
    c->client->Write(got.text.data(), static_cast<long>(got.text.size()));
    c->client->Flush();
    auto interim = http_header_parse_response(got.text);
    if (interim && interim->code == 100) {
        putlog(QLOG_REQUEST, "got response to the 100 continue request");
        return true;
    }
    return false;
}

// ---- bodies ----

long next_chunksize(CONNECTION_T* c, int side) {
    Socket* s = side_socket(c, side);
    if (!s) return -1;
    char line[CHUNK_LINE_MAX + 2];
    int n = s->GetLine(line, sizeof line, c->connect_timeout);
    uint64_t size = 0;
    if (n <= 0 || !chunk_size_parse(std::string_view(line, n), size)) return -1;
    return static_cast<long>(size);
}

void http_transfer(CONNECTION_T* c, int side) {
    HEADER* h = side_header(c, side);
    if (!h) return;
    int id = attach_read_callback(c, side);
    int direction = side == SIDE_SERVER_TO_CLIENT ? 1 : 0;
    if (h->chunked) {
        net_transfer_chunked(c, direction);
    } else if (h->flags & HDR_CONTENT_LENGTH) {
        if (h->content_length > 0) net_transfer(c, direction, static_cast<long>(h->content_length));
    } else if (side == SIDE_SERVER_TO_CLIENT) {
        net_transfer(c, direction, -1);
    }
    detach_read_callback(c, id);
    if (side == SIDE_CLIENT_TO_SERVER) h->flags &= ~HDR_BODY_PENDING;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* c, int side, unsigned long cap) {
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
        if (h->content_length > cap) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] body of %lu bytes exceeds %lu bytes", c->ip.c_str(),
                   h->content_length, cap);
            transfer_failed(c);
        } else if (h->content_length > 0) {
            net_filebuf_read(body.get(), c, side, static_cast<long>(h->content_length));
        }
    } else if (side == SIDE_SERVER_TO_CLIENT) {
        // Until close, but never past the cap.
        long got = net_filebuf_read(body.get(), c, side, static_cast<long>(cap) + 1);
        if (got > static_cast<long>(cap)) {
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

void http_transfer_discard(CONNECTION_T* c, int side) {
    HEADER* h = side_header(c, side);
    if (!h) return;
    if (h->chunked) {
        net_filebuf_read_chunked(nullptr, c, side);
    } else if (h->flags & HDR_CONTENT_LENGTH) {
        if (h->content_length > 0) net_filebuf_read(nullptr, c, side, static_cast<long>(h->content_length));
    }
    if (side == SIDE_CLIENT_TO_SERVER) h->flags &= ~HDR_BODY_PENDING;
}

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
    if (!c->server || c->server->closed || !resp || !resp_code_check(resp->code) || resp->keep_alive == 0) {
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
        return false;
    }
    if (encoded && !accepts_encoded_content(c)) return true;
    if (resp->chunked && req->version < 2) return true;
    if (processors.Execute(STAGE_BUFFER_CHECK, c, nullptr) == 1) return true;
    c->flags &= ~RF_PROCESS;
    if (url_command_present(c, "raw") || url_command_present(c, "htmltree")) return true;
    return general_compressout(c) == 1 && !req->accept_encoding.empty() && !resp->content_type.empty() &&
           !encoded && accepts_encoded_content(c) && general_encodemime_check(c, resp->mime_type);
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

bool transfer_limit_check(CONNECTION_T* c) {
    if (isthis_interface_request(c)) return true;
    HEADER* resp = c->response.get();
    if (!(resp->flags & HDR_CONTENT_LENGTH) || resp->content_length <= c->download_left) return true;
    if (c->cache && !(c->flags & RF_LIMITED)) return true;
    putlog(QLOG_WARNING | QLOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", c->ip.c_str());
    std::string left = std::to_string(c->download_left);
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables.erase("LIMIT_TYPE");
    c->variables["FILTER"] = "Download Limits";
    c->variables["REASON"] = left;
    c->variables["LIMIT_TYPE"] = "Download Limit";
    c->variables["DOWNLOADLIMIT"] = left;
    c->keepalive_client = 0;
    send_template(c, "downloadlimit", 200);
    deny(c, 403, "limit_section", left);
    c->entry.size = resp->content_length;
    return false;
}

// ---- the exchange ----

int protocol_http(CONNECTION_T* c) {
    HEADER* req = c->request.get();
    if (general_xforwardedfor(c) == 1) req->x_forwarded_for = c->ip;
    if (general_via(c) == 1) via_header_update(*req, c->interface, c->port);
    c->keepalive_server = 1;
    if (!request_head_send(c)) {
        answer_no_response(c, "noconnect");
        return -1;
    }
    if (!request_body_send(c)) return -1;
    bool body_sent = (c->flags & RF_STREAM_UPLOAD) || (c->postdata && c->postdata->len() > 0);

    std::unique_ptr<HEADER> resp;
    for (;;) {
        std::string text = header_get_reconnect(c, body_sent ? -1 : c->connect_timeout);
        if (text.empty()) return -1;
        if (strncasecmp(text.c_str(), "HTTP/", 5) == 0) {
            auto fb = std::make_unique<Filebuf>();
            fb->Add(text);
            processors.Execute(STAGE_RESPONSE_HEADER, c, fb.get());
            text.assign(fb->data() ? fb->data() : "", fb->len());
            HeaderError error = HeaderError::none;
            resp = http_header_parse_response(text, &error);
            if (!resp) {
                putlog(QLOG_ERROR, "[IP:%s] Bad response from server", c->ip.c_str());
                send_template(c, "badresponse", 200);
                c->entry.status = 500;
                c->keepalive_server = 0;
                return -1;
            }
        } else {
            // No status line: an HTTP/0.9 answer; what was read is its body.
            c->server->PushFront(text.data(), text.size());
            putlog(QLOG_WARNING | QLOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
                   req->host.c_str(), log_escape(text.substr(0, 200)).c_str());
            resp = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
            c->tunnel_id = static_cast<int>(c->client_id);
        }
        c->response = std::move(resp);
        keepalive_check_server(c);
        if (c->response->code == 100 && strncasecmp(text.c_str(), "HTTP/", 5) == 0) continue;
        break;
    }
    HEADER* r = c->response.get();
    c->entry.status = r->code;
    if (r->code == 401) c->tunnel_id = static_cast<int>(c->client_id);
    header_variables(c, "SERVER", r->headers);

    if (!transfer_limit_check(c)) return 0;
    xcache_header_update(*r, true);
    if (header_section) header_section->filter(c, HEADER_SERVER);

    if (response_is_bodyless(*req, *r)) {
        keepalive_check_client(c);
        response_head_send(c);
        putlog(QLOG_WARNING | QLOG_REQUEST, "%s:%d no content body expected", "src/proto_http", __LINE__);
        fill_log_from_response(c);
        return 1;
    }
    putlog(QLOG_DEBUG | QLOG_REQUEST, "%s:%d %s content body expected", "src/proto_http", __LINE__,
           r->chunked ? "chunked" : "standard");
    if (mime_response_check(c)) return 1;
    putlog((c->flags & RF_PREFETCH) ? QLOG_PREFETCH : QLOG_REQUEST, "%s %s", req->method.c_str(), req->url.c_str());
    statincr_httprequests(c->atom);
    if ((c->flags & RF_PROCESS) && buffer_check(c)) c->flags |= RF_BUFFER;
    putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
           (c->flags & RF_BUFFER) ? "true" : "false", (c->flags & RF_PROCESS) ? "true" : "false");
    if (c->flags & RF_BUFFER)
        respond_buffered(c);
    else
        respond_streamed(c);
    if (c->response) fill_log_from_response(c);
    return 1;
}
