// ICP between caches: the packet codec, one datagram each way, the UDP
// socket both ends use, and the server thread that answers other caches'
// queries from the local cache.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipaddr.h"

enum IcpOpcode : int {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
    ICP_OP_NONE = 255,  // no reply received (never on the wire)
};

// Versions 2 (RFC 2186) and 3 share one layout; both are read. Queries go
// out as version 2: every cache reads it, and a widespread one dies on a
// version 3 query.
constexpr int ICP_VERSION_2 = 2;
constexpr int ICP_VERSION_3 = 3;
constexpr size_t ICP_HEADER_SIZE = 20;
// The largest UDP payload over IPv4 (the 16-bit length field would allow
// a little more, which no datagram can carry).
constexpr size_t ICP_PACKET_MAX = 65507;
// Longest URL a query carries: the packet less header, requester and NUL.
constexpr size_t ICP_URL_MAX = ICP_PACKET_MAX - ICP_HEADER_SIZE - 4 - 1;

// One ICP message, fields in host order. `payload` holds the bytes after
// the header up to the message length.
struct icp_packet {
    int opcode = ICP_OP_INVALID;
    int version = ICP_VERSION_2;
    uint32_t reqnum = 0;
    uint32_t options = 0;
    uint32_t option_data = 0;
    uint32_t sender = 0;  // network order, as an in_addr holds it (0 for IPv6)
    std::string payload;
};

// The name printed in logs: "ICP_OP_QUERY", ..., "ICP_OP_UNKNOWN".
const char* icp_opcode_name(int opcode);
// Opcodes that answer a query; these are never answered themselves.
bool icp_is_reply(int opcode);

// The wire form: the header with length 20 + payload, then the payload.
std::string icp_encode(const icp_packet& packet);
// Parses one datagram. Nullopt when it is shorter than the header, its
// length field is below 20 or beyond the bytes received, or its version is
// neither 2 nor 3 (`why`, when given, then names the fault). Bytes after
// the message length are ignored.
std::optional<icp_packet> icp_decode(std::string_view datagram, const char** why = nullptr);

// A query for `url` (cut to ICP_URL_MAX) from the cache at `sender` on
// behalf of the client at `requester` (both network order).
icp_packet icp_query(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url);
// The URL a query asks for: after the 4-byte requester, up to the first
// NUL. Nullopt when there is no such NUL-terminated text.
std::optional<std::string_view> icp_query_url(const icp_packet& query);

// The server's answer to one packet from a peer, or nullopt to drop it.
// `peer_known`: the sender is a peer this proxy exchanges ICP with (a
// stranger's query is denied and nothing else of it answered, without a
// line: the server logs strangers' packets held back); `cached(key)`:
// whether the cache holds the normalised URL.
std::optional<icp_packet> icp_answer(const icp_packet& packet, bool peer_known,
                                     const std::function<bool(const std::string&)>& cached);

// An owned UDP descriptor, non-blocking, bound to `port` on one address
// (the unspecified address of its family: any). An IPv6 one takes IPv6
// only.
class IcpSocket {
public:
    IcpSocket(const IpAddress& address, int port);
    ~IcpSocket();
    IcpSocket(const IcpSocket&) = delete;
    IcpSocket& operator=(const IcpSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Sends exactly the encoded message to an address of either family; false
// when the system refused it.
bool icp_packet_send(int fd, const sockaddr_storage& to, const icp_packet& packet);
// Reads one waiting datagram without blocking: its sender and the packet.
// Nullopt when nothing could be read or the datagram is not a packet (a
// line says why).
std::optional<icp_packet> icp_packet_receive(int fd, sockaddr_storage& from);
// The same without the line: false when nothing could be read; otherwise
// `packet`, or nullopt with `why` naming the fault.
bool icp_datagram_receive(int fd, sockaddr_storage& from, std::optional<icp_packet>& packet, const char*& why);
// "192.0.2.1:3130" or "[2001:db8::1]:3130" for a datagram's sender.
std::string icp_sender_text(const sockaddr_storage& from);

// Where the ICP server binds, given the addresses the proxy listens on:
// the same addresses of each family, or only the unspecified address of a
// family when one listener takes all of that family's (an IPv4-mapped
// address is the IPv4 one).
std::vector<IpAddress> icp_bind_addresses(const std::vector<IpAddress>& listening);

// The ICP server: answers on its sockets (an IcpService it owns) for the
// life of the process.
struct IcpService;
void* icp_thread(void* service);
// Binds the cache's ICP port on the addresses the proxy listens on (after
// the listeners are open, before the process gives up root) and starts
// the server thread. False only when the thread could not be started; no
// ICP port, or one that cannot be bound, is logged and true.
bool icp_service_start();
