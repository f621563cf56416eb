// Checked allocators: every allocation failure ends in the fatal assertion,
// so callers never see a null block for a non-zero request.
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
