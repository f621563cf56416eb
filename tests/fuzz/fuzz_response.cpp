// Parses a response, rebuilds it for the client and parses it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_header.h"
#include "misc.h"

namespace {
// Names the broken invariant, so a finding says which one failed.
void check_at(bool ok, const char* what, int line) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}
#define check(ok) check_at((ok), #ok, __LINE__)
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto h = http_header_parse_response(text);
    if (!h) return 0;
    // A parsed response must carry a positive status and never both chunked framing and a
    // Content-Length.
    check(h->code >= 1);
    check(!(h->chunked && (h->flags & HDR_CONTENT_LENGTH)));

    HeaderSendContext ctx;
    ctx.keepalive_client = 1;
    std::string head;
    check(header_build(head, *h, ctx, HS_CLIENT));
    check(head.ends_with("\r\n\r\n"));
    // Walks the rebuilt head line by line: each must end in CR LF with no CR, LF or NUL inside,
    // and the two framing headers must not both appear.
    size_t pos = 0;
    bool length = false, encoding = false;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        check(end != std::string::npos);
        std::string_view line(head.data() + pos, end - pos);
        // The explicit length of three keeps the NUL in the set of characters, which a plain
        // literal would drop.
        check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        length |= istarts_with(line, "Content-Length:");
        encoding |= istarts_with(line, "Transfer-Encoding:");
        pos = end + 2;
    }
    check(!(length && encoding));

    // The rebuilt head must parse again and keep the original's status and framing.
    auto again = http_header_parse_response(head);
    check(again != nullptr);
    check(again->code == h->code);
    check(again->chunked == h->chunked);
    check((again->flags & HDR_CONTENT_LENGTH) == (h->flags & HDR_CONTENT_LENGTH));
    check(again->content_length == h->content_length);
    return 0;
}
