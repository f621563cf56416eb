// Answers from a stored copy that are not the whole copy: 304 Not Modified
// to a client whose conditional request names what it already holds, and
// 206 Partial Content (one range, or several as multipart/byteranges) or
// 416 to a Range request, with If-Range honoured.
#pragma once

#include <string>
#include <vector>

#include "cache.h"

struct CONNECTION_T;

// The copy about to answer (its head in the connection's response) is what
// the client already holds: the head becomes a 304 with the fields a 304
// carries. False (nothing changed) otherwise.
bool cache_answer_not_modified(CONNECTION_T* connection);

// What a Range request gets from a complete stored copy.
struct RangeReply {
    int code = 200;                // 200: the whole copy, 206 or 416
    std::vector<ByteRange> parts;  // the parts of a 206
    std::string boundary;          // several parts: their separator
    std::string part_type;         // several parts: each part's Content-Type
    unsigned long length = 0;      // the whole body's length
};

// Decides the answer to the request's Range from the copy and rewrites the
// response head for it (status, Content-Range or multipart type, length).
RangeReply cache_range_prepare(CONNECTION_T* connection);
// Sends the body of a 206 (a 416 has none). False when the client could
// not be written to.
bool cache_range_send(CONNECTION_T* connection, const RangeReply& reply);
