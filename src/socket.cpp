// Buffered socket: buffers, reading, writing, throttling buckets, callbacks
// and the TLS operations in both roles.
#include "socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "globals.h"
#include "io_wait.h"
#include "mem.h"
#include "log.h"
#include "ssl.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;
void (*socket_traffic_report)(unsigned long bytes_in, unsigned long bytes_out) = nullptr;

namespace {

// Process totals by peer and direction (socket_traffic).
std::atomic<uint64_t> traffic_totals[2][2];

void traffic_add(SocketPeer peer, SocketDirection direction, unsigned long n) {
    traffic_totals[peer][direction].fetch_add(n, std::memory_order_relaxed);
}

constexpr unsigned long kBufferStep = 65536;
constexpr int kWindowMs = 100;
constexpr int kSslWaitMs = 60000;
constexpr size_t kPutSockArea = 8192;

unsigned long round_to_step(unsigned long n) {
    return (n + kBufferStep - 1) / kBufferStep * kBufferStep;
}

// BLOCKSIZE follows the kernel's socket buffers; it is never trusted to be
// positive here because a 0 setting leaves those to the kernel.
unsigned long block_size() {
    return BLOCKSIZE > 0 ? static_cast<unsigned long>(BLOCKSIZE) : 8192;
}

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// In a fiber the sleep parks it in its loop: the loop's other fibers go on.
void sleep_us(int64_t us) {
    if (us > 0) io_sleep_until(IoClock::now() + std::chrono::microseconds(us));
}

bool is_again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Unread bytes in the kernel: 1 when some, 0 when none, negative errno.
int unread_bytes(int fd, unsigned long& n) {
    n = 0;
    if (fd < 1) return -1;
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) < 0) {
        const int err = errno;
        putlog(QLOG_ERROR | QLOG_NETWORK, "failed to get unread data:[%d: %s]", err, strerror(err));
        return -err;
    }
    n = static_cast<unsigned long>(count);
    return n > 0 ? 1 : 0;
}

int poll_retry(struct pollfd* p, int timeout_ms) {
    const IoDeadline deadline = io_deadline_ms(timeout_ms);
    int rc;
    do rc = io_wait(p, 1, deadline);
    while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

const ThrottleClock system_throttle_clock = {monotonic_us, sleep_us};

// ---------------------------------------------------------------- Atom

Atom::~Atom() {
    if (count_ != 0) fatal_assert(__FILE__, __LINE__, __func__);
}

// ---------------------------------------------------------------- LimitGroup

// Below 10 bytes per second the integer tenth would be 0, which means
// "unlimited" to the callers; such a rate still gets one byte per window.
LimitGroup::LimitGroup(unsigned r, const ThrottleClock* clock)
    : rate(r), quota(r == 0 ? 0 : std::max(1, static_cast<int>(r / 10))), clock_(clock) {}

LimitGroup::~LimitGroup() { pthread_mutex_destroy(&mutex); }

unsigned long LimitGroup::Allowance() {
    // Rate 0 is no limit: it must not pace transfers to one per window.
    if (quota == 0) return 0;
    for (;;) {
        Lock();
        const int64_t now = clock_->now_us();
        if (count == 0) {
            window_start = now;
            Unlock();
            return static_cast<unsigned long>(quota);
        }
        const int64_t elapsed_ms = std::max<int64_t>(0, (now - window_start) / 1000);
        unsigned long grant = 0;
        if (elapsed_ms >= kWindowMs) {
            count = 0;
            window_start = now;
            grant = static_cast<unsigned long>(quota);
        } else if (count < static_cast<unsigned>(quota)) {
            grant = static_cast<unsigned long>(quota) - count;
        }
        Unlock();
        if (grant != 0) {
            io_yield();
            return grant;
        }
        // The window is spent: every socket of the group waits for its end.
        // The wait is reckoned under the group and taken after it, so that
        // the group is never held where a fiber parks; the first to look
        // again opens the next window.
        clock_->sleep_us((kWindowMs - elapsed_ms) * 1000);
    }
}

unsigned LimitGroup::Incr(unsigned n) {
    Lock();
    count += n;
    const unsigned now = count;
    Unlock();
    return now;
}

// ---------------------------------------------------------------- Buffer

void Socket::Buffer::Reallocate(unsigned long want) {
    const unsigned long new_size = round_to_step(want);
    char* p = static_cast<char*>(realloc(block, new_size));
    if (p == nullptr) allocation_failed(new_size, "src/socket", __LINE__, __func__);
    block = p;
    size = new_size;
}

char* Socket::Buffer::Tail(unsigned long room) {
    if (start + len + room > size) {
        if (start > 0) {
            memmove(block, block + start, len);
            start = 0;
        }
        if (len + room > size) Reallocate(len + room);
    }
    return block + start + len;
}

void Socket::Buffer::Append(const char* src, unsigned long n) {
    if (n == 0) return;
    memcpy(Tail(n), src, n);
    len += n;
}

void Socket::Buffer::Prepend(const char* src, unsigned long n) {
    if (n == 0) return;
    scanned = 0;
    if (start >= n) {
        start -= n;
    } else {
        if (len + n > size) Reallocate(len + n);
        memmove(block + n, block + start, len);
        start = 0;
    }
    memcpy(block + start, src, n);
    len += n;
}

void Socket::Buffer::Consume(unsigned long n) {
    n = std::min(n, len);
    start += n;
    len -= n;
    scanned = scanned > n ? scanned - n : 0;
    if (len == 0) start = 0;
}

void Socket::Buffer::Resize(unsigned long n) {
    if (n == 0) {
        Clear();
        return;
    }
    if (start > 0) {
        memmove(block, block + start, std::min(len, n));
        start = 0;
    }
    if (block == nullptr || n > size || size >= n + kBufferStep) Reallocate(n);
    len = n;
    scanned = std::min(scanned, n);
}

void Socket::Buffer::Clear() {
    len = start = scanned = 0;
    if (size > kBufferStep) Free();
}

void Socket::Buffer::Free() {
    free(block);
    block = nullptr;
    size = len = start = scanned = 0;
}

// ---------------------------------------------------------------- Socket

Socket::Socket() : Socket(-1) {}

Socket::Socket(int descriptor) : fd(descriptor), timeout(CLIENT_POOL_TIMEOUT) {
    rbuf_.which = 0;
    wbuf_.which = 1;
    Set_start();
}

Socket::~Socket() {
    Flush();
    // TLS goes down before the descriptor closes: afterwards its number may
    // already belong to another connection.
    ShutdownSsl();
    if (fd != -1) close(fd);
    SetRate(nullptr, nullptr);
    if (socket_traffic_report != nullptr && (bytes_in > 0 || bytes_out > 0))
        socket_traffic_report(bytes_in, bytes_out);
}

void Socket::ShutdownSsl() {
    if (ssl != nullptr) {
        // A shutdown after a fatal error or on a dead peer is forbidden or
        // useless; at most five tries, never waiting for the peer's answer.
        const bool usable = ssl_mode != SOCK_PLAIN && !closed && ssl_error != SSL_ERROR_SSL &&
                            ssl_error != SSL_ERROR_SYSCALL;
        if (usable) {
            Blocking(false);
            for (int i = 0; i < 5 && SSL_shutdown(ssl) == 0; ++i) {
            }
        }
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
    }
    if (ssl_ctx != nullptr) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
    }
}

void Socket::Set_start() { clock_gettime(CLOCK_MONOTONIC, &start); }

long Socket::Get_delay() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void Socket::Clear(int which) { Pick(which).Clear(); }

void Socket::Resize(unsigned long n, int which) { Pick(which).Resize(n); }

void Socket::Release() {
    if (rbuf_.len == 0) rbuf_.Free();
    if (wbuf_.len == 0) wbuf_.Free();
}

long Socket::PushFront(const char* src, unsigned long n) {
    const long old = static_cast<long>(rbuf_.len);
    rbuf_.Prepend(src, n);
    return old;
}

bool Socket::HasBuffered() const {
    return rbuf_.len > 0 || (ssl != nullptr && SSL_pending(ssl) > 0);
}

bool Socket::HasLine() {
    if (rbuf_.len <= rbuf_.scanned) return false;
    if (memchr(rbuf_.data() + rbuf_.scanned, '\n', rbuf_.len - rbuf_.scanned) != nullptr) return true;
    rbuf_.scanned = rbuf_.len;
    return false;
}

// Learns a descriptor. A plain socket is kept blocking in the kernel and
// its mode is applied per call (MSG_DONTWAIT): a wait then costs no fcntl.
int Socket::Adopt() {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    emulated_ = ssl == nullptr && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    if (emulated_ && (flags & O_NONBLOCK) != 0) {
        if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return -1;
        flags &= ~O_NONBLOCK;
    }
    mode_fd_ = fd;
    fd_flags_ = flags;
    blocking_ = (flags & O_NONBLOCK) == 0;
    return 0;
}

// The TLS library reads and writes the descriptor itself, so from now on
// the kernel must hold the mode.
void Socket::KernelMode() {
    if (mode_fd_ != fd || !emulated_) return;
    emulated_ = false;
    const bool want = blocking_;
    blocking_ = (fd_flags_ & O_NONBLOCK) == 0;
    Blocking(want);
}

bool Socket::Emulated() {
    if (fd < 0 || ssl != nullptr) return false;
    if (mode_fd_ != fd && Adopt() < 0) return false;
    return emulated_;
}

int Socket::Blocking(bool on) {
    if (fd < 0) return -1;
    if (mode_fd_ != fd && Adopt() < 0) {
        putlog(QLOG_ERROR, "%s %d: %s", "net_blocking", fd, strerror(errno));
        return -1;
    }
    if (emulated_ && ssl != nullptr) KernelMode();
    if (emulated_) {
        blocking_ = on;
        return 0;
    }
    // A fiber waits in its loop (WaitForSsl), never in the kernel: the
    // descriptor stays non-blocking there, whatever the mode asked for.
    const bool kernel_blocks = on && !io_wait_parks();
    if (blocking_ == on && ((fd_flags_ & O_NONBLOCK) == 0) == kernel_blocks) return 0;
    const int wanted = kernel_blocks ? (fd_flags_ & ~O_NONBLOCK) : (fd_flags_ | O_NONBLOCK);
    if (wanted != fd_flags_ && fcntl(fd, F_SETFL, wanted) < 0) {
        putlog(QLOG_ERROR, "%s %d: %s", "net_blocking", fd, strerror(errno));
        mode_fd_ = -1;
        return -1;
    }
    fd_flags_ = wanted;
    blocking_ = on;
    return 0;
}

// Socket options are remembered per descriptor like the mode, so asking
// for the current state costs nothing.
void Socket::SyncOptions() {
    if (opts_fd_ == fd) return;
    opts_fd_ = fd;
    nodelay_ = cork_ = -1;
}

// Not every descriptor is TCP (local sockets in tools and tests): those
// refuse quietly.
int Socket::TcpOption(int name, bool on, int& cached, const char* tag) {
    if (fd <= 0) return -1;
    SyncOptions();
    if (cached == static_cast<int>(on)) return 0;
    const int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value) < 0) {
        if (errno != EOPNOTSUPP && errno != ENOTSOCK && errno != ENOPROTOOPT)
            putlog(QLOG_ERROR | QLOG_NETWORK, "[socket %s retune] %s", tag, strerror(errno));
        return -1;
    }
    cached = value;
    return 0;
}

int Socket::NoDelay(bool on) { return TcpOption(TCP_NODELAY, on, nodelay_, "TCP_NODELAY"); }

int Socket::Cork(bool on) { return TcpOption(TCP_CORK, on, cork_, "TCP_CORK"); }

long Socket::ReadAhead() {
    if (!Emulated()) return -2;
    Blocking(false);
    return Read(nullptr, -1);
}

int Socket::Pending(unsigned long& n) {
    const int rc = unread_bytes(fd, n);
    if (rc == 0 && ssl_mode != SOCK_PLAIN && ssl != nullptr) {
        n = static_cast<unsigned long>(SSL_pending(ssl));
        return static_cast<int>(n);
    }
    return rc;
}

// ---------------------------------------------------------------- Throttling

unsigned long Socket::Throttle(int dir) {
    LimitGroup* bucket = dir == 0 ? read_limit : write_limit;
    return bucket == nullptr ? 0 : bucket->Allowance();
}

void Socket::SetRate(LimitGroup* rd, LimitGroup* wr) {
    pthread_mutex_lock(&atomlock);
    // Write bucket first, then read, as the destructor drops them.
    for (auto [slot, bucket] : {std::pair{&write_limit, wr}, std::pair{&read_limit, rd}}) {
        if (*slot == bucket) continue;
        if (*slot != nullptr && (*slot)->Delete()) delete *slot;
        *slot = bucket;
        if (bucket != nullptr) bucket->New();
    }
    pthread_mutex_unlock(&atomlock);
}

void Socket::Account(LimitGroup* bucket, long n, SocketDirection direction) {
    if (bucket != nullptr) bucket->Incr(static_cast<unsigned>(n));
    (direction == SOCK_READ ? bytes_in : bytes_out) += static_cast<unsigned long>(n);
    traffic_add(peer, direction, static_cast<unsigned long>(n));
}

uint64_t socket_traffic(SocketPeer peer, SocketDirection direction) {
    return traffic_totals[peer][direction].load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- Callbacks

int Socket::CallBackAdd(SocketCallBackFn fn, void* data, int mask) {
    const int id = next_callback_id++;
    callbacks.push_back({fn, data, id, mask});
    return id;
}

void Socket::CallBackRemove(int id) {
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [id](auto& c) { return c.id == id; });
    if (it == callbacks.end()) fatal_assert(__FILE__, __LINE__, __func__);
    callbacks.erase(it);
}

int Socket::CallBackMaskGet(int id) const {
    for (const auto& c : callbacks)
        if (c.id == id) return c.mask;
    fatal_assert(__FILE__, __LINE__, __func__);
}

void Socket::CallBackMaskSet(int id, int mask) {
    for (auto& c : callbacks)
        if (c.id == id) {
            c.mask = mask;
            return;
        }
    fatal_assert(__FILE__, __LINE__, __func__);
}

long Socket::CallBackEvent(int event, unsigned long len, const char* buf) {
    // By index: a callback may add another to this socket while it runs.
    for (size_t i = 0; i < callbacks.size(); ++i) {
        const SocketCallBack c = callbacks[i];
        if ((c.mask & event) != 0 && c.Call(len, buf) == -1) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- Reading

// Waits for input. Returns 1 to go on reading, otherwise the value Read
// returns (0 time-out or orderly close, -1 error); have_bytes tells whether
// buffered bytes can be delivered whatever the descriptor says.
int Socket::WaitForInput(int timeout_ms, bool have_bytes) {
    Blocking(true);
    struct pollfd p = {fd, POLLIN, 0};
    const int rc = poll_retry(&p, timeout_ms);
    if (rc < 0) return have_bytes ? 1 : -1;
    if (rc == 0) return have_bytes ? 1 : 0;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
        closed = true;
        return have_bytes ? 1 : -1;
    }
    if ((p.revents & POLLIN) != 0 && emulated_ && mode_fd_ == fd) {
        // The read that follows tells bytes from the peer's close.
    } else if ((p.revents & POLLIN) != 0) {
        // Bytes that arrived before a hang-up are still read.
        unsigned long n = 0;
        const int pending = Pending(n);
        if (pending <= 0) {
            // Readable with nothing to read is the peer's end of stream.
            if ((p.revents & POLLHUP) != 0 || pending == 0) closed = true;
            if (!have_bytes) return pending;
        }
    } else if ((p.revents & POLLHUP) != 0) {
        closed = true;
        if (!have_bytes) return -1;
    }
    Blocking(false);
    return 1;
}

// One transfer from the descriptor into dst.
long Socket::Transfer(char* dst, unsigned long n) {
    if (ssl != nullptr && ssl_mode != SOCK_PLAIN) {
        const int want = static_cast<int>(std::min<unsigned long>(n, INT32_MAX));
        int rc;
        do rc = SSL_read(ssl, dst, want);
        while (rc < 0 && Check_SSL_ERROR(rc, "SSL_read", 0));
        if (rc == 0) {
            closed = true;
            ended = SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN;
        }
        return rc;
    }
    const bool per_call = emulated_ && mode_fd_ == fd;
    const int flags = per_call && !blocking_ ? MSG_DONTWAIT : 0;
    ssize_t rc;
    do rc = per_call ? ::recv(fd, dst, n, flags) : ::read(fd, dst, n);
    while (rc < 0 && errno == EINTR);
    // End of stream counts as the peer's close, as on the SSL path.
    if ((rc < 0 && !is_again(errno)) || (rc == 0 && n > 0)) closed = true;
    if (rc == 0 && n > 0) ended = true;
    return rc;
}

long Socket::Read(char* dst, long want, int timeout_s) {
    const bool append = want < 0;
    if (!append && want == 0) return 0;
    if (append && rbuf_.len >= read_limit_) {
        putlog(QLOG_WARNING | QLOG_NETWORK, "read buffer over %lu bytes, connection dropped", read_limit_);
        overflow_ = true;
        closed = true;
        return -1;
    }

    // Buffered bytes are delivered at once: no waiting, no system call.
    if (!append && rbuf_.len > 0) {
        const unsigned long n = std::min<unsigned long>(static_cast<unsigned long>(want), rbuf_.len);
        memcpy(dst, rbuf_.data(), n);
        rbuf_.Consume(n);
        return CallBackEvent(SOCK_EVENT_READ, n, dst) == -1 ? -1 : static_cast<long>(n);
    }

    // A plain socket is read first and waited on only when it has nothing:
    // bytes that are already there cost no poll.
    bool wait = timeout_s != -1 && !(ssl != nullptr && SSL_pending(ssl) > 0);
    bool optimistic = wait && Emulated();
    if (optimistic) {
        Blocking(false);
    } else if (wait) {
        const int go = WaitForInput(timeout_s * 1000, false);
        if (go != 1) return go;
    }

    unsigned long size = Throttle(0);
    if (size == 0 || size > block_size()) size = block_size();
    const unsigned long wanted = static_cast<unsigned long>(want);
    // Reads into the buffer (lines, heads, small requests) take at most one
    // buffer step, so that the buffer is never grown past what it keeps
    // between uses; only reads straight into the caller's area take a block.
    const unsigned long ahead = std::min(size, kBufferStep - rbuf_.len % kBufferStep);

    for (;;) {
        long n;
        if (append || wanted < size) {
            // A small request reads ahead; the surplus waits in the buffer.
            n = Transfer(rbuf_.Tail(ahead), ahead);
            if (n > 0) rbuf_.Commit(static_cast<unsigned long>(n));
        } else {
            n = Transfer(dst, size);  // straight into the caller's buffer
        }
        if (n < 0 && optimistic && !closed && is_again(errno)) {
            optimistic = false;
            const int go = WaitForInput(timeout_s * 1000, false);
            if (go != 1) return go;
            continue;
        }
        if (n <= 0) return n;
        Account(read_limit, n, SOCK_READ);
        if (append) return n;
        long delivered = n;
        if (wanted < size) {
            delivered = static_cast<long>(std::min<unsigned long>(wanted, static_cast<unsigned long>(n)));
            memcpy(dst, rbuf_.data(), static_cast<size_t>(delivered));
            rbuf_.Consume(static_cast<unsigned long>(delivered));
        }
        return CallBackEvent(SOCK_EVENT_READ, static_cast<unsigned long>(delivered), dst) == -1 ? -1 : delivered;
    }
}

int Socket::GetLine(char* dst, int size, int timeout_s) {
    for (;;) {
        const char* base = rbuf_.data();
        const void* nl = rbuf_.len > rbuf_.scanned
                             ? memchr(base + rbuf_.scanned, '\n', rbuf_.len - rbuf_.scanned)
                             : nullptr;
        if (nl != nullptr) {
            const unsigned long line = static_cast<const char*>(nl) - base + 1;
            int copied = static_cast<int>(line);
            if (size > 0) {
                // The NUL always fits: a line that fills dst loses its last byte.
                const unsigned long n = std::min<unsigned long>(line, static_cast<unsigned long>(size));
                memcpy(dst, base, n);
                dst[n < static_cast<unsigned long>(size) ? n : n - 1] = '\0';
                copied = static_cast<int>(n);
            } else if (size == 0) {
                copied = 0;
            }
            rbuf_.Consume(line);
            return copied;
        }
        rbuf_.scanned = rbuf_.len;
        if (rbuf_.len >= line_limit_) {
            putlog(QLOG_WARNING | QLOG_NETWORK, "line longer than %lu bytes", line_limit_);
            overflow_ = true;
            return -1;
        }
        const long rc = Read(nullptr, -1, timeout_s);
        if (rc < 1) {
            // The peer closed after an unterminated last line: hand it over.
            if (closed && rbuf_.len > 0 && size > 0) {
                const unsigned long n = std::min<unsigned long>(rbuf_.len, static_cast<unsigned long>(size - 1));
                memcpy(dst, rbuf_.data(), n);
                dst[n] = '\0';
                rbuf_.Consume(n);
                return static_cast<int>(n);
            }
            return static_cast<int>(rc);
        }
    }
}

// ---------------------------------------------------------------- Writing

// Sends n bytes once. Returns the count sent, -2 when the kernel would
// block (the descriptor is then made blocking), or -1 on a hard error.
long Socket::SendRaw(const char* src, unsigned long n, const char* ssl_tag, const char* sys_tag) {
    if (ssl != nullptr && ssl_mode != SOCK_PLAIN) {
        const int len = static_cast<int>(std::min<unsigned long>(n, INT32_MAX));
        int rc;
        do rc = SSL_write(ssl, src, len);
        while (rc <= 0 && Check_SSL_ERROR(rc, ssl_tag, 1));
        if (rc > 0) return rc;
        closed = true;
        return -1;
    }
    if (blocking_ && io_wait_parks()) return SendParked(src, n, sys_tag);
    const int flags = MSG_NOSIGNAL | (emulated_ && mode_fd_ == fd && !blocking_ ? MSG_DONTWAIT : 0);
    ssize_t rc;
    do {
        rc = send(fd, src, n, flags);
        if (rc < 0 && errno == ENOTSOCK) rc = ::write(fd, src, n);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) return rc;
    if (is_again(errno)) {
        if (!(emulated_ && mode_fd_ == fd)) mode_fd_ = -1;  // the kernel disagrees with the remembered mode
        Blocking(true);
        return -2;
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, sys_tag, strerror(errno));
    closed = true;
    return -1;
}

// A blocking send in a fiber: all n bytes, as the kernel's blocking send
// would, but a full socket buffer parks the fiber in its loop instead of
// blocking the loop's thread (and every other fiber on it).
long Socket::SendParked(const char* src, unsigned long n, const char* sys_tag) {
    unsigned long sent = 0;
    while (sent < n) {
        const ssize_t rc = send(fd, src + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc >= 0) {
            sent += static_cast<unsigned long>(rc);
            continue;
        }
        if (errno == EINTR) continue;
        if (!is_again(errno)) break;
        // A peer that closes or fails wakes the wait; the next send says how.
        if (io_wait(fd, POLLOUT, kIoForever) < 0 && errno != EINTR) break;
    }
    if (sent == n) return static_cast<long>(n);
    putlog(QLOG_ERROR | QLOG_NETWORK, sys_tag, strerror(errno));
    closed = true;
    return -1;
}

// The queue and new bytes in one sendmsg, without copying the new bytes
// into the queue first. Only for plain, unthrottled sockets; false leaves
// the work to the ordinary path.
bool Socket::SendGathered(const char* src, unsigned long len, long& result) {
    if (ssl != nullptr || write_limit != nullptr || fd < 0 || !(emulated_ && mode_fd_ == fd)) return false;
    if (blocking_ && io_wait_parks()) return false;  // SendRaw parks instead of blocking
    struct iovec iov[2] = {{wbuf_.data(), wbuf_.len}, {const_cast<char*>(src), len}};
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const int flags = MSG_NOSIGNAL | (blocking_ ? 0 : MSG_DONTWAIT);
    ssize_t rc;
    do rc = sendmsg(fd, &msg, flags);
    while (rc < 0 && errno == EINTR);
    if (rc < 0 && !is_again(errno)) {
        putlog(QLOG_ERROR | QLOG_NETWORK, "[socket write.1] %s", strerror(errno));
        closed = true;
        result = -1;
        CallBackEvent(SOCK_EVENT_ERROR, static_cast<unsigned long>(-1), nullptr);
        return true;
    }
    if (rc < 0) {
        Blocking(true);
        rc = 0;
    }
    const unsigned long sent = static_cast<unsigned long>(rc);
    const unsigned long queued = wbuf_.len;
    if (sent >= queued) {
        wbuf_.Consume(queued);
        wbuf_.Append(src + (sent - queued), len - (sent - queued));
    } else {
        wbuf_.Consume(sent);
        wbuf_.Append(src, len);
    }
    if (wbuf_.len == 0) wbuf_.Clear();
    if (sent > 0) Account(nullptr, static_cast<long>(sent), SOCK_WRITTEN);
    result = static_cast<long>(sent);
    CallBackEvent(SOCK_EVENT_WRITE, static_cast<unsigned long>(-1), nullptr);
    return true;
}

long Socket::Write(const char* src, long len) {
    long result;
    if (wbuf_.len == 0 || frozen) {
        if (len < 0) {
            CallBackEvent(SOCK_EVENT_WRITE, static_cast<unsigned long>(-1), nullptr);
            return 0;
        }
        const unsigned long total = static_cast<unsigned long>(len);
        long sent = 0;
        if (!frozen && total > 0) {
            unsigned long chunk = total;
            const unsigned long allowance = Throttle(1);
            if (allowance > 0 && allowance < chunk) chunk = allowance;
            const long n = SendRaw(src, chunk, "SSL_write.2", "[socket write.2] %s");
            if (n == -1) {
                // Nothing is kept for a failed peer.
                CallBackEvent(SOCK_EVENT_ERROR, static_cast<unsigned long>(-1), nullptr);
                return -1;
            }
            sent = std::max(n, 0L);
        }
        wbuf_.Append(src + sent, total - static_cast<unsigned long>(sent));
        if (sent == 0) return 0;
        Account(write_limit, sent, SOCK_WRITTEN);
        CallBackEvent(SOCK_EVENT_WRITE, total, src);
        return sent;
    }

    if (len > 0 && SendGathered(src, static_cast<unsigned long>(len), result)) return result;
    if (len > 0) wbuf_.Append(src, static_cast<unsigned long>(len));
    unsigned long chunk = wbuf_.len;
    const unsigned long allowance = Throttle(1);
    if (allowance > 0 && allowance < chunk) chunk = allowance;
    const long n = SendRaw(wbuf_.data(), chunk, "SSL_write.1", "[socket write.1] %s");
    result = std::max(n, 0L);
    if (n == -1) {
        result = -1;
    } else if (n > 0) {
        Account(write_limit, n, SOCK_WRITTEN);
        wbuf_.Consume(static_cast<unsigned long>(n));
        if (wbuf_.len == 0) wbuf_.Clear();
    }
    if (result == -1)
        CallBackEvent(SOCK_EVENT_ERROR, static_cast<unsigned long>(-1), nullptr);
    else
        CallBackEvent(SOCK_EVENT_WRITE, static_cast<unsigned long>(-1), nullptr);
    return result;
}

long Socket::PutSock(const char* fmt, ...) {
    char area[kPutSockArea];
    va_list ap;
    va_start(ap, fmt);
    const int rc = vsnprintf(area, sizeof area, fmt, ap);
    va_end(ap);
    if (rc < 0) return -1;
    const long n = std::min<long>(rc, static_cast<long>(sizeof area) - 1);
    NoDelay(true);
    return Write(area, n);
}

void Socket::Flush() {
    frozen = false;
    if (!closed && fd >= 0) {
        Blocking(true);
        NoDelay(true);
        // One empty round is the switch to blocking mode; a second means a
        // blocking send timed out.
        int empty_rounds = 0;
        while (wbuf_.len > 0 && empty_rounds < 2) {
            const long rc = Write(nullptr, -1);
            if (rc < 0) break;
            empty_rounds = rc == 0 ? empty_rounds + 1 : 0;
        }
    }
    wbuf_.Clear();
}

// ---------------------------------------------------------------- TLS

int Socket::NewCtx(int kind) {
    if (ssl_ctx == nullptr) {
        ssl_ctx = ssl_ctx_create(kind == 1 ? SSL_CTX_CLIENT : SSL_CTX_SERVER);
        if (ssl_ctx == nullptr) {
            closed = true;
            return 0;
        }
    } else {
        SSL_CTX_set_options(ssl_ctx, SSL_OP_ALL);
    }
    if (kind == 1) ssl_ctx_set_client_ciphers(ssl_ctx);
    return 1;
}

int Socket::LoadCAcerts(X509* cert) {
    if (ssl_ctx == nullptr) return 0;
    if (cert != nullptr) {
        if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_ctx), cert) != 1) {
            ERR_clear_error();
            return 0;
        }
    } else if (ssl_ca_loader(ssl_ctx) != 1) {
        return 0;
    }
    SSL_CTX_set_verify_depth(ssl_ctx, 9);
    ssl_ctx_set_client_ciphers(ssl_ctx);
    return 1;
}

static constexpr long kSslModes =
    SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;

namespace {

// A client may send its TLS hello right behind its CONNECT head, before the
// proxy's answer; those bytes are already in the read buffer. This filter
// hands them to the handshake first, then reads the socket beneath it.
struct Prefix {
    std::string bytes;
    size_t used = 0;
    size_t left() const { return bytes.size() - used; }
};

int prefix_read(BIO* bio, char* out, int n) {
    auto* prefix = static_cast<Prefix*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (n <= 0) return 0;
    if (prefix->left() > 0) {
        const size_t k = std::min(prefix->left(), static_cast<size_t>(n));
        memcpy(out, prefix->bytes.data() + prefix->used, k);
        prefix->used += k;
        return static_cast<int>(k);
    }
    const int k = BIO_read(BIO_next(bio), out, n);
    BIO_copy_next_retry(bio);
    return k;
}

int prefix_write(BIO* bio, const char* in, int n) {
    BIO_clear_retry_flags(bio);
    const int k = BIO_write(BIO_next(bio), in, n);
    BIO_copy_next_retry(bio);
    return k;
}

long prefix_ctrl(BIO* bio, int cmd, long num, void* ptr) {
    const long below = BIO_ctrl(BIO_next(bio), cmd, num, ptr);
    if (cmd != BIO_CTRL_PENDING) return below;
    return below + static_cast<long>(static_cast<Prefix*>(BIO_get_data(bio))->left());
}

int prefix_create(BIO* bio) {
    BIO_set_data(bio, new Prefix);
    BIO_set_init(bio, 1);
    return 1;
}

int prefix_destroy(BIO* bio) {
    delete static_cast<Prefix*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* prefix_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "buffered prefix");
        BIO_meth_set_read(m, prefix_read);
        BIO_meth_set_write(m, prefix_write);
        BIO_meth_set_ctrl(m, prefix_ctrl);
        BIO_meth_set_create(m, prefix_create);
        BIO_meth_set_destroy(m, prefix_destroy);
        return m;
    }();
    return method;
}

// The socket for a handshake, behind the bytes already read from it.
BIO* socket_bio_after(int fd, std::string_view read_ahead) {
    BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* filter = BIO_new(prefix_method());
    if (socket == nullptr || filter == nullptr) {
        BIO_free(socket);
        BIO_free(filter);
        return nullptr;
    }
    static_cast<Prefix*>(BIO_get_data(filter))->bytes.assign(read_ahead);
    return BIO_push(filter, socket);
}

}  // namespace

int Socket::EncryptC() {
    if (ssl_ctx == nullptr) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: ssl_ctx not set encryption not possible");
        return 0;
    }
    if (ssl == nullptr) ssl = SSL_new(ssl_ctx);
    if (ssl == nullptr) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        closed = true;
        return 0;
    }
    KernelMode();
    SSL_set_mode(ssl, kSslModes);
    SSL_set_accept_state(ssl);
    Blocking(true);
    if (rbuf_.len > 0) {
        BIO* bio = socket_bio_after(fd, std::string_view(rbuf_.data(), rbuf_.len));
        if (bio == nullptr) return -1;
        rbuf_.Clear();
        SSL_set_bio(ssl, bio, bio);
    } else {
        SSL_set_fd(ssl, fd);
    }
    int rc;
    while ((rc = SSL_accept(ssl)) != 1) {
        if (!Check_SSL_ERROR(rc, "SSL_accept", 0)) {
            putlog(QLOG_ERROR, "ssl:[%d] in accepting SSL Connection", ssl_error);
            return -1;
        }
    }
    ssl_mode = SOCK_SSLSERVER;
    return 1;
}

int Socket::EncryptS() {
    if (closed) return -1;
    if (ssl_mode == SOCK_SSLCLIENT) return 1;
    if (ssl_ctx == nullptr) return 0;
    if (ssl == nullptr) ssl = SSL_new(ssl_ctx);
    if (ssl == nullptr) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        closed = true;
        return -1;
    }
    KernelMode();
    SSL_set_connect_state(ssl);
    if (SSL_set_fd(ssl, fd) != 1) {
        ssl_error = static_cast<int>(ERR_peek_last_error());
        const std::string text = ssl_error_queue_text();
        putlog(QLOG_ERROR | QLOG_NETWORK, "SSL_set_fd error:%d %s", ssl_error, text.c_str());
        return -1;
    }
    SSL_set_mode(ssl, kSslModes);
    // In a fiber the descriptor does not block: the handshake waits in the
    // loop for each of the server's flights.
    int rc;
    while ((rc = SSL_connect(ssl)) != 1) {
        const int wanted = SSL_get_error(ssl, rc);
        if (wanted != SSL_ERROR_WANT_READ && wanted != SSL_ERROR_WANT_WRITE) break;
        if (!WaitForSsl(wanted == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) break;
    }
    if (rc == 1) {
        ssl_mode = SOCK_SSLCLIENT;
        return 1;
    }
    ssl_error = SSL_get_error(ssl, rc);
    const std::string text = ssl_error_queue_text();
    putlog(QLOG_ERROR | QLOG_NETWORK, "%s", text.c_str());
    return -1;
}

// Waits for the descriptor to be ready for a TLS retry: 1 = retry, 0 = stop.
int Socket::WaitForSsl(short events) {
    Blocking(true);
    struct pollfd p = {fd, events, 0};
    const int rc = poll_retry(&p, kSslWaitMs);
    if (rc <= 0) return 0;  // a peer silent for a whole wait is given up on
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        closed = true;
        return 0;
    }
    if ((p.revents & POLLIN) == 0) return 1;
    unsigned long n = 0;
    return Pending(n) > 0 ? 1 : 0;
}

int Socket::Check_SSL_ERROR(int rc, const char* where, int writing) {
    if (ssl == nullptr) return 0;
    const int saved_errno = errno;
    ssl_error = SSL_get_error(ssl, rc);
    switch (ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            putlog(QLOG_ERROR | QLOG_NETWORK, "%s: SSL_ERROR_ZERO_RETURN", where);
            return 0;
        case SSL_ERROR_WANT_READ:
            return WaitForSsl(POLLIN);
        case SSL_ERROR_WANT_WRITE:
            return WaitForSsl(POLLOUT);
        default:
            break;
    }
    putlog(QLOG_ERROR | QLOG_NETWORK, "%s: %s SSL_SOME_ERROR: %d [%s]", where,
           ssl_mode == SOCK_SSLCLIENT ? "SOCK_SSLCLIENT" : "SOCK_SSLSERVER", ssl_error,
           strerror(saved_errno));
    ERR_clear_error();
    if (!is_again(saved_errno)) return 0;
    return WaitForSsl(writing ? POLLOUT : POLLIN);
}

X509* Socket::Get_certificate() {
    return ssl == nullptr ? nullptr : SSL_get1_peer_certificate(ssl);
}

long Socket::qrook_verify_ssl() { return ssl == nullptr ? 0 : SSL_get_verify_result(ssl); }

SSL_SESSION* Socket::get_session() { return ssl == nullptr ? nullptr : SSL_get1_session(ssl); }

void Socket::set_session(SSL_SESSION* session) {
    if (ssl != nullptr && session != nullptr) SSL_set_session(ssl, session);
}
