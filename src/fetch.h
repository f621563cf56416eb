// The proxy's own HTTP client: documents the proxy fetches for itself (a
// master's configuration, a configuration named by URL, a plug-in's
// updates). A fetch goes through the same connection and message machinery
// as a client's request, on a pseudo-connection that has no client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "http_header.h"
#include "url.h"

// Largest body a fetch keeps in memory.
constexpr unsigned long FETCH_BODY_MAX = 64UL << 20;

// The response of a fetch: its parsed head and its whole body.
struct HTTPRESPONSE {
    std::unique_ptr<HEADER> header;
    Filebuf body;
};

// GETs an http:// or https:// URL directly (never through the pool or a
// filter); an https:// server must present a certificate for its name
// that the trusted bundle vouches for. The
// request carries `headers` when given, else the one line User-Agent; the
// URL's user and password become Basic authorization. Null when no
// complete response arrived: no connection, no head, a body cut short or
// longer than FETCH_BODY_MAX. Any status is returned: callers check it.
std::unique_ptr<HTTPRESPONSE> http_fetch(const URL& url, const std::vector<HTTP_HEADER>* headers = nullptr);

// Fetches `url` and, only for a 200 response, writes its body to `path`
// under a temporary name in the same directory, synced and renamed into
// place, so the file is either the old one or the whole new one. `who`
// names the caller in the logs. The bytes written; -1 when nothing usable
// was fetched (no response, or a status other than 200); -2 when the file
// could not be written.
long download_file(const char* who, const std::string& path, const std::string& url,
                   const std::vector<HTTP_HEADER>* headers = nullptr);
