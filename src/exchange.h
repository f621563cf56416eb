// The steps of an exchange with the next hop that both the pipeline and
// the sections carrying on a handshake of their own take: sending the
// request head, reading the answer's head (again over a fresh connection
// when a pooled one had gone stale), the first bytes of the answer's body,
// and answering the client when the next hop fails.
#pragma once

#include <string>
#include <string_view>

#include "http_header.h"

struct CONNECTION_T;

// The steps of the layers above that an exchange and a section's own
// handshake take, set by main at start so that nothing here or in a section
// includes them. Until then each fails: no connection, no copy, no filter.
struct NextHopSteps {
    int (*reconnect)(CONNECTION_T*);         // protocol_reconnect
    bool (*reopen)(CONNECTION_T*);           // upstream_reopen
    bool (*connect_request)(CONNECTION_T*);  // send_connect_request
    int (*connect_response)(CONNECTION_T*);  // send_connect_response
    bool (*stale_on_failure)(CONNECTION_T*);          // cache_stale_on_failure
    CookieFilter (*cookie_filter)(CONNECTION_T*);     // cookie_filter_for
};
extern NextHopSteps next_hop_steps;

// The answer comes from the cache object rather than from the server.
bool serving_cached_copy(const CONNECTION_T* connection);

// Sends the request head to the next hop (proxy form to an HTTP proxy);
// false when it could not be built or sent.
bool request_head_send(CONNECTION_T* connection);
// Whether a head text starts with a status line (else it is HTTP/0.9).
bool starts_status_line(std::string_view text);
// Reads the response head text; empty when it gave up (the client has
// been answered). A stale pooled connection is replaced and the request
// sent again only while may_retry holds (nothing was answered yet).
std::string header_get_reconnect(CONNECTION_T* connection, int timeout, bool may_retry = true);
// The first bytes of the origin's response body, decoded from its content
// coding, for judging a response that names no type: what arrived with the
// head, or one read's worth when nothing did. They stay buffered for the
// relay. Empty for a cached copy or an empty body.
std::string response_body_start(CONNECTION_T* connection);

// The client gets the page for a failed next hop, logged with its status
// as a failed connection (unless a stale cached copy answers instead).
void answer_server_failure(CONNECTION_T* connection, const char* page, int code);
// The client gets the page for an answer that cannot be relayed (502).
void answer_bad_response(CONNECTION_T* connection);

// The request header text with credentials removed, for debug logs.
std::string header_text_for_log(const std::string& text);
