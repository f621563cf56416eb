// Reading one header block from a client or server socket with time-outs,
// while watching the other side of the connection.
//
// A block is only ever handed on complete: one that outgrows
// HEADER_BLOCK_MAX, or that a close, error or time-out cuts short, is
// refused (the request pipeline answers 400 "invalid headers" and closes;
// for a server it is a failed transfer). A client's head must also be
// whole within request_head_timeout() seconds, however steadily its bytes
// trickle in: one that is not gets 408.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "http_header.h"

enum class HeaderGetStatus {
    complete,    // text holds the block, through its empty line
    timed_out,   // nothing arrived in time
    closed,      // the reading side closed (or hung up) before anything arrived
    error,       // poll failed before anything arrived
    incomplete,  // cut short after part of a block arrived: refuse it
    too_large,   // more than HEADER_BLOCK_MAX bytes: refuse it
    late,        // a client's head was still incomplete at its deadline
};

struct HeaderGetResult {
    HeaderGetStatus status = HeaderGetStatus::closed;
    std::string text;            // the block, or what arrived of it (for logs)
    bool reading_closed = false; // the reading socket hung up or failed
    bool watched_gone = false;   // the watched socket closed or failed
};

// The socket operations the reader needs; SocketStream adapts a Socket.
class HeaderStream {
public:
    virtual ~HeaderStream() = default;
    virtual int fd() const = 0;
    virtual bool closed() const = 0;
    virtual void mark_closed() = 0;
    virtual unsigned long buffered() const = 0;  // bytes already in the read buffer
    virtual bool line_ready() = 0;                // the read buffer holds a whole line
    virtual bool decrypted_pending() const = 0;   // TLS bytes poll cannot see
    virtual int blocking(bool on) = 0;
    // One line with its line end; < 1 on time-out, close or error.
    virtual int get_line(char* dst, int size, int timeout_s) = 0;
    // The last get_line failed because the line outgrew the socket's limit.
    virtual bool overflowed() const = 0;
    // Moves what the socket has into its own read buffer; < 1 when nothing.
    virtual long read_ahead(int timeout_s) = 0;
    // Takes what has arrived without waiting: > 0 bytes, else nothing read.
    virtual long read_now() = 0;
};

template <class S>
class SocketStream final : public HeaderStream {
public:
    explicit SocketStream(S& socket) : s_(socket) {}
    int fd() const override { return s_.fd; }
    bool closed() const override { return s_.closed; }
    void mark_closed() override { s_.closed = true; }
    unsigned long buffered() const override { return s_.rbuf_len(); }
    bool line_ready() override { return s_.HasLine(); }
    bool decrypted_pending() const override { return s_.TlsPending(); }
    int blocking(bool on) override { return s_.Blocking(on); }
    int get_line(char* dst, int size, int timeout_s) override {
        return s_.GetLine(dst, size, timeout_s);
    }
    bool overflowed() const override { return s_.Overflowed(); }
    long read_ahead(int timeout_s) override { return s_.Read(nullptr, -1, timeout_s); }
    long read_now() override { return s_.ReadAhead(); }

private:
    S& s_;
};

struct HeaderReadOptions {
    int side = 0;          // 0: from the client, 1: from the server
    std::string name;      // peer name for log lines
    int timeout_s = 0;     // > 0: seconds since the last line; <= 0: per wait
    int wait_s = 0;        // > 0: per-wait override when timeout_s <= 0
    int line_timeout = -1; // GetLine time-out
    int deadline_ms = 0;   // > 0: the whole block must arrive within this
};

// Seconds a client has to send a whole request head, without a setting.
constexpr int REQUEST_HEAD_TIMEOUT_DEFAULT = 30;
// Seconds a client has to send a whole request head: the general section's
// setting, which it sets with its records (not positive: the default).
int request_head_timeout();
void request_head_timeout_set(int seconds);

// The answer to a client whose request head missed its deadline.
constexpr std::string_view REQUEST_TIMEOUT_ANSWER =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\nrequest head timeout\n";

HeaderGetResult header_read(HeaderStream& reading, HeaderStream* watched,
                            const HeaderReadOptions& options);

// Workers serving a request now, as opposed to waiting for a client's next
// one. A worker about to wait lets the others run first (sched_yield) only
// when some are serving: alone, the yield comes straight back and the read
// after it finds nothing, two system calls for no gain.
class ServingWorker {
public:
    ServingWorker();
    ~ServingWorker();
    ServingWorker(const ServingWorker&) = delete;
    ServingWorker& operator=(const ServingWorker&) = delete;
};
int workers_serving();

struct CONNECTION_T;
// Reads from the client (side 0) or the server (side 1) of a connection.
HeaderGetResult header_get(CONNECTION_T* conn, int side, int timeout_s);

// header_get for any connection type with the same fields; applies the side
// effects: a client that hung up is not kept alive; a
// client that went away while the server answers ends both keep-alives; an
// idle server connection that went away while the client is read is dropped.
template <class Connection>
HeaderGetResult header_get_on(Connection* conn, int side, int timeout_s) {
    auto& reading = side == 0 ? conn->client : conn->server;
    auto& watched = side == 0 ? conn->server : conn->client;
    if (!reading) return {};
    using SocketType = std::remove_reference_t<decltype(*reading)>;
    SocketStream<SocketType> in(*reading);
    std::unique_ptr<SocketStream<SocketType>> other;
    if (watched) other = std::make_unique<SocketStream<SocketType>>(*watched);

    HeaderReadOptions options;
    options.side = side;
    options.timeout_s = timeout_s;
    options.line_timeout = conn->timeout;
    if (side == 0) {
        options.name = conn->ip;
        options.deadline_ms = request_head_timeout() * 1000;
    } else {
        options.name = conn->request && !conn->request->host.empty() ? conn->request->host
                                                                     : std::string("server");
        bool request_body = conn->request && ((conn->request->flags & HDR_CONTENT_LENGTH) ||
                                              conn->request->chunked);
        if (timeout_s <= 0 && request_body) options.wait_s = conn->connect_timeout;
    }
    HeaderGetResult result = header_read(in, other.get(), options);
    other.reset();
    if (result.reading_closed && side == 0) conn->keepalive_client = 0;
    if (result.watched_gone) {
        if (side == 1) {
            conn->keepalive_client = 0;
            conn->keepalive_server = 0;
            if (conn->client) conn->client->closed = true;
        } else {
            conn->server.reset();
        }
    }
    return result;
}
