// The program's top: the command line, start-up, the main loop and the
// orderly stop every fatal error ends in. The settings and the `global`
// record it fills are declared in globals.h.
#pragma once

#include <functional>
#include <string>

#include "globals.h"

// Parses the command line into the settings of globals.h. Returns -1 to go
// on, otherwise the exit status (help, version and bad values end the
// process).
int parse_options(int argc, char** argv);

// The orderly stop: listeners closed, cache shut down, pid file removed.
[[noreturn]] void sigterm();
// The same stop with an explicit exit status (crashes must not look clean).
[[noreturn]] void orderly_stop(int status);
void qrook_trace();

int qrook_main(int argc, char** argv);
int pid_check(const std::string& path);
// Checks the account and group of -u and -g before anything starts (root
// without -u runs as "quillrook" when that account exists, else "nobody");
// 0, or 1 after the message on standard error.
int resolve_account();
// Take the group, then the account, for good: every user and group id, the
// supplementary groups of the account (nothing when the daemon runs as root
// on purpose or never was root).
void fix_gid();
void fix_uid();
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
// After HUP: listens where the configuration says, keeping what is open;
// an endpoint that cannot be opened is retried.
void listen_again();
constexpr int LISTEN_RETRY_SECONDS = 5;
