// Log files: the activity log filtered by category, the native and extended
// access logs, rotation by size and on demand, background compression of
// rotated files, the in-memory buffer and the feed file.
#include "log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "connection.h"
#include "globals.h"
#include "misc.h"
#include "squid_log.h"
#include "workers.h"

const LogCategory log_categories[] = {
    {0, "advice", "advice: "},
    {QLOG_REQUEST, "requests", "request: "},
    {QLOG_NETWORK, "network", "network: "},
    {QLOG_URLFILTER, "url filtering", "url filter: "},
    {QLOG_HEADER, "header filtering", "header: "},
    {QLOG_MIMEFILTER, "mime filtering", "mime filter: "},
    {QLOG_COOKIEFILTER, "cookie filtering", "cookie filter: "},
    {QLOG_REDIRECT, "redirections", "redirect: "},
    {QLOG_TEMPLATE, "templates", "template: "},
    {QLOG_KEYWORD, "keyword filtering", "keyword filter: "},
    {QLOG_REWRITE, "rewriting", "rewriting: "},
    {QLOG_LIMITS, "limits", "limits: "},
    {QLOG_CACHE, "caching", "cache: "},
    {QLOG_PREFETCH, "prefetching", "prefetch: "},
    {QLOG_ICP, "ICP", "ICP: "},
    {QLOG_FORWARD, "forwarding", "forwarding: "},
    {QLOG_SYNC, "config syncronization", "sync: "},
    {QLOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {QLOG_EXTERNAL, "external parsers", "external: "},
    {QLOG_ICAP, "ICAP", "ICAP: "},
    {QLOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {QLOG_URLBL, "URL blacklist", "URL blacklist: "},
    {QLOG_URLCOMMAND, "URL commands", "URL command: "},
    {QLOG_MODULE, "modules", "module: "},
    {QLOG_SECURITY, "security", "security: "},
    {QLOG_WARNING, "warnings", "warning: "},
    {QLOG_ERROR, "errors", "error: "},
    {QLOG_PROFILE, "profiles", "profiles: "},
    {QLOG_DEBUG, "debug", "debug: "},
    {QLOG_VERIFY, "verify", "verify: "},
};
const size_t log_category_count = sizeof(log_categories) / sizeof(log_categories[0]);

int logfd = -1, slogfd = -1, elogfd = -1;
// The daemon gathers (--log-flush); other users of the log write through.
int log_flush_seconds = 0;

namespace {

constexpr size_t MAX_LOG_LINE = 8190;
// Gathered records are written once they reach this many bytes.
constexpr size_t LOG_BUFFER_BYTES = 64 * 1024;

// One log file: descriptor, bytes written to the current file, records not
// yet written, and the mutex over all of it. Records are gathered and
// written in one call when the buffer fills or the flush timer runs, so a
// busy proxy makes no system call per log line.
//
// Only whole records ever stay in the file: a write the disk cuts short is
// taken back to the end of the last whole record, and the records that did
// not go in are dropped and counted. The failure and the next success are
// reported once each (report_state).
struct LogFile {
    LogFile(int* descriptor, const char* what, const std::string* file) : fd(descriptor), name(what), path(file) {}
    int* fd;
    const char* name;         // for the reports: "access log" ...
    const std::string* path;  // the command line's path
    long size = 0;
    std::string pending;
    std::vector<size_t> ends;  // where each gathered record ends in `pending`
    int error = 0;             // of the last write, 0 when it went in
    uint64_t dropped = 0;      // records lost since it failed
    std::mutex mutex;
};
LogFile activity_log{&logfd, "activity log", &logfile};
LogFile access_log{&slogfd, "access log", &slogfile};
LogFile extended_log{&elogfd, "extended access log", &elogfile};

std::mutex ziplist_lock;
std::list<std::string> zip_list;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

}  // namespace

bool log_wanted(int level) {
    if (!(level & QLOG_DEBUG)) return true;
    return (loglevel & QLOG_DEBUG) && (loglevel & level & ~QLOG_DEBUG);
}

namespace {

// The category prefix when exactly one table entry matches what is left.
const char* category_prefix(int rest) {
    for (size_t i = 0; i < log_category_count; ++i)
        if (log_categories[i].bit == rest) return log_categories[i].prefix;
    return "";
}

// "%Y %m %d %H:%M:%S", formatted once per second and thread.
const std::string& line_stamp(time_t now) {
    thread_local time_t shown = -1;
    thread_local std::string text;
    if (now != shown) {
        char stamp[64];
        struct tm tm;
        localtime_r(&now, &tm);
        text.assign(stamp, strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tm));
        shown = now;
    }
    return text;
}

// The line's time, client and category, appended to head.
void line_head(std::string& head, int level) {
    head += line_stamp(time(nullptr));
    head += " [";
    char id[16];
    head.append(id, std::to_chars(id, id + sizeof id, thread_clientid_or_zero()).ptr);
    head += "] ";
    int rest = level;
    if (rest & QLOG_DEBUG) { head += "debug: "; rest &= ~QLOG_DEBUG; }
    if (rest & QLOG_ERROR) { head += "error: "; rest &= ~QLOG_ERROR; }
    if (rest & QLOG_WARNING) { head += "warn: "; rest &= ~QLOG_WARNING; }
    head += category_prefix(rest);
}

int open_log(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// A full disk or quota: rotating the file makes no room, and with -j 0 it
// would delete the records the disk still holds.
bool no_room_error(int err) { return err == ENOSPC || err == EDQUOT; }

void log_line(int level, std::string_view text, bool echo);

// Says that a log file cannot be written, or can again: the records an
// audit would miss. On standard error (the system log once a daemon has let
// go of it); an access log's report also goes into the activity log. Lock
// order: an access log's mutex, then the activity log's, never the reverse.
void report_state(const LogFile& log, const std::string& text) {
    const std::string line = std::string(log.name) + " " + *log.path + ": " + text;
    if (daemonize)
        syslog(LOG_DAEMON | LOG_ERR, "%s", line.c_str());
    else
        fprintf(stderr, "quillrook: %s\n", line.c_str());
    if (&log != &activity_log) log_line(QLOG_ERROR, line, false);
}

// Takes the last `bytes` written back out of an appended file.
bool take_back(int fd, size_t bytes) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(bytes) &&
           ftruncate(fd, st.st_size - static_cast<off_t>(bytes)) == 0;
}

// Writes the gathered records; records the disk does not take are dropped
// rather than let the buffer grow without bound. Returns 0 or the error of
// the failed write. The caller holds the file's mutex.
int flush_locked(LogFile& log) {
    if (log.pending.empty() || *log.fd < 0) return 0;
    size_t done = 0;
    int err = 0;
    // A full disk is tried again once it has room for a buffer: a short
    // record that fits where a longer one did not is no recovery.
    if (no_room_error(log.error) && filesystem_room(*log.fd) < LOG_BUFFER_BYTES) err = log.error;
    while (!err && done < log.pending.size()) {
        const ssize_t n = write(*log.fd, log.pending.data() + done, log.pending.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    size_t whole = log.ends.size();
    std::string torn;  // the rest of a record that stays cut short
    if (err) {
        whole = static_cast<size_t>(std::upper_bound(log.ends.begin(), log.ends.end(), done) - log.ends.begin());
        const size_t kept = whole ? log.ends[whole - 1] : 0;
        if (kept < done && !take_back(*log.fd, done - kept)) {
            // The file cannot be cut (append-only): the record is finished
            // by the next write instead.
            torn = log.pending.substr(done, log.ends[whole] - done);
            log.size += static_cast<long>(done - kept);
            ++whole;
        }
        log.size += static_cast<long>(kept);
    } else {
        log.size += static_cast<long>(done);
    }
    const uint64_t lost = log.ends.size() - whole;
    log.pending = std::move(torn);
    log.ends.assign(log.pending.empty() ? 0 : 1, log.pending.size());
    if (err) {
        log.dropped += lost;
        if (!log.error)
            report_state(log, std::string("write failed (") + strerror(err) +
                                  "); records are dropped until it can be written again");
    } else if (log.error) {
        report_state(log, "written again; " + std::to_string(log.dropped) + " records dropped");
        log.dropped = 0;
    }
    log.error = err;
    return err;
}

// Closes a log file and deals with it as PROCESS_OLD_LOGS says.
// The caller holds the file's mutex.
void rotate_locked(LogFile& log, const std::string& path) {
    if (*log.fd < 0) return;
    flush_locked(log);
    log.pending.clear();  // a record the old file could not finish
    log.ends.clear();
    fsync(*log.fd);
    log.size = 0;
    bool moved;
    if (PROCESS_OLD_LOGS == 0) {
        moved = unlink(path.c_str()) == 0 || errno == ENOENT;
    } else {
        std::string renamed = time_stamped_rename(path);
        moved = !renamed.empty();
        if (PROCESS_OLD_LOGS == 1 && moved) add_to_ziplist(renamed);
    }
    // A file opened before privileges were dropped may lie in a directory
    // the account cannot change: it is kept open (emptied where the old
    // file would have been deleted) rather than lost.
    if (!moved && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        if (PROCESS_OLD_LOGS == 0 && ftruncate(*log.fd, 0) != 0) {}
        return;
    }
    close(*log.fd);
    *log.fd = -1;
}

// Gathers one whole record; writes out what is gathered when the buffer is
// full or the logs are written through, and rotates on a failed write
// (unless the disk is full) or at the size limit. The caller holds the
// file's mutex.
void write_record(LogFile& log, const std::string& path, std::string_view text) {
    log.pending += text;
    log.ends.push_back(log.pending.size());
    if (log_flush_seconds > 0 && log.pending.size() < LOG_BUFFER_BYTES) return;
    const int err = flush_locked(log);
    if ((err && !no_room_error(err)) || (LOG_SIZE_LIMIT > 0 && log.size >= LOG_SIZE_LIMIT)) rotate_locked(log, path);
}

std::string format_time(const char* fmt, time_t t) {
    char buf[64];
    struct tm tm;
    localtime_r(&t, &tm);
    return std::string(buf, strftime(buf, sizeof buf, fmt, &tm));
}

// The formatted message, in `small` when it fits (most do), else in
// `large`.
std::string_view vformat(std::span<char, 1024> small, std::string& large, const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small.data(), small.size(), fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < small.size()) return {small.data(), static_cast<size_t>(n)};
    large.assign(std::min<size_t>(n, MAX_LOG_LINE), '\0');
    vsnprintf(large.data(), large.size() + 1, fmt, ap);
    return large;
}

}  // namespace

namespace {
// Length (2 to 4) of the well-formed UTF-8 sequence starting at i; 0 when
// there is none.
size_t utf8_length(std::string_view value, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(value[i]);
    const size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                   : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > value.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(value[i + k]) & 0xc0) != 0x80) return 0;
    return n;
}

// Whether none of eight bytes needs a look of its own: all printable
// ASCII, and neither '"' nor '\\' when quoted. Most of a log line passes
// eight bytes at a time.
bool block_plain(uint64_t w, bool quoted) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    if (w & highs) return false;                                    // 0x80 and above
    if (((w - ones * 0x20) & ~w & highs) != 0) return false;        // below 0x20
    if (has_zero(w ^ (ones * 0x7f))) return false;                  // DEL
    return !quoted || (!has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\')));
}

// The end of the run of plain eight-byte blocks from i.
size_t plain_blocks_end(std::string_view value, size_t i, bool quoted) {
    for (uint64_t w; i + 8 <= value.size(); i += 8) {
        memcpy(&w, value.data() + i, 8);
        if (!block_plain(w, quoted)) break;
    }
    return i;
}

// Control characters as \xHH, the 8-bit ones (0x80-0x9f, alone or UTF-8
// encoded) too, since terminals act on them as on the 7-bit ones; in quoted
// fields also '"' and '\'. Other UTF-8 text and runs of plain bytes are
// appended whole.
void append_escaped(std::string& out, std::string_view value, bool quoted) {
    static const char hex[] = "0123456789abcdef";
    size_t plain = 0;
    auto escape = [&](size_t i, size_t n) {
        out.append(value.substr(plain, i - plain));
        for (size_t k = i; k < i + n; ++k) {
            const unsigned char c = static_cast<unsigned char>(value[k]);
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.append(esc, 4);
        }
        plain = i + n;
    };
    for (size_t i = 0; i < value.size(); ++i) {
        i = plain_blocks_end(value, i, quoted);
        if (i == value.size()) break;
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && !(quoted && (c == '"' || c == '\\'))) continue;
        if (c >= 0xa0) {
            const size_t n = utf8_length(value, i);
            const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(value[i + 1]) < 0xa0;
            if (c1) {
                escape(i, 2);
                ++i;
            } else if (n > 0) {
                i += n - 1;
            }
            continue;
        }
        escape(i, 1);
    }
    out.append(value.substr(plain));
}
}  // namespace

std::string log_escape(std::string_view value, bool quoted) {
    std::string out;
    out.reserve(value.size());
    append_escaped(out, value, quoted);
    return out;
}

void putlog(int level, const char* fmt, ...) {
    if (!log_wanted(level)) return;

    va_list ap;
    va_start(ap, fmt);
    char small[1024];
    std::string large;
    std::string_view text = vformat(small, large, fmt, ap);
    va_end(ap);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    log_line(level, text, true);
}

namespace {

// One line of the activity log: to standard output in the foreground (with
// echo), the file and the in-memory buffer.
void log_line(int level, std::string_view text, bool echo) {
    // One string from the start: it is moved into the in-memory buffer.
    std::string line;
    line.reserve(64 + text.size());
    line_head(line, level);
    append_escaped(line, text, false);
    if (line.size() > MAX_LOG_LINE) line.resize(MAX_LOG_LINE);
    line += '\n';

    const bool selected = level == 0 || (level & loglevel);
    if (!daemonize && selected && echo) fwrite(line.data(), 1, line.size(), stdout);
    if (!logfile.empty() && selected) {
        std::lock_guard guard(activity_log.mutex);
        if (logfd >= 0 || (logfd = open_log(logfile)) >= 0) write_record(activity_log, logfile, line);
    }
    if (!(level & QLOG_DEBUG) && global && global->log_buffer)
        logbuffer_add(global->log_buffer, std::move(line));
}

}  // namespace

// ---- in-memory buffer ----

LOGBUFFER* logbuffer_new() { return new LOGBUFFER(); }

// Every worker adds a line per request: the copy is made and the dropped
// line freed outside the lock, which is held only to relink list nodes.
void logbuffer_add(LOGBUFFER* buffer, std::string line) {
    std::list<std::string> fresh, dropped;
    fresh.emplace_front(std::move(line));
    pthread_rwlock_wrlock(&buffer->lock);
    if (buffer->capacity > 0) {
        buffer->lines.splice(buffer->lines.begin(), fresh);
        if (buffer->count >= buffer->capacity)
            dropped.splice(dropped.begin(), buffer->lines, std::prev(buffer->lines.end()));
        else
            buffer->count++;
    }
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_resize(LOGBUFFER* buffer, int capacity) {
    if (capacity < 0) return;
    pthread_rwlock_wrlock(&buffer->lock);
    while (buffer->count > capacity) {
        buffer->lines.pop_back();
        buffer->count--;
    }
    buffer->capacity = capacity;
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_clear(LOGBUFFER* buffer) {
    pthread_rwlock_wrlock(&buffer->lock);
    buffer->lines.clear();
    buffer->count = 0;
    pthread_rwlock_unlock(&buffer->lock);
}

// ---- access records ----

namespace {
const char* const cache_codes[] = {
    "UNSPECIFIED", "TCP_HIT", "TCP_MISS", "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",
    "UDP_HIT", "UDP_MISS", "UDP_HIT_OBJ", "UDP_DENIED", "UDP_INVALID", "DNS_FAILED",
    "TCP_CONNECTION_FAILED"};
const char* const peer_codes[] = {
    "NONE", "DIRECT", "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS", "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT", "SIBLING_HIT", "NO_DIRECT_FAIL", "NO_PARENT_DIRECT", "PARENT_HIT",
    "SINGLE_PARENT", "SOURCE_FASTEST", "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT", "SSL_PARENT_MISS", "DEFAULT_PARENT", "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS", "CLOEST_DIRECT", "CARP"};

long elapsed_ms(const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_usec - a.tv_usec) / 1000L;
}

// Access-log records are built by appending: formatting them with printf
// cost more than the rest of a proxied request's bookkeeping.
template <class T>
void append_number(std::string& out, T value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// Seconds and milliseconds as "%lu.%.3lu".
void append_stamp(std::string& out, const timeval& tv) {
    append_number(out, static_cast<unsigned long>(tv.tv_sec));
    const unsigned ms = static_cast<unsigned>(tv.tv_usec / 1000);
    const char digits[4] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    out.append(digits, 4);
}

// "[%d/%b/%Y:%H:%M:%S]", formatted once per second and thread.
const std::string& apache_date(time_t t) {
    thread_local time_t shown = -1;
    thread_local std::string text;
    if (t != shown) {
        text = format_time("[%d/%b/%Y:%H:%M:%S]", t);
        shown = t;
    }
    return text;
}

// Opens an access log unless it is open, writing the legend into a new
// file. The caller holds the file's mutex.
bool open_access_locked(LogFile& log, const std::string& path, const char* legend, const char* caller) {
    if (*log.fd >= 0) return true;
    *log.fd = open_log(path);
    if (*log.fd < 0) {
        if (log.fd == &slogfd)
            putlog(QLOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", errno, strerror(errno),
                   caller, path.c_str());
        else
            putlog(QLOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", errno, strerror(errno),
                   caller, path.c_str());
        return false;
    }
    struct stat st;
    log.size = fstat(*log.fd, &st) == 0 ? st.st_size : 0;
    if (log.size == 0 && *legend) {
        // Written like a record, so that a file never starts with a part
        // of it; without its legend the file is opened again next time.
        log.pending.insert(0, legend);
        for (size_t& end : log.ends) end += strlen(legend);
        log.ends.insert(log.ends.begin(), strlen(legend));
        if (flush_locked(log) != 0) {
            close(*log.fd);
            *log.fd = -1;
            return false;
        }
    }
    return true;
}

// Appends a record to an access log, writing the legend into a new file.
void write_access(LogFile& log, const std::string& path, const char* legend,
                  const std::string& record, const char* caller) {
    std::lock_guard guard(log.mutex);
    if (!open_access_locked(log, path, legend, caller)) {
        if (log.error) ++log.dropped;
        return;
    }
    write_record(log, path, record);
}
}  // namespace

LogEntry::LogEntry() { Reset(); }

void LogEntry::Reset() {
    cachecode_ = 0;
    peercode_ = 0;
    aborted_ = false;
    gettimeofday(&start, nullptr);
    end = start;
    status = 0;
    size = 0;
    method = url = user = peer = mime = "-";
    user_agent = referer = "-";
    filter = reason = profiles = "-";
}

void LogEntry::answered_by_proxy(int cachecode, int status_code) {
    cachecode_ = cachecode;
    peercode_ = PC_DIRECT;
    peer = "quillrook";
    status = status_code;
}

void LogEntry::refused(int status_code, std::string_view filter_name, std::string_view why) {
    answered_by_proxy(CC_TCP_DENIED, status_code);
    filter = filter_name;
    reason = why;
}

// Only a body relayed from the origin or the cache is marked: an answer the
// proxy made itself (an error page) went out whole.
bool LogEntry::aborted() const {
    return aborted_ && cachecode_ >= CC_TCP_HIT && cachecode_ <= CC_TCP_IMS_MISS && peer != "quillrook";
}

const char* LogEntry::cachecode() const {
    return cachecode_ >= 0 && cachecode_ <= CC_TCP_CONNECTION_FAILED ? cache_codes[cachecode_]
                                                                     : "UNSPECIFIED";
}

const char* LogEntry::peercode() const {
    return peercode_ >= 0 && peercode_ <= PC_CARP ? peer_codes[peercode_] : "NONE";
}

std::string LogEntry::Build() {
    gettimeofday(&end, nullptr);
    std::string out;
    out.reserve(160 + url.size());
    out += '\n';
    append_stamp(out, start);
    out += ' ';
    append_number(out, elapsed_ms(start, end));
    out += ' ';
    append_escaped(out, client, false);
    out += ' ';
    out += cachecode();
    if (aborted()) out += "_ABORTED";
    out += '/';
    append_number(out, status);
    out += ' ';
    append_number(out, static_cast<unsigned long long>(size));
    for (const std::string* field : {&method, &url, &user}) {
        out += ' ';
        append_escaped(out, *field, false);
    }
    out += ' ';
    out += peercode();
    out += '/';
    append_escaped(out, peer, false);
    out += ' ';
    append_escaped(out, mime, false);
    return out;
}

std::string LogEntry::apache_Build() {
    gettimeofday(&end, nullptr);
    std::string out;
    out.reserve(320 + url.size() + user_agent.size() + referer.size());
    auto quoted = [&out](const std::string& s) { append_escaped(out, s, true); };
    out += "\n\"";
    append_stamp(out, start);
    out += '-';
    append_number(out, client_id);
    out += '-';
    quoted(interface);
    out += '-';
    quoted(port);
    out += "\" ";
    append_number(out, elapsed_ms(start, end));
    out += ' ';
    quoted(client);
    out += " \"";
    quoted(user);
    out += "\" \"";
    append_number(out, client_id);
    out += "\" ";
    out += apache_date(end.tv_sec);
    out += " \"";
    quoted(method);
    out += ' ';
    quoted(url);
    out += "\" ";
    append_number(out, status);
    out += ' ';
    append_number(out, static_cast<unsigned long long>(size));
    out += " \"";
    quoted(referer);
    out += "\" \"";
    quoted(user_agent);
    out += "\" ";
    quoted(mime);
    out += " \"";
    quoted(filter);
    out += ' ';
    quoted(reason);
    out += "\" \"";
    quoted(profiles);
    out += "\" \"";
    quoted(interface);
    out += ':';
    quoted(port);
    out += '"';
    return out;
}

void LogEntry::Write() {
    if (status == 0 || slogfile.empty()) return;
    const bool squid = access_log_format == AccessLogFormat::squid;
    write_access(access_log, slogfile, squid ? "" : access_legend, squid ? squid_record(*this) : Build(), "Write");
}

void LogEntry::apache_Write() {
    if (status == 0 || elogfile.empty()) return;
    write_access(extended_log, elogfile, apache_legend, apache_Build(), "apache_Write");
}

// ---- rotation and compression ----

void logs_open() {
    if (!logfile.empty()) {
        std::lock_guard guard(activity_log.mutex);
        if (logfd < 0) logfd = open_log(logfile);
    }
    if (!slogfile.empty()) {
        std::lock_guard guard(access_log.mutex);
        open_access_locked(access_log, slogfile,
                           access_log_format == AccessLogFormat::squid ? "" : access_legend, "logs_open");
    }
    if (!elogfile.empty()) {
        std::lock_guard guard(extended_log.mutex);
        open_access_locked(extended_log, elogfile, apache_legend, "logs_open");
    }
}

void logrotate() {
    struct Target { LogFile& log; const std::string& path; };
    for (Target t : {Target{activity_log, logfile}, Target{access_log, slogfile},
                     Target{extended_log, elogfile}}) {
        std::lock_guard guard(t.log.mutex);
        rotate_locked(t.log, t.path);
    }
}

std::string time_stamped_rename(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dir.empty()) dir = "/";
    std::string stamp = format_time("%Y%m%d%H%M%S", time(nullptr));
    // Two rotations within one second must not overwrite each other's file.
    for (int n = 0; n < 1000; ++n) {
        std::string target = dir + "/" + stamp + (n ? "." + std::to_string(n) : "") + "-" + name;
        if (target.size() > 255) target.resize(255);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST) return {};
    }
    return {};
}

int add_to_ziplist(const std::string& name) {
    std::lock_guard guard(ziplist_lock);
    zip_list.push_back(name);
    return static_cast<int>(zip_list.size());
}

namespace {
// Copies one file into name.gz; true when the copy is complete.
bool gzip_file(const std::string& name) {
    FILE* in = fopen(name.c_str(), "rb");
    if (!in) {
        printf("fopen failed to get infile[%s] pointer", name.c_str());
        return false;
    }
    std::string gzname = name + ".gz";
    gzFile out = gzopen(gzname.c_str(), "wb");
    if (!out) {
        printf("fopen failed to get outfile[%s] pointer", gzname.c_str());
        fclose(in);
        return false;
    }
    putlog(QLOG_DEBUG, "compressing: log file %s", name.c_str());
    char block[256];
    size_t n;
    bool ok = true;
    while ((n = fread(block, 1, sizeof block, in)) > 0) {
        if (gzwrite(out, block, static_cast<unsigned>(n)) != static_cast<int>(n)) { ok = false; break; }
    }
    if (ferror(in)) ok = false;
    fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    putlog(QLOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
    if (ok) unlink(name.c_str());
    return ok;
}
}  // namespace

namespace {
std::atomic<bool> zip_running{false};

void* zip_thread(void*) {
    zip_files_round();
    zip_running = false;
    return nullptr;
}
}  // namespace

// The timer callback: compression may take a while, so it runs on a thread
// of its own and never holds up the other timers.
void zip_files(void*) {
    if (zip_running.exchange(true)) return;
    if (thread_create_internal(zip_thread, nullptr) < 0) zip_running = false;
}

void zip_files_round() {
    std::string name;
    {
        std::lock_guard guard(ziplist_lock);
        if (zip_list.empty()) return;
        name = zip_list.front();
    }
    if (!gzip_file(name)) return;  // stays queued for the next round
    std::lock_guard guard(ziplist_lock);
    auto it = std::find(zip_list.begin(), zip_list.end(), name);
    if (it != zip_list.end()) zip_list.erase(it);
}

void log_flush() {
    for (LogFile* log : {&activity_log, &access_log, &extended_log}) {
        std::lock_guard guard(log->mutex);
        flush_locked(*log);
    }
}

void log_flush_timer(void*) { log_flush(); }

void log_flush_in_crash() {
    // No lock: the crashed thread may hold one. A record being appended
    // at this moment may come out torn; the others are saved.
    for (LogFile* log : {&activity_log, &access_log, &extended_log})
        if (*log->fd >= 0 && !log->pending.empty())
            if (write(*log->fd, log->pending.data(), log->pending.size()) < 0) {}
}

void log_close_all() {
    for (LogFile* log : {&activity_log, &access_log, &extended_log}) {
        std::lock_guard guard(log->mutex);
        flush_locked(*log);
        log->pending.clear();
        log->ends.clear();
        if (*log->fd >= 0) close(*log->fd);
        *log->fd = -1;
        log->size = 0;
    }
}

// ---- feed file ----

namespace {
// The host of the URL field (the seventh) of a native access-log line.
bool feed_host(std::string_view line, std::string& host) {
    size_t pos = 0;
    for (int field = 0; field < 6; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) return false;
        pos = line.find(' ', pos);
        if (pos == std::string_view::npos) return false;
    }
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return false;
    std::string_view url = line.substr(pos);
    url = url.substr(0, url.find(' '));
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep > 15) return false;
    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of(":/");
    std::string_view h = rest.substr(0, end);
    if (h.empty() || h.size() > 1023) return false;
    host.assign(h);
    return true;
}
}  // namespace

void create_feedlog() {
    if (slogfile.empty() || cpfeed.empty()) return;
    std::ifstream in(slogfile);
    if (!in) return;
    int out = open(cpfeed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) return;
    std::string line, host, feed;
    int hosts = 0;
    while (hosts < 10001 && std::getline(in, line)) {
        if (line.size() > 4095) line.resize(4095);
        if (!feed_host(line, host)) continue;
        feed += "\n" + host;
        ++hosts;
    }
    if (write(out, feed.data(), feed.size()) < 0) { /* nothing else to do */ }
    fsync(out);
    close(out);
}
