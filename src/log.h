// Log files: the activity log, the native and extended access logs, the
// feed file, rotation and the in-memory buffer of recent lines.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

// Category and severity bits of putlog()'s level.
enum : int {
    QLOG_ADVICE = 0,
    QLOG_REQUEST = 0x1,
    QLOG_NETWORK = 0x2,
    QLOG_URLFILTER = 0x4,
    QLOG_HEADER = 0x8,
    QLOG_MIMEFILTER = 0x10,
    QLOG_COOKIEFILTER = 0x20,
    QLOG_REDIRECT = 0x40,
    QLOG_TEMPLATE = 0x80,
    QLOG_KEYWORD = 0x100,
    QLOG_REWRITE = 0x200,
    QLOG_LIMITS = 0x400,
    QLOG_CACHE = 0x800,
    QLOG_PREFETCH = 0x1000,
    QLOG_ICP = 0x2000,
    QLOG_FORWARD = 0x4000,
    QLOG_SYNC = 0x8000,
    QLOG_ANTIVIRUS = 0x10000,
    QLOG_EXTERNAL = 0x20000,
    QLOG_ICAP = 0x40000,
    QLOG_DNSBL = 0x80000,
    QLOG_URLBL = 0x100000,
    QLOG_URLCOMMAND = 0x200000,
    QLOG_MODULE = 0x400000,
    QLOG_SECURITY = 0x800000,
    QLOG_WARNING = 0x1000000,
    QLOG_ERROR = 0x2000000,
    QLOG_PROFILE = 0x4000000,
    QLOG_DEBUG = 0x8000000,
    QLOG_VERIFY = 0x10000000,
};

// Every category bit but debug.
constexpr int QLOG_DEFAULT_LEVEL = 134217727;

struct LogCategory {
    int bit;
    const char* name;    // as the help text lists it
    const char* prefix;  // as log lines carry it
};
// The table of categories in bit order (the "advice" entry first).
extern const LogCategory log_categories[];
extern const size_t log_category_count;

// The one logging call of the whole program, plug-ins included. Control
// characters in the message are escaped so that no input can forge lines.
void putlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether putlog would do anything at this level: arguments that are costly
// to build (whole header blocks) are built only then.
bool log_wanted(int level);

// Escapes control characters (and, when quoted, '"' and '\\') as \xHH so a
// value from a client or server cannot break a log line.
std::string log_escape(std::string_view value, bool quoted = false);

extern int logfd, slogfd, elogfd;

struct LOGBUFFER {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    int count = 0;
    int capacity = 1000;
    std::list<std::string> lines;  // newest first
};
LOGBUFFER* logbuffer_new();
void logbuffer_add(LOGBUFFER* buffer, std::string line);
void logbuffer_resize(LOGBUFFER* buffer, int capacity);
void logbuffer_clear(LOGBUFFER* buffer);

// Access-log record of the current request.
class LogEntry {
public:
    LogEntry();
    void Reset();
    void set_cachecode(int code) { cachecode_ = code; }
    void set_peercode(int code) { peercode_ = code; }
    int cachecode_value() const { return cachecode_; }
    int peercode_value() const { return peercode_; }
    // The transfer ended before the whole body went through (the origin
    // cut it short, the client left, a limit stopped it): the cache code
    // is written with "_ABORTED" (TCP_MISS_ABORTED/200) so that reports
    // can tell a partial answer from a whole one.
    void set_aborted(bool aborted) { aborted_ = aborted; }
    bool aborted() const;
    // An answer the proxy made itself: peer code DIRECT, peer "quillrook".
    void answered_by_proxy(int cachecode, int status);
    // A refusal: an answer of the proxy with TCP_DENIED, naming the filter
    // that refused and why.
    void refused(int status, std::string_view filter, std::string_view reason);
    const char* cachecode() const;
    const char* peercode() const;
    std::string Build();
    void Write();
    std::string apache_Build();
    void apache_Write();

    std::string client;
    struct timeval start {};
    struct timeval end {};
    int status = 0;
    uint64_t size = 0;
    std::string method = "-";
    std::string url = "-";
    std::string user = "-";
    std::string peer = "-";
    std::string mime = "-";
    std::string user_agent = "-";
    std::string referer = "-";
    std::string filter = "-";
    std::string reason = "-";
    std::string profiles = "-";
    std::string interface;
    std::string port;
    uint32_t client_id = 0;

private:
    int cachecode_ = 0;
    int peercode_ = 0;
    bool aborted_ = false;
};

enum CacheCode {
    CC_UNSPECIFIED = 0, CC_TCP_HIT, CC_TCP_MISS, CC_TCP_REFRESH_HIT, CC_TCP_REF_FAIL_HIT,
    CC_TCP_REFRESH_MISS, CC_TCP_CLIENT_REFRESH, CC_TCP_IMS_HIT, CC_TCP_IMS_MISS, CC_TCP_DENIED,
    CC_UDP_HIT, CC_UDP_MISS, CC_UDP_HIT_OBJ, CC_UDP_DENIED, CC_UDP_INVALID, CC_DNS_FAILED,
    CC_TCP_CONNECTION_FAILED,
};
enum PeerCode {
    PC_NONE = 0, PC_DIRECT, PC_FIREWALL_IP_DIRECT, PC_FIRST_PARENT_MISS, PC_FIRST_UP_PARENT,
    PC_LOCAL_IP_DIRECT, PC_SIBLING_HIT, PC_NO_DIRECT_FAIL, PC_NO_PARENT_DIRECT, PC_PARENT_HIT,
    PC_SINGLE_PARENT, PC_SOURCE_FASTEST, PC_PARENT_UDP_HIT_OBJ, PC_SIBLING_UDP_HIT_OBJ,
    PC_PASSTHROUGH_PARENT, PC_SSL_PARENT_MISS, PC_DEFAULT_PARENT, PC_ROUNDROBIN_PARENT,
    PC_CLOSEST_PARENT_MISS, PC_CLOEST_DIRECT,
    PC_CARP,  // the member chosen by the CARP hash
};

// Opens the activity and access logs named on the command line now (start-
// up does so before it gives up root).
void logs_open();
void logrotate();
std::string time_stamped_rename(const std::string& path);
int add_to_ziplist(const std::string& name);
void zip_files(void* argument);
// One compression round: the oldest queued file, if any.
void zip_files_round();
void create_feedlog();
// Closes every log file (tests and the orderly stop), writing what is
// gathered first.
void log_close_all();
// Seconds between writes of the gathered log records (the flush timer's
// interval); 0 writes every record at once.
extern int log_flush_seconds;
// Writes the gathered records of every log file now.
void log_flush();
// log_flush as a timer callback.
void log_flush_timer(void* unused);
// log_flush for the crash handler: no locks, only write(2).
void log_flush_in_crash();
