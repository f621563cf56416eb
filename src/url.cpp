// URL records (see url.h).
#include "url.h"

#include <cstdint>
#include <cstdio>

#include "escape.h"
#include "ipaddr.h"
#include "misc.h"

namespace {

// Five digits at most keeps value within int before the range test. "65536" passes the length test
// and fails at 65535. An empty text fails, so "host:" is refused by the caller.
bool parse_port(std::string_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// "user:password" before the '@': both parts non-empty and within the limit.
bool parse_credentials(std::string_view text, URL& url) {
    // The first ':' splits the text, so a password may contain ':' while a user cannot.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view user = text.substr(0, colon), password = text.substr(colon + 1);
    if (user.empty() || password.empty()) return false;
    if (user.size() > URL_CREDENTIAL_MAX || password.size() > URL_CREDENTIAL_MAX) return false;
    url.user = std::string(user);
    url.password = std::string(password);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Whether appending `c` would turn a stray '%' already in `out` into an
// escape ("%4" + "1"), which a second pass would decode to something else.
bool completes_escape(std::string_view out, char c) {
    if (hex_digit(c) < 0 || out.empty()) return false;
    if (out.back() == '%') return true;
    // Also true when out ends in '%' and one hex digit: for "%4%31" the '1' is left encoded and
    // the result stays "%4%31".
    return out.size() >= 2 && out[out.size() - 2] == '%' && hex_digit(out.back()) >= 0;
}

// Decodes "%XX" where XX names an unreserved character; these mean the
// same encoded or not. Decoding others would change the path's meaning.
std::string decode_unreserved(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        // i + 2 < size requires both digits to be present; a '%' among the last two characters is
        // copied as it is.
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_digit(path[i + 1]), low = hex_digit(path[i + 2]);
            char decoded = static_cast<char>(high * 16 + low);
            if (high >= 0 && low >= 0 && unreserved(decoded) && !completes_escape(out, decoded)) {
                out += decoded;
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

std::string merge_slashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // Only the first '/' of each run is kept: "//a///b" becomes "/a/b".
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

// RFC 3986 section 5.2.4 on a path that starts with '/'.
std::string remove_dot_segments(std::string_view in) {
    // Erases the last '/' and what follows it from out. With no '/' out becomes empty, so a ".."
    // above the root removes nothing more.
    auto drop_last_segment = [](std::string& out) {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    std::string out;
    // Each pass moves one segment from in to out or drops one. For "/a/b/../c", "/a" and "/b" are
    // added, then "/../c" becomes "/c" while "/b" is dropped, giving "/a/c".
    while (!in.empty()) {
        if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment(out);
        } else if (in == "/..") {
            in = "/";
            drop_last_segment(out);
        } else {
            // Any other segment, such as "/..x", goes to out whole with its leading '/'; searching
            // from 1 skips that slash.
            const size_t end = in.find('/', 1);
            out += in.substr(0, end);
            in.remove_prefix(end == std::string_view::npos ? in.size() : end);
        }
    }
    return out;
}

// One part of a numeric IPv4 host: decimal, octal after a leading 0, or
// hexadecimal after 0x, as inet_aton reads it.
std::optional<uint64_t> ipv4_part(std::string_view part) {
    int base = 10;
    // "0x" alone is too short for hex and reads as octal "x", which fails. "0" alone stays decimal
    // 0, and "08" fails because 8 is no octal digit.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
        int digit = hex_digit(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after every digit, so the running value never grows past 32 bits.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return value;
}

// The address of a host made of one to four numeric parts, the last one
// filling the bytes the others leave.
std::optional<uint32_t> ipv4_number(std::string_view host) {
    StringArray parts;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        // Empty parts, as from "1..2" or a trailing dot, are kept and then fail in ipv4_part.
        parts.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 4) return std::nullopt;
    uint64_t address = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::optional<uint64_t> value = ipv4_part(parts[i]);
        if (!value) return std::nullopt;
        const bool last = i + 1 == parts.size();
        // Each part before the last takes one byte, placed from the top; the last fills the
        // remaining 4 - i bytes. For "127.1", 127 goes to bits 24 and up and 1 may use 24 bits,
        // giving 0x7f000001. "2130706433" alone may use all 32 bits.
        const unsigned bits = last ? 8u * static_cast<unsigned>(4 - i) : 8u;
        if (*value >> bits) return std::nullopt;
        address |= last ? *value : *value << (8u * (3 - i));
    }
    return static_cast<uint32_t>(address);
}

}  // namespace

std::optional<URL> url_parse(std::string_view text) {
    size_t colon = text.find(':');
    // At least two characters must follow the ':'. The next three are then skipped unchecked as
    // "://".
    if (colon == std::string_view::npos || text.size() - colon - 1 < 2) return std::nullopt;
    URL url;
    url.proto = std::string(text.substr(0, colon));
    string_tolower(url.proto);
    std::string_view rest = text.substr(std::min(colon + 3, text.size()));

    size_t slash = rest.find('/');
    size_t at = rest.find('@');
    // An '@' counts as credentials only before the first '/', so one in the path leaves the
    // authority alone.
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
        if (!parse_credentials(rest.substr(0, at), url)) return std::nullopt;
        rest = rest.substr(at + 1);
        slash = rest.find('/');
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    std::string_view port;
    if (!authority_split(authority, authority, port)) return std::nullopt;
    // A port is parsed when the split gave one or shortened the authority. "host:" therefore
    // reaches parse_port with an empty text, and the URL is refused.
    if (!port.empty() || authority.size() < rest.substr(0, slash).size()) {
        if (!parse_port(port, url.port)) return std::nullopt;
    } else {
        url.port = protocol_port(url.proto);
    }
    // The path keeps its query; url_path_fix drops the fragment and every character below '!'.
    url.file = path.empty() ? std::string("/") : url_path_fix(path);
    if (url.file.empty()) url.file = "/";
    // A second '@' would make the printed URL read differently.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (authority.starts_with('[')) {
        // A bracketed host is stored as bracketed_host_canonical writes it, without the stripping
        // and lower-casing applied below.
        std::optional<std::string> literal = bracketed_host_canonical(authority);
        if (!literal) return std::nullopt;
        url.host = std::move(*literal);
        return url;
    }
    url.host = std::string(authority);
    url_strip(url.host);
    // A bracket outside a literal would print as a broken literal.
    if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    string_tolower(url.host);
    return url;
}

std::string url_create(const URL& url) {
    return url.proto + "://" + url.host + ":" + std::to_string(url.port) + url.file;
}

bool urlcmp(const URL& a, const URL& b) {
    // A user or password missing on either side is not compared, so a URL without credentials
    // equals one with them.
    if (a.user && b.user && *a.user != *b.user) return false;
    if (a.password && b.password && *a.password != *b.password) return false;
    return a.port == b.port && iequals(a.proto, b.proto) && iequals(a.host, b.host) &&
           a.file == b.file;
}

void url_strip(std::string& s) {
    // The cast makes bytes from 0x80 up compare as large, so they stay; space and control
    // characters are removed.
    std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < '!'; });
}

std::string url_path_fix(std::string_view path) {
    std::string fixed(path.substr(0, path.find('#')));
    url_strip(fixed);
    return fixed;
}

int protocol_port(std::string_view proto) {
    if (iequals(proto, "http")) return 80;
    if (iequals(proto, "ftp")) return 21;
    return 0;
}

std::string path_to_url(std::string_view path, std::string_view origin) {
    // The first link is the root. prefix then grows one segment at a time ("/a/", "/a/b/"), and
    // each link target is prefix as url_path_encode writes it, HTML-escaped for the attribute.
    std::string html = "<a href=\"" + html_escape(origin) + "/\">/</a>";
    std::string prefix = "/";
    for (const std::string& segment : string_break(path, '/')) {
        prefix += segment + "/";
        html += "<a href=\"" + html_escape(std::string(origin) + url_path_encode(prefix)) + "\">" +
                html_escape(segment) + "/</a>";
    }
    return html;
}

std::string resolve_path(std::string_view path) {
    StringArray kept;
    for (const std::string& segment : string_break(path, '/')) {
        if (segment == ".") continue;
        // A ".." at the root is dropped, so the result cannot climb above "/".
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string out = "/" + array_merge(kept, '/');
    // A trailing '/' of the input is kept unless out already ends with one, as "/" does when
    // nothing is kept.
    if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
    return out;
}

std::string url_path_normalise(std::string_view file) {
    if (!file.starts_with('/')) return std::string(file);
    const size_t query = file.find('?');
    std::string_view path = file.substr(0, query);
    // The order matters. Decoding first turns "%2E%2E" into ".." so that it gets removed. Merging
    // first makes "/a//../b" give "/b"; unmerged, the ".." would remove only the empty segment
    // between the slashes, leaving "/a/b".
    std::string out = remove_dot_segments(merge_slashes(decode_unreserved(path)));
    // The query is appended exactly as it came, escapes included.
    if (query != std::string_view::npos) out += file.substr(query);
    return out;
}

std::string url_host_normalise(std::string_view host) {
    // Brackets that bracketed_host_canonical rejects leave the host unchanged.
    if (host.starts_with('[')) return bracketed_host_canonical(host).value_or(std::string(host));
    std::optional<uint32_t> address = ipv4_number(host);
    if (!address) return std::string(host);
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((*address >> shift) & 0xff);
        if (shift) text += '.';
    }
    return text;
}
