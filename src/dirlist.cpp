// FTP directory listings: LIST lines to entries, the regex filter, the sort
// the listing's links ask for, and the HTML page of a directory.
#include "dirlist.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "escape.h"
#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"
#include "reply.h"
#include "url.h"

namespace {

// A blank-separated field and where it starts in its line, so that a name
// keeps the blanks it was listed with.
struct Field {
    std::string_view text;
    size_t start = 0;
};

// Splits on runs of spaces and tabs, so leading and repeated blanks yield no empty fields and a
// blank line yields none; for "a  b" the fields are {"a", 0} and {"b", 3}.
std::vector<Field> line_fields(std::string_view line) {
    std::vector<Field> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        fields.push_back(Field{line.substr(start, i - start), start});
    }
    return fields;
}

// Fields before a lone "->" (a link's target follows it); all without one.
int column_count(const std::vector<Field>& fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].text == "->") return static_cast<int>(i);
    return static_cast<int>(fields.size());
}

// The tm is zeroed first so that fields the format does not set stay 0; the parse succeeds only if
// strptime consumes the whole text, so trailing characters fail it.
bool parse_time(const std::string& text, const char* format, struct tm& tm) {
    tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    return end && *end == '\0';
}

// Reads leading digits only and stops at the first other character: "1024" gives 1024, "<DIR>" and
// "" give 0.
uint64_t parse_size(std::string_view text) {
    uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return n;
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n;
}

// "mm-dd-yy" (or a four-digit year).
bool looks_like_dos_date(std::string_view f) {
    int dashes = 0;
    for (char ch : f) {
        if (ch == '-') ++dashes;
        else if (ch < '0' || ch > '9') return false;
    }
    return dashes == 2 && f.size() >= 8;
}

// "01-05-15 12:30PM <DIR> name" or "... 1024 name".
bool parse_dos(std::string_view line, const std::vector<Field>& f, dir_t& e) {
    // Ten characters means a four-digit year, as in "01-05-2015"; otherwise the two-digit %y form
    // is used.
    const char* format = f[0].text.size() == 10 ? "%m-%d-%Y %I:%M%p" : "%m-%d-%y %I:%M%p";
    if (!parse_time(std::string(f[0].text) + " " + std::string(f[1].text), format, e.tm)) return false;
    e.time = timegm(&e.tm);
    // A third field containing "dir" marks a directory, whose size is then 0; any other third
    // field is read as the size.
    e.type = s_strcasestr(f[2].text, "dir") != std::string_view::npos ? 1 : 0;
    // The name runs from the fourth field's start to the end of the line, so blanks inside it
    // survive.
    e.size = e.type ? 0 : parse_size(f[2].text);
    // DOS lines carry no permissions or owner, so every such entry gets the same fixed mode and
    // the owner and group "0".
    e.perm = mode_parse("drwxr-xr-x");
    e.owner = e.group = "0";
    e.name = std::string(line.substr(f[3].start));
    return true;
}

// The year of a date listed without one: ls shows the time only for
// recent entries, so a date well after now belongs to last year.
void settle_year(struct tm& tm, time_t now) {
    // Takes the current UTC year, then steps back one year if that puts the date more than a day
    // past `now`; listed "Dec 30" on Jan 3 lies about 361 days ahead, so it becomes last year's
    // Dec 30.
    struct tm today {};
    gmtime_r(&now, &today);
    tm.tm_year = today.tm_year;
    if (timegm(&tm) > now + 86400) tm.tm_year -= 1;
}

// "-rw-r--r-- 1 owner group 1024 Jan 5 12:30 name" (links: "name -> target").
bool parse_unix(std::string_view line, const std::vector<Field>& f, dir_t& e, time_t now) {
    // Fields 5, 6 and 7 are month, day, and either a time or a year; a colon in the seventh field
    // selects the time form.
    std::string date = std::string(f[5].text) + " " + std::string(f[6].text) + " " + std::string(f[7].text);
    const bool has_time = f[7].text.find(':') != std::string_view::npos;
    if (!parse_time(date, has_time ? "%b %d %H:%M" : "%b %d %Y", e.tm)) return false;
    if (has_time) settle_year(e.tm, now);
    e.time = timegm(&e.tm);
    // Rebuilds the broken-down time from the resolved seconds, so tm agrees with `time` and its
    // weekday is set for listing_time's "%a".
    gmtime_r(&e.time, &e.tm);
    std::string_view name = line.substr(f[8].start);
    e.link = !f[0].text.empty() && f[0].text[0] == 'l';
    if (e.link) {
        // Only for entries whose mode starts with 'l': the name is cut at the first " ->",
        // dropping the target.
        if (size_t arrow = name.find(" ->"); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    e.name = std::string(name);
    // f[0] is never empty, since line_fields makes only non-empty fields, so indexing its first
    // character is in range.
    e.type = f[0].text[0] == 'd' ? 1 : 0;
    e.size = parse_size(f[4].text);
    e.owner = std::string(f[2].text);
    e.group = std::string(f[3].text);
    e.perm = mode_parse(f[0].text);
    return true;
}

std::string_view line_without_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

bool ascending_before(const dir_t& a, const dir_t& b, int field) {
    switch (field) {
    case DIR_SORT_NAME: return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    // Ascending puts directories (type 1) before files, then orders by size within each type; the
    // descending sort swaps the arguments, so directories come last there.
    case DIR_SORT_SIZE: return a.type != b.type ? a.type > b.type : a.size < b.size;
    case DIR_SORT_DATE: return a.time < b.time;
    default: return false;
    }
}

std::string listing_time(const dir_t& e) {
    char text[64];
    // An RFC 1123 style GMT date built from the broken-down tm, e.g. "Mon, 05 Jan 2015 12:30:00
    // GMT".
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &e.tm);
    return text;
}

// The directory's own address, HTML-escaped for an attribute.
std::string directory_href(const DirListPage& page) { return html_escape(page.origin + url_path_encode(page.path)); }

// The two sort links of a column.
std::string sort_links(const DirListPage& page, const char* field) {
    const std::string self = directory_href(page);
    std::string html = "<td>";
    // The up arrow links to descending order and the down arrow to ascending, both for the same
    // field.
    html += "<a href=\"" + self + "?order=descending&amp;field=" + field + "\"><img border=\"0\" src=\"http://" +
            INTERFACE_HOST + "/template/uparrow\" alt=\"&uarr;\"></a>";
    html += "<a href=\"" + self + "?order=ascending&amp;field=" + field + "\"><img border=\"0\" src=\"http://" +
            INTERFACE_HOST + "/template/downarrow\" alt=\"&darr;\"></a>";
    html += " " + std::string(field) + "</td>";
    return html;
}

// A link to an entry: its name as one path component under the directory
// (a directory keeps its closing slash).
std::string entry_href(const DirListPage& page, const dir_t& e) {
    std::string_view name = e.name;
    const bool slash = !name.empty() && name.back() == '/';
    if (slash) name.remove_suffix(1);
    // The trailing slash is stripped before encoding, so it is not escaped along with the name,
    // and then put back; "my dir/" becomes the component of "my dir" followed by "/".
    return page.origin + url_path_encode(page.path) + url_component(name) + (slash ? "/" : "");
}

std::string entry_row(const DirListPage& page, const dir_t& e, bool even) {
    std::string row = std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\">";
    row += "<td><input type=\"checkbox\" name=\"filename\" value=\"" + html_escape(e.name) + "\" /></td>";
    row += "<td><a href=\"" + html_escape(entry_href(page, e)) + "\">" + html_escape(e.name) + "</a></td>";
    row += "<td>" + (e.type == 1 ? std::string("DIR") : html_escape(filesize(e.size))) + "</td>";
    row += "<td>" + listing_time(e) + "</td></tr>\n";
    return row;
}

std::string action_footer(const std::string& token) {
    static const char* const actions[][2] = {{"Delete: ", "delete"}, {"Rename: ", "rename"},
                                             {"Mkdir: ", "mkdir"},   {"Rmdir: ", "rmdir"},
                                             {"Regexp match: ", "rematch"}, {"Raw command: ", "raw"}};
    std::string html = "<tr class=\"dialogfoot\"><td colspan=\"4\">";
    for (const auto& action : actions)
        html += std::string(action[0]) + "<input type=\"radio\" name=\"action\" value=\"" + action[1] + "\" /> ";
    html += "</td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"4\">Argument: "
            "<input type=\"text\" name=\"argument\" size=\"80\" /> <input type=\"submit\" value=\"Submit\" />";
    // The hidden token field appears only when the page has a token.
    if (!token.empty())
        html += "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(token) + "\" />";
    html += "</td></tr>\n";
    return html;
}

}  // namespace

DirList dir_list_parse(std::string_view buffer, time_t now) {
    DirList list;
    size_t pos = 0;
    while (pos < buffer.size()) {
        // A last line without a newline runs to the buffer's end; pos then moves to the size and
        // the loop ends.
        size_t end = buffer.find('\n', pos);
        std::string_view line = line_without_end(buffer.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end == std::string_view::npos ? buffer.size() : end + 1;
        // Skips empty and blank-only lines and the summary line starting with "total".
        if (line.empty() || line.find_first_not_of(" \t") == std::string_view::npos || istarts_with(line, "total"))
            continue;
        const std::vector<Field> fields = line_fields(line);
        const int columns = column_count(fields);
        const std::string shown = log_escape(line);
        dir_t entry;
        bool parsed = false;
        // A DOS line starts with its date; its name may hold blanks too.
        if (columns >= 4 && looks_like_dos_date(fields[0].text))
            parsed = parse_dos(line, fields, entry);
        else if (columns >= 9)
            parsed = parse_unix(line, fields, entry, now);
        if (!parsed) {
            putlog(QLOG_ERROR | QLOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s", columns,
                   shown.c_str());
            continue;
        }
        putlog(QLOG_DEBUG | QLOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", columns, shown.c_str());
        // Directory names get a closing slash if they lack one, which entry_href keeps out of the
        // encoding and the sort by name counts.
        if (entry.type == 1 && (entry.name.empty() || entry.name.back() != '/')) entry.name += '/';
        dir_list_add(list, std::move(entry));
    }
    return list;
}

void dir_list_add(DirList& list, dir_t entry) { list.push_back(std::move(entry)); }

void dir_list_filter(DirList& list, std::string_view pattern) {
    // Compiled ignoring case; if compiling fails, the list is left as it is.
    std::unique_ptr<qr_regex_t> re = reg_compile(pattern, QR_PCRE_CASELESS);
    if (!re) return;
    // Entries for which reg_exec returns nonzero are removed, and the rest keep their order.
    list.remove_if([&](const dir_t& e) { return reg_exec(re.get(), e.name) != 0; });
}

void dir_list_sort(DirList& list, int order, int field) {
    // DIR_SORT_NONE or any value outside name..date leaves the server's order.
    if (field < DIR_SORT_NAME || field > DIR_SORT_DATE) return;
    // std::list::sort is stable, so reversing the arguments keeps equal entries in listing order
    // in both directions.
    if (order == DIR_ORDER_DESCENDING)
        list.sort([field](const dir_t& a, const dir_t& b) { return ascending_before(b, a, field); });
    else
        list.sort([field](const dir_t& a, const dir_t& b) { return ascending_before(a, b, field); });
}

std::string dir_list_html(const DirListPage& page, const DirList& list) {
    std::string html = "<table id=\"show_dirlist_1\"><tr><td>\n";
    html += "<table id=\"show_dirlist_2\" class=\"ftphead\"><tr><th>" + path_to_url(page.path, page.origin) + "</th></tr>";
    html += "</table></td></tr><tr><td><br></td></tr>\n<tr><td>\n";
    html += "<form action=\"" + directory_href(page) + "\" method=\"POST\">\n";
    html += "<table id=\"show_dirlist_3\" class=\"list\">\n<tr class=\"dialoghead\"><td></td>";
    for (const char* field : {"name", "size", "date"}) html += sort_links(page, field);
    html += "</tr>\n";
    // Row classes alternate, starting with "listeven" for the first entry.
    bool even = true;
    for (const dir_t& e : list) {
        html += entry_row(page, e, even);
        even = !even;
    }
    html += action_footer(page.token);
    html += "</table>\n</form>\n</td></tr></table>\n";
    return html;
}

void show_dirlist(CONNECTION_T* c, const DirListPage& page, const DirList& list) {
    Filebuf out;
    const std::string title =
        "Directory listing for ftp://" + html_escape(page.host) + ":" + std::to_string(page.port) + html_escape(page.path);
    page_frame_open(c, out, title);
    out.Add(dir_list_html(page, list));
    page_frame_close(out);
    own_page_send(c, out);
}
