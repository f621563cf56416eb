// HTTP message heads (see http_header.h).
#include "http_header.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "connection.h"
#include "filebuf.h"
#include "ipaddr.h"
#include "globals.h"
#include "log.h"
#include "misc.h"
#include "url.h"

namespace {

// Via and X-Cache values are cut to this many bytes after each entry is appended, so repeated hops
// cannot grow them without bound.
constexpr size_t HEADER_VALUE_UPDATE_MAX = 1023;
// A header name copied into a variable name is cut to this many bytes before it is lower-cased.
constexpr size_t VARIABLE_NAME_MAX = 1023;
// In a non-HTTP status line such as "ICAP/1.0 200", the '/' must fall at an index from 1 up to
// this value.
constexpr size_t STATUS_PROTO_MAX = 10;

// Token characters of RFC 9110, as a table: header names are checked on
// every line of every message.
constexpr std::array<bool, 256> tchar_table = [] {
    // Built at compile time. Every byte starts false, including all bytes from 0x80 up.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    // 'a' - 32 is 'A' in ASCII, so each pass marks a lower-case letter and its upper-case
    // counterpart.
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The cast makes bytes 0x80 and above index 128..255 of the table, where they read false, rather
// than a negative index.
bool is_tchar(char c) { return tchar_table[static_cast<unsigned char>(c)]; }

// Empty names are refused. For example, "Content-Type" passes, while "Bad Name" and "Name " fail
// because a space is not a token character.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// CR, LF and NUL may never appear inside an emitted line.
bool has_line_breaker(std::string_view s) {
    // Three vectorised scans beat one byte loop on header-sized lines.
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
           memchr(s.data(), '\0', s.size()) != nullptr;
}

// Tab (0x09) counts as a control here, as does DEL. Bytes 0x80 and above do not.
bool has_control(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Strips only spaces and tabs. CR and LF are left in place.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, no overflow.
bool parse_length(std::string_view s, unsigned long& out) {
    // Leading zeros are accepted. Signs and blanks are refused, so " 5" and "+5" fail. Allowing at
    // most 19 digits keeps 9999999999999999999 below 2^64 where unsigned long has 64 bits.
    if (s.empty() || s.size() > 19) return false;
    unsigned long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    out = value;
    return true;
}

// Five digits at most, so the value stays at or below 99999 before the range check. "08080" gives
// 8080, "0" is accepted, and "65536" is refused.
bool parse_port_number(std::string_view s, unsigned& out) {
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    out = value;
    return true;
}

// How the lines of a field held in a dedicated slot combine.
enum class FieldKind {
    list,        // a comma-separated list: every line's value, joined by ", "
    single,      // one value: the first line's; a differing later line of a
                 // response is kept (send 2) and passed on as received
    last,        // as single, but the slot holds the last differing line
    // The separator written between challenges is "\r\n" plus the field name plus ": ", which
    // append_challenges splits on again.
    challenges,  // one challenge a line: joined so that each is written again
    first_only,  // the first line fills the slot; later ones are ordinary lines
};

// Lines held in a dedicated field (send 0) and the field each fills.
struct KnownHeader {
    std::string_view name;
    // A pointer to a member of HEADER, so this one table drives parsing, header_field_rebuild and
    // the clearing of Connection options.
    std::string HEADER::*field;
    FieldKind kind;
};
// drop_connection_options clears only the slots in this table. Slots in special_headers keep their
// values even when Connection names them.
const KnownHeader known_headers[] = {
    {"Content-Encoding", &HEADER::content_encoding, FieldKind::list},
    {"Accept-Encoding", &HEADER::accept_encoding, FieldKind::list},
    {"Location", &HEADER::location, FieldKind::single},
    // An upstream's challenges: the proxy answers the last one it offers.
    {"Proxy-Authenticate", &HEADER::proxy_authenticate, FieldKind::last},
    {"Proxy-Authorization", &HEADER::proxy_authorization, FieldKind::single},
    {"Referer", &HEADER::referer, FieldKind::single},
    {"User-Agent", &HEADER::user_agent, FieldKind::single},
    {"Cache-Control", &HEADER::cache_control, FieldKind::list},
    {"Expires", &HEADER::expires, FieldKind::single},
    {"If-Modified-Since", &HEADER::if_modified_since, FieldKind::single},
    {"Last-Modified", &HEADER::last_modified, FieldKind::single},
    {"Range", &HEADER::range, FieldKind::single},
    {"Encapsulated", &HEADER::encapsulated, FieldKind::single},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, FieldKind::list},
};
// Slot fields with more to them than their value; not Connection options.
const KnownHeader special_headers[] = {
    {"Content-Type", &HEADER::content_type, FieldKind::single},
    {"Authorization", &HEADER::authorization, FieldKind::single},
    {"WWW-Authenticate", &HEADER::www_authenticate, FieldKind::challenges},
    {"X-Cache", &HEADER::x_cache, FieldKind::first_only},
};
// Held back and not kept in a field: hop-by-hop or not to be passed on.
constexpr std::string_view dropped_headers[] = {"TE", "Trailers", "Upgrade", "Strict-Transport-Security"};

// A linear case-insensitive search, known_headers first. The pointer it returns is into a static
// table and stays valid; it is null for any other name.
const KnownHeader* known_header(std::string_view name) {
    for (const KnownHeader& k : known_headers)
        if (iequals(name, k.name)) return &k;
    for (const KnownHeader& k : special_headers)
        if (iequals(name, k.name)) return &k;
    return nullptr;
}

// Adds one line's value to its field; `send` says what becomes of the line.
// A request whose lines give a single-valued field two values is refused:
// which one the proxy acted on and which one the next hop reads could differ.
HeaderError field_merge(std::vector<HTTP_HEADER>& lines, std::string& field, const KnownHeader& k,
                        std::string_view value, bool strict, int& send) {
    // 0 means the line is held in the slot and is not written as an ordinary line. The cases below
    // change it to 1 (ordinary line) or 2 (a further differing value written after the slot).
    send = 0;
    // The first line of any kind fills an empty slot as it stands.
    if (field.empty()) {
        field = value;
        return HeaderError::none;
    }
    switch (k.kind) {
        // For example, lines "gzip" and "br" give the slot "gzip, br".
        case FieldKind::list:
            field.append(", ").append(value);
            return HeaderError::none;
        // For example, "Basic realm=x" followed by "Negotiate" gives "Basic
        // realm=x\r\nWWW-Authenticate: Negotiate".
        case FieldKind::challenges:
            field.append("\r\n").append(k.name).append(": ").append(value);
            return HeaderError::none;
        // The slot keeps the first value; each later line is written as an ordinary line.
        case FieldKind::first_only:
            send = 1;
            return HeaderError::none;
        case FieldKind::single:
        case FieldKind::last:
            break;
    }
    // An identical repeat keeps send 0, so the value is written only once on output.
    if (field == value) return HeaderError::none;
    // Only requests are strict: two differing values of a single-valued field refuse the whole
    // request.
    if (strict) return HeaderError::conflicting_field;
    // A response's second differing Location, for example, leaves the slot on the first value. The
    // line is marked 2, and append_field writes it after the slot value.
    if (k.kind == FieldKind::single) {
        send = 2;
        return HeaderError::none;
    }
    // For the last kind, earlier held lines become further values and the slot takes the new one.
    // With Proxy-Authenticate "Basic" then "Digest", the "Basic" line gets send 2 and the slot
    // holds "Digest". The caller appends the current line only after this returns.
    for (HTTP_HEADER& line : lines)
        if (line.send == 0 && iequals(line.name, k.name)) line.send = 2;
    field = value;
    return HeaderError::none;
}

// Everything before the first ';', neither trimmed nor lower-cased. "text/html; charset=utf-8"
// gives "text/html", and a value without ';' comes back whole.
std::string mime_of(std::string_view content_type) {
    return std::string(content_type.substr(0, content_type.find(';')));
}

// "close" anywhere in the list wins, over this line and every other one.
int keep_alive_value(std::string_view value, int current) {
    bool keep = false;
    for (const std::string& part : string_break(value, ',')) {
        std::string_view token = trim_blanks(part);
        if (iequals(token, "close")) return 0;
        if (iequals(token, "keep-alive")) keep = true;
    }
    if (current == 0) return 0;
    return keep ? 1 : current;
}

// Tallies for one http_header_list_parse call, checked after the last line is read.
struct ListState {
    bool strict = false;  // a request: ambiguous lines refuse it
    // Counted so that several Host lines can be judged after the loop. host_header itself holds
    // the last one.
    int host_lines = 0;
    bool has_transfer_encoding = false;
    bool has_content_length = false;
    // Every Connection token other than close and keep-alive, in arrival order and as written.
    StringArray connection_options;  // header names listed in Connection
};

// Lines named in Connection are for this hop only.
void drop_connection_options(HEADER& h, const ListState& state) {
    if (state.connection_options.empty()) return;
    auto named = [&state](std::string_view name) {
        for (const std::string& option : state.connection_options)
            if (iequals(option, name)) return true;
        return false;
    };
    for (HTTP_HEADER& line : h.headers)
        if (named(line.name)) line.send = 0;
    for (const KnownHeader& k : known_headers)
        if (named(k.name)) (h.*k.field).clear();
}

// Applies one valid line to the record; returns its send value or an error.
HeaderError apply_line(HEADER& h, ListState& state, std::string_view name, std::string_view value,
                       int& send) {
    // Framing and connection fields (Content-Length, Transfer-Encoding, Via, Host, Keep-Alive,
    // Connection, Proxy-Connection) keep send 0. The record carries them and the writers rebuild
    // them.
    send = 0;
    if (iequals(name, "Content-Length")) {
        unsigned long length = 0;
        if (!parse_length(value, length)) return HeaderError::bad_content_length;
        // A repeated Content-Length with the same value is accepted. A differing one fails
        // responses too, because it reaches the caller as an error in either mode.
        if ((h.flags & HDR_CONTENT_LENGTH) && h.content_length != length)
            return HeaderError::conflicting_content_length;
        h.content_length = length;
        h.flags |= HDR_CONTENT_LENGTH;
        state.has_content_length = true;
    } else if (iequals(name, "Transfer-Encoding")) {
        // Several Transfer-Encoding lines become one list, such as "gzip, chunked", which
        // settle_framing then reads.
        if (!h.transfer_encoding.empty()) h.transfer_encoding += ", ";
        h.transfer_encoding += value;
        state.has_transfer_encoding = true;
    } else if (iequals(name, "Via")) {
        // Every hop counts: several lines make one list.
        if (!h.via.empty()) h.via += ", ";
        h.via += value;
    } else if (iequals(name, "Host")) {
        // The last Host line wins here. A duplicate is refused, or let through, after the loop.
        h.host_header = value;
        ++state.host_lines;
    } else if (iequals(name, "Keep-Alive")) {
        // A Keep-Alive line promotes the state to 1 unless a close has already set it to 0.
        if (h.keep_alive != 0) h.keep_alive = 1;
    } else if (iequals(name, "Connection")) {
        // The close/keep-alive state is taken first. The remaining tokens are kept for
        // drop_connection_options.
        h.keep_alive = keep_alive_value(value, h.keep_alive);
        for (const std::string& part : string_break(value, ',')) {
            std::string_view option = trim_blanks(part);
            if (!option.empty() && !iequals(option, "close") && !iequals(option, "keep-alive"))
                state.connection_options.emplace_back(option);
        }
    } else if (iequals(name, "Proxy-Connection")) {
        // Proxy-Connection is tracked apart from Connection and uses the same close-wins rule.
        h.proxy_keep_alive = keep_alive_value(value, h.proxy_keep_alive);
    } else if (const KnownHeader* k = known_header(name)) {
        std::string& field = h.*k->field;
        if (HeaderError e = field_merge(h.headers, field, *k, value, state.strict, send);
            e != HeaderError::none)
            return e;
        // mime_type is recomputed from the merged slot after every Content-Type line, not only the
        // first.
        if (k->field == &HEADER::content_type) h.mime_type = mime_of(field);
        if (k->field == &HEADER::authorization || k->field == &HEADER::www_authenticate)
            h.flags |= HDR_AUTH;
    } else {
        // These names keep send 0 and have no slot, so the stored line is never written.
        for (std::string_view d : dropped_headers)
            if (iequals(name, d)) return HeaderError::none;
        // Any other valid line is passed on as received.
        send = 1;
    }
    return HeaderError::none;
}

// The codings of a Transfer-Encoding value, trimmed; empty ones skipped.
StringArray transfer_codings(std::string_view value) {
    // For example, "gzip, , chunked" gives {"gzip", "chunked"}.
    StringArray codings;
    for (const std::string& part : string_break(value, ','))
        if (std::string_view c = trim_blanks(part); !c.empty()) codings.emplace_back(c);
    return codings;
}

// Chunked exactly once, as the last coding.
bool chunked_last(std::string_view value) {
    // "gzip, chunked" is true. "chunked, gzip", "chunked, chunked" and an empty value are false.
    StringArray codings = transfer_codings(value);
    if (codings.empty() || !iequals(codings.back(), "chunked")) return false;
    for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (iequals(codings[i], "chunked")) return false;
    return true;
}

// Framing after all lines: Transfer-Encoding wins over Content-Length.
HeaderError settle_framing(HEADER& h, const ListState& state, bool request) {
    // Without Transfer-Encoding, any Content-Length stays as the framing.
    if (!state.has_transfer_encoding) return HeaderError::none;
    bool chunked = chunked_last(h.transfer_encoding);
    // A request may not carry both framings, and its codings must end in a single chunked;
    // otherwise the head is refused.
    if (request) {
        if (h.flags & HDR_CONTENT_LENGTH) return HeaderError::length_and_encoding;
        if (!chunked) return HeaderError::bad_transfer_encoding;
    }
    // A response is never refused here. chunked records whether its body can be read in chunks.
    h.chunked = chunked ? 1 : 0;
    // Both framings at once: whoever reads the other one is out of step.
    if (state.has_content_length) h.flags |= HDR_LENGTH_AND_ENCODING;
    // Transfer-Encoding wins, so the length is dropped from the record and append_framing never
    // writes it.
    h.flags &= ~HDR_CONTENT_LENGTH;
    h.content_length = 0;
    // A response whose codings do not end in chunked is delimited by the
    // close: its Transfer-Encoding lines go to the client as received.
    for (HTTP_HEADER& line : h.headers)
        if (iequals(line.name, "Transfer-Encoding")) line.send = chunked ? 0 : 1;
    return HeaderError::none;
}

// First line of text (without its line end) and whether a '\n' ended it.
std::string_view first_line(std::string_view text, bool& terminated) {
    // Without a '\n', the whole text comes back with terminated false. One trailing CR is removed.
    size_t eol = text.find('\n');
    terminated = eol != std::string_view::npos;
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

void log_malformed_request() {
    putlog(QLOG_ERROR | QLOG_SECURITY, "malformatted request header");
}

// The host goes into Host lines and the cache key: no blanks or controls,
// and no delimiter that would make the rebuilt target name another host.
HeaderError check_host(std::string_view host) {
    for (char c : host) {
        if (static_cast<unsigned char>(c) < '!' || c == 0x7f) return HeaderError::bad_character;
        if (strchr("/@:%\\", c) != nullptr) return HeaderError::bad_target;
    }
    return HeaderError::none;
}

// The host of a target or Host line, in the one form rules, the cache and
// rebuilt targets use: lower case, IPv4 numbers dotted, IPv4-mapped IPv6
// literals as the IPv4 address, other IPv6 literals in brackets and
// shortest form.
HeaderError set_host(HEADER& h, std::string host) {
    // A bracketed literal is checked and rewritten by bracketed_host_canonical alone. Other hosts
    // are lower-cased, checked, and then normalised by url_host_normalise.
    if (host.starts_with('[')) {
        std::optional<std::string> canonical = bracketed_host_canonical(host);
        if (!canonical) return HeaderError::bad_target;
        h.host = std::move(*canonical);
        return HeaderError::none;
    }
    string_tolower(host);
    if (HeaderError e = check_host(host); e != HeaderError::none) return e;
    h.host = url_host_normalise(host);
    return HeaderError::none;
}

// Authority and path of an absolute or CONNECT target.
HeaderError parse_authority(HEADER& h, std::string_view rest) {
    // The path starts at the first '/'. Before it lies the authority, with any userinfo, host and
    // port.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) h.file = url_path_normalise(url_path_fix(rest.substr(slash)));
    // An OPTIONS for a URL without a path asks about the server itself.
    if (slash == std::string_view::npos && h.type == HT_ABSOLUTE && h.method == "OPTIONS" &&
        authority.find('?') == std::string_view::npos)
        h.file = "*";
    // h is fresh from header_new, so an empty file here means neither branch above set one.
    if (h.file.empty()) h.file = "/";

    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        if (colon == std::string_view::npos) return HeaderError::bad_target;
        std::string_view user = userinfo.substr(0, colon), password = userinfo.substr(colon + 1);
        if (user.empty() || password.empty() || user.size() > URL_CREDENTIAL_MAX ||
            password.size() > URL_CREDENTIAL_MAX)
            return HeaderError::bad_target;
        h.username = url_decode(user);
        h.password = url_decode(password);
        h.flags |= HDR_AUTH;
        authority = authority.substr(at + 1);
    }

    std::string_view host, port;
    // A split failure or an unreadable port makes the whole target bad_target.
    if (!authority_split(authority, host, port)) return HeaderError::bad_target;
    if (!port.empty()) {
        if (!parse_port_number(port, h.port)) return HeaderError::bad_target;
    } else {
        // With no port given, CONNECT defaults to 443 and other schemes to protocol_port of the
        // scheme. HDR_DEFAULT_PORT marks that the port was not written.
        h.flags |= HDR_DEFAULT_PORT;
        h.port = h.type == HT_CONNECT ? 443u : static_cast<unsigned>(protocol_port(h.proto));
    }
    // The host is URL-decoded before set_host checks it, so "%2F" becomes '/' and is refused as
    // bad_target.
    return set_host(h, url_decode(host));
}

// The request line holds two or three space-separated tokens: the method, the target and,
// optionally, the version. Any control, including tab, refuses the line.
HeaderError parse_request_line(HEADER& h, std::string_view line, int tls_port) {
    if (has_control(line)) return HeaderError::bad_character;
    StringArray tokens = string_break(line, ' ');
    if (tokens.size() < 2 || tokens.size() > 3) return HeaderError::bad_request_line;
    const std::string& method = tokens[0];
    const std::string& target = tokens[1];
    if (method.size() > HEADER_METHOD_MAX || !is_token(method)) return HeaderError::bad_request_line;
    if (target.size() > HEADER_TARGET_MAX) return HeaderError::target_too_long;

    // OPTIONS * asks about the server as a whole: an origin-form request
    // whose host comes from Host.
    const bool asterisk = target == "*";
    // "*" is accepted as a target only with OPTIONS, compared with case. The CONNECT check below
    // ignores case.
    if (asterisk && method != "OPTIONS") return HeaderError::bad_target;
    if (iequals(method, "CONNECT")) h.type = HT_CONNECT;
    else if (target[0] == '/' || asterisk) h.type = HT_ORIGIN;
    else h.type = HT_ABSOLUTE;

    // A version beginning "HTTP/1.1", compared without case, gives 2; anything else, including no
    // version token, gives 1. HTTP/1.1 is persistent by default, which is why keep_alive or
    // proxy_keep_alive starts at 1.
    h.version = tokens.size() == 3 && istarts_with(tokens[2], "HTTP/1.1") ? 2 : 1;
    if (h.version == 2) {
        if (h.type == HT_ORIGIN) h.keep_alive = 1;
        else h.proxy_keep_alive = 1;
    }
    h.method = method;

    if (h.type == HT_ORIGIN) {
        // tls_port -1 means the connection is not TLS, so origin-form requests get http on 80,
        // otherwise https on 443.
        h.proto = tls_port == -1 ? "http" : "https";
        h.port = tls_port == -1 ? 80 : 443;
        h.file = asterisk ? target : url_path_normalise(url_path_fix(target));
        if (h.file.empty()) h.file = "/";
        return HeaderError::none;
    }
    std::string_view rest = target;
    if (h.type == HT_ABSOLUTE) {
        size_t colon = target.find(':');
        if (colon == std::string::npos || target.size() - colon - 1 < 2)
            return HeaderError::bad_target;
        h.proto = target.substr(0, colon);
        string_tolower(h.proto);
        rest = rest.substr(std::min(colon + 3, rest.size()));
    } else {
        // The scheme of a CONNECT follows the listening port in the same way as origin-form.
        h.proto = tls_port == -1 ? "connect" : "https";
    }
    return parse_authority(h, rest);
}

}  // namespace

// A fixed text for each error, for logs. Values outside the enum give "unknown".
const char* header_error_text(HeaderError error) {
    switch (error) {
        case HeaderError::none: return "none";
        case HeaderError::bad_request_line: return "bad request line";
        case HeaderError::target_too_long: return "request target too long";
        case HeaderError::bad_target: return "bad request target";
        case HeaderError::bad_character: return "control character in header";
        case HeaderError::bad_header_line: return "malformed header line";
        case HeaderError::obs_fold: return "folded header line";
        case HeaderError::line_too_long: return "header line too long";
        case HeaderError::incomplete: return "incomplete header";
        case HeaderError::bad_content_length: return "invalid Content-Length";
        case HeaderError::conflicting_content_length: return "conflicting Content-Length";
        case HeaderError::length_and_encoding: return "Content-Length with Transfer-Encoding";
        case HeaderError::bad_transfer_encoding: return "unsupported Transfer-Encoding";
        case HeaderError::missing_host: return "missing Host";
        case HeaderError::duplicate_host: return "several Host headers";
        case HeaderError::conflicting_field: return "differing values of a single-valued header";
        case HeaderError::bad_status_line: return "bad status line";
    }
    return "unknown";
}

// The pointer is into h and is null for a name without a slot in either table.
std::string* header_dedicated_field(HEADER& h, std::string_view name) {
    const KnownHeader* k = known_header(name);
    return k ? &(h.*k->field) : nullptr;
}

// Recomputes a slot from its lines with the non-strict merge, so it cannot fail. It works on the
// filtered list when HDR_FILTERED is set. Each line's send is rewritten as in parsing, so an
// earlier line of the last kind may become 2 while the loop runs. HDR_AUTH is left as it was.
void header_field_rebuild(HEADER& h, std::string_view name) {
    const KnownHeader* k = known_header(name);
    if (!k) return;
    auto& lines = (h.flags & HDR_FILTERED) ? h.filtered_headers : h.headers;
    std::string& field = h.*k->field;
    field.clear();
    for (HTTP_HEADER& line : lines) {
        if (!iequals(line.name, k->name)) continue;
        int send = 0;
        field_merge(lines, field, *k, line.value, false, send);
        line.send = send;
    }
    if (k->field == &HEADER::content_type) h.mime_type = mime_of(field);
}

// A default record. Each parse starts from one of these.
std::unique_ptr<HEADER> header_new() { return std::make_unique<HEADER>(); }

// text starts with the first line, which is skipped here. Parsing ends at the first empty line
// ("\n" or "\r\n"). A strict (request) parse refuses any flaw. A lenient (response) parse drops
// bad lines with a warning and stops quietly at a truncated end.
HeaderError http_header_list_parse(HEADER& h, std::string_view text, bool strict) {
    ListState state;
    state.strict = strict;
    h.headers.reserve(16);  // a typical message, without regrowing
    size_t pos = text.find('\n');
    // A lenient parse of text with no line end returns without reading any line or settling
    // framing.
    if (pos == std::string_view::npos) return strict ? HeaderError::incomplete : HeaderError::none;
    ++pos;
    // Used only for duplicate Host lines. Other lenient cases are handled in place.
    auto refuse_or_drop = [strict](HeaderError e) { return strict ? e : HeaderError::none; };
    while (true) {
        if (pos >= text.size()) {
            if (strict) return HeaderError::incomplete;
            break;
        }
        char c = text[pos];
        if (c == '\n') break;
        if (c == '\r') {
            // CRLF at the start of a line is the blank line that ends the head. A lone CR followed
            // by anything else is bad_character; a CR at the very end means more bytes are needed.
            if (pos + 1 < text.size() && text[pos + 1] == '\n') break;
            if (strict) return pos + 1 < text.size() ? HeaderError::bad_character
                                                     : HeaderError::incomplete;
            break;
        }
        if (c == '\0') {
            if (strict) return HeaderError::bad_character;
            break;
        }
        // A line counts only once its '\n' has arrived.
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) {
            if (strict) return HeaderError::incomplete;
            break;
        }
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        HeaderError problem = HeaderError::none;
        size_t colon = line.find(':');
        // A response head is bounded as a whole by the reader, not per line.
        if (strict && line.size() > HEADER_LINE_MAX) problem = HeaderError::line_too_long;
        else if (has_line_breaker(line)) problem = HeaderError::bad_character;
        else if (line[0] == ' ' || line[0] == '\t') problem = HeaderError::obs_fold;
        else if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            problem = HeaderError::bad_header_line;
        if (problem != HeaderError::none) {
            if (strict) return problem;
            putlog(QLOG_HEADER | QLOG_WARNING, "dropped header line: %s",
                   header_error_text(problem));
            continue;
        }
        std::string_view name = line.substr(0, colon);
        // Blanks on both sides of the value are removed; blanks inside it stay.
        std::string_view value = trim_blanks(line.substr(colon + 1));
        // An empty line of any other name is dropped without being stored. An empty framing value
        // fails even a response.
        if (value.empty()) {
            // An empty framing value cannot be read either way.
            if (iequals(name, "Content-Length")) return HeaderError::bad_content_length;
            if (iequals(name, "Transfer-Encoding")) return HeaderError::bad_transfer_encoding;
            continue;
        }
        int send = 1;
        if (HeaderError e = apply_line(h, state, name, value, send); e != HeaderError::none) {
            // Lengths are framing: a bad one fails responses too.
            return e;
        }
        // Stored after apply_line, so field_merge's scan of earlier lines never sees the line
        // being merged.
        h.headers.push_back(HTTP_HEADER{send, std::string(name), std::string(value)});
    }
    // A lenient parse accepts several Host lines and keeps the last as host_header.
    if (state.host_lines > 1) {
        if (HeaderError e = refuse_or_drop(HeaderError::duplicate_host); e != HeaderError::none)
            return e;
    }
    // Connection options are applied before framing is settled. The strict flag doubles as "this
    // is a request" for settle_framing.
    drop_connection_options(h, state);
    return settle_framing(h, state, strict);
}

// Judges a partly received buffer: true while the bytes could still become a valid request line,
// and false once they cannot. Leading CR/LF are skipped, so an empty buffer gives true.
bool request_start_plausible(std::string_view bytes) {
    while (!bytes.empty() && (bytes.front() == '\r' || bytes.front() == '\n')) bytes.remove_prefix(1);
    const size_t eol = bytes.find('\n');
    const bool ended = eol != std::string_view::npos;
    std::string_view line = bytes.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The method: a token, then one blank.
    size_t at = 0;
    while (at < line.size() && is_tchar(line[at])) ++at;
    if (at > HEADER_METHOD_MAX) return false;
    if (at == line.size()) return !ended;
    if (at == 0 || line[at] != ' ') return false;
    // The target: visible characters, then one blank.
    const size_t target = ++at;
    while (at < line.size() && line[at] > ' ' && line[at] < 0x7f) ++at;
    // An unfinished target is plausible only while it is still within HEADER_TARGET_MAX.
    if (at == line.size()) return !ended && at - target <= HEADER_TARGET_MAX;
    if (at == target || line[at] != ' ') return false;
    // The version, whole once the line has ended.
    const std::string_view version = line.substr(at + 1);
    constexpr std::string_view pattern = "HTTP/0.0";
    // Before the line ends, any prefix of "HTTP/d.d" passes, such as "HT" or "HTTP/1". Once the
    // line has ended it must be all eight characters, so "HTTP/1.10" fails.
    if (version.size() > pattern.size() || (ended && version.size() != pattern.size())) return false;
    for (size_t i = 0; i < version.size(); ++i) {
        const bool digit = pattern[i] == '0';
        if (digit ? !isdigit(static_cast<unsigned char>(version[i])) : version[i] != pattern[i]) return false;
    }
    return true;
}

// The steps run in this order: terminated first line, request line, strict field lines, Host
// check, then URL. Any failure logs and returns null, setting *error when error is non-null.
std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, int tls_port,
                                                  HeaderError* error) {
    auto h = header_new();
    auto fail = [&](HeaderError e) -> std::unique_ptr<HEADER> {
        if (error != nullptr) *error = e;
        log_malformed_request();
        putlog(QLOG_DEBUG | QLOG_SECURITY, "request refused: %s", header_error_text(e));
        return nullptr;
    };
    bool terminated = false;
    std::string_view line = first_line(text, terminated);
    if (!terminated) return fail(HeaderError::incomplete);
    if (HeaderError e = parse_request_line(*h, line, tls_port); e != HeaderError::none)
        return fail(e);
    if (HeaderError e = http_header_list_parse(*h, text, true); e != HeaderError::none)
        return fail(e);
    // Origin-form takes its host from Host, so the Host line is required. Its URL is built later
    // by header_host_from_host_header.
    if (h->type == HT_ORIGIN && h->host_header.empty()) return fail(HeaderError::missing_host);
    if (h->type != HT_ORIGIN) header_complete(*h);
    // A declared length means body bytes are still to be read after the head.
    if (h->flags & HDR_CONTENT_LENGTH) h->flags |= HDR_BODY_PENDING;
    // raw holds exactly the head, up to and including its blank line.
    h->raw = std::string(text.substr(0, header_length(text, text.size())));
    if (error != nullptr) *error = HeaderError::none;
    return h;
}

namespace {

// "HTTP/d.d" SP three digits, then SP and a reason phrase or the line's end.
bool valid_http_status_line(std::string_view line) {
    // Only for lines beginning "HTTP/" without regard to case. "HTTP/1.1 200 OK" passes. "HTTP/1.1
    // 200OK" fails at index 12, "HTTP/1.1 600" fails on the first digit, and "HTTP/11 200" fails
    // on the '.'.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 12 || !iequals(line.substr(0, 5), "HTTP/") || !digit(line[5]) || line[6] != '.' ||
        !digit(line[7]) || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]))
        return false;
    if (line[9] < '1' || line[9] > '5') return false;
    return line.size() == 12 || line[12] == ' ';
}

// obs-fold (a line end followed by blanks) becomes spaces. Only field
// lines fold: a blank after the status line is left for the parser to refuse.
std::string unfold(std::string_view text) {
    // Each '\n' followed by a blank becomes a space, and so does a CR before it. "A: b\r\n c"
    // becomes "A: b   c", and the interior spaces survive trimming. The search starts after the
    // status line's own '\n', so a blank at the start of the first field line stays for the parser
    // to judge.
    std::string out(text);
    size_t status_end = out.find('\n');
    if (status_end == std::string::npos) return out;
    for (size_t pos = out.find('\n', status_end + 1); pos != std::string::npos && pos + 1 < out.size();
         pos = out.find('\n', pos + 1)) {
        if (out[pos + 1] != ' ' && out[pos + 1] != '\t') continue;
        out[pos] = ' ';
        if (pos > 0 && out[pos - 1] == '\r') out[pos - 1] = ' ';
    }
    return out;
}

}  // namespace

// Folds are joined only when one could exist, and only within the head. From then on, text points
// into unfolded, which lives until this function returns.
std::unique_ptr<HEADER> http_header_parse_response(std::string_view text, HeaderError* error) {
    auto fail = [&](HeaderError e) -> std::unique_ptr<HEADER> {
        if (error != nullptr) *error = e;
        return nullptr;
    };
    std::string unfolded;
    if (text.find("\n ") != std::string_view::npos || text.find("\n\t") != std::string_view::npos) {
        unfolded = unfold(text.substr(0, header_length(text, text.size())));
        text = unfolded;
    }
    auto h = header_new();
    h->type = HT_RESPONSE;
    // The status line, including its '\n', must fit within HEADER_STATUS_LINE_MAX bytes.
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos || eol + 1 > HEADER_STATUS_LINE_MAX) {
        std::string shown(text.substr(0, std::min<size_t>(text.size(), HEADER_STATUS_LINE_MAX)));
        putlog(QLOG_ERROR | QLOG_HEADER, "malformatted server response:\n%s", shown.c_str());
        return fail(HeaderError::bad_status_line);
    }
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (istarts_with(line, "HTTP/") && !valid_http_status_line(line)) {
        std::string shown(line);
        putlog(QLOG_ERROR | QLOG_HEADER, "malformatted server response:\n%s", log_escape(shown).c_str());
        return fail(HeaderError::bad_status_line);
    }

    // "proto/d.d code": up to ten characters before the slash, then a
    // version, a space and a (possibly signed) number.
    size_t slash = line.find('/');
    // Matches "proto/d.d " shapes: "ICAP/1.0 200 OK" has its slash at 4, a '.' at 6 and a space at
    // 8. The version characters themselves are not checked to be digits here.
    bool status_line = slash != std::string_view::npos && slash >= 1 &&
                       slash <= STATUS_PROTO_MAX && line.size() > slash + 4 &&
                       line[slash + 2] == '.' && line[slash + 4] == ' ';
    long code = 0;
    std::string reason;
    if (status_line) {
        // The code starts right after the space. strtol skips leading blanks and accepts a sign,
        // which the checks below refuse. For example, "ICAP/1.0  200" reads four characters and
        // fails.
        std::string rest(line.substr(slash + 5));
        char* end = nullptr;
        errno = 0;
        code = strtol(rest.c_str(), &end, 10);
        // No digits or an overflowing number mean the line is not a status line. Such a response
        // is then read as HTTP/0.9, not refused.
        status_line = end != rest.c_str() && errno == 0;
        // A status line it is, but only three digits make a status code
        // that can be passed on.
        if (status_line && (end - rest.c_str() != 3 || !isdigit(static_cast<unsigned char>(rest[0])) ||
                            code < 100 || code > 599)) {
            putlog(QLOG_ERROR | QLOG_HEADER, "malformatted server response:\n%s",
                   log_escape(std::string(line)).c_str());
            return fail(HeaderError::bad_status_line);
        }
        // The reason is the rest after the digits, up to any CR, with blanks trimmed.
        if (status_line) reason = trim_blanks(std::string_view(end).substr(0, strcspn(end, "\r")));
    }
    // With no status line, the bytes are taken as HTTP/0.9: code 200, version 0, no field lines
    // parsed, and a synthetic head in raw.
    if (!status_line) {
        h->version = 0;
        h->code = 200;
        h->raw = "HTTP/1.1 200 OK\r\n\r\n";
        putlog(QLOG_DEBUG | QLOG_REQUEST, "HTTP/0.9 header");
        if (error != nullptr) *error = HeaderError::none;
        return h;
    }
    std::string_view version = line.substr(0, line.find(' '));
    // The token before the first space decides: "HTTP/1.1" gives 2, and every other version, ICAP
    // included, gives 1.
    h->version = iequals(version, "HTTP/1.1") ? 2 : 1;
    if (code < 1 || code > INT_MAX) {
        std::string shown(line);
        putlog(QLOG_ERROR | QLOG_HEADER, "malformatted server response:\n%s", shown.c_str());
        return fail(HeaderError::bad_status_line);
    }
    h->code = static_cast<int>(code);
    h->reason = std::move(reason);
    // A lenient parse can still return errors, but only framing ones: a bad or conflicting
    // Content-Length, or an empty framing value.
    if (HeaderError e = http_header_list_parse(*h, text, false); e != HeaderError::none) {
        putlog(QLOG_ERROR | QLOG_HEADER, "malformatted server response: %s",
               header_error_text(e));
        return fail(e);
    }
    // A challenge response is marked even if no challenge line arrived.
    if (h->code == 401 || h->code == 407) h->flags |= HDR_AUTH;
    h->raw = std::string(text.substr(0, header_length(text, text.size())));
    if (error != nullptr) *error = HeaderError::none;
    return h;
}

// For origin-form requests. A Host without a port keeps the port parse_request_line chose (80 or
// 443). h.host and h.port change only when every check passes. On false, the caller keeps the
// record as it was.
bool header_host_from_host_header(HEADER& h) {
    std::string_view value = h.host_header;
    if (value.empty() || has_control(value) || value.find(' ') != std::string_view::npos)
        return false;
    std::string_view host, digits;
    unsigned port = h.port;
    if (!authority_split(value, host, digits)) return false;
    if (!digits.empty() && !parse_port_number(digits, port)) return false;
    if (host.empty() || set_host(h, std::string(host)) != HeaderError::none) return false;
    h.port = port;
    header_complete(h);
    return true;
}

// True only when the buffer ends exactly at the blank line. Any byte after it, such as an early
// body byte, makes it false.
bool detect_end_of_headers(std::string_view text) {
    return text.ends_with("\n\n") || text.ends_with("\n\r\n");
}

// Counts up to and including the '\n' that ends the blank line, ignoring CRs. For "A\r\n\r\nbody"
// it returns 5. A NUL stops the count at its index. Without a blank line in the first max bytes,
// it returns min(max, size).
size_t header_length(std::string_view text, size_t max) {
    size_t limit = std::min(max, text.size());
    bool after_line_end = false;
    for (size_t i = 0; i < limit; ++i) {
        char c = text[i];
        if (c == '\0') return i;
        if (c == '\n') {
            if (after_line_end) return i + 1;
            after_line_end = true;
        } else if (c != '\r') {
            after_line_end = false;
        }
    }
    return limit;
}

// Compares up to five leading bytes with "HTTP/" without case, so a shorter prefix such as "HT",
// or empty text, also gives 1. Anything else gives 3.
int header_type(std::string_view text) {
    size_t n = std::min<size_t>(text.size(), 5);
    return iequals(text.substr(0, n), std::string_view("HTTP/").substr(0, n)) ? 1 : 3;
}

// The server-wide OPTIONS names the server alone: a URL with no path.
static std::string_view url_path(const HEADER& h) {
    // "*" becomes empty, so the URL names only the server.
    return h.file == "*" ? std::string_view() : std::string_view(h.file);
}

void header_complete(HEADER& h) {
    h.url = h.proto + "://" + h.host + ":" + std::to_string(h.port);
    h.url += url_path(h);
}

// A code listed here gets its own phrase. Any other code gets the phrase of its hundred, so 299
// gives "Success" and 600 or a negative code gives "Status".
const char* code_to_error(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Document Moved";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Error";
        case 501: return "Not Implemented";
        case 502: return "Service Temporarily Unavailable";
        case 503: return "Connection Failed";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 508: return "Loop Detected";
        case 530: return "Login incorrect";
        default: break;
    }
    // A code without a phrase of its own gets its class's.
    switch (code / 100) {
        case 1: return "Informational";
        case 2: return "Success";
        case 3: return "Redirection";
        case 4: return "Client Error";
        case 5: return "Server Error";
        default: return "Status";
    }
}

namespace {

// One "name: value" line, unless either part could break the head.
void append_line(std::string& out, std::string_view name, std::string_view value) {
    // The whole line is left out, with a warning, when the name is not a token or the value holds
    // CR, LF or NUL. Tabs and other controls in the value are written as they are.
    if (!is_token(name) || has_line_breaker(value)) {
        putlog(QLOG_HEADER | QLOG_WARNING, "dropped header line with control characters");
        return;
    }
    out.append(name).append(": ").append(value).append("\r\n");
}

// An empty value writes nothing.
void append_if_set(std::string& out, std::string_view name, const std::string& value) {
    if (!value.empty()) append_line(out, name, value);
}

// Once filtering has run, the filtered list replaces the received one for every writer below.
const std::vector<HTTP_HEADER>& lines_to_write(const HEADER& h) {
    return (h.flags & HDR_FILTERED) ? h.filtered_headers : h.headers;
}

// Whether a dedicated field still holds the value its lines arrived with.
bool field_as_received(const std::vector<HTTP_HEADER>& lines, std::string_view name,
                       const std::string& value) {
    for (const HTTP_HEADER& line : lines)
        if (line.send == 0 && iequals(line.name, name)) return line.value == value;
    return false;
}

// A received field: its value, with the further differing lines of a
// single-valued field as they arrived and in their order, unless the proxy
// changed the field.
void append_field(std::string& out, const HEADER& h, std::string_view name, const std::string& value) {
    if (value.empty()) return;
    const auto& lines = lines_to_write(h);
    bool further = false;
    for (const HTTP_HEADER& line : lines)
        if (line.send == 2 && iequals(line.name, name)) {
            further = true;
            break;
        }
    if (!further || !field_as_received(lines, name, value)) {
        append_line(out, name, value);
        return;
    }
    bool own_written = false;
    for (const HTTP_HEADER& line : lines) {
        if (line.send == 1 || !iequals(line.name, name)) continue;
        if (line.send == 2) {
            append_line(out, line.name, line.value);
        } else if (!own_written) {
            append_line(out, name, value);
            own_written = true;
        }
    }
}

// The joined challenges, one line each.
void append_challenges(std::string& out, const std::string& joined) {
    // This matches the separator field_merge inserts for the challenges kind. An empty slot writes
    // nothing, and each piece still goes through append_line's checks.
    static constexpr std::string_view separator = "\r\nWWW-Authenticate: ";
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t pos = rest.find(separator);
        append_line(out, "WWW-Authenticate", rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + separator.size());
    }
}

bool is_response_type(unsigned type) {
    // The ICAP response types are treated as responses too.
    return type == HT_RESPONSE || type == HT_ICAP_RESPONSE || type == HT_ICAP_RESPONSE_ALT;
}

// A relayed response keeps the origin's phrase; the proxy's own answers
// (and an origin phrase that could break the line) get the standard one.
std::string reason_phrase(const HEADER& h) {
    // An empty origin phrase, or one holding a control (tab included), is replaced by the standard
    // phrase for the code.
    if (h.reason.empty() || has_control(h.reason)) return code_to_error(h.code);
    // The rebuilt status line must stay readable by the same limit that let
    // the origin's shorter protocol name through.
    constexpr size_t reason_max = HEADER_STATUS_LINE_MAX - sizeof("HTTP/1.1 000 \r\n") + 1;
    return h.reason.substr(0, reason_max);
}

// Every HTTP response and request is written as HTTP/1.1, whatever version arrived. For requests,
// mode decides the form: an origin-form path, CONNECT host:port, or an absolute URL.
std::string build_first_line(const HEADER& h, int mode) {
    char number[32];
    switch (h.type) {
        case HT_RESPONSE:
            snprintf(number, sizeof number, "%d", h.code);
            return std::string("HTTP/1.1 ") + number + " " + reason_phrase(h) + "\r\n";
        case HT_ICAP_REQUEST:
            return h.method + " " + h.url + " ICAP/1.0\r\n";
        case HT_ICAP_RESPONSE:
        case HT_ICAP_RESPONSE_ALT:
            snprintf(number, sizeof number, "%d", h.code);
            return std::string("ICAP/1.0 ") + number + " " + code_to_error(h.code) + "\r\n";
        default:
            break;
    }
    // To an origin server, the path alone. For OPTIONS *, file is "*" itself.
    if (mode == HS_ORIGIN) return h.method + " " + h.file + " HTTP/1.1\r\n";
    if (h.type == HT_CONNECT)
        return "CONNECT " + h.host + ":" + std::to_string(h.port) + " HTTP/1.1\r\n";
    // Credentials taken from the target are URL-encoded back into it. Otherwise h.url is used as
    // built by header_complete, without them.
    if (!h.username.empty() && !h.password.empty()) {
        return h.method + " " + h.proto + "://" + url_encode(h.username) + ":" +
               url_encode(h.password) + "@" + h.host + ":" + std::to_string(h.port) +
               std::string(url_path(h)) + " HTTP/1.1\r\n";
    }
    return h.method + " " + h.url + " HTTP/1.1\r\n";
}

// Each line goes first to the cookie filter, when one is set and the message is not ICAP. The name
// check matches any name beginning with "Set-Cookie" or "Cookie". A rebuilt cookie line is written
// whatever its send value. A line the filter passes falls through to the ordinary rules.
void append_header_lines(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    const auto& lines = lines_to_write(h);
    bool icap = h.type >= HT_ICAP_REQUEST;
    bool response = is_response_type(h.type);
    bool framed = h.chunked || (h.flags & HDR_CONTENT_LENGTH);
    for (const HTTP_HEADER& line : lines) {
        if (!icap && ctx.cookie_filter &&
            (istarts_with(line.name, "Set-Cookie") || istarts_with(line.name, "Cookie"))) {
            std::string rebuilt;
            CookieVerdict verdict = ctx.cookie_filter(line, response, rebuilt);
            if (verdict == CookieVerdict::blocked) {
                if (response)
                    putlog(QLOG_COOKIEFILTER, "blocked: incoming from %s", h.host.c_str());
                else
                    putlog(QLOG_COOKIEFILTER, "blocked: outgoing to %s", h.host.c_str());
                continue;
            }
            if (verdict == CookieVerdict::rebuilt) {
                append_line(out, line.name, rebuilt);
                continue;
            }
        }
        // Only ordinary lines (send 1) are written here. Held and further values come from their
        // slots.
        if (line.send != 1) continue;
        // Framing comes from the record only, so the two never meet.
        if (iequals(line.name, "Content-Length")) continue;
        // An unframed response keeps its Transfer-Encoding lines, since settle_framing marked them
        // 1.
        if (framed && iequals(line.name, "Transfer-Encoding")) continue;
        append_line(out, line.name, line.value);
    }
}

// Whether a line of that name will be emitted.
bool has_line(const HEADER& h, std::string_view name) {
    // Counts only lines that will be written as ordinary lines.
    for (const HTTP_HEADER& line : lines_to_write(h))
        if (line.send == 1 && iequals(line.name, name)) return true;
    return false;
}

void append_framing(std::string& out, const HEADER& h) {
    if (h.chunked) {
        // The received codings are written again when they end in a single chunked, as in "gzip,
        // chunked". If the record is chunked without them, plain "chunked" is written.
        std::string codings = chunked_last(h.transfer_encoding) ? h.transfer_encoding : "chunked";
        append_line(out, "Transfer-Encoding", codings);
    } else if (h.flags & HDR_CONTENT_LENGTH) {
        append_line(out, "Content-Length", std::to_string(h.content_length));
    }
}

// Response fields come after the ordinary lines in a fixed order. The function may set
// ctx.keepalive_client to 0, and header_send_filebuf copies that back to the connection.
void append_response_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    append_field(out, h, "Cache-Control", h.cache_control);
    append_field(out, h, "Expires", h.expires);
    append_field(out, h, "Last-Modified", h.last_modified);
    append_field(out, h, "Location", h.location);
    append_challenges(out, h.www_authenticate);
    append_field(out, h, "Proxy-Authenticate", h.proxy_authenticate);
    append_field(out, h, "Content-Encoding", h.content_encoding);
    append_field(out, h, "Accept-Encoding", h.accept_encoding);
    append_if_set(out, "Via", h.via);
    // Only final responses (code 200 and up) get a Date, and only when none is passed on.
    if (h.code >= 200 && !has_line(h, "Date")) append_line(out, "Date", http_date_format(time(nullptr)));
    if (!ctx.upgrade.empty() && h.code == 101) {
        // The connection now belongs to the switched protocol.
        append_line(out, "Upgrade", ctx.upgrade);
        append_line(out, "Connection", "upgrade");
        ctx.keepalive_client = 0;
    } else {
        // A body that ends with the close ends the connection with it.
        if (!(h.flags & HDR_CONTENT_LENGTH) && !h.chunked && !ctx.bodyless) ctx.keepalive_client = 0;
        const char* state = ctx.keepalive_client > 0 ? "keep-alive" : "close";
        append_line(out, "Connection", state);
        // Older clients of a proxy read only this one; it never replaces Connection.
        if (ctx.request_type != HT_ORIGIN && !ctx.client_ssl_inspected)
            append_line(out, "Proxy-Connection", state);
    }
    if (!ctx.client_ssl_inspected) append_if_set(out, "X-Cache", h.x_cache);
    append_if_set(out, "Age", h.age);
    append_if_set(out, "Warning", h.warning);
    // Tied to the WWW-Authenticate slot; challenge lines kept as ordinary lines do not trigger it.
    if (!h.www_authenticate.empty())
        append_line(out, "Proxy-support", "Session-Based-Authentication");
}

// Returns false only when the host holds CR, LF or NUL, in which case the head is not written. The
// port is left out of Host when it is the scheme's default (never for CONNECT) or the client
// connection is TLS-inspected.
bool append_request_fields(std::string& out, const HEADER& h, HeaderSendContext& ctx) {
    append_field(out, h, "Authorization", h.authorization);
    append_field(out, h, "If-Modified-Since", h.if_modified_since);
    append_field(out, h, "Referer", h.referer);
    append_field(out, h, "User-Agent", h.user_agent);
    append_field(out, h, "Range", h.range);
    append_field(out, h, "Accept-Encoding", h.accept_encoding);
    append_field(out, h, "Content-Encoding", h.content_encoding);
    if (has_line_breaker(h.host)) return false;
    bool default_port =
        h.type != HT_CONNECT && static_cast<int>(h.port) == protocol_port(h.proto);
    if (default_port || ctx.client_ssl_inspected)
        append_line(out, "Host", h.host);
    else
        append_line(out, "Host", h.host + ":" + std::to_string(h.port));
    // An upgrade request says so in Connection instead of keep-alive or close. CONNECT never
    // carries one.
    if (!ctx.upgrade.empty() && h.type != HT_CONNECT) {
        append_line(out, "Upgrade", ctx.upgrade);
        append_line(out, "Connection", "upgrade");
    } else {
        append_line(out, "Connection", ctx.keepalive_server > 0 ? "keep-alive" : "close");
    }
    append_field(out, h, "X-Forwarded-For", h.x_forwarded_for);
    append_if_set(out, "Via", h.via);
    append_field(out, h, "Encapsulated", h.encapsulated);
    return true;
}

}  // namespace

// The head is built apart from out, so out is left unchanged when the function returns false.
// Every mode writes the ordinary lines, Content-Type and framing in that order. The two request
// modes then add request fields, and the two client modes add response fields.
bool header_build(std::string& out, const HEADER& h, HeaderSendContext& ctx, int mode) {
    std::string head = build_first_line(h, mode);
    // The first line always ends in CRLF, so only its own line end is excluded from the check.
    if (has_line_breaker(std::string_view(head).substr(0, head.size() - 2))) {
        putlog(QLOG_ERROR | QLOG_HEADER, "refused to write a first line with control characters");
        return false;
    }
    append_header_lines(head, h, ctx);
    append_field(head, h, "Content-Type", h.content_type);
    append_framing(head, h);

    if (mode == HS_ORIGIN || mode == HS_PROXY) {
        if (mode == HS_PROXY) {
            append_line(head, "Proxy-Connection", "keep-alive");
            // A credential set on the connection replaces the one the client sent.
            const std::string& auth = !ctx.forward_authorization.empty()
                                          ? ctx.forward_authorization
                                          : h.proxy_authorization;
            append_if_set(head, "Proxy-Authorization", auth);
        }
        // Cache directives are end-to-end: every hop passes them on.
        append_field(head, h, "Cache-Control", h.cache_control);
        if (!append_request_fields(head, h, ctx)) {
            putlog(QLOG_ERROR | QLOG_HEADER, "refused to write a Host with control characters");
            return false;
        }
    } else if (mode == HS_CLIENT || mode == HS_CLIENT_ALT) {
        append_response_fields(head, h, ctx);
    }
    head += "\r\n";
    out += head;
    return true;
}

// Reads the raw head: everything after the second space of the first line, trimmed. "HTTP/1.1 103
// Early Hints" gives "Early Hints", and a line with fewer than two spaces gives an empty view. The
// view points into h.raw.
std::string_view status_reason(const HEADER& h) {
    std::string_view line = std::string_view(h.raw).substr(0, h.raw.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find(' ');
    if (first == std::string_view::npos) return {};
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return trim_blanks(line.substr(second + 1));
}

// Built from h.headers directly, ignoring HDR_FILTERED and every slot: only send-1 lines except
// Content-Length, behind a HTTP/1.1 status line.
std::string interim_head_text(const HEADER& h) {
    std::string_view reason = status_reason(h);
    std::string out = "HTTP/1.1 " + std::to_string(h.code) + " ";
    if (!reason.empty() && !has_control(reason)) out.append(reason);
    out += "\r\n";
    for (const HTTP_HEADER& line : h.headers)
        if (line.send == 1 && !iequals(line.name, "Content-Length")) append_line(out, line.name, line.value);
    out += "\r\n";
    return out;
}

std::string forwarded_node(std::string_view address) {
    std::string_view bare = host_unbracket(address);
    // A ':' left after host_unbracket is written as a quoted bracketed literal, such as
    // "\"[2001:db8::1]\"". Anything without a ':' is written bare.
    if (bare.find(':') == std::string_view::npos) return std::string(bare);
    return "\"[" + std::string(bare) + "]\"";
}

// The element goes to the received lines and, once filtering has run, to the filtered ones too.
// With keep false, earlier Forwarded lines are removed first. proto is written without quotes.
void forwarded_header_add(HEADER& request, std::string_view client, std::string_view proto, bool keep) {
    const std::string element = "for=" + forwarded_node(client) + ";proto=" + std::string(proto);
    for (auto* lines : {&request.headers, &request.filtered_headers}) {
        if (lines == &request.filtered_headers && !(request.flags & HDR_FILTERED)) continue;
        if (!keep) std::erase_if(*lines, [](const HTTP_HEADER& line) { return iequals(line.name, "Forwarded"); });
        lines->push_back(HTTP_HEADER{1, "Forwarded", element});
    }
}

void via_header_update(HEADER& message, std::string_view host) {
    // The record's version gives the received protocol: 2 is 1.1, 1 is 1.0, and any other value is
    // 0.9.
    const char* received = message.version == 2 ? "1.1" : message.version == 1 ? "1.0" : "0.9";
    std::string entry = std::string(received) + " " + std::string(host) + " (Quillrook/" + version_string() + ")";
    std::string via = message.via.empty() ? entry : message.via + ", " + entry;
    // The new entry goes at the end, so truncation cuts it before any earlier hop's entry.
    if (via.size() > HEADER_VALUE_UPDATE_MAX) via.resize(HEADER_VALUE_UPDATE_MAX);
    message.via = std::move(via);
}

namespace {

// The received-by part of one Via entry ("1.1 host:port (comment)").
std::string_view via_received_by(std::string_view entry) {
    // The second blank-separated word of the entry. "1.1 proxy:8080 (x)" gives "proxy:8080".
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t at = 0;
    while (at < entry.size() && blank(entry[at])) ++at;
    while (at < entry.size() && !blank(entry[at])) ++at;  // the protocol
    while (at < entry.size() && blank(entry[at])) ++at;
    size_t end = at;
    while (end < entry.size() && !blank(entry[end])) ++end;
    return entry.substr(at, end - at);
}

}  // namespace

bool via_lists_host(std::string_view via, std::string_view host) {
    if (host.empty()) return false;
    int depth = 0;
    size_t start = 0;
    // The loop runs one step past the end with a virtual ',' so the last entry is checked. Commas
    // inside parentheses belong to comments and do not split entries, and a ')' at depth 0 is
    // ignored.
    for (size_t i = 0; i <= via.size(); ++i) {
        const char c = i < via.size() ? via[i] : ',';
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c != ',' || depth > 0) continue;
        // The match is exact apart from case, so "proxy" does not match "proxy:8080".
        if (iequals(via_received_by(via.substr(start, i - start)), host)) return true;
        start = i + 1;
    }
    return false;
}

void xcache_header_update(HEADER& response, bool miss) {
    // The entry is "HIT" or "MISS" with the proxy's name and version_string(), appended after
    // earlier entries and cut to HEADER_VALUE_UPDATE_MAX.
    std::string entry = std::string(miss ? "MISS" : "HIT") + " from Quillrook " + version_string();
    std::string value = response.x_cache.empty() ? entry : response.x_cache + ", " + entry;
    if (value.size() > HEADER_VALUE_UPDATE_MAX) value.resize(HEADER_VALUE_UPDATE_MAX);
    response.x_cache = std::move(value);
}

// Replaces any If-Modified-Since slot value with the date in IMF-fixdate form.
void conditional_header(HEADER& h, time_t modified) { h.if_modified_since = http_date_format(modified); }

std::unique_ptr<HEADER> auth_header(bool www, bool negotiate, std::string_view realm) {
    auto h = header_new();
    h->type = HT_RESPONSE;
    // www selects 401 with WWW-Authenticate lines, otherwise 407 with Proxy-Authenticate. A zero
    // length frames the empty body.
    h->code = www ? 401 : 407;
    h->flags |= HDR_CONTENT_LENGTH;
    h->content_length = 0;
    const char* name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    // Negotiate and NTLM come before Basic, in that order. The lines are ordinary (send 1), not
    // slots.
    if (negotiate) {
        h->headers.push_back({1, name, "Negotiate"});
        h->headers.push_back({1, name, "NTLM"});
    }
    // The realm comes from the configuration; keep it inside its quotes.
    std::string quoted;
    // Controls are dropped, and '"' and '\\' are escaped, so the realm a"b becomes realm="a\"b".
    for (char c : realm) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    h->headers.push_back({1, name, "Basic realm=\"" + quoted + "\""});
    // The challenges are ordinary lines and the WWW-Authenticate slot stays empty, so
    // append_response_fields would not add Proxy-support. It is added here as a line.
    h->headers.push_back({1, "Proxy-support", "Session-Based-Authentication"});
    return h;
}

namespace {
// Every line is used, whatever its send value. The name is cut to VARIABLE_NAME_MAX bytes and
// lower-cased, then passed with prefix, "[" and "]" as parts to variable_set_parts. The name
// buffer is reused across lines.
void header_variables_into(VariableMap& variables, VariableSpares* spares, std::string_view prefix,
                           const std::vector<HTTP_HEADER>& lines) {
    std::string name;
    for (const HTTP_HEADER& line : lines) {
        name.assign(line.name, 0, VARIABLE_NAME_MAX);
        string_tolower(name);
        variable_set_parts(variables, spares, line.value, prefix, std::string_view("["), name,
                           std::string_view("]"));
    }
}
}  // namespace

void header_variables(VariableMap& variables, std::string_view prefix, const std::vector<HTTP_HEADER>& lines) {
    // Without spares, as for a variable map not tied to a connection.
    header_variables_into(variables, nullptr, prefix, lines);
}

// Only the connection state is copied here. cookie_filter and upgrade keep their defaults until a
// caller sets them. With no request yet, request_type is taken as HT_ABSOLUTE.
HeaderSendContext header_send_context(const CONNECTION_T& conn) {
    HeaderSendContext ctx;
    ctx.keepalive_client = conn.keepalive_client;
    ctx.keepalive_server = conn.keepalive_server;
    ctx.client_ssl_inspected = (conn.conn_flags & CF_SECURED) != 0;
    ctx.request_type = conn.request != nullptr ? conn.request->type : HT_ABSOLUTE;
    ctx.forward_authorization = conn.forward_authorization;
    return ctx;
}

bool header_send_filebuf(Filebuf* fb, const HEADER& h, CONNECTION_T* conn, int mode,
                         const CookieFilter& cookies) {
    HeaderSendContext ctx = header_send_context(*conn);
    ctx.cookie_filter = cookies;
    std::string head;
    if (!header_build(head, h, ctx, mode)) return false;
    // append_response_fields may have cleared keepalive_client, so the connection takes the
    // context's final value. fb receives the head only when building succeeded.
    conn->keepalive_client = ctx.keepalive_client;
    fb->Add(head);
    return true;
}

void header_variables(CONNECTION_T* conn, std::string_view prefix,
                      const std::vector<HTTP_HEADER>& lines) {
    header_variables_into(conn->variables, &conn->spare_variables, prefix, lines);
}

// ---- HTTP dates ----

namespace {

// Weekday tables are used only to check membership, so their order does not matter. kMonths must
// run January to December, because its index becomes tm_mon.
const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
bool one_of(std::string_view word, const char* const (&names)[N]) {
    // Exact and case-sensitive: "sun" is not a weekday.
    for (const char* name : names)
        if (word == name) return true;
    return false;
}

// Exactly n digits.
bool fixed_digits(std::string_view s, size_t n, int& out) {
    // out is set to 0 first and may hold a partial number when a non-digit refuses the text.
    if (s.size() != n) return false;
    out = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        out = out * 10 + (ch - '0');
    }
    return true;
}

int month_number(std::string_view word) {
    for (int i = 0; i < 12; ++i)
        if (word == kMonths[i]) return i;
    return -1;
}

// "HH:MM:SS", two digits each.
bool clock_parse(std::string_view s, struct tm& tm) {
    // Seconds up to 60 leave room for a leap second. Hours and minutes are checked against 24 and
    // 60 after the digits are read.
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && fixed_digits(s.substr(0, 2), 2, tm.tm_hour) &&
           fixed_digits(s.substr(3, 2), 2, tm.tm_min) && fixed_digits(s.substr(6, 2), 2, tm.tm_sec) &&
           tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

time_t date_of(const struct tm& parts) {
    // An unknown month (-1) or a day outside 1..31 is refused. timegm reads the fields as UTC and
    // normalises the rest, so 31 Feb becomes a day in March.
    if (parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_mon < 0) return -1;
    struct tm tm = parts;
    return timegm(&tm);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
time_t imf_fixdate(std::string_view s) {
    struct tm tm {};
    // Fixed positions for the 29-byte form: weekday at 0, ", " at 3, day at 5, month at 8, year at
    // 12, clock at 17 and " GMT" at 25. The weekday must be a name but is not checked against the
    // date.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s.substr(25) != " GMT" || !one_of(s.substr(0, 3), kWeekdays))
        return -1;
    int year = 0;
    if (!fixed_digits(s.substr(5, 2), 2, tm.tm_mday) || !fixed_digits(s.substr(12, 4), 4, year) ||
        !clock_parse(s.substr(17, 8), tm))
        return -1;
    tm.tm_mon = month_number(s.substr(8, 3));
    tm.tm_year = year - 1900;
    return date_of(tm);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years
// ahead is in the past century.
time_t rfc850_date(std::string_view s) {
    // The long weekday runs up to ", ". What follows must be exactly 22 bytes, as in "06-Nov-94
    // 08:49:37 GMT".
    const size_t comma = s.find(", ");
    if (comma == std::string_view::npos || !one_of(s.substr(0, comma), kLongWeekdays)) return -1;
    s.remove_prefix(comma + 2);
    struct tm tm {};
    int year = 0;
    if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT" ||
        !fixed_digits(s.substr(0, 2), 2, tm.tm_mday) || !fixed_digits(s.substr(7, 2), 2, year) ||
        !clock_parse(s.substr(10, 8), tm))
        return -1;
    time_t now = time(nullptr);
    struct tm today {};
    gmtime_r(&now, &today);
    // For example, "94" first becomes 2094, then 1994 whenever 2094 is more than 50 years past the
    // current UTC year.
    year += 2000;
    if (year > today.tm_year + 1900 + 50) year -= 100;
    tm.tm_mon = month_number(s.substr(3, 3));
    tm.tm_year = year - 1900;
    return date_of(tm);
}

// "Sun Nov  6 08:49:37 1994"
time_t asctime_date(std::string_view s) {
    struct tm tm {};
    int year = 0;
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
        !one_of(s.substr(0, 3), kWeekdays) || !clock_parse(s.substr(11, 8), tm) ||
        !fixed_digits(s.substr(20, 4), 4, year))
        return -1;
    std::string_view day = s.substr(8, 2);
    // asctime pads a one-digit day with a space, so " 6" and "06" both give 6.
    if (day[0] == ' ') {
        if (!fixed_digits(day.substr(1), 1, tm.tm_mday)) return -1;
    } else if (!fixed_digits(day, 2, tm.tm_mday)) {
        return -1;
    }
    tm.tm_mon = month_number(s.substr(4, 3));
    tm.tm_year = year - 1900;
    return date_of(tm);
}

}  // namespace

time_t http_date_parse(std::string_view text) {
    // The three forms are tried in this order after trimming blanks. -1 means none of them
    // matched.
    text = trim_blanks(text);
    for (time_t (*form)(std::string_view) : {imf_fixdate, rfc850_date, asctime_date})
        if (const time_t t = form(text); t != -1) return t;
    return -1;
}

std::string http_date_format(time_t t) {
    struct tm tm {};
    // The time is broken down in UTC and formatted in the same 29-byte form that imf_fixdate
    // reads. %T is %H:%M:%S.
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
    return text;
}
