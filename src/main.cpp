// Start-up: the command line, daemonising, the pid file, dropping
// privileges, config() that builds every subsystem in order, the signal
// thread, the orderly stop and the acceptor loop.
#include "main.h"

#include <execinfo.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>
#include <thread>

#include "fatal.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "metrics.h"
#include "modules.h"
#include "misc.h"
#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "control.h"
#include "dashboard.h"
#include "dnsbl.h"
#include "external.h"
#include "cookies.h"
#include "exchange.h"
#include "filter.h"
#include "forward.h"
#include "hstream.h"
#include "general.h"
#include "header.h"
#include "interface_login.h"
#include "ipaddr.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "sslcert.h"
#include "service_notify.h"
#include "squid_log.h"
#include "mime.h"
#include "perflog.h"
#include "profile.h"
#include "proto_ftp.h"
#include "request_profiles.h"
#include "redirect.h"
#include "serverpool.h"
#include "privsep.h"
#include "process.h"
#include "socket.h"
#include "ssl.h"
#include "stats.h"
#include "template.h"
#include "network.h"
#include "network_section.h"
#include "protocol.h"
#include "reply.h"
#include "prefetch.h"
#include "ntlm_talk.h"
#include "password_cache.h"
#include "section.h"
#include "state_dir.h"
#include "sync.h"
#include "sync_key.h"
#include "sync_state.h"
#include "timers.h"
#include "urlbl.h"

std::string configfile, sectionfile;
std::string logfile, slogfile, elogfile, cpfeed;
// Empty: no performance log unless -r names one.
std::string plogfile;
std::string pidfile, username, group, proxyhost, listenip;
int listenport = 0;
std::string masterhost;
int masterport = 0, slave = 0;
std::string syncsections, nosyncsections;
int syncinterval = 60;
int syncinsecure = 0;
std::string moduledir = default_moduledir;
std::string pamfile = "quillrook";
std::string krbSrvPrinc;
int password_cachesize = 8111, password_cachexpire = 600, authflag = 0;
int MAXTHREADS = MAX_THREAD_SLOTS;
int RUNTIME_LOOPS = 0;
unsigned long max_opt_stack = 1048576;
unsigned long fiber_stack_space = 0;
int THREAD_TIMEOUT = 1, CLIENT_POOL_TIMEOUT = 1;
// 0: the kernel autotunes the socket buffers; a fixed size caps every
// connection's window (-b sets one).
int SND_BUF = 0, RCV_BUF = 0, BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900, TCP_KEEPINTVL_TIME = 75, TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
long LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;
int loglevel = QLOG_DEFAULT_LEVEL;
int daemonize = 1;
uint32_t clientid = 1;
int gmtoffset = 0;
std::atomic<time_t> documentsynctime{0};
GlobalRecord* global = nullptr;

const char* edition_name() { return "Quillrook"; }
const char* version_string() { return QR_VERSION; }
int build_number() { return 1; }

// ---- the orderly stop ----

namespace {

// Set once the pid file belongs to this process, so that only the owner
// removes it. Read by the crash handler, hence a plain C string.
char pidfile_owned[PATH_MAX] = "";
// Kept open: a daemon that gave up root may not remove the file from its
// directory, but can still empty it (an empty pid file names nobody).
int pidfile_fd = -1;

void write_backtrace() {
    void* frames[20];
    int n = backtrace(frames, 20);
    backtrace_symbols_fd(frames, n, logfd >= 0 ? logfd : STDERR_FILENO);
}

void remove_pidfile() {
    if (pidfile_owned[0] && unlink(pidfile_owned) != 0 && pidfile_fd >= 0 && ftruncate(pidfile_fd, 0) != 0) {}
}

}  // namespace

void orderly_stop(int status) {
    stop_listening_and_cache();
    remove_pidfile();
    log_flush();
    fflush(nullptr);
    _exit(status);
}

void sigterm() {
    putlog(QLOG_ADVICE, "Received Signal for Termination");
    orderly_stop(0);
}

void qrook_trace() { write_backtrace(); }

// ---- command line ----

namespace {

void print_help(const char* program) {
    FILE* e = stderr;
    fprintf(e, "%s\n%s - VERSION - %s - BUILD - %d\n", edition_name(), edition_name(),
            version_string(), build_number());
    fprintf(e, "\nUsage: %s [options]\n\n", program);
    fprintf(e, " -c <file>            : location of config file (required)\n");
    fprintf(e, " -s <file>            : location of section file (required)\n");
    fprintf(e, " -l <file>            : location of log file\n");
    fprintf(e, " -a <file>            : location of access log file\n");
    fprintf(e, " -e <file>            : location of extended access log file\n");
    fprintf(e, " -F <format>          : format of the access log: native or squid (default: native)\n");
    fprintf(e, " -H <hostname>        : proxy hostname\n");
    fprintf(e, " -L <ip:port>         : additional listening address and port ([ipv6]:port)\n");
    fprintf(e, " -M <host:port>       : master proxy to take the configuration from ([ipv6]:port)\n");
    fprintf(e, " -S <sections>        : comma separated sections to synchronise (default: all)\n");
    fprintf(e, " -E <sections>        : comma separated sections not to synchronise (default: none)\n");
    fprintf(e, " -I <seconds>         : synchronisation interval (default: %d)\n", syncinterval);
    fprintf(e, " --insecure-sync      : without a sync key, take the master's configuration unchecked (warned)\n");
    fprintf(e, " --log-flush=SECONDS  : write gathered log records every SECONDS (default 1; 0: each at once)\n");
    fprintf(e, " --runtime=threads|loops[:N] : serve connections on worker threads (default) or as fibers\n"
               "                       on N event loops (default: one per core)\n");
    fprintf(e, " -m <directory>       : module directory\n");
    fprintf(e, " -p <file>            : location of pid file\n");
    fprintf(e, " -u <user>            : run as user\n");
    fprintf(e, " -g <group>           : run as group\n");
    fprintf(e, " -x <pam>             : set the file containing PAM directives (default: %s) \n", "quillrook");
    fprintf(e, " -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n", 8111,
            600);
    fprintf(e, " -t <count>           : maximum number of threads (less than: %d)\n", MAX_THREAD_SLOTS);
    fprintf(e, " -z <n>               : thread stack size is 2^n bytes (default: 20, that is %d)\n", 1048576);
    fprintf(e, " -T <seconds>         : idle worker thread timeout (default: %d)\n", THREAD_TIMEOUT);
    fprintf(e, " -C <seconds>         : client pool timeout (default: %d)\n", CLIENT_POOL_TIMEOUT);
    fprintf(e, " -b <snd:rcv>         : socket send and receive buffer sizes, 0 = kernel default (default: %d:%d)\n",
            SND_BUF, RCV_BUF);
    fprintf(e, " -k <idle:intvl:cnt>  : TCP keepalive parameters (default: %d:%d:%d)\n", TCP_KEEPIDLE_TIME,
            TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(e, " -o <factor>          : overload factor (default: %d)\n", 1);
    fprintf(e, " -J <bytes>           : log size limit (default: %ld)\n", LOG_SIZE_LIMIT);
    fprintf(e, " -j <action>          : action on old log files (default: %d)\n", PROCESS_OLD_LOGS);
    fprintf(e, " Add any of the following to specify action to take when log file size exceeds log_size_limit:\n");
    fprintf(e, " 0 = Delete old log files\n");
    fprintf(e, " 1 = Compress old log files using gzip\n");
    fprintf(e, " 2 = Do nothing, leave old log files, as they are\n");
    fprintf(e, " -f                   : run in the foreground\n");
    fprintf(e, " -h                   : print this help\n");
    fprintf(e, " -v                   : print the version\n");
    fprintf(e, " -d <mask>            : log level (default: %d)\n", loglevel);
    fprintf(e, " Add any of the following to specify logging detail:\n");
    for (size_t i = 1; i < log_category_count; ++i)
        fprintf(e, " %9d = %s\n", log_categories[i].bit, log_categories[i].name);
}

// Long options without a letter of their own.
constexpr int OPT_INSECURE_SYNC = 1000;
constexpr int OPT_LOG_FLUSH = 1001;
constexpr int OPT_RUNTIME = 1002;

// --runtime threads | loops | loops:<count>; false for anything else.
bool runtime_set(std::string_view text) {
    if (text == "threads") {
        RUNTIME_LOOPS = 0;
        return true;
    }
    if (text == "loops") {
        RUNTIME_LOOPS = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        return true;
    }
    if (!text.starts_with("loops:")) return false;
    text.remove_prefix(6);
    int count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count < 1 || count > 1024) return false;
    RUNTIME_LOOPS = count;
    return true;
}

// --log-flush: seconds between writes of gathered log records.
int log_flush_option = 1;

int to_int(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// Splits "a:b[:c...]" into at most `max` parts; returns how many were found.
int split_colons(std::string_view text, std::string_view* parts, int max) {
    int n = 0;
    while (n < max) {
        size_t colon = text.find(':');
        parts[n++] = text.substr(0, colon);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return n;
}

int view_int(std::string_view v) { return to_int(std::string(v).c_str()); }

// "-L ip:port" or "-L [ipv6]:port" into listenip and listenport; false
// with the reason otherwise. A bare IPv6 address cannot be told from its
// port: it is refused with the bracketed form to write instead.
bool listen_option(std::string_view whole, std::string& error) {
    std::string_view host, port;
    const size_t last = whole.rfind(':');
    if (!whole.starts_with('[') && whole.find(':') != last) {
        error = "an IPv6 address is written in brackets";
        if (last + 1 < whole.size())
            error += ", as in -L [" + std::string(whole.substr(0, last)) + "]" + std::string(whole.substr(last));
        return false;
    }
    if (!authority_split(whole, host, port) || host.empty() || host == "[]" || port.empty()) {
        error = "expected ip:port or [ipv6]:port";
        return false;
    }
    if (host.size() > (host.starts_with('[') ? 47 : 15)) {
        error = "not an IP address";
        return false;
    }
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
    const int number = digits ? view_int(port) : 0;
    if (number < 1 || number > 65535) {
        error = "the port must be a number from 1 to 65535";
        return false;
    }
    listenip.assign(host);
    listenport = number;
    return true;
}

// Returns -1 to go on, or the exit status of a rejected value.
int apply_option(int opt, const char* arg, const char* program) {
    auto reject = [&] { print_help(program); return 1; };
    switch (opt) {
    case 'c': configfile = arg; break;
    case 's': sectionfile = arg; break;
    case 'l': logfile = arg; cpfeed = slogfile + ".cpfeed"; break;
    case 'a': slogfile = arg; break;
    case 'e': elogfile = arg; break;
    case 'F':
        if (!access_log_format_set(arg)) return reject();
        break;
    case 'H': proxyhost = arg; break;
    case 'L': {
        std::string error;
        if (!listen_option(arg, error)) {
            print_help(program);
            fprintf(stderr, "-L %s: %s\n", arg, error.c_str());
            return 1;
        }
        break;
    }
    case 'M': {
        // "host:port", or "[ipv6]:port"
        std::string_view host, port;
        const std::string_view whole(arg);
        if (!authority_split(whole, host, port)) return reject();
        if (host.size() == whole.size()) break;
        if (host.size() > 255) return reject();
        masterhost.assign(host);
        masterport = to_int(port.data());  // the rest of arg: NUL-terminated
        slave = 1;
        break;
    }
    case 'S': syncsections = arg; break;
    case 'E': nosyncsections = arg; break;
    case 'I': syncinterval = to_int(arg); break;
    case OPT_INSECURE_SYNC: syncinsecure = 1; break;
    case OPT_LOG_FLUSH: {
        char* end = nullptr;
        const long seconds = strtol(arg, &end, 10);
        if (end == arg || *end != '\0' || seconds < 0 || seconds > 3600) return reject();
        log_flush_option = static_cast<int>(seconds);
        break;
    }
    case OPT_RUNTIME:
        if (!runtime_set(arg)) return reject();
        break;
    case 'm': moduledir = std::string(arg) + "/"; break;
    case 'p': pidfile = arg; break;
    case 'u': username = arg; break;
    case 'g': group = arg; break;
    case 'x': pamfile = arg; break;
    case 'P': {
        const char* colon = strchr(arg, ':');
        if (!colon) return reject();
        int size = to_int(arg), age = to_int(colon + 1);
        if (size > 0 || age > 0) {
            // the table needs a bucket and the clean-up a positive interval
            if (size > 0) password_cachesize = size;
            if (age > 0) password_cachexpire = age;
            authflag = 0;
        } else if (size == 0 && age == 0) {
            authflag = 1;
        }
        break;
    }
    case 't': {
        int n = to_int(arg);
        if (n < 1) return reject();  // no usable thread slot
        if (n <= MAX_THREAD_SLOTS) MAXTHREADS = n;
        break;
    }
    case 'z': {
        int n = to_int(arg);
        if (n >= 0 && n < 48) max_opt_stack = 1UL << n;
        break;
    }
    case 'T': THREAD_TIMEOUT = to_int(arg); break;
    case 'C': CLIENT_POOL_TIMEOUT = to_int(arg); break;
    case 'b': {
        std::string_view parts[2];
        int n = split_colons(arg, parts, 2);
        if (!parts[0].empty()) SND_BUF = view_int(parts[0]);
        if (n > 1 && !parts[1].empty()) RCV_BUF = view_int(parts[1]);
        if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = SND_BUF > RCV_BUF ? SND_BUF : RCV_BUF;
        break;
    }
    case 'k': {
        std::string_view parts[3];
        int n = split_colons(arg, parts, 3);
        if (n > 0 && !parts[0].empty()) TCP_KEEPIDLE_TIME = view_int(parts[0]);
        if (n > 1 && !parts[1].empty()) TCP_KEEPINTVL_TIME = view_int(parts[1]);
        if (n > 2 && !parts[2].empty()) TCP_KEEPCNT_COUNTS = view_int(parts[2]);
        break;
    }
    case 'o': overload_factor = to_int(arg); break;
    case 'J': LOG_SIZE_LIMIT = strtol(arg, nullptr, 10); break;
    case 'j': PROCESS_OLD_LOGS = to_int(arg); break;
    case 'r': plogfile = arg; break;
    case 'K': krbSrvPrinc = arg; break;
    case 'd': loglevel = to_int(arg); break;
    case 'f': daemonize = 0; break;
    case 'h': print_help(program); return 0;
    case 'v':
        printf("%s - VERSION - %s - BUILD - %d\n", edition_name(), version_string(), build_number());
        return 0;
    default: break;  // getopt has reported it
    }
    return -1;
}

}  // namespace

int parse_options(int argc, char** argv) {
    if (argc < 2) {
        print_help(argv[0]);
        return 0;
    }
    optind = 1;
    int opt;
    static const option long_options[] = {{"insecure-sync", no_argument, nullptr, OPT_INSECURE_SYNC},
                                          {"log-flush", required_argument, nullptr, OPT_LOG_FLUSH},
                                          {"runtime", required_argument, nullptr, OPT_RUNTIME},
                                          {nullptr, 0, nullptr, 0}};
    while ((opt = getopt_long(argc, argv, "c:s:l:a:e:F:H:L:M:S:E:I:m:p:u:g:x:P:t:z:T:C:b:k:o:J:j:r:K:d:fhv", long_options,
                              nullptr)) != -1) {
        int rc = apply_option(opt, optarg, argv[0]);
        if (rc >= 0) return rc;
    }
    return -1;
}

namespace {

// "-c file: reason" when the file named by option cannot be used.
bool file_usable(char option, const std::string& path) {
    struct stat st;
    const char* why = nullptr;
    if (stat(path.c_str(), &st) != 0)
        why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = strerror(EISDIR);
    if (!why) return true;
    fprintf(stderr, "-%c %s: %s\n", option, path.c_str(), why);
    return false;
}

// The reason a file cannot be written (or created in its directory) by
// this account, or an empty text.
std::string unwritable_reason(const std::string& path) {
    if (access(path.c_str(), W_OK) == 0) return {};
    if (errno != ENOENT) return strerror(errno);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) == 0) return {};
    return strerror(errno);
}

}  // namespace

// Returns 0 when the files are usable, else the exit status.
int check_files() {
    if (configfile.empty() && !slave) {
        fprintf(stderr, "config file option missing\n");
        return 1;
    }
    if (!configfile.empty() && !config_path_is_url(configfile) && !file_usable('c', configfile)) return 1;
    if (sectionfile.empty()) {
        fprintf(stderr, "section file option missing\n");
        return 1;
    }
    if (!file_usable('s', sectionfile)) return 1;
    return 0;
}

// Run before privileges are dropped (the logs are opened then): a log that
// cannot be written is a start-up failure, not a loss found at the first
// request.
int check_log_files() {
    const struct {
        char option;
        const std::string* path;
    } logs[] = {{'l', &logfile}, {'a', &slogfile}, {'e', &elogfile}, {'r', &plogfile}};
    for (const auto& log : logs) {
        if (log.path->empty()) continue;
        std::string why = unwritable_reason(*log.path);
        if (why.empty()) continue;
        fprintf(stderr, "-%c %s: %s\n", log.option, log.path->c_str(), why.c_str());
        return 1;
    }
    return 0;
}

// ---- identity and pid file ----

namespace {

[[noreturn]] void refuse_start(const std::string& reason);

// The account a root start runs as unless -u names one.
std::string default_account() { return getpwnam("quillrook") ? "quillrook" : "nobody"; }

// The group the daemon runs in: -g's, else the account's primary group,
// else the current one.
gid_t run_group() {
    if (!group.empty())
        if (struct group* gr = getgrnam(group.c_str())) return gr->gr_gid;
    if (!username.empty())
        if (struct passwd* pw = getpwnam(username.c_str())) return pw->pw_gid;
    return getgid();
}

uid_t run_uid() {
    if (!username.empty())
        if (struct passwd* pw = getpwnam(username.c_str())) return pw->pw_uid;
    return getuid();
}

// Root that runs the daemon for another account: the account is the
// effective identity from the configuration on, and every identity once
// the daemon listens.
bool runs_for_another_account() { return geteuid() == 0 && run_uid() != 0; }

}  // namespace

int resolve_account() {
    if (username.empty() && geteuid() == 0) username = default_account();
    if (!group.empty() && !getgrnam(group.c_str())) {
        fprintf(stderr, "getgrnam: unknown group\n");
        return 1;
    }
    if (!username.empty() && !getpwnam(username.c_str())) {
        fprintf(stderr, "getpwnam: unknown user\n");
        return 1;
    }
    return 0;
}

void fix_gid() {
    const gid_t gid = run_group();
    // Every group id at once: a saved root group would let the process back.
    if ((gid != getgid() || gid != getegid()) && setresgid(gid, gid, gid) != 0)
        refuse_start(std::string("setgid: ") + strerror(errno));
    struct group* gr = getgrgid(gid);
    group = gr ? gr->gr_name : std::to_string(gid);
}

void fix_uid() {
    if (username.empty()) {
        struct passwd* pw = getpwuid(getuid());
        username = pw ? pw->pw_name : std::to_string(getuid());
        return;
    }
    struct passwd* pw = getpwnam(username.c_str());
    if (!pw) refuse_start("getpwnam: unknown user");
    if (geteuid() == 0 && pw->pw_uid == 0) {
        putlog(QLOG_WARNING | QLOG_SECURITY,
               "running as root (-u %s): the web interface and every filter act with root's rights", pw->pw_name);
        return;
    }
    const bool was_root = geteuid() == 0;
    // Supplementary groups follow the account, never root's.
    if (was_root && initgroups(pw->pw_name, getgid()) != 0)
        refuse_start(std::string("initgroups: ") + strerror(errno));
    if ((pw->pw_uid != getuid() || pw->pw_uid != geteuid()) && setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
        refuse_start(std::string("setuid: ") + strerror(errno));
    // Regaining root must be impossible now.
    if (was_root && (setuid(0) == 0 || seteuid(0) == 0)) refuse_start("root privileges could be regained");
    if (was_root) putlog(QLOG_DEBUG | QLOG_SECURITY, "running as %s:%s", username.c_str(), group.c_str());
}

namespace {

// The program name the kernel keeps for pid; empty when unknown.
std::string process_name(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string name;
    if (FILE* f = fopen(path, "r")) {
        char buf[64];
        if (fgets(buf, sizeof buf, f)) name = buf;
        fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Whether pid is another running instance: a live process of this
// program. A pid reused by an unrelated program does not count, and is not
// sent a signal.
bool instance_running(pid_t pid) {
    if (pid <= 0 || pid == getpid()) return false;
    std::string theirs = process_name(pid), ours = process_name(getpid());
    if (!theirs.empty() && !ours.empty() && theirs != ours) return false;
    // SIGCHLD is ignored by a running process, so probing is harmless.
    return kill(pid, SIGCHLD) == 0;
}

}  // namespace

int pid_check(const std::string& path) {
    if (FILE* f = fopen(path.c_str(), "r")) {
        long pid = 0;
        int got = fscanf(f, "%ld", &pid);
        fclose(f);
        if (got == 1 && pid > 0 && pid < INT_MAX && instance_running(static_cast<pid_t>(pid)))
            return static_cast<int>(pid);
    }
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    if (!ok) {
        close(fd);
        unlink(path.c_str());
        errno = saved;
        return 1;
    }
    if (pidfile_fd >= 0) close(pidfile_fd);
    pidfile_fd = fd;
    snprintf(pidfile_owned, sizeof pidfile_owned, "%s", path.c_str());
    return 0;
}

// ---- signals ----

namespace {

// The server pool reads its size and time-out from the general section,
// which is loaded after the pool is created.
int pool_size_setting() { return general_section ? general_section->poolsize_get() : 20; }
int pool_timeout_setting() { return general_section ? general_section->pooltimeout_get() : 60; }


// SIGINT (Ctrl-C in the foreground) stops in order, as SIGTERM does.
const int handled_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

void crash_handler(int sig) {
    write_backtrace();
    // Only async-signal-safe calls here: the process state is unknown.
    static const char abrt[] = "Received Signal for IOT trap \n";
    static const char segv[] = "Received Signal for Segmentation violation\n";
    log_flush_in_crash();
    int fd = logfd >= 0 ? logfd : STDERR_FILENO;
    if (sig == SIGABRT) {
        if (write(fd, abrt, sizeof abrt - 1) < 0) {}
    } else if (write(fd, segv, sizeof segv - 1) < 0) {}
    remove_pidfile();
    _exit(1);
}

void* signal_thread(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        switch (sig) {
        case SIGHUP:
            putlog(QLOG_ADVICE, "Received HUP Signal for cleaning cache and closing all FDs");
            // The listening sockets stay open: closing them would reset
            // the clients in their queues and refuse those that come
            // before they open again. What the configuration lists now is
            // listened on.
            if (cache_section) cache_section->graceful_exit();
            fd_failure_recover();
            listen_again();
            break;
        case SIGTERM:
            putlog(QLOG_ADVICE, "Received TERM Signal to EXIT");
            orderly_stop(0);
        case SIGINT:
            putlog(QLOG_ADVICE, "Received INT Signal to EXIT");
            orderly_stop(0);
        case SIGUSR1:
            putlog(QLOG_ADVICE, "Recieved Signal for Log Rotation");
            logrotate();
            rotate_performance_log();
            break;
        case SIGUSR2:
            putlog(QLOG_ADVICE, "Received Test Signal for USR2");
            break;
        default:
            break;
        }
    }
    return nullptr;
}

sigset_t waited_signals;

}  // namespace

// Blocks the handled signals in the calling thread (and so in every thread
// it creates later); they are taken by the signal thread with sigwait.
void signal_block() {
    sigemptyset(&waited_signals);
    for (int sig : handled_signals) sigaddset(&waited_signals, sig);
    pthread_sigmask(SIG_BLOCK, &waited_signals, nullptr);
    // A write to a closed peer fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

void signal_setup() {
    if (thread_create_internal(signal_thread, &waited_signals) < 0)
        fatal_assert("src/main", __LINE__, __func__);
}

// ---- start-up ----

namespace {

// Whether the machine's local time is UTC; see the time helpers.
int compute_gmtoffset() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    time_t back = mktime(&utc);
    long diff = static_cast<long>(now - back);
    long dst = utc.tm_isdst > 0 ? 3600 : 0;
    return diff == dst ? 0 : utc.tm_isdst;
}

// The TLS library's generator gets 1024 bytes from the seeded rand().
void seed_tls_random() {
    unsigned char seed[1024];
    for (auto& b : seed) b = static_cast<unsigned char>(rand());
    RAND_seed(seed, sizeof seed);
}

// A failure before the daemon is ready: on standard error (the launching
// process passes it on in daemon mode) and in the activity log when there
// is one, then the orderly stop with status 1.
[[noreturn]] void refuse_start(const std::string& reason) {
    if (!logfile.empty()) putlog(QLOG_ERROR, "%s; start refused", reason.c_str());
    fprintf(stderr, "%s; start refused\n", reason.c_str());
    orderly_stop(1);
}

void load_section_file() {
    putlog(QLOG_DEBUG | QLOG_SYNC, "%s:%d loading section xml", "src/main", __LINE__);
    std::string error;
    if (section_file_load(sectionfile, error) != 0) {
        if (!logfile.empty())
            putlog(QLOG_WARNING, "Please correct errors in %s: %s", sectionfile.c_str(), error.c_str());
        refuse_start("Error when parsing " + sectionfile + ": " + error);
    }
}

// Constructs the sections in the fixed order; sections whose class is not
// built yet are kept as plain sections so that their rules load and save.
void create_sections() {
    try {
        new AccessSection();
        new PrefetchSection();
        new CacheSection();
        new GeneralSection();
        new NetworkSection();
        new TemplateSection();
        new FtpSection();
        protocols.Add(protocol_ftp, "ftp");
        new ProfileSection();
        new Request_Profiles_Section();
        new Response_Profiles_Section();
        new Time_Profiles_Section();
        new ForwardSection();
        new FilterSection();
        new DnsblSection();
        new HeaderSection();
        new CookieSection();
        new LdapSection();
        new MimeSection();
        new RedirectSection();
        new KeywordSection();
        new ClamAVSection();
        new ExternalSection();
        new LimitSection();
        new SSLcertSection();
        new URLBLSection();
        sections_create_plain();
    } catch (const std::exception& e) {
        refuse_start("Error when parsing " + sectionfile + ": " + e.what());
    }
}

// The configuration file as read with the rights the daemon was started
// with (the account may not reach it); applied after root is given up.
std::unique_ptr<tinyxml2::XMLDocument> config_document_read;
std::string config_read_error;
// The file -c named, when the settings are read from its copy in the state
// directory instead.
std::string config_origin;

void read_config_file() {
    if (!configfile.empty()) config_document_read = config_read(configfile, config_read_error);
}

void load_config_file() {
    putlog(QLOG_DEBUG | QLOG_SYNC, "%s:%d loading config xml", "src/main", __LINE__);
    if (configfile.empty()) return;
    std::string error = config_read_error;
    if (config_load_document(3, configfile, std::move(config_document_read), error) != 0) {
        // The loader's texts begin with the path already.
        std::string_view detail = error;
        for (const std::string& prefix : {"Error when parsing " + configfile + ": ", configfile + ": "})
            if (detail.starts_with(prefix)) detail.remove_prefix(prefix.size());
        const std::string named = config_origin.empty() ? configfile : configfile + " (copied from " + config_origin + ")";
        refuse_start("Error when loading " + named + ": " + std::string(detail));
    }
}

// Every socket reports what it moved when it is destroyed (the statistics
// count bytes as they flow, in the socket layer).
void count_traffic(unsigned long bytes_in, unsigned long bytes_out) { perf_bytes(bytes_in, bytes_out); }

// Set while an endpoint could not be opened again after HUP; the retry
// timer tries until every one is back.
std::atomic<bool> listen_retry_pending{false};

// Under an address-space limit the allocator's arenas (64 MiB of address
// space each, up to eight per core) and the workers' stacks run out long
// before memory does: a quarter of the limit goes to arenas, half to worker
// stacks, and the thread cap follows (on the loops, the fibers' stacks get
// that half). Clients beyond it wait for a worker.
void fit_to_address_space() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    constexpr rlim_t ARENA_SPACE = 64UL << 20;
    const int arenas = static_cast<int>(std::max<rlim_t>(1, rl.rlim_cur / 4 / ARENA_SPACE));
    mallopt(M_ARENA_MAX, arenas);
    // a stack, its guard page and the thread's own records
    const rlim_t per_worker = max_opt_stack + 4096 + 65536;
    const rlim_t workers = rl.rlim_cur / 2 / per_worker;
    if (workers < static_cast<rlim_t>(MAXTHREADS)) MAXTHREADS = static_cast<int>(std::max<rlim_t>(workers, 8));
    fiber_stack_space = static_cast<unsigned long>(rl.rlim_cur / 2);
    putlog(QLOG_ADVICE, "address space limited to %lu MiB: %d allocator arenas, at most %d threads%s",
           static_cast<unsigned long>(rl.rlim_cur >> 20), arenas, MAXTHREADS,
           RUNTIME_LOOPS > 0 ? (" (" + std::to_string(fiber_stack_space >> 20) + " MiB of fiber stacks)").c_str() : "");
}

// The endpoints the command line and the configuration name now.
std::vector<ListenEndpoint> endpoints_wanted() {
    std::vector<ListenEndpoint> wanted = network_section->endpoints();
    if (!listenip.empty()) wanted.push_back({listenport, listenip});
    return wanted;
}

// Listens where the configuration now says: endpoints no longer named are
// closed (connections accepted on them go on), new ones opened. The first
// that cannot be opened, or an empty text.
std::string listeners_follow_configuration() {
    const std::vector<ListenEndpoint> wanted = endpoints_wanted();
    for (const ListenEndpoint& open : net_listening())
        if (std::find(wanted.begin(), wanted.end(), open) == wanted.end()) net_listen_close(open);
    std::string failed;
    for (const ListenEndpoint& w : wanted) {
        std::string why;
        if (net_listen(w.port, w.address.empty() ? nullptr : w.address.c_str(), &why) < 0 && failed.empty())
            failed = (w.address.empty() ? std::string("*") : w.address) + ":" + std::to_string(w.port) + ": " + why;
    }
    return failed;
}

void listen_retry(void*) {
    if (!listen_retry_pending.load()) return;
    if (listeners_follow_configuration().empty()) {
        listen_retry_pending = false;
        putlog(QLOG_ADVICE | QLOG_NETWORK, "listening again on all %d endpoints", net_listen_count());
    }
}

// --reload: the configuration file again, staged and validated as "Load
// settings" does it; a file that does not pass changes nothing.
bool reload_configuration(std::string& reason) {
    std::string error;
    if (configfile.empty()) {
        reason = "no configuration file (-c) to read";
        return false;
    }
    if (config_load(3, configfile, error) != 0) {
        reason = error;
        return false;
    }
    const std::string failed = listeners_follow_configuration();
    if (!failed.empty()) {
        reason = "configuration reloaded, but not listening on " + failed;
        putlog(QLOG_ERROR | QLOG_NETWORK, "%s", reason.c_str());
        return false;
    }
    putlog(QLOG_ADVICE, "configuration reloaded from %s; listening on %d endpoints", configfile.c_str(),
           net_listen_count());
    return true;
}

void* control_thread(void*) {
    control_serve(reload_configuration);
    return nullptr;
}

// A proxy that cannot listen where it was told to is not started. Ports
// below 1024 are bound by the privileged helper when the daemon was started
// as root.
void open_listeners() {
    std::string reason;
    if (!listenip.empty() && net_listen(listenport, listenip.c_str(), &reason) < 0)
        refuse_start("failed to bind to " + listenip + ":" + std::to_string(listenport) + ": " + reason);
    if (!network_section->check(reason)) refuse_start("failed to bind to " + reason);
    if (net_listen_count() == 0)
        refuse_start("nothing to listen on: no enabled listen item in " + configfile + " and no -L ip:port");
}

// Whether the account uid:gid may replace the file at path, as "Save
// settings" does: it owns the file, and may write its directory.
bool account_may_replace(const std::string& path, uid_t uid, gid_t gid) {
    struct stat file {}, dir {};
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(path.c_str(), &file) != 0 || stat(parent.c_str(), &dir) != 0) return false;
    const bool dir_writable = (dir.st_uid == uid && (dir.st_mode & S_IWUSR)) ||
                              (dir.st_gid == gid && (dir.st_mode & S_IWGRP)) || (dir.st_mode & S_IWOTH);
    return file.st_uid == uid && dir_writable;
}

// Copies from to a new file `to` for the account; false with the reason.
bool copy_for_account(const std::string& from, const std::string& to, uid_t uid, gid_t gid, std::string& error) {
    std::ifstream in(from, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        error = from + ": " + strerror(errno);
        return false;
    }
    const std::string temporary = to + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0 &&
              fchown(fd, uid, gid) == 0;
    const int saved = errno;
    if (fd >= 0) close(fd);
    ok = ok && rename(temporary.c_str(), to.c_str()) == 0;
    if (!ok) {
        error = to + ": " + strerror(errno ? errno : saved);
        unlink(temporary.c_str());
    }
    return ok;
}

// A root start whose configuration file the account may not replace could
// never save its settings (the README's quick start with the repository's
// file). The settings then live in the state directory: the file is copied
// there, and the copy is read while it is the newer of the two (settings
// saved from the interface); a file edited after them is copied again.
// Called once the file has been read and parsed.
void settings_in_state_directory() {
    if (!runs_for_another_account() || config_path_is_url(configfile)) return;
    if (account_may_replace(configfile, run_uid(), run_group())) return;
    const std::string copy = install_dir() + "/config.xml";
    struct stat theirs {}, ours {};
    const bool have_copy = stat(copy.c_str(), &ours) == 0;
    const auto older_or_same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
    };
    if (have_copy && stat(configfile.c_str(), &theirs) == 0 && older_or_same(theirs.st_mtim, ours.st_mtim)) {
        std::string error;
        std::unique_ptr<tinyxml2::XMLDocument> saved = config_read(copy, error);
        if (!saved) {
            putlog(QLOG_WARNING, "the settings saved in %s cannot be read (%s): %s is read", copy.c_str(),
                   error.c_str(), configfile.c_str());
            return;
        }
        putlog(QLOG_ADVICE, "settings: %s, saved there (%s is older); Save settings writes there", copy.c_str(),
               configfile.c_str());
        config_document_read = std::move(saved);
        config_origin = configfile;
        configfile = copy;
        return;
    }
    if (have_copy) {
        const std::string kept = copy + ".old";
        putlog(QLOG_WARNING, "%s changed after the settings in %s were saved: it is copied there again (the saved "
               "settings are kept in %s)", configfile.c_str(), copy.c_str(), kept.c_str());
        rename(copy.c_str(), kept.c_str());
    }
    std::string error;
    if (!copy_for_account(configfile, copy, run_uid(), run_group(), error)) {
        putlog(QLOG_WARNING, "settings stay in %s, which %s may not replace (no copy: %s): Save settings will fail",
               configfile.c_str(), username.c_str(), error.c_str());
        return;
    }
    putlog(QLOG_ADVICE, "settings: %s, copied from %s (which %s may not replace); Save settings writes there",
           copy.c_str(), configfile.c_str(), username.c_str());
    config_origin = configfile;
    configfile = copy;
}

// Root is given up once, here, before any plug-in or thread starts: what
// needs root is done first (the logs are open, the state directory is
// prepared for the account, the configuration file is read), and a start
// as root for another account keeps the privileged helper for PAM and
// listening sockets. Nothing takes root back.
void give_up_root() {
    std::string error;
    if (!state_dir_prepare(run_uid(), run_group(), error))
        refuse_start("state directory " + install_dir() + ": " + error + " (QUILLROOK_HOME names another)");
    read_config_file();
    if (config_document_read) settings_in_state_directory();
    if (runs_for_another_account() && !privsep_start(pamfile, error))
        refuse_start("cannot start the privileged helper: " + error);
    // Made before root is given up: the state directory may stay root's.
    if (!control_listen(run_uid(), run_group(), error))
        putlog(QLOG_WARNING, "quillrook --reload will not reach this daemon: %s", error.c_str());
    fix_gid();
    fix_uid();
    if (!state_dir_usable(error))
        refuse_start("state directory " + install_dir() + ": " + error + " as " + username +
                     " (QUILLROOK_HOME names another directory)");
    // Read as the account that uses them. A master signs with its key: one
    // that others may read or write is no secret.
    if (!slave && !sync_key_read(error)) refuse_start("synchronisation key: " + error);
    if (!document_serial_load(error)) refuse_start("synchronisation state: " + error);
}

// The Kerberos acceptor, when the keytab is there and a principal was named.
void kerberos_setup(const std::string& keytab, bool named_by_environment) {
    struct stat st{};
    const bool found = stat(keytab.c_str(), &st) == 0;
    // Read by the account on every handshake: one it cannot read is said
    // once here, with the fix, not on every log-in.
    if (!krbSrvPrinc.empty() && ((!found && errno != ENOENT) || (found && access(keytab.c_str(), R_OK) != 0))) {
        putlog(QLOG_ERROR | QLOG_SECURITY,
               "keytab %s cannot be read by %s: %s (give it to that account, mode 0600, or name a copy it may read "
               "in KRB5_KTNAME); Negotiate log-ins will fail",
               keytab.c_str(), username.c_str(), strerror(errno));
        return;
    }
    if (!found || !S_ISREG(st.st_mode)) return;
    if (!named_by_environment) setenv("KRB5_KTNAME", keytab.c_str(), 0);
    if (krbSrvPrinc.empty()) return;
    if (setup_gss_service_name() != 0) putlog(QLOG_ERROR | QLOG_SECURITY, "GSS_API: Acquire Credentials failed");
}

}  // namespace

void config() {
    const char* ktname = getenv("KRB5_KTNAME");
    std::string keytab = ktname ? ktname : install_dir() + "/HTTP.keytab";
    putlog(QLOG_DEBUG | QLOG_SECURITY, "env: KRB5_KTNAME: %s ", keytab.c_str());

    global = new GlobalRecord();
    global->log_buffer = logbuffer_new();
    gmtoffset = compute_gmtoffset();
    SSL_thread_setup();
    set_fd_failure_handler(free_pooled_connections);
    seed_tls_random();
    create_feedlog();
    global->timers = timers_init();
    dnscache_create();
    serverpool_create(pool_size_setting, pool_timeout_setting);
    // On the loops a quiet client waits in its loop's epoll set: no pool.
    if (RUNTIME_LOOPS == 0) clientpool_create(process_new, net_close);
    load_section_file();
    logs_open();
    if (std::string error; !performance_log_open(error)) refuse_start("-r " + plogfile + ": " + error);
    fit_to_address_space();
    give_up_root();
    dn_cache_create();
    create_sections();
    modules_load();
    globalstats_init();
    metrics_stats_init();
    socket_traffic_report = count_traffic;
    signal_setup();
    net_init();
    kerberos_setup(keytab, ktname != nullptr);
    password_cache_init();
    config_url_read_hook = config_url_read;
    next_hop_steps = {protocol_reconnect, upstream_reopen, send_connect_request, send_connect_response,
                      cache_stale_on_failure, cookie_filter_for};
    page_tunnel_opener = ssl_tunnel_for_page;
    load_config_file();
    if (slave) config_sync();
    hooks.Execute(HOOK_CONFIG_LOADED, nullptr, nullptr);
    interface_password_make(getuid(), getgid());
    putlog(QLOG_DEBUG | QLOG_NETWORK, "proxy hostname: %s", general_section->proxy_hostname_get().c_str());
    open_listeners();
    timers_add(global->timers, 1, 1, limits_reset, nullptr);
    timers_add(global->timers, 1, 1, dashboard_sample, nullptr);
    timers_add(global->timers, LISTEN_RETRY_SECONDS, 1, listen_retry, nullptr);
    urlbl_section->start();
    timers_add(global->timers, 60, 1, dnscache_clean, nullptr);
    if (slave && syncinterval > 0) timers_add(global->timers, syncinterval, 1, config_sync_timer, nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global->timers, 60, 1, zip_files, nullptr);
    if (log_flush_seconds > 0) timers_add(global->timers, log_flush_seconds, 1, log_flush_timer, nullptr);
    prefetch_section->init_threads();
    if (thread_create_internal(serverpool_clean, nullptr) < 0 || !icp_service_start() ||
        thread_create_internal(CacheSection::unlink_thread, nullptr) < 0 ||
        (global->client_pool && (thread_create_internal(clientpool_thread, nullptr) < 0 ||
                                 thread_create_internal(clientclose_thread, nullptr) < 0)) ||
        thread_create_internal(timer_thread, nullptr) < 0 ||
        thread_create_internal(performance_check, nullptr) < 0 || thread_create_internal(control_thread, nullptr) < 0)
        fatal_assert("src/main", __LINE__, __func__);
    putlog(QLOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
}

namespace {

// The byte that tells the launching process the daemon is ready; start-up
// messages are text and never contain it.
constexpr char kReady = '\0';

// In daemon mode standard error is the pipe to the launching process until
// start-up is complete: say so, then let go of it.
void announce_ready() {
    if (!daemonize) return;
    if (write(STDERR_FILENO, &kReady, 1) < 0) {}
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

}  // namespace

void mainloop() {
    config();
    announce_ready();
    service_notify_ready();
    for (;;) {
        std::optional<AcceptedClient> accepted = net_accept(-1);
        if (!accepted) continue;
        CONNECTION_T* connection = connection_accepted(std::move(*accepted));
        connection->client_id = clientid++;
        if (connection->client_id == 0xFFFFFFFFu) {
            connection->client_id = 1;
            clientid = 2;
        }
        connection->entry.client_id = connection->client_id;
        add_new_connection(connection);
    }
}

// Closes every parked client and every idle server connection.
void free_pooled_connections() {
    if (!global) return;
    if (global->client_pool) global->client_pool->Clean();
    if (global->server_pool) global->server_pool->Clean(1);
}

void stop_listening_and_cache() {
    net_listen_closeall();
    if (cache_section) cache_section->graceful_exit();
}

void fd_failure_recover() {
    putlog(QLOG_ERROR | QLOG_NETWORK, "failure opening file descriptor, attempting to free resources");
    free_pooled_connections();
}

void rotate_performance_log() { performance_log_rotate(); }

// After HUP's clean-up the proxy serves on: the endpoints the
// configuration lists are listened on (those already open are kept, never
// closed and opened again), and one that cannot be opened is tried every
// few seconds until it is.
void listen_again() {
    const std::string failure = listeners_follow_configuration();
    if (failure.empty()) {
        putlog(QLOG_ADVICE | QLOG_NETWORK, "listening again on all %d endpoints", net_listen_count());
        return;
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, "cannot listen again on %s; %d endpoints open, retrying every %d s",
           failure.c_str(), net_listen_count(), LISTEN_RETRY_SECONDS);
    listen_retry_pending = true;
}

// ---- running ----

namespace {

// operator new's failures: inside a request they end the request.
void out_of_memory() {
    if (RequestAllocationScope::active()) allocation_failed(0, "src/main", __LINE__, __func__);
    putlog(QLOG_ERROR, "Out of memory");
    fatal_assert("src/main", __LINE__, __func__);
}

constexpr char kDefaultPidFile[] = "/run/quillrook.pid";

[[noreturn]] void refuse_pid_file(const std::string& path, int other) {
    putlog(QLOG_ERROR, "pid file %s: another instance (%d) is running", path.c_str(), other);
    fprintf(stderr, "pid file %s: another instance (%d) is running\n", path.c_str(), other);
    exit(1);
}

// The launching process: passes on what the daemon writes on standard
// error until it is ready, and exits 0 only when it said so.
[[noreturn]] void await_daemon(int from_daemon) {
    char buf[4096];
    bool told = false;
    for (;;) {
        ssize_t n = read(from_daemon, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* ready = static_cast<const char*>(memchr(buf, kReady, static_cast<size_t>(n)));
        size_t text = ready ? static_cast<size_t>(ready - buf) : static_cast<size_t>(n);
        if (text && fwrite(buf, 1, text, stderr) != text) {}
        told = told || text > 0;
        if (ready) exit(0);
    }
    // Closed without the ready byte: the daemon ended during start-up.
    if (!told) fprintf(stderr, "daemon start-up failed\n");
    exit(1);
}

// Daemon mode without -p: the pid file at the usual place, when this
// account may write it; a live instance named there refuses the start.
void default_pid_file() {
    int other = pid_check(kDefaultPidFile);
    if (other == 0) return;
    if (other > 1) refuse_pid_file(kDefaultPidFile, other);
    std::string why = strerror(errno);
    putlog(QLOG_WARNING, "pid file %s not written: %s", kDefaultPidFile, why.c_str());
    fprintf(stderr, "pid file %s not written: %s; -p names another place\n", kDefaultPidFile, why.c_str());
}

void take_pid_file() {
    if (pidfile.empty()) {
        default_pid_file();
        return;
    }
    int other = pid_check(pidfile);
    if (other == 0) return;
    if (other > 1) refuse_pid_file(pidfile, other);
    int saved = errno;
    putlog(QLOG_ERROR, "pid file %s cannot be written: %s", pidfile.c_str(), strerror(saved));
    fprintf(stderr, "-p %s: %s\n", pidfile.c_str(), strerror(saved));
    exit(1);
}

[[noreturn]] void run_daemon() {
    if (resolve_account() != 0) exit(1);
    if (!daemonize) {
        // Lines reach a pipe or journal as they are written.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        if (check_log_files() != 0) exit(1);
        umask(027);
        mainloop();
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "failed to fork daemon: pipe: %s\n", strerror(errno));
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        exit(1);
    }
    if (pid > 0) {
        close(ready[1]);
        // Ctrl-C ends the wait of the launching process, as it would any command.
        pthread_sigmask(SIG_UNBLOCK, &waited_signals, nullptr);
        await_daemon(ready[0]);
    }
    close(ready[0]);
    if (chdir("/") != 0) {}
    setsid();
    umask(0);
    // 0 and 1 lead nowhere; 2 is the pipe to the launching process until
    // the daemon is ready. Keeping 0-2 occupied means no log or socket
    // lands on them.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    dup2(ready[1], STDERR_FILENO);
    close(ready[1]);
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: second fork failed\n");
        exit(1);
    }
    if (pid > 0) _exit(0);
    umask(022);
    if (check_log_files() != 0) exit(1);
    take_pid_file();
    umask(027);
    mainloop();
}

// The command-line tools use the daemon's state directory. Run as root they
// make it (and its key) for the account the daemon works as, as the daemon
// would; 0, or 1 after the reason on standard error.
int command_state_prepare() {
    if (geteuid() != 0) return 0;
    if (resolve_account() != 0) return 1;
    std::string error;
    if (state_dir_prepare(run_uid(), run_group(), error)) return 0;
    fprintf(stderr, "state directory %s: %s\n", install_dir().c_str(), error.c_str());
    return 1;
}

// Relative paths must survive the daemon's change to "/".
void absolutise(std::string& path) {
    if (path.empty() || path[0] == '/' || config_path_is_url(path)) return;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
}

}  // namespace

int qrook_main(int argc, char** argv) {
    fatal_stop_hook = orderly_stop;
    std::set_new_handler(out_of_memory);
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    // The protected form of a passphrase for the configuration.
    if (argc == 2 && strcmp(argv[1], "--encrypt-password") == 0)
        return command_state_prepare() != 0 ? 1 : encrypt_password_command();
    // The running daemon reads its configuration file again.
    if (argc == 2 && strcmp(argv[1], "--reload") == 0) return control_reload_command();
    // The key a master signs its configuration with, for copying to slaves.
    if (argc == 2 && strcmp(argv[1], "--make-sync-key") == 0)
        return command_state_prepare() != 0 ? 1 : sync_key_command();
    int rc = parse_options(argc, argv);
    if (rc >= 0) return rc;
    log_flush_seconds = log_flush_option;
    // A start-up that gives up still leaves its reasons in the log.
    std::atexit(log_flush);
    signal_block();
    threads_init();
    for (int i = 1; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
    if ((rc = check_files()) != 0) return rc;
    if (daemonize) {
        for (std::string* path : {&configfile, &sectionfile, &logfile, &slogfile, &elogfile, &cpfeed,
                                  &pidfile, &plogfile, &moduledir})
            absolutise(*path);
    }
    run_daemon();
}

#ifndef QUILLROOK_NO_MAIN
int main(int argc, char** argv) { return qrook_main(argc, argv); }
#endif
