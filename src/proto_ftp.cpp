// The FTP gateway: log-in (or a pooled session), CWD to tell a directory
// from a file, LIST and RETR over passive or active data connections, and
// the HTTP answers: a listing page, a redirect to a directory's slash, or
// the file through the same response path as an HTTP origin's body (cache,
// content filters, limits).
#include "proto_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cache.h"
#include "cgimap.h"
#include "dirlist.h"
#include "escape.h"
#include "filebuf.h"
#include "general.h"
#include "http_header.h"
#include "io_wait.h"
#include "interface.h"
#include "ipaddr.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "process.h"
#include "proto_http.h"
#include "protocol.h"
#include "relay.h"
#include "reply.h"
#include "socket.h"
#include "sslcert.h"
#include "stats.h"
#include "url.h"
#include "urlcommand.h"

namespace {

constexpr int FTP_LINE_MAX = 1024;                // one reply line as read
constexpr size_t FTP_LOG_LINE_MAX = 127;          // of a reply line, in the log
constexpr int FTP_REPLIES_MAX = 64;               // replies skipped while waiting for one
constexpr size_t FTP_LISTING_MAX = 16u << 20;     // bytes of a LIST reply kept
constexpr unsigned long FTP_FORM_MAX = 65536;     // bytes of an action form

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// What the session needs of the request, decoded.
struct FtpTarget {
    std::string user, password;
    std::string raw_path;  // as the URL wrote it, without the query
    std::string path;      // decoded
    CGIMap params;         // the query, and an action form's fields
    std::string home;      // the log-in directory, "" when the server does not say
};

int ftp_timeout(const CONNECTION_T* c) {
    const int t = ftp_section ? ftp_section->timeout_get() : 0;
    return t > 0 ? t : c->timeout;
}

const char* request_text(const CONNECTION_T* c) { return c->request->url.c_str(); }

bool send_command(CONNECTION_T* c, std::string_view command) {
    if (!c->server || c->server->closed) return false;
    std::string line(command);
    line += "\r\n";
    const long n = c->server->Write(line.data(), static_cast<long>(line.size()));
    c->server->Flush();
    return n >= 0 && !c->server->closed;
}

std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// One whole reply, its continuation lines included.
FtpReply reply_read(Socket& s, int timeout) {
    char line[FTP_LINE_MAX];
    int first = -1;
    for (int lines = 0; lines < 4096; ++lines) {
        const int n = s.GetLine(line, sizeof line, timeout);
        if (n <= 0) return {};
        const std::string_view text = without_line_end(std::string_view(line, static_cast<size_t>(n)));
        putlog(QLOG_DEBUG | QLOG_REQUEST, "FTP: server response: %s",
               log_escape(text.substr(0, FTP_LOG_LINE_MAX)).c_str());
        bool continued = false;
        const int code = ftp_line_code(text, &continued);
        if (first < 0) {
            if (code < 0) continue;
            first = code;
            if (!continued) return {code, std::string(text)};
        } else if (code == first && !continued) {
            return {code, std::string(text)};
        }
    }
    return {};
}

// The directory of a 257 reply: the text between its quotes, a doubled
// quote standing for one.
std::string quoted_directory(std::string_view text) {
    const size_t open = text.find('"');
    if (open == std::string_view::npos) return {};
    std::string out;
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            return out;
        }
    }
    return {};
}

// A URL path on the server: relative to the log-in directory, as URLs
// name FTP paths; one that still starts with '/' after its first ("%2F")
// is absolute.
std::string server_path(const FtpTarget& t, std::string_view url_path) {
    std::string_view rel = url_path.substr(url_path.empty() || url_path[0] != '/' ? 0 : 1);
    if (!rel.empty() && rel[0] == '/') return std::string(rel);
    if (t.home.empty()) return "/" + std::string(rel);
    return t.home + (t.home.back() == '/' ? "" : "/") + std::string(rel);
}

// The page of a failure; the control connection is not pooled after it.
int answer_failure(CONNECTION_T* c, const char* page, int code) {
    c->keepalive_server = 0;
    c->response.reset();
    template_answer(c, page, code, code == 502 ? CC_TCP_CONNECTION_FAILED : CC_TCP_MISS);
    return 255;
}

int connection_failed(CONNECTION_T* c) {
    putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", c->ip.c_str(),
           c->request->method.c_str(), request_text(c));
    return answer_failure(c, "noconnect", 502);
}

// ---- the request ----

// The form fields of an action posted from a listing.
bool form_body_read(CONNECTION_T* c, CGIMap& params) {
    HEADER& r = *c->request;
    if (r.method != "POST") return true;
    std::unique_ptr<Filebuf> read;
    const Filebuf* body = c->postdata.get();
    if (!body && (r.flags & HDR_BODY_PENDING)) {
        read = http_transfer_filebuf(c, SIDE_CLIENT_TO_SERVER, FTP_FORM_MAX);
        if (c->flags & RF_FAILED) return false;
        body = read.get();
    }
    if (body && body->len() > 0) params.parse(body->view());
    return true;
}

// False when the request cannot become FTP commands as it stands.
bool target_read(CONNECTION_T* c, FtpTarget& t) {
    const HEADER& r = *c->request;
    const size_t query = r.file.find('?');
    t.raw_path = r.file.substr(0, query);
    if (t.raw_path.empty()) t.raw_path = "/";
    t.path = percent_decode(t.raw_path);
    if (query != std::string::npos) t.params.parse(std::string_view(r.file).substr(query + 1));
    if (!form_body_read(c, t.params)) return false;
    if (r.username.empty()) {
        t.user = ftp_section ? ftp_section->username_get() : std::string();
        t.password = ftp_section ? ftp_section->password_get() : std::string();
        if (t.user.empty()) t.user = "anonymous";
    } else {
        t.user = r.username;
        t.password = r.password;
    }
    for (const std::string* text : {&t.path, &t.user, &t.password, &t.params["filename"], &t.params["argument"]})
        if (!ftp_text_acceptable(*text)) return false;
    return true;
}

int answer_bad_target(CONNECTION_T* c) {
    putlog(QLOG_WARNING | QLOG_SECURITY, "ftp: [IP:%s] refused: control characters in %s", c->ip.c_str(),
           log_escape(request_text(c)).c_str());
    c->keepalive_server = 0;
    c->keepalive_client = 0;
    HEADER head = own_answer_head(400, "text/plain");
    own_answer_send(c, head, "Bad request: a control character in an FTP path, name or argument\n");
    return 255;
}

// ---- log-in ----

enum class Login { ok, refused, failed };

Login login(CONNECTION_T* c, const FtpTarget& t) {
    const int timeout = ftp_timeout(c);
    // A fresh connection starts with the server's greeting.
    if (ftp_code_wait(c, 220, 220).code != 220) return Login::failed;
    putlog(QLOG_DEBUG | QLOG_REQUEST, "FTP: sending username: %s", log_escape(t.user).c_str());
    if (!send_command(c, "USER " + t.user)) return Login::failed;
    FtpReply reply = ftp_code_wait(c, 331, 230);
    if (reply.code < 0) return Login::failed;
    if (reply.code == 230) return Login::ok;
    if (reply.code != 331) {
        putlog(QLOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", c->ip.c_str(),
               log_escape(t.user).c_str());
        return Login::refused;
    }
    putlog(QLOG_DEBUG | QLOG_REQUEST, "FTP: sending password: ****");
    if (!send_command(c, "PASS " + t.password)) return Login::failed;
    reply = reply_read(*c->server, timeout);
    putlog(QLOG_DEBUG | QLOG_REQUEST, "FTP: response: %s", log_escape(reply.text).c_str());
    if (reply.code == 230 || reply.code == 202) return Login::ok;
    putlog(QLOG_WARNING | QLOG_REQUEST, "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
           c->ip.c_str(), log_escape(t.user).c_str());
    return Login::refused;
}

// Logged in (again when a pooled session has gone stale) and in binary
// mode; false when the client has been answered.
bool session_ready(CONNECTION_T* c, const FtpTarget& t) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool pooled = (c->flags & RF_POOLED_SERVER) != 0;
        if (!pooled) {
            const Login state = login(c, t);
            if (state == Login::refused) {
                answer_failure(c, "badauth", 403);
                return false;
            }
            if (state == Login::failed) {
                connection_failed(c);
                return false;
            }
        }
        if (send_command(c, "TYPE I") && ftp_code_wait(c, 200, 200).code == 200) {
            c->flags |= RF_POOLED_SERVER;
            c->keepalive_server = 1;
            return true;
        }
        if (!pooled) {
            connection_failed(c);
            return false;
        }
        putlog(QLOG_DEBUG | QLOG_REQUEST, "ftp: [IP:%s] pooled session gone, logging in again", c->ip.c_str());
        if (protocol_reconnect(c) < 0) {
            putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] connection failed again to %s %s", c->ip.c_str(),
                   c->request->method.c_str(), request_text(c));
            answer_failure(c, "noconnect", 502);
            return false;
        }
    }
    connection_failed(c);
    return false;
}

// ---- data connections ----

// The server's address, an IPv4-mapped one as IPv4.
std::optional<IpAddress> control_peer(const CONNECTION_T* c) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (!c->server || getpeername(c->server->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    const std::optional<IpAddress> address = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!address) return std::nullopt;
    return ip_unmapped(*address);
}

// The transfer command, answered with a preliminary reply.
bool command_accepted(CONNECTION_T* c, std::string_view command) {
    if (!send_command(c, command)) return false;
    const int code = ftp_code_wait(c, 150, 125).code;
    return code == 150 || code == 125;
}

// The port a PASV reply offers; only the port is taken: a server must not
// send the proxy to another host.
std::optional<int> pasv_port(CONNECTION_T* c, const IpAddress& peer) {
    if (!send_command(c, "PASV")) return std::nullopt;
    const FtpReply reply = ftp_code_wait(c, 227, 227);
    if (reply.code != 227) return std::nullopt;
    const size_t open = reply.text.find('(');
    if (open == std::string::npos) return std::nullopt;
    const size_t close = reply.text.find(')', open);
    const std::optional<sockaddr_in> offered = ftpport_parse(
        std::string_view(reply.text).substr(open + 1, close == std::string::npos ? close : close - open - 1));
    if (!offered) return std::nullopt;
    const IpAddress named = ip_unmapped(*ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&*offered)));
    if (named != peer)
        putlog(QLOG_WARNING | QLOG_SECURITY, "ftp: [IP:%s] PASV reply names %s, connecting to the server %s instead",
               c->ip.c_str(), ip_text(named).c_str(), ip_text(peer).c_str());
    return ntohs(offered->sin_port);
}

// An IPv6 server cannot name its address in a PASV reply: EPSV gives the
// port alone.
std::optional<int> epsv_port(CONNECTION_T* c) {
    if (!send_command(c, "EPSV")) return std::nullopt;
    const FtpReply reply = ftp_code_wait(c, 229, 229);
    if (reply.code != 229) return std::nullopt;
    return ftp_epsv_port(reply.text);
}

std::unique_ptr<Socket> passive_open(CONNECTION_T* c, const IpAddress& peer, std::string_view command) {
    putlog(QLOG_DEBUG, "ftp: [IP:%s] setting up a %s connection mode %s %s", c->ip.c_str(),
           peer.v6() ? "EPSV" : "PASV", c->request->method.c_str(), request_text(c));
    const std::optional<int> port = peer.v6() ? epsv_port(c) : pasv_port(c, peer);
    if (!port) return nullptr;
    const int fd = net_connect(ip_text(peer).c_str(), *port, c->connect_timeout);
    if (fd < 0) return nullptr;
    auto data = std::make_unique<Socket>(fd);
    if (!command_accepted(c, command)) return nullptr;
    return data;
}

// Waits for the server's data connection; connections from any other
// address are closed.
int accept_from(CONNECTION_T* c, int listener, const IpAddress& peer, int timeout) {
    const time_t deadline = time(nullptr) + timeout;
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= deadline) return -1;
        const int ready = io_wait(listener, POLLIN, io_deadline_ms(static_cast<long long>(deadline - now) * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::optional<IpAddress> caller = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
        if (caller && ip_unmapped(*caller) == peer) return fd;
        putlog(QLOG_WARNING | QLOG_SECURITY, "ftp: [IP:%s] data connection from %s refused: not the server %s",
               c->ip.c_str(), caller ? ip_text(*caller).c_str() : "?", ip_text(peer).c_str());
        close(fd);
    }
}

// The port command for the listener: PORT for IPv4, EPRT for IPv6.
bool port_announced(CONNECTION_T* c, const IpAddress& local, int port) {
    std::string command;
    if (local.v6()) {
        command = "EPRT " + ftp_eprt_argument(local, port);
    } else {
        sockaddr_storage address{};
        ip_sockaddr(local, port, &address);
        command = "PORT " + ftpport_create(*reinterpret_cast<const sockaddr_in*>(&address));
    }
    return send_command(c, command) && ftp_code_wait(c, 200, 200).code == 200;
}

std::unique_ptr<Socket> active_open(CONNECTION_T* c, const IpAddress& peer, std::string_view command) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(c->server->fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return nullptr;
    const std::optional<IpAddress> own = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&bound));
    if (!own) return nullptr;
    const IpAddress local = ip_unmapped(*own);
    len = ip_sockaddr(local, 0, &bound);
    UniqueFd listener(s_socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), len) != 0 ||
        listen(listener.get(), 1) != 0)
        return nullptr;
    len = sizeof bound;
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return nullptr;
    const int port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (!port_announced(c, local, port)) return nullptr;
    if (!command_accepted(c, command)) return nullptr;
    const int fd = accept_from(c, listener.get(), peer, ftp_timeout(c));
    if (fd < 0) return nullptr;
    return std::make_unique<Socket>(fd);
}

// The end of a transfer on the control connection; without it the session
// is not pooled.
void transfer_finished(CONNECTION_T* c) {
    const int code = c->server ? ftp_code_wait(c, 226, 250).code : -1;
    if (code != 226 && code != 250) c->keepalive_server = 0;
}

// The LIST reply of the current directory; nothing when it failed.
std::optional<std::string> list_directory(CONNECTION_T* c) {
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "LIST");
    if (!data) return std::nullopt;
    std::string text;
    char block[16384];
    long n;
    while ((n = data->Read(block, sizeof block, ftp_timeout(c))) > 0) {
        text.append(block, static_cast<size_t>(n));
        if (text.size() > FTP_LISTING_MAX) break;
    }
    data.reset();
    transfer_finished(c);
    return text;
}

// A session goes back to the pool in its log-in directory.
void go_home(CONNECTION_T* c, const FtpTarget& t) {
    if (c->keepalive_server != 1 || !c->server || t.home.empty()) return;
    if (!send_command(c, "CWD " + t.home) || ftp_code_wait(c, 250, 250).code != 250) c->keepalive_server = 0;
}

// ---- directories ----

std::string listing_key() {
    static std::once_flag once;
    static std::string key;
    std::call_once(once, [] {
        if (auto derived = installation_key_derive("ftp listing actions")) key = *derived;
    });
    return key;
}

// What the listing's form token is bound to: the client, the server, the
// user and the directory, so that a token serves only the page it came on.
std::string listing_session(const CONNECTION_T* c, const FtpTarget& t) {
    const HEADER& r = *c->request;
    return "ftp|" + c->ip + "|" + r.host + ":" + std::to_string(r.port) + "|" + t.user + "|" + t.path;
}

// The token the listing's form carries; empty when the installation key is
// unusable (then no form acts).
std::string listing_token(const CONNECTION_T* c, const FtpTarget& t) {
    const std::string key = listing_key();
    return key.empty() ? std::string() : form_token(key, listing_session(c, t));
}

// An action changes the server: only a POST carrying the token of the
// listing the proxy served. A Referer proves nothing: the client writes it.
bool action_permitted(CONNECTION_T* c, FtpTarget& t) {
    return c->request->method == "POST" && form_token_valid(listing_key(), listing_session(c, t), t.params["token"]);
}

int answer_action_refused(CONNECTION_T* c, const std::string& action) {
    putlog(QLOG_WARNING | QLOG_SECURITY, "ftp: [IP:%s] action %s refused: not posted from the listing",
           c->ip.c_str(), log_escape(action).c_str());
    refuse(c, {.template_name = "noaccess", .filter_variable = "FTP",
               .reason_variable = "FTP actions are taken only from the listing's form",
               .log_filter = "ftp", .log_reason = "action without the listing's form"});
    return 1;
}

int answer_raw_refused(CONNECTION_T* c, std::string_view command) {
    const std::string verb = log_escape(command.substr(0, command.find(' ')));
    putlog(QLOG_WARNING | QLOG_SECURITY, "ftp: [IP:%s] raw command refused: %s", c->ip.c_str(), verb.c_str());
    HEADER head = own_answer_head(403, "text/plain");
    own_answer_send(c, head,
                    "Refused: the raw command \"" + verb + "\" is not one the listing sends.\n" +
                        "Raw commands allowed: " + ftp_raw_verbs() + " (STAT without an argument).\n");
    refuse(c, {.log_filter = "ftp", .log_reason = "raw command " + verb + " refused"});
    return 1;
}

void run_action(CONNECTION_T* c, const std::string& action, const std::string& argument, std::string filename) {
    if (!filename.empty() && filename.back() == '/') filename.pop_back();
    std::vector<std::string> commands;
    if (action == "mkdir" && !argument.empty()) commands = {"MKD " + argument};
    else if (action == "raw" && !argument.empty()) commands = {argument};
    else if (action == "delete" && !filename.empty()) commands = {"DELE " + filename};
    else if (action == "rmdir" && !filename.empty()) commands = {"RMD " + filename};
    else if (action == "rename" && !filename.empty() && !argument.empty())
        commands = {"RNFR " + filename, "RNTO " + argument};
    for (const std::string& command : commands) {
        // The verb only: a raw command may carry a secret.
        putlog(QLOG_REQUEST, "ftp: [IP:%s] action %s: %s", c->ip.c_str(), action.c_str(),
               log_escape(command.substr(0, command.find(' '))).c_str());
        if (!send_command(c, command)) return;
        const FtpReply reply = reply_read(*c->server, ftp_timeout(c));
        putlog(QLOG_DEBUG | QLOG_REQUEST, "FTP: response: %s", log_escape(reply.text).c_str());
        if (reply.code < 0 || reply.code >= 400) return;
    }
}

void listing_sort(DirList& list, CGIMap& params) {
    const std::string& order = params["order"];
    const std::string& field = params["field"];
    const int o = order == "ascending" ? DIR_ORDER_ASCENDING : order == "descending" ? DIR_ORDER_DESCENDING : -1;
    const int f = field == "name" ? DIR_SORT_NAME : field == "size" ? DIR_SORT_SIZE : field == "date" ? DIR_SORT_DATE : 0;
    if (o >= 0 && f > 0) return dir_list_sort(list, o, f);
    if (ftp_section && ftp_section->sortfield_get() != 0)
        dir_list_sort(list, ftp_section->sortorder_get(), ftp_section->sortfield_get());
}

// "ftp://[user:password@]host:port" of the request: the credentials the
// user gave stay on the listing's links.
std::string listing_origin(const HEADER& r) {
    std::string origin = "ftp://";
    if (!r.username.empty()) origin += url_component(r.username) + ":" + url_component(r.password) + "@";
    origin += r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    return origin + ":" + std::to_string(r.port);
}

int redirect_to_slash(CONNECTION_T* c, const FtpTarget& t) {
    HEADER head = own_answer_head(302, "");
    head.location = t.raw_path + "/";
    own_answer_send(c, head, "");
    return 1;
}

int answer_directory(CONNECTION_T* c, FtpTarget& t) {
    if (c->cache && cache_section) {
        cache_section->invalidate(c->cache);
        c->cache = nullptr;
        c->flags &= ~(RF_REVALIDATE | RF_CACHE_STORE);
    }
    if (t.path.back() != '/') return redirect_to_slash(c, t);
    const std::string action = t.params["action"];
    const std::string argument = t.params["argument"];
    if (!action.empty() && action != "rematch") {
        if (!action_permitted(c, t)) return answer_action_refused(c, action);
        if (action == "raw" && !argument.empty() && !ftp_raw_command_allowed(argument))
            return answer_raw_refused(c, argument);
        run_action(c, action, argument, t.params["filename"]);
    }
    const std::optional<std::string> text = list_directory(c);
    if (!text) {
        putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", c->ip.c_str(),
               c->request->method.c_str(), request_text(c));
        return answer_failure(c, "noconnect", 502);
    }
    if (url_command_present(c, "raw")) {
        HEADER head = own_answer_head(200, "text/plain");
        own_answer_send(c, head, *text);
        return 1;
    }
    DirList list = dir_list_parse(*text);
    if (action == "rematch" && !argument.empty()) dir_list_filter(list, argument);
    listing_sort(list, t.params);
    const HEADER& r = *c->request;
    show_dirlist(c, DirListPage{r.host, static_cast<int>(r.port), listing_origin(r), t.path, listing_token(c, t)},
                 list);
    return 1;
}

// ---- files ----

// SIZE of a file whose listing does not tell (a link); nothing when the
// server does not say.
std::optional<uint64_t> size_asked(CONNECTION_T* c, const std::string& name) {
    if (!send_command(c, "SIZE " + name)) return std::nullopt;
    const FtpReply reply = ftp_code_wait(c, 213, 213);
    if (reply.code != 213 || reply.text.size() < 5) return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = strtoull(reply.text.c_str() + 4, &end, 10);
    if (end == reply.text.c_str() + 4) return std::nullopt;
    return n;
}

std::string response_head_text(std::optional<uint64_t> length, const dir_t* entry, bool anonymous) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (entry) text += "Last-Modified: " + http_date_format(entry->time) + "\r\n";
    // Only what anyone may fetch is kept for everyone.
    if (!anonymous) text += "Cache-Control: private\r\n";
    return text + "\r\n";
}

// The stored copy against the listing: true when it answers.
bool copy_still_valid(CONNECTION_T* c, const dir_t* entry) {
    if (!c->cache || !cache_section) return false;
    if (entry && entry->time == cache_section->get_lmtime(c->cache)) {
        putlog(QLOG_CACHE, "ftp: [IP:%s] validated: %s", c->ip.c_str(), request_text(c));
        statincr_cacherefreshhit(c->atom);
        c->entry.set_cachecode(CC_TCP_REFRESH_HIT);
        c->flags = (c->flags & ~RF_REVALIDATE) | RF_VALIDATED;
        cache_section->validated(c->cache);
        return true;
    }
    putlog(QLOG_CACHE, "ftp: [IP:%s] validation failed: %s", c->ip.c_str(), request_text(c));
    statdecr_cachehit(c->atom);
    statincr_cachemiss(c->atom);
    statincr_cacherefreshmiss(c->atom);
    c->entry.set_cachecode(CC_TCP_REFRESH_MISS);
    cache_section->invalidate(c->cache);
    c->cache = nullptr;
    c->flags &= ~RF_REVALIDATE;
    return false;
}

// RETR over a data connection that stands in for the server socket while
// the response path reads the body.
int retrieve(CONNECTION_T* c, const std::string& name) {
    std::unique_ptr<Socket> data = ftp_transfer_setup(c, "RETR " + name);
    if (!data) {
        putlog(QLOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", c->ip.c_str(),
               c->request->method.c_str(), request_text(c));
        return answer_failure(c, "nofile", 404);
    }
    std::unique_ptr<Socket> control = std::move(c->server);
    c->server = std::move(data);
    http_response_deliver(c, true);
    if (c->flags & RF_CACHE_STORE) putlog(QLOG_CACHE, "ftp: [IP:%s] create: %s", c->ip.c_str(), request_text(c));
    // Read to its end or not, the data connection ends here.
    c->server = std::move(control);
    c->keepalive_server = 1;
    transfer_finished(c);
    if (c->flags & RF_FAILED) c->keepalive_client = 0;
    return 1;
}

int answer_file(CONNECTION_T* c, const FtpTarget& t) {
    const size_t slash = t.path.rfind('/');
    const std::string directory = t.path.substr(0, slash + 1);
    const std::string name = t.path.substr(slash + 1);
    if (!send_command(c, "CWD " + server_path(t, directory))) return connection_failed(c);
    const int code = ftp_code_wait(c, 250, 550).code;
    if (code == 550 || (code == 250 && name.empty())) {
        putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] file not found %s %s", c->ip.c_str(),
               c->request->method.c_str(), request_text(c));
        return answer_failure(c, "nofile", 404);
    }
    if (code < 0) return connection_failed(c);
    if (code != 250) {
        putlog(QLOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", c->ip.c_str(),
               c->request->method.c_str(), request_text(c));
        return answer_failure(c, "badresponse", 502);
    }
    // Size and date come from the listing; a directory the user may not
    // list may still hold a file the user may fetch.
    const std::optional<std::string> text = list_directory(c);
    const DirList list = text ? dir_list_parse(*text) : DirList();
    const dir_t* entry = nullptr;
    for (const dir_t& e : list)
        if (e.type == 0 && e.name == name) entry = &e;
    std::optional<uint64_t> length;
    if (entry) length = entry->link ? size_asked(c, name) : std::optional<uint64_t>(entry->size);
    if (!entry) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
               c->ip.c_str(), c->request->method.c_str(), request_text(c));
        c->keepalive_client = 0;
    }
    if (copy_still_valid(c, entry)) {
        // The stored copy answers through the HTTP path; the session stays.
        protocol_http(c);
        c->keepalive_server = c->server && !c->server->closed ? 1 : 0;
        return 1;
    }
    c->response = http_header_parse_response(response_head_text(length, entry, iequals(t.user, "anonymous")));
    if (!c->response) return answer_failure(c, "badresponse", 502);
    putlog(QLOG_DEBUG, "[IP:%s] buffering: %d processing: %d", c->ip.c_str(), (c->flags & RF_BUFFER) ? 1 : 0,
           (c->flags & RF_PROCESS) ? 1 : 0);
    // HEAD learns what GET would get without a transfer.
    if (c->flags & RF_HEAD) {
        http_response_deliver(c, true);
        return 1;
    }
    return retrieve(c, name);
}

}  // namespace

// ---- the interface ----

int ftp_line_code(std::string_view line, bool* continued) {
    if (line.size() < 3) return -1;
    for (size_t i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return -1;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return -1;
    if (continued) *continued = line.size() > 3 && line[3] == '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool ftp_text_acceptable(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// The raw action's commands: those that only report on the server, and
// those that change entries as the listing's own actions do. Not among
// them: commands that open data connections (PORT, PASV and their kin: the
// server would connect where the client says), change the log-in or the
// session's state (USER, PASS, REIN, TYPE, REST, ...), move files (RETR,
// STOR, ...), run server extensions (SITE) or leave the listing showing
// another directory than its page names (CWD, CDUP).
constexpr std::string_view RAW_VERBS[] = {"NOOP", "SYST", "STAT", "HELP", "FEAT", "PWD",
                                          "MKD",  "RMD",  "DELE", "SIZE", "MDTM", "MLST"};

}  // namespace

bool ftp_raw_command_allowed(std::string_view command) {
    if (!ftp_text_acceptable(command)) return false;
    const size_t blank = command.find(' ');
    const std::string_view verb = command.substr(0, blank);
    const bool argument = blank != std::string_view::npos;
    for (std::string_view allowed : RAW_VERBS) {
        if (!iequals(verb, allowed)) continue;
        // STAT with a path lists it on the control connection, globbing
        // as the server does: only the bare form, the server's status.
        return !(argument && iequals(verb, "STAT"));
    }
    return false;
}

std::string ftp_raw_verbs() {
    std::string text;
    for (std::string_view verb : RAW_VERBS) text += (text.empty() ? "" : ", ") + std::string(verb);
    return text;
}

std::optional<int> ftp_epsv_port(std::string_view reply) {
    const size_t open = reply.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = reply.substr(open + 1);
    if (rest.size() < 6) return std::nullopt;
    const char d = rest[0];
    if (d < 33 || d > 126 || (d >= '0' && d <= '9') || rest[1] != d || rest[2] != d) return std::nullopt;
    rest.remove_prefix(3);
    int port = 0;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 5)
        port = port * 10 + (rest[digits++] - '0');
    rest.remove_prefix(digits);
    if (digits == 0 || port < 1 || port > 65535 || rest.size() < 2 || rest[0] != d || rest[1] != ')')
        return std::nullopt;
    return port;
}

std::string ftp_eprt_argument(const IpAddress& address, int port) {
    return std::string(address.v6() ? "|2|" : "|1|") + ip_text(address) + "|" + std::to_string(port) + "|";
}

FtpReply ftp_code_wait(CONNECTION_T* c, int code1, int code2) {
    FtpReply reply;
    if (!c->server) return reply;
    for (int n = 0; n < FTP_REPLIES_MAX; ++n) {
        reply = reply_read(*c->server, ftp_timeout(c));
        if (reply.code < 0 || reply.code == code1 || reply.code == code2 || reply.code >= 400) return reply;
    }
    return reply;
}

std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T* c, std::string_view command) {
    const std::optional<IpAddress> peer = control_peer(c);
    if (!peer) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "ftp: [IP:%s] no control connection for a data connection",
               c->ip.c_str());
        return nullptr;
    }
    const bool passive = ftp_section && ftp_section->passive_get();
    return passive ? passive_open(c, *peer, command) : active_open(c, *peer, command);
}

int protocol_ftp(CONNECTION_T* c) {
    HEADER* r = c->request.get();
    putlog((c->flags & RF_PREFETCH) ? QLOG_PREFETCH : QLOG_REQUEST, "%s %s", r->method.c_str(), r->url.c_str());
    if (c->forward_method != FM_DIRECT) {
        // Data connections go to the server itself, never through a tunnel.
        putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] FTP goes direct or through an HTTP proxy only: %s",
               c->ip.c_str(), request_text(c));
        return answer_failure(c, "noconnect", 502);
    }
    FtpTarget t;
    if (!target_read(c, t)) return answer_bad_target(c);
    if (!session_ready(c, t)) return 255;
    // A session starts in its log-in directory (a pooled one is taken
    // back there after each request).
    if (send_command(c, "PWD")) {
        const FtpReply pwd = ftp_code_wait(c, 257, 257);
        if (pwd.code == 257) t.home = quoted_directory(pwd.text);
    }
    if (!send_command(c, "CWD " + server_path(t, t.path))) return connection_failed(c);
    const int code = ftp_code_wait(c, 250, 550).code;
    if (code < 0) {
        putlog(QLOG_ERROR | QLOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s", c->ip.c_str(),
               log_escape(t.path).c_str());
        return answer_failure(c, "noconnect", 502);
    }
    const int result = code == 250 ? answer_directory(c, t) : answer_file(c, t);
    go_home(c, t);
    return result;
}
