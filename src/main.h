// Process-wide settings filled from the command line, the `global` record of
// singletons, and the orderly stop every fatal error ends in.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

struct TIMERS;
struct LOGBUFFER;
struct HASH_TABLE;
class ServerPool;
class ClientPool;
class Stats;

// Command-line settings; the option that sets each is in parse_options().
extern std::string configfile, sectionfile;
extern std::string logfile, slogfile, elogfile, cpfeed, plogfile;
extern std::string pidfile, username, group, proxyhost, listenip;
extern int listenport;
extern std::string masterhost;
extern int masterport, slave;
extern std::string syncsections, nosyncsections;
extern int syncinterval;
extern std::string moduledir, pamfile, krbSrvPrinc;
extern int password_cachesize, password_cachexpire, authflag;
extern int MAXTHREADS;
extern unsigned long max_opt_stack;
extern int THREAD_TIMEOUT, CLIENT_POOL_TIMEOUT;
extern int SND_BUF, RCV_BUF, BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern long LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int loglevel;
extern int daemonize;
extern uint32_t clientid;
extern int gmtoffset;
// Read and written from several threads without the document lock.
extern std::atomic<time_t> documentsynctime;

constexpr int MAX_THREAD_SLOTS = 16384;
// Where plug-ins are looked for unless -m names a directory.
inline constexpr char default_moduledir[] = QR_INSTALL_DIR "/modules/";

const char* edition_name();
const char* version_string();
int build_number();

// Process-wide singletons, created once by config() and never freed.
struct GlobalRecord {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the totals below
    struct timeval user_time {};
    struct timeval system_time {};
    uint64_t minor_faults = 0;
    uint64_t major_faults = 0;
    LOGBUFFER* log_buffer = nullptr;
    HASH_TABLE* dns_cache = nullptr;
    ServerPool* server_pool = nullptr;
    ClientPool* client_pool = nullptr;
    TIMERS* timers = nullptr;
    Stats* stats = nullptr;
    pthread_mutex_t dns_lock = PTHREAD_MUTEX_INITIALIZER;
};
extern GlobalRecord* global;

// Parses the command line into the settings above. Returns -1 to go on,
// otherwise the exit status (help, version and bad values end the process).
int parse_options(int argc, char** argv);

// The orderly stop: listeners closed, cache shut down, pid file removed.
[[noreturn]] void sigterm();
// The same stop with an explicit exit status (crashes must not look clean).
[[noreturn]] void orderly_stop(int status);
// Logs the assertion, prints the restart notice and stops with status 1.
[[noreturn]] void fatal_assert(const char* file, int line, const char* func,
                               size_t alloc_size = 0);
void qrook_trace();

int qrook_main(int argc, char** argv);
int pid_check(const std::string& path);
// Checks the account and group of -u and -g before anything starts (root
// without -u runs as "quillrook" when that account exists, else "nobody");
// 0, or 1 after the message on standard error.
int resolve_account();
// Take the group, then the account. Started as root for another account,
// they become only the effective identity: start-up still opens its
// listeners with root's rights (with_root_privileges), and privileges_drop
// then makes every identity the account's.
void fix_gid();
void fix_uid();
// Runs `work` with root's effective identity while the process may regain
// it (between fix_uid and privileges_drop), else as it is.
void with_root_privileges(const std::function<void()>& work);
// Gives up root for good once the daemon listens (nothing when it runs as
// root on purpose or never was root).
void privileges_drop();
int check_files();
// Before privileges are dropped: 0 when every log named on the command line
// can be written, else the exit status (the reason is on standard error).
int check_log_files();
void signal_block();
void signal_setup();
// Builds every subsystem in the fixed start-up order.
void config();
// The acceptor loop; never returns.
[[noreturn]] void mainloop();
// Listeners closed and the cache's orderly shutdown step.
void stop_listening_and_cache();
// Frees pooled connections when descriptors run short (SIGHUP as well).
void fd_failure_recover();
// Closes every parked client and idle server connection.
void free_pooled_connections();
void rotate_performance_log();

#define QR_ASSERT(cond) \
    do { if (!(cond)) fatal_assert(__FILE__, __LINE__, __func__); } while (0)
