// Templates section: the rule records, the built-in pages, page look-up with
// variable substitution, template programs and sending a page as the answer
// to a request.
#include "template.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "program.h"
#include "regexp.h"
#include "relay.h"
#include "rules.h"
#include "socket.h"

// Set by the TemplateSection constructor and cleared by its destructor; null while no section
// exists.
TemplateSection* template_section = nullptr;

namespace {

#include "template_images.inc"

#ifndef QR_VERSION
// The banner reads "version 0" when the build gives no QR_VERSION.
#define QR_VERSION "0"
#endif

// ---- built-in pages -----------------------------------------------------

// Banner of every HTML page and of the web interface.
#define BANNER                                                                              \
    "<table id=\"PAGES_2\" class=\"header\"><tr>"                                           \
    "<td class=\"logo\"><img src=\"" LOGO_DATA_URI "\" alt=\"Quillrook\" width=\"32\" "     \
    "height=\"32\"></td>"                                                                   \
    "<td class=\"product\">Quillrook<br><span class=\"version\">version " QR_VERSION        \
    "</span></td></tr></table>\n"

// An HTML page after the document head's opening: title, end of the head,
// banner and the message in the centre dialog.
#define HTML_PAGE_EXTRA(title, extra_head, message)                                          \
    extra_head "<title>" title "</title>\n</head>\n<body>\n" BANNER                           \
    "<table id=\"PAGE_3\" class=\"outerTable\" style=\"margin-top: 1em;\"><tr><td>\n"        \
    "<table id=\"PAGE_4\" class=\"centerdialog\"><tr><td>\n" message                          \
    "\n</td></tr></table>\n</td></tr></table>\n</body>\n</html>\n"
// An HTML page with nothing added to its head.
#define HTML_PAGE(title, message) HTML_PAGE_EXTRA(title, "", message)

// Has to stay the first entry of the page table: builtin_page puts it before every built-in HTML
// page, with the style sheet after it.
constexpr char HTMLHEADER[] =
    HTML_DOCUMENT_START
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<base href=\"http://quillrook.cfg\">\n";

// The script sends the browser to the requested URL with the typed user name and password put
// before the host, each URI-encoded. Protocol, host, port and file come from hidden fields that
// the variables fill.
#define BADAUTH_MESSAGE \
    "<h2>Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication</h2>\n" \
    "<p>Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@</p>\n" \
    "<form action=\"#\" onsubmit=\"qrConnect(); return false;\">\n" \
    "<input type=\"hidden\" id=\"proto\" value=\"@HTTP_PROTO@\">\n" \
    "<input type=\"hidden\" id=\"HTTP_HOST\" value=\"@HTTP_HOST@\">\n" \
    "<input type=\"hidden\" id=\"HTTP_PORT\" value=\"@HTTP_PORT@\">\n" \
    "<input type=\"hidden\" id=\"HTTP_FILE\" value=\"@HTTP_FILE@\">\n" \
    "<table class=\"dialog\">\n" \
    "<tr><td>User name:</td><td><input type=\"text\" id=\"username\" class=\"textfield\"></td></tr>\n" \
    "<tr><td>Password:</td><td><input type=\"password\" id=\"password\" class=\"textfield\"></td></tr>\n" \
    "<tr><td colspan=\"2\"><button type=\"submit\">Connect to " \
    "@HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@</button></td></tr>\n" \
    "</table>\n</form>\n" \
    "<script type=\"text/javascript\">\n" \
    "function qrConnect() {\n" \
    "  var v = function (id) { return document.getElementById(id).value; };\n" \
    "  window.location = v(\"proto\") + \"://\" + encodeURIComponent(v(\"username\")) + \":\" +\n" \
    "    encodeURIComponent(v(\"password\")) + \"@@\" + v(\"HTTP_HOST\") + \":\" + v(\"HTTP_PORT\") +\n" \
    "    v(\"HTTP_FILE\");\n" \
    "}\n" \
    "</script>\n" \
    "<p>Your user name and password will not be stored on the proxy's servers.</p>"

// A browser given this file uses the proxy at the substituted interface and port, and goes direct
// when the proxy cannot be reached.
constexpr char PROXY_PAC[] =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// No at-signs in the style sheet or the script: they end up inside pages
// whose variables are substituted. The pages fit a phone as well as a
// laptop without media queries: the menu, forms and grids wrap, tables
// break long cells, and inputs never grow wider than the page.
constexpr char INTERFACE_CSS[] =
    "<style type=\"text/css\">\n"
    "/* the whole interface */\n"
    "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, \"DejaVu Sans\", Arial, sans-serif; font-size: 14px; line-height: 1.4; color: #1d2b38; background: #f4f6f8; margin: 0; }\n"
    "a { color: #1f5f9e; }\n"
    "h2 { font-size: 1.25em; margin: 0.4em 0; }\n"
    "h3 { font-size: 1em; margin: 0 0 0.3em 0; }\n"
    "code { font-size: 0.95em; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { vertical-align: top; text-align: left; }\n"
    "input, select, textarea, button { font: inherit; max-width: 100%; box-sizing: border-box; }\n"
    "textarea { width: 100%; }\n"
    ".mainbody { width: 100%; table-layout: fixed; }\n"
    ".mainbody > tbody > tr > td, .mainbody > tbody > tr > th { padding: 0 0.75em; }\n"
    "table.header { width: 100%; border-bottom: 2px solid #2b4c6f; background: #ffffff; }\n"
    "table.header td { vertical-align: middle; padding: 0.3em 0.5em; }\n"
    "table.header td.logo { width: 40px; }\n"
    "table.header td.product { text-align: right; font-size: 1.3em; font-weight: bold; color: #2b4c6f; line-height: 1.1; }\n"
    "table.header .version { font-size: 0.6em; font-weight: normal; }\n"
    "/* the menu: links that wrap on a narrow screen */\n"
    "table.menu { display: block; width: 100%; margin: 0.6em 0 0 0; background: transparent; padding: 0; }\n"
    "table.menu caption { display: none; }\n"
    "table.menu tbody { display: flex; flex-wrap: wrap; gap: 0.3em; }\n"
    "table.menu tr { display: contents; }\n"
    "table.menu td { display: block; flex: 1 1 10em; padding: 0; }\n"
    "table.menu a { display: block; padding: 0.35em 0.6em; background: #ffffff; border: 1px solid #c8d3de; border-radius: 4px; text-decoration: none; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }\n"
    "table.menu a:hover, table.menu a:focus { background: #2b4c6f; color: #ffffff; }\n"
    "div.menu { margin: 0.3em 0 0.6em 0; padding: 0.3em 0.6em; background: #dfe7ef; border-radius: 4px; }\n"
    "/* dialogs and forms */\n"
    ".outerTable, .interface_page_config { width: 100%; table-layout: fixed; }\n"
    ".centerdialog { margin: 2em auto; max-width: 40em; padding: 1em; background: #ffffff; border: 1px solid #9fb3c8; text-align: center; }\n"
    ".dialog, .bigdialog, .entrydialog, .entryeditdialog, .SectionSelectdialog, .SearchEntriesdialog { background: #ffffff; border: 1px solid #c8d3de; margin: 0.5em 0; }\n"
    ".bigdialog { width: 100%; }\n"
    "/* form tables take the page's width, not their fields' */\n"
    ".entryeditdialog, .dialog, .bigdialog { table-layout: fixed; width: 100%; }\n"
    ".entryeditdialog tr > :first-child { width: min(14em, 38%); }\n"
    ".bigdialog td, .dialog td { padding: 0.3em 0.5em; }\n"
    ".bigdialog caption, .dialog caption, .SectionSelectdialog caption, .SearchEntriesdialog caption, .sectiondesc caption, .sectionGlobals caption { text-align: left; font-weight: bold; padding: 0.3em 0; }\n"
    ".dialoghead, .entrydialoghead, .entryeditdialoghead, .listhead, .subsectionheader { background: #2b4c6f; color: #ffffff; font-weight: bold; }\n"
    ".dialoghead, .listhead td, .listhead th, .entrydialoghead th, .entryeditdialoghead th { padding: 0.3em 0.6em; }\n"
    "table.subsectionheader { width: 100%; }\n"
    "table.subsectionheader caption { background: #2b4c6f; color: #ffffff; font-weight: bold; text-align: left; padding: 0.3em 0.6em; }\n"
    "table.subsectionheader td { padding: 0.3em 0.6em; }\n"
    "table.subsectionheader a { color: #ffffff; }\n"
    ".dialogfoot, .entrydialogfoot, .entryeditdialogfoot { background: #dfe7ef; text-align: right; padding: 0.3em 0.6em; }\n"
    ".entrydialogfoot td { padding: 0.2em 0.4em; }\n"
    ".dialogtext, .sectiondesc, .extraHelp { color: #44576a; }\n"
    ".topSelectors { margin: 0.3em 0 0.6em 0; }\n"
    ".topSelectors > tbody > tr { display: flex; flex-wrap: wrap; gap: 0.5em; }\n"
    ".topSelectors > tbody > tr > td { display: block; }\n"
    ".SectionSelectdialog td, .SearchEntriesdialog td { padding: 0.2em 0.4em; }\n"
    ".sectionInterface, .sectionGlobals, .interface_page_config, .sectiondesc { width: 100%; }\n"
    ".sectiondesc td { padding: 0.2em 0; }\n"
    ".subsectionodd, .subsectioneven { width: 100%; margin: 0.6em 0; }\n"
    ".entrylist, .entrydisplay, .entryedit { width: 100%; }\n"
    ".entrylist { background: #ffffff; border: 1px solid #dfe7ef; }\n"
    ".entrydisplay td, .entrydisplay th, .entryeditdialog td, .entryeditdialog th { padding: 0.25em 0.6em; overflow-wrap: anywhere; }\n"
    ".entryeditdialog { width: 100%; }\n"
    ".minwd { min-width: 8em; width: 14em; font-weight: 600; }\n"
    ".textfield { border: 1px solid #9fb3c8; padding: 2px 4px; }\n"
    "/* yes/no and the other choices: one line, each label beside its button */\n"
    ".checklist { display: flex; flex-wrap: wrap; gap: 0.15em 1.2em; margin: 0; padding: 0; list-style: none; }\n"
    ".checklist .fieldCont { display: block; padding: 0; }\n"
    ".checklist .fieldunit { display: flex; align-items: center; gap: 0.3em; }\n"
    ".checklist .fieldName { display: inline; font-weight: normal; }\n"
    ".checklist input { margin: 0; }\n"
    ".fieldName { font-weight: bold; }\n"
    ".fieldCont, .editCont, .addCont, .infoCont { padding: 0.1em 0.3em; }\n"
    ".fieldunit { color: #1d2b38; }\n"
    "/* lists and statistics: cells apart, numbers right-aligned */\n"
    "/* (a list wider than a phone scrolls by itself, the page does not) */\n"
    ".list { display: block; overflow-x: auto; width: 100%; background: #ffffff; margin: 0.4em 0 0.8em 0; }\n"
    ".list > caption { display: block; font-weight: bold; text-align: left; padding: 0.3em 0; }\n"
    ".list > tbody, .list > thead { display: table; width: 100%; border-collapse: collapse; }\n"
    ".list td, .list th { padding: 0.25em 0.6em; border-bottom: 1px solid #e3e9ef; overflow-wrap: break-word; }\n"
    ".list td + td, .list th + th { border-left: 1px solid #e3e9ef; }\n"
    ".list td.num, .list th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; overflow-wrap: normal; }\n"
    ".listeven, .entryfieldeven { background: #ffffff; }\n"
    ".listodd, .entryfieldodd { background: #f0f4f8; }\n"
    ".ftphead { width: 100%; background: #dfe7ef; }\n"
    "table.stats { border-collapse: collapse; background: #ffffff; margin: 0.5em 0; }\n"
    "table.stats td, table.stats th { border: 1px solid #dfe7ef; padding: 0.2em 0.6em; }\n"
    ".statshelp { color: #44576a; font-size: 0.9em; }\n"
    "/* the dashboard and the reports */\n"
    ".dashboard, .reports { padding: 0.2em 0 1em 0; }\n"
    ".dashnote, .reportnote { color: #44576a; margin: 0.3em 0; }\n"
    ".dashfail { color: #a02020; font-weight: bold; }\n"
    ".charts, .tops, .reportgrid { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 30em), 1fr)); gap: 0.8em; align-items: start; }\n"
    ".tops { margin-top: 0.8em; }\n"
    ".reporttable.wide { grid-column: 1 / -1; }\n"
    ".chart, .top, .reporttable { background: #ffffff; border: 1px solid #c8d3de; border-radius: 4px; padding: 0.5em 0.6em; min-width: 0; }\n"
    ".chart .plot, .reportchart { width: 100%; min-height: 100px; }\n"
    ".top .list, .reporttable .list { margin: 0; }\n"
    ".charttable summary { cursor: pointer; color: #1f5f9e; margin-top: 0.3em; }\n"
    ".reportform { display: flex; flex-wrap: wrap; gap: 0.4em 1em; align-items: center; margin: 0.4em 0 0.8em 0; }\n"
    "a.csv { font-weight: normal; font-size: 0.85em; margin-left: 0.6em; }\n"
    ".u-legend { font-size: 0.85em; }\n"
    ".u-legend .u-marker { width: 0.8em; height: 0.8em; }\n"
    ".ms-ctn { border: 1px solid #9fb3c8; background: #ffffff; min-height: 1.6em; padding: 1px 3px; }\n"
    ".ms-ctn input { border: 0; outline: none; }\n"
    ".ms-res-ctn { background: #ffffff; border: 1px solid #9fb3c8; max-height: 15em; overflow-y: auto; }\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 100; max-width: 30em; background: #ffffe1; border: 1px solid #44576a; padding: 0.3em; font-size: 0.9em; }\n"
    "</style>\n";

// Title and text go in as text nodes, so any markup in them is shown and not run. The box is made
// on first use and follows the pointer, 12 pixels off, only while it is shown.
constexpr char TOOLTIP[] =
    "<script type=\"text/javascript\">\n"
    "var qrTipVisible = false;\n"
    "function qrTip() {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (!tip) {\n"
    "    tip = document.createElement(\"div\");\n"
    "    tip.id = \"ToolTip\";\n"
    "    document.body.appendChild(tip);\n"
    "  }\n"
    "  return tip;\n"
    "}\n"
    "function EnterContent(title, content) {\n"
    "  var tip = qrTip();\n"
    "  tip.innerHTML = \"\";\n"
    "  var head = document.createElement(\"b\");\n"
    "  head.appendChild(document.createTextNode(title));\n"
    "  tip.appendChild(head);\n"
    "  tip.appendChild(document.createElement(\"br\"));\n"
    "  tip.appendChild(document.createTextNode(content));\n"
    "}\n"
    "function qrTipMove(e) {\n"
    "  if (!qrTipVisible) return;\n"
    "  e = e || window.event;\n"
    "  var tip = qrTip();\n"
    "  tip.style.left = (e.pageX + 12) + \"px\";\n"
    "  tip.style.top = (e.pageY + 12) + \"px\";\n"
    "}\n"
    "function Activate() { qrTipVisible = true; qrTip().style.visibility = \"visible\"; }\n"
    "function deActivate() { qrTipVisible = false; qrTip().style.visibility = \"hidden\"; }\n"
    "function overhere(e) { qrTipMove(e || window.event); }\n"
    "document.onmousemove = qrTipMove;\n"
    "</script>\n";

// The view spans all N bytes of the array, zero bytes included, which the image data needs; a
// plain char pointer would be read only up to its first zero byte.
template <size_t N>
constexpr std::string_view bytes_of(const unsigned char (&data)[N]) {
    return {reinterpret_cast<const char*>(data), N};
}

// The first entry is the document start the HTML pages are put behind.
const std::vector<BuiltinPage>& pages() {
    // Built once, on first use. The last field says whether variables are substituted: the images,
    // the style sheet, the script and "empty" go out as they are.
    static const std::vector<BuiltinPage> table = {
        {"htmlheader", HTMLHEADER, "text/plain", true},
        {"sslblocked",
         HTML_PAGE("SSL Connection denied", "SSL Connection to @HTTP_HOST@:@HTTP_PORT@ denied<BR>@REASON@"),
         "text/html", true},
        {"unknown", HTML_PAGE("Error", "Error"), "text/html", true},
        {"badrequest", HTML_PAGE("Bad Request", "Bad Request"), "text/html", true},
        {"badresponse", HTML_PAGE("Bad Response", "Bad Response"), "text/html", true},
        {"nodns", HTML_PAGE("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"), "text/html", true},
        {"nofile", HTML_PAGE("File not found", "@HTTP_FILE@ not found"), "text/html", true},
        {"nocache", HTML_PAGE("Cache file not found", "@URL@ not found"), "text/html", true},
        {"noconnect", HTML_PAGE("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"),
         "text/html", true},
        {"blocked", HTML_PAGE("Page Blocked", "@URL@ is blocked"), "text/html", true},
        {"blacklisted",
         HTML_PAGE("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"), "text/html",
         true},
        {"virus",
         HTML_PAGE("Virus", "@AVSCANNER@ detected:<span style=\"color: red;\"> @VIRUSNAME@ </span>"
                            "<br>in<br> @URL@ "),
         "text/html", true},
        {"badprotocol", HTML_PAGE("Protocol not implemented", "Protocol not implemented"), "text/html",
         true},
        {"noaccess", HTML_PAGE("Access denied", "Access denied"), "text/html", true},
        {"badauth",
         HTML_PAGE("Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",
                   BADAUTH_MESSAGE),
         "text/html", true},
        {"downloadlimit",
         HTML_PAGE("Download transfer limit exceeded",
                   "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
         "text/html", true},
        {"uploadlimit",
         HTML_PAGE("Upload transfer limit exceeded",
                   "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
         "text/html", true},
        {"maxrequests", HTML_PAGE("Request limit exceeded", "Request limit exceeded"), "text/html", true},
        {"imgfilter",
         HTML_PAGE("Possible pornographic image",
                   "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@"),
         "text/html", true},
        {"downloading",
         HTML_PAGE_EXTRA("Download in progress", "<meta http-equiv=\"refresh\" content=\"1;URL=@URL@\">\n",
                         "Transferred @TRANSFERRED@ of @SIZE@ bytes"),
         "text/html", true},
        {"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", true},
        {"interfacehead", BANNER, "text/plain", true},
        {"tinygif", bytes_of(IMG_TINYGIF), "image/gif", false},
        {"logo", bytes_of(IMG_LOGO), "image/gif", false},
        {"favicon.ico", bytes_of(IMG_FAVICON), "image/x-icon", false},
        {"checkeredgif", bytes_of(IMG_CHECKEREDGIF), "image/gif", false},
        {"tinyswf", bytes_of(IMG_TINYSWF), "application/x-shockwave", false},
        {"empty", "", "text/plain", false},
        {"uparrow", bytes_of(IMG_UPARROW), "image/gif", false},
        {"downarrow", bytes_of(IMG_DOWNARROW), "image/gif", false},
        {"interface.css", INTERFACE_CSS, "text/plain", false},
        {"tooltip", TOOLTIP, "text/plain", false},
    };
    return table;
}

// ---- variables ----------------------------------------------------------

bool is_html(std::string_view content_type) {
    // Parameters after ';' and trailing spaces are cut and case is ignored, so "Text/HTML ;
    // charset=utf-8" counts as HTML; a leading space makes it not count.
    std::string_view mime = content_type.substr(0, content_type.find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
    return iequals(mime, "text/html");
}

// Substitutes the connection's variables into the page; an HTML page gets
// them escaped, since they carry the request's URL, host and headers.
void variables_fill(CONNECTION_T* connection, Filebuf& page) {
    // Without a connection a throwaway map is used, so the page is still filled but nothing is
    // added to any connection.
    VariableMap none;
    VariableMap& variables = connection != nullptr ? connection->variables : none;
    // A page that is not HTML, such as proxy.pac, takes the values raw.
    if (!is_html(page.type)) {
        variables_parse(variables, page);
        return;
    }
    // Escaped copies, so the connection's own values stay unescaped for every other use.
    VariableMap escaped;
    for (const auto& [name, value] : variables) escaped.emplace(name, html_escape(value));
    variables_parse(escaped, page);
    // names looked up for the first time are added, as the plain form does
    for (const auto& entry : escaped) variables.try_emplace(entry.first);
}

// ---- template programs --------------------------------------------------

// The command line split as a shell would, the request's variables as the
// whole environment, nothing on standard input.
ProgramRun template_program_run(const std::string& command, const VariableMap& variables, int time_limit_ms,
                                size_t output_max) {
    putlog(QLOG_EXTERNAL | QLOG_DEBUG, "executing %s", command.c_str());
    // Standard input is empty, and the two limits cap the run time and the size of the output
    // kept.
    ProgramRun run = program_run(cmdline_parse(command), program_environment(variables), {}, time_limit_ms,
                                 output_max);
    // A program that died of a signal gives no page.
    if (run.signalled) {
        // The cleared output makes program_page return no page.
        run.finished = false;
        run.status = -1;
        run.output.clear();
    }
    putlog(QLOG_EXTERNAL | QLOG_DEBUG, "template program %s exit code: %d", command.c_str(), run.status);
    return run;
}

}  // namespace

// ---- section ------------------------------------------------------------

namespace {

// Positions of the rule fields.
enum : size_t { T_NAME = 3, T_FILE, T_MIME_TYPE, T_CODE, T_KIND, T_PARSE, T_COUNT };

// The position of the first selected choice, or -1 when none is selected.
int selected_index(const Field& field) {
    for (size_t i = 0; i < field.choices.size(); ++i)
        if (field.choices[i].selected) return static_cast<int>(i);
    return -1;
}

// Null when rule_head turns the item down. The template's own fields are read by position from
// T_NAME on; the fields before it are left to rule_head.
std::unique_ptr<Rule> template_from_item(const Item& item) {
    auto rule = std::make_unique<Template>();
    if (!rule_head(*rule, item, T_COUNT)) return nullptr;
    const FieldVector& f = item.fields;
    rule->name = f[T_NAME].string_value;
    rule->file = f[T_FILE].string_value;
    rule->mime_type = f[T_MIME_TYPE].string_value;
    rule->code = f[T_CODE].int_value;
    // The position of the selected choice, which rule_page compares with the KIND_ constants.
    rule->kind = selected_index(f[T_KIND]);
    // Any nonzero value turns substitution on.
    rule->parse = f[T_PARSE].int_value != 0;
    return rule;
}

}  // namespace

// Registers itself in template_section, replacing any section registered before.
TemplateSection::TemplateSection() : Section("templates", SECTION_LOCK_RW) { template_section = this; }

// Cleared only while it still points here, so destroying an older section does not unregister a
// newer one.
TemplateSection::~TemplateSection() {
    if (template_section == this) template_section = nullptr;
}

void TemplateSection::update() {
    // The first global is the directory that relative template file names are joined to; it is
    // empty when there are no globals.
    template_dir = globals.empty() ? std::string() : globals[0].string_value;
    records.clear();
    // Rules come from the first subsection only.
    records.add_items(subsections.empty() ? nullptr : &subsections[0].items, template_from_item);
}

std::unique_ptr<Filebuf> TemplateSection::get(CONNECTION_T* connection, std::string_view name,
                                              int* code) const {
    // One read lock covers the rule look-up and also the nested style-sheet look-up, since
    // builtin_page calls page_locked directly.
    SectionReadLock hold(*this);
    return page_locked(connection, name, code);
}

// Appends the page's bytes, and the rule's status is not asked for. With no page the buffer is
// left as it was and false is returned.
bool TemplateSection::insert(CONNECTION_T* connection, Filebuf& buffer, std::string_view name) const {
    std::unique_ptr<Filebuf> page = get(connection, name);
    if (!page) return false;
    buffer.Add(page->view());
    return true;
}

std::unique_ptr<Filebuf> TemplateSection::page_locked(CONNECTION_T* connection, std::string_view name,
                                                      int* code) const {
    // Without a connection, an empty profile list is passed.
    static const StringList no_profiles;
    const StringList& profiles = connection != nullptr ? connection->profiles : no_profiles;
    // The first rule that first_match accepts for these profiles and whose name equals the page's,
    // case ignored; a rule with no name never matches.
    const Rule* found = records.first_match(profiles, Subjects{}, [&](const Rule& rule) {
        const std::string& rule_name = static_cast<const Template&>(rule).name;
        return !rule_name.empty() && iequals(rule_name, name);
    });
    // No matching rule: the built-in page, with *code left as the caller set it.
    if (!found) return builtin_page(connection, name);
    const auto& rule = static_cast<const Template&>(*found);
    if (rule.file.empty()) {
        // the built-in page, sent with the rule's status
        std::unique_ptr<Filebuf> page = builtin_page(connection, name);
        // When no built-in page has this name, nothing is returned and *code stays as it was.
        if (page && code != nullptr) *code = rule.code;
        return page;
    }
    std::unique_ptr<Filebuf> page = rule_page(connection, rule);
    if (!page) return nullptr;  // the built-in page is not tried then
    // A file or program page is substituted only when the rule asks; built-in pages follow their
    // own flag.
    if (rule.parse) variables_fill(connection, *page);
    if (code != nullptr) *code = rule.code;
    return page;
}

std::unique_ptr<Filebuf> TemplateSection::rule_page(CONNECTION_T* connection, const Template& rule) const {
    if (rule.kind == Template::KIND_PROGRAM) return program_page(connection, rule);
    // Any kind other than program or file gives no page.
    if (rule.kind != Template::KIND_FILE) return nullptr;
    // rule.file is not empty here, since page_locked checked it. Example: "deny.html" with the
    // directory "/etc/qr/templates" is read from "/etc/qr/templates/deny.html", while
    // "/srv/deny.html" is read as given.
    const std::string path =
        rule.file.front() == '/' || template_dir.empty() ? rule.file : template_dir + "/" + rule.file;
    auto page = std::make_unique<Filebuf>();
    // A path that is too long or a file that cannot be read is only logged: the page is still
    // returned, so the built-in page is not used in its place.
    if (path.size() > TEMPLATE_PATH_MAX)
        putlog(QLOG_TEMPLATE | QLOG_ERROR, "template path too long: %.255s...", path.c_str());
    else if (page->Read(path) < 0)
        putlog(QLOG_TEMPLATE | QLOG_WARNING, "template file %s: %s", path.c_str(), strerror(errno));
    // Without a type in the rule, the page keeps whatever type it has after reading.
    if (!rule.mime_type.empty()) page->type = rule.mime_type;
    return page;
}

std::unique_ptr<Filebuf> TemplateSection::program_page(CONNECTION_T* connection,
                                                       const Template& rule) const {
    static const VariableMap no_variables;
    // The rule's file field is the command line to run.
    ProgramRun run = template_program_run(rule.file, connection != nullptr ? connection->variables : no_variables,
                                 program_time_limit_ms, program_output_max);
    // No output, which includes a program killed by a signal, gives no page; page_locked then
    // returns nothing and does not try the built-in page.
    if (run.output.empty()) return nullptr;
    auto page = std::make_unique<Filebuf>();
    std::string_view output = run.output;
    // When header_type gives 1 for the output, its start is tried as a response head whose length
    // is capped by HEADER_BLOCK_MAX.
    if (header_type(output) == 1) {
        const size_t head = header_length(output, HEADER_BLOCK_MAX);
        std::unique_ptr<HEADER> parsed;
        // The head is parsed only when its end lies within that length. Otherwise, or when parsing
        // fails, the whole output, head lines included, becomes the body and the type stays empty,
        // which send turns into text/plain.
        if (detect_end_of_headers(output.substr(0, head)))
            parsed = http_header_parse_response(output.substr(0, head));
        if (parsed) {
            page->type = parsed->content_type;
            output.remove_prefix(head);
            // The parsed head replaces the connection's response.
            if (connection != nullptr) connection->response = std::move(parsed);
        }
    }
    page->Add(output);
    return page;
}

std::unique_ptr<Filebuf> TemplateSection::builtin_page(CONNECTION_T* connection, std::string_view name) const {
    const BuiltinPage* entry = template_builtin_find(name);
    if (entry == nullptr) return nullptr;
    auto page = std::make_unique<Filebuf>();
    // An HTML page goes out as a whole document: htmlheader, then the style sheet found like any
    // other page (so a rule named interface.css replaces it), then the page itself.
    if (entry->mime_type == "text/html" && !iequals(entry->name, "interface.css")) {
        page->Add(pages().front().content);
        // A null code keeps a style-sheet rule's status from changing the status of the page it
        // goes into.
        if (std::unique_ptr<Filebuf> css = page_locked(connection, "interface.css", nullptr))
            page->Add(css->view());
    }
    page->Add(entry->content);
    // The type is set before substitution so that variables_fill escapes for HTML pages; the whole
    // assembled page, head and style sheet included, is substituted.
    page->type = entry->mime_type;
    if (entry->parse) variables_fill(connection, *page);
    return page;
}

namespace {

// Reads and drops a request body the client is still sending.
void pending_body_discard(CONNECTION_T* connection) {
    const HEADER* request = connection->request.get();
    // Only when the request says its body is still on the way.
    if (request == nullptr || !(request->flags & HDR_BODY_PENDING)) return;
    putlog(QLOG_REQUEST | QLOG_DEBUG, "%s:%d must recieve the POSTDATA and discard it", "template_send",
           __LINE__);
    // Read off before the answer, so the client is not still sending when the page goes out.
    request_body_discard(connection);
}

bool client_usable(const CONNECTION_T* connection) {
    const Socket* client = connection->client.get();
    // A socket with a pending error counts as unusable as well.
    return client != nullptr && !client->closed && client->fd >= 0 && socket_error(client->fd) == 0;
}

}  // namespace

bool TemplateSection::send(std::string_view name, CONNECTION_T* connection, int code) const {
    // Nothing is sent to a connection that was already answered or whose client is gone; false
    // tells the caller that no page went out.
    if (connection == nullptr || (connection->flags & (RF_RESPONSE_SENT | RF_CLIENT_GONE)) ||
        !client_usable(connection))
        return false;
    // Drained before the page is looked up, so it happens even when no page is found and false is
    // returned.
    pending_body_discard(connection);

    // Starts as the caller's status; a matching rule replaces it with its own code.
    int status = code;
    std::unique_ptr<Filebuf> page = get(connection, name, &status);
    if (!page) return false;

    const std::string content_type = page->type.empty() ? "text/plain" : page->type;
    HEADER response;
    response.type = HT_RESPONSE;
    response.code = status;
    // X-Template names the page that was sent.
    response.headers.push_back(HTTP_HEADER{1, "X-Template", std::string(name)});
    response.headers.push_back(HTTP_HEADER{1, "Server", "Quillrook"});
    // The page's whole length is known, so it goes out as Content-Length, and the answer is marked
    // no-cache.
    response.flags |= HDR_CONTENT_LENGTH;
    response.content_length = page->len();
    response.content_type = content_type;
    response.cache_control = "no-cache";

    LogEntry& entry = connection->entry;
    // The access log entry records the answer as coming from the proxy, with this status and the
    // page's size and type.
    entry.answered_by_proxy(CC_TCP_MISS, status);
    entry.size = page->len();
    entry.mime = content_type;

    // When sending fails, false is returned and no log line is written here.
    if (!net_answer_send(connection, response, page->view())) return false;
    putlog(QLOG_TEMPLATE, "[IP:%s] sent %s", connection->ip.c_str(), std::string(name).c_str());
    return true;
}

const BuiltinPage* template_builtin_find(std::string_view name) {
    // A linear search that ignores case and returns the first match.
    for (const BuiltinPage& page : pages())
        if (iequals(page.name, name)) return &page;
    return nullptr;
}

// The same static table, for callers outside this file.
const std::vector<BuiltinPage>& template_builtin_pages() { return pages(); }
