// The proxy's own answers to a request: refusals, the pages and short
// answers it makes itself, and the frame of its HTML pages. A filter says
// what to answer (the template, the status, its name and its reason); the
// functions here send it and fill the access-log entry, so that a refusal
// or an answer of the proxy reads the same whoever made it. The pipeline
// and the policy sections both answer through here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// ---- refusals ----

// What a refusal says. FILTER and REASON (and the `extra` variables) are
// removed and set for the page when either of the two is given. Without a
// template nothing is sent: the refusal is only recorded (its answer went
// out otherwise, or none can go).
struct Refusal {
    std::string template_name{};
    std::string filter_variable{};  // FILTER shown on the page
    std::string reason_variable{};  // REASON shown on the page
    std::string log_filter{};
    std::string log_reason{};
    std::vector<std::pair<std::string, std::string>> extra{};
    int code = 403;      // the page's status, unless a template rule names its own
    int status = 403;    // the status logged
    bool close = false;  // the client connection ends after the answer
};
// Refuses the request (or its response): variables, page and log entry
// (TCP_DENIED, DIRECT, "quillrook", the status, filter and reason).
void refuse(CONNECTION_T* connection, const Refusal& refusal);

// Refuses a request that cannot be framed with a short plain-text answer
// of `code`; the connection closes once the client has read it.
void refuse_unframed(CONNECTION_T* connection, int code, const std::string& reason);
// Answers a request head that missed its deadline with 408 and closes.
// Recorded like any head time-out: status 0, so no access-log line.
void refuse_late_head(CONNECTION_T* connection);

// ---- template pages ----

// Sends the template page through template_sender (tests replace it to
// watch the pages); a CONNECT that inspection would open gets it inside
// the tunnel.
void send_template(CONNECTION_T* connection, const char* name, int code);
extern void (*template_sender)(CONNECTION_T* connection, const char* name, int code);
// Opens the inspected tunnel a CONNECT's page is shown in (the SSL
// section's ssl_tunnel_for_page), set by main at start; unset, the page goes
// out as it is.
extern void (*page_tunnel_opener)(CONNECTION_T* connection);
// Answers with a template page that is no refusal (an error, a report):
// logged with status `code` under `cachecode`.
void template_answer(CONNECTION_T* connection, const char* name, int code, int cachecode = CC_TCP_MISS);
// The page for a failed connection to the next hop (protocol_start's
// negative result).
const char* error_to_template(int result);

// ---- answers made by the proxy itself ----

// A response head for such an answer: HTTP/1.1, the status and the type
// (none when empty).
HEADER own_answer_head(int code, std::string_view content_type);
// Sends it with `body` (its length is set here): an unread request body is
// dropped first, the connection's response head is left as it was, and the
// log entry records a TCP_MISS of the proxy with the status, size and type.
void own_answer_send(CONNECTION_T* connection, HEADER& head, std::string_view body);
// An HTML page of the proxy's own: 200, text/html.
void own_page_send(CONNECTION_T* connection, const Filebuf& page);

// ---- the frame of the proxy's own HTML pages ----

// The document start ("htmlheader") and the style sheet; the head is left
// open for more.
void page_head_open(CONNECTION_T* connection, Filebuf& page);
// The head with its title (already HTML-escaped), closed, and the body opened.
void page_frame_open(CONNECTION_T* connection, Filebuf& page, std::string_view title_html);
void page_frame_close(Filebuf& page);
