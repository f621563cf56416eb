// Endpoints: listening sockets, accepting clients, closing client
// connections, outgoing connections and the process-wide DNS cache.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipaddr.h"

struct CONNECTION_T;
class Socket;

constexpr int MAX_LISTEN_SLOTS = 20;

void net_init();
int net_listen(int port, const char* address);
// The same, with the reason of a failure (the system's text) in *reason.
int net_listen(int port, const char* address, std::string* reason);
// Listening sockets open now.
int net_listen_count();
// Whether one of the listening sockets is on this port.
bool net_listening_on_port(int port);
// One listening endpoint as the command line or configuration names it
// (an empty address: all IPv4 addresses).
struct ListenEndpoint {
    int port = 0;
    std::string address;
    bool operator==(const ListenEndpoint&) const = default;
};
// The endpoints listened on now.
std::vector<ListenEndpoint> net_listening();
// "0.0.0.0", "192.0.2.1", "[::]" for messages that add ":port".
std::string listen_shown(const char* address);
// Stops listening on one endpoint; false when it was not open.
bool net_listen_close(const ListenEndpoint& endpoint);
// The addresses the listening sockets are bound to (0.0.0.0 or :: for one
// bound to all of its family), once each.
std::vector<IpAddress> net_listen_addresses();
void net_listen_closeall();
// A client the listeners accepted: its socket, the listener's port and
// both addresses as text. The connection record is made from it by the
// workers (connection_accepted in process.h).
struct AcceptedClient {
    std::unique_ptr<Socket> socket;
    int port = 0;
    std::string ip, interface;
};
// Waits for a client on the listeners (timeout_s < 0: no time-out); none
// after a time-out, a change of the listener table or a failed accept.
std::optional<AcceptedClient> net_accept(int timeout_s);
int net_get_error(int fd, const char* where, int line);
// Pending error on a socket without logging it; 0 when none.
int socket_error(int fd);

// ---- outgoing connections ------------------------------------------------

// Results of net_connect besides a descriptor.
enum : int {
    NET_CONNECT_BAD_ARGS = -1,
    NET_CONNECT_FAILED = -2,
    NET_CONNECT_NO_DNS = -3,
    // -4 is taken by a next hop that refused the credentials
    NET_CONNECT_UNSPECIFIED = -5,
};

// A blocking, close-on-exec TCP descriptor connected to host:port from the
// local address (none = any), waiting at most timeout_s seconds for the
// connection (-1 = no limit); otherwise one of the results above. Every
// failure drops the name from the DNS cache. A name with several addresses
// is tried in the resolver's order, the families taking turns; when one
// attempt has not connected after HAPPY_EYEBALLS_DELAY_MS the next starts
// beside it (RFC 8305), and a refused attempt starts the next at once.
int net_connect(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s);
int net_connect(const char* host, int port, int timeout_s);
int net_connect(const char* host, int port);
// net_connect to the destination a client named: an unspecified address of
// the name (0.0.0.0, ::) is never tried, since the kernel takes it for this
// host itself; NET_CONNECT_UNSPECIFIED when the name has no other.
int net_connect_destination(const char* host, int port, const std::optional<IpAddress>& local, int timeout_s);

constexpr int HAPPY_EYEBALLS_DELAY_MS = 250;

// ---- name resolution -------------------------------------------------------

// The addresses of a name (AAAA and A), in the resolver's order; never empty.
// A host may be an IPv6 literal in brackets ("[::1]").
struct HOSTENT {
    std::vector<IpAddress> addresses;
    const IpAddress& first() const { return addresses.front(); }
    // The first IPv4 address, for peers that speak only IPv4 (SOCKS4).
    std::optional<IpAddress> first_v4() const;
};

constexpr int DNS_CACHE_BUCKETS = 8111;
constexpr time_t DNS_CACHE_TTL = 360;      // seconds an entry lives
constexpr size_t DNS_CACHE_MAX = 65536;    // entries kept at most
constexpr size_t DNS_NAME_MAX = 511;       // longest name looked up

// Creates global->dns_cache (once; config() calls it).
void dnscache_create();
// Resolves through the cache: address literals directly, names from the
// cache while fresh, otherwise through the resolver (never under the cache
// lock). Null when unresolved.
std::unique_ptr<HOSTENT> net_dns(const char* host);
// Drops host's entry (ignored for null, empty and address literals).
void net_dns_purge(const char* host);
// Timer callback (every 60 seconds): drops entries DNS_CACHE_TTL old or older.
void dnscache_clean(void* unused);
// Entries in the cache now.
size_t dnscache_count();

// The resolver behind the cache: fills *out with the name's addresses of
// both families in the order to try them; false when unresolved. Tests
// install their own; null restores the system's (getaddrinfo).
using DnsResolver = bool (*)(const char* host, std::vector<IpAddress>* out);
void net_dns_set_resolver(DnsResolver resolver);
// The clock of the cache's time stamps; null restores time().
using DnsClock = time_t (*)();
void net_dns_set_clock(DnsClock clock);

// ---- socket options ------------------------------------------------------

// TCP_CORK on or off; -1 for fd < 1, the negative errno on failure.
int net_set_cork(int fd, bool on);
// TCP_NODELAY on or off for stream sockets; 0 for others.
int set_nodelay(int fd, bool on);
// The next close resets the connection.
int net_linger_off(int fd);
// SO_TYPE, or the negative errno.
int net_get_sock_type(int fd);
// Blocking mode of a bare descriptor (a Socket's mode changes only through
// Socket::Blocking, which remembers it); 0 or errno.
int net_blocking(int fd, bool on);
// Bytes waiting to be read / not yet sent by the kernel: 1 when n > 0, 0 when
// none, -1 for fd < 1, the negative errno on failure.
int net_get_unread(int fd, unsigned long& n);
int net_get_unsent(int fd, unsigned long& n);

