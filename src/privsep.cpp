// The privileged helper and the daemon's side of its channels (see
// privsep.h).
#include "privsep.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/crypto.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "io_wait.h"
#include "log.h"
#include "pam_check.h"

namespace {

// Request codes are 1 and 2, and each result code is its request code with the high bit set (0x81,
// 0x82), so privsep_request_decode refuses an answer read as a request.
enum : uint8_t {
    OP_PAM = 1,
    OP_BIND = 2,
    OP_PAM_RESULT = 0x81,
    OP_BIND_RESULT = 0x82,
};

// ---- the wire form: little-endian integers, length-prefixed texts ----

void put_u16(std::string& out, uint16_t v) {
    // Low byte first: 0x1234 goes out as 0x34 then 0x12.
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, uint32_t v) {
    // Four bytes, least significant first: 300 becomes 2C 01 00 00; Reader::u32 and frame_read put
    // them back together in the same order.
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Reads the front of `in` and moves past it; false when too short.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool u8(uint8_t& v) {
        if (in_.empty()) return false;
        v = static_cast<uint8_t>(in_[0]);
        in_.remove_prefix(1);
        return true;
    }
    bool u16(uint16_t& v) {
        if (in_.size() < 2) return false;
        // byte() reads through unsigned char, so a byte above 0x7f is not sign-extended before the
        // shift.
        v = static_cast<uint16_t>(byte(0) | byte(1) << 8);
        in_.remove_prefix(2);
        return true;
    }
    bool u32(uint32_t& v) {
        if (in_.size() < 4) return false;
        v = byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<uint32_t>(byte(3)) << 24;
        in_.remove_prefix(4);
        return true;
    }
    bool bytes(size_t n, std::string_view& v) {
        if (in_.size() < n) return false;
        v = in_.substr(0, n);
        in_.remove_prefix(n);
        return true;
    }
    // A text of at most `max` bytes (and at least `min`) without NUL.
    bool text(size_t min, size_t max, std::string& v) {
        uint16_t n = 0;
        std::string_view raw;
        // The length comes from a u16, so no text is longer than 65535 bytes whatever `max` says.
        // A NUL is refused because the texts reach pam_check through c_str(), where a NUL would
        // cut the name or password short. On failure the reader has consumed part of its input;
        // every caller gives up on the whole body then.
        if (!u16(n) || n < min || n > max || !bytes(n, raw) || raw.find('\0') != std::string_view::npos) return false;
        v.assign(raw);
        return true;
    }
    bool done() const { return in_.empty(); }

private:
    uint32_t byte(size_t i) const { return static_cast<unsigned char>(in_[i]); }
    std::string_view in_;
};

// An answer is five bytes: the result code, then the value as a u32. A negative value survives the
// cast: -1 goes out as FF FF FF FF and result_decode turns it back into -1.
std::string result_body(uint8_t op, int32_t value) {
    std::string out(1, static_cast<char>(op));
    put_u32(out, static_cast<uint32_t>(value));
    return out;
}

std::optional<int32_t> result_decode(std::string_view body, uint8_t op) {
    Reader in(body);
    uint8_t got = 0;
    uint32_t value = 0;
    // The code must match the expected one and nothing may follow the value, so any answer other
    // than exactly five bytes is refused.
    if (!in.u8(got) || got != op || !in.u32(value) || !in.done()) return std::nullopt;
    return static_cast<int32_t>(value);
}

// ---- frames on a stream socket, a descriptor beside the first byte ----

bool send_all(int fd, std::string_view bytes, int pass_fd) {
    // The descriptor rides on the first sendmsg only; a partial send resends the rest without it,
    // so the peer receives it once. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead
    // of a SIGPIPE.
    bool first = true;
    while (!bytes.empty()) {
        struct iovec iov {const_cast<char*>(bytes.data()), bytes.size()};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (first && pass_fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
        }
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The daemon's ends are non-blocking, so a full socket buffer waits in io_wait and then
        // the send is tried again.
        if (n < 0 && errno == EAGAIN) {
            if (io_wait(fd, POLLOUT, kIoForever) < 0 && errno != EINTR) return false;
            continue;
        }
        // A send of zero bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        first = false;
    }
    return true;
}

// Reads exactly n bytes into out; a descriptor that comes along is kept in
// *passed (one at most; any further one is closed).
bool recv_all(int fd, char* out, size_t n, int* passed) {
    while (n > 0) {
        struct iovec iov {out, n};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for four descriptors per message. MSG_CMSG_CLOEXEC marks each received descriptor
        // close-on-exec as it arrives.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (io_wait(fd, POLLIN, kIoForever) < 0 && errno != EINTR) return false;
            continue;
        }
        if (got <= 0) return false;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The count comes from the payload length: 8 payload bytes with 4-byte ints means two
            // descriptors.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // Only the first descriptor is kept, and only while *passed is still -1, so
                // callers must start it at -1. With passed null, every received descriptor is
                // closed.
                if (passed && *passed < 0) *passed = received;
                else close(received);
            }
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A frame is the body's length as a u32, then the body: a five-byte answer is 05 00 00 00 and the
// five bytes. The frame is wiped after sending because a PAM request carries the password.
bool frame_write(int fd, std::string_view body, int pass_fd) {
    std::string frame;
    frame.reserve(4 + body.size());
    put_u32(frame, static_cast<uint32_t>(body.size()));
    frame.append(body);
    const bool sent = send_all(fd, frame, pass_fd);
    OPENSSL_cleanse(frame.data(), frame.size());
    return sent;
}

bool frame_read(int fd, std::string& body, int* passed) {
    unsigned char head[4];
    if (!recv_all(fd, reinterpret_cast<char*>(head), sizeof head, passed)) return false;
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    // An empty or oversized length is refused before anything is allocated. After any failure the
    // stream is out of step, and callers stop using the channel.
    if (n == 0 || n > PRIVSEP_MAX_FRAME) return false;
    body.resize(n);
    return recv_all(fd, body.data(), n, passed);
}

// ---- the helper ----

// A socket as the request describes it, or -1 with *error set.
int bound_socket(const PrivsepBind& b, int* error) {
    // Errors give back errno. The socket is close-on-exec, and its setsockopt results are not
    // checked.
    const int fd = socket(b.family, (b.datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (b.family == AF_INET6) {
        // IPV6_V6ONLY keeps an IPv6 socket to IPv6 alone, so the same port can be bound separately
        // for IPv4.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(b.port);
        memcpy(&a->sin6_addr, b.address, 16);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(b.port);
        memcpy(&a->sin_addr, b.address, 4);
        len = sizeof *a;
    }
    // Only a stream socket listens; a datagram socket is just bound. errno is saved before close,
    // which could change it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (!b.datagram && listen(fd, static_cast<int>(b.backlog)) != 0)) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

// Each channel carries one request, then its answer. The loop ends when a read fails, when a
// request does not decode (an empty answer), or when a write fails. Closing the helper's end then
// makes the daemon's next exchange on it fail, and the daemon retires it.
void serve_channel(int fd, const std::string& service) {
    std::string body;
    for (;;) {
        int ignored = -1;
        if (!frame_read(fd, body, &ignored)) break;
        if (ignored >= 0) close(ignored);  // nothing is ever passed to the helper
        int out = -1;
        const std::string answer = privsep_answer(body, service, &out);
        OPENSSL_cleanse(body.data(), body.size());
        const bool sent = !answer.empty() && frame_write(fd, answer, out);
        // The helper's copy of a bound socket is closed once it has been sent; the daemon holds
        // its own through SCM_RIGHTS.
        if (out >= 0) close(out);
        if (!sent) break;
    }
    close(fd);
}

// Every descriptor but the standard ones and the channels is closed: the
// helper holds none of the daemon's files.
void close_other_descriptors(const std::vector<int>& keep) {
    // The numbers are gathered first and closed afterwards, so readdir is never reading a
    // directory that is changing under it. If /proc cannot be opened, nothing is closed.
    std::vector<int> open;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') open.push_back(atoi(e->d_name));
        closedir(d);
    }
    for (int fd : open) {
        if (fd <= STDERR_FILENO) continue;
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) close(fd);
    }
}

[[noreturn]] void helper_main(pid_t parent, const std::vector<int>& channels, const std::string& service) {
    prctl(PR_SET_NAME, "quillrook-priv");
    // Ends with the daemon, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the daemon died before PR_SET_PDEATHSIG was set, no signal would ever come; a changed
    // parent pid shows that, and the helper leaves.
    if (getppid() != parent) _exit(0);
    // Crash signals go back to their default action, so a fault ends the helper at once.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) signal(sig, SIG_DFL);
    close_other_descriptors(channels);
    std::vector<std::thread> servers;
    // One thread per channel. Passing `service` by reference holds up because the function never
    // returns before the joins; _exit then skips exit handlers and static destructors.
    for (int fd : channels) servers.emplace_back(serve_channel, fd, std::cref(service));
    for (std::thread& t : servers) t.join();
    _exit(0);
}

// ---- the daemon's side ----

// Idle channels to the helper; a broken one is closed and not given out
// again. The daemon's ends are non-blocking: an exchange waits for its
// answer in io_wait, so a request's fiber parks in its loop meanwhile.
struct Channels {
    // idle is used as a stack. alive counts channels not yet broken, whether idle or in use, and
    // reaches zero only when all have broken.
    std::mutex lock;
    std::condition_variable idle_cond;
    std::vector<int> idle;
    int alive = 0;
};
// Null until privsep_start succeeds, and never freed afterwards.
Channels* channels = nullptr;

// How long a fiber waits between looks for a free channel.
constexpr long long CHANNEL_LOOK_MS = 5;

// An idle channel, waiting for one while all are busy; -1 when none is
// left. A thread waits on the condition variable; a fiber cannot (it
// would block its loop), so it looks again after a short parked sleep.
int channel_take() {
    std::unique_lock hold(channels->lock);
    const auto free_or_none = [] { return !channels->idle.empty() || channels->alive == 0; };
    if (!io_wait_parks()) {
        channels->idle_cond.wait(hold, free_or_none);
    } else {
        while (!free_or_none()) {
            hold.unlock();
            io_sleep_until(io_deadline_ms(CHANNEL_LOOK_MS));
            hold.lock();
        }
    }
    // Empty here only when alive has reached zero, so -1 means the helper can no longer be asked.
    if (channels->idle.empty()) return -1;
    const int fd = channels->idle.back();
    channels->idle.pop_back();
    return fd;
}

// The waiter is woken even after a break, so it sees alive reach zero and returns instead of
// waiting forever. The notify comes after the lock is released.
void channel_give_back(int fd, bool usable) {
    {
        std::lock_guard hold(channels->lock);
        if (usable) {
            channels->idle.push_back(fd);
        } else {
            close(fd);
            --channels->alive;
            putlog(QLOG_ERROR | QLOG_SECURITY, "privileged helper: a channel broke, %d left", channels->alive);
        }
    }
    channels->idle_cond.notify_one();
}

// One request and its answer; nullopt when the helper cannot be asked.
std::optional<std::string> exchange(const std::string& request, int* passed) {
    if (!channels) return std::nullopt;
    const int fd = channel_take();
    if (fd < 0) return std::nullopt;
    std::string answer;
    // Any write or read failure marks the channel unusable, since a half-sent or half-read frame
    // leaves it out of step.
    const bool ok = frame_write(fd, request, -1) && frame_read(fd, answer, passed);
    channel_give_back(fd, ok);
    if (!ok) return std::nullopt;
    return answer;
}

}  // namespace

// PAM: code, u16 length and user, u16 length and password. Bind: code, family byte 4 or 6, 4 or 16
// address bytes, port, datagram flag, backlog; an IPv4 bind is 1+1+4+2+1+4 = 13 bytes. The u16
// casts rely on privsep_pam's length checks.
std::string privsep_request_encode(const PrivsepRequest& request) {
    std::string out;
    if (const auto* pam = std::get_if<PrivsepPam>(&request)) {
        out += static_cast<char>(OP_PAM);
        put_u16(out, static_cast<uint16_t>(pam->user.size()));
        out += pam->user;
        put_u16(out, static_cast<uint16_t>(pam->password.size()));
        out += pam->password;
    } else {
        const auto& b = std::get<PrivsepBind>(request);
        out += static_cast<char>(OP_BIND);
        const bool v6 = b.family == AF_INET6;
        out += static_cast<char>(v6 ? 6 : 4);
        out.append(reinterpret_cast<const char*>(b.address), v6 ? 16 : 4);
        put_u16(out, b.port);
        out += static_cast<char>(b.datagram ? 1 : 0);
        put_u32(out, b.backlog);
    }
    return out;
}

std::optional<PrivsepRequest> privsep_request_decode(std::string_view body) {
    if (body.size() > PRIVSEP_MAX_FRAME) return std::nullopt;
    Reader in(body);
    uint8_t op = 0;
    if (!in.u8(op)) return std::nullopt;
    if (op == OP_PAM) {
        PrivsepPam pam;
        // A user needs at least one byte; an empty password is accepted.
        if (!in.text(1, PRIVSEP_MAX_USER, pam.user) || !in.text(0, PRIVSEP_MAX_PASSWORD, pam.password) || !in.done())
            return std::nullopt;
        return pam;
    }
    if (op == OP_BIND) {
        PrivsepBind b;
        uint8_t family = 0, datagram = 0;
        std::string_view address;
        if (!in.u8(family) || (family != 4 && family != 6)) return std::nullopt;
        b.family = family == 6 ? AF_INET6 : AF_INET;
        // Port 0, a datagram flag other than 0 or 1, a backlog over 65535 and trailing bytes are
        // all refused.
        if (!in.bytes(family == 6 ? 16 : 4, address) || !in.u16(b.port) || b.port == 0 || !in.u8(datagram) ||
            datagram > 1 || !in.u32(b.backlog) || b.backlog > 65535 || !in.done())
            return std::nullopt;
        memcpy(b.address, address.data(), address.size());
        b.datagram = datagram == 1;
        return b;
    }
    return std::nullopt;
}

// An empty string means the body did not decode; serve_channel then sends nothing and ends the
// channel. A bind answer carries 0 with the descriptor, or errno with none.
std::string privsep_answer(std::string_view body, const std::string& pam_service, int* fd) {
    *fd = -1;
    std::optional<PrivsepRequest> request = privsep_request_decode(body);
    if (!request) return {};
    if (auto* pam = std::get_if<PrivsepPam>(&*request)) {
        const int code = pam_check(pam_service.c_str(), pam->user.c_str(), pam->password.c_str());
        OPENSSL_cleanse(pam->password.data(), pam->password.size());
        return result_body(OP_PAM_RESULT, code);
    }
    int error = 0;
    *fd = bound_socket(std::get<PrivsepBind>(*request), &error);
    return result_body(OP_BIND_RESULT, *fd >= 0 ? 0 : error);
}

// All socket pairs exist before the fork: the helper keeps the second end of each, the daemon the
// first. Only the daemon's ends are made non-blocking; the two ends of a pair are separate open
// files, so the helper's stay blocking.
bool privsep_start(const std::string& pam_service, std::string& error) {
    std::vector<int> ours, theirs;
    for (int i = 0; i < PRIVSEP_CHANNELS; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = std::string("socketpair: ") + strerror(errno);
            for (int fd : ours) close(fd);
            for (int fd : theirs) close(fd);
            return false;
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    // Taken before the fork so the child can compare it with getppid.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        for (int fd : ours) close(fd);
        for (int fd : theirs) close(fd);
        return false;
    }
    if (pid == 0) {
        for (int fd : ours) close(fd);
        helper_main(parent, theirs, pam_service);
    }
    for (int fd : theirs) close(fd);
    for (int fd : ours) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    channels = new Channels();  // for the life of the process
    channels->idle = ours;
    channels->alive = static_cast<int>(ours.size());
    putlog(QLOG_DEBUG | QLOG_SECURITY, "privileged helper started (pid %d)", static_cast<int>(pid));
    return true;
}

bool privsep_active() { return channels != nullptr; }

int privsep_pam(const char* user, const char* password) {
    // strnlen reads at most one byte past each limit: a user of the limit plus five bytes measures
    // as the limit plus one, which the next line refuses.
    const size_t user_len = strnlen(user, PRIVSEP_MAX_USER + 1);
    const size_t password_len = strnlen(password, PRIVSEP_MAX_PASSWORD + 1);
    // Too long for any real account: refused as PAM refuses an unknown user.
    if (user_len == 0 || user_len > PRIVSEP_MAX_USER || password_len > PRIVSEP_MAX_PASSWORD) return PAM_USER_UNKNOWN;
    std::string request = privsep_request_encode(PrivsepPam{user, password});
    std::optional<std::string> answer = exchange(request, nullptr);
    OPENSSL_cleanse(request.data(), request.size());
    std::optional<int32_t> code = answer ? result_decode(*answer, OP_PAM_RESULT) : std::nullopt;
    // An unreachable helper or a malformed answer reports PAM_SYSTEM_ERR.
    return code ? *code : PAM_SYSTEM_ERR;
}

int privsep_bind(const PrivsepBind& request, int* error) {
    int fd = -1;
    std::optional<std::string> answer = exchange(privsep_request_encode(request), &fd);
    std::optional<int32_t> result = answer ? result_decode(*answer, OP_BIND_RESULT) : std::nullopt;
    // The descriptor is returned only with a zero result. A descriptor that came with an error is
    // closed. A zero result without a descriptor, a malformed answer or no answer at all report
    // EPIPE.
    if (result && *result == 0 && fd >= 0) return fd;
    if (fd >= 0) close(fd);
    *error = result && *result != 0 ? *result : EPIPE;
    return -1;
}
