// Answers from a stored copy that are not the whole copy: 304 Not Modified
// to a client whose conditional request names what it already holds, and
// 206 Partial Content (one range, or several as multipart/byteranges) or
// 416 to a Range request, with If-Range honoured.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
struct HEADER;

// One satisfiable byte range of a representation, both ends included.
struct ByteRange {
    unsigned long first = 0, last = 0;
    unsigned long size() const { return last - first + 1; }
};

// The ranges a Range value asks of a representation of `length` bytes:
// nullopt when the field is to be ignored (not "bytes", malformed, too
// many ranges), an empty list when none is satisfiable (416), else the
// satisfiable ranges in the order asked, clipped to the length.
std::optional<std::vector<ByteRange>> byte_ranges_parse(std::string_view range, unsigned long length);

// If-Range allows the ranges: an entity-tag equal to the stored strong
// ETag, or a date equal to the stored Last-Modified. An absent If-Range
// always does.
bool if_range_holds(std::string_view if_range, const HEADER& stored);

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
