// Log files (being written).
#include "log.h"

#include <cstdarg>
#include <cstdio>

void putlog(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}
