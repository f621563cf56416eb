// IP addresses of either family: address literals (bare, or in brackets as
// URLs and Host lines write IPv6 ones), their text forms, prefixes and the
// socket addresses built from them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IpAddress {
    int family = AF_INET;              // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};   // network order; IPv4 in the first 4

    bool v6() const { return family == AF_INET6; }
    bool operator==(const IpAddress&) const = default;
};

// "192.0.2.1", "2001:db8::1" or "[2001:db8::1]" (dotted quads only, no
// zone); nullopt for anything else.
std::optional<IpAddress> ip_parse(std::string_view text);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// carries; any other address unchanged.
IpAddress ip_unmapped(const IpAddress& a);
// 0.0.0.0 or :: (or ::ffff:0.0.0.0), which a connection takes for this
// host itself.
bool ip_unspecified(const IpAddress& a);
// The 128-bit form used to compare addresses of both families: IPv4
// addresses as their mapped IPv6 form.
std::array<uint8_t, 16> ip_wide(const IpAddress& a);
// "192.0.2.1", "2001:db8::1" (the shortest form).
std::string ip_text(const IpAddress& a);
// The form of a host in a URL or Host line: IPv6 in brackets.
std::string ip_host_text(const IpAddress& a);

// A host as URLs and headers carry it with the brackets of an IPv6 literal
// taken off ("[::1]" -> "::1"); other hosts unchanged.
std::string_view host_unbracket(std::string_view host);
// Splits an authority "host[:port]" or "[v6][:port]" into host (brackets
// kept) and port digits (empty when absent). False when a bracket is not
// closed or something other than ":port" follows it.
bool authority_split(std::string_view authority, std::string_view& host, std::string_view& port);
// A bracketed host in its canonical form ("[2001:DB8:0::1]" ->
// "[2001:db8::1]"), an IPv4-mapped one as the dotted IPv4 address it
// carries ("[::ffff:7f00:1]" -> "127.0.0.1"); nullopt when the brackets do
// not hold an IPv6 address.
std::optional<std::string> bracketed_host_canonical(std::string_view host);

// Fills *out with the socket address of a:port; returns its length.
socklen_t ip_sockaddr(const IpAddress& a, int port, sockaddr_storage* out);
// The address of a socket address of either family; nullopt for others.
std::optional<IpAddress> ip_from_sockaddr(const sockaddr* sa);

// "address", "address/bits", or "low-high" of one family: a closed range
// over ip_wide. IPv4 forms match IPv4-mapped addresses too.
struct IpSpan {
    std::array<uint8_t, 16> low{}, high{};
    bool has(const IpAddress& a) const;
};
// nullopt when the text is none of the forms above.
std::optional<IpSpan> ip_span_parse(std::string_view text);
