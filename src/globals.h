// Process-wide settings filled from the command line, the `global` record
// of singletons and the fatal assertion: what every module may read of the
// program's top. All are defined in main.cpp.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct TIMERS;
struct LOGBUFFER;
struct HASH_TABLE;
class ServerPool;
class ClientPool;
class Stats;
class DN_CACHE_TABLE;

// Command-line settings; the option that sets each is in parse_options().
extern std::string configfile, sectionfile;
extern std::string logfile, slogfile, elogfile, cpfeed, plogfile;
extern std::string pidfile, username, group, proxyhost, listenip;
extern int listenport;
extern std::string masterhost;
extern int masterport, slave;
extern std::string syncsections, nosyncsections;
extern int syncinterval;
// --insecure-sync: a slave takes unsigned documents (warned at every attempt).
extern int syncinsecure;
extern std::string moduledir, pamfile, krbSrvPrinc;
extern int password_cachesize, password_cachexpire, authflag;
extern int MAXTHREADS;
// Event loops serving the connections as fibers (--runtime loops); 0: one
// worker thread per busy connection.
extern int RUNTIME_LOOPS;
extern unsigned long max_opt_stack;
// Address space the loops' fiber stacks may take together, in bytes; 0:
// no bound (set under an address-space limit).
extern unsigned long fiber_stack_space;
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
inline constexpr char default_moduledir[] = QR_MODULE_DIR "/";

const char* edition_name();
const char* version_string();
int build_number();

// Process-wide singletons, created once by config() and never freed.
struct GlobalRecord {
    time_t started = time(nullptr);  // the record is made at start-up
    LOGBUFFER* log_buffer = nullptr;
    HASH_TABLE* dns_cache = nullptr;
    ServerPool* server_pool = nullptr;
    ClientPool* client_pool = nullptr;
    TIMERS* timers = nullptr;
    Stats* stats = nullptr;
    pthread_mutex_t dns_lock = PTHREAD_MUTEX_INITIALIZER;
    DN_CACHE_TABLE* dn_cache = nullptr;  // directory users, with its own lock
};
extern GlobalRecord* global;

// Logs the assertion, prints the restart notice and stops with status 1.
[[noreturn]] void fatal_assert(const char* file, int line, const char* func,
                               size_t alloc_size = 0);

#define QR_ASSERT(cond) \
    do { if (!(cond)) fatal_assert(__FILE__, __LINE__, __func__); } while (0)
