// Max-Forwards, and the proxy's own answers to OPTIONS and TRACE (see
// proto_options.h).
#include "proto_options.h"

#include <vector>

#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "process.h"
#include "proto_http.h"
#include "reply.h"
#include "socket.h"

namespace {

constexpr const char* CREDENTIAL_LINES[] = {"Authorization", "Proxy-Authorization", "Cookie"};

// Header names are matched case-insensitively, so "cookie" or "COOKIE" is hidden too.
bool credential_line(std::string_view name) {
    for (const char* hidden : CREDENTIAL_LINES)
        if (iequals(name, hidden)) return true;
    return false;
}

// A Max-Forwards value: digits only; false for anything else.
bool parse_count(std::string_view value, unsigned long& count) {
    // An empty value or one longer than 18 characters is not a count; "007" gives 7.
    if (value.empty() || value.size() > 18) return false;
    unsigned long n = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<unsigned long>(ch - '0');
    }
    count = n;
    return true;
}

// The Max-Forwards line that goes to the next hop, or null.
HTTP_HEADER* max_forwards_line(HEADER& h) {
    // Once the head is filtered, the filtered list is what goes out, so the count is found and
    // lowered there; lines not marked to be sent are passed over.
    auto& lines = (h.flags & HDR_FILTERED) ? h.filtered_headers : h.headers;
    for (HTTP_HEADER& line : lines)
        if (line.send == 1 && iequals(line.name, "Max-Forwards")) return &line;
    return nullptr;
}

void answer(CONNECTION_T* c, std::vector<HTTP_HEADER> lines, const std::string& content_type, std::string_view body) {
    HEADER head = own_answer_head(200, content_type);
    head.headers = std::move(lines);
    keepalive_check_client(c);
    own_answer_send(c, head, body);
}

}  // namespace

std::string trace_echo(std::string_view head) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    // Each line keeps its own ending, and a last line without '\n' is taken whole.
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        end = end == std::string_view::npos ? head.size() : end + 1;
        std::string_view line = head.substr(pos, end - pos);
        pos = end;
        size_t colon = line.find(':');
        if (!first && colon != std::string_view::npos && credential_line(line.substr(0, colon))) {
            // "Cookie: a=1\r\n" becomes "Cookie:\r\n"; the value is dropped whatever the original
            // line ending was.
            out.append(line.substr(0, colon)).append(":\r\n");
        } else {
            out.append(line);
        }
        first = false;
    }
    return out;
}

bool max_forwards_apply(CONNECTION_T* c) {
    HEADER& req = *c->request;
    const bool options = req.method == "OPTIONS";
    if (!options && req.method != "TRACE") return false;
    HTTP_HEADER* line = max_forwards_line(req);
    unsigned long count = 0;
    // A missing or malformed Max-Forwards leaves the request to go on unchanged.
    if (line == nullptr || !parse_count(line->value, count)) return false;
    if (count > 0) {
        // For example, a count of 3 goes to the next hop as 2.
        line->value = std::to_string(count - 1);
        return false;
    }
    putlog(QLOG_REQUEST, "[IP:%s] %s %s answered here: Max-Forwards 0", c->ip.c_str(), req.method.c_str(),
           req.url.c_str());
    if (options) {
        // The OPTIONS answer carries only Allow and an empty body.
        answer(c, {HTTP_HEADER{1, "Allow", PROXY_ALLOWED_METHODS}}, "", {});
        return true;
    }
    answer(c, {}, "message/http", trace_echo(req.raw));
    return true;
}
