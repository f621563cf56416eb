// Data relay: moving message bodies between the client and server sockets of
// a connection (fixed length, chunked, until close), the CONNECT tunnel,
// reading bodies into buffers and sending buffers and cached objects.
//
// Every relay works block by block through one block of BLOCKSIZE bytes and
// never collects a body in memory: while the destination still holds queued
// bytes nothing more is read from the source. A body that does not arrive
// complete, or whose framing is wrong, sets RF_FAILED on the connection and
// clears keepalive_client and keepalive_server, so neither connection is
// reused. Waits for a single socket event are bounded by connect_timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

struct CONNECTION_T;
struct CACHEMAP;
struct HEADER;
class Filebuf;
class Socket;

// Sides of a connection, and directions of a relay.
enum { SIDE_CLIENT = 0, SIDE_SERVER = 1 };
enum { RELAY_UPLOAD = 0, RELAY_DOWNLOAD = 1 };

// Idle seconds after which a tunnel is closed.
constexpr int TUNNEL_IDLE_TIMEOUT = 300;
// Longest chunk-size line and trailer line accepted, and most trailer lines.
constexpr int CHUNK_LINE_MAX = 4096;
constexpr int CHUNK_TRAILERS_MAX = 64;
// How long and how much a refused client is drained before the close.
constexpr int LINGER_WAIT_MS = 2000;
constexpr long LINGER_MAX_BYTES = 1L << 20;

// Relays size bytes (-1: until the source closes) from the server to the
// client (direction RELAY_DOWNLOAD) or the other way; returns the bytes read
// from the source. A client that goes away during a download whose object
// other requests are reading from the cache does not stop it: the client
// socket is deleted, RF_CLIENT_GONE set and the body goes on into the cache
// through the server socket's read callbacks.
long net_transfer(CONNECTION_T* conn, int direction, long size);
// Relays a chunked body, re-framed chunk by chunk; trailers are read to the
// empty line and dropped, the last chunk is written as "0\r\n\r\n". Returns
// the body bytes relayed; RF_FAILED tells a framing or read failure.
long net_transfer_chunked(CONNECTION_T* conn, int direction);

// Takes one block of a body relayed from the server in place of the
// client; false when the client failed (the relay stops).
using BodySink = std::function<bool(const char* data, long n)>;
// Relays the server's body (size bytes, -1 until close, or chunked, whose
// framing is taken off) block by block into sink as each block arrives.
// The client is still watched, and nothing more is read while its socket
// holds queued bytes. Returns the body bytes; RF_FAILED as for net_transfer.
long net_transfer_to(CONNECTION_T* conn, long size, bool chunked, const BodySink& sink);

// The CONNECT tunnel: both ways until one side closes, limit bytes (sum of
// both directions, -1 = none) have passed, or nothing moved for
// idle_timeout_s seconds. Returns the total.
long net_proxy(CONNECTION_T* conn, long limit, int idle_timeout_s = TUNNEL_IDLE_TIMEOUT);

// Reads size bytes (-1: until close) from the side into fb (null: discard).
// Returns the bytes read; 0 when a sized read fails (RF_FAILED is set).
long net_filebuf_read(Filebuf* fb, CONNECTION_T* conn, int side, long size);
// Reads a chunked body, decoded, into fb (null: discard). Returns the body
// bytes; 0 with RF_FAILED on a framing or read failure.
long net_filebuf_read_chunked(Filebuf* fb, CONNECTION_T* conn, int side);

// Sends the whole buffer and flushes. Returns the bytes accepted.
long net_filebuf_send(Filebuf* fb, CONNECTION_T* conn, int side);
// Sends the buffer as chunks of at most BLOCKSIZE bytes and the last chunk,
// then flushes; a full socket queue is waited out, never a reason to stop.
// Returns the body bytes sent.
long net_filebuf_send_chunked(Filebuf* fb, CONNECTION_T* conn, int side);
// The same without the last chunk and without flushing (more chunks follow).
long net_filebuf_send_chunked_p(Filebuf* fb, CONNECTION_T* conn, int side);
// Writes a cached object's stored bytes from body start + offset (capped at
// its length) to the end.
long net_cache_send(CACHEMAP* cm, CONNECTION_T* conn, int side, unsigned long offset);
// Senders to the client report the full length and send nothing once the
// request has RF_CLIENT_GONE.

// Ends a connection after a refusal without destroying the answer: the
// queued bytes are sent, the write side is shut and what the peer still
// sends is read and dropped for at most wait_ms or max_bytes, so that its
// kernel does not meet a reset before the answer was read. The socket is
// marked closed.
void net_lingering_close(Socket* s, int wait_ms = LINGER_WAIT_MS, long max_bytes = LINGER_MAX_BYTES);

// Largest body read whole into memory when no configured buffer says
// otherwise (request bodies with credentials, bodies without a length).
constexpr unsigned long BODY_BUFFER_CAP = 64UL << 20;

// Reads the body of the side's message (the request on SIDE_CLIENT, the
// response on SIDE_SERVER) as its head frames it, into `into`, or drops it
// when `into` is null. A length over `cap` is not read: the transfer fails.
void http_transfer_read(CONNECTION_T* conn, int side, Filebuf* into, unsigned long cap = BODY_BUFFER_CAP);
// Reads and drops the body of the side's message, however long.
void http_transfer_discard(CONNECTION_T* conn, int side);
// Reads and drops a request body the client is still sending, which would
// otherwise be taken for the next request.
void request_body_discard(CONNECTION_T* conn);
// Sends an answer to the client: the head, then the body (not for a HEAD
// request), flushed; marks the request answered. False when the head could
// not be built (nothing sent).
bool net_answer_send(CONNECTION_T* conn, const HEADER& head, std::string_view body);

// Parses one chunk-size line (with its line end): hexadecimal digits,
// optional extensions after ';', CRLF or LF. False for anything else, for
// a size that does not fit in 63 bits, or for control characters.
bool chunk_size_parse(std::string_view line, uint64_t& size);

// ---- the object cache's side of the relay ----
// Installed by the object cache; null while there is none.

// Users of a cache object (its reference count).
extern int (*relay_cache_users)(CACHEMAP* cm);
// A cache object's stored bytes: the stored head and body, their length,
// and where the body starts. False when the object has no stored bytes.
struct RelayCacheBytes {
    const char* data = nullptr;
    unsigned long length = 0;
    unsigned long body_start = 0;
};
extern bool (*relay_cache_bytes)(CACHEMAP* cm, RelayCacheBytes* out);
