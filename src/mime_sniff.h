// Content types of a response as the MIME filter judges them: every type
// its Content-Type lines name, and, when they name none, the type its first
// body bytes show, the way a browser would take them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bytes of a body's start that the sniffer looks at.
constexpr size_t MIME_SNIFF_BYTES = 1445;

// The types of one Content-Type value: a comma list gives each member
// (commas inside quoted parameters do not split), blanks trimmed, empty
// members dropped.
std::vector<std::string> content_type_split(std::string_view value);

// A declared type that names nothing, so that browsers sniff the body:
// empty, "unknown/unknown", "application/unknown", "*/*", or no "/" at all.
bool content_type_unknown(std::string_view type);

// The type a body's first bytes show: the signatures of images, documents,
// archives, executables and media, then HTML and XML by their opening tags,
// else "text/plain" or "application/octet-stream" by whether binary bytes
// occur. Empty for an empty start.
std::string mime_sniff(std::string_view head);

// The first bytes of a body in the given Content-Encoding decoded, as far
// as they go (at most MIME_SNIFF_BYTES); the bytes themselves when there is
// no coding; empty when the coding is unknown or the bytes do not decode.
std::string body_start_decoded(std::string_view bytes, std::string_view content_encoding);

// The body bytes at the start of a chunked message body (the first chunks
// that arrived whole or in part), at most MIME_SNIFF_BYTES.
std::string chunked_start(std::string_view bytes);
