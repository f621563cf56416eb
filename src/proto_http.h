// The HTTP exchange with the server once the pipeline has admitted a
// request: sending it with its body, reading the response with the retry
// rules for stale pooled connections, buffering or streaming the body and
// the keep-alive decisions for both connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay.h"

struct CONNECTION_T;
class Filebuf;

// Side numbers of the transfer operations.
enum { SIDE_CLIENT_TO_SERVER = 0, SIDE_SERVER_TO_CLIENT = 1 };


int protocol_http(CONNECTION_T* connection);
// The answer once its head is in c->response (the origin's, a stored
// copy's, or one a gateway made): profiles, URL-command pages, limits, the
// cache, the filters, then the body buffered or streamed from `server`.
// A gateway counts and logs its requests itself.
int http_response_deliver(CONNECTION_T* connection, bool gateway);
// The name the proxy gives itself in Via (and recognises there as a loop).
std::string via_host(const CONNECTION_T* connection);
// A 101 from the origin (c->response): an upgrade the proxy offered
// becomes a tunnel until either side closes (0); any other gets the
// client 502 (-1). Either way both connections end.
int http_switching_protocols(CONNECTION_T* connection);

// Relays a message body between the sockets; side 1 is the response.
void http_transfer(CONNECTION_T* connection, int side);
// Reads a body into a new buffer of at most `cap` bytes. A longer body
// fails the transfer (RF_FAILED), except for a chunked request body, which
// then continues as a streamed upload (RF_STREAM_UPLOAD).
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* connection, int side,
                                               unsigned long cap = BODY_BUFFER_CAP);
// The size of the next chunk, or -1 when the size line is missing or malformed.
long next_chunksize(CONNECTION_T* connection, int side);
void http_send_body(CONNECTION_T* connection, const Filebuf* body);

void keepalive_check_client(CONNECTION_T* connection);
void keepalive_check_server(CONNECTION_T* connection);
bool resp_code_check(int code);
bool buffer_check(CONNECTION_T* connection);
void buffertimeout_set(CONNECTION_T* connection);
void buffertimeout_check(CONNECTION_T* connection);
bool process_response(CONNECTION_T* connection, Filebuf* body);
bool accepts_encoded_content(CONNECTION_T* connection);
bool transfer_limit_check(CONNECTION_T* connection);
// A 301 or 302 from the origin: the redirect rules may rewrite its
// Location, which then carries the request's URL commands.
void location_rewrite(CONNECTION_T* connection);

// Writes the response head to the client; false when it could not be built.
bool response_head_send(CONNECTION_T* connection);
