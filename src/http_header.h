// HTTP message heads: the HEADER record every request and response is
// parsed into, the parsers, the rebuilder that writes a head for a server,
// an upstream proxy or the client, the Via/X-Cache/If-Modified-Since
// updaters, the 401/407 challenges and the header template variables.
//
// Framing follows RFC 9112. A request the parser refuses must be answered
// with 400 (filter "security-restrictions", reason "invalid headers") and
// the client connection closed; a response the parser refuses is a failed
// transfer. The reason is reported as a HeaderError.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "variables.h"

// One header line as received.
struct HTTP_HEADER {
    // 1: written as it stands; 0: rebuilt from a field or dropped; 2: a
    // further, differing line of a single-valued field (whose field holds the
    // first line's value): written as received after the field, unless the
    // field no longer holds the value it arrived with
    int send = 1;
    std::string name;    // as received
    std::string value;   // surrounding blanks removed
};

enum : unsigned {
    HDR_FILTERED = 0x1,        // emit filtered_headers instead of headers
    HDR_CONTENT_LENGTH = 0x2,  // content_length is valid
    HDR_DEFAULT_PORT = 0x4,    // the request target named no port
    HDR_AUTH = 0x8,            // credentials or a challenge are involved
    HDR_LENGTH_AND_ENCODING = 0x10,  // a response framed by both: never reused
    HDR_CONTINUE_GIVEN = 0x20,  // the proxy itself told the client to send its body (a 100)
    HDR_BODY_PENDING = 0x100000,
};

enum HeaderType : unsigned {
    HT_CONNECT = 0,
    HT_RESPONSE = 1,
    HT_ABSOLUTE = 2,  // request target is an absolute URL
    HT_ORIGIN = 3,    // request target is a path
    HT_ICAP_REQUEST = 4,
    HT_ICAP_RESPONSE = 5,
    HT_ICAP_RESPONSE_ALT = 6,
};

// Why a head was refused.
enum class HeaderError {
    none,
    bad_request_line,          // missing method or target, bad method, extra fields
    target_too_long,           // longer than HEADER_TARGET_MAX
    bad_target,                // scheme, credentials or port unreadable
    bad_character,             // CR, LF, NUL or another control byte where none may be
    bad_header_line,           // no colon, or a name that is not a token
    obs_fold,                  // a continuation line
    line_too_long,             // a header line over HEADER_LINE_MAX
    incomplete,                // no empty line ends the block
    bad_content_length,        // not digits only, or too large
    conflicting_content_length,
    length_and_encoding,       // request with Transfer-Encoding and Content-Length
    bad_transfer_encoding,     // request whose last coding is not chunked
    missing_host,              // origin-form request without Host
    duplicate_host,
    conflicting_field,         // request lines giving a single-valued field two values
    bad_status_line,           // response status line missing, too long or code < 1
};
const char* header_error_text(HeaderError error);

constexpr size_t HEADER_METHOD_MAX = 23;
constexpr size_t HEADER_TARGET_MAX = 16383;
constexpr size_t HEADER_LINE_MAX = 16385;
constexpr size_t HEADER_STATUS_LINE_MAX = 255;  // including its '\n'
constexpr size_t HEADER_BLOCK_MAX = 81919;      // largest head header_get accepts

struct HEADER {
    std::string raw;   // the block as received, up to the empty line
    std::string url;   // proto://host:port/file, built by header_complete
    unsigned type = 0;
    int version = 0;   // 0 HTTP/0.9, 1 HTTP/1.0, 2 HTTP/1.1
    unsigned port = 0;
    int code = -1;     // responses only
    unsigned long content_length = 0;
    unsigned chunked = 0;
    int keep_alive = -1;        // from Connection and Keep-Alive
    int proxy_keep_alive = -1;  // from Proxy-Connection
    std::string username, password;  // from the target's authority, URL-decoded
    std::string method, proto, host, file;
    std::string referer, user_agent, location, content_type, content_encoding, accept_encoding;
    std::string authorization, range, proxy_authenticate, proxy_authorization, cache_control;
    std::string expires, if_modified_since, last_modified, x_forwarded_for, via, encapsulated;
    // Several challenges joined by "\r\nWWW-Authenticate: " so that one
    // emitted line reproduces them all.
    std::string www_authenticate;
    std::string host_header;
    std::string mime_type;       // content_type up to the first ';'
    std::string warning, age;    // set by the cache
    std::string x_cache;         // first occurrence only
    std::string reason;          // responses: the status line's reason phrase as received
    // Transfer codings as received (joined over all lines); emitted when
    // chunked so that codings applied before chunked are kept.
    std::string transfer_encoding;
    std::vector<HTTP_HEADER> headers;           // every valid line, in order
    std::vector<HTTP_HEADER> filtered_headers;  // filled by the header filter
    unsigned flags = 0;
};

// The dedicated field that holds lines of this name (any case), whose lines
// are written from the field rather than as received; null for other names.
// Content-Type's field is content_type (mime_type follows it); the
// WWW-Authenticate field joins every challenge. List fields (Cache-Control,
// Content-Encoding, Accept-Encoding, X-Forwarded-For) join every line's
// value with ", "; single-valued ones hold the first line's value
// (Proxy-Authenticate the last one's).
std::string* header_dedicated_field(HEADER& h, std::string_view name);
// Fills the dedicated field of that name again from the lines that will be
// written (filtered_headers once the header filter ran), as the parser
// would: for after lines of that name were removed.
void header_field_rebuild(HEADER& h, std::string_view name);

// A fresh record: code, keep_alive and proxy_keep_alive -1, the rest empty.
std::unique_ptr<HEADER> header_new();

// Parses a request head. tls_port is -1 on a plain stream, anything else
// inside an SSL-inspected stream. Null when refused; *error says why.
std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, int tls_port,
                                                  HeaderError* error = nullptr);
// Whether the first bytes a client sent can begin an HTTP/1.x request:
// blank lines, then a method token, a blank, a target, a blank and, once
// the line has ended, "HTTP/d.d". Another protocol fails on its first
// bytes or at the end of its first line, before a whole head could come.
bool request_start_plausible(std::string_view bytes);
// Parses a response head. A first line that starts with "HTTP/" must be a
// valid status line ("HTTP/d.d" SP three digits); any other first line is
// read as HTTP/0.9. obs-fold is replaced by spaces. Null when refused.
std::unique_ptr<HEADER> http_header_parse_response(std::string_view text,
                                                   HeaderError* error = nullptr);
// Parses the header lines after the first line of text. strict (requests)
// refuses malformed lines; otherwise (responses) they are dropped.
HeaderError http_header_list_parse(HEADER& h, std::string_view text, bool strict);
// For an origin-form request: host (lower case) and port from the Host
// header, then url. False when the Host value is unusable.
bool header_host_from_host_header(HEADER& h);

// True when text ends with an empty line.
bool detect_end_of_headers(std::string_view text);
// Length of the head: through the second consecutive line end (CR
// ignored), or up to max, or to a NUL.
size_t header_length(std::string_view text, size_t max);
// 1 when text begins with "HTTP/" (any case), else 3.
int header_type(std::string_view text);
// url = "proto://host:port/file".
void header_complete(HEADER& h);

// Status text of a code for status lines the proxy writes itself: the
// standard phrase, or the phrase of the code's class; never empty.
const char* code_to_error(int code);

enum class CookieVerdict { untouched, rebuilt, blocked };
// The cookie filter's decision on one Cookie/Set-Cookie line; on rebuilt
// the new value is stored in the string.
using CookieFilter =
    std::function<CookieVerdict(const HTTP_HEADER& line, bool response, std::string& rebuilt)>;

// What the rebuilder needs from the connection.
struct HeaderSendContext {
    int keepalive_client = -1;   // written back: cleared for unframed responses
    int keepalive_server = -1;
    bool client_ssl_inspected = false;
    unsigned request_type = HT_ABSOLUTE;  // type of the client's request
    std::string forward_authorization;    // for the next hop (mode 1)
    bool bodyless = false;                // response that never has a body (1xx, 204, 304, HEAD)
    // Protocol switch offered (requests) or accepted (a 101 to the client):
    // "Upgrade: <value>" and "Connection: upgrade" replace the keep-alive line.
    std::string upgrade;
    CookieFilter cookie_filter;           // none: cookie lines pass untouched
};

enum HeaderSendMode {
    HS_ORIGIN = 0,    // request to an origin server
    HS_PROXY = 1,     // request to an upstream HTTP proxy
    HS_CLIENT = 2,    // response to the client
    HS_HEAD_ONLY = 3, // first line, header lines and framing only
    HS_CLIENT_ALT = 5,
};

// Appends the rebuilt head to out. Never writes CR, LF or NUL inside a line:
// such header lines are dropped; a first line or Host value that would carry
// one makes the call fail (false, nothing appended). Never writes both
// Transfer-Encoding and Content-Length.
bool header_build(std::string& out, const HEADER& h, HeaderSendContext& ctx, int mode);

struct CONNECTION_T;
class Filebuf;

// The rebuilder's view of a connection: keep-alive decisions, SSL
// inspection, the client's request form and the next hop's credentials.
HeaderSendContext header_send_context(const CONNECTION_T& conn);
// header_build into a buffer for this connection; the keep-alive decision
// for the client is written back. False (nothing appended) when refused.
bool header_send_filebuf(Filebuf* fb, const HEADER& h, CONNECTION_T* conn, int mode,
                         const CookieFilter& cookies = {});

// An interim (1xx) response for the client: its status line with the
// origin's reason phrase and the lines it carried that may pass.
std::string interim_head_text(const HEADER& h);
// The reason phrase of a response's status line as received ("" if none).
std::string_view status_reason(const HEADER& h);

// Via: "old, 1.x host (Quillrook/version)", the protocol version being the
// message's own (a request's or a response's).
void via_header_update(HEADER& message, std::string_view host);
// Whether one of the entries of a Via value was received by `host` (any
// case; commas inside comments do not split entries).
bool via_lists_host(std::string_view via, std::string_view host);
// The node of a Forwarded element (RFC 7239) for a client address: IPv4
// as it is, IPv6 quoted in brackets ("[2001:db8::1]" with the quotes).
std::string forwarded_node(std::string_view address);
// Adds the Forwarded element "for=<node>;proto=<proto>" as a line of its
// own at the end of the request's lines; the Forwarded lines it had stay
// before it when `keep`, else they are dropped.
void forwarded_header_add(HEADER& request, std::string_view client, std::string_view proto, bool keep);
// X-Cache: "old, HIT|MISS from Quillrook version".
void xcache_header_update(HEADER& response, bool miss);
// If-Modified-Since from a cached object's modification time.
void conditional_header(HEADER& h, time_t modified);
// Parses an HTTP date as UTC: exactly one of the IMF-fixdate, RFC 850 and
// asctime forms, names and "GMT" in their case; -1 otherwise.
time_t http_date_parse(std::string_view text);
// The IMF-fixdate ("%a, %d %b %Y %T GMT") of a time.
std::string http_date_format(time_t t);
// A 401 (www) or 407 challenge with Content-Length 0.
std::unique_ptr<HEADER> auth_header(bool www, bool negotiate, std::string_view realm);
// The connection's template variables from header lines ("CLIENT" for the
// request, "SERVER" for the response).
void header_variables(CONNECTION_T* conn, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& lines);
// variables[prefix + "[" + lower-case name + "]"] = value for every line.
void header_variables(VariableMap& variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& lines);
