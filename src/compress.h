// Compression of responses towards the client: whether a response may be
// compressed, the head that goes with a compressed body, and the streaming
// compressor that sends each block of the origin's body on, compressed and
// flushed, as soon as it arrives.
#pragma once

#include <string>
#include <string_view>

struct CONNECTION_T;
struct HEADER;

// The coding the client prefers of those the proxy makes ("gzip", then
// "deflate"), honouring q=0 refusals and "*"; empty when none.
std::string compress_coding_accepted(std::string_view accept_encoding);

// The coding to compress this response with, or empty when it goes as it
// is: compression for the client is off, the client accepts neither coding
// (or the proxy forced encoded content from the server), the response is
// already encoded, carries another transfer coding, has no compressible
// type, is an event stream, a 206 or the answer to a Range request, says
// Cache-Control: no-transform, or is announced shorter than 256 bytes.
std::string compress_coding(CONNECTION_T* connection);

// The head of a response whose body is compressed with coding: the coding
// is named, and its validators marked (below).
void compress_head_mark(HEADER& response, const std::string& coding);
// The validators of a response whose body goes compressed: Vary names
// Accept-Encoding, a strong ETag becomes weak (also on a 304 that confirms
// a compressed body).
void compress_head_validators(HEADER& response);
// The same for a body compressed while it streams: no length; chunked
// towards an HTTP/1.1 client, otherwise the close ends the body.
void compress_head_streamed(CONNECTION_T* connection, const std::string& coding);

// An event stream: its events must reach the client one by one, as sent.
bool response_is_event_stream(const HEADER& response);

// Relays the server's body (source_length bytes, -1 until close, or
// chunked) to the client block by block, each block sent on at once,
// compressed with coding when one is given (in the framing
// compress_head_streamed chose), else as it came (chunked again when the
// origin chunked it). A body that fails midway is not ended properly, so
// the client sees it as cut short. Returns the body bytes read from the
// server.
long http_transfer_flushed(CONNECTION_T* connection, const std::string& coding, long source_length,
                           bool source_chunked);
