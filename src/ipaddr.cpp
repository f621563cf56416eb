// IP addresses of either family: literals, text forms, prefixes, sockets.
#include "ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address: ten zero bytes, then two 0xff.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const IpAddress& a) { return a.v6() && memcmp(a.bytes.data(), kMappedPrefix, 12) == 0; }

// Prefix length digits: 0..max.
std::optional<int> prefix_bits(std::string_view digits, int max) {
    // One to three digits, so the sum cannot overflow. Leading zeros pass ("032" is 32), and
    // anything above max, such as 33 for IPv4, is refused.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int bits = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits > max) return std::nullopt;
    return bits;
}

}  // namespace

std::optional<IpAddress> ip_parse(std::string_view text) {
    // Brackets come off only as a pair. What they held must contain a colon, so a bracketed IPv4
    // address is refused.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        if (text.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]"
    }
    // Text of INET6_ADDRSTRLEN or more is longer than any literal and is refused before copying;
    // the copy gives inet_pton a terminated string.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    IpAddress a;
    // A colon picks the family. inet_pton fills 4 or 16 bytes, and the rest of bytes stays zero.
    if (copy.find(':') == std::string::npos) {
        a.family = AF_INET;
        if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
    } else {
        a.family = AF_INET6;
        if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
    }
    return a;
}

IpAddress ip_unmapped(const IpAddress& a) {
    if (!is_mapped(a)) return a;
    IpAddress v4;
    v4.family = AF_INET;
    memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
}

bool ip_unspecified(const IpAddress& a) {
    const IpAddress plain = ip_unmapped(a);
    // Only the family's bytes count: 4 for IPv4, 16 for IPv6.
    const long size = plain.v6() ? 16 : 4;
    return std::all_of(plain.bytes.begin(), plain.bytes.begin() + size, [](uint8_t b) { return b == 0; });
}

std::array<uint8_t, 16> ip_wide(const IpAddress& a) {
    if (a.v6()) return a.bytes;
    std::array<uint8_t, 16> wide{};
    memcpy(wide.data(), kMappedPrefix, 12);
    memcpy(wide.data() + 12, a.bytes.data(), 4);
    return wide;
}

std::string ip_text(const IpAddress& a) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(a.family, a.bytes.data(), text, sizeof text);
    return text;
}

std::string ip_host_text(const IpAddress& a) { return a.v6() ? "[" + ip_text(a) + "]" : ip_text(a); }

std::string_view host_unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool authority_split(std::string_view authority, std::string_view& host, std::string_view& port) {
    port = {};
    // A bracketed host keeps its brackets and must be followed by nothing or by ':'. An
    // unbracketed one splits at its first colon, so "example:80" gives host "example" and port
    // "80". The port text is passed on as it is.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        port = rest.substr(1);
        return true;
    }
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    return true;
}

std::optional<std::string> bracketed_host_canonical(std::string_view host) {
    if (!host.starts_with('[')) return std::nullopt;
    std::optional<IpAddress> a = ip_parse(host);
    // ip_parse already refuses bracketed text without a colon; the v6 test keeps only IPv6
    // results.
    if (!a || !a->v6()) return std::nullopt;
    // A mapped literal reaches the IPv4 host: rules must see that host.
    return ip_host_text(ip_unmapped(*a));
}

socklen_t ip_sockaddr(const IpAddress& a, int port, sockaddr_storage* out) {
    // Zeroing first leaves the flow and scope fields at 0. The port is cut to 16 bits and put in
    // network order.
    memset(out, 0, sizeof *out);
    if (a.v6()) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(&s6->sin6_addr, a.bytes.data(), 16);
        return sizeof *s6;
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&s4->sin_addr, a.bytes.data(), 4);
    return sizeof *s4;
}

std::optional<IpAddress> ip_from_sockaddr(const sockaddr* sa) {
    IpAddress a;
    // Only the family's own address bytes are read, so sa must point to a structure at least as
    // large as that family's.
    if (sa->sa_family == AF_INET) {
        a.family = AF_INET;
        memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        a.family = AF_INET6;
        memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return a;
}

// std::array compares byte by byte from the first, which for network-order bytes is numeric order;
// IPv4 addresses compare in their mapped form.
bool IpSpan::has(const IpAddress& a) const {
    const std::array<uint8_t, 16> wide = ip_wide(a);
    return low <= wide && wide <= high;
}

std::optional<IpSpan> ip_span_parse(std::string_view text) {
    IpSpan span;
    const size_t dash = text.find('-');
    // A dash gives a range within one family. The ends are not sorted, so a low end above the high
    // end matches no address.
    if (dash != std::string_view::npos) {
        std::optional<IpAddress> low = ip_parse(text.substr(0, dash));
        std::optional<IpAddress> high = ip_parse(text.substr(dash + 1));
        if (!low || !high || low->family != high->family) return std::nullopt;
        span.low = ip_wide(*low);
        span.high = ip_wide(*high);
        return span;
    }
    const size_t slash = text.find('/');
    // Without a slash, substr takes the whole text, and the address alone becomes a one-address
    // span.
    std::optional<IpAddress> base = ip_parse(text.substr(0, slash));
    if (!base) return std::nullopt;
    int bits = base->v6() ? 128 : 32;
    if (slash != std::string_view::npos) {
        std::optional<int> given = prefix_bits(text.substr(slash + 1), bits);
        if (!given) return std::nullopt;
        bits = *given;
    }
    if (!base->v6()) bits += 96;  // the prefix within the mapped form
    span.low = span.high = ip_wide(*base);
    for (int i = bits; i < 128; ++i) {
        const uint8_t bit = static_cast<uint8_t>(0x80u >> (i % 8));
        span.low[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~bit);
        span.high[static_cast<size_t>(i / 8)] |= bit;
    }
    return span;
}
