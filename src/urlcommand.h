// URL commands: per-request instructions written as labels in front of a
// host name ("xx--offline.xx--bypass[f].example.com"). They are taken out of
// the request before anything else reads the host, carried into redirects
// and into the pages followed from such a page (through the Referer), and
// looked up by name by the pipeline's stages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
class HTMLStream;

// One command and the ones given after it. The connection owns the first.
struct url_command_t {
    url_command_t(std::string command_name, std::optional<std::string> command_argument)
        : name(std::move(command_name)), argument(std::move(command_argument)) {}
    ~url_command_t();
    url_command_t(const url_command_t&) = delete;
    url_command_t& operator=(const url_command_t&) = delete;

    std::string name;
    std::optional<std::string> argument;  // absent: no "[...]" was given
    std::unique_ptr<url_command_t> next;
};
using UrlCommandList = std::unique_ptr<url_command_t>;

// Longest URL url_command_add builds.
constexpr size_t URL_COMMAND_URL_MAX = 4095;

// Reads the labels at the start of `text` and removes them; none read:
// nullptr, text unchanged. A label is "xx--" (any case), a name of letters,
// digits, '-' or '_', optionally "[" argument "]" (letters, digits and
// "+-_.~"), then "."; reading stops at the first text that is not such a
// label, so no control character or URL delimiter can enter a command.
UrlCommandList url_command_parse(std::string& text);

// Takes the commands out of the connection's current request (host, Host
// header, first path segment of a transparent request without Host, and
// the Referer), replacing any it had. False when the client was sent a
// 302 to the URL carrying its Referer's commands: the request must not go
// on (the pipeline denies it as "invalid url command").
bool url_command_extract(CONNECTION_T* connection);

// The first command named `name` (any case); nullptr when none or when
// commands is nullptr.
const url_command_t* url_command_find(const url_command_t* commands, std::string_view name);
const url_command_t* url_command_find(const CONNECTION_T* connection, std::string_view name);
// Whether the request carries the URL command (and its argument).
bool url_command_present(CONNECTION_T* connection, const char* name, std::string* argument = nullptr);
// The connection's commands (nullptr: none).
const url_command_t* url_command_list(const CONNECTION_T* connection);

// The labels of the commands, concatenated: "xx--name[argument]." or
// "xx--name.".
std::string url_command_create(const url_command_t* commands);

// `location` (of a redirect answering this request) made to carry the
// request's commands. Absolute locations keep their own scheme; a
// location that cannot carry them within URL_COMMAND_URL_MAX characters
// is returned as it is.
std::string url_command_add(const CONNECTION_T* connection, std::string_view location);

// Logs each command (URL commands category).
void url_command_log(const url_command_t* commands);

// Drops the connection's commands.
void url_command_free(CONNECTION_T* connection);

// The "bypass" command: with the right ACCESS_BYPASS, sets the
// connection's bypass bits from its argument (all bits without one).
void bypass_check(CONNECTION_T* connection);
// bypass_check, then the commands are dropped unless the access rule
// keeps them (ACCESS_URL_COMMANDS): from here on every command counts as
// absent.
void url_command_rights_apply(CONNECTION_T* connection);

// ---- pages that describe the request they came with ----

// "variables": the request's template variables, by name.
void show_variables(CONNECTION_T* connection);
// "headers": the request head as sent on and the response head as received.
void show_headers(CONNECTION_T* connection);
// "raw": the response body as text.
void show_filebuf(CONNECTION_T* connection, std::string_view body);
// "proxytest": the result of the upstream-proxy loop-back test, which left
// the head the upstream proxy sent back in `response` (none: it never
// connected back). `place` is the host and path the test was asked for.
void show_proxytest(CONNECTION_T* connection, const std::string& place);
// "htmltree": the tag tree of the response body.
void show_htmltree(CONNECTION_T* connection, const HTMLStream& tree);
