// Parsing request and response heads (refusals, URLs, framing, interim
// heads) and building them again for the next hop and the client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "http_header.h"
#include "filebuf.h"
#include "main.h"
#include "proto_options.h"
#include "process.h"

using namespace std::string_literals;

namespace {

std::unique_ptr<HEADER> request(const std::string& text, HeaderError* error = nullptr,
                                int tls_port = -1) {
    return http_header_parse_request(text, tls_port, error);
}

std::string build(const HEADER& h, int mode, HeaderSendContext& ctx) {
    std::string out;
    EXPECT_TRUE(header_build(out, h, ctx, mode));
    return out;
}

std::string build(const HEADER& h, int mode) {
    HeaderSendContext ctx;
    return build(h, mode, ctx);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The head without its one Date line, which must be a current IMF-fixdate.
std::string without_date(const std::string& out) {
    size_t at = out.find("\r\nDate: ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return out;
    size_t end = out.find("\r\n", at + 2);
    std::string value = out.substr(at + 8, end - at - 8);
    struct tm tm {};
    const char* rest = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(rest != nullptr && *rest == '\0') << value;
    EXPECT_LT(std::llabs(static_cast<long long>(timegm(&tm) - time(nullptr))), 60) << value;
    std::string rest_of = out.substr(0, at) + out.substr(end);
    EXPECT_EQ(count(rest_of, "\r\nDate: "), 0) << out;
    return rest_of;
}

}  // namespace

// Requests the parser must refuse: the pipeline answers 400 and closes.
TEST(RequestParse, RefusesMalformedAndAmbiguousRequests) {
    const std::string long_target = "/" + std::string(HEADER_TARGET_MAX, 'a');
    const std::string long_line = "X-Long: " + std::string(HEADER_LINE_MAX, 'v');
    struct Case {
        const char* name;
        std::string text;
        HeaderError error;
    } cases[] = {
        {"length and chunked",
         "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::length_and_encoding},
        {"chunked then length",
         "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         HeaderError::length_and_encoding},
        {"chunked not last", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         HeaderError::bad_transfer_encoding},
        {"unknown coding", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
         HeaderError::bad_transfer_encoding},
        {"chunked twice",
         "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::bad_transfer_encoding},
        {"empty length", "POST http://a/ HTTP/1.1\r\nContent-Length:\r\n\r\n",
         HeaderError::bad_content_length},
        {"blank length", "POST http://a/ HTTP/1.1\r\nContent-Length:   \r\n\r\n",
         HeaderError::bad_content_length},
        {"empty coding", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
         HeaderError::bad_transfer_encoding},
        {"signed length", "POST http://a/ HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
         HeaderError::bad_content_length},
        {"hex length", "POST http://a/ HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n",
         HeaderError::bad_content_length},
        {"list length", "POST http://a/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
         HeaderError::bad_content_length},
        {"huge length", "POST http://a/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         HeaderError::bad_content_length},
        {"differing lengths",
         "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HeaderError::conflicting_content_length},
        {"obs-fold", "GET http://a/ HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", HeaderError::obs_fold},
        {"tab fold", "GET http://a/ HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n", HeaderError::obs_fold},
        {"folded first line", "GET /x HTTP/1.1\r\n Host: a\r\n\r\n", HeaderError::obs_fold},
        {"space before colon", "GET http://a/ HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
         HeaderError::bad_header_line},
        {"no colon", "GET http://a/ HTTP/1.1\r\nJunk\r\n\r\n", HeaderError::bad_header_line},
        {"empty name", "GET http://a/ HTTP/1.1\r\n: v\r\n\r\n", HeaderError::bad_header_line},
        {"bare CR in value", "GET http://a/ HTTP/1.1\r\nX-A: a\rTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::bad_character},
        {"NUL in value", "GET http://a/ HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s,
         HeaderError::bad_character},
        {"control in request line", "GET http://a/\x01 HTTP/1.1\r\n\r\n", HeaderError::bad_character},
        {"bare CR in request line", "GET http://a/\r HTTP/1.1\r\n\r\n", HeaderError::bad_character},
        {"CR LF encoded in host", "GET http://a%0d%0aX-Evil/ HTTP/1.1\r\n\r\n",
         HeaderError::bad_character},
        {"slash encoded in host", "GET http://evil%2fgood/ HTTP/1.1\r\n\r\n",
         HeaderError::bad_target},
        {"at-sign encoded in host", "GET http://a%40b/ HTTP/1.1\r\n\r\n", HeaderError::bad_target},
        {"NUL encoded in host", "GET http://a%00b/ HTTP/1.1\r\n\r\n", HeaderError::bad_character},
        {"line too long", "GET http://a/ HTTP/1.1\r\n" + long_line + "\r\n\r\n",
         HeaderError::line_too_long},
        {"target too long", "GET " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n",
         HeaderError::target_too_long},
        {"no empty line", "GET http://a/ HTTP/1.1\r\nX-A: b\r\n", HeaderError::incomplete},
        {"no line end", "GET http://a/ HTTP/1.1", HeaderError::incomplete},
        {"method only", "GET\r\n\r\n", HeaderError::bad_request_line},
        {"extra field", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", HeaderError::bad_request_line},
        {"method not a token", "G(T http://a/ HTTP/1.1\r\n\r\n", HeaderError::bad_request_line},
        {"method too long", std::string(24, 'M') + " http://a/ HTTP/1.1\r\n\r\n",
         HeaderError::bad_request_line},
        {"no scheme", "GET a HTTP/1.1\r\n\r\n", HeaderError::bad_target},
        {"bad port", "GET http://a:8x/ HTTP/1.1\r\n\r\n", HeaderError::bad_target},
        {"port out of range", "GET http://a:65536/ HTTP/1.1\r\n\r\n", HeaderError::bad_target},
        {"user without password", "GET http://u@a/ HTTP/1.1\r\n\r\n", HeaderError::bad_target},
        {"origin form without Host", "GET /x HTTP/1.0\r\n\r\n", HeaderError::missing_host},
        {"two Host lines", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         HeaderError::duplicate_host},
        {"two identical Host lines", "GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
         HeaderError::duplicate_host},
        // the proxy would act on one value and the next hop might read the other
        {"two User-Agents", "GET http://a/ HTTP/1.1\r\nUser-Agent: a\r\nuser-agent: b\r\n\r\n",
         HeaderError::conflicting_field},
        {"two Authorizations",
         "GET http://a/ HTTP/1.1\r\nAuthorization: Basic eA==\r\nAuthorization: Basic eQ==\r\n\r\n",
         HeaderError::conflicting_field},
        {"two Content-Types",
         "POST http://a/ HTTP/1.1\r\nContent-Type: a/b\r\nContent-Type: c/d\r\nContent-Length: 0\r\n\r\n",
         HeaderError::conflicting_field},
        {"two Ranges", "GET http://a/ HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=5-9\r\n\r\n",
         HeaderError::conflicting_field},
        {"two Referers", "GET http://a/ HTTP/1.1\r\nReferer: http://x/\r\nReferer: http://y/\r\n\r\n",
         HeaderError::conflicting_field},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderError error = HeaderError::none;
        EXPECT_EQ(request(c.text, &error), nullptr);
        EXPECT_EQ(error, c.error) << header_error_text(error);
    }
}

TEST(RequestParse, AbsoluteUrlWithCredentialsAndPort) {
    HeaderError error;
    auto h = request("GET HTTP://User:Pw@Srv:8080/a/b?c#frag HTTP/1.1\r\nX-Other: 1\r\n\r\nbody",
                     &error);
    ASSERT_NE(h, nullptr) << header_error_text(error);
    EXPECT_EQ(h->type, HT_ABSOLUTE);
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->proxy_keep_alive, 1);
    EXPECT_EQ(h->keep_alive, -1);
    EXPECT_EQ(h->method, "GET");
    EXPECT_EQ(h->proto, "http");
    EXPECT_EQ(h->host, "srv");
    EXPECT_EQ(h->port, 8080u);
    EXPECT_EQ(h->file, "/a/b?c");
    EXPECT_EQ(h->username, "User");
    EXPECT_EQ(h->password, "Pw");
    EXPECT_TRUE(h->flags & HDR_AUTH);
    EXPECT_FALSE(h->flags & HDR_DEFAULT_PORT);
    EXPECT_EQ(h->url, "http://srv:8080/a/b?c");
    EXPECT_EQ(h->raw, "GET HTTP://User:Pw@Srv:8080/a/b?c#frag HTTP/1.1\r\nX-Other: 1\r\n\r\n");

    // To an upstream proxy the credentials travel in the target again.
    std::string out = build(*h, HS_PROXY);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET http://User:Pw@srv:8080/a/b?c HTTP/1.1");
    // To the origin only the path.
    out = build(*h, HS_ORIGIN);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET /a/b?c HTTP/1.1");
    EXPECT_NE(out.find("\r\nHost: srv:8080\r\n"), std::string::npos);
}

TEST(RequestParse, EncodedCredentialsAndHost) {
    auto h = request("GET http://a%20b:p%40ss@EXAMPLE.org/ HTTP/1.0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->proxy_keep_alive, -1);
    EXPECT_EQ(h->username, "a b");
    EXPECT_EQ(h->password, "p@ss");
    EXPECT_EQ(h->host, "example.org");
    EXPECT_EQ(h->port, 80u);
    EXPECT_TRUE(h->flags & HDR_DEFAULT_PORT);
    std::string out = build(*h, HS_PROXY);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET http://a+b:p%40ss@example.org:80/ HTTP/1.1");
}

TEST(RequestParse, OriginFormAndConnect) {
    auto h = request("GET /x HTTP/1.0\r\nHost: Example.COM:8080\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, HT_ORIGIN);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->proto, "http");
    EXPECT_EQ(h->port, 80u);
    EXPECT_EQ(h->file, "/x");
    EXPECT_EQ(h->host_header, "Example.COM:8080");
    ASSERT_TRUE(header_host_from_host_header(*h));
    EXPECT_EQ(h->host, "example.com");
    EXPECT_EQ(h->port, 8080u);
    EXPECT_EQ(h->url, "http://example.com:8080/x");

    for (const char* bad : {"a:b:80", "a/b", "a@b", "a:99999", ":80", "a b"}) {
        auto other = request(std::string("GET /x HTTP/1.1\r\nHost: ") + bad + "\r\n\r\n");
        ASSERT_NE(other, nullptr) << bad;
        EXPECT_FALSE(header_host_from_host_header(*other)) << bad;
    }

    h = request("GET /y HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, 443);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->proto, "https");
    EXPECT_EQ(h->port, 443u);
    EXPECT_EQ(h->keep_alive, 1);

    h = request("CONNECT Secure.example HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, HT_CONNECT);
    EXPECT_EQ(h->proto, "connect");
    EXPECT_EQ(h->port, 443u);
    EXPECT_TRUE(h->flags & HDR_DEFAULT_PORT);
    EXPECT_EQ(h->file, "/");
    std::string out = build(*h, HS_PROXY);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "CONNECT secure.example:443 HTTP/1.1");
}

TEST(RequestParse, LongTargetIsKeptWhole) {
    std::string path = "/" + std::string(HEADER_TARGET_MAX - 1, 'p');
    auto h = request("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->file, path);
    ASSERT_TRUE(header_host_from_host_header(*h));
    EXPECT_EQ(h->url, "http://a:80" + path);

    std::string target = "http://host/" + std::string(HEADER_TARGET_MAX - 12, 'q');
    ASSERT_EQ(target.size(), HEADER_TARGET_MAX);
    h = request("GET " + target + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->url, "http://host:80/" + std::string(HEADER_TARGET_MAX - 12, 'q'));
}

TEST(RequestParse, FieldsAndFraming) {
    auto h = request(
        "POST http://a/f HTTP/1.1\r\n"
        "content-length: 5\r\nContent-Length: 5\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Connection: Keep-Alive\r\nProxy-Connection: close\r\n"
        "Via: 1.0 first\r\nVia: 1.1 second\r\n"
        "Strict-Transport-Security: max-age=1\r\n"
        "Authorization: Basic eA==\r\n"
        "X-Empty:   \r\n"
        "X-Kept:  value with spaces  \r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->content_length, 5u);
    EXPECT_EQ(h->flags & (HDR_CONTENT_LENGTH | HDR_BODY_PENDING | HDR_AUTH),
              HDR_CONTENT_LENGTH | HDR_BODY_PENDING | HDR_AUTH);
    EXPECT_EQ(h->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(h->mime_type, "text/plain");
    EXPECT_EQ(h->keep_alive, 1);
    EXPECT_EQ(h->proxy_keep_alive, 0);
    // Several Via lines make one list: no hop is lost.
    EXPECT_EQ(h->via, "1.0 first, 1.1 second");
    int vias = 0;
    for (const auto& line : h->headers) vias += line.name == "Via";
    EXPECT_EQ(vias, 2);
    EXPECT_EQ(h->headers.back().value, "value with spaces");

    HeaderSendContext ctx;
    ctx.keepalive_server = 1;
    std::string out = build(*h, HS_ORIGIN, ctx);
    EXPECT_EQ(count(out, "Via:"), 1);
    EXPECT_EQ(count(out, "Strict-Transport-Security"), 0);
    EXPECT_EQ(count(out, "Content-Length: 5\r\n"), 1);
    EXPECT_EQ(count(out, "Transfer-Encoding"), 0);
    EXPECT_EQ(count(out, "X-Empty"), 0);
    EXPECT_NE(out.find("\r\nHost: a\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\n\r\n"));

    // Lines named in Connection stay on this hop; close is never undone.
    struct Hop {
        const char* text;
        int keep_alive;
    } hops[] = {
        {"Connection: close, X-Hop\r\nKeep-Alive: 300\r\n", 0},
        {"Keep-Alive: 300\r\nConnection: X-Hop, close\r\n", 0},
        {"Connection: keep-alive, close\r\nConnection: X-Hop\r\n", 0},
        {"Connection: close\r\nConnection: keep-alive, x-hop\r\n", 0},
        {"Connection: X-Hop, keep-alive\r\n", 1},
    };
    for (const Hop& hop : hops) {
        SCOPED_TRACE(hop.text);
        h = request(std::string("GET http://a/ HTTP/1.0\r\n") + hop.text +
                    "X-Hop: 1\r\nReferer: http://r/\r\nX-Kept: 1\r\n\r\n");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->keep_alive, hop.keep_alive);
        out = build(*h, HS_ORIGIN, ctx);
        EXPECT_EQ(count(out, "X-Hop"), 0);
        EXPECT_EQ(count(out, "Keep-Alive:"), 0);
        EXPECT_EQ(count(out, "X-Kept: 1\r\n"), 1);
        EXPECT_EQ(count(out, "Referer: http://r/\r\n"), 1);
    }
    h = request("GET http://a/ HTTP/1.1\r\nConnection: Referer\r\nReferer: http://r/\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(count(build(*h, HS_ORIGIN, ctx), "Referer"), 0);

    h = request("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->chunked, 1u);
    EXPECT_FALSE(h->flags & HDR_BODY_PENDING);
    out = build(*h, HS_ORIGIN);
    EXPECT_EQ(count(out, "Transfer-Encoding: gzip, Chunked\r\n"), 1);
    EXPECT_EQ(count(out, "Content-Length"), 0);
}

TEST(ResponseParse, FramingAndDroppedLines) {
    HeaderError error;
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n"
        "X-Folded: a\r\n continued\r\nBad Name: x\r\nJunk\r\nX-Ok: 1\r\n\r\n",
        &error);
    ASSERT_NE(h, nullptr) << header_error_text(error);
    EXPECT_EQ(h->chunked, 1u);
    EXPECT_FALSE(h->flags & HDR_CONTENT_LENGTH);
    EXPECT_TRUE(h->flags & HDR_LENGTH_AND_ENCODING);
    std::vector<std::string> names;
    for (const auto& line : h->headers) names.push_back(line.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Transfer-Encoding", "X-Folded",
                                               "X-Ok"}));
    HeaderSendContext ctx;
    ctx.keepalive_client = 1;
    std::string out = build(*h, HS_CLIENT, ctx);
    EXPECT_EQ(count(out, "Transfer-Encoding: chunked\r\n"), 1);
    EXPECT_EQ(count(out, "Content-Length"), 0);
    // obs-fold becomes spaces; the value goes on whole.
    EXPECT_EQ(count(out, "X-Folded: a   continued\r\n"), 1);
    EXPECT_EQ(ctx.keepalive_client, 1);

    // Codings not ending in chunked: delimited by the close, passed on as is.
    h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->chunked, 0u);
    EXPECT_FALSE(h->flags & HDR_CONTENT_LENGTH);
    out = build(*h, HS_CLIENT, ctx);
    EXPECT_EQ(count(out, "Transfer-Encoding: gzip\r\n"), 1);
    EXPECT_EQ(count(out, "Content-Length"), 0);
    EXPECT_EQ(ctx.keepalive_client, 0);
    EXPECT_NE(out.find("Proxy-Connection: close\r\n"), std::string::npos);

    // The buffered path sets a length later: the coding line is not repeated.
    h->flags |= HDR_CONTENT_LENGTH;
    h->content_length = 3;
    out = build(*h, HS_CLIENT, ctx);
    EXPECT_EQ(count(out, "Transfer-Encoding"), 0);
    EXPECT_EQ(count(out, "Content-Length: 3\r\n"), 1);
}

TEST(ResponseParse, RefusedResponses) {
    struct Case {
        const char* name;
        std::string text;
        HeaderError error;
    } cases[] = {
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HeaderError::conflicting_content_length},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
         HeaderError::bad_content_length},
        {"zero code", "HTTP/1.1 0 OK\r\n\r\n", HeaderError::bad_status_line},
        {"negative code", "HTTP/1.1 -5 OK\r\n\r\n", HeaderError::bad_status_line},
        {"status line too long", "HTTP/1.1 200 " + std::string(250, 'x') + "\r\n\r\n",
         HeaderError::bad_status_line},
        {"no line end", "HTTP/1.1 200 OK", HeaderError::bad_status_line},
        {"letters for a code", "HTTP/1.1 abc OK\r\n\r\n", HeaderError::bad_status_line},
        {"two digits", "HTTP/1.1 20 OK\r\n\r\n", HeaderError::bad_status_line},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", HeaderError::bad_status_line},
        {"code out of range", "HTTP/1.1 600 OK\r\n\r\n", HeaderError::bad_status_line},
        {"no space after code", "HTTP/1.1 200OK\r\n\r\n", HeaderError::bad_status_line},
        {"lower-case prefix, bad version", "http/1 200 OK\r\n\r\n", HeaderError::bad_status_line},
        {"other protocol, one-digit code", "ICY/1.0 1 OK\r\n\r\n", HeaderError::bad_status_line},
        {"other protocol, code past a blank", "XY/1.0 \t200 OK\r\n\r\n", HeaderError::bad_status_line},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", HeaderError::bad_content_length},
        {"empty coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:  \r\n\r\n",
         HeaderError::bad_transfer_encoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderError error = HeaderError::none;
        EXPECT_EQ(http_header_parse_response(c.text, &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    auto same = http_header_parse_response(
        "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->content_length, 7u);
    EXPECT_EQ(same->version, 1);
}

TEST(ResponseParse, StatusLinesAndChallenges) {
    auto h = http_header_parse_response(
        "HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->code, 407);
    EXPECT_EQ(h->version, 2);
    EXPECT_TRUE(h->flags & HDR_AUTH);

    h = http_header_parse_response("ICY 200 OK\r\nicy-name: x\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 0);
    EXPECT_EQ(h->code, 200);
    EXPECT_TRUE(h->headers.empty());
    EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");

    h = http_header_parse_response(
        "HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
        "Content-Length: 0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->www_authenticate, "Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"");
    HeaderSendContext ctx;
    ctx.keepalive_client = 1;
    ctx.request_type = HT_ORIGIN;
    std::string out = without_date(build(*h, HS_CLIENT, ctx));
    // A relayed status line keeps the origin's phrase.
    EXPECT_EQ(out,
              "HTTP/1.1 401 No\r\nContent-Length: 0\r\n"
              "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
              "Connection: keep-alive\r\nProxy-support: Session-Based-Authentication\r\n\r\n");
}

TEST(ResponseParse, InterimHeadsForTheClient) {
    struct Case {
        const char* text;
        const char* reason;
        const char* rebuilt;
    } cases[] = {
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", "Early Hints",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
        {"HTTP/1.1 100\r\n\r\n", "", "HTTP/1.1 100 \r\n\r\n"},
        // hop-by-hop and framing lines stay behind; the version is ours
        {"HTTP/1.0 102 Processing\r\nConnection: X-A\r\nX-A: 1\r\nContent-Length: 0\r\nX-B: 2\r\n\r\n",
         "Processing", "HTTP/1.1 102 Processing\r\nX-B: 2\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = http_header_parse_response(c.text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(status_reason(*h), c.reason);
        EXPECT_EQ(interim_head_text(*h), c.rebuilt);
    }
}

TEST(HeaderBuild, NeverWritesLineBreaksInsideLines) {
    auto h = request("GET http://a/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->flags |= HDR_FILTERED;
    h->filtered_headers = {{1, "X-Good", "1"}, {1, "X-Bad", "a\r\nInjected: 1"},
                           {1, "Bad\nName", "v"}, {1, "X-Nul", std::string("a\0b", 3)}};
    std::string out = build(*h, HS_ORIGIN);
    EXPECT_EQ(count(out, "X-Good: 1\r\n"), 1);
    EXPECT_EQ(count(out, "Injected"), 0);
    EXPECT_EQ(count(out, "Name"), 0);
    EXPECT_EQ(count(out, "X-Nul"), 0);

    HeaderSendContext ctx;
    std::string refused = "unchanged";
    h->file = "/x\r\nEvil: 1";
    EXPECT_FALSE(header_build(refused, *h, ctx, HS_ORIGIN));
    EXPECT_EQ(refused, "unchanged");
    h->file = "/";
    h->host = "a\nb";
    EXPECT_FALSE(header_build(refused, *h, ctx, HS_ORIGIN));
    EXPECT_EQ(refused, "unchanged");
}

TEST(HeaderBuild, HostLineAndCookieFilter) {
    auto h = request("GET https://secure.example:443/p HTTP/1.1\r\nCookie: a=1\r\n"
                     "Set-Cookie2: x\r\nX-Other: 2\r\n\r\n");
    ASSERT_NE(h, nullptr);
    HeaderSendContext ctx;
    std::string out = build(*h, HS_ORIGIN, ctx);
    // protocol_port knows only http and ftp: the port is named.
    EXPECT_NE(out.find("Host: secure.example:443\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cookie: a=1\r\n"), std::string::npos);

    ctx.client_ssl_inspected = true;
    ctx.cookie_filter = [](const HTTP_HEADER& line, bool response, std::string& rebuilt) {
        EXPECT_FALSE(response);
        if (line.name == "Cookie") {
            rebuilt = "b=2";
            return CookieVerdict::rebuilt;
        }
        return CookieVerdict::blocked;
    };
    out = build(*h, HS_ORIGIN, ctx);
    EXPECT_NE(out.find("Host: secure.example\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cookie: b=2\r\n"), std::string::npos);
    EXPECT_EQ(count(out, "Set-Cookie2"), 0);
    EXPECT_EQ(count(out, "X-Other: 2\r\n"), 1);
}

TEST(HeaderBuild, ProxyModeAuthorization) {
    auto h = request("GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic client\r\n"
                     "Cache-Control: no-cache\r\n\r\n");
    ASSERT_NE(h, nullptr);
    HeaderSendContext ctx;
    std::string out = build(*h, HS_PROXY, ctx);
    EXPECT_NE(out.find("Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic client\r\n"
                       "Cache-Control: no-cache\r\n"),
              std::string::npos);
    ctx.forward_authorization = "Basic hop";
    out = build(*h, HS_PROXY, ctx);
    EXPECT_EQ(count(out, "Proxy-Authorization: Basic hop\r\n"), 1);
    EXPECT_EQ(count(out, "client"), 0);
    out = build(*h, HS_ORIGIN, ctx);
    EXPECT_EQ(count(out, "Proxy-Authorization"), 0);
    // Cache directives are end-to-end: the origin gets them too.
    EXPECT_EQ(count(out, "Cache-Control: no-cache\r\n"), 1);
}

// Every line of a field the record keeps in one slot reaches the next hop:
// list fields as one joined line, further differing lines of a response's
// single-valued field as received (unless the proxy set the field itself).
TEST(HeaderFields, EveryLineOfASlotFieldIsKept) {
    auto h = http_header_parse_response(
        "HTTP/1.1 302 Found\r\n"
        "Cache-Control: max-age=3600\r\nCache-Control: s-maxage=1\r\n"
        "Content-Type: text/plain\r\nContent-Type: text/html; charset=x\r\nContent-Type: text/plain\r\n"
        "Location: http://a.example/\r\nLocation: http://b.example/\r\n"
        "Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\nExpires: 0\r\n"
        "Content-Encoding: gzip\r\ncontent-encoding: br\r\n"
        "Accept-Encoding: gzip\r\n"
        "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
        "Content-Length: 0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    // What the proxy acts on: all directives; the first single value (the
    // last challenge, which the proxy answers for an upstream).
    EXPECT_EQ(h->cache_control, "max-age=3600, s-maxage=1");
    EXPECT_EQ(h->content_encoding, "gzip, br");
    EXPECT_EQ(h->content_type, "text/plain");
    EXPECT_EQ(h->mime_type, "text/plain");
    EXPECT_EQ(h->location, "http://a.example/");
    EXPECT_EQ(h->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
    EXPECT_EQ(h->proxy_authenticate, "Basic realm=\"r\"");

    HeaderSendContext ctx;
    std::string out = build(*h, HS_CLIENT, ctx);
    for (const char* line : {"Cache-Control: max-age=3600, s-maxage=1\r\n", "Content-Type: text/plain\r\n",
                             "Content-Type: text/html; charset=x\r\n", "Location: http://a.example/\r\n",
                             "Location: http://b.example/\r\n", "Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\n",
                             "Expires: 0\r\n", "Content-Encoding: gzip, br\r\n", "Accept-Encoding: gzip\r\n",
                             "Proxy-Authenticate: Negotiate\r\n", "Proxy-Authenticate: Basic realm=\"r\"\r\n"})
        EXPECT_EQ(count(out, line), 1) << line << out;
    EXPECT_EQ(count(out, "Cache-Control"), 1) << out;
    EXPECT_EQ(count(out, "Content-Type"), 2) << out;

    // A field the proxy set or cleared goes out alone, or not at all.
    h->location = "http://rewritten.example/";
    h->proxy_authenticate.clear();
    out = build(*h, HS_CLIENT, ctx);
    EXPECT_EQ(count(out, "Location"), 1) << out;
    EXPECT_EQ(count(out, "Location: http://rewritten.example/\r\n"), 1) << out;
    EXPECT_EQ(count(out, "Proxy-Authenticate"), 0) << out;

    // Requests: list lines joined, identical repeats folded, Content-Encoding kept.
    auto r = request("PUT http://a/f HTTP/1.1\r\nCache-Control: no-cache\r\nCache-Control: max-age=0\r\n"
                     "User-Agent: ua\r\nUser-Agent: ua\r\nContent-Encoding: gzip\r\n"
                     "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cache_control, "no-cache, max-age=0");
    for (int mode : {HS_ORIGIN, HS_PROXY}) {
        out = build(*r, mode, ctx);
        for (const char* line : {"Cache-Control: no-cache, max-age=0\r\n", "User-Agent: ua\r\n",
                                 "Content-Encoding: gzip\r\n", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n"})
            EXPECT_EQ(count(out, line), 1) << line << out;
        EXPECT_EQ(count(out, "User-Agent"), 1) << out;
    }
}

// After lines are removed from a copy (the header filter's), the field
// holds what is left of them.
TEST(HeaderFields, RebuiltFromTheLinesLeft) {
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nCache-Control: max-age=60\r\n"
        "Content-Type: a/b\r\nContent-Type: c/d\r\nContent-Type: e/f\r\n"
        "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->flags |= HDR_FILTERED;
    for (const HTTP_HEADER& line : h->headers)
        if (line.value != "no-store" && line.value != "a/b" && line.value != "Negotiate")
            h->filtered_headers.push_back(line);
    for (const char* name : {"Cache-Control", "Content-Type", "WWW-Authenticate"}) header_field_rebuild(*h, name);
    EXPECT_EQ(h->cache_control, "max-age=60");
    EXPECT_EQ(h->content_type, "c/d");
    EXPECT_EQ(h->mime_type, "c/d");
    EXPECT_EQ(h->www_authenticate, "Basic");
    HeaderSendContext ctx;
    std::string out = build(*h, HS_CLIENT, ctx);
    for (const char* line : {"Cache-Control: max-age=60\r\n", "Content-Type: c/d\r\n", "Content-Type: e/f\r\n",
                             "WWW-Authenticate: Basic\r\n"})
        EXPECT_EQ(count(out, line), 1) << line << out;
    for (const char* gone : {"no-store", "a/b", "Negotiate"}) EXPECT_EQ(count(out, gone), 0) << gone << out;
}

TEST(HeaderHelpers, UpdatersChallengesAndVariables) {
    auto h = header_new();
    EXPECT_EQ(h->code, -1);
    EXPECT_EQ(h->keep_alive, -1);
    // Each entry names the protocol version of the message as received.
    h->version = 2;
    via_header_update(*h, "proxy-a");
    h->version = 1;
    via_header_update(*h, "proxy-b");
    std::string version = version_string();
    EXPECT_EQ(h->via, "1.1 proxy-a (Quillrook/" + version + "), 1.0 proxy-b (Quillrook/" + version + ")");
    xcache_header_update(*h, true);
    xcache_header_update(*h, false);
    EXPECT_EQ(h->x_cache, "MISS from Quillrook " + version + ", HIT from Quillrook " + version);
    conditional_header(*h, 784111777);
    EXPECT_EQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");

    auto challenge = auth_header(false, true, "Zone \"A\"\r\n");
    EXPECT_EQ(challenge->code, 407);
    EXPECT_TRUE(challenge->flags & HDR_CONTENT_LENGTH);
    HeaderSendContext ctx;
    std::string out;
    ASSERT_TRUE(header_build(out, *challenge, ctx, HS_HEAD_ONLY));
    EXPECT_EQ(out,
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Basic realm=\"Zone \\\"A\\\"\"\r\n"
              "Proxy-support: Session-Based-Authentication\r\nContent-Length: 0\r\n\r\n");

    VariableMap vars;
    header_variables(vars, "CLIENT",
                     {{1, "User-Agent", "one"}, {1, "X-A", "1"}, {0, "user-agent", "two"}});
    EXPECT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars["CLIENT[user-agent]"], "two");
    EXPECT_EQ(vars["CLIENT[x-a]"], "1");
}

// Nodes kept from one request are reused by the next, which must see only
// its own names and values.
TEST(HeaderHelpers, RecycledVariablesCarryNothingOver) {
    CONNECTION_T c;
    header_variables(&c, "SERVER", {{1, "Content-Type", "text/html; charset=a-long-name"}, {1, "X-Old", "gone"}});
    variable_set(c.variables, &c.spare_variables, "FILTER", "first filter with a long reason");
    variables_recycle(c.variables, c.spare_variables);
    EXPECT_TRUE(c.variables.empty());
    ASSERT_EQ(c.spare_variables.size(), 3u);

    header_variables(&c, "SERVER", {{1, "Content-Type", "x"}});
    variable_set(c.variables, &c.spare_variables, "FILTER", "second");
    variable_set(c.variables, &c.spare_variables, "FILTER", "third");
    variable_set(c.variables, &c.spare_variables, "REASON", "r");
    const VariableMap expected = {{"SERVER[content-type]", "x"}, {"FILTER", "third"}, {"REASON", "r"}};
    EXPECT_EQ(c.variables, expected);
    EXPECT_TRUE(c.spare_variables.empty());
}

TEST(HeaderHelpers, BlockMeasures) {
    EXPECT_TRUE(detect_end_of_headers("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(detect_end_of_headers("x\n\n"));
    EXPECT_FALSE(detect_end_of_headers("x\r\n"));
    EXPECT_EQ(header_length("A\r\nB\r\n\r\nbody", 100), 8u);
    EXPECT_EQ(header_length("A\nB\n\nbody", 3), 3u);
    EXPECT_EQ(header_length(std::string_view("A\0\n\n", 4), 100), 1u);
    EXPECT_EQ(header_type("http/1.1 200"), 1);
    EXPECT_EQ(header_type("HT"), 1);
    EXPECT_EQ(header_type("GET /"), 3);
    const std::pair<int, const char*> phrases[] = {
        {101, "Switching Protocols"}, {301, "Document Moved"}, {408, "Request Timeout"},
        {413, "Content Too Large"}, {414, "URI Too Long"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Error"}, {502, "Service Temporarily Unavailable"}, {503, "Connection Failed"},
        {504, "Gateway Timeout"}, {530, "Login incorrect"},
        // no phrase of its own: the class's
        {199, "Informational"}, {299, "Success"}, {399, "Redirection"}, {418, "Client Error"},
        {599, "Server Error"}, {700, "Status"}, {42, "Status"}};
    for (const auto& [code, phrase] : phrases) EXPECT_STREQ(code_to_error(code), phrase) << code;
}

TEST(HeaderBuild, ForAConnection) {
    CONNECTION_T conn;
    conn.request = request("GET /p HTTP/1.1\r\nHost: a\r\nUser-Agent: ua\r\n\r\n");
    ASSERT_NE(conn.request, nullptr);
    HEADER* req = conn.request.get();
    conn.conn_flags |= CF_SECURED;
    conn.keepalive_client = 1;
    auto resp = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Cache: HIT\r\n\r\n");
    ASSERT_NE(resp, nullptr);
    Filebuf fb;
    ASSERT_TRUE(header_send_filebuf(&fb, *resp, &conn, HS_CLIENT));
    // Unframed: the client connection closes; inspected: Connection, no X-Cache.
    EXPECT_EQ(conn.keepalive_client, 0);
    EXPECT_EQ(without_date(std::string(fb.view())), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");

    header_variables(&conn, "CLIENT", req->headers);
    EXPECT_EQ(conn.variables["CLIENT[user-agent]"], "ua");
    EXPECT_EQ(conn.variables["CLIENT[host]"], "a");
}

TEST(ResponseBuild, StatusLinePhraseViaAndDate) {
    struct Case {
        const char* received;
        const char* first_line;
    } cases[] = {
        {"HTTP/1.1 200 Fine Thanks\r\n", "HTTP/1.1 200 Fine Thanks\r\n"},
        {"HTTP/1.0 404   Not  here \r\n", "HTTP/1.1 404 Not  here\r\n"},
        {"HTTP/1.1 200\r\n", "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.1 432 \r\n", "HTTP/1.1 432 Client Error\r\n"},
        {"HTTP/1.1 200 a\x01z\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        auto h = http_header_parse_response(std::string(c.received) + "Via: 1.0 far\r\nVia: 1.1 near\r\n\r\n");
        ASSERT_NE(h, nullptr) << c.received;
        via_header_update(*h, "me");
        HeaderSendContext ctx;
        std::string out = without_date(build(*h, HS_CLIENT, ctx));
        EXPECT_TRUE(out.starts_with(c.first_line)) << out;
        std::string received_version = c.received[7] == '1' ? "1.1" : "1.0";
        EXPECT_EQ(count(out, "\r\nVia: 1.0 far, 1.1 near, " + received_version + " me (Quillrook/"), 1) << out;
    }
    // A phrase that fitted behind a shorter protocol name is cut so the
    // rebuilt status line is still within the limit.
    std::string longest = "X/1.0 200 " + std::string(HEADER_STATUS_LINE_MAX - 12, 'r') + "\r\n\r\n";
    auto h = http_header_parse_response(longest);
    ASSERT_NE(h, nullptr);
    std::string rebuilt = build(*h, HS_CLIENT);
    EXPECT_EQ(rebuilt.find("\r\n"), HEADER_STATUS_LINE_MAX - 2) << rebuilt;
    EXPECT_NE(http_header_parse_response(rebuilt), nullptr) << rebuilt;

    // A Date of the origin's is kept as the only one; interim answers get none.
    h = http_header_parse_response("HTTP/1.1 200 OK\r\nDate: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(count(build(*h, HS_CLIENT), "Date: "), 1);
    h = http_header_parse_response("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(count(build(*h, HS_CLIENT), "Date: "), 0);
}

TEST(HeaderBuild, UpgradeReplacesTheKeepAliveLine) {
    auto req = request("GET http://a/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_NE(req, nullptr);
    HeaderSendContext ctx;
    ctx.keepalive_server = 1;
    std::string plain = build(*req, HS_ORIGIN, ctx);
    EXPECT_EQ(count(plain, "Upgrade"), 0);
    EXPECT_EQ(count(plain, "\r\nConnection: keep-alive\r\n"), 1);
    ctx.upgrade = "websocket";
    std::string offer = build(*req, HS_ORIGIN, ctx);
    EXPECT_EQ(count(offer, "\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"), 1);
    EXPECT_EQ(count(offer, "Connection:"), 1);

    auto resp = http_header_parse_response("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
    ASSERT_NE(resp, nullptr);
    ctx.keepalive_client = 1;
    std::string switched = build(*resp, HS_CLIENT, ctx);
    EXPECT_TRUE(switched.starts_with("HTTP/1.1 101 Switching\r\n"));
    EXPECT_EQ(count(switched, "\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"), 1);
    EXPECT_EQ(count(switched, "onnection:"), 1);
    EXPECT_EQ(ctx.keepalive_client, 0);
}

TEST(RequestParse, ServerWideOptions) {
    struct Case {
        const char* text;
        bool parses;
        const char* file;
        const char* url;
    } cases[] = {
        {"OPTIONS * HTTP/1.1\r\nHost: a:81\r\n\r\n", true, "*", ""},
        {"OPTIONS http://a:81 HTTP/1.1\r\n\r\n", true, "*", "http://a:81"},
        {"OPTIONS http://a:81/ HTTP/1.1\r\n\r\n", true, "/", "http://a:81/"},
        {"OPTIONS http://u:p@a:81 HTTP/1.1\r\n\r\n", true, "*", "http://a:81"},
        {"GET http://a:81 HTTP/1.1\r\n\r\n", true, "/", "http://a:81/"},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", false, "", ""},
    };
    for (const Case& c : cases) {
        auto h = request(c.text);
        ASSERT_EQ(h != nullptr, c.parses) << c.text;
        if (!h) continue;
        EXPECT_EQ(h->file, c.file) << c.text;
        EXPECT_EQ(h->url, c.url) << c.text;
        if (h->type == HT_ORIGIN) {
            ASSERT_TRUE(header_host_from_host_header(*h));
            EXPECT_EQ(h->url, "http://a:81");
        }
        if (h->file == "*") {
            EXPECT_TRUE(build(*h, HS_ORIGIN).starts_with("OPTIONS * HTTP/1.1\r\n"));
            // Towards another proxy the URL keeps its empty path.
            std::string upstream = build(*h, HS_PROXY);
            EXPECT_EQ(upstream.find('*'), std::string::npos) << upstream;
        }
    }
}

TEST(TraceEcho, CredentialsLeaveOnlyTheirNames) {
    const std::string head =
        "TRACE /x HTTP/1.1\r\nHost: a\r\nauthorization: Basic c2VjcmV0\r\nCookie: s=1\r\n"
        "Proxy-Authorization: Basic cA==\r\nX-Cookie-Like: keep\r\n\r\n";
    EXPECT_EQ(trace_echo(head),
              "TRACE /x HTTP/1.1\r\nHost: a\r\nauthorization:\r\nCookie:\r\nProxy-Authorization:\r\n"
              "X-Cookie-Like: keep\r\n\r\n");
}

// A blank at the start of the line after the status line is no fold: the
// next line does not become part of the status line.
TEST(ResponseParse, StatusLineDoesNotFold) {
    auto h = http_header_parse_response(std::string("\x9e/'.\x01\n\t1\n\xff", 10));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 0);  // no status line: an HTTP/0.9 answer
    // Whitespace-led lines right after the status line are consumed unread.
    h = http_header_parse_response("HTTP/1.1 204 Nothing\r\n\tX: y\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->code, 204);
    EXPECT_EQ(h->reason, "Nothing");
}

TEST(ViaLoop, OwnNameAmongTheReceivers) {
    struct Case {
        const char* via;
        const char* host;
        bool listed;
    } cases[] = {
        {"1.1 qr1.test (Quillrook/0.1.0)", "qr1.test", true},
        {"1.0 other, 1.1 QR1.test (Quillrook/0.1.0)", "qr1.test", true},
        {"1.1 qr1.test:3128", "qr1.test:3128", true},
        {"HTTP/1.1 other (a, 1.1 qr1.test)", "qr1.test", false},  // a comment is no receiver
        {"1.1 qr1.test.example", "qr1.test", false},
        {"1.1 other (x), 1.1\tqr1.test", "qr1.test", true},
        {"", "qr1.test", false},
        {"1.1 qr1.test", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(via_lists_host(c.via, c.host), c.listed) << c.via << " / " << c.host;
}

// IPv6 literals in every place a host is written: one canonical bracketed
// form in the record, so that rules, the cache key and rebuilt targets
// agree; anything else in brackets is refused.
TEST(RequestParse, Ipv6LiteralsInTargetsAndHostLines) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused as a bad target
        unsigned port;
        const char* url;
    } cases[] = {
        {"GET http://[::1]/x HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]", 80, "http://[::1]:80/x"},
        {"GET http://[2001:DB8:0::1]:8080 HTTP/1.1\r\nHost: x\r\n\r\n", "[2001:db8::1]", 8080,
         "http://[2001:db8::1]:8080/"},
        // an IPv4-mapped literal is the IPv4 host it names, in any spelling
        {"GET http://u:p@[::ffff:10.0.0.1]:81/ HTTP/1.1\r\nHost: x\r\n\r\n", "10.0.0.1", 81,
         "http://10.0.0.1:81/"},
        {"GET http://[%3a%3aFFFF:7f00:1]/x HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 80, "http://127.0.0.1:80/x"},
        {"CONNECT [0:0:0:0:0:ffff:7f00:0001]:8443 HTTP/1.1\r\n\r\n", "127.0.0.1", 8443,
         "connect://127.0.0.1:8443/"},
        {"CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "[::1]", 8443, "connect://[::1]:8443/"},
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", "[::1]", 443, "connect://[::1]:443/"},
        {"GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, 0, nullptr},
        {"GET http://[::1]x/ HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, 0, nullptr},
        {"GET http://[::g]/ HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, 0, nullptr},
        {"GET http://[127.0.0.1]/ HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, 0, nullptr},
        {"GET http://[fe80::1%25eth0]/ HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, 0, nullptr},
        {"CONNECT [::1]:99999 HTTP/1.1\r\n\r\n", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderError error = HeaderError::none;
        auto h = request(c.text, &error);
        if (c.host == nullptr) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(error, HeaderError::bad_target);
            continue;
        }
        ASSERT_NE(h, nullptr) << header_error_text(error);
        EXPECT_EQ(h->host, c.host);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->url, c.url);
    }

    auto h = request("GET /x HTTP/1.1\r\nHost: [2001:DB8::A]:8080\r\n\r\n");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(header_host_from_host_header(*h));
    EXPECT_EQ(h->host, "[2001:db8::a]");
    EXPECT_EQ(h->port, 8080u);
    EXPECT_EQ(h->url, "http://[2001:db8::a]:8080/x");
    // Towards the server the Host line and the CONNECT keep the brackets.
    EXPECT_NE(build(*h, HS_ORIGIN).find("\r\nHost: [2001:db8::a]:8080\r\n"), std::string::npos);
    h = request("GET /x HTTP/1.1\r\nHost: [::FFFF:127.0.0.1]:8080\r\n\r\n");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(header_host_from_host_header(*h));
    EXPECT_EQ(h->url, "http://127.0.0.1:8080/x");
    EXPECT_NE(build(*h, HS_ORIGIN).find("\r\nHost: 127.0.0.1:8080\r\n"), std::string::npos);
    h = request("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    const std::string out = build(*h, HS_PROXY);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "CONNECT [::1]:8443 HTTP/1.1");

    for (const char* bad : {"[::1", "[::1]x", "::1", "[zz]:80", "[::1]:99999"}) {
        auto other = request(std::string("GET /x HTTP/1.1\r\nHost: ") + bad + "\r\n\r\n");
        ASSERT_NE(other, nullptr) << bad;
        EXPECT_FALSE(header_host_from_host_header(*other)) << bad;
    }
}

TEST(TunnelStart, ThePrefixOfARequestLineOrNot) {
    struct Case {
        const char* bytes;
        bool plausible;
    } cases[] = {
        {"G", true},
        {"GET", true},
        {"GET /", true},
        {"GET /ws HTTP/1.", true},
        {"GET /ws HTTP/1.1\r", true},
        {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"\r\nPOST /form HTTP/1.0\n", true},       // a blank line first is tolerated
        {"M-SEARCH * HTTP/1.1\r\n", true},         // any token is a method
        {"\x16\x03\x01\x02\x00\x01", false},       // a TLS ClientHello
        {"SSH-2.0-OpenSSH_9.2p1\r\n", false},      // a line with no blank
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", false},
        {"GET /\r\n", false},                      // HTTP/0.9: no version
        {"GET / HTTP/2\r\n", false},
        {"GET / FTP/1.1\r\n", false},
        {"GET  / HTTP/1.1\r\n", false},            // two blanks
        {"GET / HTTP/1.1 x\r\n", false},
        {"GET /a\x01 HTTP/1.1\r\n", false},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", false},     // longer than any method
        {"EHLO example.test\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(request_start_plausible(c.bytes), c.plausible) << c.bytes;
    EXPECT_TRUE(request_start_plausible(""));
}

TEST(Forwarded, ElementsForEitherFamily) {
    EXPECT_EQ(forwarded_node("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(forwarded_node("::1"), "\"[::1]\"");
    EXPECT_EQ(forwarded_node("[2001:db8::5]"), "\"[2001:db8::5]\"");

    for (bool keep : {false, true}) {
        auto r = request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nForwarded: for=192.0.2.66\r\n"
                         "forwarded: for=\"[2001:db8::9]\"\r\n\r\n");
        ASSERT_TRUE(r);
        forwarded_header_add(*r, "2001:db8::1", "https", keep);
        const std::string out = build(*r, HS_ORIGIN);
        const std::string ours = "Forwarded: for=\"[2001:db8::1]\";proto=https\r\n";
        EXPECT_EQ(count(out, ours), 1) << out;
        EXPECT_EQ(count(out, "for=192.0.2.66"), keep ? 1 : 0) << out;
        EXPECT_EQ(count(out, "2001:db8::9"), keep ? 1 : 0) << out;
        // ours comes after any kept
        if (keep) {
            EXPECT_LT(out.find("for=192.0.2.66"), out.find(ours)) << out;
        }
    }
}
