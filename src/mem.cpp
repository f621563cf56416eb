// Checked allocators (see mem.h).
#include "mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fiber.h"
#include "globals.h"
#include "log.h"

// calloc makes the block zero-filled. On failure, allocation_failed either throws or ends the
// process, so a return from here is never null.
void* xmalloc(size_t n) {
    if (n == 0) fatal_assert("src/mem", 272, __func__);
    void* p = calloc(1, n);
    if (p == nullptr) {
        putlog(QLOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno,
               strerror(errno), __func__);
        allocation_failed(n, "src/mem", 272, __func__);
    }
    return p;
}

// A null p goes through xmalloc, so the block is zero-filled. If realloc fails, p is left as it
// was and allocation_failed takes over. When growing, bytes past the old size come from realloc
// and are not cleared.
void* xrealloc(void* p, size_t n) {
    if (n == 0) fatal_assert("src/mem", 292, __func__);
    if (p == nullptr) return xmalloc(n);
    void* q = realloc(p, n);
    if (q == nullptr) {
        putlog(QLOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno,
               strerror(errno), __func__, n);
        allocation_failed(n, "src/mem", 292, __func__);
    }
    return q;
}

char* xstrdup(const char* s) {
    if (s == nullptr) return nullptr;
    return xstrndup(s, strlen(s));
}

// strnlen stops at n or at the first terminator, whichever comes first. For example, s = "abc"
// with n = 10 gives len 3 and a 4-byte block. An n of 0 still asks for 1 byte, so it never trips
// the zero-size assertion.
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

namespace {
// Per fiber: fibers of one loop thread interleave their requests.
FiberLocal<int> request_scopes;
}  // namespace

// A counter rather than a flag, so nested scopes work. With two nested scopes the count is 2, and
// ending the inner one leaves 1, which is still active.
RequestAllocationScope::RequestAllocationScope() { ++request_scopes.get(); }
RequestAllocationScope::~RequestAllocationScope() { --request_scopes.get(); }
bool RequestAllocationScope::active() {
    // A null from find means this fiber has no counter yet, which counts as outside any scope.
    const int* scopes = request_scopes.find();
    return scopes != nullptr && *scopes > 0;
}

void allocation_failed(size_t n, const char* file, int line, const char* func) {
    if (RequestAllocationScope::active()) {
        putlog(QLOG_ERROR, "out of memory: %zu bytes refused in %s; the request is ended", n, func);
        throw std::bad_alloc();
    }
    fatal_assert(file, line, func, n);
}
