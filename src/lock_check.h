// The lock rule of the runtime: no OS lock is held where a fiber parks.
// The lock wrappers count what the running fiber (the thread, outside
// fibers) holds; checked builds (debug, sanitizers) abort at a park that
// holds one, since every other fiber wanting that lock would stall the
// thread that has to run the holder. A release build counts nothing.
#pragma once

#if !defined(NDEBUG) && !defined(QR_LOCK_CHECK)
#define QR_LOCK_CHECK 1
#endif

#ifdef QR_LOCK_CHECK
void lock_count_add(int delta);
int locks_held();
// Aborts with a message naming `where` when the running fiber holds a lock.
void lock_check_at_park(const char* where);
// The same for a wait outside fibers, when QR_LOCK_CHECK_THREADS is set.
void lock_check_at_thread_wait(const char* where);
#else
inline void lock_count_add(int) {}
inline int locks_held() { return 0; }
inline void lock_check_at_park(const char*) {}
inline void lock_check_at_thread_wait(const char*) {}
#endif
