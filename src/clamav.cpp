// Antivirus scanning through clamd: the session pool, the INSTREAM
// exchange, the reply and the refusal of an infected response.
#include "clamav.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "http_header.h"
#include "interface.h"
#include "io_wait.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "network.h"
#include "reply.h"
#include "socket.h"
#include "timers.h"

// Set by the section's constructor and cleared by its destructor only while it still points at
// that object. Every registered function below checks it for null before use.
ClamAVSection* clamav_section = nullptr;

namespace {

// Global fields.
enum { CG_ENABLED = 0, CG_SERVER = 1, CG_PORT = 2, CG_TEMPLATE = 3 };
// Rule fields after the conventional head; fail_closed came later, so a
// rule without it keeps the old behaviour (fail open).
enum { CF_TEMPLATE = 3, CF_COUNT = 4, CF_FAIL_CLOSED = 4 };

// Seconds to connect to clamd, and that a write may make no progress.
constexpr int CLAMAV_CONNECT_TIMEOUT = 10;
constexpr int CLAMAV_WRITE_TIMEOUT = 10;

// When rule_head fails, the rule is returned with its defaults: an empty template and fail_closed
// false. fail_closed is read only when the item has a field at index 4, so an item without one
// fails open.
std::unique_ptr<Rule> clamav_from_item(const Item& item) {
    auto rule = std::make_unique<ClamAV>();
    if (!rule_head(*rule, item, CF_COUNT)) return rule;
    rule->template_name = item.fields[CF_TEMPLATE].string_value;
    rule->fail_closed = item.fields.size() > CF_FAIL_CLOSED && item.fields[CF_FAIL_CLOSED].int_value != 0;
    return rule;
}

// Drops every trailing CR and LF, so "X FOUND\r\n" becomes "X FOUND"; inner text is kept.
std::string_view line_text(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A pooled session clamd has closed (or that holds stray bytes) is no use.
bool session_stale(const Socket& socket) {
    // An idle pooled session should have nothing to read. Buffered bytes, a closed flag, or any
    // wait result other than 0 (readable, hangup or error) mark it unusable.
    struct pollfd p {socket.fd, POLLIN, 0};
    return socket.closed || socket.rbuf_len() > 0 || io_wait(&p, 1, io_deadline_ms(0)) != 0;
}

// Sends all of `bytes`; false when clamd stops taking them.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return rather than SIGPIPE.
        // EINTR is retried. A zero return, another error, or the SO_SNDTIMEO limit set in
        // new_clam_socket ends the send with false.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The body as the one chunk of an INSTREAM scan, then the end chunk.
bool instream_send(Socket& session, const Filebuf& body) {
    static constexpr char kEnd[4] = {0, 0, 0, 0};
    // The framing is the "n"-prefixed command ending in a newline, a 4-byte length, the whole body
    // as one chunk, then a zero length that ends the stream. Any failed send stops the rest
    // through &&.
    const std::string command = "nINSTREAM\n" + clamd_chunk_length(body.len());
    return send_all(session.fd, command) && send_all(session.fd, body.view()) &&
           send_all(session.fd, std::string_view(kEnd, sizeof kEnd));
}

// One reply line; empty when none came within `timeout_s`.
std::string reply_read(Socket& session, int timeout_s) {
    // The buffer is one byte larger than the line limit. A GetLine result of 0 or less becomes the
    // empty string, which scan_once treats as no reply.
    char line[CLAMAV_REPLY_MAX + 1];
    const int n = session.GetLine(line, sizeof line, timeout_s);
    return n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
}

void size_limit_log(const Filebuf& body) {
    putlog(QLOG_ANTIVIRUS | QLOG_ERROR,
           "ClamAV: body of %lu bytes exceeds clamd's StreamMaxLength: not scanned (raise StreamMaxLength to the "
           "download buffer size)",
           static_cast<unsigned long>(body.len()));
}

}  // namespace

// ---- the clamd protocol ----

ClamdReply clamd_reply_parse(std::string_view line) {
    ClamdReply reply;
    // clamd answers a body over StreamMaxLength with this, in any mode.
    if (line.find("size limit exceeded") != std::string_view::npos) {
        reply.kind = ClamdReply::size_limit;
        return reply;
    }
    // The verdict is whatever follows the second ':' with leading spaces dropped. For "1: stream:
    // Foo FOUND\n" that is "Foo FOUND\n". With fewer than two colons the reply is returned as
    // default-constructed.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return reply;
    std::string_view verdict = line.substr(second + 1);
    while (!verdict.empty() && verdict.front() == ' ') verdict.remove_prefix(1);
    reply.verdict = std::string(verdict);
    const std::string_view text = line_text(verdict);
    // "OK" is matched case-insensitively as a prefix, on the text without its line end. "FOUND"
    // counts only after a space and at least one more character. Any other text is an error.
    if (starts_with_nocase(text, "OK"))
        reply.kind = ClamdReply::clean;
    else if (text.size() > 6 && text.ends_with(" FOUND"))
        reply.kind = ClamdReply::infected;
    else
        reply.kind = ClamdReply::error;
    return reply;
}

std::string clamd_chunk_length(unsigned long long length) {
    // This is the length modulo 2^32 in network byte order as four raw bytes; for example, 1000
    // gives 00 00 03 e8.
    const uint32_t network = htonl(static_cast<uint32_t>(length & 0xffffffffULL));
    return std::string(reinterpret_cast<const char*>(&network), sizeof network);
}

std::unique_ptr<Socket> new_clam_socket(const std::string& server, int port) {
    int fd = -1;
    // A server beginning with '/' is a Unix socket path. It must be shorter than sun_path so that
    // the zeroed address keeps a terminating NUL; a longer path creates no socket and logs the
    // same failure. Any other server is reached over TCP.
    if (!server.empty() && server.front() == '/') {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (server.size() < sizeof address.sun_path) {
            memcpy(address.sun_path, server.data(), server.size());
            fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV: Please Verify that ClamAV is listening on %s",
                   server.c_str());
            return nullptr;
        }
    } else {
        fd = net_connect(server.c_str(), port, CLAMAV_CONNECT_TIMEOUT);
        if (fd < 0) {
            putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
                   server.c_str(), port);
            return nullptr;
        }
    }
    // A clamd that stops reading fails the write instead of holding the worker.
    struct timeval limit {CLAMAV_WRITE_TIMEOUT, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto session = std::make_unique<Socket>(fd);
    session->SetLineLimit(CLAMAV_REPLY_MAX);
    // IDSESSION keeps the connection open for further commands, which lets a session be pooled and
    // reused. A failed send returns null without a log line.
    if (!send_all(fd, "nIDSESSION\n")) return nullptr;
    return session;
}

// ---- the pool ----

ClamavPool::ClamavPool() = default;
ClamavPool::~ClamavPool() = default;

// One tenth of MAXTHREADS, rounded down (250 gives 25). Below 10 threads this gives 0, and Add
// treats 0 as no limit.
size_t ClamavPool::capacity() { return MAXTHREADS > 0 ? static_cast<size_t>(MAXTHREADS / 10) : 0; }

std::unique_ptr<Socket> ClamavPool::Find() {
    std::lock_guard hold(lock);
    // Sessions are taken oldest first. Each stale one is dropped here, under the lock, until a
    // live one is found or the pool is empty.
    while (!entries.empty()) {
        putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "clamav: clamav pool size: %d", static_cast<int>(entries.size()));
        std::unique_ptr<Socket> socket = std::move(entries.front().socket);
        entries.pop_front();
        if (!session_stale(*socket)) return socket;
    }
    return nullptr;
}

void ClamavPool::Add(std::unique_ptr<Socket> socket, time_t now) {
    if (!socket) return;
    std::lock_guard hold(lock);
    putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "clamav: stream pool size: %d", static_cast<int>(entries.size()));
    const size_t most = capacity();
    // When the pool is full, the oldest session is evicted so the new one fits.
    if (most != 0 && entries.size() >= most) entries.pop_front();
    entries.push_back(Entry{std::move(socket), now});
}

size_t ClamavPool::Clean(bool force, time_t now) {
    std::lock_guard hold(lock);
    const size_t there = entries.size();
    if (there == 0) return 0;
    // Removes every entry once `force` is set. Otherwise it removes only entries that have been
    // idle for CLAMAV_IDLE_SECONDS or longer. The log line is raised above debug level only when
    // something was removed.
    std::erase_if(entries, [&](const Entry& e) { return force || e.added + CLAMAV_IDLE_SECONDS <= now; });
    const size_t removed = there - entries.size();
    putlog(QLOG_ANTIVIRUS | (removed ? 0 : QLOG_DEBUG), "ClamAV: removed %u of %u idle connections",
           static_cast<unsigned>(removed), static_cast<unsigned>(there));
    return removed;
}

size_t ClamavPool::size() {
    std::lock_guard hold(lock);
    return entries.size();
}

// ---- the section ----

ClamAVSection::ClamAVSection() : Section("clamav", SECTION_LOCK_RW) {
    clamav_section = this;
    processors.Add(clamav_respcheck, STAGE_RESPONSE_CHECK);
    processors.Add(clamav_buffcheck, STAGE_BUFFER_CHECK);
    hooks.Add(clamav_configure, HOOK_CONFIG_LOADED);
    update();
}

ClamAVSection::~ClamAVSection() {
    if (clamav_section == this) clamav_section = nullptr;
}

void ClamAVSection::update() {
    // Globals missing from the configuration give a disabled section, an empty server, port 0 and
    // an empty template.
    auto global = [&](size_t index) -> const Field* { return globals.size() > index ? &globals[index] : nullptr; };
    enabled_ = global(CG_ENABLED) && global(CG_ENABLED)->int_value != 0;
    server_ = global(CG_SERVER) ? global(CG_SERVER)->string_value : "";
    port_ = global(CG_PORT) ? global(CG_PORT)->int_value : 0;
    template_ = global(CG_TEMPLATE) ? global(CG_TEMPLATE)->string_value : "";
    auto rules = std::make_unique<RuleList>(0);
    // Rules come only from the items of the first subsection, read by clamav_from_item.
    rules->add_items(subsections.empty() ? nullptr : &subsections[0].items, clamav_from_item);
    std::string error;
    rules->compile(&error);
    rules_ = std::move(rules);
    // The server may have changed.
    clamavpool.Clean(true);
}

const ClamAV* ClamAVSection::find(const CONNECTION_T* c) const {
    // Returns the first rule whose profiles match the connection, or null when policy_active turns
    // scanning off for it.
    if (!policy_active(enabled_, c, BYPASS_ANTIVIRUS)) return nullptr;
    return static_cast<const ClamAV*>(rules_->first_match(c->profiles, Subjects{}));
}

bool ClamAVSection::scanned_clean(const CONNECTION_T* c) const {
    // Only a copy clamd found clean is served unscanned.
    return c->cache && !(c->flags & RF_CACHE_STORE) && cache_section &&
           (cache_section->flag_get(c->cache) & CACHE_CLEAN);
}

ClamAVSection::Target ClamAVSection::target_of(const ClamAV& rule) const {
    Target target;
    target.server = server_;
    target.port = port_;
    // The rule's template takes precedence, then the global one, then "virus".
    target.template_name = !rule.template_name.empty() ? rule.template_name
                           : !template_.empty()       ? template_
                                                      : "virus";
    target.fail_closed = rule.fail_closed;
    return target;
}

bool ClamAVSection::check_match(CONNECTION_T* c) {
    SectionReadLock hold(*this);
    if (!find(c)) return false;
    if (scanned_clean(c)) {
        putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "ClamAV: cached file already checked for viruses");
        return false;
    }
    return true;
}

bool ClamAVSection::check_and_block(CONNECTION_T* c, const Filebuf* body) {
    if (!body) return false;
    // The target is copied under the read lock, so the slow clamd exchange holds no lock and does
    // not depend on the rule outliving a reconfiguration.
    Target target;
    {
        SectionReadLock hold(*this);
        const ClamAV* rule = find(c);
        if (!rule) return false;
        target = target_of(*rule);
    }
    // The exchange with clamd runs without the lock.
    std::string verdict;
    const char* why = nullptr;
    switch (scan(c, target, *body, verdict)) {
    case Outcome::clean:
        putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "ClamAV: no viruses found");
        // Marking the cached copy clean lets later requests skip the scan through scanned_clean.
        if (c->cache && cache_section) cache_section->flag_set(c->cache, CACHE_CLEAN);
        return false;
    case Outcome::infected:
        infected_answer(c, target, verdict);
        return true;
    case Outcome::unreachable: why = "clamd unreachable"; break;
    case Outcome::too_large: why = "too large to scan"; break;
    case Outcome::failed: why = "the scan failed"; break;
    }
    putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "error: ClamAV: failed to check file for viruses");
    // Unreachable, too-large and failed scans let the response through unless the rule fails
    // closed.
    if (!target.fail_closed) return false;
    unscanned_answer(c, target, why);
    return true;
}

bool ClamAVSection::refuse_unscanned(CONNECTION_T* c) {
    if (isthis_interface_request(c)) return false;
    Target target;
    {
        SectionReadLock hold(*this);
        const ClamAV* rule = find(c);
        // Refuses only when a rule matches, fails closed, and no clean cached copy exists; the
        // reason is always "too large to scan".
        if (!rule || !rule->fail_closed || scanned_clean(c)) return false;
        target = target_of(*rule);
    }
    unscanned_answer(c, target, "too large to scan");
    return true;
}

ClamAVSection::Outcome ClamAVSection::scan(CONNECTION_T* c, const Target& target, const Filebuf& body,
                                           std::string& verdict) {
    // A pooled session is tried first. Only a session failure there earns one attempt on a fresh
    // session, and that attempt is not retried.
    std::unique_ptr<Socket> session = clamavpool.Find();
    putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "%s clam connection found in pool", session ? "Idle" : "No");
    if (session) {
        // clamd may have closed it since (a restart, its idle time-out):
        // the scan gets one fresh session before it counts as failed.
        bool session_failed = false;
        const Outcome outcome = scan_once(c, std::move(session), body, verdict, session_failed);
        if (!session_failed) return outcome;
        putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "ClamAV: idle connection failed, trying a new one");
    }
    session = new_clam_socket(target.server, target.port);
    putlog(QLOG_ANTIVIRUS | (session ? QLOG_DEBUG : QLOG_ERROR), "%s new clam connection",
           session ? "Created" : "Failed to create");
    if (!session) return Outcome::unreachable;
    bool unused = false;
    return scan_once(c, std::move(session), body, verdict, unused);
}

ClamAVSection::Outcome ClamAVSection::scan_once(CONNECTION_T* c, std::unique_ptr<Socket> session,
                                                const Filebuf& body, std::string& verdict, bool& session_failed) {
    // A failed send waits one second for a reply, because clamd announces an oversize body before
    // closing. Any other failure marks the session as failed so scan may retry.
    if (!instream_send(*session, body)) {
        // clamd refuses an oversize body at its chunk header and closes.
        if (clamd_reply_parse(reply_read(*session, 1)).kind == ClamdReply::size_limit) {
            size_limit_log(body);
            return Outcome::too_large;
        }
        putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV: Please Verify the Socket Write Permissions");
        session_failed = true;
        return Outcome::failed;
    }
    const std::string line = reply_read(*session, CLAMAV_READ_TIMEOUT);
    if (line.empty()) {
        putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV: Please Verify the Socket Read Permissions");
        // A closed session is worth a retry; a scan that took too long is not.
        session_failed = session->closed;
        return Outcome::failed;
    }
    const ClamdReply reply = clamd_reply_parse(line);
    const std::string shown(line_text(line));
    switch (reply.kind) {
    case ClamdReply::unparsable:
        putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV response: %s", shown.c_str());
        return Outcome::failed;
    case ClamdReply::size_limit:
        size_limit_log(body);
        return Outcome::too_large;
    case ClamdReply::error:
        putlog(QLOG_ANTIVIRUS | QLOG_ERROR, "ClamAV: clamd could not scan the body of %s: %s",
               c->request ? c->request->host.c_str() : "-", shown.c_str());
        return Outcome::failed;
    case ClamdReply::clean:
    case ClamdReply::infected:
        break;
    }
    putlog(QLOG_ANTIVIRUS | QLOG_DEBUG, "ClamAV response: %s", shown.c_str());
    // Only sessions that produced a clean or infected verdict return to the pool; on every other
    // path the session is destroyed when scan_once returns.
    clamavpool.Add(std::move(session));
    verdict = reply.verdict;
    return reply.kind == ClamdReply::clean ? Outcome::clean : Outcome::infected;
}

void ClamAVSection::infected_answer(CONNECTION_T* c, const Target& target, const std::string& verdict) {
    // The page shows clamd's verdict as it came; log records keep to one line.
    const std::string logged(line_text(verdict));
    putlog(QLOG_ANTIVIRUS, "ClamAV: detected %s virus", logged.c_str());
    Refusal refusal{target.template_name, "Antivirus", verdict, "ClamAV", logged,
                    {{"AVSCANNER", "ClamAV"}, {"VIRUSNAME", verdict}}};
    // 200 is the default status for the refusal page; a code named by the template takes
    // precedence.
    refusal.code = 200;  // unless the template names its own
    ::refuse(c, refusal);
}

void ClamAVSection::unscanned_answer(CONNECTION_T* c, const Target& target, const std::string& why) {
    const std::string reason = "not scanned: " + why;
    putlog(QLOG_ANTIVIRUS | QLOG_WARNING, "ClamAV: [IP:%s] %s refused, %s (the scan rule fails closed)",
           c->ip.c_str(), c->request ? log_escape(c->request->url).c_str() : "-", reason.c_str());
    Refusal refusal{target.template_name, "Antivirus", reason, "ClamAV", reason,
                    {{"AVSCANNER", "ClamAV"}, {"VIRUSNAME", reason}}};
    refusal.code = 200;  // unless the template names its own
    ::refuse(c, refusal);
}

void ClamAVSection::pool_clean() {
    // enabled_ is read under the lock, but the pool is cleaned outside it. A disabled section
    // empties the pool, while an enabled one drops only idle sessions.
    bool on;
    {
        SectionReadLock hold(*this);
        on = enabled_;
    }
    clamavpool.Clean(!on);
}

void ClamAVSection::timer_start() {
    // call_once registers the 60-second pool cleanup a single time per section object, however
    // often clamav_configure runs.
    std::call_once(timer_once_, [] {
        if (global && global->timers) timers_add(global->timers, 60, 1, clamav_pool_cleanup, nullptr);
    });
}

// ---- the registered functions ----

int clamav_buffcheck(CONNECTION_T* c, Filebuf*) {
    // Interface requests are never scanned. A return of 1 means a rule matches and no clean cached
    // copy exists.
    if (!clamav_section || isthis_interface_request(c)) return 0;
    return clamav_section->check_match(c) ? 1 : 0;
}

int clamav_respcheck(CONNECTION_T* c, Filebuf* body) {
    if (!clamav_section || isthis_interface_request(c)) return 0;
    return clamav_section->check_and_block(c, body) ? 1 : 0;
}

int clamav_configure(void*, void*) {
    if (clamav_section) clamav_section->timer_start();
    return 0;
}

void clamav_pool_cleanup(void*) {
    if (clamav_section) clamav_section->pool_clean();
}
