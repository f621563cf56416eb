// Answers from a stored copy that are not the whole copy (see cache_reply.h).
#include "cache_reply.h"

#include <algorithm>

#include "cache.h"
#include "compress.h"
#include "connection.h"
#include "http_header.h"
#include "misc.h"
#include "socket.h"

namespace {

// The value of the request's only line of that name, "" without one.
std::string request_field(const HEADER& h, std::string_view name) {
    // Returns the value of the first line whose name matches case-insensitively, so with several
    // such lines the later ones are ignored.
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name)) return line.value;
    return {};
}

// New lines go to filtered_headers when the head is marked HDR_FILTERED, and to headers otherwise.
std::vector<HTTP_HEADER>& emitted_lines(HEADER& h) {
    return (h.flags & HDR_FILTERED) ? h.filtered_headers : h.headers;
}

void lines_erase(HEADER& h, std::string_view name) {
    for (auto* lines : {&h.headers, &h.filtered_headers})
        std::erase_if(*lines, [&](const HTTP_HEADER& line) { return iequals(line.name, name); });
}

// Existing lines of that name are removed from both lists first, so the field ends up exactly once
// and an older value cannot go out beside the new one.
void line_set(HEADER& h, const char* name, std::string value) {
    lines_erase(h, name);
    emitted_lines(h).push_back(HTTP_HEADER{1, name, std::move(value)});
}

// The bounds are inclusive: first 0, last 99 of a 1000-byte copy gives "bytes 0-99/1000".
std::string content_range(const ByteRange& r, unsigned long length) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(length);
}

// What precedes part i of a multipart/byteranges body.
std::string part_head(const RangeReply& reply, size_t i) {
    // The first delimiter opens the body directly, while every later one starts with the CRLF that
    // ends the previous part's bytes.
    std::string out = i == 0 ? "--" : "\r\n--";
    out += reply.boundary + "\r\n";
    if (!reply.part_type.empty()) out += "Content-Type: " + reply.part_type + "\r\n";
    return out + "Content-Range: " + content_range(reply.parts[i], reply.length) + "\r\n\r\n";
}

std::string multipart_end(const RangeReply& reply) { return "\r\n--" + reply.boundary + "--\r\n"; }

// Only these describe the representation a 304 confirms.
void not_modified_head(HEADER& r) {
    // Lines named here survive in both lists and all others are dropped; the body-describing
    // fields are cleared and the length flag removed, so the head promises no body.
    static const char* const carried[] = {"ETag", "Cache-Control", "Expires", "Date",
                                          "Vary", "Content-Location", "Last-Modified"};
    auto dropped = [](const HTTP_HEADER& line) {
        return std::none_of(std::begin(carried), std::end(carried),
                            [&](const char* name) { return iequals(line.name, name); });
    };
    std::erase_if(r.headers, dropped);
    std::erase_if(r.filtered_headers, dropped);
    for (std::string* field : {&r.content_type, &r.mime_type, &r.content_encoding, &r.location,
                               &r.www_authenticate, &r.proxy_authenticate, &r.transfer_encoding, &r.warning})
        field->clear();
    r.code = 304;
    r.reason = "Not Modified";
    r.flags &= ~HDR_CONTENT_LENGTH;
    r.content_length = 0;
    r.chunked = 0;
}

}  // namespace

bool cache_answer_not_modified(CONNECTION_T* c) {
    if (!c->cache || !cache_section || !c->response) return false;
    if (!cache_not_modified(c->client_if_none_match, c->client_if_modified_since, *c->response,
                            cache_section->get_mtime(c->cache), utc_time()))
        return false;
    // The client holds what this request would get: compressed for it, the
    // copy's validators as it saw them.
    const bool compressed = !compress_coding(c).empty();
    // Whether the client gets the compressed form is decided before the head is rewritten; only
    // then are the validators adjusted to that form.
    not_modified_head(*c->response);
    if (compressed) compress_head_validators(*c->response);
    return true;
}

RangeReply cache_range_prepare(CONNECTION_T* c) {
    RangeReply reply;
    HEADER& r = *c->response;
    const HEADER& req = *c->request;
    // Any unmet condition returns code 200, meaning the whole copy is sent. That covers a head
    // that is not a complete 200 of known length, a copy still being written, or an If-Range that
    // no longer matches.
    if (req.range.empty() || r.code != 200 || !(r.flags & HDR_CONTENT_LENGTH) || !c->cache ||
        (cache_section->flag_get(c->cache) & CACHE_WRITING) || !if_range_holds(request_field(req, "If-Range"), r))
        return reply;
    reply.length = r.content_length;
    // No value means the Range could not be used, so the whole copy goes; an empty list means no
    // range falls inside the length, which gives 416.
    std::optional<std::vector<ByteRange>> ranges = byte_ranges_parse(req.range, reply.length);
    if (!ranges) return reply;
    if (ranges->empty()) {
        reply.code = 416;
        r.code = 416;
        r.reason = "Range Not Satisfiable";
        line_set(r, "Content-Range", "bytes */" + std::to_string(reply.length));
        r.content_type.clear();
        r.mime_type.clear();
        r.content_length = 0;
        return reply;
    }
    reply.code = 206;
    reply.parts = std::move(*ranges);
    r.code = 206;
    r.reason = "Partial Content";
    // A single range keeps the copy's Content-Type, and the length becomes that part's size alone.
    if (reply.parts.size() == 1) {
        line_set(r, "Content-Range", content_range(reply.parts[0], reply.length));
        r.content_length = reply.parts[0].size();
        return reply;
    }
    reply.part_type = r.content_type;
    // The boundary is derived from the URL, the current time and the length.
    reply.boundary = md5_string(req.url + std::to_string(utc_time()) + std::to_string(reply.length));
    r.content_type = "multipart/byteranges; boundary=" + reply.boundary;
    r.mime_type = "multipart/byteranges";
    lines_erase(r, "Content-Range");
    // The length is summed from the same part_head and multipart_end strings that cache_range_send
    // writes, so Content-Length matches the bytes that actually go out.
    unsigned long total = multipart_end(reply).size();
    for (size_t i = 0; i < reply.parts.size(); ++i) total += part_head(reply, i).size() + reply.parts[i].size();
    r.content_length = total;
    return reply;
}

bool cache_range_send(CONNECTION_T* c, const RangeReply& reply) {
    // A 416 counts as done, since it has no body; a 200, or a 206 with no client, returns false.
    if (reply.code != 206 || !c->client) return reply.code == 416;
    const bool multipart = reply.parts.size() > 1;
    // Only bytes taken from the copy are counted, not the part heads or the closing delimiter.
    c->download_size = 0;
    for (size_t i = 0; i < reply.parts.size(); ++i) {
        if (multipart) {
            const std::string head = part_head(reply, i);
            if (c->client->Write(head.data(), static_cast<long>(head.size())) < 0) return false;
        }
        const long n = cache_section->send_part(c->cache, c, reply.parts[i].first, reply.parts[i].size());
        if (n < 0) return false;
        c->download_size += static_cast<uint64_t>(n);
    }
    if (multipart) {
        const std::string end = multipart_end(reply);
        if (c->client->Write(end.data(), static_cast<long>(end.size())) < 0) return false;
    }
    c->client->Flush();
    return true;
}
