// Checked allocators: callers never see a null block for a non-zero request.
// A failure while a worker serves a request ends that request (the worker
// catches std::bad_alloc); anywhere else it is the fatal assertion.
#pragma once

#include <cstddef>

// Zero-filled block of n bytes; n == 0 is a fatal assertion.
void* xmalloc(size_t n);
// Resizes p to n bytes (n == 0 is a fatal assertion); a null p gives a
// zero-filled block.
void* xrealloc(void* p, size_t n);
// Copy of s; a null s gives null.
char* xstrdup(const char* s);
// Copy of at most n characters of s plus the terminator; a null s gives null.
char* xstrndup(const char* s, size_t n);
// Logs the place and aborts the process.
[[noreturn]] void out_of_memory(const char* file, int line, const char* func);

// What every checked allocation does when the system refuses it: throws
// std::bad_alloc inside a RequestAllocationScope, otherwise the fatal
// assertion with the size.
[[noreturn]] void allocation_failed(size_t n, const char* file, int line, const char* func);

// Marks the calling thread as serving one request for its lifetime.
class RequestAllocationScope {
public:
    RequestAllocationScope();
    ~RequestAllocationScope();
    RequestAllocationScope(const RequestAllocationScope&) = delete;
    RequestAllocationScope& operator=(const RequestAllocationScope&) = delete;
    // Whether the calling thread is inside one.
    static bool active();
};
