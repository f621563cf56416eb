// Checked allocators (see mem.h).
#include "mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "globals.h"
#include "log.h"

void* xmalloc(size_t n) {
    if (n == 0) fatal_assert("src/mem", 272, __func__);
    void* p = calloc(1, n);
    if (p == nullptr) {
        putlog(QLOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno,
               strerror(errno), __func__);
        fatal_assert("src/mem", 272, __func__, n);
    }
    return p;
}

void* xrealloc(void* p, size_t n) {
    if (n == 0) fatal_assert("src/mem", 292, __func__);
    if (p == nullptr) return xmalloc(n);
    void* q = realloc(p, n);
    if (q == nullptr) {
        putlog(QLOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno,
               strerror(errno), __func__, n);
        fatal_assert("src/mem", 292, __func__, n);
    }
    return q;
}

char* xstrdup(const char* s) {
    if (s == nullptr) return nullptr;
    return xstrndup(s, strlen(s));
}

char* xstrndup(const char* s, size_t n) {
    if (s == nullptr) return nullptr;
    size_t len = strnlen(s, n);
    char* copy = static_cast<char*>(xmalloc(len + 1));
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

void out_of_memory(const char* file, int line, const char* func) {
    putlog(QLOG_ERROR, "Out of memory: %s:%d in function %s", file, line, func);
    abort();
}
