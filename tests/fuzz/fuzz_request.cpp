// Parses a request, rebuilds it for the origin or an upstream proxy, parses
// the rebuilt head again and checks that it says the same thing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_header.h"
#include "misc.h"
#include "url.h"

namespace {

// Names the broken invariant, so a finding says which one failed.
void check_at(bool ok, const char* what, int line) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}
#define check(ok) check_at((ok), #ok, __LINE__)

// Every line ends in CR LF and holds no other CR, LF or NUL; the framing
// headers never meet.
void check_head(const std::string& head) {
    check(head.ends_with("\r\n\r\n"));
    bool length = false, encoding = false;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        check(end != std::string::npos);
        std::string_view line(head.data() + pos, end - pos);
        check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        length |= istarts_with(line, "Content-Length:");
        encoding |= istarts_with(line, "Transfer-Encoding:");
        pos = end + 2;
    }
    check(!(length && encoding));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto h = http_header_parse_request(text, -1);
    if (!h) return 0;
    if (h->type == HT_ORIGIN && !header_host_from_host_header(*h)) return 0;

    int mode = h->type == HT_ORIGIN ? HS_ORIGIN : HS_PROXY;
    HeaderSendContext ctx;
    std::string head;
    check(header_build(head, *h, ctx, mode));
    check_head(head);

    HeaderError error = HeaderError::none;
    auto again = http_header_parse_request(head, -1, &error);
    if (!again) {
        // Re-encoded credentials may outgrow their limit or the target's.
        bool long_credentials = url_encode(h->username).size() > URL_CREDENTIAL_MAX ||
                                url_encode(h->password).size() > URL_CREDENTIAL_MAX;
        check(error == HeaderError::target_too_long ||
              (error == HeaderError::bad_target && long_credentials));
        return 0;
    }
    if (again->type == HT_ORIGIN) check(header_host_from_host_header(*again));
    check(again->type == h->type);
    check(again->method == h->method);
    check(again->proto == h->proto);
    check(again->host == h->host);
    check(again->port == h->port);
    check(again->chunked == h->chunked);
    check((again->flags & HDR_CONTENT_LENGTH) == (h->flags & HDR_CONTENT_LENGTH));
    check(again->content_length == h->content_length);
    if (h->type != HT_CONNECT) {
        check(again->file == h->file);
        check(again->url == h->url);
        // '+' is kept by the encoder and read back as a space.
        check(again->username == url_decode(url_encode(h->username)));
        check(again->password == url_decode(url_encode(h->password)));
    }
    return 0;
}
