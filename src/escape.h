// Escaping of values put into the proxy's own pages, one function per
// context. Every value that did not come from a constant goes through one of
// these before it is written into HTML, a script or a link.
#pragma once

#include <string>
#include <string_view>

// Text or a double- or single-quoted attribute value in HTML.
std::string html_escape(std::string_view s);
// The inside of a JavaScript string literal ('...' or "...") within a
// <script> element: no quote, backslash, line break or "</script" survives.
std::string js_escape(std::string_view s);
// A query or path component of a link: everything but A-Z a-z 0-9 - . _ ~
// as %XX.
std::string url_component(std::string_view s);
