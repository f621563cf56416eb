// URL records: parsing an absolute URL into its parts, printing it back,
// comparison and the path helpers shared by the request parser and the FTP
// pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct URL {
    std::optional<std::string> user;      // absent when the authority names none
    std::optional<std::string> password;  // present exactly when user is
    std::string proto;                    // lower case
    std::string host;                     // lower case, no character below '!'
    std::string file = "/";               // path and query, no fragment
    int port = 0;                         // explicit, else protocol_port(proto)
};

// Longest user or password accepted in an authority.
constexpr size_t URL_CREDENTIAL_MAX = 128;

// Parses "proto://[user:password@]host[:port][/path]"; nullopt when the text
// has no scheme, incomplete credentials, or a port that is not a number
// (0..65535) followed by the end or '/'.
std::optional<URL> url_parse(std::string_view text);
// "proto://host:port/file", the port always written; never shortened.
std::string url_create(const URL& url);
// True when equal: credentials only when both sides have them, port
// numerically, proto and host ignoring case, file exactly.
bool urlcmp(const URL& a, const URL& b);
// Removes every character below '!' in place.
void url_strip(std::string& s);
// Copy with the fragment ('#' onward) removed and then url_strip applied.
std::string url_path_fix(std::string_view path);
// 80 for http, 21 for ftp (any case), 0 otherwise.
int protocol_port(std::string_view proto);
// HTML breadcrumb of a directory path (names HTML-escaped); each link is
// the path under `origin` ("scheme://host:port"), when one is given.
std::string path_to_url(std::string_view path, std::string_view origin = {});
// Normalises "." and ".." segments; result starts with '/'.
std::string resolve_path(std::string_view path);
// A request path as an origin reads it, so that rules check what is
// fetched: escapes of unreserved characters decoded, runs of '/' merged,
// "." and ".." segments removed (RFC 3986). Other escapes ("%2F", "%3F",
// "%25") and the query from '?' on stay as they are. A text that does not
// start with '/' ("*") is returned unchanged.
std::string url_path_normalise(std::string_view file);
// The one spelling of an address that rules, blacklists, the cache key and
// the log see: a host written as an IPv4 number in any form a resolver
// accepts ("2130706433", "0x7f.1", "0177.0.0.1", "127.1") in dotted
// decimal, an IPv6 literal in brackets in its shortest form, an
// IPv4-mapped one ("[::ffff:7f00:1]") as the dotted IPv4 address it
// carries; any other host (and brackets that hold no IPv6 address)
// unchanged.
std::string url_host_normalise(std::string_view host);
