// The proxy's own answers: one refusal path, the template pages and short
// answers it makes itself, and the frame of its HTML pages.
#include "reply.h"

#include "connection.h"
#include "filebuf.h"
#include "header_get.h"
#include "http_header.h"
#include "relay.h"
#include "socket.h"
#include "template.h"

namespace {

// Erases any earlier value of the name before assigning, so the page sees only the value given
// here.
void variable_replace(CONNECTION_T* c, const std::string& name, const std::string& value) {
    c->variables.erase(name);
    c->variables[name] = value;
}

// Does nothing unless a filter or a reason is given. Otherwise FILTER, REASON and every extra name
// are cleared and set again, so a missing one becomes an empty string rather than keeping a value
// from an earlier refusal.
void refusal_variables_set(CONNECTION_T* c, const Refusal& refusal) {
    if (refusal.filter_variable.empty() && refusal.reason_variable.empty()) return;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    for (const auto& [name, value] : refusal.extra) c->variables.erase(name);
    variable_replace(c, "FILTER", refusal.filter_variable);
    variable_replace(c, "REASON", refusal.reason_variable);
    for (const auto& [name, value] : refusal.extra) variable_replace(c, name, value);
}

// Writes a whole answer the proxy wrote out itself and ends the request
// on it; the connection is not used again.
void bare_answer_write(CONNECTION_T* c, std::string_view answer, bool linger) {
    // Keep-alive is cleared before anything is written, so the client connection is not reused
    // after this answer.
    c->keepalive_client = 0;
    c->client->Write(answer.data(), static_cast<long>(answer.size()));
    // With linger, net_lingering_close sends what is queued and drains the peer before the close;
    // without it the answer is only flushed.
    if (linger)
        net_lingering_close(c->client.get());
    else
        c->client->Flush();
    // Set on both paths, so the request counts as answered even if the write did not get through.
    c->flags |= RF_RESPONSE_SENT;
}

// Default template_sender. The tunnel opener runs first so that a CONNECT's page goes inside the
// tunnel; each hook is skipped while it is null.
void template_section_send(CONNECTION_T* c, const char* name, int code) {
    if (page_tunnel_opener) page_tunnel_opener(c);
    if (template_section) template_section->send(name, c, code);
}

}  // namespace

// ---- refusals ----

void refuse(CONNECTION_T* c, const Refusal& refusal) {
    // Keep-alive is cleared before the page is sent, so the answer goes out on a connection that
    // then ends.
    if (refusal.close) c->keepalive_client = 0;
    refusal_variables_set(c, refusal);
    // With an empty template name nothing is sent; only the log entry below records the refusal.
    if (!refusal.template_name.empty()) send_template(c, refusal.template_name.c_str(), refusal.code);
    c->entry.refused(refusal.status, refusal.log_filter, refusal.log_reason);
}

// For code 400 and reason "bad framing" the body is "bad framing\n", so Content-Length is 12; the
// status text comes from code_to_error.
void refuse_unframed(CONNECTION_T* c, int code, const std::string& reason) {
    const std::string body = reason + "\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + code_to_error(code) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    // The client may still be sending: the close waits until it has the answer.
    bare_answer_write(c, answer, true);
    // No template is named, so this only fills the log entry with the same code as the status.
    refuse(c, {.log_filter = "security-restrictions", .log_reason = reason, .status = code});
}

void refuse_late_head(CONNECTION_T* c) {
    // Flushed without lingering; logging status 0 keeps the time-out out of the access log.
    bare_answer_write(c, REQUEST_TIMEOUT_ANSWER, false);
    refuse(c, {.log_filter = "security-restrictions", .log_reason = "request head timeout", .status = 0});
}

// ---- template pages ----

void (*template_sender)(CONNECTION_T*, const char*, int) = template_section_send;
// Null until set; template_section_send then skips the tunnel step.
void (*page_tunnel_opener)(CONNECTION_T*) = nullptr;

// Every page goes through the pointer, so a replaced sender sees all of them, refusals included.
void send_template(CONNECTION_T* c, const char* name, int code) { template_sender(c, name, code); }

void template_answer(CONNECTION_T* c, const char* name, int code, int cachecode) {
    send_template(c, name, code);
    c->entry.answered_by_proxy(cachecode, code);
}

// Any other value, including other negative results, falls back to the "unknown" page.
const char* error_to_template(int result) {
    switch (result) {
    case -2: return "noconnect";
    case -3: return "nodns";
    case -4: return "badauth";
    case -5: return "noaccess";  // a destination of the unspecified address
    default: return "unknown";
    }
}

// ---- answers made by the proxy itself ----

HEADER own_answer_head(int code, std::string_view content_type) {
    // An empty content_type leaves the answer without a type.
    HEADER head;
    head.type = HT_RESPONSE;
    head.version = 2;
    head.code = code;
    head.content_type = content_type;
    return head;
}

void own_answer_send(CONNECTION_T* c, HEADER& head, std::string_view body) {
    // The unread request body is dropped first, so the client's remaining bytes are not parsed as
    // the next request.
    request_body_discard(c);
    head.flags |= HDR_CONTENT_LENGTH;
    head.content_length = body.size();
    net_answer_send(c, head, body);
    LogEntry& entry = c->entry;
    entry.answered_by_proxy(CC_TCP_MISS, head.code);
    entry.size = body.size();
    // The MIME type is logged only when the head names one.
    if (!head.content_type.empty()) entry.mime = head.content_type;
}

void own_page_send(CONNECTION_T* c, const Filebuf& page) {
    HEADER head = own_answer_head(200, "text/html");
    own_answer_send(c, head, page.view());
}

// ---- the frame of the proxy's own HTML pages ----

void page_head_open(CONNECTION_T* c, Filebuf& page) {
    // Without a template section nothing is added, so the page starts directly with its title.
    if (!template_section) return;
    template_section->insert(c, page, "htmlheader");
    template_section->insert(c, page, "interface.css");
}

void page_frame_open(CONNECTION_T* c, Filebuf& page, std::string_view title_html) {
    page_head_open(c, page);
    page.Add("<title>");
    page.Add(title_html);
    page.Add("</title>\n</head>\n<body>\n");
}

// Closes the body and document that page_frame_open opened.
void page_frame_close(Filebuf& page) { page.Add("</body>\n</html>\n"); }
