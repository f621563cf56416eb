// The web administration interface: recognising requests for the pseudo-host,
// the gates in front of its pages (interface right, Referer, log-in cookie,
// per-session form token), the frame every page shares, and the pages that
// are not the editor. Every value written into a page goes through
// escape.h; form values are never logged, only their names.
#include "interface.h"
#include "document_time.h"
#include "ldap_profile.h"

#include <crypt.h>
#include <strings.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "access.h"
#include "cache.h"
#include "cgimap.h"
#include "clientpool.h"
#include "confined_write.h"
#include "connection.h"
#include "dashboard.h"
#include "editor.h"
#include "escape.h"
#include "filebuf.h"
#include "general.h"
#include "fiber.h"
#include "globals.h"
#include "hash.h"
#include "header.h"
#include "http_header.h"
#include "interface_assets.h"
#include "interface_login.h"
#include "log.h"
#include "metrics.h"
#include "misc.h"
#include "network.h"
#include "prefetch_queue.h"
#include "regexp.h"
#include "relay.h"
#include "reply.h"
#include "report_page.h"
#include "rules.h"
#include "section.h"
#include "serverpool.h"
#include "socket.h"
#include "sslcert.h"
#include "stats.h"
#include "sync_key.h"
#include "sync_state.h"
#include "template.h"
#include "url.h"
#include "urlbl.h"
#include "workers.h"

namespace {

// The source tag this file's code passes to the logging and library calls that take one.
constexpr const char* SOURCE = "src/interface";
// Length of the prefixed form's leading segment: one slash plus INTERFACE_HOST. interface_prefixed
// compares the 13 characters after the slash, and interface_route strips all 14 from the path.
constexpr size_t PREFIX_LEN = 14;  // "/quillrook.cfg"
// Seconds a log-in cookie lives. login_cookie_valid also refuses any expiry further ahead than
// this. A forged or copied cookie therefore cannot be stretched beyond one hour from the moment it
// is checked.
constexpr time_t LOGIN_LIFETIME = 3600;
constexpr const char* LOGIN_COOKIE = "login";
constexpr const char* SESSION_COOKIE = "qrsession";
constexpr const char* TOKEN_FIELD = "qrtoken";
// Upper bound on confirmations waiting at once. pending_expire_locked trims the map below this
// before each addition, so at most this many temporary upload files exist at a time.
constexpr size_t PENDING_UPLOADS_MAX = 32;
// Seconds an upload may wait for its YES or NO. After that pending_expire_locked deletes both the
// entry and its temporary file.
constexpr time_t PENDING_UPLOAD_LIFETIME = 3600;

// Strips only spaces and tabs from both ends. Other whitespace, such as CR or LF, is left in
// place.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns a lower-cased copy. The positions in the copy stay the same as in the input, which
// multipart_boundary relies on to index back into the original text.
std::string lower(std::string_view s) {
    std::string out(s);
    string_tolower(out);
    return out;
}

// Returns the raw 32-byte SHA-256 digest, not hex. interface_password_check compares such digests
// so that both sides always have the same length.
std::string sha256(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
    return {reinterpret_cast<const char*>(out), len};
}

// Differing lengths return false at once. Equal lengths are compared with CRYPTO_memcmp, whose
// running time does not depend on where the first difference lies. Tokens, MACs and password
// digests are all compared this way.
bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns an empty string when the random generator fails. Callers check for that: pending_add and
// browser_session, and through it send_page. For 16 bytes the result is the 32-character id that
// browser_session later accepts.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
    return hex_encode(raw);
}

// The host part of a Host value ("name:port", "[v6]:port").
std::string_view host_without_port(std::string_view host) {
    // A bracketed IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]". For a host with no
    // closing bracket, find returns npos, and npos + 1 wraps to 0, giving an empty host. Without
    // brackets the host ends at the first colon, so "proxy:3128" gives "proxy".
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
    size_t colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// The proxy's own name: the command line's, else the general section's.
std::string proxy_name() {
    // The command-line name wins. With neither a command-line name nor a general section the
    // result is empty, and interface_form then skips that name, since it ignores empty own names.
    if (!proxyhost.empty()) return proxyhost;
    return general_section ? general_section->proxy_hostname_get() : std::string();
}

// The key of log-in cookies and form tokens, derived once from the
// installation key; empty when the key file is unusable (then nobody logs
// in and no form acts).
std::string interface_key() {
    // The mutex serialises derivation across fibers and threads. Once derived, the key is kept for
    // the life of the process.
    static std::mutex mutex;
    static std::string key;
    std::lock_guard<std::mutex> hold(mutex);
    // Only a successful derivation is cached. While the key stays empty, every call tries again
    // and logs the error again. This lets a repaired key file take effect without a restart.
    if (key.empty()) {
        if (auto derived = installation_key_derive("web interface sessions")) key = *derived;
        else putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: the installation key is not usable");
    }
    return key;
}

// ---- the answer being built ----

struct Answer {
    // Header lines that send_answer adds to the generated answer, such as Set-Cookie lines
    // collected while the page is built.
    std::vector<HTTP_HEADER> lines;  // extra response header lines
    std::string page;
};

// The leading 1 is passed to each HTTP_HEADER this file builds. Lines are kept in the order added.
void add_line(Answer& answer, std::string name, std::string value) {
    answer.lines.push_back(HTTP_HEADER{1, std::move(name), std::move(value)});
}

// Builds a cookie that is HttpOnly and SameSite=Strict on path "/". Script on a page cannot read
// it, and cross-site requests do not carry it. An expiry of 1 gives a date long past, which the
// browser treats as a deletion; the logout branch uses this.
std::string cookie_line(std::string_view name, std::string_view value, time_t expiry) {
    return std::string(name) + "=" + std::string(value) + "; Expires=" + http_date_format(expiry) +
           "; Path=/; HttpOnly; SameSite=Strict";
}

// Sends a generated answer; `close` ends the connection after it.
void send_answer(CONNECTION_T* c, int code, const std::string& type, std::string_view body,
                 std::vector<HTTP_HEADER> lines, bool close, const std::string& last_modified = {}) {
    // Turns off keep-alive on the client side, so the connection ends after this answer. The
    // certificate, LDAP cache and configuration answers ask for this.
    if (close) c->keepalive_client = 0;
    // Every generated answer is marked no-cache. The empty default for last_modified leaves that
    // field blank except on the file-like answers.
    HEADER head = own_answer_head(code, type);
    head.cache_control = "no-cache";
    head.last_modified = last_modified;
    head.headers = std::move(lines);
    // No other site may show the interface's pages in a frame (clickjacking).
    head.headers.push_back(HTTP_HEADER{1, "X-Frame-Options", "DENY"});
    // The CSP frame-ancestors line goes with X-Frame-Options for browsers that honour only one of
    // the two.
    head.headers.push_back(HTTP_HEADER{1, "Content-Security-Policy", "frame-ancestors 'none'"});
    own_answer_send(c, head, body);
}

// ---- request variables ----

// The value of the first cookie `name` of the first "Cookie" line.
std::string request_cookie(const HEADER& r, std::string_view name) {
    // Only the first "Cookie" line is examined: the inner loop returns from it whether or not the
    // name was found. Pairs are split at ';', leading spaces removed, then split at the first '='.
    // So "a=1; login=u|9|ab=c" gives "u|9|ab=c" for "login".
    for (const HTTP_HEADER& line : r.headers) {
        if (line.name != "Cookie") continue;
        std::string_view rest = line.value;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            // A pair without '=' is skipped. The name must match exactly, so case matters.
            size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name)
                return std::string(pair.substr(equals + 1));
        }
        // Returned after the first Cookie line has been scanned without a match. Any later Cookie
        // lines are never consulted.
        return {};
    }
    return {};
}

// The query of a read-only answer or page (the dashboard's data, the
// reports and their CSV): these change nothing, so they need the log-in
// but no form token.
CGIMap query_variables(const HEADER& r) {
    // Parses everything after the first '?' of the request target. A target without '?' gives an
    // empty map.
    CGIMap vars;
    const size_t query = r.file.find('?');
    if (query != std::string::npos) vars.parse(std::string_view(r.file).substr(query + 1));
    return vars;
}

// Multipart parts of an upload, by field name (files keep their name).
struct Upload {
    // The single "uploadfile" part of a multipart post. present separates "no file field" from "an
    // empty file": upload_receive reports the latter as "Nothing to upload".
    std::string filename;
    std::string content;
    bool present = false;
};

// Parts without a name are dropped. The part named "uploadfile" fills `upload`, and a later part
// with that name replaces an earlier one. Every other part becomes a variable, so repeated names
// keep the last body.
void read_multipart(std::string_view body, std::string_view boundary, CGIMap& vars, Upload& upload) {
    for (const Post_t& part : PostSplit(body, boundary)) {
        if (part.name.empty()) continue;
        if (part.name == "uploadfile") {
            upload.present = true;
            upload.filename = part.filename;
            upload.content.assign(part.body);
        } else {
            vars[part.name] = std::string(part.body);
        }
    }
}

// The body of a POST, read now when the pipeline left it unread.
std::string_view request_body_text(CONNECTION_T* c) {
    // The pipeline may leave a POST body unread. It is then read now into a new buffer owned by
    // the connection. That buffer must outlive the returned view, which read_variables parses
    // straight away.
    if (c->request->flags & HDR_BODY_PENDING) {
        c->postdata = std::make_unique<Filebuf>();
        http_transfer_read(c, SIDE_CLIENT, c->postdata.get());
    }
    return c->postdata ? c->postdata->view() : std::string_view();
}

// ---- pending uploads: kept here, confirmed by their random id ----

struct PendingUpload {
    // temp_path holds the stored bytes. folder and file are the checked destination. made is the
    // creation time that expiry compares against.
    std::string temp_path, folder, file;
    time_t made = 0;
};

// Guards pending_uploads. Requests run on several fibers or threads, and any of them may add,
// expire or take entries.
std::mutex pending_mutex;
// Keyed by the random id carried in the confirmation form. Knowing the id is what lets a later
// request install the file.
std::map<std::string, PendingUpload> pending_uploads;

// Drops uploads never confirmed within their lifetime, and the oldest
// while there are too many; their temporary files go with them.
void pending_expire_locked(time_t now) {
    // First pass: drops every entry older than PENDING_UPLOAD_LIFETIME, unlinking its file. Made
    // at 1000, the entry survives a check at 4600 (1000 + 3600 >= 4600) and is removed at 4601.
    for (auto it = pending_uploads.begin(); it != pending_uploads.end();) {
        // The test is >=, so an entry is kept for the whole of its final second.
        if (it->second.made + PENDING_UPLOAD_LIFETIME >= now) {
            ++it;
            continue;
        }
        unlink(it->second.temp_path.c_str());
        it = pending_uploads.erase(it);
    }
    // Second pass: while 32 or more remain, removes the one with the smallest `made`. At most 31
    // are left, which leaves room for the entry pending_add inserts next.
    while (pending_uploads.size() >= PENDING_UPLOADS_MAX) {
        auto oldest = pending_uploads.begin();
        for (auto it = pending_uploads.begin(); it != pending_uploads.end(); ++it)
            if (it->second.made < oldest->second.made) oldest = it;
        unlink(oldest->second.temp_path.c_str());
        pending_uploads.erase(oldest);
    }
}

// Expiry runs under the same lock as the insertion, so the map never goes past
// PENDING_UPLOADS_MAX. An empty return means no id could be made; the caller must then delete the
// temporary file itself.
std::string pending_add(PendingUpload upload) {
    // A 16-byte random id. The confirmation form carries this id in place of the temporary path,
    // so a form cannot point the install step at an arbitrary file.
    std::string id = random_hex(16);
    if (id.empty()) return {};
    std::lock_guard<std::mutex> hold(pending_mutex);
    pending_expire_locked(time(nullptr));
    pending_uploads[id] = std::move(upload);
    return id;
}

// Removes the entry as it is found. An id therefore works once: a repeated or replayed
// confirmation finds nothing.
std::optional<PendingUpload> pending_take(const std::string& id) {
    std::lock_guard<std::mutex> hold(pending_mutex);
    auto it = pending_uploads.find(id);
    if (it == pending_uploads.end()) return std::nullopt;
    PendingUpload upload = std::move(it->second);
    pending_uploads.erase(it);
    return upload;
}

// ---- page pieces ----

void list_head(std::string& page, const char* id, const char* caption, std::initializer_list<const char*> columns) {
    // The caption and column titles are inserted as given, so callers pass fixed literals. `id`,
    // when given, lets caption_script replace the caption later, once a row count is known.
    page += "<table class=\"list\"><caption";
    if (id) page += std::string(" id=\"") + id + "\"";
    page += std::string(">") + caption + "</caption>\n<tr class=\"listhead\">";
    for (const char* column : columns) page += std::string("<td>") + column + "</td>";
    page += "</tr>\n";
}

// Even rows get "listeven", odd rows "listodd". Every cell is HTML-escaped, so callers pass raw
// values.
void list_row(std::string& page, int row, std::initializer_list<std::string> cells) {
    page += row % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
    for (const std::string& cell : cells) page += "<td>" + html_escape(cell) + "</td>";
    page += "</tr>\n";
}

// Emits a script that sets the element's innerHTML. `html` is inserted as markup, so callers
// escape any outside values in it first. js_escape only makes it safe to place inside the string
// literal.
void caption_script(std::string& page, const char* id, const std::string& html) {
    page += "<script type=\"text/javascript\">document.getElementById(\"" + std::string(id) +
            "\").innerHTML=\"" + js_escape(html) + "\";</script>\n";
}

// A table saying the feature is absent. It is used when the cache section or the prefetch queue is
// not available.
void not_in_this_build(std::string& page, const char* what) {
    page += "<table class=\"outerTable\"><tr><td><p>";
    page += what;
    page += " is not available in this build.</p></td></tr></table>\n";
}

// ---- pages ----

using PageHandler = void (*)(std::string& page, CGIMap& vars, CONNECTION_T* c);

// Lists only slots in TS_BUSY or TS_PREFETCH state, reading them under the thread list's read
// lock. The caption is set after the table, because the total is only known once the loop has run.
void interface_page_connections(std::string& page, CGIMap&, CONNECTION_T*) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    list_head(page, "active connections", "Transferring", {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
    int rows = 0;
    const time_t now = time(nullptr);
    if (threads) {
        pthread_rwlock_rdlock(&rw_threadlistlock);
        // Bounded by both MAXTHREADS and MAX_THREAD_SLOTS, so the index stays inside `threads` if
        // the two limits differ.
        for (int i = 0; i < MAXTHREADS && i < MAX_THREAD_SLOTS; ++i) {
            const thread_slot_t& slot = threads[i];
            // Idle and other slots are skipped. `rows` therefore counts active transfers, not
            // slots.
            if (slot.state != TS_BUSY && slot.state != TS_PREFETCH) continue;
            list_row(page, rows++,
                     {std::to_string(slot.client_id), slot.ip, std::to_string(slot.requests),
                      slot.method.empty() ? "NONE" : slot.method, slot.url.empty() ? "NONE" : slot.url,
                      std::to_string(now - slot.started)});
        }
        pthread_rwlock_unlock(&rw_threadlistlock);
    }
    page += "</table>\n";
    caption_script(page, "active connections",
                   "<b>Transferring Total Active Connections: " + std::to_string(rows) + "</b>");
    // The client pool writes its own markup for idle connections into a buffer, which is appended
    // as is.
    if (global && global->client_pool) {
        Filebuf idle;
        global->client_pool->show_connections(&idle);
        page.append(idle.view());
    }
    page += "</td></tr></table>\n";
}

// Walks every bucket of the DNS cache while holding dns_lock. Entries cannot change or vanish
// while the page is rendered, but resolvers wait on the lock meanwhile.
void interface_page_dnscache(std::string& page, CGIMap&, CONNECTION_T*) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    list_head(page, nullptr, "Cached DNS Entries", {"Hostname", "IP address", "Age"});
    int rows = 0;
    if (global && global->dns_cache) {
        const time_t now = time(nullptr);
        pthread_mutex_lock(&global->dns_lock);
        for (const auto& bucket : global->dns_cache->buckets)
            for (const HASH_ENTRY& entry : bucket) {
                // The entry's value is taken as the address string. A null value shows as an empty
                // cell.
                const auto* address = static_cast<const std::string*>(entry.value.get());
                list_row(page, rows++, {entry.key, address ? *address : "", std::to_string(now - entry.stamp)});
            }
        pthread_mutex_unlock(&global->dns_lock);
    }
    page += "</table></td></tr></table>\n";
}

// One row per header line, in stored order, with name and value escaped by list_row.
void header_list(std::string& page, const char* caption, const std::vector<HTTP_HEADER>& lines) {
    list_head(page, nullptr, caption, {"Type", "Value"});
    int rows = 0;
    for (const HTTP_HEADER& line : lines) list_row(page, rows++, {line.name, line.value});
    page += "</table>\n";
}

// Shows the request that asked for this page, not some other connection.
void interface_page_headers(std::string& page, CGIMap&, CONNECTION_T* c) {
    const HEADER& r = *c->request;
    page += "<table class=\"outerTable\"><tr><td>\n";
    header_list(page, "Unfiltered", r.headers);
    // Without HDR_FILTERED no filtered set exists, so the raw lines are shown in both tables.
    header_list(page, "Filtered", (r.flags & HDR_FILTERED) ? r.filtered_headers : r.headers);
    page += "</td></tr></table>\n";
}

// The session's form token while a page is built, so that the editor's
// action links carry it as its forms do.
FiberLocal<const std::string*> current_token;  // per request: fibers interleave

// Points a request's FiberLocal at a value for the scope, and back at none
// after, also when the page throws.
template <typename T>
class PointedAt {
public:
    // Points the fiber's slot at `value` for the object's lifetime. The value must outlive this
    // object, which holds for the stack values send_page and page_rows pass.
    PointedAt(FiberLocal<const T*>& local, const T& value) : local_(local) { local_.get() = &value; }
    // Resets the slot to null also during stack unwinding. A later request on the same fiber then
    // never sees a dangling token or upload.
    ~PointedAt() { local_.get() = nullptr; }
    PointedAt(const PointedAt&) = delete;
    PointedAt& operator=(const PointedAt&) = delete;

private:
    FiberLocal<const T*>& local_;
};

// Hands the editor the field name and the session token. Its action links carry the token just as
// the forms do, which read_variables requires for queries too.
void interface_page_config(std::string& page, CGIMap& vars, CONNECTION_T*) {
    // Null or empty means no key or no session. The editor is then built without tokens, and its
    // actions will be refused by read_variables.
    const std::string* token = current_token.get();
    if (token && !token->empty())
        config_editor_page(page, vars, TOKEN_FIELD, *token);
    else
        config_editor_page(page, vars);
}

// Prefilled with the running configuration file's name, escaped. `action` is a relative URL such
// as "save", so the form posts back to the same page.
void filename_form(std::string& page, const char* action, const char* title, bool with_overwrite) {
    page += std::string("<form method=\"post\" action=\"") + action +
            "\"><table class=\"bigdialog\"><tr><td class=\"dialoghead\" colspan=\"2\">" + title +
            "</td></tr>\n<tr><td class=\"dialogtext\">File name</td><td><input type=\"text\" "
            "class=\"textfield\" name=\"filename\" size=\"80\" value=\"" +
            html_escape(configfile) + "\"></td></tr>\n";
    // Only the load dialog asks whether to overwrite, with "yes" preselected. interface_page_load
    // turns the answer into config_load's first argument.
    if (with_overwrite)
        page += "<tr><td class=\"dialogtext\">Overwrite</td><td>Yes: <input type=\"radio\" name=\"overwrite\" "
                "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n";
    page += "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
}

// The caption is inserted as markup, so callers pass fixed text. The detail is escaped and only
// shown when non-empty.
void result_dialog(std::string& page, const std::string& caption, const std::string& detail) {
    page += "<table class=\"bigdialog\"><caption>" + caption + "</caption>";
    if (!detail.empty()) page += "<tr><td class=\"dialogtext\">" + html_escape(detail) + "</td></tr>";
    page += "</table>\n";
}

// A global setting of a section by its field name, as text or as a list.
std::vector<std::string> section_global(const char* section_name, const char* field_name) {
    // Reads the named section's globals under its read lock. The result is empty when the section
    // or the field does not exist. A string-list field is copied whole; any other field becomes
    // one element, which may be the empty string.
    auto it = Section::map.find(section_name);
    if (it == Section::map.end()) return {};
    // The lock is held while the field is copied out, so the editor cannot change the value
    // mid-copy.
    SectionReadLock hold(*it->second);
    for (const Field& field : it->second->globals) {
        if (field.name != field_name) continue;
        // A list field is copied element by element. Every other type yields its string_value as a
        // single entry.
        if (field.type == FT_STRING_LIST) return {field.string_list.begin(), field.string_list.end()};
        return {field.string_value};
    }
    return {};
}

// Where save and upload may write: the general section's list, else the
// configuration file's directory and the template and blacklist directories.
std::vector<std::string> interface_write_dirs() {
    // A non-empty interface_dirs list replaces every default; nothing else is added to it.
    std::vector<std::string> dirs = section_global("general", "interface_dirs");
    if (!dirs.empty()) return dirs;
    std::error_code ec;
    // canonical resolves symbolic links and fails when the file does not exist. In that case the
    // configuration's directory is left out rather than guessed.
    const std::filesystem::path config = std::filesystem::canonical(configfile, ec);
    if (!ec) dirs.push_back(config.parent_path().string());
    // The template and blacklist directories are added next. Empty values in their lists are
    // skipped.
    for (const auto& [section, field] : {std::pair{"templates", "template_dir"}, {"urlblacklist", "blacklist_dir"}})
        for (const std::string& dir : section_global(section, field))
            if (!dir.empty()) dirs.push_back(dir);
    return dirs;
}

// Saves the configuration where the interface may write: a name that is a
// symbolic link is saved at what it points to, when that is allowed.
int save_configuration(const std::string& filename, std::string& error) {
    // Needs an absolute name as typed. weakly_canonical resolves the existing part of the path,
    // links included. The write is then confined to the resolved directory: "/etc/qr/live.xml"
    // linking to "/srv/qr/real.xml" is written as real.xml in /srv/qr, and only if /srv/qr is
    // allowed.
    std::error_code ec;
    // Unlike canonical, this accepts a file that does not exist yet, as long as its directory does
    // resolve.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(filename, ec);
    // A relative name is refused even if it resolves, since its meaning depends on the working
    // directory. So is a resolved path ending in a directory.
    if (ec || !std::filesystem::path(filename).is_absolute() || !resolved.has_filename()) {
        error = filename + ": not an absolute file name";
        return -1;
    }
    // The text written is the configuration in force, as config_text_build renders it.
    if (confined_write(interface_write_dirs(), resolved.parent_path().string(), resolved.filename().string(),
                       config_text_build(), false, error) != 0)
        return -1;
    // Called only after a successful write, so a failed save does not signal a change.
    document_changed();
    return 0;
}

// Without a file name the page shows the form. With one it saves, logs the outcome by address, and
// shows a dialog holding the file name on success or the reason on failure.
void interface_page_save(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    const std::string filename = vars["filename"];
    // Reached both on a first visit and when read_variables refused the variables, because refused
    // variables leave the map empty.
    if (filename.empty()) {
        filename_form(page, "save", "Save settings", false);
    } else {
        std::string error;
        // Any error text is logged separately from the outcome line, at warning level.
        bool saved = save_configuration(filename, error) == 0;
        if (!saved) putlog(QLOG_WARNING | QLOG_SECURITY, "[IP:%s] web interface: %s", c->ip.c_str(), error.c_str());
        putlog(QLOG_SECURITY, "[IP:%s] web interface: configuration %s", c->ip.c_str(), saved ? "saved" : "not saved");
        result_dialog(page, saved ? "File saved" : "Saved failed", saved ? filename : error);
    }
    page += "</td></tr></table>\n";
}

// Load mirrors save: a form first, then config_load with the overwrite choice. The outcome is
// logged without the file name.
void interface_page_load(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    const std::string filename = vars["filename"];
    if (filename.empty()) {
        filename_form(page, "load", "Load settings", true);
    } else {
        std::string error;
        // Only the exact value "yes" counts as overwrite. An absent field counts as no.
        bool loaded = config_load(vars["overwrite"] == "yes", filename, error) == 0;
        putlog(QLOG_SECURITY, "[IP:%s] web interface: configuration %s", c->ip.c_str(),
               loaded ? "loaded" : "not loaded");
        result_dialog(page, loaded ? "File loaded" : "Load failed", loaded ? filename : error);
    }
    page += "</td></tr></table>\n";
}

// Also acts before rendering: "clear" empties the buffer and "size" resizes it. Both run only when
// read_variables accepted the form.
void interface_page_log(std::string& page, CGIMap& vars, CONNECTION_T*) {
    LOGBUFFER* buffer = global ? global->log_buffer : nullptr;
    // A checkbox posts "on" only when ticked.
    if (buffer && vars["clear"] == "on") logbuffer_clear(buffer);
    const std::string size = vars["size"];
    if (buffer && !size.empty()) {
        char* end = nullptr;
        // The whole text must be a base-10 number from 0 to 1000000. "50x" stops strtol at 'x', so
        // *end is not NUL and the size is ignored.
        long capacity = strtol(size.c_str(), &end, 10);
        // Values outside the range are ignored without a message, and the form redisplays the
        // current capacity.
        if (*end == '\0' && capacity >= 0 && capacity <= 1000000) logbuffer_resize(buffer, static_cast<int>(capacity));
    }
    const std::string pattern = vars["pattern"];
    int capacity = 0;
    std::vector<std::string> lines;
    if (buffer) {
        pthread_rwlock_rdlock(&buffer->lock);
        capacity = buffer->capacity;
        // Lines are copied under the read lock in reverse of the buffer's order. Matching and
        // rendering then run without holding the lock.
        lines.assign(buffer->lines.rbegin(), buffer->lines.rend());
        pthread_rwlock_unlock(&buffer->lock);
    }
    page += "<table class=\"outerTable\"><tr><td>\n<form method=\"post\" action=\"log\"><table class=\"bigdialog\">"
            "<tr><td class=\"dialoghead\" colspan=\"2\">Search and View Log Entries</td></tr>\n"
            "<tr><td class=\"dialogtext\">Regular expression match</td><td><input type=\"text\" class=\"textfield\" "
            "name=\"pattern\" size=\"80\" value=\"" +
            html_escape(pattern) +
            "\"></td></tr>\n<tr><td class=\"dialogtext\">Log buffer size</td><td><input type=\"text\" "
            "class=\"textfield\" name=\"size\" size=\"10\" value=\"" +
            std::to_string(capacity) +
            "\"> Clear <input type=\"checkbox\" name=\"clear\"></td></tr>\n"
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
    // The pattern is matched case-insensitively. When compilation fails the matcher is null and
    // every line is listed.
    std::unique_ptr<qr_regex_t> matcher = pattern.empty() ? nullptr : reg_compile(pattern, QR_REG_ICASE);
    list_head(page, nullptr, "Log entries", {"Entry"});
    int rows = 0;
    for (const std::string& line : lines)
        if (!matcher || reg_exec(matcher.get(), line) == 0) list_row(page, rows++, {line});
    page += "</table></td></tr></table>\n";
}

// ---- the cache page ----

constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// One row for memory, then one per disk store. Each row shows entries, bytes and percent used,
// formatted into a fixed buffer and then escaped.
void cache_figures(std::string& page) {
    const CacheSection::Figures figures = cache_section->figures();
    // 160 bytes bounds each formatted line. snprintf truncates anything longer instead of
    // overrunning.
    char text[160];
    page += "<table class=\"bigdialog\"><caption>Cache information</caption>\n";
    snprintf(text, sizeof text, "%d entries / %llu bytes / %u%% used", figures.entries,
             static_cast<unsigned long long>(figures.bytes), figures.percent);
    page += "<tr class=\"listeven\"><td>Memory cache</td><td>" + html_escape(text) + "</td></tr>\n";
    int row = 1;
    for (const CacheSection::StoreFigures& store : figures.stores) {
        snprintf(text, sizeof text, "%ld entries / %llu bytes / %u%% used", store.entries,
                 static_cast<unsigned long long>(store.bytes), store.percent);
        page += std::string(row++ % 2 ? "<tr class=\"listodd\">" : "<tr class=\"listeven\">") + "<td>Disk cache " +
                html_escape(store.directory) + "</td><td>" + html_escape(text) + "</td></tr>\n";
    }
    page += "</table>\n";
}

// The value is escaped. The name and size come from this file's own literals.
std::string cache_text_input(const std::string& name, const std::string& value, int size) {
    return "<input type=\"text\" class=\"textfield\" name=\"" + name + "\" size=\"" + std::to_string(size) +
           "\" value=\"" + html_escape(value) + "\">";
}

// Unticked boxes submit nothing. The form readers therefore test for "on" and treat absence as
// unticked.
std::string cache_checkbox(const std::string& name, bool checked) {
    return "<input type=\"checkbox\" name=\"" + name + "\"" + (checked ? " checked" : "") + ">";
}

// A date of the search form: month, day, year, hour and minute named by
// the prefix, shown at `when`, and its checkbox.
void cache_date_row(std::string& page, const char* label, const std::string& prefix, time_t when,
                    const char* box_label, const std::string& box, bool ticked) {
    // Fields are named prefix + "month", "day", "year", "hour" and "minute". cache_form_date reads
    // exactly these names back.
    struct tm tm {};
    localtime_r(&when, &tm);
    page += std::string("<tr><td class=\"dialogtext\">") + label + "</td><td><select name=\"" + prefix + "month\">";
    // Month options carry the English name as their value, which cache_form_date matches back to
    // an index. The month of `when` in local time is preselected.
    for (int m = 0; m < 12; ++m)
        page += "<option value=\"" + std::string(MONTHS[m]) + "\"" + (m == tm.tm_mon ? " selected" : "") + ">" +
                MONTHS[m] + "</option>";
    page += "</select> <select name=\"" + prefix + "day\">";
    // Days 1 to 31 are offered for every month. Options have no value attribute, so the browser
    // submits the number text.
    for (int d = 1; d <= 31; ++d)
        page += "<option" + std::string(d == tm.tm_mday ? " selected" : "") + ">" + std::to_string(d) + "</option>";
    page += "</select> " + cache_text_input(prefix + "year", std::to_string(tm.tm_year + 1900), 4) + " " +
            cache_text_input(prefix + "hour", std::to_string(tm.tm_hour), 2) + ":" +
            cache_text_input(prefix + "minute", std::to_string(tm.tm_min), 2) + box_label +
            cache_checkbox(box, ticked) + "</td></tr>\n";
}

// Every date field is filled from the current time, not from the posted values. On the first
// display, when `show` is not "yes", all bound boxes and "all sizes" start ticked, so the first
// search is unbounded.
void cache_search_form(std::string& page, CGIMap& vars) {
    const time_t now = time(nullptr);
    // The hidden "show" field makes a posted form count as a search. interface_page_cache runs
    // cache_search_results only when it is present.
    const bool first = vars["show"] != "yes";
    page += "<form method=\"post\" action=\"cache\"><input type=\"hidden\" name=\"show\" value=\"yes\">"
            "<table class=\"bigdialog\"><tr><td class=\"dialoghead\" colspan=\"2\">Search Cache Entries</td></tr>\n"
            "<tr><td class=\"dialogtext\">Regular expression match</td><td>" +
            cache_text_input("pattern", vars["pattern"], 80) + "</td></tr>\n";
    cache_date_row(page, "Modified after", "ma", now, " Epoch time: ", "maepoch", first || vars["maepoch"] == "on");
    cache_date_row(page, "Modified before", "mb", now, " Current time: ", "mbcurtime",
                   first || vars["mbcurtime"] == "on");
    cache_date_row(page, "Accessed after", "aa", now, " Epoch time: ", "aaepoch", first || vars["aaepoch"] == "on");
    cache_date_row(page, "Accessed before", "ab", now, " Current time: ", "abcurtime",
                   first || vars["abcurtime"] == "on");
    page += "<tr><td class=\"dialogtext\">File size</td><td>All sizes:" +
            cache_checkbox("allsizes", first || vars["allsizes"] == "on") + " " +
            cache_text_input("minsize", vars["minsize"], 10) + " - " + cache_text_input("maxsize", vars["maxsize"], 10) +
            " bytes</td></tr>\n<tr><td class=\"dialogtext\">Delete matches:</td><td>" +
            cache_checkbox("delete", false) +
            "</td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
}

// A date of the form in local time; 0 (no bound) when a part is missing
// or out of range.
time_t cache_form_date(CGIMap& vars, const std::string& prefix) {
    // Returns 0 when any part is missing or out of range. mktime normalises a day past the month's
    // end, so day 31 of a 30-day month becomes the first of the next.
    struct tm tm {};
    // -1 marks "no month matched". The check below turns it into a 0 result.
    tm.tm_mon = -1;
    for (int m = 0; m < 12; ++m)
        if (vars[prefix + "month"] == MONTHS[m]) tm.tm_mon = m;
    // Accepts one to four digits only, so stoi cannot throw or overflow. The value must lie inside
    // [low, high].
    auto number = [&](const char* part, int low, int high, int& out) {
        const std::string text = vars[prefix + part];
        // Rejects empty fields, signs, spaces and anything longer than four digits before
        // conversion.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoi(text);
        return out >= low && out <= high;
    };
    int year = 0;
    // Checks short-circuit in order, so the first bad part ends the parse.
    if (tm.tm_mon < 0 || !number("day", 1, 31, tm.tm_mday) || !number("year", 1970, 9999, year) ||
        !number("hour", 0, 23, tm.tm_hour) || !number("minute", 0, 59, tm.tm_min))
        return 0;
    tm.tm_year = year - 1900;
    // -1 lets mktime decide whether daylight saving applies to that local time.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    // A negative mktime result, including its -1 error value, becomes 0.
    return t < 0 ? 0 : t;
}

// Accepts up to 18 digits, which fits in unsigned long on LP64, so stoul cannot throw. Any other
// text gives 0.
unsigned long cache_form_size(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoul(text);
}

// A ticked "epoch" box gives a lower bound of 0, and a ticked "current time" box gives now as the
// upper bound. Otherwise the typed date is used. Size bounds are read only when "all sizes" is
// unticked; otherwise they keep Search's defaults.
CacheSection::Search cache_form_bounds(CGIMap& vars) {
    const time_t now = time(nullptr);
    CacheSection::Search bounds;
    // Each box overrides its date fields completely. The typed date is read only when the box is
    // unticked.
    bounds.modified_after = vars["maepoch"] == "on" ? 0 : cache_form_date(vars, "ma");
    bounds.modified_before = vars["mbcurtime"] == "on" ? now : cache_form_date(vars, "mb");
    bounds.accessed_after = vars["aaepoch"] == "on" ? 0 : cache_form_date(vars, "aa");
    bounds.accessed_before = vars["abcurtime"] == "on" ? now : cache_form_date(vars, "ab");
    if (vars["allsizes"] != "on") {
        bounds.min_size = cache_form_size(vars["minsize"]);
        bounds.max_size = cache_form_size(vars["maxsize"]);
    }
    bounds.remove = vars["delete"] == "on";
    return bounds;
}

// The link to an object's "cache" page: the command label before its host.
std::string cache_entry_link(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    return url.substr(0, scheme) + "://xx--cache." + url.substr(scheme + 3);
}

// Searches the cache with the bounds from the form. URLs are filtered by the case-insensitive
// pattern, or not at all when it is empty. Matches are listed, and deleted too when the delete box
// was ticked.
void cache_search_results(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    const std::string pattern = vars["pattern"];
    std::unique_ptr<qr_regex_t> matcher = pattern.empty() ? nullptr : reg_compile(pattern, QR_REG_ICASE);
    // A pattern that does not compile must not stand for "everything".
    if (!pattern.empty() && !matcher) {
        page += "<p>The regular expression " + html_escape(pattern) + " does not compile.</p>\n";
        return;
    }
    const CacheSection::Search bounds = cache_form_bounds(vars);
    // The predicate decides per URL inside the cache's own search. With no pattern every URL
    // passes, limited only by the bounds.
    CacheSection::Found found = cache_section->search(
        bounds, [&](const std::string& url) { return !matcher || reg_exec(matcher.get(), url) == 0; });
    if (bounds.remove)
        putlog(QLOG_CACHE | QLOG_SECURITY, "[IP:%s] web interface: %d cache entries invalidated", c->ip.c_str(),
               found.removed);
    // Each URL is escaped twice over: once as the href of its cache link, once as the link text.
    list_head(page, "cache entries", "Cache entries", {"URL", "Size", "Stale", "On disk", "Users"});
    int row = 0;
    for (const CacheSection::Listed& entry : found.listed) {
        page += std::string(row++ % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">") + "<td><a href=\"" +
                html_escape(cache_entry_link(entry.url)) + "\">" + html_escape(entry.url) + "</a></td><td>" +
                std::to_string(entry.size) + "</td><td>" + (entry.stale ? "yes" : "no") + "</td><td>" +
                (entry.on_disk ? "yes" : "no") + "</td><td>" + std::to_string(entry.users) + "</td></tr>\n";
    }
    // Three counts follow: the URLs listed, those deleted (only when deleting), and those skipped
    // because they were in use.
    page += "</table>\n<p>listed " + std::to_string(found.listed.size()) + " files</p>\n";
    if (bounds.remove) page += "<p>deleted " + std::to_string(found.removed) + " files</p>\n";
    page += "<p>another " + std::to_string(found.in_use) + " files that were in use</p>\n";
}

// A null cache_section means no object cache exists in this build. The page then says so instead
// of searching.
void interface_page_cache(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    if (!cache_section) {
        not_in_this_build(page, "The object cache");
        return;
    }
    page += "<table class=\"outerTable\"><tr><td>\n";
    cache_figures(page);
    cache_search_form(page, vars);
    if (vars["show"] == "yes") cache_search_results(page, vars, c);
    page += "</td></tr></table>\n";
}

// Renders a snapshot of the server pool, so no pool lock is held while the page is built. Private
// connections show their secureid; POOL_COMMON shows as "common".
void interface_page_pool(std::string& page, CGIMap&, CONNECTION_T*) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    list_head(page, "connection pool", "Idle Outbound Cnnections in Pool",
              {"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
    int rows = 0;
    if (global && global->server_pool)
        for (const ServerPoolView& view : global->server_pool->Snapshot())
            list_row(page, rows++,
                     {view.proto, view.host, std::to_string(view.port), view.user, std::to_string(view.age),
                      view.secureid == POOL_COMMON ? "common" : std::to_string(view.secureid)});
    page += "</table>\n";
    caption_script(page, "connection pool", "<b>Idle Outbound Cnnections in Pool: " + std::to_string(rows) + "</b>");
    page += "</td></tr></table>\n";
}

// A posted "queue" URL is parsed and handed to prefetch_queue_admin along with this connection.
// Text that does not parse as a URL is dropped without a message. The queue is listed afterwards,
// so an accepted URL may already show.
void interface_page_prefetch(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    if (!prefetch_queue_available()) {
        not_in_this_build(page, "Prefetching");
        return;
    }
    // Present only when read_variables accepted the form with a valid token.
    const std::string queued = vars["queue"];
    if (!queued.empty()) {
        // Made for the administrator: the same checks as their own request.
        if (std::optional<URL> url = url_parse(queued))
            prefetch_queue_admin(std::move(*url), c);
    }
    page += "<table class=\"outerTable\"><tr><td>\n<form method=\"post\" action=\"prefetch\"><table class=\"bigdialog\">"
            "<tr><td class=\"dialoghead\" colspan=\"2\">Add URL to prefetch queue</td></tr>\n"
            "<tr><td class=\"dialogtext\">URL</td><td><input type=\"text\" class=\"textfield\" name=\"queue\" "
            "size=\"80\"></td></tr>\n"
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
    list_head(page, nullptr, "Current Prefetch Queue", {"URL"});
    int rows = 0;
    for (const std::string& url : prefetch_queue_urls()) list_row(page, rows++, {url});
    page += "</table>\n</td></tr></table>\n";
}

// The statistics object writes its own markup into the page.
void interface_page_stats(std::string& page, CGIMap&, CONNECTION_T*) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    if (global && global->stats) global->stats->Display(page);
    page += "</td></tr></table>\n";
}

// Passes the whole variable map on to the URL blacklist page.
void interface_page_urlbl_entry(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    interface_page_urlbl(page, vars.all(), c);
}

// One directory user: name, domain and each profile in bold.
void ldap_entry_row(std::string& page, int row, const DnEntry& entry) {
    // `parity` picks the row class and the class of each profile's font, so the styles alternate
    // together.
    const char* parity = row % 2 == 0 ? "even" : "odd";
    page += std::string("<tr class=\"list") + parity + "\"><td>" + html_escape(entry.name) + "</td><td>" +
            html_escape(entry.domain) + "</td><td>";
    for (const std::string& profile : entry.profiles)
        page += std::string("<font class=\"entryfield") + parity + "\"><b>" + html_escape(profile) +
                "</b></font><font class=\"list" + parity + "\"> </font>";
    page += "</td></tr>\n";
}

// The DN cache's users, or those named in "upn" (comma-separated).
std::vector<DnEntry> ldap_entries_shown(const std::string& names) {
    // An empty "upn" lists every cached entry. Otherwise each comma-separated name is looked up. A
    // name not in the cache still gets a row with placeholder domain and group texts, so every
    // asked name shows.
    DN_CACHE_TABLE* cache = global ? global->dn_cache : nullptr;
    if (!cache) return {};
    if (names.empty()) return cache->entries();
    std::vector<DnEntry> shown;
    for (const std::string& name : StringList(names, ",")) {
        DnEntry entry;
        // A miss is shown with placeholder values in place of the domain and profiles.
        if (!cache->find(name, entry)) entry = DnEntry{name, "", "No matching Domain", StringList("No matching groups", ","), 0};
        shown.push_back(std::move(entry));
    }
    return shown;
}

// The name field is refilled with the escaped query. The entry count is written into the table
// caption after the rows.
void interface_page_ldap(std::string& page, CGIMap& vars, CONNECTION_T*) {
    const std::string names = vars["upn"];
    page += "<table class=\"outerTable\"><tr><td>\n<form method=\"post\" action=\"ldap\">"
            "<input type=\"hidden\" name=\"show\" value=\"yes\"><table class=\"bigdialog\">"
            "<tr><td class=\"dialoghead\" colspan=\"2\">View and Search LDAP Entries</td></tr>\n"
            "<tr><td class=\"dialogtext\">Login Attributes to Search<BR>(Comma separated for multiple entries)</td>"
            "<td><input type=\"text\" class=\"textfield\" name=\"upn\" size=\"125\" value=\"" +
            html_escape(names) +
            "\"></td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\">"
            "</td></tr></table></form>\n";
    // The hidden "show" field posted with the form is what triggers the search.
    if (vars["show"] == "yes") {
        list_head(page, "ldap entries", "<b>Total Entries Discovered</b>", {"Login Attribute", "LDAP Domain", "LDAP Profiles"});
        int rows = 0;
        for (const DnEntry& entry : ldap_entries_shown(names)) ldap_entry_row(page, rows++, entry);
        page += "</table>\n";
        caption_script(page, "ldap entries", "<b>Total Entries Discovered: " + std::to_string(rows) + "</b>");
    }
    page += "</td></tr></table>\n";
}

// The title and help text go unescaped into an inline script call, so callers pass fixed literals
// free of quotes. autocomplete is off so the browser does not store the entries.
void password_input(std::string& page, const char* label, const char* name, const char* title, const char* help) {
    page += std::string("<tr><td class=\"dialogtext\" onmouseover=\"EnterContent('") + title + "','" + help +
            "'); Activate();\" onmouseout=\"deActivate()\">" + label +
            "</td><td><input type=\"password\" class=\"textfield\" name=\"" + name +
            "\" size=\"80\" autocomplete=\"off\"></td></tr>\n";
}

// With both fields given and equal, this returns two results: the stored encrypted form from
// config_secret_encrypt, and a crypt hash usable as the interface password. The results are
// written into the result table's cells by script.
void interface_page_password(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    const std::string first = vars["scode"], second = vars["scode1"];
    page += "<table class=\"outerTable\"><tr><td>\n<table class=\"bigdialog\"><caption>Generate Encrypted "
            "Password</caption><tr><td><p>Some sections, such as the directory (LDAP) section and the "
            "certificate authority, take their sensitive passwords only in encrypted form. This page produces "
            "that form for a password; paste the result into the field.</p></td></tr></table>\n";
    // The entry form is shown only while a field is empty. After a submission it is replaced by
    // the results.
    if (first.empty() || second.empty()) {
        page += "<form method=\"post\" action=\"password\"><table class=\"bigdialog\">\n";
        password_input(page, "Password To Encrypt:", "scode", "Password to Encrypt",
                       "Enter the Actual Password that you would like to encrypt");
        password_input(page, "Re-enter the Password:", "scode1", "Re-Enter Password",
                       "Please be sure that you are entering here the same password, that you have entered above.");
        page += "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
                "</table></form>\n";
    }
    page += "<table class=\"list\"><caption id=\"encryption_result\">Waiting</caption><tr class=\"listeven\">"
            "<td>Your Encrypted Password</td><td id=\"encrypted password\">...</td></tr>\n"
            "<tr class=\"listodd\"><td>As a web interface password (crypt hash)</td><td id=\"password hash\">..."
            "</td></tr></table>\n";
    if (!first.empty() && !second.empty()) {
        std::string caption, cell;
        // Equal lengths and equal bytes are both needed. Two different passwords of the same
        // length take the same time to compare.
        if (!same_bytes(first, second)) {
            caption = "The Entered <font><B>Password</b></font> and the <font><B>Confirm Password</b></font> "
                      "fields do not match or, are empty.";
        } else if (auto stored = config_secret_encrypt(first)) {
            caption = "Password Successfully Encrypted";
            cell = html_escape(*stored);
        } else {
            caption = "Failed encryption";
            cell = "the installation key is not usable";
            putlog(QLOG_WARNING | QLOG_SECURITY, "[IP:%s] password encryption failed", c->ip.c_str());
        }
        caption_script(page, "encryption_result", caption);
        if (!cell.empty()) caption_script(page, "encrypted password", cell);
        // The hash is made only for matching entries, whether or not encryption succeeded. An
        // empty hash, when crypt fails, leaves the cell at "...".
        if (same_bytes(first, second))
            if (std::string hashed = interface_password_hash(first); !hashed.empty())
                caption_script(page, "password hash", html_escape(hashed));
    }
    page += "</td></tr></table>\n";
}

// ---- upload ----

void upload_form(std::string& page) {
    // multipart/form-data is needed so the file arrives as its own part. "path" is the destination
    // directory and "uploadfile" the part read_multipart picks out.
    page += "<form method=\"post\" action=\"upload\" enctype=\"multipart/form-data\"><table class=\"bigdialog\">"
            "<caption id=\"status\">Select File to upload</caption>\n"
            "<tr><td class=\"dialogtext\">Destination directory</td><td><input type=\"text\" class=\"textfield\" "
            "name=\"path\" placeholder=\"/Path/to/Store/the/Uploaded/File\" size=\"80\"></td></tr>\n"
            "<tr><td class=\"dialogtext\">File</td><td><input type=\"file\" name=\"uploadfile\"></td></tr>\n"
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
}

// Logs the step that failed and the system error text, never the content.
void upload_failed(const char* what, const std::string& path, int error) {
    putlog(QLOG_WARNING | QLOG_SECURITY, "upload: %s %s: %s", what, path.c_str(), strerror(error));
}

// Writes the upload to a new file of the temporary directory; its path, or
// "" after logging.
std::string upload_store_temporary(const std::string& content) {
    // Uses the general section's temp directory, or /tmp when none is set.
    std::string dir = general_section ? general_section->temp_dir_get() : std::string();
    if (dir.empty()) dir = "/tmp";
    std::string path = dir + "/quillrook-upload-XXXXXX";
    // mkstemp replaces the XXXXXX with a unique name in place, then creates and opens the file
    // exclusively.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        upload_failed("cannot create a temporary file in", dir, errno);
        return {};
    }
    size_t done = 0;
    // Loops because write may store fewer bytes than asked. A zero or negative result ends the
    // loop, and the size check below then catches the shortfall.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // errno is saved before close, which could overwrite it.
    int error = errno;
    close(fd);
    if (done != content.size()) {
        upload_failed("cannot write", path, error);
        unlink(path.c_str());
        return {};
    }
    return path;
}

// The form carries only the random id and the destination. Those two fields must come back
// unchanged, because upload_confirm compares them with the stored entry.
void upload_confirmation_form(std::string& page, const std::string& id, const PendingUpload& upload) {
    page += "<form method=\"post\" action=\"upload\"><table class=\"bigdialog\"><caption>File temporarily saved as : " +
            html_escape(upload.temp_path) +
            "</caption>\n<input type=\"hidden\" name=\"uploadConfirmation\" value=\"yes\">"
            "<input type=\"hidden\" name=\"uploadId\" value=\"" +
            html_escape(id) + "\"><input type=\"hidden\" name=\"destinationFile\" value=\"" +
            html_escape(upload.file) + "\"><input type=\"hidden\" name=\"destinationFolder\" value=\"" +
            html_escape(upload.folder) +
            "\">\n<tr><td class=\"dialogtext\">Confirm File Upload Destination is correct: " +
            html_escape(upload.folder + "/" + upload.file) +
            "</td></tr>\n<tr><td class=\"dialogfoot\"><input type=\"submit\" name=\"action\" value=\"YES\"> "
            "<input type=\"submit\" name=\"action\" value=\"NO\"></td></tr></table></form>\n";
}

// Checks the destination, stores the bytes in a temporary file and records a pending upload. It
// then asks for confirmation. Nothing reaches the destination until upload_confirm installs it.
void upload_receive(std::string& page, const Upload& upload, CGIMap& vars) {
    upload_form(page);
    if (upload.content.empty()) {
        caption_script(page, "status", "<b>Nothing to upload </b>");
        return;
    }
    // Trailing slashes are removed but a lone "/" is kept: "/srv/qr//" becomes "/srv/qr".
    std::string folder = vars["path"];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The folder must be absolute and the name must pass upload_name_acceptable, so the name
    // cannot climb out of the folder.
    if (folder.empty() || folder.front() != '/' || !upload_name_acceptable(upload.filename)) {
        caption_script(page, "status", "<b>Refused: the destination needs an absolute directory and a plain "
                                       "file name</b>");
        return;
    }
    // Refuses early when the folder lies outside interface_write_dirs. confined_write checks again
    // at install time.
    if (!confined_dir_allowed(interface_write_dirs(), folder)) {
        caption_script(page, "status", "<b>Refused: " + html_escape(folder) +
                                           " is not inside a directory the web interface may write to</b>");
        return;
    }
    // An empty temp_path means the store failed and was already logged.
    PendingUpload pending{upload_store_temporary(upload.content), folder, upload.filename, time(nullptr)};
    if (pending.temp_path.empty()) {
        caption_script(page, "status", "<b>Failed to store the upload</b>");
        return;
    }
    // A copy is kept because `pending` is moved into the map. The page is then built from the
    // copy.
    PendingUpload shown = pending;
    std::string id = pending_add(std::move(pending));
    // Without an id nothing could confirm the upload, so its temporary file is deleted at once.
    if (id.empty()) {
        unlink(shown.temp_path.c_str());
        return;
    }
    caption_script(page, "status",
                   "File Uploaded: <b>" + html_escape(shown.file) + " in " + html_escape(shown.folder) + "</b>");
    upload_confirmation_form(page, id, shown);
}

// Stores the confirmed upload at its destination; "" or the reason.
std::string upload_install(const PendingUpload& upload) {
    // Reads the temporary file back and writes it through confined_write to the stored folder and
    // name. Returns an empty string on success, else the error text.
    std::string content, error;
    // O_NOFOLLOW refuses the file if the temporary path has been replaced by a symbolic link.
    int in = open(upload.temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return strerror(errno);
    char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    close(in);
    if (n < 0) return strerror(errno);
    // The allowed directories are read again at install time, so a list changed since the upload
    // is what applies.
    if (confined_write(interface_write_dirs(), upload.folder, upload.file, content, true, error) != 0) return error;
    return {};
}

// Takes the pending entry, so a second submission of the same form finds nothing. On YES the file
// is installed, on anything else it is not. In every case the temporary file is deleted.
void upload_confirm(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    // An absent or unknown id gives nullopt and goes to the refusal below.
    std::optional<PendingUpload> upload = pending_take(vars["uploadId"]);
    // The destination shown for confirmation is the one that is written.
    if (upload && (vars["destinationFolder"] != upload->folder || vars["destinationFile"] != upload->file)) {
        unlink(upload->temp_path.c_str());
        upload.reset();
    }
    // Logged by address only. The form's destination values are not logged.
    if (!upload) {
        putlog(QLOG_WARNING | QLOG_SECURITY, "[IP:%s] upload confirmation refused: unknown or altered upload",
               c->ip.c_str());
        result_dialog(page, "Upload refused", "The upload to confirm is unknown or was altered; nothing was saved.");
        return;
    }
    const std::string target = upload->folder + "/" + upload->file;
    std::string caption = "Uploaded File " + html_escape(upload->file), row;
    if (vars["action"] == "YES") {
        const std::string error = upload_install(*upload);
        if (error.empty()) {
            caption += " Saved";
            row = "Uploaded File <B>" + html_escape(upload->file) + "</B> as " + html_escape(target) + " was saved";
            putlog(QLOG_SECURITY, "[IP:%s] web interface: uploaded file saved", c->ip.c_str());
        } else {
            putlog(QLOG_WARNING | QLOG_SECURITY, "upload: cannot save the upload at its destination: %s",
                   error.c_str());
            caption += " Failed to Save " + html_escape(error);
            row = "Uploaded File <B>" + html_escape(upload->file) + "</B> as " + html_escape(target) +
                  " COULD NOT be saved";
        }
    } else {
        caption += " Not Saved";
        row = "Uploaded File <B>" + html_escape(upload->file) + "</B> as " + html_escape(target) + " was NOT saved";
    }
    // Reached on YES and on NO, after success or failure. The entry is already out of the map, so
    // the file would otherwise be left behind.
    unlink(upload->temp_path.c_str());
    page += "<table class=\"bigdialog\"><caption>" + caption + "</caption><tr class=\"listeven\"><td>" + row +
            "</td></tr></table>\n";
}

// The upload set by the frame for the current request (multipart POST).
FiberLocal<const Upload*> current_upload;

// Chooses among three cases: a posted confirmation, then an accepted multipart upload, then a bare
// form.
void interface_page_upload(std::string& page, CGIMap& vars, CONNECTION_T* c) {
    page += "<table class=\"outerTable\"><tr><td>\n";
    // The confirmation form sets this field, so it wins even if the same request also carried a
    // file.
    if (vars["uploadConfirmation"] == "yes")
        upload_confirm(page, vars, c);
    else if (const Upload* upload = current_upload.get(); upload && upload->present)
        upload_receive(page, *upload, vars);
    else
        upload_form(page);
    page += "</td></tr></table>\n";
}

// The dashboard is the interface's front page.
void interface_page_dashboard(std::string& page, CGIMap&, CONNECTION_T*) {
    // Shown at "/". The per-user setting decides what the dashboard breaks down by user.
    dashboard_page(page, report_settings().per_user);
}

// The reports change nothing: their query counts without a form token.
void interface_page_report(std::string& page, CGIMap&, CONNECTION_T* c) {
    // Reads the raw query directly, because pages flagged reads_query skip read_variables for GET.
    report_page(page, query_variables(*c->request).all());
}

// Same query handling as the report page, for one user's report.
void interface_page_user(std::string& page, CGIMap&, CONNECTION_T* c) {
    report_user_page(page, query_variables(*c->request).all());
}

// An entry of the route table. `path` is matched against the request path without regard to case.
struct Page {
    const char* path;
    PageHandler handler;
    bool charts = false;      // the page draws charts: their scripts go into its head
    bool reads_query = false;  // only reads: takes its query without a form token
};

// page_rows runs only the first entry whose path matches. Paths not listed here get the menu and
// no page body.
const Page pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl_entry},
    {"/ldap", interface_page_ldap},
    {"/password", interface_page_password},
    {"/upload", interface_page_upload},
    {"/", interface_page_dashboard, true},
    {"/report", interface_page_report, true, true},
    {"/user", interface_page_user, true, true},
};

// Used by send_page for the flags before any page runs. An unknown path gives null.
const Page* page_of(const std::string& path) {
    for (const Page& entry : pages)
        if (iequals(path, entry.path)) return &entry;
    return nullptr;
}

// ---- the frame ----

void interface_html_headers(std::string& page, bool charts) {
    // Template parts, then the bundled styles and scripts, then chart scripts when needed, then
    // the suggestion setup, then the title. send_page records the length after this head so form
    // tokens are only added to the body.
    page += HTML_DOCUMENT_START;
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    if (template_section) {
        Filebuf parts;
        template_section->insert(nullptr, parts, "interface.css");
        template_section->insert(nullptr, parts, "tooltip");
        page.append(parts.view());
    }
    assets::append_style(page, assets::magicsuggest_css);
    assets::append_script(page, assets::jquery_min);
    assets::append_script(page, assets::magicsuggest_js);
    // Chart scripts are added only for pages that draw charts, which keeps the head of other pages
    // smaller.
    if (charts) charts_head(page);
    print_magic_suggest(page);
    page += "<title>Quillrook " + html_escape(version_string()) + " web interface for " + html_escape(proxy_name()) +
            "</title></head>\n";
}

void interface_topmenu(std::string& page) {
    // Four rows of up to four links. The last row's fourth cell is zero-initialised, and its null
    // name is skipped below.
    static const char* const rows[4][4][2] = {
        {{"connections", "Active connections"}, {"stats", "Statistics"}, {"dnscache", "DNS cache"},
         {"headers", "Show headers"}},
        {{"cache", "View cache entries"}, {"pool", "Connection pool"}, {"prefetch", "Prefetch queue"},
         {"urlbl", "URL blacklist"}},
        {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"}, {"load", "Load settings"}},
        {{"ldap", "Show LDAP Profiles"}, {"password", "Encrypt Password"}, {"upload", "Upload file"}},
    };
    page += "<table class=\"menu\"><caption>Top Menu</caption>\n";
    for (const auto& row : rows) {
        page += "<tr>";
        // Menu links are relative names such as "stats", resolved against the interface's own
        // path.
        for (const auto& link : row)
            if (link[0]) page += std::string("<td><a href=\"") + link[0] + "\">" + link[1] + "</a></td>";
        page += "</tr>\n";
    }
    page += "</table>\n<div class=\"menu\"><a href=\".\">Dashboard</a> | <a href=\"report\">Reports</a> | "
            "<a href=\"logout\">Log out</a> | <a href=\"licenses\">Licences of the bundled scripts</a></div>\n";
}

// Puts the session's token into every form of the page's body (from
// `body_start` on; the scripts in the head are left alone).
void add_form_tokens(std::string& page, size_t body_start, const std::string& token) {
    // Scans from body_start for each "<form" followed by a space or '>'. The hidden token input
    // goes right after that tag's closing '>'. So "<form method=\"post\">" gains the input as its
    // first child, while a "<formula" tag is passed over.
    const std::string input = "<input type=\"hidden\" name=\"" + std::string(TOKEN_FIELD) + "\" value=\"" + token + "\">";
    size_t at = body_start;
    while ((at = page.find("<form", at)) != std::string::npos) {
        // A "<form" at the very end of the page reads as NUL here, so it is passed over.
        const char next = at + 5 < page.size() ? page[at + 5] : '\0';
        if (next != ' ' && next != '>') {
            at += 5;
            continue;
        }
        size_t end = page.find('>', at);
        if (end == std::string::npos) break;
        // After the insertion the scan resumes past the inserted text. Otherwise a "<form" inside
        // the token could be found again.
        page.insert(end + 1, input);
        at = end + 1 + input.size();
    }
}

// ---- the log-in gate ----

struct Session {
    // The random id that form tokens are derived from. `fresh` means the request brought no usable
    // session cookie, so its form data is refused.
    std::string id;      // the browser session (form token source)
    bool fresh = false;  // made for this answer
};

// The HTTP Basic credentials of the request, when it carries some.
bool basic_credentials(const HEADER& r, std::string& user, std::string& password) {
    // Needs at least "Basic " matched case-insensitively. The rest goes to
    // basic_credentials_decode, and only a full ok result counts.
    std::string_view value = r.authorization;
    if (value.size() < 6 || strncasecmp(value.data(), "Basic ", 6) != 0) return false;
    return basic_credentials_decode(value.substr(6), user, password) == BasicDecode::ok;
}

// cookie and form log-ins get a renewed cookie from page_rows. basic and not_needed get none.
// refused and backoff show the log-in form or a 401 or 429.
enum class Login { not_needed, cookie, basic, form, refused, backoff };

// Whether the connection's access rule puts the interface behind a log-in.
bool login_needed(const CONNECTION_T* c) { return !c->interface_user.empty() || !c->interface_password.empty(); }

// Whether the request carries a log-in cookie of a session that holds.
bool login_cookie_holds(CONNECTION_T* c, const std::string& key, const std::string& stored) {
    // Checks the request's cookie against the rule's user and stored password, the user's current
    // session epoch, and the current time.
    const std::string& user = c->interface_user;
    return login_cookie_valid(key, request_cookie(*c->request, LOGIN_COOKIE), user, stored,
                              interface_session_epoch(user), time(nullptr));
}

// The back-off record a log-in with `given_user` counts against.
LoginAttempt login_attempt(const CONNECTION_T* c, const std::string& given_user) {
    // A wrong user name still counts against the address: with an empty user and named false, the
    // check below can never succeed.
    const bool named = same_bytes(given_user, c->interface_user);
    return {c->ip, named ? given_user : std::string(), named};
}

// Checks a presented password unless the attempt must wait; the back-off
// record follows the outcome. `wait` is the time left when it must.
Login password_login(CONNECTION_T* c, const std::string& stored, std::string& given_user,
                     std::string& given_password, Login success, const char* how, long& wait) {
    // The password is checked only when no back-off is running for this attempt, and only for the
    // right user name. Either way it is wiped afterwards. Success clears the back-off record. A
    // failure that leaves time to wait gives backoff; any other failure is recorded and gives
    // refused.
    const LoginAttempt attempt = login_attempt(c, given_user);
    bool ok = false;
    // While a back-off runs the password is not checked at all, so guessing during the wait learns
    // nothing.
    if (login_backoff_remaining(attempt) == 0)
        ok = attempt.named && interface_password_check(stored, given_password);
    else
        putlog(QLOG_WARNING | QLOG_SECURITY, "[IP: %s] web interface log-in not checked: too many wrong passwords",
               c->ip.c_str());
    // Wipes the caller's copy as soon as it has been used, whatever the outcome.
    OPENSSL_cleanse(given_password.data(), given_password.size());
    if (ok) {
        login_backoff_cleared(attempt);
        return success;
    }
    // Asked after the check. A client that is still waiting gets the time left and no new failure
    // is recorded.
    if ((wait = login_backoff_remaining(attempt)) > 0) return Login::backoff;
    putlog(QLOG_WARNING | QLOG_SECURITY, "[IP: %s] web interface log-in refused%s", c->ip.c_str(), how);
    // Recorded only here, so each refused attempt counts once.
    login_backoff_failed(attempt);
    return Login::refused;
}

// Whether the request is logged in (cookie, or Basic for scripts), or logs
// in now with the form's variables.
Login login_state(CONNECTION_T* c, CGIMap* vars, long& wait) {
    // Tries the cookie first, then Basic, then the form's username and password. Stops at the
    // first that applies. With no key or no stored password every request is refused.
    if (!login_needed(c)) return Login::not_needed;
    const std::string key = interface_key();
    const std::string stored = interface_password_stored(c);
    // Fails closed: an unusable installation key or a missing password locks the interface.
    if (key.empty() || stored.empty()) {
        if (stored.empty())
            putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: no password is stored for the user of this rule");
        return Login::refused;
    }
    // A valid cookie wins even when credentials were also sent, so those credentials are never
    // checked.
    if (login_cookie_holds(c, key, stored)) return Login::cookie;
    std::string given_user, given_password;
    if (basic_credentials(*c->request, given_user, given_password))
        return password_login(c, stored, given_user, given_password, Login::basic, " (Basic)", wait);
    // Form credentials need both fields present. The non-HTML endpoints pass null here, so they
    // accept only the cookie or Basic.
    if (vars && vars->has("username") && vars->has("password")) {
        given_user = (*vars)["username"];
        std::string& given = (*vars)["password"];
        Login result = password_login(c, stored, given_user, given, Login::form, "", wait);
        // password_login wipes its own parameter. This wipes the copy held in the variable map as
        // well.
        OPENSSL_cleanse(given.data(), given.size());
        return result;
    }
    return Login::refused;
}

// `action` is escaped. An empty action posts back to the current URL.
void login_form(std::string& page, const std::string& action, const std::string& notice = {}) {
    page += "<form method=\"post\" action=\"" + html_escape(action) +
            "\"><table class=\"bigdialog\"><tr><td class=\"dialoghead\" colspan=\"2\">Web interface login</td></tr>\n";
    if (!notice.empty()) page += "<tr><td class=\"dialogtext\" colspan=\"2\">" + html_escape(notice) + "</td></tr>\n";
    page += "<tr><td class=\"dialogtext\">User name</td><td><input type=\"text\" class=\"textfield\" name=\"username\" "
            "size=\"80\"></td></tr>\n<tr><td class=\"dialogtext\">Password</td><td><input type=\"password\" "
            "class=\"textfield\" name=\"password\" size=\"80\"></td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\">"
            "<input type=\"submit\" value=\"Submit\"></td></tr></table></form>\n";
}

// At least one second, so a wait that has just run out never reads as 0.
std::string backoff_notice(long wait) {
    return "Too many wrong passwords: try again in " + std::to_string(std::max(1L, wait)) + " s.";
}

// "Log out" ends the user's sessions on the server, so that a copy of the
// cookie kept elsewhere stops working too.
void end_session(CONNECTION_T* c, const std::string& key) {
    // Ends sessions only for a request whose cookie still holds. A logout link followed without a
    // valid log-in cannot end anyone's sessions.
    if (!login_needed(c) || key.empty()) return;
    const std::string stored = interface_password_stored(c);
    // Needs the same key and password check as any logged-in request.
    if (stored.empty() || !login_cookie_holds(c, key, stored)) return;
    // Changes the user's session epoch on the server, so login_mac no longer matches for any
    // cookie issued under the old epoch.
    interface_session_end(c->interface_user);
    putlog(QLOG_SECURITY, "[IP:%s] web interface: logged out", c->ip.c_str());
}

// ---- answers outside the page frame ----

// The bare prefix: relative links of the pages need the trailing "/".
void send_redirect(CONNECTION_T* c) {
    // The Location is relative. From "/quillrook.cfg" it resolves to "/quillrook.cfg/", and the
    // pages' relative links then stay under the prefix.
    send_answer(c, 302, "", "", {HTTP_HEADER{1, "Location", "quillrook.cfg/"}}, false);
}

// The root certificate of SSL inspection, for clients to install; anyone
// may fetch it. 404 while no authority exists.
void send_ca_certificate(CONNECTION_T* c) {
    // Reads at most about 1 MiB: the loop stops once the body reaches 1 << 20 bytes. A missing or
    // empty file gives the 404.
    std::string body;
    // The 'e' mode flag opens the file close-on-exec under glibc.
    if (FILE* f = fopen(ca_certificate_path().c_str(), "re")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && body.size() < (1 << 20)) body.append(buf, n);
        fclose(f);
    }
    if (body.empty()) {
        refuse(c, {.template_name = "unknown", .log_filter = "-", .log_reason = "no certificate authority",
                   .code = 404, .status = 404});
        return;
    }
    send_answer(c, 200, "application/x-x509-ca-cert", body, {}, true, http_date_format(time(nullptr)));
    // Logged with a hit cache code, since the answer came from the proxy itself.
    c->entry.set_cachecode(CC_TCP_HIT);
}

// The DN cache as lines of text: values escaped, so one line per user.
void send_ldap_cache(CONNECTION_T* c) {
    // interface_page_sendldap writes the text. nosniff keeps browsers from treating it as HTML.
    std::string body;
    interface_page_sendldap(body);
    send_answer(c, 200, "text/plain; charset=utf-8", body, {HTTP_HEADER{1, "X-Content-Type-Options", "nosniff"}}, true,
                http_date_format(time(nullptr)));
}

// Answered through the "noaccess" template with status 200, and the connection is closed
// afterwards.
void send_noaccess(CONNECTION_T* c) {
    putlog(QLOG_SECURITY, "[IP:%s] web interface: no interface right", c->ip.c_str());
    refuse(c, {.template_name = "noaccess", .filter_variable = "Security", .reason_variable = "web interface",
               .log_filter = "security", .log_reason = "web interface", .code = 200, .close = true});
}

// 401 with the Basic challenge; 429 while the client must wait after
// wrong passwords.
void send_login_required(CONNECTION_T* c, bool backoff, long wait) {
    // The 429 carries Retry-After with at least one second. The 401 carries the Basic challenge,
    // so scripts and browsers can log in with credentials.
    std::vector<HTTP_HEADER> lines;
    if (backoff) {
        lines.push_back(HTTP_HEADER{1, "Retry-After", std::to_string(std::max(1L, wait))});
        send_answer(c, 429, "text/plain", backoff_notice(wait) + "\n", std::move(lines), false);
    } else {
        lines.push_back(HTTP_HEADER{1, "WWW-Authenticate", "Basic realm=\"quillrook.cfg\""});
        send_answer(c, 401, "text/plain", "log-in required\n", std::move(lines), false);
    }
    c->entry.set_cachecode(CC_TCP_DENIED);
}

// The configuration file as stored, for synchronising proxies and scripts.
void send_configuration(CONNECTION_T* c) {
    putlog(QLOG_SYNC, "request: [IP:%s] request for xml", c->ip.c_str());
    // The configuration in force, as a save would write it, so that a change
    // made in the editor reaches the slaves without a save. The serial and
    // the time are read first: a text newer than its serial is only fetched
    // again, while an older one would never be.
    std::string why;
    // The serial is taken before the time and the text. A change that lands between them then
    // gives a text newer than its serial, which a slave merely fetches again.
    const std::optional<uint64_t> serial = document_serial_serve(why);
    if (!serial) {
        putlog(QLOG_ERROR | QLOG_SYNC, "configuration not served: its serial cannot be kept: %s", why.c_str());
        send_answer(c, 503, "text/plain", "the configuration's serial cannot be kept\n", {}, true);
        return;
    }
    // The sync time becomes both Last-Modified and part of each signature, so slaves can tie the
    // text to that time.
    const std::string modified = http_date_format(documentsynctime.load());
    const std::string body = config_text_build();
    putlog(QLOG_SYNC, "time : %s", modified.c_str());
    std::vector<HTTP_HEADER> lines;
    // The signatures are added only when the sync key can be read. Without it the text is still
    // sent, unsigned.
    if (std::optional<std::string> key = sync_key_read(why)) {
        const std::string number = std::to_string(*serial);
        // The first for slaves without serials.
        lines.push_back(HTTP_HEADER{1, SYNC_SIGNATURE_HEADER, sync_signature(*key, modified, body)});
        lines.push_back(HTTP_HEADER{1, SYNC_SERIAL_HEADER, number});
        lines.push_back(HTTP_HEADER{1, SYNC_SERIAL_SIGNATURE_HEADER, sync_serial_signature(*key, number, modified, body)});
        // The key is wiped from memory once the signatures are made.
        OPENSSL_cleanse(key->data(), key->size());
    } else {
        putlog(QLOG_WARNING | QLOG_SYNC, "configuration sent unsigned, slaves refuse it: %s", why.c_str());
    }
    send_answer(c, 200, "text/xml", body, std::move(lines), true, modified);
}

// Joins the package text and licence of each bundled script into one plain-text answer.
void send_licenses(CONNECTION_T* c) {
    std::string body = "Scripts bundled with the web interface and their licences.\n\n== jQuery ==\n";
    body.append(assets::jquery_package);
    body += "\n";
    body.append(assets::jquery_license);
    body += "\n\n== MagicSuggest ==\n";
    body.append(assets::magicsuggest_package);
    body += "\n";
    body.append(assets::magicsuggest_license);
    body += "\n\n== uPlot ==\n";
    body.append(assets::uplot_package);
    body += "\n";
    body.append(assets::uplot_license);
    send_answer(c, 200, "text/plain; charset=utf-8", body, {}, false);
}

// An open dashboard keeps its session: each poll renews the log-in as a page does.
void send_dashboard_data(CONNECTION_T* c, std::vector<HTTP_HEADER> lines) {
    // Handles only requests that already passed the log-in, so the query is read without a form
    // token.
    CGIMap vars = query_variables(*c->request);
    int64_t since = 0;
    const std::string& text = vars["since"];
    // Up to 18 digits fits in int64_t, so stoll cannot throw. Any other text keeps since at 0.
    if (!text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos)
        since = std::stoll(text);
    lines.push_back(HTTP_HEADER{1, "X-Content-Type-Options", "nosniff"});
    send_answer(c, 200, "application/json", dashboard_json(since, report_settings().per_user), std::move(lines),
                false);
}

// report_csv fills the text and the file name. A false result becomes a 404.
void send_report_csv(CONNECTION_T* c) {
    CGIMap vars = query_variables(*c->request);
    std::string csv, filename;
    if (!report_csv(vars.all(), csv, filename)) {
        send_answer(c, 404, "text/plain", "no such table\n", {}, false);
        return;
    }
    send_answer(c, 200, "text/csv; charset=utf-8", csv,
                {HTTP_HEADER{1, "Content-Disposition", "attachment; filename=\"" + filename + "\""},
                 HTTP_HEADER{1, "X-Content-Type-Options", "nosniff"}},
                false);
}

// A template by name: 400 for a name that is not one (a path, an encoded
// separator), 404 for one that no template has.
void send_template_page(CONNECTION_T* c, std::string_view name) {
    // A plain name is non-empty, does not start with a dot, and uses only letters, digits, '.',
    // '_' and '-'. So "../x" and "a/b" get 400, while "logo.png" is looked up.
    const bool plain = !name.empty() && name.front() != '.' &&
                       name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                           std::string_view::npos;
    if (plain) template_answer(c, std::string(name).c_str(), 200);
    // template_answer marks the connection once it has answered. Otherwise the name was plain but
    // unknown, and the 404 is sent here.
    if (c->flags & RF_RESPONSE_SENT) return;
    const int code = plain ? 404 : 400;
    send_answer(c, code, "text/plain", plain ? "no such template\n" : "not a template name\n", {}, false);
    refuse(c, {.log_filter = "-", .log_reason = "web interface template", .status = code});
}

// ---- the HTML page ----

// The form variables of the request; none unless the Referer is the
// interface's own and the session's token came with them (a fresh
// session has no token yet: `session` is empty then).
void read_variables(CONNECTION_T* c, const std::string& key, const std::string& session, CGIMap& vars,
                    Upload& upload) {
    // The Referer check comes first. A failing request has its body discarded so the connection
    // can carry on, and gets no variables at all.
    HEADER& r = *c->request;
    // interface_check_referer logs the reason for refusing.
    if (!interface_check_referer(c)) {
        request_body_discard(c);
        return;
    }
    CGIMap given;
    Upload given_upload;
    const bool post = iequals(r.method, "POST");
    // A POST reads only its body. The query string of a POST is ignored.
    if (post) {
        std::string_view body = request_body_text(c);
        // An empty boundary means the body is not multipart and is parsed as URL-encoded text.
        std::string boundary = multipart_boundary(r.content_type);
        if (!boundary.empty())
            read_multipart(body, boundary, given, given_upload);
        else
            given.parse(body);
    } else {
        size_t query = r.file.find('?');
        if (query != std::string::npos) given.parse(std::string_view(r.file).substr(query + 1));
    }
    // Links act too (the editor's delete, clone and move), so a query needs
    // the token just as a form post does.
    if ((post || !given.all().empty()) && (session.empty() || !form_token_valid(key, session, given[TOKEN_FIELD]))) {
        // Any POST, or any query with variables, needs the token of a session the browser already
        // had. The variables are dropped, but the page is still built without them.
        putlog(QLOG_WARNING | QLOG_SECURITY, "[IP: %s] web interface form without a valid token", c->ip.c_str());
        return;
    }
    // Only the variable names are logged, never their values.
    if (log_wanted(QLOG_DEBUG | QLOG_SECURITY)) {
        std::string names;
        for (const auto& entry : given.all()) names += (names.empty() ? "" : ",") + entry.first;
        putlog(QLOG_DEBUG | QLOG_SECURITY, "[IP: %s] web interface variables: %s", c->ip.c_str(), names.c_str());
    }
    // Variables and upload are handed over only once every check has passed.
    vars = std::move(given);
    upload = std::move(given_upload);
}

// A missing statistics object for the client gives a sentence instead.
void userstats_row(std::string& page, CONNECTION_T* c) {
    page += "<tr><td>\n";
    if (c->atom)
        c->atom->Display(page);
    else
        page += "<p>No statistics are kept for this client.</p>\n";
    page += "</td></tr>\n";
}

// The browser session of the request, from its cookie or made now.
Session browser_session(const HEADER& r) {
    // Only a cookie of exactly 32 lowercase hex characters is kept. Anything else, including no
    // cookie, gets a new id marked fresh.
    Session session{request_cookie(r, SESSION_COOKIE)};
    // A new id that could not be made is empty. send_page then sets no cookie and adds no tokens.
    if (session.id.size() != 32 || session.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        session.id = random_hex(16);
        session.fresh = true;
    }
    return session;
}

// The log-in cookie for one more hour, within the same session.
std::string login_renewal(CONNECTION_T* c, const std::string& key) {
    // The MAC covers the rule's user, the stored password, the current session epoch and an expiry
    // one hour from now.
    const time_t expiry = time(nullptr) + LOGIN_LIFETIME;
    const std::string& user = c->interface_user;
    return cookie_line(
        LOGIN_COOKIE,
        login_cookie_make(key, user, interface_password_stored(c), interface_session_epoch(user), expiry), expiry);
}

// The rows below the banner: the log-in form, or the menu and the page.
void page_rows(Answer& answer, const std::string& path, const std::string& key, CGIMap& vars, const Upload& upload,
               CONNECTION_T* c) {
    // The log-in state is decided here with the page's variables. Refusal shows only the log-in
    // form; otherwise the menu and the matching page follow.
    std::string& page = answer.page;
    long wait = 0;
    // The form variables were already token-checked by read_variables. A form log-in therefore
    // needs a valid token too, which a fresh session does not yet have.
    Login login = login_state(c, &vars, wait);
    if (login == Login::refused || login == Login::backoff) {
        page += "<tr><td>\n";
        // The action is the last path segment: "/report" gives "report", and "/" gives "", which
        // posts back to the same URL.
        login_form(page, path.substr(path.rfind('/') + 1), login == Login::backoff ? backoff_notice(wait) : "");
        page += "</td></tr>\n";
        return;
    }
    // Each page answer after a cookie or form log-in extends the cookie by an hour. An open
    // interface stays logged in while it is used.
    if (login == Login::cookie || login == Login::form) add_line(answer, "Set-Cookie", login_renewal(c, key));
    page += "<tr><td>\n";
    interface_topmenu(page);
    page += "</td></tr>\n";
    // The same case-insensitive match as page_of. The upload pointer is set only for the page that
    // runs.
    for (const Page& entry : pages) {
        if (!iequals(path, entry.path)) continue;
        page += "<tr><td>\n";
        // The upload stays reachable through current_upload only while the handler runs.
        const PointedAt<Upload> pointed(current_upload, upload);
        entry.handler(page, vars, c);
        page += "</td></tr>\n";
        break;
    }
}

// Derives the token, reads and checks the variables, then builds the head, the banner and the
// rows. The token is added to every form of the body last, and the answer is sent with any cookies
// collected.
void send_page(CONNECTION_T* c, const std::string& path) {
    const std::string key = interface_key();
    const Session session = browser_session(*c->request);
    // The token depends only on the key and the session id, so it stays the same for the session's
    // whole life.
    const std::string token = key.empty() ? std::string() : form_token(key, session.id);
    CGIMap vars;
    Upload upload;
    // Pages flagged reads_query skip read_variables for GET and parse the query themselves. A POST
    // to them, such as the log-in form, still passes through read_variables.
    const Page* shown = page_of(path);
    // A page that only reads takes its query itself; a form posted to it
    // (the log-in) is read as any other.
    if (!(shown && shown->reads_query && !iequals(c->request->method, "POST")))
        read_variables(c, key, session.fresh ? std::string() : session.id, vars, upload);

    Answer answer;
    // The session cookie is set only when newly made. It has no Expires, so it lasts as long as
    // the browser session.
    if (session.fresh && !session.id.empty())
        add_line(answer, "Set-Cookie",
                 std::string(SESSION_COOKIE) + "=" + session.id + "; Path=/; HttpOnly; SameSite=Strict");
    std::string& page = answer.page;
    interface_html_headers(page, shown && shown->charts);
    // Token insertion starts here, past the head's scripts.
    const size_t body_start = page.size();
    page += "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n<table class=\"mainbody\"><tr><th>";
    if (template_section) {
        Filebuf banner;
        template_section->insert(c, banner, "interfacehead");
        page.append(banner.view());
    }
    page += "</th></tr>\n";
    // /userstats shows the client's own statistics without the log-in gate, the menu or any
    // variables.
    if (iequals(path, "/userstats")) {
        userstats_row(page, c);
    } else if (iequals(path, "/logout")) {
        // The server session is ended first, then the cookie is cleared.
        end_session(c, key);
        // Expiry 1 is a past date, so the browser drops the log-in cookie.
        add_line(answer, "Set-Cookie", cookie_line(LOGIN_COOKIE, "", 1));
        page += "<tr><td><p>Logged out. <a href=\"stats\">Log in again</a></p></td></tr>\n";
    } else {
        // Lets the editor's links pick up the token while the rows are built.
        const PointedAt<std::string> pointed(current_token, token);
        page_rows(answer, path, key, vars, upload, c);
    }
    page += "</table>\n</body>\n</html>\n";
    // With no key the token is empty, so forms go out without one and their posts will be refused.
    if (!token.empty() && !session.id.empty()) add_form_tokens(page, body_start, token);
    send_answer(c, 200, "text/html; charset=utf-8", page, std::move(answer.lines), false);
}

}  // namespace

// ---- recognising interface requests ----

namespace {

// "/quillrook.cfg" at the start of an origin-form path.
bool interface_prefixed(std::string_view file) {
    // True for "/quillrook.cfg", "/quillrook.cfg/" and "/QuillRook.cfgX" alike. What follows the
    // prefix is judged by interface_route.
    return file.size() >= PREFIX_LEN && file[0] == '/' &&
           strncasecmp(file.data() + 1, INTERFACE_HOST, PREFIX_LEN - 1) == 0;
}

}  // namespace

InterfaceForm interface_form(bool origin_form, std::string_view file, std::string_view target_host,
                             std::string_view host_header, const std::vector<std::string>& own_names) {
    // The Host header's port is dropped before comparing.
    std::string_view named = host_without_port(host_header);
    // An origin-form request is one addressed to the proxy itself, such as a transparent or direct
    // request, so only the path and Host can name the interface.
    if (origin_form) {
        if (interface_prefixed(file)) {
            // The prefixed form counts when Host is absent, is the pseudo-host, or is one of the
            // proxy's own names. So "GET /quillrook.cfg/stats" with Host "myproxy:3128" counts
            // when "myproxy" is in own_names. With another site's Host, the same path belongs to
            // that site.
            bool own = named.empty() || iequals(named, INTERFACE_HOST);
            for (const std::string& name : own_names) own = own || (!name.empty() && iequals(named, name));
            if (own) return InterfaceForm::prefix;
        }
        // Without the prefix, an origin-form request counts only when its Host is the pseudo-host.
        return iequals(named, INTERFACE_HOST) ? InterfaceForm::host : InterfaceForm::none;
    }
    // For an absolute-form request either the target host or the Host header may name the
    // pseudo-host.
    return iequals(target_host, INTERFACE_HOST) || iequals(named, INTERFACE_HOST) ? InterfaceForm::host
                                                                                  : InterfaceForm::none;
}

InterfaceRoute interface_route(InterfaceForm form, std::string_view file) {
    // The prefix is stripped first. Then the path is cut at '?', and an empty path becomes "/".
    InterfaceRoute route;
    if (form == InterfaceForm::prefix) {
        // PREFIX_LEN characters are removed, matching what interface_prefixed checked.
        file.remove_prefix(PREFIX_LEN);
        // Nothing after the prefix, or something other than '/', gets a redirect. "/quillrook.cfg"
        // and "/quillrook.cfgx" are both redirected.
        if (file.empty() || file[0] != '/') {
            route.redirect = true;
            return route;
        }
    }
    // The query is left out of the route. The handlers read it from the request's file themselves.
    route.path = std::string(file.substr(0, file.find('?')));
    if (route.path.empty()) route.path = "/";
    return route;
}

bool isthis_interface_request(CONNECTION_T* c) {
    // CONNECT requests are never the interface.
    HEADER* r = c->request.get();
    if (!r || r->type == HT_CONNECT) return false;
    // Asked on every request: the proxy's own names are looked up only
    // when the path could be the prefixed form.
    std::vector<std::string> own;
    // Own names are gathered only when the path has the prefix, since only that case compares
    // them.
    if (r->type == HT_ORIGIN && interface_prefixed(r->file)) own = {proxy_name(), c->interface};
    // The same decision interface_handle_request makes later, so the two agree on what counts as
    // an interface request.
    InterfaceForm form = interface_form(r->type == HT_ORIGIN, r->file, r->host, r->host_header, own);
    // A transparent request with the pseudo-host as Host is answered like a
    // proxy request for it.
    if (form == InterfaceForm::host && r->type == HT_ORIGIN) r->type = HT_ABSOLUTE;
    // Both prefix and host count.
    return form != InterfaceForm::none;
}

bool referer_is_own(std::string_view referer, std::string_view proxy_host, std::string_view address,
                    bool (*listening_on)(int port)) {
    if (!istarts_with(referer, "http://")) return false;
    std::string_view rest = referer.substr(7);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // A Referer ending at the authority, or followed by '?' or '#', gives false.
    if (end == std::string_view::npos || rest[end] != '/') return false;
    std::string_view host = authority, port_text;
    // The port is split at the last ':'. For "[::1]:8080" the host is "[::1]" and the port is
    // "8080".
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // The pseudo-host is the proxy itself whatever port a browser names.
    if (iequals(host, INTERFACE_HOST)) return true;
    // The proxy's name or the address the client reached it on: only on a
    // port the proxy listens on, not another service of that host.
    if (host.empty() || !(iequals(host, proxy_host) || iequals(host, address))) return false;
    // Without an explicit port, 80 is assumed, as for http.
    int port = 80;
    if (!port_text.empty()) {
        // Up to five digits only, so stoi cannot throw. A value above 65535 is passed on and left
        // to listening_on.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
        port = std::stoi(std::string(port_text));
    }
    // The port must be one the proxy listens on. Another service on the same host cannot act as
    // the Referer.
    return listening_on(port);
}

bool interface_check_referer(CONNECTION_T* c) {
    // An absent Referer is refused and logged. Form variables therefore need a Referer from the
    // interface itself.
    const std::string& referer = c->request->referer;
    if (referer.empty()) {
        putlog(QLOG_WARNING | QLOG_SECURITY, "[IP: %s] web interface request without referer", c->ip.c_str());
        return false;
    }
    // Compared against the proxy's name and the address the client reached it on.
    if (referer_is_own(referer, proxy_name(), c->interface, net_listening_on_port)) return true;
    putlog(QLOG_WARNING | QLOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)", c->ip.c_str(),
           referer.c_str());
    return false;
}

void interface_handle_request(CONNECTION_T* c) {
    // The route is decided first. The template, favicon and certificate answers come before the
    // interface-right check, so any client may fetch them.
    HEADER& r = *c->request;
    std::vector<std::string> own{proxy_name(), c->interface};
    InterfaceForm form = interface_form(r.type == HT_ORIGIN, r.file, r.host, r.host_header, own);
    // A request that reached here without a recognised form is treated as the host form and routed
    // by its whole path.
    if (form == InterfaceForm::none) form = InterfaceForm::host;
    // A redirect ends the handling before any other check runs.
    InterfaceRoute route = interface_route(form, r.file);
    if (route.redirect) {
        send_redirect(c);
        return;
    }
    const std::string& path = route.path;
    // The text after "/template/" is the name: "/template/logo.png" gives "logo.png".
    if (istarts_with(path, "/template/")) {
        send_template_page(c, std::string_view(path).substr(10));
        return;
    }
    if (iequals(path, "/favicon.ico")) {
        template_answer(c, "favicon.ico", 200);
        return;
    }
    // Clients need the root certificate before they can trust inspected sites, so it comes before
    // the access check.
    if (iequals(path, "/quillrook.cer")) {
        send_ca_certificate(c);
        return;
    }
    // Every remaining path except /userstats needs the interface right from the access rules.
    if (!iequals(path, "/userstats") && !(c->access_flags & ACCESS_INTERFACE)) {
        send_noaccess(c);
        return;
    }
    if (iequals(path, "/xml") || iequals(path, "/licenses") || iequals(path, "/ldapcache") ||
        iequals(path, "/metrics") || iequals(path, "/dashboard.json") || iequals(path, "/report.csv")) {
        // These answers are not HTML. They take only the cookie or Basic and answer a failed
        // log-in with 401 or 429 instead of the log-in form.
        long wait = 0;
        // Null variables means no form log-in is tried here.
        Login login = login_state(c, nullptr, wait);
        if (login == Login::refused || login == Login::backoff) {
            send_login_required(c, login == Login::backoff, wait);
            return;
        }
        // /licenses is the final else, since it is the only listed path left.
        if (iequals(path, "/xml"))
            send_configuration(c);
        else if (iequals(path, "/ldapcache"))
            send_ldap_cache(c);
        else if (iequals(path, "/metrics"))
            send_answer(c, 200, METRICS_CONTENT_TYPE, metrics_text(), {}, false);
        else if (iequals(path, "/dashboard.json"))
            send_dashboard_data(c, login == Login::cookie ? std::vector<HTTP_HEADER>{HTTP_HEADER{
                                                                1, "Set-Cookie", login_renewal(c, interface_key())}}
                                                          : std::vector<HTTP_HEADER>{});
        else if (iequals(path, "/report.csv"))
            send_report_csv(c);
        else
            send_licenses(c);
        return;
    }
    send_page(c, path);
}

// ---- log-in pieces ----

bool interface_password_is_hash(std::string_view stored) {
    // Recognises crypt's "$id$..." form. After the first '$' there must be an id of at least one
    // character, a second '$', and more text. "$6$salt$hash" is a hash; "secret" and "$$x" are
    // not.
    if (stored.size() < 4 || stored[0] != '$') return false;
    size_t id_end = stored.find('$', 1);
    // id_end > 1 refuses an empty id, and the last test refuses "$6$" with nothing after it.
    return id_end != std::string_view::npos && id_end > 1 && id_end + 1 < stored.size();
}

std::string interface_password_hash(std::string_view password) {
    // Prefers yescrypt ("$y$") and falls back to SHA-512 crypt ("$6$") when libxcrypt cannot make
    // that salt. Failing both, the result is an empty string.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Passing 0 and null lets libxcrypt choose the cost and gather its own randomness.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) &&
        !crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
        return {};
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    const char* hashed = crypt_rn(phrase.c_str(), salt, data.get(), sizeof(crypt_data));
    // crypt signals failure with a string starting with '*'. That is turned into an empty result,
    // never a hash.
    std::string out = hashed && hashed[0] != '*' ? hashed : "";
    // Both the copied password and crypt's work area are wiped.
    OPENSSL_cleanse(phrase.data(), phrase.size());
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return out;
}

bool interface_password_check(std::string_view stored, std::string_view given) {
    // A stored value that is not a hash is compared as plain text through SHA-256 digests. Both
    // sides are then 32 bytes, so the comparison time does not reveal the stored length.
    if (!interface_password_is_hash(stored)) return same_bytes(sha256(stored), sha256(given));
    // crypt() stops at a NUL, which would make "right\0anything" right too
    if (given.find('\0') != std::string_view::npos) return false;
    // A heap buffer is used because crypt_data is too large for the stack. It is wiped after use.
    auto data = std::make_unique<crypt_data>();
    std::string phrase(given), setting(stored);
    const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    // A '*' failure string is refused outright. Otherwise the whole hash must equal the stored
    // value, compared in constant time.
    bool ok = hashed && hashed[0] != '*' && same_bytes(hashed, stored);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

namespace {

std::string login_mac(std::string_view key, std::string_view user, std::string_view stored, uint64_t epoch,
                      time_t expiry) {
    // Hashing user, NUL and stored password into the MAC ties each cookie to the current password.
    // Changing the password, or ending the session through its epoch, stops old cookies from
    // holding.
    const std::string credentials = sha256(std::string(user) + '\0' + std::string(stored));
    return hex_encode(hmac_sha256(key, std::string(user) + "|" + std::to_string(expiry) + "|" + std::to_string(epoch) +
                                    "|" + credentials));
}

}  // namespace

std::string login_cookie_make(std::string_view key, std::string_view user, std::string_view stored_password,
                              uint64_t epoch, time_t expiry) {
    // The value has the form "user|expiry|mac". The user is URL-encoded so a '|' in it cannot
    // shift the fields.
    return url_component(user) + "|" + std::to_string(expiry) + "|" +
           login_mac(key, user, stored_password, epoch, expiry);
}

bool login_cookie_valid(std::string_view key, std::string_view value, std::string_view user,
                        std::string_view stored_password, uint64_t epoch, time_t now) {
    // An empty key or user never validates, which matches login_state refusing when there is no
    // key.
    if (key.empty() || user.empty()) return false;
    size_t first = value.find('|');
    size_t second = first == std::string_view::npos ? first : value.find('|', first + 1);
    if (second == std::string_view::npos) return false;
    // The expiry lies between the first two '|'. The MAC is everything after the second, and the
    // user part everything before the first.
    std::string_view expiry_text = value.substr(first + 1, second - first - 1);
    // One to 18 digits only, so stoll cannot throw and no sign is accepted.
    if (expiry_text.empty() || expiry_text.size() > 18 ||
        expiry_text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const time_t expiry = static_cast<time_t>(std::stoll(std::string(expiry_text)));
    const std::string wanted = login_mac(key, user, stored_password, epoch, expiry);
    // The MAC is recomputed from the claimed expiry. Changing the expiry in the cookie therefore
    // breaks the MAC.
    bool mac_ok = same_bytes(value.substr(second + 1), wanted);
    bool user_ok = same_bytes(value.substr(0, first), url_component(user));
    // At now = 1000, expiry 4600 is valid, expiry 1000 has passed, and expiry 4601 is too far
    // ahead.
    return mac_ok && user_ok && expiry > now && expiry <= now + LOGIN_LIFETIME;
}

std::string form_token(std::string_view key, std::string_view session) {
    // The "form|" prefix keeps these MACs separate from the log-in MACs made with the same key.
    // Only the first 32 hex characters are kept.
    return hex_encode(hmac_sha256(key, "form|" + std::string(session))).substr(0, 32);
}

bool form_token_valid(std::string_view key, std::string_view session, std::string_view given) {
    // An empty key or empty token is always invalid, even though a token could be computed from
    // them.
    return !key.empty() && !given.empty() && same_bytes(given, form_token(key, session));
}

// ---- multipart ----

Post_t::Post_t(std::string_view start, std::string_view end) {
    // `start` and `end` point into the same body. The part runs between them, and its header ends
    // at the first empty line. Without an empty line, the whole part is the header and the body is
    // empty.
    std::string_view part(start.data(), static_cast<size_t>(end.data() - start.data()));
    // The header ends at the first empty line; lines end in CRLF or LF.
    size_t line = 0;
    for (;;) {
        size_t end = part.find('\n', line);
        if (end == std::string_view::npos) {
            header = std::string(part);
            body = {};
            break;
        }
        std::string_view text = part.substr(line, end - line);
        // An empty line may be bare LF or CR LF. The body starts after it.
        if (text.empty() || text == "\r") {
            header = std::string(part.substr(0, line));
            body = part.substr(end + 1);
            break;
        }
        line = end + 1;
    }
    // Values are read from the header text as it stands. Missing values come back empty.
    filename = h_parser("filename", header);
    name = h_parser("name", header);
    disposition = h_disposition_parser("Content-Disposition", header);
    content_type = h_disposition_parser("Content-Type", header);
    putlog(QLOG_DEBUG, "filename [%s]", filename.c_str());
    putlog(QLOG_DEBUG, "name [%s]", name.c_str());
    putlog(QLOG_DEBUG, "Content-Disposition [%s]", disposition.c_str());
    putlog(QLOG_DEBUG, "ContentType [%s]", content_type.c_str());
}

std::vector<Post_t> PostSplit(std::string_view body, std::string_view boundary) {
    // Each part starts after a "--boundary" line and ends before the next line holding the
    // delimiter. Its final CR LF belongs to that next line. "--boundary--" ends the scan. A last
    // part without a following delimiter is dropped.
    std::vector<Post_t> parts;
    if (boundary.empty()) return parts;
    // The delimiter line is two dashes followed by the boundary.
    const std::string delimiter = "--" + std::string(boundary);
    size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        size_t start = at + delimiter.size();
        // The closing delimiter has "--" right after the boundary.
        if (body.substr(start, 2) == "--") break;  // the closing boundary
        if (body.substr(start, 2) == "\r\n")
            start += 2;
        else if (body.substr(start, 1) == "\n")
            start += 1;
        else
            break;
        // The search starts one character back, at the LF just passed. A part that is empty right
        // up to the next delimiter line is then found there, and not read as spanning two parts.
        size_t next = body.find("\n" + delimiter, start > 0 ? start - 1 : 0);
        if (next == std::string_view::npos) break;  // no closing line: an unfinished part is not taken
        // A CR before the LF belongs to the delimiter line, not to the part's content.
        size_t end = next > start && body[next - 1] == '\r' ? next - 1 : next;
        // Parts with no bytes are skipped.
        if (end > start) parts.emplace_back(body.substr(start), body.substr(end));
        // The next pass starts at the found delimiter itself.
        at = next + 1;
    }
    return parts;
}

std::string h_parser(std::string_view name, std::string_view text) {
    // Finds `name` at a word start, followed by optional spaces, then '=', and returns the text
    // between the next two double quotes. Given `form-data; name="uploadfile"; filename="a.txt"`,
    // "name" returns "uploadfile". The "name" inside "filename" is not at a word start, so it is
    // never taken.
    size_t at = 0;
    while ((at = text.find(name, at)) != std::string_view::npos) {
        // A word start is the start of the text or a space, ';' or tab before the name.
        bool word_start = at == 0 || text[at - 1] == ' ' || text[at - 1] == ';' || text[at - 1] == '\t';
        size_t after = at + name.size();
        while (after < text.size() && text[after] == ' ') ++after;
        // A match not followed by '=' is passed over and the search continues past it.
        if (word_start && after < text.size() && text[after] == '=') {
            size_t open = text.find('"', after);
            if (open == std::string_view::npos) return {};
            size_t close = text.find('"', open + 1);
            if (close == std::string_view::npos) return {};
            return std::string(text.substr(open + 1, close - open - 1));
        }
        at += name.size();
    }
    return {};
}

std::string h_disposition_parser(std::string_view name, std::string_view text) {
    // Finds the header line that starts case-insensitively with name and ':', and returns from
    // after the first space up to ';'. "Content-Disposition: form-data; name=..." gives
    // "form-data". A line with no space after the colon gives an empty result.
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        std::string_view current = text.substr(line, end == std::string_view::npos ? end : end - line);
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        // The colon must follow the name at once, so "Content-Type-X:" does not count as
        // "Content-Type".
        if (current.size() > name.size() && istarts_with(current, name) && current[name.size()] == ':') {
            std::string_view value = current.substr(name.size() + 1);
            // The value starts after the first space of the line's remainder. Text between the
            // colon and that space is skipped.
            size_t blank = value.find(' ');
            if (blank == std::string_view::npos) return {};
            value.remove_prefix(blank + 1);
            return std::string(value.substr(0, value.find(';')));
        }
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return {};
}

std::string multipart_boundary(std::string_view content_type) {
    // Anything other than multipart/form-data gives an empty boundary, and read_variables then
    // parses the body as URL-encoded.
    if (!istarts_with(trim_blanks(content_type), "multipart/form-data")) return {};
    // "boundary=" is found in a lower-cased copy, so any case matches. The offsets are then used
    // in the original, which keeps the boundary's own case.
    std::string lowered = lower(content_type);
    size_t at = lowered.find("boundary=");
    if (at == std::string::npos) return {};
    std::string_view value = content_type.substr(at + 9);
    // A quoted boundary runs to the next quote. With no closing quote, the rest of the text is
    // taken.
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        return std::string(value.substr(0, value.find('"')));
    }
    // An unquoted boundary ends at ';' and loses surrounding blanks: "boundary= xyz ; x=1" gives
    // "xyz".
    return std::string(trim_blanks(value.substr(0, value.find(';'))));
}

bool upload_name_acceptable(std::string_view name) {
    // Refuses empty names, any '/', any "..", and NUL. The name then stays a single entry inside
    // the folder. "a..b" is refused as well.
    return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
