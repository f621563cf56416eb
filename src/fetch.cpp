// The proxy's own HTTP client (see fetch.h).
#include "fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exchange.h"
#include "log.h"
#include "misc.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "sslcert.h"

namespace {

constexpr const char* FETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
constexpr int FETCH_HEAD_TIMEOUT = 60;

// The request head as a client would send it, parsed by the request parser
// so that every field the sender writes is set. Null when the URL or a
// header line cannot be written into a request (control characters).
std::unique_ptr<HEADER> fetch_request(const URL& url, const std::vector<HTTP_HEADER>* headers) {
    URL target = url;
    target.user.reset();
    target.password.reset();
    std::string text = "GET " + url_create(target) + " HTTP/1.1\r\n";
    if (headers) {
        for (const HTTP_HEADER& line : *headers) text += line.name + ": " + line.value + "\r\n";
    } else {
        text += std::string("User-Agent: ") + FETCH_USER_AGENT + "\r\n";
    }
    if (url.user) text += "Authorization: Basic " + base64_encode(*url.user + ":" + url.password.value_or("")) + "\r\n";
    text += "\r\n";
    HeaderError error = HeaderError::none;
    std::unique_ptr<HEADER> request = http_header_parse_request(text, -1, &error);
    if (!request)
        putlog(QLOG_ERROR | QLOG_NETWORK, "fetch: %s://%s:%d%s cannot be requested: %s", url.proto.c_str(),
               url.host.c_str(), url.port, url_path_fix(url.file).c_str(), header_error_text(error));
    return request;
}

bool response_has_body(const HEADER& response) {
    return response.code >= 200 && response.code != 204 && response.code != 304;
}

// Reads the response head (past interim 1xx answers) into c->response.
bool response_head_read(CONNECTION_T* c) {
    for (;;) {
        std::string text = header_get_reconnect(c, FETCH_HEAD_TIMEOUT);
        if (text.empty()) return false;
        c->response = http_header_parse_response(text);
        if (!c->response) return false;
        if (c->response->code >= 200 || c->response->code == 101) return true;
    }
}

// TLS towards an https:// server. The proxy's own downloads trust only
// what the trusted bundle vouches for: no inspection rule relaxes them.
bool fetch_encrypt(CONNECTION_T* c, const std::string& where) {
    c->server->Blocking(true);
    if (ServerEncrypt(c, SSL_VERIFICATION_T{}) == STLS_VERIFIED) return true;
    putlog(QLOG_WARNING | QLOG_NETWORK | QLOG_SECURITY, "fetch: no verified TLS connection to %s", where.c_str());
    return false;
}

}  // namespace

std::unique_ptr<HTTPRESPONSE> http_fetch(const URL& url, const std::vector<HTTP_HEADER>* headers) {
    const bool secure = url.proto == "https";
    if (url.proto != "http" && !secure) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "fetch: only http:// and https:// URLs can be fetched, not %s://%s",
               url.proto.c_str(), url.host.c_str());
        return nullptr;
    }
    auto c = std::make_unique<CONNECTION_T>();
    c->flags = RF_CLIENT_GONE | RF_INTERNAL;
    c->ip = c->interface = "127.0.0.1";
    c->request = fetch_request(url, headers);
    if (!c->request) return nullptr;
    const std::string where = url.host + ":" + std::to_string(url.port);
    if (protocol_start(c.get()) < 0) {
        putlog(QLOG_WARNING | QLOG_NETWORK, "fetch: cannot connect to %s", where.c_str());
        return nullptr;
    }
    if (secure && !fetch_encrypt(c.get(), where)) return nullptr;
    if (!request_head_send(c.get()) || !response_head_read(c.get())) {
        putlog(QLOG_WARNING | QLOG_NETWORK, "fetch: no response from %s", where.c_str());
        return nullptr;
    }
    auto response = std::make_unique<HTTPRESPONSE>();
    if (response_has_body(*c->response)) {
        std::unique_ptr<Filebuf> body = http_transfer_filebuf(c.get(), SIDE_SERVER_TO_CLIENT, FETCH_BODY_MAX);
        if (c->flags & RF_FAILED) {
            putlog(QLOG_WARNING | QLOG_NETWORK, "fetch: the response of %s was cut short or too long", where.c_str());
            return nullptr;
        }
        response->body = std::move(*body);
    }
    // The connection is not pooled: fetches are rare, and a pooled socket
    // would outlive the credentials it was opened with.
    c->server.reset();
    response->header = std::move(c->response);
    return response;
}

long download_file(const char* who, const std::string& path, const std::string& url,
                   const std::vector<HTTP_HEADER>* headers) {
    std::optional<URL> parsed = url_parse(url);
    if (!parsed) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: cannot download %s: not a URL", who, path.c_str());
        return -1;
    }
    URL shown = *parsed;  // credentials stay out of the log
    shown.user.reset();
    shown.password.reset();
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s: downloading %s from %s", who, path.c_str(), url_create(shown).c_str());
    std::unique_ptr<HTTPRESPONSE> response = http_fetch(*parsed, headers);
    if (!response) return -1;
    if (response->header->code != 200) {
        putlog(QLOG_WARNING | QLOG_NETWORK, "%s: %s answered %d for %s: nothing saved", who, parsed->host.c_str(),
               response->header->code, path.c_str());
        return -1;
    }
    if (!write_file_replacing(path, response->body.view(), 0644)) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: cannot write %s: %s", who, path.c_str(), strerror(errno));
        return -2;
    }
    return static_cast<long>(response->body.len());
}
