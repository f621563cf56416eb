// The shared toolkit (see misc.h).
#include "misc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "globals.h"
#include "log.h"
#include "log_throttle.h"

namespace {

// stat follows symbolic links, so a link to a directory counts as one; any stat failure, including
// a missing path, gives false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A lone "/" is kept so the root stays the root: "/srv//" becomes "/srv" and "/" stays "/".
std::string without_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Where a process started outside an installation keeps its state: the
// XDG state directory when the environment names one, the system's state
// directory for root and whoever may enter it, else the account's own.
std::string state_dir_outside_installation() {
    // Only an absolute value is used; an empty or relative XDG_STATE_HOME falls through to the
    // later choices.
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return without_trailing_slashes(xdg) + "/quillrook";
    if (geteuid() == 0) return "/var/lib/quillrook";
    // An account that may enter the system's one (the daemon's own, a tool
    // run as it) shares it; an account without a home has no other.
    if (access("/var/lib/quillrook", X_OK) == 0) return "/var/lib/quillrook";
    // HOME must be absolute and name an existing directory; otherwise the system path below is
    // returned even though it could not be entered.
    const char* home = getenv("HOME");
    if (home && home[0] == '/' && is_directory(home)) return without_trailing_slashes(home) + "/.local/state/quillrook";
    return "/var/lib/quillrook";
}

}  // namespace

// Computed once, on the first call, and cached in a function-local static, so later changes to the
// environment have no effect. The order is: a non-empty QUILLROOK_HOME, then QR_INSTALL_DIR if it
// is a directory, else the per-user or system state directory.
const std::string& install_dir() {
    static const std::string dir = [] {
        const char* home = getenv("QUILLROOK_HOME");
        if (home && *home) return without_trailing_slashes(home);
        if (is_directory(QR_INSTALL_DIR)) return without_trailing_slashes(QR_INSTALL_DIR);
        return state_dir_outside_installation();
    }();
    return dir;
}

// ---- time -------------------------------------------------------------

long long timeval_diff_us(const struct timeval& a, const struct timeval& b) {
    // Gives b minus a, positive when b is later. The seconds are widened before the multiply so a
    // 32-bit time_t cannot overflow: a={5,900000}, b={7,100000} gives 2*1000000 - 800000 =
    // 1200000.
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
}

long long timeval_diff_ms(const struct timeval& a, const struct timeval& b) {
    // The division truncates toward zero, so -1500 us becomes -1 ms, not -2.
    return timeval_diff_us(a, b) / 1000;
}

// Orders by seconds, then microseconds, giving -1, 0 or 1 like strcmp.
int timeval_cmp(const struct timeval& a, const struct timeval& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

time_t utc_time(time_t* out) {
    // The shift by gmtoffset from globals is applied before the value is both stored through out
    // and returned, so the two always agree.
    time_t now = time(nullptr) + gmtoffset;
    if (out != nullptr) *out = now;
    return now;
}

// Undoes the shift that utc_time applies: mktime's result minus gmtoffset.
time_t local_mktime(struct tm* tm) { return mktime(tm) - gmtoffset; }

// Formats the value as a duration H:M:S plus hundredths; hours are not wrapped at 24, so 90061 s
// and 500000 us gives "25:01:01.50".
std::string timeval_to_string(const struct timeval& tv) {
    long secs = tv.tv_sec;
    char text[64];
    snprintf(text, sizeof text, "%.2ld:%.2ld:%.2ld.%.2ld", secs / 3600, (secs / 60) % 60, secs % 60,
             static_cast<long>(tv.tv_usec / 10000));
    return text;
}

// The month number is 1-based here, so 1 gives January; any value outside 1..12 gives "Invalid".
const char* month_name(int month) {
    static const char* const names[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
    return month >= 1 && month <= 12 ? names[month - 1] : "Invalid";
}

// The weekday number is 1-based here, with 1 as Sunday; any value outside 1..7 gives "Invalid".
const char* weekday_name(int weekday) {
    static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    return weekday >= 1 && weekday <= 7 ? names[weekday - 1] : "Invalid";
}

namespace {

// Pairs a bound component, held by reference to the caller's tm_partial, with the matching field
// of the current time.
struct Pair {
    const tm_partial::Component& bound;
    int now;
};

// Lexicographic test of one end: the first set component that differs
// decides; all equal satisfies the bound.
bool bound_holds(std::initializer_list<Pair> pairs, bool lower) {
    for (const Pair& p : pairs) {
        if (!p.bound.set || p.now == p.bound.value) continue;
        // Example: a lower bound with month 3 and day 15 set, and a time in month 3 on day 20: the
        // months are equal, so the day decides, and 20 > 15 holds.
        return lower ? p.now > p.bound.value : p.now < p.bound.value;
    }
    return true;
}

// Whether a window's start lies after its end in the given components,
// compared in order: such a window wraps (22 to 6 o'clock is the night).
bool wraps(std::initializer_list<std::pair<const tm_partial::Component&, const tm_partial::Component&>> ends) {
    // Example: hour 22 to hour 6 wraps because 22 > 6; 8:30 to 8:10 has equal hours, so the
    // minutes decide (30 > 10) and it wraps too.
    for (const auto& [from, to] : ends) {
        if (!from.set || !to.set || from.value == to.value) continue;
        return from.value > to.value;
    }
    return false;
}

// One component tested as its own range, and an unset end is open. For 10 to 2, which wraps, 11
// passes the lower end and is inside, while 5 passes neither end and is outside.
bool within(const tm_partial::Component& from, const tm_partial::Component& to, int now) {
    const bool lower = !from.set || now >= from.value;
    const bool upper = !to.set || now <= to.value;
    return wraps({{from, to}}) ? lower || upper : lower && upper;
}

// Time of day against one end: hours first, minutes only on equal hours (or
// alone when the hour is unset).
bool time_of_day_holds(const tm_partial& end, const struct tm& now, bool lower) {
    // beyond(n, b) is true when now lies outside this end: before a start (lower) or after an end
    // (upper).
    auto beyond = [lower](int n, int b) { return lower ? n < b : n > b; };
    if (end.hour.set) {
        // When the hours differ the hour alone decides: with a start of 9:30, a time of 10:05
        // holds because 10 is not before 9.
        if (now.tm_hour != end.hour.value) return !beyond(now.tm_hour, end.hour.value);
        return !(end.minute.set && beyond(now.tm_min, end.minute.value));
    }
    // With no hour set, the minutes apply within every hour: a start at minute 15 holds for
    // minutes 15 to 59 of each hour.
    return !(end.minute.set && beyond(now.tm_min, end.minute.value));
}

}  // namespace

// Treats from and to as points ordered by year, month, day, weekday, hour, minute, and tests now
// against each end; a time equal to an end is inside. The values are compared directly with struct
// tm fields, so the bounds must use the same scales (tm_year, the 0-based tm_mon, tm_wday).
bool in_absolutetimerange(const struct tm& now, const tm_partial& from, const tm_partial& to) {
    const bool lower = bound_holds({{from.year, now.tm_year}, {from.month, now.tm_mon},
                                    {from.day, now.tm_mday}, {from.weekday, now.tm_wday},
                                    {from.hour, now.tm_hour}, {from.minute, now.tm_min}},
                                   true);
    const bool upper = bound_holds({{to.year, now.tm_year}, {to.month, now.tm_mon}, {to.day, now.tm_mday},
                                    {to.weekday, now.tm_wday}, {to.hour, now.tm_hour}, {to.minute, now.tm_min}},
                                   false);
    // Years do not recur: a window that spans years never wraps.
    const bool same_year = !from.year.set || !to.year.set || from.year.value == to.year.value;
    // For a wrapping window, now is inside when it is past the start or before the end. With 22:00
    // to 06:00 and no date, 23:00 is inside through the lower test and 12:00 is outside.
    if (same_year && wraps({{from.month, to.month}, {from.day, to.day}, {from.weekday, to.weekday},
                            {from.hour, to.hour}, {from.minute, to.minute}}))
        return lower || upper;
    return lower && upper;
}

// Unlike in_absolutetimerange, each date component is its own range and must hold alone. So June 1
// to August 10 matches only days 1 to 10 of June, July and August. Only the time of day is then
// tested as one combined value.
bool in_alltimerange(const struct tm& now, const tm_partial& from, const tm_partial& to) {
    if (!within(from.year, to.year, now.tm_year) || !within(from.month, to.month, now.tm_mon) ||
        !within(from.day, to.day, now.tm_mday) || !within(from.weekday, to.weekday, now.tm_wday))
        return false;
    const bool lower = time_of_day_holds(from, now, true);
    const bool upper = time_of_day_holds(to, now, false);
    // The wrap is judged on hour and minute only, since the date components were already settled
    // above.
    return wraps({{from.hour, to.hour}, {from.minute, to.minute}}) ? lower || upper : lower && upper;
}

// ---- system-call wrappers ----------------------------------------------

namespace {
// Atomic, so a handler set by one thread is seen by any thread that reaches fd_failure; null means
// none is called.
std::atomic<FdFailureHandler> fd_failure_handler{nullptr};

// ENFILE means the system-wide file table is full and EMFILE means this process's limit was
// reached; only s_accept retries on both.
bool descriptors_exhausted(int err) { return err == ENFILE || err == EMFILE; }
}  // namespace

void set_fd_failure_handler(FdFailureHandler handler) { fd_failure_handler = handler; }

// Said at most once per interval, with how often it happened meanwhile:
// under a shortage every opening fails, and a line each would flood the log.
void fd_failure() {
    // Static, so the interval is shared by every caller in the process; the count left in more
    // chooses which of the two messages is written.
    static LogThrottle throttle(std::chrono::seconds(10));
    unsigned long more = 0;
    if (throttle.due(more)) {
        if (more == 0)
            putlog(QLOG_ERROR | QLOG_NETWORK, "failure opening file descriptor, attempting to free resources");
        else
            putlog(QLOG_ERROR | QLOG_NETWORK,
                   "failure opening file descriptor, attempting to free resources (%lu more since the last report)",
                   more);
    }
    // The handler runs on every failure, including those whose log line was held back, so
    // resources are freed each time.
    if (FdFailureHandler handler = fd_failure_handler.load()) handler();
}

int s_socket(int domain, int type, int protocol) {
    int fd = socket(domain, type, protocol);
    // Exactly one retry, after fd_failure has had its chance to free descriptors, and only for
    // ENFILE; other errors, EMFILE among them, go straight to the log.
    if (fd == -1 && errno == ENFILE) {
        fd_failure();
        fd = socket(domain, type, protocol);
    }
    if (fd == -1) {
        // errno is saved before putlog and strerror can change it, then restored so the caller
        // sees the error of the failed call.
        int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
               "s_socket", err, strerror(err));
        errno = err;
    }
    return fd;
}

int s_open(const char* path, int flags, mode_t mode) {
    int fd = open(path, flags, mode);
    // Same single retry on ENFILE as s_socket; the path is included in the log line.
    if (fd == -1 && errno == ENFILE) {
        fd_failure();
        fd = open(path, flags, mode);
    }
    if (fd == -1) {
        int err = errno;
        putlog(QLOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", err,
               strerror(err), path);
        errno = err;
    }
    return fd;
}

int s_open64(const char* path, int flags, mode_t mode) {
    // O_LARGEFILE is added on both the first attempt and the retry.
    int fd = open(path, flags | O_LARGEFILE, mode);
    if (fd == -1 && errno == ENFILE) {
        fd_failure();
        fd = open(path, flags | O_LARGEFILE, mode);
    }
    if (fd == -1) {
        int err = errno;
        putlog(QLOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", err,
               strerror(err), "s_open64", path);
        errno = err;
    }
    return fd;
}

FILE* s_fopen(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    // Same single ENFILE retry; the log line carries the error but not the path.
    if (f == nullptr && errno == ENFILE) {
        fd_failure();
        f = fopen(path, mode);
    }
    if (f == nullptr) {
        int err = errno;
        putlog(QLOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", err, strerror(err),
               "s_fopen");
        errno = err;
    }
    return f;
}

DIR* s_opendir(const char* path) {
    DIR* d = opendir(path);
    // Same single ENFILE retry as the other wrappers.
    if (d == nullptr && errno == ENFILE) {
        fd_failure();
        d = opendir(path);
    }
    if (d == nullptr) {
        int err = errno;
        putlog(QLOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", err,
               strerror(err), "s_opendir");
        errno = err;
    }
    return d;
}

int s_accept(int fd, struct sockaddr* addr, socklen_t* len) {
    // accept overwrites *len with the size of the peer address, so the caller's buffer size is
    // saved and put back before the retry.
    socklen_t given = len != nullptr ? *len : 0;
    int client = accept(fd, addr, len);
    // Unlike the other wrappers, this also retries when the per-process limit (EMFILE) is reached.
    if (client == -1 && descriptors_exhausted(errno)) {
        fd_failure();
        if (len != nullptr) *len = given;
        client = accept(fd, addr, len);
    }
    // ENOTSOCK is returned without a log line, with errno left as accept set it.
    if (client == -1 && errno != ENOTSOCK) {
        int err = errno;
        putlog(QLOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err,
               strerror(err), "s_accept");
        errno = err;
    }
    return client;
}

// Maps an errno number to "SYMBOL: description" by a linear search of the table; the strings are
// static and live for the whole program.
const char* wsa_strerror(int err) {
    struct Entry {
        int number;
        const char* text;
    };
// E joins the symbol and the description into one literal at compile time: E(2, "ENOENT", "No such
// file or directory") yields "ENOENT: No such file or directory".
#define E(n, sym, desc) {n, sym ": " desc}
    static const Entry table[] = {
        E(1, "EPERM", "Operation not permitted"),
        E(2, "ENOENT", "No such file or directory"),
        E(3, "ESRCH", "No such process"),
        E(4, "EINTR", "Interrupted function call ."),
        E(5, "EIO", "Input/output error"),
        E(6, "ENXIO", "No such device or address"),
        E(7, "E2BIG", "Argument list too long"),
        E(8, "ENOEXEC", "Exec format error"),
        E(9, "EBADF", "Bad file descriptor"),
        E(10, "ECHILD", "No child processes"),
        E(11, "EAGAIN", "Resource temporarily unavailable"),
        E(12, "ENOMEM", "Cannot allocate memory"),
        E(13, "EACCES", "Permission denied"),
        E(14, "EFAULT", "Bad address"),
        E(15, "ENOTBLK", "Block device required"),
        E(16, "EBUSY", "Device or resource busy"),
        E(17, "EEXIST", "File exists"),
        E(18, "EXDEV", "Invalid cross-device link"),
        E(19, "ENODEV", "No such device"),
        E(20, "ENOTDIR", "Not a directory"),
        E(21, "EISDIR", "Is a directory"),
        E(22, "EINVAL", "Invalid argument"),
        E(23, "ENFILE", "Too many open files in system"),
        E(24, "EMFILE", "Too many open files"),
        E(25, "ENOTTY", "Inappropriate ioctl for device"),
        E(26, "ETXTBSY", "Text file busy"),
        E(27, "EFBIG", "File too large"),
        E(28, "ENOSPC", "No space left on device"),
        E(29, "ESPIPE", "Illegal seek"),
        E(30, "EROFS", "Read-only file system"),
        E(31, "EMLINK", "Too many links"),
        E(32, "EPIPE", "Broken pipe"),
        E(33, "EDOM", "Numerical argument out of domain"),
        E(34, "ERANGE", "Numerical result out of range"),
        E(35, "EDEADLOCK", "Resource deadlock avoided"),
        E(36, "ENAMETOOLONG", "File name too long"),
        E(37, "ENOLCK", "No locks available"),
        E(38, "ENOSYS", "Function not implemented"),
        E(39, "ENOTEMPTY", "Directory not empty"),
        E(40, "ELOOP", "Too many levels of symbolic links"),
        E(42, "ENOMSG", "No message of desired type"),
        E(43, "EIDRM", "Identifier removed"),
        E(44, "ECHRNG", "Channel number out of range"),
        E(45, "EL2NSYNC", "Level 2 not synchronized"),
        E(46, "EL3HLT", "Level 3 halted"),
        E(47, "EL3RST", "Level 3 reset"),
        E(49, "EUNATCH", "Protocol driver not attached"),
        E(51, "EL2HLT", "Level 2 halted"),
        E(52, "EBADE", "Invalid exchange"),
        E(53, "EBADR", "Invalid request descriptor"),
        E(54, "EXFULL", "Exchange full"),
        E(56, "EBADRQC", "Invalid request code"),
        E(57, "EBADSLT", "Invalid slot"),
        E(60, "ENOSTR", "Device not a stream"),
        E(61, "ENODATA", "No data available"),
        E(62, "ETIME", "Timer expired"),
        E(63, "ENOSR", "Out of streams resources"),
        E(64, "ENONET", "Machine is not on the network"),
        E(65, "ENOPKG", "Package not installed"),
        E(66, "EREMOTE", "Object is remote"),
        E(67, "ENOLINK", "Link has been severed"),
        E(70, "ECOMM", "Communication error on send"),
        E(71, "EPROTO", "Protocol error"),
        E(72, "EMULTIHOP", "Multihop attempted"),
        E(74, "EBADMSG", "Bad message"),
        E(75, "EOVERFLOW", "Value too large for defined data type"),
        E(76, "ENOTUNIQ", "Name not unique on network"),
        E(77, "EBADFD", "File descriptor in bad state"),
        E(78, "EREMCHG", "Remote address changed"),
        E(79, "ELIBACC", "Can not access a needed shared library"),
        E(80, "ELIBBAD", "Accessing a corrupted shared library"),
        E(81, "ELIBSCN", ".lib section in a.out corrupted"),
        E(82, "ELIBMAX", "Attempting to link in too many shared libraries"),
        E(83, "ELIBEXEC", "Cannot exec a shared library directly"),
        E(84, "EILSEQ", "Invalid or incomplete multibyte or wide character"),
        E(85, "ERESTART", "Interrupted system call should be restarted"),
        E(86, "ESTRPIPE", "Streams pipe error"),
        E(87, "EUSERS", "Too many users"),
        E(88, "ENOTSOCK", "Socket operation on non-socket"),
        E(89, "EDESTADDRREQ", "Destination address required"),
        E(90, "EMSGSIZE", "Message too long"),
        E(91, "EPROTOTYPE", "Protocol wrong type for socket"),
        E(92, "ENOPROTOOPT", "Protocol not available"),
        E(93, "EPROTONOSUPPORT", "Protocol not supported"),
        E(94, "ESOCKTNOSUPPORT", "Socket type not supported"),
        E(95, "EOPNOTSUPP", "Operation not supported"),
        E(96, "EPFNOSUPPORT", "Protocol family not supported"),
        E(97, "EAFNOSUPPORT", "Address family not supported by protocol"),
        E(98, "EADDRINUSE", "Address already in use"),
        E(99, "EADDRNOTAVAIL", "Cannot assign requested address"),
        E(100, "ENETDOWN", "Network is down"),
        E(101, "ENETUNREACH", "Network is unreachable"),
        E(102, "ENETRESET", "Network dropped connection on reset"),
        E(103, "ECONNABORTED", "Software caused connection abort"),
        E(104, "ECONNRESET", "Connection reset by peer"),
        E(105, "ENOBUFS", "No buffer space available"),
        E(106, "EISCONN", "Transport endpoint is already connected"),
        E(107, "ENOTCONN", "Transport endpoint is not connected"),
        E(108, "ESHUTDOWN", "Cannot send after transport endpoint shutdown"),
        E(110, "ETIMEDOUT", "Connection timed out"),
        E(111, "ECONNREFUSED", "Connection refused"),
        E(112, "EHOSTDOWN", "Host is down"),
        E(113, "EHOSTUNREACH", "No route to host"),
        E(114, "EALREADY", "Operation already in progress"),
        E(115, "EINPROGRESS", "Operation now in progress"),
        E(116, "ESTALE", "Stale file handle"),
        E(117, "EUCLEAN", "Structure needs cleaning"),
        E(120, "EISNAM", "Is a named type file"),
        E(121, "EREMOTEIO", "Remote I/O error"),
        E(122, "EDQUOT", "Disk quota exceeded"),
        E(123, "ENOMEDIUM", "No medium found"),
        E(124, "EMEDIUMTYPE", "Wrong medium type"),
        E(125, "ECANCELED", "Operation canceled"),
        E(126, "ENOKEY", "Required key not available"),
        E(127, "EKEYEXPIRED", "Key has expired"),
        E(128, "EKEYREVOKED", "Key has been revoked"),
        E(129, "EKEYREJECTED", "Key was rejected by service"),
    };
#undef E
    // Zero, meaning no error, gives an empty string.
    if (err == 0) return "";
    for (const Entry& e : table)
        if (e.number == err) return e.text;
    return "OK";
}

// ---- strings -----------------------------------------------------------

void s_strncpy(char* dst, const char* src, size_t n) {
    // n is the full size of dst, terminator included: at most n-1 bytes are copied and dst always
    // ends in a terminator. With n=4 and "hello" the result is "hel"; with n=1 it is ""; with n=0
    // nothing is written.
    if (n == 0) return;
    // strnlen is bounded, so src need not be terminated within the first n-1 bytes.
    size_t len = n < 2 ? 0 : strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void s_strncat(char* dst, const char* src, size_t n) {
    if (n == 0) return;
    // have is capped at n-1, so dst+have stays inside the buffer. With n=8, dst "abc" and src
    // "defgh", 5 bytes remain and "defg" is added, giving "abcdefg".
    size_t have = strnlen(dst, n - 1);
    s_strncpy(dst + have, src, n - have);
}

size_t s_strnlen(const char* s, size_t n) { return strnlen(s, n); }

// A replacement of '\0' means cut: the string is truncated at the first c, so "a/b/c" with '/'
// becomes "a". Otherwise every c is replaced by r.
void s_strip_char(std::string& s, char c, char r) {
    if (r == '\0') {
        size_t pos = s.find(c);
        if (pos != std::string::npos) s.resize(pos);
        return;
    }
    for (char& ch : s)
        if (ch == c) ch = r;
}

size_t s_strcasestr(std::string_view hay, std::string_view needle) {
    // A needle longer than the haystack is rejected early; otherwise each start offset is tried in
    // turn and the first match is returned.
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

void string_tolower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Only spaces and tabs are removed, not newlines; the result is a view into the caller's storage
// and must not outlive it.
std::string_view string_trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Runs of separators collapse and leading or trailing ones are dropped, so no field is empty:
// ",,a,,b," gives {"a", "b"}.
StringArray string_break(std::string_view s, char c) {
    StringArray fields;
    size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == c) ++pos;
        if (pos == s.size()) break;
        size_t end = s.find(c, pos);
        if (end == std::string_view::npos) end = s.size();
        fields.emplace_back(s.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

StringArray cmdline_parse(std::string_view s) {
    constexpr size_t max_argument = 255;
    StringArray args;
    std::string current;
    bool in_argument = false, in_double = false, in_single = false;
    auto add_char = [&](char c) {
        // Characters past 255 in one argument are dropped without notice, but the argument is
        // still kept.
        if (current.size() < max_argument) current += c;
        in_argument = true;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' && !in_single) {
            in_double = !in_double;
            in_argument = true;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
            in_argument = true;
        } else if (c == '\\' && !in_double && !in_single && i + 1 < s.size()) {
            add_char(s[++i]);
        } else if (c == ' ' && !in_double && !in_single) {
            if (in_argument) args.push_back(std::move(current));
            // current is cleared after the move because a moved-from string has no guaranteed
            // contents.
            current.clear();
            in_argument = false;
        } else {
            add_char(c);
        }
    }
    if (in_argument) args.push_back(std::move(current));
    return args;
}

void array_add(StringArray& a, std::string_view s) { a.emplace_back(s); }

void array_delete(StringArray& a, std::string_view s) {
    // Every element equal to s is removed, not only the first.
    std::erase_if(a, [s](const std::string& e) { return e == s; });
}

bool array_find(const StringArray& a, std::string_view s) {
    for (const std::string& e : a)
        if (e == s) return true;
    return false;
}

// The separator goes only between elements, so an empty array gives "" and a single element gives
// itself.
std::string array_merge(const StringArray& a, char c) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out += c;
        out += a[i];
    }
    return out;
}

std::string suggest_to_string(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '"' && c != '[' && c != ']') out += c;
    return out;
}

bool isip(std::string_view s) {
    StringArray parts;
    size_t start = 0;
    // Running i up to s.size() closes the last part, so a trailing dot produces an empty part that
    // the checks below reject.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4) return false;
    for (const std::string& part : parts) {
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        // stoi cannot throw here because the part is known to be 1 to 3 digits.
        if (std::stoi(part) > 255) return false;
    }
    return true;
}

// True when the first n characters, or fewer if s is shorter, hold nothing printable other than a
// space; tabs and other non-printable bytes count as blank. An empty s or n=0 gives true.
bool isempty(std::string_view s, size_t n) {
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != ' ' && isprint(c)) return false;
    }
    return true;
}

// ---- formatting --------------------------------------------------------

double s_filesize(uint64_t n, char* unit) {
    // Picks the largest unit the value reaches in powers of 1024: 1536 gives 1.5 with 'K', and
    // 1048575 stays in K as about 1024.0.
    double value = static_cast<double>(n);
    char u = 'B';
    if (n > 1073741823ULL) {
        value /= 1073741824.0;
        u = 'G';
    } else if (n > 1048575ULL) {
        value /= 1048576.0;
        u = 'M';
    } else if (n >= 1024ULL) {
        value /= 1024.0;
        u = 'K';
    }
    if (unit != nullptr) *unit = u;
    return value;
}

// Any letter other than G, M, K or B gives "U".
const char* unit_to_string(char unit) {
    switch (unit) {
        case 'G': return "GB";
        case 'M': return "MB";
        case 'K': return "KB";
        case 'B': return "B";
        default: return "U";
    }
}

std::string filesize(uint64_t n) {
    char unit = 'B';
    double value = s_filesize(n, &unit);
    char text[64];
    // One decimal place: 1536 bytes prints "1.5 KB" and 100 bytes prints "100.0 B".
    snprintf(text, sizeof text, "%.1f %s", value, unit_to_string(unit));
    return text;
}

// Returns 2 to the power n; for n of 64 or more it returns 0, because shifting a 64-bit value that
// far is undefined.
uint64_t xpow(unsigned n) { return n >= 64 ? 0 : (uint64_t{1} << n); }

// Builds an ls-style string; the file-type slot at index 0 is always '-'.
std::string mode_create(mode_t mode) {
    std::string text = "----------";
    const char rwx[] = "rwx";
    // 0400 >> i walks the nine permission bits from owner read (i=0) to other execute (i=8), and i
    // % 3 picks the matching letter.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) text[1 + i] = rwx[i % 3];
    // The set-id and sticky bits overwrite the execute slot of their group, whether or not execute
    // is set.
    if (mode & S_ISUID) text[3] = 's';
    if (mode & S_ISGID) text[6] = 'S';
    if (mode & S_ISVTX) text[9] = 't';
    return text;
}

// Reverses mode_create: text shorter than 10 characters gives 0, index 0 is ignored, and any
// character other than the expected letter leaves that bit clear.
mode_t mode_parse(std::string_view text) {
    if (text.size() < 10) return 0;
    mode_t mode = 0;
    const char rwx[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        char c = text[1 + i];
        if (c == rwx[i % 3]) mode |= 0400 >> i;
    }
    // The special letters set the execute bit as well, so a set-id mode without execute comes back
    // with execute after a round trip.
    if (text[3] == 's') mode |= S_ISUID | S_IXUSR;
    if (text[6] == 'S') mode |= S_ISGID | S_IXGRP;
    if (text[9] == 't') mode |= S_ISVTX | S_IXOTH;
    return mode;
}

// Returns the MD5 digest as lowercase hex, two characters per digest byte.
std::string md5_string(std::string_view s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace {
// The index of each character is its 6-bit value.
const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' included, decode as 0. The test for 0 is needed because
// strchr would otherwise find the terminator.
unsigned char base64_value(unsigned char c) {
    const char* p = c != 0 ? strchr(base64_alphabet, c) : nullptr;
    return p != nullptr ? static_cast<unsigned char>(p - base64_alphabet) : 0;
}
}  // namespace

// n counts the real input bytes (1 to 3); the missing ones read as zero and their output slots
// become '='. For example "M" (0x4D, n=1) encodes as "TQ==".
void encodeblock(const unsigned char in[3], char out[4], int n) {
    unsigned char b0 = in[0], b1 = n > 1 ? in[1] : 0, b2 = n > 2 ? in[2] : 0;
    out[0] = base64_alphabet[b0 >> 2];
    out[1] = base64_alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[2] = n > 1 ? base64_alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
    out[3] = n > 2 ? base64_alphabet[b2 & 0x3f] : '=';
}

// Decodes without checking anything; padding and stray characters become zero bits, so the caller
// must know how many output bytes are real.
void decodeblock(const unsigned char in[4], unsigned char out[3]) {
    unsigned char v[4];
    for (int i = 0; i < 4; ++i) v[i] = base64_value(in[i]);
    out[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    out[1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    out[2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
}

std::string base64_encode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned char in[3] = {0, 0, 0};
        // The last group may hold fewer than 3 bytes, so the output length is 4 * ceil(size / 3)
        // and empty input gives "".
        int n = static_cast<int>(std::min<size_t>(3, text.size() - i));
        for (int k = 0; k < n; ++k) in[k] = static_cast<unsigned char>(text[i + k]);
        char quantum[4];
        encodeblock(in, quantum, n);
        out.append(quantum, 4);
    }
    return out;
}

// Strict decoding: the length must be a multiple of 4, '=' may appear only in the last two slots
// of the final quantum, and whitespace or any other character gives nullopt. "TQ==" decodes to
// "M"; "T===" fails because '=' is not allowed in slot 1.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // The assignment inside the condition runs only when no padding has been seen yet, so
            // any data character after '=' fails.
            if (pad || (v[k] = value(c)) < 0) return std::nullopt;  // nothing after padding
        }
        // The four 6-bit values pack into 24 bits. The top byte is always output, and one or two
        // '=' drop the lower bytes.
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

// Lowercase hex, two characters per byte, so the output is exactly twice the input length.
std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// Returns the raw 32-byte MAC, not hex; if the OpenSSL call fails, an empty string is returned.
std::string hmac_sha256(std::string_view key, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len))
        return {};
    return {reinterpret_cast<const char*>(out), len};
}

// ---- files and FTP addresses --------------------------------------------

bool write_file_replacing(const std::string& path, std::string_view data, mode_t mode) {
    // The temporary file sits beside the target, so the rename stays on one filesystem and readers
    // see either the old or the new file, never a partial one. mkostemp fills in the X's.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The first failure is the one reported: cleaning up must not hide it.
    int err = 0;
    // the mode as meant, whatever the umask
    if (fchmod(fd, mode) != 0) err = errno;
    size_t done = 0;
    while (!err && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero is treated as out of space, so the loop cannot spin
            // forever.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the name never points at content still only in
    // cache; making the rename itself durable is left to sync_directory on the parent.
    if (!err && fsync(fd) != 0) err = errno;
    // close always runs, even after an earlier failure, so the descriptor is never leaked.
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (!err) err = errno;
    // On every failure after creation the temporary file is removed, and errno is set to the first
    // error.
    unlink(tmp.c_str());
    errno = err;
    return false;
}

// Flushing a directory makes names created or renamed in it durable; returns false if the open or
// the fsync fails.
bool sync_directory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

namespace {
uint64_t room_of(const struct statvfs& fs) {
    // Root is given every free block, reserved ones included, while others get only the blocks
    // available to unprivileged users, each in fragment-size units.
    return static_cast<uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
}
}  // namespace

uint64_t filesystem_room(int fd) {
    struct statvfs fs {};
    // A failed call gives 0, the same as a full filesystem.
    return fstatvfs(fd, &fs) == 0 ? room_of(fs) : 0;
}

uint64_t filesystem_room(const std::string& path) {
    struct statvfs fs {};
    return statvfs(path.c_str(), &fs) == 0 ? room_of(fs) : 0;
}

// O_NOFOLLOW makes the call fail when the last path component is a symbolic link. A file longer
// than limit gives nullopt, as does a read error. A file of exactly limit bytes is returned whole.
std::optional<std::string> read_file(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[8192];
    ssize_t n;
    // The condition also lets through a read interrupted by a signal, which the continue retries.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        data.append(buf, static_cast<size_t>(n));
        // Reading stops as soon as the limit is passed: with limit 10, a 20-byte file is rejected
        // after the first read.
        if (data.size() > limit) break;
    }
    close(fd);
    // A negative n can only remain here from a non-EINTR error, since the break leaves n positive.
    if (n < 0 || data.size() > limit) return std::nullopt;
    return data;
}


// Returns 1 for a directory, 2 for a regular file, and 0 for a missing path or any other kind of
// file; links are followed.
int FileExists(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        putlog(QLOG_WARNING | QLOG_SECURITY, "%s does not exist", path.c_str());
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        putlog(QLOG_DEBUG | QLOG_SECURITY, "directory %s exists", path.c_str());
        return 1;
    }
    if (S_ISREG(st.st_mode)) {
        putlog(QLOG_DEBUG | QLOG_SECURITY, "file %s exists", path.c_str());
        return 2;
    }
    return 0;
}

// Creates each prefix that ends just before a slash, then the full path, with mode 0755 as limited
// by the umask: "/a/b" makes "/a" then "/a/b". Starting at 1 skips the root, and existing parts
// are accepted. Returns 1 on success or -1 at the first failure.
int create_recursive_directory(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            putlog(QLOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", err,
                   strerror(err), "create_recursive_directory", part.c_str());
            return -1;
        }
    }
    return 1;
}

std::string ftpport_create(const struct sockaddr_in& addr) {
    // s_addr is in network order, so its bytes in memory are the address in dotted order.
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
    unsigned port = ntohs(addr.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", ip[0], ip[1], ip[2], ip[3], port >> 8,
             port & 0xff);
    putlog(QLOG_DEBUG, "ftp: ftpport_create: %s", text);
    return text;
}

// Expects six comma-separated numbers from 0 to 255, with spaces allowed around each; the first
// four form the address and the last two give port p1*256+p2.
std::optional<struct sockaddr_in> ftpport_parse(std::string_view text) {
    StringArray fields = string_break(text, ',');
    if (fields.size() != 6) return std::nullopt;
    unsigned char bytes[6];
    for (size_t i = 0; i < 6; ++i) {
        std::string_view f = fields[i];
        while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
        while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
        if (f.empty() || f.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : f) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(value);
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    memcpy(&addr.sin_addr.s_addr, bytes, 4);
    addr.sin_port = htons(static_cast<uint16_t>(bytes[4] << 8 | bytes[5]));
    return addr;
}

// ---- recently seen user names ---------------------------------------------

namespace {
// Adds one term per character, so the order of characters does not change the key, and reduces the
// sum modulo n to a bucket in 0..n-1. Characters are sign-extended first, so bytes of 128 and
// above add negative terms. n must be at least 1.
int user_cache_key(int n, std::string_view name) {
    uint32_t sum = 0;
    for (char ch : name) {
        int c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(n + c * 20 + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(n));
}
}  // namespace

// A size below 1 is logged and gives nullptr; the bucket count stays fixed at n for the life of
// the table.
std::unique_ptr<USER_CACHE_TABLE> user_cache_create(int n) {
    if (n < 1) {
        putlog(QLOG_ERROR, "Invalid size specified for creation of cache");
        return nullptr;
    }
    auto t = std::make_unique<USER_CACHE_TABLE>();
    t->size = n;
    t->buckets.resize(static_cast<size_t>(n));
    return t;
}

// No duplicate check is made: inserting a name twice adds a second entry, and the pointer returned
// refers to the new one.
USER_CACHE_ENTRY* user_cache_insert(USER_CACHE_TABLE* t, std::string_view name, time_t now) {
    auto& chain = t->buckets[user_cache_key(t->size, name)];
    chain.push_back(USER_CACHE_ENTRY{now, std::string(name)});
    return &chain.back();
}

USER_CACHE_ENTRY* user_cache_search(USER_CACHE_TABLE* t, std::string_view name) {
    // Names are compared with iequals, and the first match found in the bucket is returned.
    for (USER_CACHE_ENTRY& e : t->buckets[user_cache_key(t->size, name)])
        if (iequals(e.name, name)) return &e;
    return nullptr;
}

// Removes every entry whose stamp is at least age seconds before now, and returns how many were
// removed. With now=1000 and age=300, stamps up to 700 are dropped.
int user_cache_expire(USER_CACHE_TABLE* t, time_t age, time_t now) {
    int removed = 0;
    for (auto& chain : t->buckets)
        removed += static_cast<int>(
            std::erase_if(chain, [&](const USER_CACHE_ENTRY& e) { return e.stamp <= now - age; }));
    return removed;
}
