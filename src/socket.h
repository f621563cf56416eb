// Buffered TCP socket used for every conversation the proxy holds: read-ahead
// and write-behind buffers, line reading, time-outs, TLS in either role,
// bandwidth throttling through shared buckets and byte-watching callbacks.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "lock_check.h"

enum { SOCK_PLAIN = 0, SOCK_SSLCLIENT = 1, SOCK_SSLSERVER = 2 };

// Callback event bits.
enum { SOCK_EVENT_READ = 1, SOCK_EVENT_WRITE = 2, SOCK_EVENT_ERROR = 4 };

// Guards every Atom reference count.
extern pthread_mutex_t atomlock;

// A plain reference count, 1 at construction. Callers hold atomlock around
// New() and Delete().
class Atom {
public:
    Atom() = default;
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;
    virtual ~Atom();  // a count other than 0 here is a fatal fault

    void New() { ++count_; }
    // Drops one reference; true when it was the last (the caller destroys).
    bool Delete() { return count_-- == 1; }
    int References() const { return count_; }

private:
    int count_ = 1;
};

// Time source of the throttling buckets: a monotonic clock in microseconds
// and a sleep. Tests hand in a fake one; the default is the system's.
struct ThrottleClock {
    int64_t (*now_us)();
    void (*sleep_us)(int64_t us);
};
extern const ThrottleClock system_throttle_clock;

// A throttling bucket shared by the sockets one limit rule slows down
// together: `rate` bytes per second, granted in 100 ms windows.
class LimitGroup : public Atom {
public:
    explicit LimitGroup(unsigned rate, const ThrottleClock* clock = &system_throttle_clock);
    ~LimitGroup() override;

    // Most bytes the caller may move next (0 = unlimited); with the window
    // spent, waits for its end (every socket of the group does), without
    // holding the group: in a fiber the wait parks it in its loop.
    unsigned long Allowance();
    // Counts bytes really moved; returns the window's new count.
    unsigned Incr(unsigned n);
    void Lock() {
        pthread_mutex_lock(&mutex);
        lock_count_add(1);
    }
    void Unlock() {
        lock_count_add(-1);
        pthread_mutex_unlock(&mutex);
    }

    const unsigned rate;
    unsigned count = 0;       // bytes moved in the current window
    const int quota;          // bytes allowed per window; 0 only for rate 0
    int64_t window_start = 0; // microseconds on the group's clock

private:
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    const ThrottleClock* clock_;
};

using SocketCallBackFn = int (*)(void* data, unsigned long len, const char* buf);

struct SocketCallBack {
    SocketCallBackFn fn;
    void* data;
    int id;
    int mask;
    int Call(unsigned long len, const char* buf) const { return fn(data, len, buf); }
};

// Receives a socket's life totals when it is destroyed (the performance
// log); installed at start-up, NULL = nobody.
extern void (*socket_traffic_report)(unsigned long bytes_in, unsigned long bytes_out);

// Who is at the other end of a socket: a client of the proxy (accepted
// connections) or a server it opened a connection to (the default).
enum SocketPeer { SOCK_PEER_SERVER = 0, SOCK_PEER_CLIENT = 1 };
enum SocketDirection { SOCK_READ = 0, SOCK_WRITTEN = 1 };

// Bytes of every socket of the process so far, by peer and direction,
// counted with each read and write (one atomic add, no lock).
uint64_t socket_traffic(SocketPeer peer, SocketDirection direction);

class Socket {
public:
    Socket();
    explicit Socket(int fd);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Flushes, shuts TLS down, closes fd and drops the throttling buckets.
    ~Socket();

    // At most one system read, never more than want bytes; want -1 appends
    // what arrives to the read buffer and delivers nothing. With a time-out
    // (seconds) it first waits for input: 0 = time-out or orderly close,
    // -1 = error (closed set).
    long Read(char* dst, long want, int timeout_s = -1);
    // One line including its '\n', cut to size-1 characters plus NUL; size
    // -1 discards one line. Returns the bytes copied (the line length when
    // discarding), 0 on time-out or close, -1 on error or when the line
    // exceeds the line limit (Overflowed() then tells).
    int GetLine(char* dst, int size, int timeout_s = -1);
    // Sends or queues; len -1 only drains the queue. Returns the bytes sent
    // by this call, 0 when only queued, -1 on error.
    long Write(const char* src, long len);
    long PutSock(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Sends everything queued, blocking; what cannot be sent is dropped.
    void Flush();
    // Puts bytes back in front of the read buffer; returns the old length.
    long PushFront(const char* src, unsigned long n);

    // Buffer management, which 0 = read buffer, 1 = write buffer.
    void Clear(int which);
    void Resize(unsigned long n, int which);
    // Frees whichever buffer is empty, whatever its size (idle sockets).
    void Release();

    // Write of a Filebuf's whole content, then Flush. (Templates so that the
    // socket needs only Filebuf's data(), len() and Add(), not its header.)
    template <class Buf> long WriteFilebuf(const Buf* fb);
    // Moves the read (0) or write (1) buffer into fb, frees it, returns the
    // byte count.
    template <class Buf> long XfertoFilebuf(Buf* fb, int which);

    // Bytes readable now: 1 / 0 / negative errno; in TLS mode with nothing
    // in the kernel, the count the TLS layer holds decrypted.
    int Pending(unsigned long& n);
    // Blocking mode on or off. The mode is remembered, so asking for the
    // current one costs no system call: change it only through here.
    int Blocking(bool on);
    // TCP_NODELAY and TCP_CORK, remembered like the mode.
    int NoDelay(bool on);
    int Cork(bool on);
    // Appends what the kernel holds now, never waiting: > 0 bytes, 0 at
    // the peer's close, -1 when nothing is there or on error, -2 when the
    // socket cannot be read that way (TLS, not a socket).
    long ReadAhead();
    void Freeze(bool on) { frozen = on; }
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() const { return timeout; }
    void Set_start();
    long Get_delay() const;  // milliseconds since the start mark

    unsigned long Throttle(int dir);
    void SetRate(LimitGroup* rd, LimitGroup* wr);

    int CallBackAdd(SocketCallBackFn fn, void* data, int mask);
    void CallBackRemove(int id);
    int CallBackMaskGet(int id) const;
    void CallBackMaskSet(int id, int mask);
    long CallBackEvent(int event, unsigned long len, const char* buf);

    // TLS. ssl_ctx is owned by the socket (one reference, freed by the
    // destructor); a caller that keeps its own context hands in a new
    // reference (SSL_CTX_up_ref).
    int NewCtx(int kind);
    int LoadCAcerts(X509* cert);
    int EncryptC();  // the proxy accepts TLS from the peer (TLS server)
    int EncryptS();  // the proxy starts TLS towards the peer (TLS client)
    int Check_SSL_ERROR(int rc, const char* where, int writing);
    X509* Get_certificate();  // new reference (X509_free), NULL when plain
    long qrook_verify_ssl();
    SSL_SESSION* get_session();  // new reference (SSL_SESSION_free)
    void set_session(SSL_SESSION* session);
    static int renego_client_ssl() { return 0; }
    static int renego_server_ssl() { return 1; }
    int Encryption() const { return ssl_mode; }

    unsigned long rbuf_len() const { return rbuf_.len; }
    unsigned long wbuf_len() const { return wbuf_.len; }
    unsigned long rbuf_size() const { return rbuf_.size; }
    unsigned long wbuf_size() const { return wbuf_.size; }
    // What the read buffer holds, left in place for the next read.
    std::string_view Buffered() const {
        return rbuf_.len > 0 ? std::string_view(rbuf_.data(), rbuf_.len) : std::string_view();
    }
    // Bytes readable without the kernel: the read buffer or decrypted TLS.
    bool HasBuffered() const;
    // The read buffer holds a whole line: GetLine returns without waiting.
    bool HasLine();
    // The TLS layer holds decrypted bytes the descriptor no longer shows.
    bool TlsPending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }

    // Bounds on what the peer can make us buffer.
    void SetLineLimit(unsigned long n) { line_limit_ = n; }
    void SetReadLimit(unsigned long n) { read_limit_ = n; }
    bool Overflowed() const { return overflow_; }
    static constexpr unsigned long kDefaultLineLimit = 131072;
    static constexpr unsigned long kDefaultReadLimit = 1048576;

    int fd = -1;
    bool closed = false;
    // The peer ended its stream in order: a read found its end (for TLS, a
    // close_notify), not an error. A body that only the close delimits is
    // whole only then.
    bool ended = false;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    int ssl_error = 0;
    int protocols_done = 0;
    unsigned long bytes_in = 0;
    unsigned long bytes_out = 0;
    SocketPeer peer = SOCK_PEER_SERVER;

private:
    // A malloc'ed byte block holding len bytes from offset start, so that
    // taking bytes from the front costs no move.
    struct Buffer {
        char* block = nullptr;
        unsigned long size = 0;
        unsigned long start = 0;
        unsigned long len = 0;
        unsigned long scanned = 0;  // bytes known to hold no '\n'
        int which = 0;

        ~Buffer() { Free(); }
        char* data() const { return block + start; }
        char* Tail(unsigned long room);  // room for room bytes after the content
        void Commit(unsigned long n) { len += n; }
        void Append(const char* src, unsigned long n);
        void Prepend(const char* src, unsigned long n);
        void Consume(unsigned long n);
        void Resize(unsigned long n);
        void Clear();
        void Free();
        void Reallocate(unsigned long want);
    };

    long Transfer(char* dst, unsigned long n);
    long SendRaw(const char* src, unsigned long n, const char* ssl_tag, const char* sys_tag);
    bool SendGathered(const char* src, unsigned long len, long& result);
    long SendParked(const char* src, unsigned long n, const char* sys_tag);
    void Account(LimitGroup* bucket, long n, SocketDirection direction);
    int WaitForInput(int timeout_ms, bool have_bytes);
    int Adopt();
    void KernelMode();
    bool Emulated();
    void SyncOptions();
    int TcpOption(int name, bool on, int& cached, const char* tag);
    int WaitForSsl(short events);
    void ShutdownSsl();
    Buffer& Pick(int which) { return which == 0 ? rbuf_ : wbuf_; }

    int ssl_mode = SOCK_PLAIN;
    int next_callback_id = 0;
    Buffer rbuf_;
    Buffer wbuf_;
    std::vector<SocketCallBack> callbacks;
    int timeout;
    struct timespec start {};
    LimitGroup* read_limit = nullptr;
    LimitGroup* write_limit = nullptr;
    bool frozen = false;
    int mode_fd_ = -1;        // descriptor the remembered mode belongs to
    bool blocking_ = false;   // remembered mode of mode_fd_
    int fd_flags_ = 0;        // file status flags of mode_fd_ in the kernel
    bool emulated_ = false;   // mode_fd_ is a plain socket: mode applied per call
    int opts_fd_ = -1;        // descriptor the remembered options belong to
    int nodelay_ = -1;        // TCP_NODELAY of opts_fd_, -1 unknown
    int cork_ = -1;           // TCP_CORK of opts_fd_, -1 unknown
    unsigned long line_limit_ = kDefaultLineLimit;
    unsigned long read_limit_ = kDefaultReadLimit;
    bool overflow_ = false;
};

template <class Buf>
long Socket::WriteFilebuf(const Buf* fb) {
    if (fb == nullptr || fb->len() == 0) return 0;
    const long n = Write(fb->data(), static_cast<long>(fb->len()));
    Flush();
    return n;
}

template <class Buf>
long Socket::XfertoFilebuf(Buf* fb, int which) {
    Buffer& b = Pick(which);
    const long n = static_cast<long>(b.len);
    if (n > 0) fb->Add(b.data(), b.len);
    b.Free();
    return n;
}
