// URL commands: reading the labels out of requests, carrying them into
// redirects, the rights that keep or drop them, and their log lines.
#include "urlcommand.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "htmlstream.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "reply.h"
#include "rights.h"
#include "socket.h"
#include "url.h"

// Each command owns the next one through `next`. Before this node is destroyed, its tail is moved
// into `rest`. Each loop step then takes the next link out of the node it is about to drop, so
// every node dies with an empty `next` and nothing is destroyed recursively.
url_command_t::~url_command_t() {
    // Unlink iteratively: a long chain must not recurse once per command.
    UrlCommandList rest = std::move(next);
    while (rest) rest = std::move(rest->next);
}

namespace {

// The connection's field is an owning pointer; these overloads are the
// only code that touches it, whichever owner type it is.
[[maybe_unused]] url_command_t* commands_get(const UrlCommandList& field) { return field.get(); }
// Assigning releases the list held before, and its destructor unlinks node by node. Storing null
// therefore frees the connection's commands.
[[maybe_unused]] void commands_store(UrlCommandList& field, UrlCommandList list) { field = std::move(list); }

// Every command label starts with this. label_read matches it case-insensitively;
// url_command_create writes it as it stands.
constexpr std::string_view LABEL_PREFIX = "xx--";

// The cast to unsigned char keeps bytes above 0x7f from reaching isalnum as negative values.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Argument bytes add '+', '.' and '~' to the name bytes. '+' and '-' are what bypass_check reads
// as set and clear signs.
bool is_argument_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Reads one label at `pos`; on success `pos` moves past its '.'.
std::unique_ptr<url_command_t> label_read(std::string_view text, size_t& pos) {
    // A label is "xx--name[argument]." with the bracket part optional. Example: in
    // "xx--bypass[+a-b].example.com" from pos 0, the name is "bypass", the argument is "+a-b", the
    // ']' sits at 15 and pos becomes 17.
    if (!istarts_with(text.substr(pos), LABEL_PREFIX)) return nullptr;
    size_t i = pos + LABEL_PREFIX.size();
    const size_t name_start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    // "xx--." or "xx--[" has no name and is no command.
    if (i == name_start) return nullptr;
    std::string name(text.substr(name_start, i - name_start));
    std::optional<std::string> argument;
    if (i < text.size() && text[i] == '[') {
        const size_t arg_start = ++i;
        while (i < text.size() && is_argument_char(text[i])) ++i;
        // A missing ']' or a byte outside the argument set rejects the whole label. "[]" yields an
        // argument that is present but empty.
        if (i >= text.size() || text[i] != ']') return nullptr;
        argument = std::string(text.substr(arg_start, i - arg_start));
        ++i;
    }
    // Every failure returns before this point, so `pos` changes only for a complete label ending
    // in '.'.
    if (i >= text.size() || text[i] != '.') return nullptr;
    pos = i + 1;
    return std::make_unique<url_command_t>(std::move(name), std::move(argument));
}

// Bytes a Referer keeps as they are: all but those that may not stand in a
// header value or would change how the URL reads; URL delimiters are kept.
bool referer_kept(unsigned char c) {
    // Only printable ASCII other than space passes. '%' is encoded too, so decoded text cannot be
    // read as a second escape.
    return c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '<' && c != '>' && c != '\\';
}

std::string referer_encode(std::string_view text) { return percent_encode(text, referer_kept); }

// Sets the value of every received header line of that name.
void header_line_set(HEADER& h, std::string_view name, const std::string& value) {
    // Every duplicate line of the name is changed, so the forwarded header agrees with the parsed
    // field.
    for (HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name)) line.value = value;
}

// Host and port the request addresses: its target, else its Host header.
void request_host_port(const HEADER& h, std::string& host, unsigned& port) {
    // The request target wins. The Host header is read only when the target has no host.
    host = h.host;
    port = h.port;
    if (!host.empty() || h.host_header.empty()) return;
    std::string_view value = h.host_header;
    const size_t colon = value.rfind(':');
    // A value containing ']' is taken whole, so a bracketed IPv6 host keeps its colons and the
    // port stays unchanged. Example: "example.com:8080" gives host "example.com" and port 8080.
    if (colon != std::string_view::npos && value.find(']') == std::string_view::npos) {
        unsigned parsed = 0;
        bool digits = colon + 1 < value.size();
        for (char c : value.substr(colon + 1)) {
            // The limit is tested before each digit is added, so parsed never exceeds 655359 and
            // cannot wrap. For "example.com:99999" the final value fails the <= 65535 test and the
            // port stays as it was.
            if (c < '0' || c > '9' || parsed > 65535) {
                digits = false;
                break;
            }
            parsed = parsed * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && parsed <= 65535) port = parsed;
        // The host is cut at the colon even when the port was rejected, so "example.com:" gives
        // "example.com".
        value = value.substr(0, colon);
    }
    host = value;
}

// The commands of a transparent request without Host: its first path
// segment, URL-decoded. Found: the segment leaves the path.
UrlCommandList path_commands_take(HEADER& h) {
    // Needs "/" plus at least one byte. Any text left in the segment after the labels is dropped
    // along with it. Example: "/xx--a./index.html" becomes "/index.html", and "/xx--a." becomes
    // "/".
    if (h.file.size() < 2 || h.file[0] != '/') return nullptr;
    size_t end = h.file.find('/', 1);
    if (end == std::string::npos) end = h.file.size();
    std::string segment = url_decode(std::string_view(h.file).substr(1, end - 1));
    UrlCommandList commands = url_command_parse(segment);
    if (commands) {
        h.file.erase(0, end);
        if (h.file.empty()) h.file = "/";
    }
    return commands;
}

// The Referer's commands; found: the Referer is rewritten without them.
UrlCommandList referer_commands_take(HEADER& h) {
    if (h.referer.empty()) return nullptr;
    std::string_view referer = h.referer;
    const size_t sep = referer.find("://");
    std::string rest = url_decode(sep == std::string_view::npos ? referer : referer.substr(sep + 3));
    UrlCommandList commands = url_command_parse(rest);
    if (commands) {
        h.referer = h.proto + "://" + referer_encode(rest);
        header_line_set(h, "Referer", h.referer);
    }
    return commands;
}

// Sends the client a 302 to the request's URL carrying `commands`.
void redirect_with_commands(CONNECTION_T* connection, const url_command_t* commands) {
    const HEADER& request = *connection->request;
    std::string host;
    unsigned port = 0;
    request_host_port(request, host, port);
    const std::string location = request.proto + "://" + url_command_create(commands) + host + ":" +
                                 std::to_string(port) + request.file;
    putlog(QLOG_URLCOMMAND | QLOG_DEBUG, "[IP:%s] redirected to %s with its referer's commands",
           connection->ip.c_str(), location.c_str());
    HEADER head = own_answer_head(302, "");
    head.location = location;
    own_answer_send(connection, head, {});
}

}  // namespace

// Labels are read only from the start of `text`, and reading stops at the first label that fails.
// The consumed bytes are erased. When nothing is read, the result is null and `text` is untouched.
UrlCommandList url_command_parse(std::string& text) {
    UrlCommandList first;
    url_command_t* last = nullptr;
    size_t pos = 0;
    while (UrlCommandList command = label_read(text, pos)) {
        url_command_t* added = command.get();
        // `last` points at the tail, so each append costs one step. Moving the owning pointer does
        // not move the node it points to.
        if (last) last->next = std::move(command);
        else first = std::move(command);
        last = added;
    }
    text.erase(0, pos);
    return first;
}

// False means the request has been answered with a redirect and must not go on. Commands from an
// earlier request on the connection are dropped first.
bool url_command_extract(CONNECTION_T* connection) {
    url_command_free(connection);
    if (connection->request == nullptr) return true;
    HEADER& h = *connection->request;

    UrlCommandList commands;
    if (h.type == HT_ORIGIN) {
        if (!h.host_header.empty()) {
            commands = url_command_parse(h.host_header);
            if (commands) header_line_set(h, "Host", h.host_header);
        } else {
            commands = path_commands_take(h);
        }
    } else {
        // The commands were erased from the front of h.host, so the rest is normalised again.
        commands = url_command_parse(h.host);
        if (commands) {
            // the host behind the commands is read as any other
            h.host = url_host_normalise(h.host);
            header_complete(h);
        }
    }

    // The Referer loses its labels whenever it has any, even when the request's own commands are
    // the ones kept.
    if (UrlCommandList from_referer = referer_commands_take(h)) {
        const bool has_host = !h.host.empty() || !h.host_header.empty();
        if (commands) {
            // the request's own commands win
        } else if (iequals(h.method, "GET") && has_host) {
            redirect_with_commands(connection, from_referer.get());
            return false;
        } else {
            commands = std::move(from_referer);
        }
    }
    commands_store(connection->url_commands, std::move(commands));
    return true;
}

// The first command of the name wins, matched case-insensitively, so later duplicates are never
// seen.
const url_command_t* url_command_find(const url_command_t* commands, std::string_view name) {
    for (const url_command_t* c = commands; c != nullptr; c = c->next.get())
        if (iequals(c->name, name)) return c;
    return nullptr;
}

const url_command_t* url_command_list(const CONNECTION_T* connection) {
    return commands_get(connection->url_commands);
}

const url_command_t* url_command_find(const CONNECTION_T* connection, std::string_view name) {
    return url_command_find(url_command_list(connection), name);
}

// The inverse of url_command_parse: each command becomes "xx--name[argument]." in list order. A
// null list gives an empty string.
std::string url_command_create(const url_command_t* commands) {
    std::string labels;
    for (const url_command_t* c = commands; c != nullptr; c = c->next.get()) {
        labels += LABEL_PREFIX;
        labels += c->name;
        if (c->argument) labels += "[" + *c->argument + "]";
        labels += '.';
    }
    return labels;
}

std::string url_command_add(const CONNECTION_T* connection, std::string_view location) {
    const url_command_t* commands = url_command_list(connection);
    if (commands == nullptr || connection->request == nullptr) return std::string(location);
    const HEADER& request = *connection->request;
    const std::string labels = url_command_create(commands);

    std::string result;
    const size_t sep = location.find("://");
    if (sep != std::string_view::npos) {
        // the location's own scheme: http to https redirects must not loop
        result = std::string(location.substr(0, sep + 3)) + labels +
                 std::string(location.substr(sep + 3));
    } else if (location.starts_with("//")) {
        result = request.proto + "://" + labels + std::string(location.substr(2));
    } else {
        std::string host;
        unsigned port = 0;
        request_host_port(request, host, port);
        result = request.proto + "://" + labels + host + ":" + std::to_string(port);
        if (!location.starts_with("/")) {
            std::string_view path = request.file;
            // The query is cut first, so a '/' inside it never becomes part of the base directory.
            path = path.substr(0, path.find('?'));
            const size_t slash = path.rfind('/');
            result += slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
        }
        result += location;
    }
    // Past the limit the location is returned unchanged, so that redirect carries no commands.
    if (result.size() > URL_COMMAND_URL_MAX) {
        putlog(QLOG_URLCOMMAND | QLOG_WARNING, "location too long to carry URL commands: %.200s",
               std::string(location).c_str());
        return std::string(location);
    }
    return result;
}

// Writes one log line per command, with its argument when it has one.
void url_command_log(const url_command_t* commands) {
    for (const url_command_t* c = commands; c != nullptr; c = c->next.get()) {
        if (c->argument)
            putlog(QLOG_URLCOMMAND, "command: %s, options: %s", c->name.c_str(), c->argument->c_str());
        else
            putlog(QLOG_URLCOMMAND, "command: %s", c->name.c_str());
    }
}

void url_command_free(CONNECTION_T* connection) { commands_store(connection->url_commands, nullptr); }

// Without an argument, everything is bypassed. Otherwise the bits start in set mode and the signs
// switch the mode. Example: "+ab-c" sets a and b and clears c. Bits not named keep their earlier
// value.
void bypass_check(CONNECTION_T* connection) {
    if (!(connection->access_flags & ACCESS_BYPASS)) return;
    const url_command_t* command = url_command_find(connection, "bypass");
    if (command == nullptr) return;
    if (!command->argument) {
        connection->bypass = BYPASS_ALL;
        return;
    }
    bool setting = true;
    for (char c : *command->argument) {
        if (c == '+' || c == '-') {
            setting = c == '+';
            continue;
        }
        const uint32_t bit = bypass_letter_bit(c);
        if (setting) connection->bypass |= bit;
        else connection->bypass &= ~bit;
    }
}

// Bypass is read before the rights can drop the list. A bypass command therefore takes effect with
// ACCESS_BYPASS alone, and the list is freed afterwards when URL commands are not allowed.
void url_command_rights_apply(CONNECTION_T* connection) {
    bypass_check(connection);
    if (!(connection->access_flags & ACCESS_URL_COMMANDS)) url_command_free(connection);
}

// A command without an argument and one with "[]" both give an empty `argument`.
bool url_command_present(CONNECTION_T* c, const char* name, std::string* argument) {
    const url_command_t* command = url_command_find(c, name);
    if (!command) return false;
    if (argument) *argument = command->argument.value_or("");
    return true;
}

// ---- pages that describe the request they came with ----

namespace {

// "host/path" of the request, for the pages' titles.
std::string request_place(const CONNECTION_T* c) { return c->request->host + c->request->file; }

// Rows alternate between the even and odd classes, starting with even. Names, values and the
// caption are escaped; the column heads go in as given.
void pairs_table(Filebuf& page, const std::string& caption, const std::vector<std::pair<std::string, std::string>>& rows,
                 const char* name_head, const char* value_head) {
    page.Add("<table class=\"list\"><caption>" + html_escape(caption) + "</caption>\n<tr class=\"listhead\"><td>" +
             name_head + "</td><td>" + value_head + "</td></tr>\n");
    int row = 0;
    for (const auto& [name, value] : rows)
        page.Add(std::string(row++ % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">") + "<td>" +
                 html_escape(name) + "</td><td>" + html_escape(value) + "</td></tr>\n");
    page.Add("</table>\n");
}

// Name and value pairs in received order, duplicates included.
std::vector<std::pair<std::string, std::string>> header_rows(const std::vector<HTTP_HEADER>& lines) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const HTTP_HEADER& line : lines) rows.emplace_back(line.name, line.value);
    return rows;
}

// The content goes into the page frame inside one outer table cell; the title is escaped here.
void diagnostic_page_send(CONNECTION_T* c, const std::string& title, const Filebuf& content) {
    Filebuf page;
    page_frame_open(c, page, html_escape(title));
    page.Add("<table class=\"outerTable\"><tr><td>\n");
    page.Add(content.view());
    page.Add("</td></tr></table>\n");
    page_frame_close(page);
    own_page_send(c, page);
}

}  // namespace

// Sorted by name and then by value, so the table order does not depend on the container's order.
void show_variables(CONNECTION_T* c) {
    const std::string title = "Variables for " + request_place(c);
    std::vector<std::pair<std::string, std::string>> rows(c->variables.begin(), c->variables.end());
    std::sort(rows.begin(), rows.end());
    Filebuf content;
    pairs_table(content, title, rows, "Name", "Value");
    diagnostic_page_send(c, title, content);
}

// Shows the client headers as filtered when HDR_FILTERED is set, and as received otherwise. The
// server table appears only once a response exists.
void show_headers(CONNECTION_T* c) {
    const HEADER& request = *c->request;
    Filebuf content;
    pairs_table(content, "Client header",
                header_rows((request.flags & HDR_FILTERED) ? request.filtered_headers : request.headers), "Type",
                "Value");
    if (c->response) pairs_table(content, "Server header", header_rows(c->response->headers), "Type", "Value");
    diagnostic_page_send(c, "HTTP headers to/from " + request_place(c), content);
}

namespace {

// One node: an empty 36-pixel head cell per level, then the tag with its
// attributes or the quoted text; its children follow one level deeper.
void htmltree_rows(Filebuf& content, const HtmlNode* node, int level) {
    // Siblings are walked in a loop; each nesting level adds one recursion and one more indent
    // cell.
    for (; node; node = node->next) {
        std::string row = "<tr>";
        for (int i = 0; i < level; ++i) row += "<th width=\"36\"></th>";
        row += "<td>";
        if (node->is_element()) {
            row += html_escape(node->tag);
            for (const HtmlAttribute& a : node->attributes)
                row += " " + html_escape(a.name) + "=\"" + html_escape(a.value) + "\"";
        } else {
            row += "\"" + html_escape(node->text) + "\"";
        }
        row += "</td></tr>\n";
        content.Add(row);
        htmltree_rows(content, node->first_child, level + 1);
    }
}

}  // namespace

void show_htmltree(CONNECTION_T* c, const HTMLStream& tree) {
    const std::string title = "HTML tree for " + request_place(c);
    Filebuf content;
    content.Add("<table class=\"list\"><caption>" + html_escape(title) + "</caption>\n");
    htmltree_rows(content, tree.root(), 0);
    content.Add("</table>\n");
    diagnostic_page_send(c, title, content);
}

// The body is escaped inside <pre>, so markup in it is shown as text.
void show_filebuf(CONNECTION_T* c, std::string_view body) {
    const std::string title = "Raw contents of " + request_place(c);
    Filebuf content;
    content.Add("<table class=\"list\"><caption>" + html_escape(title) + "</caption>\n<tr><td><pre>");
    content.Add(html_escape(body));
    content.Add("</pre></td></tr></table>\n");
    diagnostic_page_send(c, title, content);
}

// Reports one of three outcomes: no forwarding through an HTTP proxy, no response from the
// upstream, or the response's first line and headers.
void show_proxytest(CONNECTION_T* c, const std::string& place) {
    const std::string upstream = c->forward_host + ":" + std::to_string(c->forward_port);
    Filebuf content;
    content.Add("<table class=\"centerdialog\"><tr><td class=\"dialogtext\">");
    if (c->forward_method != FM_HTTP) {
        content.Add("Not forwarding through HTTP proxy");
    } else if (!c->response) {
        content.Add(html_escape(upstream) + " failed to connect back");
    } else {
        std::string head = c->response->method + " " + c->response->file + "\n";
        for (const HTTP_HEADER& line : c->response->headers) head += line.name + ": " + line.value + "\n";
        content.Add("Headers received from " + html_escape(upstream) + "<pre>" + html_escape(head) + "</pre>");
    }
    content.Add("</td></tr></table>\n");
    diagnostic_page_send(c, "Proxy test for " + place, content);
}
