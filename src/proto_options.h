// Max-Forwards on OPTIONS and TRACE: the count is lowered on the way to the
// next hop, and a request whose count is spent is answered by the proxy:
// OPTIONS with the methods it relays (Allow), TRACE with the request head
// it received (message/http), credentials and cookies left out.
#pragma once

#include <string>
#include <string_view>

struct CONNECTION_T;
struct HEADER;

// Methods the proxy relays, for Allow.
constexpr const char* PROXY_ALLOWED_METHODS = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE, CONNECT";

// The TRACE echo of a request head: every line as received, except that
// Authorization, Proxy-Authorization and Cookie keep their names only.
std::string trace_echo(std::string_view head);

// For OPTIONS and TRACE: answers the request when its Max-Forwards is 0
// (true: the request ended, the log entry is filled), otherwise lowers a
// Max-Forwards by one for the next hop (false).
bool max_forwards_apply(CONNECTION_T* connection);
