// Start-up, command line, signals and the acceptor loop.
#include "main.h"

#include <cstdio>
#include <cstdlib>

#include "log.h"

std::string configfile, sectionfile;
std::string logfile, slogfile, elogfile, cpfeed;
std::string plogfile = "/opt/quillrook/quillrook/logs/performance/performance.log";
std::string pidfile, username, group, proxyhost, listenip;
int listenport = 0;
std::string masterhost;
int masterport = 0, slave = 0;
std::string syncsections, nosyncsections;
int syncinterval = 60;
std::string moduledir = "/opt/quillrook/modules/";
std::string pamfile = "quillrook";
std::string krbSrvPrinc;
int password_cachesize = 8111, password_cachexpire = 600, authflag = 0;
int MAXTHREADS = MAX_THREAD_SLOTS;
unsigned long max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1, CLIENT_POOL_TIMEOUT = 1;
int SND_BUF = 8192, RCV_BUF = 8192, BLOCKSIZE = 8192;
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

void orderly_stop(int status) { std::exit(status); }
void sigterm() { orderly_stop(0); }
void fatal_assert(const char* file, int line, const char* func, size_t alloc_size) {
    putlog(QLOG_ERROR, "System Unstable: Please Restart");
    putlog(QLOG_ERROR, "ASSERTION: %s:%d in function %s", file, line, func);
    if (alloc_size) putlog(QLOG_ERROR, "Failed to allocate %zu bytes of memory", alloc_size);
    std::printf("\nSystem Unstable: Please Restart");
    orderly_stop(1);
}
void qrook_trace() {}
int parse_options(int, char**) { return -1; }

#ifndef QUILLROOK_NO_MAIN
int main(int argc, char** argv) {
    int rc = parse_options(argc, argv);
    return rc < 0 ? 0 : rc;
}
#endif
