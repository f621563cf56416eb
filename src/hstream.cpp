// ICP between caches: packets, datagrams and the server thread.
#include "hstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "cache.h"
#include "connection.h"
#include "forward.h"
#include "io_wait.h"
#include "log.h"
#include "log_throttle.h"
#include "misc.h"
#include "network.h"
#include "privsep.h"
#include "url.h"
#include "workers.h"

namespace {

// Appends the value big-endian, high byte first, as every 16-bit ICP header field travels.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

// Appends four bytes big-endian; for 0x01020304 the bytes are 01 02 03 04.
void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Reads four bytes big-endian from offset `at`; the caller must have checked that at + 4 bytes
// exist, which icp_decode does by rejecting datagrams shorter than the header.
uint32_t get32(std::string_view in, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// The sender field travels as the address bytes themselves.
void put_address(std::string& out, uint32_t network_order) {
    out.append(reinterpret_cast<const char*>(&network_order), 4);
}

// Copies the four bytes without reordering, so the result stays in network order, matching
// put_address.
uint32_t get_address(std::string_view in, size_t at) {
    uint32_t v;
    memcpy(&v, in.data() + at, 4);
    return v;
}

// A reply carrying the query's number and, when known, its URL.
icp_packet reply_to(const icp_packet& query, int opcode, std::string_view url = {}) {
    // Keeping the query's version and request number lets the querier match the reply to its
    // query; options, option data and sender stay zero.
    icp_packet reply;
    reply.opcode = opcode;
    reply.version = query.version;
    reply.reqnum = query.reqnum;
    if (!url.empty()) {
        reply.payload.assign(url);
        reply.payload += '\0';
    }
    return reply;
}

}  // namespace

// Only for log lines; any value outside the enum, including ICP_OP_NONE, prints as ICP_OP_UNKNOWN.
const char* icp_opcode_name(int opcode) {
    switch (opcode) {
        case ICP_OP_INVALID: return "ICP_OP_INVALID";
        case ICP_OP_QUERY: return "ICP_OP_QUERY";
        case ICP_OP_HIT: return "ICP_OP_HIT";
        case ICP_OP_MISS: return "ICP_OP_MISS";
        case ICP_OP_ERR: return "ICP_OP_ERR";
        case ICP_OP_SECHO: return "ICP_OP_SECHO";
        case ICP_OP_DECHO: return "ICP_OP_DECHO";
        case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
        case ICP_OP_DENIED: return "ICP_OP_DENIED";
        case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
        default: return "ICP_OP_UNKNOWN";
    }
}

// QUERY, SECHO and DECHO are the known opcodes left out, so icp_answer meets them as non-replies
// and answers them INVALID.
bool icp_is_reply(int opcode) {
    switch (opcode) {
        case ICP_OP_INVALID: case ICP_OP_HIT: case ICP_OP_MISS: case ICP_OP_ERR: case ICP_OP_MISS_NOFETCH:
        case ICP_OP_DENIED: case ICP_OP_HIT_OBJ:
            return true;
        default:
            return false;
    }
}

// Builds the 20-byte header in wire order: opcode, version, length, request number, options,
// option data, sender, then the payload.
std::string icp_encode(const icp_packet& packet) {
    std::string out;
    out.reserve(ICP_HEADER_SIZE + packet.payload.size());
    out += static_cast<char>(packet.opcode);
    out += static_cast<char>(packet.version);
    // The length counts header and payload: a 30-byte payload gives 50.
    put16(out, static_cast<uint16_t>(ICP_HEADER_SIZE + packet.payload.size()));
    put32(out, packet.reqnum);
    put32(out, packet.options);
    put32(out, packet.option_data);
    put_address(out, packet.sender);
    out += packet.payload;
    return out;
}

// Every check comes before any field is read, so the fixed offsets 4 to 19 used below are always
// inside the datagram.
std::optional<icp_packet> icp_decode(std::string_view datagram, const char** why) {
    auto fail = [&](const char* reason) -> std::optional<icp_packet> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (datagram.size() < ICP_HEADER_SIZE) return fail("ICP packet too short");
    // The message length is bytes 2 and 3, big-endian.
    const size_t length = (static_cast<unsigned char>(datagram[2]) << 8) | static_cast<unsigned char>(datagram[3]);
    if (length < ICP_HEADER_SIZE) return fail("ICP packet too short");
    // A length shorter than the datagram is accepted: a 60-byte datagram whose length says 50
    // yields a 30-byte payload and the last 10 bytes are dropped.
    if (length > datagram.size()) return fail("ICP packet truncated");
    icp_packet p;
    p.opcode = static_cast<unsigned char>(datagram[0]);
    p.version = static_cast<unsigned char>(datagram[1]);
    // Opcode and version are stored before the version check, but a rejected packet is discarded
    // whole.
    if (p.version != ICP_VERSION_2 && p.version != ICP_VERSION_3) return fail("unsupported ICP version");
    p.reqnum = get32(datagram, 4);
    p.options = get32(datagram, 8);
    p.option_data = get32(datagram, 12);
    p.sender = get_address(datagram, 16);
    p.payload.assign(datagram.substr(ICP_HEADER_SIZE, length - ICP_HEADER_SIZE));
    return p;
}

// The version is left at the struct default of 2; the payload is the 4-byte requester address, the
// URL, then a NUL.
icp_packet icp_query(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url) {
    icp_packet q;
    q.opcode = ICP_OP_QUERY;
    q.reqnum = reqnum;
    q.sender = sender;
    put_address(q.payload, requester);
    q.payload.append(url.substr(0, ICP_URL_MAX));
    q.payload += '\0';
    return q;
}

std::optional<std::string_view> icp_query_url(const icp_packet& query) {
    // Four bytes or fewer hold at most the requester address and no URL text.
    if (query.payload.size() <= 4) return std::nullopt;
    std::string_view rest = std::string_view(query.payload).substr(4);
    size_t nul = rest.find('\0');
    // A URL that is empty or not NUL-terminated counts as no URL.
    if (nul == std::string_view::npos || nul == 0) return std::nullopt;
    return rest.substr(0, nul);
}

// The order of checks matters: a stranger is settled before anything is logged or looked up, so
// only peers' packets reach the cache.
std::optional<icp_packet> icp_answer(const icp_packet& packet, bool peer_known,
                                     const std::function<bool(const std::string&)>& cached) {
    std::optional<std::string_view> url = icp_query_url(packet);
    // A stranger's query gets DENIED, echoing its URL when one could be read; any other packet
    // from a stranger gets no reply at all.
    if (!peer_known) {
        if (packet.opcode != ICP_OP_QUERY) return std::nullopt;
        return reply_to(packet, ICP_OP_DENIED, url.value_or(std::string_view()));
    }
    if (packet.opcode != ICP_OP_QUERY) {
        putlog(QLOG_ERROR | QLOG_ICP, "unhandled ICP opcode: %s", icp_opcode_name(packet.opcode));
        // Answering a reply would let two peers bounce packets for ever.
        if (icp_is_reply(packet.opcode)) return std::nullopt;
        // Non-reply opcodes from a peer, such as SECHO or DECHO, are answered INVALID with no URL.
        return reply_to(packet, ICP_OP_INVALID);
    }
    if (!url) {
        putlog(QLOG_ERROR | QLOG_ICP, "received ICP QUERY with no payload");
        return reply_to(packet, ICP_OP_INVALID);
    }
    std::optional<URL> parsed = url_parse(*url);
    if (!parsed) {
        putlog(QLOG_ERROR | QLOG_ICP, "received invalid URL in query");
        return reply_to(packet, ICP_OP_INVALID);
    }
    // The cache is asked with the normalised URL, while the reply below carries the URL exactly as
    // the query sent it.
    const std::string key = url_create(*parsed);
    if (cached(key)) {
        putlog(QLOG_ICP, "hit: %s", key.c_str());
        return reply_to(packet, ICP_OP_HIT, *url);
    }
    putlog(QLOG_ICP, "miss: %s", key.c_str());
    return reply_to(packet, ICP_OP_MISS, *url);
}

// Whichever path runs, a failure leaves fd_ at -1, so ok() reports it; no exception is thrown.
IcpSocket::IcpSocket(const IpAddress& address, int port) {
    // A server port below 1024 is the privileged helper's to bind when the
    // daemon gave up root.
    if (port != 0 && privsep_active()) {
        PrivsepBind request;
        request.family = address.family;
        memcpy(request.address, address.bytes.data(), address.v6() ? 16 : 4);
        request.port = static_cast<uint16_t>(port);
        request.datagram = true;
        int error = 0;
        fd_ = privsep_bind(request, &error);
        // A descriptor handed over by the privileged helper is switched to non-blocking here,
        // since it was not created with SOCK_NONBLOCK; on failure errno is set to the helper's
        // error.
        if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        else errno = error;
        return;
    }
    fd_ = s_socket(address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    // The IPv4 addresses have sockets of their own.
    if (address.v6()) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Address reuse is set only for a fixed server port; with port 0 the system picks a free port
    // at bind.
    if (port != 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage local;
    const socklen_t length = ip_sockaddr(address, port, &local);
    // A socket that cannot be bound is closed at once, so ok() is false and the destructor has
    // nothing to close.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

IcpSocket::~IcpSocket() {
    if (fd_ >= 0) close(fd_);
}

// Encodes and sends one datagram; a partial send counts as failure like a refused one.
bool icp_packet_send(int fd, const sockaddr_storage& to, const icp_packet& packet) {
    const std::string wire = icp_encode(packet);
    // The address length follows the destination family, so one sockaddr_storage serves IPv4 and
    // IPv6 peers.
    const socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ssize_t n = sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
    return n == static_cast<ssize_t>(wire.size());
}

// Returns true whenever a datagram was read, even if it failed to decode; the caller then tells
// the two cases apart by `packet` being empty.
bool icp_datagram_receive(int fd, sockaddr_storage& from, std::optional<icp_packet>& packet, const char*& why) {
    // One buffer of the largest possible ICP packet per call, so no datagram that fits in UDP over
    // IPv4 is cut short.
    std::string buffer(ICP_PACKET_MAX, '\0');
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    // Reset before decoding so a stale reason from an earlier call cannot be reported.
    why = nullptr;
    packet = icp_decode(std::string_view(buffer.data(), static_cast<size_t>(n)), &why);
    return true;
}

std::string icp_sender_text(const sockaddr_storage& from) {
    const std::optional<IpAddress> address = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    if (!address) return "?";
    const int port = from.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    // An IPv4-mapped IPv6 sender is shown as the plain IPv4 address; "?" is returned when the
    // address could not be read.
    return ip_host_text(ip_unmapped(*address)) + ":" + std::to_string(port);
}

// Only decode failures are logged here; an empty read, for example when no datagram is waiting,
// returns nullopt silently.
std::optional<icp_packet> icp_packet_receive(int fd, sockaddr_storage& from) {
    std::optional<icp_packet> packet;
    const char* why = nullptr;
    if (!icp_datagram_receive(fd, from, packet, why)) return std::nullopt;
    if (!packet) putlog(QLOG_ERROR | QLOG_ICP, "%s from %s", why, icp_sender_text(from).c_str());
    return packet;
}

std::vector<IpAddress> icp_bind_addresses(const std::vector<IpAddress>& listening) {
    std::vector<IpAddress> bound;
    for (const int family : {AF_INET, AF_INET6}) {
        IpAddress any;
        any.family = family;
        std::vector<IpAddress> own;
        for (const IpAddress& given : listening) {
            const IpAddress address = ip_unmapped(given);
            if (address.family != family) continue;
            // Once a listener takes all of a family's addresses, that one entry replaces every
            // specific address collected so far and the scan of that family ends.
            if (address == any) {
                own = {any};
                break;
            }
            // Duplicates, including a mapped and a plain form of the same IPv4 address, are bound
            // once.
            if (std::find(own.begin(), own.end(), address) == own.end()) own.push_back(address);
        }
        bound.insert(bound.end(), own.begin(), own.end());
    }
    return bound;
}

// Owned by the server thread once started; each socket closes with it.
struct IcpService {
    std::vector<std::unique_ptr<IcpSocket>> sockets;
    // Anyone may send datagrams to the port: what comes from hosts that
    // are no peers costs a line now and then.
    LogThrottle stranger_lines{std::chrono::minutes(1)};
};

namespace {

// Logs through the throttle: when `due` lets a line out, `held_back` carries the number of
// refusals it suppressed, which is appended to the line.
void stranger_refused(IcpService& service, const sockaddr_storage& from, const char* what) {
    unsigned long held_back = 0;
    if (!service.stranger_lines.due(held_back)) return;
    const std::string sender = icp_sender_text(from);
    if (held_back == 0)
        putlog(QLOG_ICP | QLOG_SECURITY, "ICP packet from a host that is no ICP peer refused: %s from %s", what,
               sender.c_str());
    else
        putlog(QLOG_ICP | QLOG_SECURITY,
               "ICP packet from a host that is no ICP peer refused: %s from %s (%lu more such packets not logged)",
               what, sender.c_str(), held_back);
}

// Reads and answers one datagram waiting on the socket.
void icp_serve(IcpService& service, int fd) {
    // A missing cache section makes every lookup a miss.
    static const auto cached = [](const std::string& key) { return cache_section && cache_section->exists(key); };
    sockaddr_storage from{};
    std::optional<icp_packet> packet;
    const char* why = nullptr;
    if (!icp_datagram_receive(fd, from, packet, why)) return;
    const std::optional<IpAddress> sender = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    // A sender is a peer only when the forwarding section exists, the address could be read and
    // the section knows it; otherwise the datagram is treated as a stranger's.
    const bool known = forward_section && sender && forward_section->icp_peer_known(*sender);
    // A stranger's packet is logged through the throttle by opcode name, or by decode failure when
    // it was not a packet; a peer's decode failure is always logged.
    if (!known) {
        stranger_refused(service, from, packet ? icp_opcode_name(packet->opcode) : why);
    } else if (!packet) {
        putlog(QLOG_ERROR | QLOG_ICP, "%s from %s", why, icp_sender_text(from).c_str());
    }
    if (!packet) return;
    // Strangers still pass through icp_answer, which denies their queries and drops the rest.
    std::optional<icp_packet> reply = icp_answer(*packet, known, cached);
    if (reply) icp_packet_send(fd, from, *reply);
}

}  // namespace

void* icp_thread(void* arg) {
    // Takes ownership of the service handed over by icp_service_start, so its sockets close when
    // the loop ends.
    std::unique_ptr<IcpService> service(static_cast<IcpService*>(arg));
    std::vector<pollfd> waits;
    for (const auto& socket : service->sockets) waits.push_back({socket->fd(), POLLIN, 0});
    for (;;) {
        // Blocks on all sockets at once; the wait set is built once because the socket list never
        // changes after start.
        if (io_wait(waits.data(), waits.size(), kIoForever) < 0) {
            // A signal interrupting the wait is not an error; any other failure ends the server
            // for good.
            if (errno == EINTR) continue;
            putlog(QLOG_ERROR | QLOG_ICP, "ICP service stopped: %s", strerror(errno));
            return nullptr;
        }
        // Every socket with a readable datagram is served once per wake-up, each read taking a
        // single datagram.
        for (pollfd& wait : waits)
            if (wait.revents & POLLIN) icp_serve(*service, wait.fd);
    }
}

bool icp_service_start() {
    const int port = cache_section ? cache_section->icpport_get() : 0;
    // A port of zero or below, or no cache section, means ICP is off, which is not a failure.
    if (port <= 0) return true;
    const std::vector<IpAddress> addresses = icp_bind_addresses(net_listen_addresses());
    if (addresses.empty()) {
        putlog(QLOG_ERROR | QLOG_ICP, "failed to start ICP thread: the proxy listens on no address");
        return true;
    }
    auto service = std::make_unique<IcpService>();
    for (const IpAddress& address : addresses) {
        auto socket = std::make_unique<IcpSocket>(address, port);
        if (!socket->ok()) {
            putlog(QLOG_ERROR | QLOG_ICP, "failed to start ICP thread: cannot bind %s:%d",
                   ip_host_text(address).c_str(), port);
            // Returning here frees the service, closing the sockets already bound, so ICP runs on
            // all chosen addresses or none.
            return true;
        }
        // The default address, the IPv4 unspecified one, is shown as "*".
        const std::string shown = address == IpAddress{} ? "*" : ip_host_text(address);
        putlog(QLOG_ICP, "network: listening on port %s:%d", shown.c_str(), port);
        service->sockets.push_back(std::move(socket));
    }
    if (thread_create_internal(icp_thread, service.get()) < 0) return false;
    // Ownership passes to the thread only once it was created; if creation fails the unique_ptr
    // still frees the service.
    service.release();
    return true;
}
