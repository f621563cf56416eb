// Compression towards the client (see compress.h).
#include "compress.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "relay.h"
#include "socket.h"

namespace {

// Shorter bodies gain nothing from compression (the coding's own framing
// outweighs it); they keep their length and validators.
constexpr unsigned long COMPRESS_MIN_LENGTH = 256;

// Strips only spaces and horizontal tabs from both ends; any other whitespace stays part of the
// value.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Case-insensitive search for token anywhere in text, not only at a list boundary; for example
// "no-transform" is found in "public, No-Transform".
bool contains_token(std::string_view text, std::string_view token) {
    if (token.size() > text.size()) return false;
    for (size_t i = 0; i + token.size() <= text.size(); ++i)
        if (iequals(text.substr(i, token.size()), token)) return true;
    return false;
}

// One element of Accept-Encoding: its coding and whether q allows it.
struct Acceptance {
    std::string_view coding;
    bool allowed = true;
};

// The coding is the text before the first ';'; each later ';' parameter is checked, and only q=
// parameters change the verdict, a later one overriding an earlier one. For example "gzip;q=0"
// gives allowed false, "gzip; q=0.5" gives true, and an unparseable value such as "q=x" reads as 0
// and refuses.
Acceptance parse_acceptance(std::string_view element) {
    Acceptance a;
    size_t semi = element.find(';');
    a.coding = trim_blanks(element.substr(0, semi));
    while (semi != std::string_view::npos) {
        element.remove_prefix(semi + 1);
        semi = element.find(';');
        std::string_view param = trim_blanks(element.substr(0, semi));
        // The continue is safe because semi has already moved to the next ';' (or npos, which ends
        // the loop).
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        // Copied into a std::string because strtod needs a NUL-terminated buffer.
        std::string value(trim_blanks(param.substr(2)));
        a.allowed = strtod(value.c_str(), nullptr) > 0.0;
    }
    return a;
}

// The lines the head will carry.
std::vector<HTTP_HEADER>& emitted_lines(HEADER& h) {
    // With HDR_FILTERED set the filtered copy is what goes out, so edits must land there or they
    // never reach the client.
    return (h.flags & HDR_FILTERED) ? h.filtered_headers : h.headers;
}

void vary_on_accept_encoding(HEADER& h) {
    for (HTTP_HEADER& line : emitted_lines(h)) {
        // Only lines marked send == 1 count, and only the first such Vary line is edited.
        if (line.send != 1 || !iequals(line.name, "Vary")) continue;
        // A Vary of "*" already varies on everything, and one naming accept-encoding needs nothing
        // more.
        if (contains_token(line.value, "accept-encoding") || trim_blanks(line.value) == "*") return;
        line.value += ", Accept-Encoding";
        return;
    }
    // Reached only when no sent Vary line exists.
    emitted_lines(h).push_back(HTTP_HEADER{1, "Vary", "Accept-Encoding"});
}

// The compressed body is not byte-identical to the origin's any more.
void weaken_etag(HEADER& h) {
    // Only strong tags, which begin with a quote, are prefixed: "abc" becomes W/"abc", and a tag
    // already starting with W/ is left alone, so a second call changes nothing.
    for (HTTP_HEADER& line : emitted_lines(h))
        if (line.send == 1 && iequals(line.name, "ETag") && !line.value.empty() && line.value[0] == '"')
            line.value = "W/" + line.value;
}

}  // namespace

std::string compress_coding_accepted(std::string_view accept_encoding) {
    // Explicit acceptance and explicit refusal are tracked apart so that "*" can cover only the
    // codings not named with q=0.
    bool gzip = false, deflate = false, gzip_refused = false, deflate_refused = false, any = false;
    while (!accept_encoding.empty()) {
        size_t comma = accept_encoding.find(',');
        Acceptance a = parse_acceptance(accept_encoding.substr(0, comma));
        // x-gzip counts as gzip.
        if (iequals(a.coding, "gzip") || iequals(a.coding, "x-gzip")) {
            (a.allowed ? gzip : gzip_refused) = true;
        } else if (iequals(a.coding, "deflate")) {
            (a.allowed ? deflate : deflate_refused) = true;
        } else if (a.coding == "*") {
            // A later "*" element overrides an earlier one.
            any = a.allowed;
        }
        if (comma == std::string_view::npos) break;
        accept_encoding.remove_prefix(comma + 1);
    }
    // Preference ignores q values other than zero: "gzip;q=0.1, deflate" still yields gzip.
    // "gzip;q=0, *" skips gzip and yields deflate through "*", and "deflate, *;q=0" yields
    // deflate.
    if (gzip || (any && !gzip_refused)) return "gzip";
    if (deflate || (any && !deflate_refused)) return "deflate";
    return {};
}

std::string compress_coding(CONNECTION_T* c) {
    const HEADER& req = *c->request;
    const HEADER& resp = *c->response;
    // Compression for this client must be switched on (exactly 1), and a response fetched with
    // forced encoding from the server is left alone.
    if (general_compressout(c) != 1 || (c->flags & RF_FORCED_ENCODING)) return {};
    if (!resp.content_encoding.empty() || resp.content_type.empty()) return {};
    // The only transfer coding tolerated is plain chunked, and only when the response's chunked
    // flag agrees.
    if (!resp.transfer_encoding.empty() && !(resp.chunked && iequals(trim_blanks(resp.transfer_encoding), "chunked")))
        return {};
    if (resp.code == 206 || !req.range.empty()) return {};
    if (contains_token(resp.cache_control, "no-transform")) return {};
    // Only a declared length is checked; a body of unknown length stays a candidate.
    if ((resp.flags & HDR_CONTENT_LENGTH) && resp.content_length < COMPRESS_MIN_LENGTH) return {};
    // Events must reach the client one by one, exactly as sent.
    if (response_is_event_stream(resp)) return {};
    // What the client takes is cheap to read; the type rule is a pattern.
    std::string coding = compress_coding_accepted(req.accept_encoding);
    // The accepted coding is worked out before the type rule is matched.
    if (coding.empty() || !general_encodemime_check(c, resp.mime_type)) return {};
    return coding;
}

void compress_head_validators(HEADER& resp) {
    vary_on_accept_encoding(resp);
    weaken_etag(resp);
}

void compress_head_mark(HEADER& resp, const std::string& coding) {
    resp.content_encoding = coding;
    compress_head_validators(resp);
}

void compress_head_streamed(CONNECTION_T* c, const std::string& coding) {
    HEADER& resp = *c->response;
    compress_head_mark(resp, coding);
    // The compressed size cannot be known ahead, so any announced length is dropped.
    resp.flags &= ~HDR_CONTENT_LENGTH;
    resp.content_length = 0;
    // Only a request whose version field is 2 gets chunked framing; otherwise transfer_encoding is
    // cleared and no length is sent.
    const bool chunked_out = c->request->version == 2;
    resp.chunked = chunked_out ? 1 : 0;
    resp.transfer_encoding = chunked_out ? "chunked" : "";
}

bool response_is_event_stream(const HEADER& resp) {
    return iequals(trim_blanks(resp.mime_type), "text/event-stream");
}

long http_transfer_flushed(CONNECTION_T* c, const std::string& coding, long source_length, bool source_chunked) {
    // The framing follows what the head already says, so compress_head_streamed (or the origin's
    // own chunking) must have set it before this call.
    const bool chunked_out = c->response->chunked != 0;
    std::unique_ptr<StreamDeflate> deflater;
    if (!coding.empty()) {
        deflater = std::make_unique<StreamDeflate>(coding == "gzip");
        // A compressor that failed to start returns 0 before anything is read from the server.
        if (!deflater->ok()) return 0;
    } else if (c->client) {
        // An uncompressed stream opens at once, before its first event.
        c->client->Flush();
    }
    // Empty blocks are skipped because a zero-size chunk would end a chunked body early. A
    // 300-byte block is framed as "12c\r\n", the data, then "\r\n".
    auto emit = [c, chunked_out](const char* data, size_t n) {
        if (n == 0 || !c->client) return true;
        if (chunked_out) {
            char head[32];
            int hn = snprintf(head, sizeof head, "%zx\r\n", n);
            if (c->client->Write(head, hn) < 0) return false;
        }
        if (c->client->Write(data, static_cast<long>(n)) < 0) return false;
        return !chunked_out || c->client->Write("\r\n", 2) >= 0;
    };
    std::string out;
    // Uncompressed blocks pass straight through; otherwise out is cleared so that only this
    // block's compressed output is sent, and an Update that yields nothing sends nothing.
    BodySink sink = [&](const char* data, long n) {
        if (!deflater) return emit(data, static_cast<size_t>(n));
        out.clear();
        return deflater->Update(data, static_cast<unsigned long>(n), out) && emit(out.data(), out.size());
    };
    if (deflater)
        putlog(QLOG_DEBUG | QLOG_REQUEST, "[IP:%s] %s compressed while streaming", c->ip.c_str(), coding.c_str());
    const long bytes = net_transfer_to(c, source_length, source_chunked, sink);
    // On failure or a vanished client the body is left unterminated, with no final chunk and no
    // compressor trailer, so the client sees it as cut short.
    if ((c->flags & RF_FAILED) || !c->client || c->client->closed) return bytes;
    out.clear();
    // Finish yields the remaining compressed data and the coding's trailer; if it cannot be
    // produced or sent, the body is left unterminated as above.
    if (deflater && (!deflater->Finish(out) || !emit(out.data(), out.size()))) return bytes;
    // The zero-size chunk ends a chunked body.
    if (chunked_out) c->client->Write("0\r\n\r\n", 5);
    c->client->Flush();
    return bytes;
}
