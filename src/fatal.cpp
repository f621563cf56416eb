// The assertion stop (see fatal.h).
#include "fatal.h"

#include <unistd.h>

#include <cstdio>

#include "globals.h"
#include "log.h"

void (*fatal_stop_hook)(int status) = nullptr;

void fatal_assert(const char* file, int line, const char* func, size_t alloc_size) {
    putlog(QLOG_ERROR, "System Unstable: Please Restart");
    putlog(QLOG_ERROR, "ASSERTION: %s:%d in function %s", file, line, func);
    if (alloc_size) putlog(QLOG_ERROR, "Failed to allocate %zu bytes of memory", alloc_size);
    printf("\nSystem Unstable: Please Restart");
    // A crash must look like one to a supervisor.
    if (fatal_stop_hook) fatal_stop_hook(1);
    log_flush();
    fflush(nullptr);
    _exit(1);
}
