// Data relay between the two sockets of a connection (see relay.h).
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "http_header.h"
#include "io_wait.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "socket.h"

int (*relay_cache_users)(CACHEMAP* cm) = nullptr;
bool (*relay_cache_bytes)(CACHEMAP* cm, RelayCacheBytes* out) = nullptr;

void transfer_failed(CONNECTION_T* conn) {
    conn->flags |= RF_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

namespace {

unsigned long relay_block() { return BLOCKSIZE > 0 ? static_cast<unsigned long>(BLOCKSIZE) : 8192; }

// A relay buffer left uninitialised: every byte is read into before it is
// used, and zeroing a block for each body cost more than relaying a small one.
// The relay area. Each thread keeps one between transfers: allocating and
// freeing a block of the kernel's buffer size for every body made the
// allocator consolidate and return memory on every request. A nested relay
// on the same thread gets an area of its own.
class RelayBlock {
public:
    explicit RelayBlock(unsigned long n) : size_(n) {
        Spare& spare = thread_spare();
        if (spare.in_use) {
            own_ = std::make_unique_for_overwrite<char[]>(n);
            data_ = own_.get();
            return;
        }
        if (spare.size < n) {
            spare.data = std::make_unique_for_overwrite<char[]>(n);
            spare.size = n;
        }
        spare.in_use = true;
        data_ = spare.data.get();
    }
    ~RelayBlock() {
        if (!own_) thread_spare().in_use = false;
    }
    RelayBlock(const RelayBlock&) = delete;
    RelayBlock& operator=(const RelayBlock&) = delete;
    char* data() { return data_; }
    unsigned long size() const { return size_; }

private:
    struct Spare {
        std::unique_ptr<char[]> data;
        unsigned long size = 0;
        bool in_use = false;
    };
    static Spare& thread_spare() {
        thread_local Spare spare;
        return spare;
    }
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
    unsigned long size_;
};

// A stalled transfer ends after the transfer time-out.
int wait_ms(const CONNECTION_T* conn) {
    return conn->timeout > 0 ? conn->timeout * 1000 : -1;
}

int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) {
    const IoDeadline deadline = io_deadline_ms(timeout_ms);
    int rc;
    do rc = io_wait(fds, n, deadline);
    while (rc < 0 && errno == EINTR);
    return rc;
}

bool again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

Socket* side_socket(CONNECTION_T* conn, int side) {
    return side == SIDE_CLIENT ? conn->client.get() : conn->server.get();
}

const char* server_name(const CONNECTION_T* conn) {
    return conn->request != nullptr && !conn->request->host.empty() ? conn->request->host.c_str() : "server";
}

const char* side_name(const CONNECTION_T* conn, int side) {
    return side == SIDE_CLIENT ? conn->ip.c_str() : server_name(conn);
}

long elapsed_ms(const timeval& started) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<long>(timeval_diff_ms(started, now));
}

bool client_gone(const CONNECTION_T* conn, int side) {
    return side == SIDE_CLIENT && (conn->flags & RF_CLIENT_GONE) != 0;
}

// Sends what the socket has queued, waiting for room at most timeout_ms per
// step. True when the queue is empty; false when the peer failed or stalled.
bool drain_queue(Socket* s, int timeout_ms) {
    while (s->wbuf_len() > 0) {
        if (s->closed) return false;
        pollfd p = {s->fd, POLLOUT, 0};
        if (poll_retry(&p, 1, timeout_ms) < 1 || (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
        s->Blocking(false);
        if (s->Write(nullptr, -1) < 0) return false;
    }
    return true;
}

// Writes one block; what the kernel cannot take now is queued by the socket
// and drained before the next block is read. False when the peer failed.
bool write_block(Socket* dst, const char* block, long n) {
    dst->Blocking(false);
    return dst->Write(block, n) >= 0;
}

// ---- one-way relay ----

struct Relay {
    CONNECTION_T* conn;
    int direction;
    Socket* src;
    Socket* dst;  // null once a gone client was let go during a download
    RelayBlock block;
    const BodySink* sink = nullptr;  // takes the blocks in place of dst
    bool dst_failed = false;
    bool read_failed = false;
    bool block_sent = false;

    Relay(CONNECTION_T* c, int dir)
        : conn(c),
          direction(dir),
          src(side_socket(c, dir == RELAY_DOWNLOAD ? SIDE_SERVER : SIDE_CLIENT)),
          dst(side_socket(c, dir == RELAY_DOWNLOAD ? SIDE_CLIENT : SIDE_SERVER)),
          block(relay_block()) {}

    const char* src_name() const { return side_name(conn, direction == RELAY_DOWNLOAD ? SIDE_SERVER : SIDE_CLIENT); }
    const char* dst_name() const { return side_name(conn, direction == RELAY_DOWNLOAD ? SIDE_CLIENT : SIDE_SERVER); }
    unsigned long quarter() const { return block.size() / 4; }

    // The destination is corked only once a block with more to follow is
    // sent, so a body of one block costs no option changes.
    void start() {}

    void finish() {
        if (dst != nullptr && !dst->closed) {
            dst->Freeze(false);
            dst->Cork(false);
            if (!drain_queue(dst, wait_ms(conn))) dst_failed = true;
            dst->Blocking(false);
        }
    }

    // The destination closed or failed while the source was idle. True when
    // the relay goes on without it (the body still reaches the cache).
    bool destination_gone(long remaining) {
        putlog(QLOG_DEBUG | QLOG_NETWORK, "net_transfer unsent %zu failed read from: %s [%s]",
               static_cast<size_t>(remaining < 0 ? 0 : remaining), dst_name(), strerror(errno));
        dst->closed = true;
        if (direction == RELAY_DOWNLOAD && (conn->flags & RF_CACHE_STORE) != 0 && conn->cache != nullptr &&
            relay_cache_users != nullptr && relay_cache_users(conn->cache) > 1) {
            putlog(QLOG_NETWORK, "[IP:%s] allowing transfer with no client to continue", conn->ip.c_str());
            conn->flags |= RF_CLIENT_GONE;
            conn->client.reset();
            dst = nullptr;
            return true;
        }
        dst_failed = true;
        return false;
    }

    // Waits until the source can be read. False ends the relay.
    bool wait_source(long remaining) {
        for (;;) {
            if (dst != nullptr && dst->wbuf_len() > 0 && !dst_queue_small()) {
                // Back-pressure: nothing more is read until the queue drains.
                const bool drained = drain_queue(dst, wait_ms(conn));
                if (!drained && !destination_gone(remaining)) return false;
                continue;
            }
            if (src->HasBuffered()) return true;
            pollfd p[2] = {{src->fd, POLLIN, 0}, {-1, 0, 0}};
            if (dst != nullptr) {
                p[1].fd = dst->fd;
                // A destination that keeps sending is only watched for errors
                // once its read buffer is full.
                p[1].events = dst->rbuf_len() < Socket::kDefaultReadLimit / 2 ? POLLIN : 0;
            }
            const int rc = poll_retry(p, 2, wait_ms(conn));
            if (rc < 0) {
                putlog(QLOG_ERROR | QLOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer",
                       static_cast<ssize_t>(remaining), strerror(errno));
                return false;
            }
            if (rc == 0) return false;
            if ((p[0].revents & POLLIN) != 0) return true;
            if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                src->closed = true;
                putlog(QLOG_NETWORK, "[IP:%s] %s closed while transferring data between sockets", conn->ip.c_str(),
                       src_name());
                return false;
            }
            if (dst == nullptr || p[1].revents == 0) continue;
            unsigned long pending = 0;
            if ((p[1].revents & POLLIN) != 0 && dst->Pending(pending) > 0 && dst->Read(nullptr, -1) > 0) continue;
            if (!destination_gone(remaining)) return false;
        }
    }

    // TLS records are gathered up to a quarter block. A plain destination
    // may hold only what came before the body (a response head), which
    // leaves with the first block instead of on its own.
    bool dst_queue_small() const {
        return dst->wbuf_len() < quarter() && (dst->ssl != nullptr || !block_sent);
    }

    // Sends one block; small records to a TLS peer are gathered first.
    bool send(long n, bool more) {
        if (dst->ssl != nullptr && dst->wbuf_len() < quarter()) {
            dst->Freeze(true);
            dst->Write(block.data(), n);
            dst->Freeze(false);
            if (dst->wbuf_len() < quarter() && more) return true;
            dst->Blocking(false);
            return dst->Write(nullptr, -1) >= 0;
        }
        return write_block(dst, block.data(), n);
    }

    // Relays size bytes (-1: until close); last = the body ends with them.
    long run(long size, bool last) {
        long total = 0;
        while (size == -1 || size > 0) {
            if (!wait_source(size)) break;
            src->Blocking(false);
            const long want = size < 0 ? static_cast<long>(block.size()) : std::min<long>(size, block.size());
            errno = 0;
            const long n = src->Read(block.data(), want);
            if (n < 1) {
                if (n < 0 && !src->closed && again(errno)) continue;
                if (n == 0) src->closed = true;
                putlog(QLOG_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                       conn->ip.c_str(), strerror(errno), src_name(), dst != nullptr ? dst_name() : "none",
                       static_cast<ssize_t>(size));
                if (n < 0 && !src->closed) read_failed = true;
                break;
            }
            total += n;
            if (size > 0) size -= n;
            if (dst == nullptr) continue;
            if (sink != nullptr) {
                block_sent = true;
                if (!(*sink)(block.data(), n)) {
                    dst->closed = true;
                    putlog(QLOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno), dst_name());
                    if (!destination_gone(size)) break;
                }
                continue;
            }
            const bool more = size != 0 || !last;
            // Full frames while more follows; the last block goes out at once.
            dst->Cork(more);
            if (!more) dst->NoDelay(true);
            block_sent = true;
            if (!send(n, more)) {
                dst->closed = true;
                putlog(QLOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno), dst_name());
                if (!destination_gone(size)) break;
            }
        }
        if (size > 0) read_failed = true;
        return total;
    }

    void report(long bytes, const timeval& started) {
        const long ms = elapsed_ms(started);
        char unit = 'B';
        const double rate = s_filesize(ms > 0 ? static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(ms)
                                              : static_cast<uint64_t>(bytes),
                                       &unit);
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s: %s %s %s %zu bytes in %0.4f ms [ %0.4f %sps ]", "net_transfer",
               conn->ip.c_str(), direction == RELAY_DOWNLOAD ? "downloaded from" : "uploaded to", server_name(conn),
               static_cast<size_t>(bytes), static_cast<double>(ms), rate, unit_to_string(unit));
    }

    // The outcome: a short body, a read error or a lost destination fails
    // the transfer (a gone client whose download goes on into the cache does
    // not).
    void conclude(bool framing_ok) {
        if (read_failed || dst_failed || !framing_ok) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "[IP: %s] transfer failed", conn->ip.c_str());
            transfer_failed(conn);
        }
    }
};

bool sockets_present(CONNECTION_T* conn) {
    const bool ok = conn->client != nullptr && conn->server != nullptr;
    if (!ok)
        putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d %s Socket not available", "net_transfer", __LINE__,
               conn->client == nullptr ? "Client" : "Server");
    return ok;
}

// ---- chunked framing ----

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Strips the line end (CRLF or LF); false when there is none or a bare CR
// or another control byte is inside.
bool line_body(std::string_view line, std::string_view& body) {
    if (line.empty() || line.back() != '\n') return false;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    body = line;
    return true;
}

enum class LineRead { ok, failed };

// One line of the source, complete with its line end.
LineRead read_line(Socket* s, int timeout_s, char* buf, int size, std::string_view& line) {
    const int n = s->GetLine(buf, size, timeout_s);
    if (n <= 0) return LineRead::failed;
    line = std::string_view(buf, static_cast<size_t>(n));
    // A line longer than the buffer arrives cut, without its '\n'.
    return line.back() == '\n' ? LineRead::ok : LineRead::failed;
}

// The CRLF after a chunk's data.
bool read_chunk_end(Socket* s, int timeout_s) {
    char buf[8];
    std::string_view line, body;
    return read_line(s, timeout_s, buf, sizeof buf, line) == LineRead::ok && line_body(line, body) && body.empty();
}

// Trailer lines up to the empty line; dropped, since no filter has seen them.
bool read_trailers(Socket* s, int timeout_s) {
    std::vector<char> buf(CHUNK_LINE_MAX + 2);
    for (int i = 0; i <= CHUNK_TRAILERS_MAX; ++i) {
        std::string_view line, body;
        if (read_line(s, timeout_s, buf.data(), static_cast<int>(buf.size()), line) != LineRead::ok ||
            !line_body(line, body))
            return false;
        if (body.empty()) return true;
    }
    return false;
}

// The next chunk's size; false on a read or framing failure.
bool next_chunk(Socket* s, int timeout_s, uint64_t& size) {
    std::vector<char> buf(CHUNK_LINE_MAX + 2);
    std::string_view line;
    return read_line(s, timeout_s, buf.data(), static_cast<int>(buf.size()), line) == LineRead::ok &&
           chunk_size_parse(line, size);
}

int line_timeout(const CONNECTION_T* conn) { return conn->timeout > 0 ? conn->timeout : -1; }

}  // namespace

bool chunk_size_parse(std::string_view line, uint64_t& size) {
    std::string_view body;
    if (!line_body(line, body)) return false;
    size_t i = 0;
    uint64_t value = 0;
    while (i < body.size() && is_hex(body[i])) {
        if (value > (static_cast<uint64_t>(LONG_MAX) >> 4)) return false;
        value = value << 4 | static_cast<uint64_t>(hex_value(body[i]));
        ++i;
    }
    if (i == 0) return false;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (i < body.size() && body[i] != ';') return false;
    size = value;
    return true;
}

long net_transfer(CONNECTION_T* conn, int direction, long size) {
    if (conn == nullptr || !sockets_present(conn)) return 0;
    Relay r(conn, direction);
    r.start();
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s", "net_transfer", __LINE__,
           direction == RELAY_DOWNLOAD ? "download" : "upload", static_cast<ssize_t>(size), r.src_name(),
           r.dst_name());
    timeval started{};
    gettimeofday(&started, nullptr);
    const long bytes = r.run(size, true);
    r.finish();
    // Until close, the source closing is the end of the body.
    if (size < 0) r.read_failed = false;
    r.conclude(true);
    r.report(bytes, started);
    return bytes;
}

long net_transfer_chunked(CONNECTION_T* conn, int direction) {
    if (conn == nullptr || !sockets_present(conn)) return 0;
    Relay r(conn, direction);
    r.start();
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d starting chunked data transfer", "net_transfer", __LINE__);
    timeval started{};
    gettimeofday(&started, nullptr);
    const int timeout_s = line_timeout(conn);
    long bytes = 0;
    bool framing_ok = false;
    for (;;) {
        uint64_t size = 0;
        if (!next_chunk(r.src, timeout_s, size)) break;
        if (size == 0) {
            framing_ok = read_trailers(r.src, timeout_s);
            if (framing_ok && r.dst != nullptr) r.dst->Write("0\r\n\r\n", 5);
            break;
        }
        if (r.dst != nullptr) {
            char head[32];
            const int n = snprintf(head, sizeof head, "%lx\r\n", static_cast<unsigned long>(size));
            if (r.dst->Write(head, n) < 0 && !r.destination_gone(static_cast<long>(size))) break;
        }
        const long got = r.run(static_cast<long>(size), false);
        bytes += got;
        if (got != static_cast<long>(size) || r.dst_failed || !read_chunk_end(r.src, timeout_s)) break;
        if (r.dst != nullptr && r.dst->Write("\r\n", 2) < 0 && !r.destination_gone(0)) break;
    }
    r.finish();
    r.conclude(framing_ok);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d done chunked data transfer", "net_transfer", __LINE__);
    r.report(bytes, started);
    return bytes;
}

void net_lingering_close(Socket* s, int wait_ms, long max_bytes) {
    if (s == nullptr || s->closed) return;
    s->Blocking(true);
    s->Flush();
    // Over TLS the peer's records cannot be dropped unread: just close.
    if (s->ssl != nullptr || shutdown(s->fd, SHUT_WR) != 0) {
        s->closed = true;
        return;
    }
    timeval started{};
    gettimeofday(&started, nullptr);
    char scratch[16384];
    long drained = 0;
    while (drained < max_bytes) {
        const long left = wait_ms - elapsed_ms(started);
        if (left <= 0) break;
        pollfd p = {s->fd, POLLIN, 0};
        if (poll_retry(&p, 1, static_cast<int>(left)) < 1) break;
        const ssize_t n = recv(s->fd, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += n;
    }
    s->closed = true;
}

long net_transfer_to(CONNECTION_T* conn, long size, bool chunked, const BodySink& sink) {
    if (conn == nullptr || !sockets_present(conn)) return 0;
    Relay r(conn, RELAY_DOWNLOAD);
    r.sink = &sink;
    // Every block leaves at once: no corking, no waiting for full frames.
    r.dst->Cork(false);
    r.dst->NoDelay(true);
    timeval started{};
    gettimeofday(&started, nullptr);
    long bytes = 0;
    bool framing_ok = true;
    if (!chunked) {
        bytes = r.run(size, true);
        if (size < 0) r.read_failed = false;
    } else {
        const int timeout_s = line_timeout(conn);
        framing_ok = false;
        for (;;) {
            uint64_t chunk = 0;
            if (!next_chunk(r.src, timeout_s, chunk)) break;
            if (chunk == 0) {
                framing_ok = read_trailers(r.src, timeout_s);
                break;
            }
            const long got = r.run(static_cast<long>(chunk), false);
            bytes += got;
            if (got != static_cast<long>(chunk) || r.dst_failed || !read_chunk_end(r.src, timeout_s)) break;
        }
    }
    r.finish();
    r.conclude(framing_ok);
    r.report(bytes, started);
    return bytes;
}

// ---- tunnel ----

namespace {

struct TunnelSide {
    Socket* src;
    Socket* dst;
    int again_count = 0;
    const char* lost_text;
};

// One step of one direction of the tunnel. Returns the bytes read from the
// source (0 when nothing moved).
long tunnel_step(CONNECTION_T* conn, TunnelSide& t, const pollfd& src_poll, const pollfd& dst_poll,
                 RelayBlock& block, long left) {
    if (t.dst->wbuf_len() > 0) {
        if ((dst_poll.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            t.dst->Blocking(false);
            if (t.dst->Write(nullptr, -1) < 0) t.dst->closed = true;
        }
        return 0;
    }
    if (!t.src->HasBuffered() && (src_poll.revents & POLLIN) == 0) {
        if ((src_poll.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            putlog(QLOG_NETWORK, t.lost_text, conn->ip.c_str());
            t.src->closed = true;
        }
        return 0;
    }
    t.src->Blocking(false);
    const long want = left < 0 ? static_cast<long>(block.size()) : std::min<long>(left, block.size());
    errno = 0;
    const long n = t.src->Read(block.data(), want);
    if (n < 1) {
        if (!(n < 0 && !t.src->closed && again(errno))) t.src->closed = true;
        return 0;
    }
    t.dst->Blocking(false);
    const long w = t.dst->Write(block.data(), n);
    if (w < 0) {
        t.dst->closed = true;
        putlog(QLOG_NETWORK, "write: %s net_proxy failed send to: %s", strerror(errno),
               t.dst == conn->server.get() ? server_name(conn) : conn->ip.c_str());
    } else if (w < n) {
        ++t.again_count;  // the rest waits in the socket's queue
    }
    return n;
}

}  // namespace

long net_proxy(CONNECTION_T* conn, long limit, int idle_timeout_s) {
    if (conn == nullptr || !sockets_present(conn)) return 0;
    Socket* client = conn->client.get();
    Socket* server = conn->server.get();
    client->NoDelay(true);
    server->NoDelay(true);
    TunnelSide up{client, server, 0, "[IP: %s] active client socket lost while trying to make a connection"};
    TunnelSide down{server, client, 0, "[IP: %s] active outgoing socket lost while trying to make a connection"};
    RelayBlock block(relay_block());
    timeval started{};
    gettimeofday(&started, nullptr);
    long total = 0;
    bool idle = false;
    while (!client->closed && !server->closed && (limit < 0 || total < limit)) {
        // A direction whose destination holds queued bytes waits for room
        // there instead of reading more.
        pollfd p[2] = {{client->fd, 0, 0}, {server->fd, 0, 0}};
        p[0].events = static_cast<short>((server->wbuf_len() == 0 ? POLLIN : 0) | (client->wbuf_len() > 0 ? POLLOUT : 0));
        p[1].events = static_cast<short>((client->wbuf_len() == 0 ? POLLIN : 0) | (server->wbuf_len() > 0 ? POLLOUT : 0));
        const bool buffered = (client->HasBuffered() && server->wbuf_len() == 0) ||
                              (server->HasBuffered() && client->wbuf_len() == 0);
        const int rc = poll_retry(p, 2, buffered ? 0 : idle_timeout_s < 0 ? -1 : idle_timeout_s * 1000);
        if (rc < 0) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "relay poll: %s", strerror(errno));
            break;
        }
        if (rc == 0 && !buffered) {
            idle = true;
            putlog(QLOG_NETWORK, "[IP: %s] tunnel to %s idle for %d seconds, closed", conn->ip.c_str(),
                   server_name(conn), idle_timeout_s);
            break;
        }
        const long left = limit < 0 ? -1 : limit - total;
        total += tunnel_step(conn, up, p[0], p[1], block, left);
        if (client->closed || server->closed) break;
        total += tunnel_step(conn, down, p[1], p[0], block, limit < 0 ? -1 : limit - total);
    }
    // What was read is delivered to a side that is still there.
    const int drain_ms = idle_timeout_s < 0 ? -1 : idle_timeout_s * 1000;
    for (Socket* s : {server, client})
        if (!s->closed && !idle && !drain_queue(s, drain_ms)) s->closed = true;
    const long ms = elapsed_ms(started);
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps fc: %d fs: %d", "net_proxy",
           static_cast<size_t>(total), ms, ms > 0 ? static_cast<double>(total) / static_cast<double>(ms) : 0.0,
           down.again_count, up.again_count);
    return total;
}

// ---- buffers ----

namespace {

// Reads size bytes (-1: until close) from the side. Returns the bytes read
// and tells whether all that was asked arrived.
long filebuf_read(Filebuf* fb, CONNECTION_T* conn, int side, long size, bool& complete) {
    complete = false;
    Socket* s = side_socket(conn, side);
    if (s == nullptr) return 0;
    RelayBlock block(relay_block());
    long total = 0;
    while (size == -1 || size > 0) {
        // Looked up each time: a read callback may detach the client.
        Socket* watched = side_socket(conn, side == SIDE_CLIENT ? SIDE_SERVER : SIDE_CLIENT);
        if (!s->HasBuffered()) {
            pollfd p[2] = {{s->fd, POLLIN, 0}, {watched != nullptr ? watched->fd : -1, POLLIN, 0}};
            const int rc = poll_retry(p, 2, wait_ms(conn));
            if (rc < 0)
                putlog(QLOG_ERROR | QLOG_NETWORK, "unread %zd bytes poll: %s", static_cast<ssize_t>(size),
                       strerror(errno));
            if (rc < 1) break;
            if ((p[0].revents & POLLIN) == 0) {
                if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    putlog(QLOG_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data", conn->ip.c_str(),
                           "net_filebuf_read", side_name(conn, side), static_cast<ssize_t>(size));
                    s->closed = true;
                    break;
                }
                unsigned long pending = 0;
                if ((p[1].revents & POLLIN) != 0 && watched->rbuf_len() < Socket::kDefaultReadLimit / 2 &&
                    watched->Pending(pending) > 0 && watched->Read(nullptr, -1) > 0)
                    continue;
                if (p[1].revents != 0) {
                    putlog(QLOG_NETWORK, "[IP: %s] %s lost while reading %zd bytes pending data from %s",
                           conn->ip.c_str(), side_name(conn, 1 - side), static_cast<ssize_t>(size),
                           side_name(conn, side));
                    watched->closed = true;
                    break;
                }
                continue;
            }
        }
        s->Blocking(false);
        const long want = size < 0 ? static_cast<long>(block.size()) : std::min<long>(size, block.size());
        errno = 0;
        const long n = s->Read(block.data(), want);
        if (n < 1) {
            if (n < 0 && !s->closed && again(errno)) continue;
            s->closed = true;
            if (size < 0 && n == 0) break;  // until close: the close ends the body
            putlog(QLOG_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s", conn->ip.c_str(),
                   "net_filebuf_read", static_cast<ssize_t>(size), side_name(conn, side));
            return total;
        }
        if (fb != nullptr) fb->Add(block.data(), static_cast<unsigned long>(n));
        total += n;
        if (size > 0) size -= n;
    }
    complete = size <= 0;
    return total;
}

}  // namespace

long net_filebuf_read(Filebuf* fb, CONNECTION_T* conn, int side, long size) {
    if (conn == nullptr) return 0;
    timeval started{};
    gettimeofday(&started, nullptr);
    bool complete = false;
    const long total = filebuf_read(fb, conn, side, size, complete);
    const long ms = elapsed_ms(started);
    const double rate = ms > 0 ? static_cast<double>(total) / static_cast<double>(ms) : 0.0;
    if (!complete) {
        transfer_failed(conn);
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ",
               "net_filebuf_read", static_cast<size_t>(total), static_cast<ssize_t>(size), ms, rate);
        return 0;
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", "net_filebuf_read",
           static_cast<size_t>(total), ms, rate);
    return total;
}

long net_filebuf_read_chunked(Filebuf* fb, CONNECTION_T* conn, int side, unsigned long cap) {
    if (conn == nullptr) return 0;
    Socket* s = side_socket(conn, side);
    if (s == nullptr) return 0;
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d starting chunked data transfer", "net_filebuf_read", __LINE__);
    const int timeout_s = line_timeout(conn);
    long total = 0;
    bool ok = false;
    for (;;) {
        uint64_t size = 0;
        if (!next_chunk(s, timeout_s, size)) break;
        if (size == 0) {
            ok = read_trailers(s, timeout_s);
            break;
        }
        if (size > cap - static_cast<unsigned long>(total)) {
            putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] chunked body exceeds %lu bytes", conn->ip.c_str(), cap);
            break;
        }
        bool complete = false;
        total += filebuf_read(fb, conn, side, static_cast<long>(size), complete);
        if (!complete || !read_chunk_end(s, timeout_s)) break;
    }
    if (!ok) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "[IP: %s] transfer failed", conn->ip.c_str());
        transfer_failed(conn);
        return 0;
    }
    putlog(QLOG_DEBUG | QLOG_NETWORK, "%s:%d done %zd bytes chunked data transfer", "net_filebuf_read", __LINE__,
           static_cast<ssize_t>(total));
    return total;
}

long net_filebuf_send(Filebuf* fb, CONNECTION_T* conn, int side) {
    if (conn == nullptr || fb == nullptr) return 0;
    if (client_gone(conn, side)) return static_cast<long>(fb->len());
    Socket* s = side_socket(conn, side);
    if (s == nullptr || fb->len() == 0) return 0;
    s->NoDelay(true);
    const bool nonblocking = side == SIDE_CLIENT || (conn->conn_flags & CF_SECURED) != 0;
    s->Blocking(!nonblocking);
    return s->WriteFilebuf(fb) < 0 ? -1 : static_cast<long>(fb->len());
}

namespace {

// The chunks of fb; a piece the socket could only queue is waited out
// before the next, so the body is never cut short and never piles up.
long send_chunks(Filebuf* fb, CONNECTION_T* conn, Socket* s) {
    const unsigned long piece = relay_block();
    long sent = 0;
    for (unsigned long at = 0; at < fb->len(); at += piece) {
        const unsigned long n = std::min(piece, fb->len() - at);
        char head[32];
        const int hn = snprintf(head, sizeof head, "%lx\r\n", n);
        if (s->Write(head, hn) < 0 || s->Write(fb->data() + at, static_cast<long>(n)) < 0) break;
        if (s->Write("\r\n", 2) < 0) break;
        sent += static_cast<long>(n);
        if (s->wbuf_len() > 0 && !drain_queue(s, wait_ms(conn))) break;
    }
    return sent;
}

}  // namespace

long net_filebuf_send_chunked(Filebuf* fb, CONNECTION_T* conn, int side) {
    if (conn == nullptr || fb == nullptr) return 0;
    if (client_gone(conn, side)) return static_cast<long>(fb->len());
    Socket* s = side_socket(conn, side);
    if (s == nullptr) return 0;
    if ((conn->conn_flags & CF_SECURED) != 0) s->Blocking(false);
    const long sent = send_chunks(fb, conn, s);
    if (sent == static_cast<long>(fb->len())) s->Write("0\r\n\r\n", 5);
    s->Flush();
    return sent;
}

long net_filebuf_send_chunked_p(Filebuf* fb, CONNECTION_T* conn, int side) {
    if (conn == nullptr || fb == nullptr) return 0;
    if (client_gone(conn, side)) return static_cast<long>(fb->len());
    Socket* s = side_socket(conn, side);
    return s == nullptr ? 0 : send_chunks(fb, conn, s);
}

long net_cache_send(CACHEMAP* cm, CONNECTION_T* conn, int side, unsigned long offset) {
    if (conn == nullptr || cm == nullptr || relay_cache_bytes == nullptr) return 0;
    RelayCacheBytes bytes;
    if (!relay_cache_bytes(cm, &bytes) || bytes.data == nullptr) return 0;
    const unsigned long start = std::min(bytes.length, bytes.body_start + offset);
    const long n = static_cast<long>(bytes.length - start);
    if (client_gone(conn, side)) return n;
    Socket* s = side_socket(conn, side);
    if (s == nullptr || n == 0) return 0;
    return s->Write(bytes.data + start, n) < 0 ? -1 : n;
}

// ---- whole messages ----

void http_transfer_read(CONNECTION_T* conn, int side, Filebuf* into, unsigned long cap) {
    HEADER* h = side == SIDE_SERVER ? conn->response.get() : conn->request.get();
    if (h == nullptr) return;
    if (h->chunked) {
        net_filebuf_read_chunked(into, conn, side, cap);
    } else if ((h->flags & HDR_CONTENT_LENGTH) && h->content_length > cap) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "[IP:%s] body of %lu bytes exceeds %lu bytes", conn->ip.c_str(),
               h->content_length, cap);
        transfer_failed(conn);
    } else if ((h->flags & HDR_CONTENT_LENGTH) && h->content_length > 0) {
        net_filebuf_read(into, conn, side, static_cast<long>(h->content_length));
    }
    if (side == SIDE_CLIENT) h->flags &= ~HDR_BODY_PENDING;
}

void http_transfer_discard(CONNECTION_T* conn, int side) { http_transfer_read(conn, side, nullptr, ULONG_MAX); }

void request_body_discard(CONNECTION_T* conn) {
    if (conn->client && conn->request && (conn->request->flags & HDR_BODY_PENDING))
        http_transfer_discard(conn, SIDE_CLIENT);
}

bool net_answer_send(CONNECTION_T* conn, const HEADER& head, std::string_view body) {
    Filebuf out;
    if (!header_send_filebuf(&out, head, conn, HS_CLIENT)) return false;
    // a HEAD request gets the head alone, or the next answer would be misread
    if (!(conn->flags & RF_HEAD)) out.Add(body);
    net_filebuf_send(&out, conn, SIDE_CLIENT);
    if (conn->client) conn->client->Flush();
    conn->flags |= RF_RESPONSE_SENT;
    return true;
}
