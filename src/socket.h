// Placeholder until the buffered socket lands: the descriptor and the
// closed flag the worker and the acceptor use.
#pragma once
#include <unistd.h>
class Socket {
public:
    explicit Socket(int f) : fd(f) {}
    ~Socket() { if (fd >= 0) close(fd); }
    int Pending(unsigned long& n) { n = 0; return 0; }
    void Flush() {}
    int fd = -1;
    bool closed = false;
};
