// The control socket (see control.h).
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io_wait.h"
#include "log.h"
#include "misc.h"

namespace {

constexpr int COMMAND_WAIT_MS = 5000;     // for the command line of a client
constexpr int ANSWER_WAIT_MS = 300000;    // for the daemon's answer
constexpr size_t COMMAND_MAX = 64;

// The listening socket, -1 until control_listen succeeds; control_serve runs only while it is set.
int control_fd = -1;

std::string socket_path() { return install_dir() + "/" + CONTROL_SOCKET_FILE; }

bool socket_address(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": path too long for a socket";
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a daemon answers on the socket at path.
bool someone_listens(const sockaddr_un& addr) {
    // A successful connect means a live daemon; a refused one means a socket file left behind by a
    // process that is gone.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return answered;
}

// Reads one line of at most `max` bytes within wait_ms; false on time-out,
// error or a line too long.
bool read_line(int fd, std::string& line, size_t max, int wait_ms) {
    line.clear();
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = io_wait(&p, 1, io_deadline_ms(wait_ms));
        // Interrupted waits and reads are retried without counting as a time-out.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // At end of input a partial last line without '\n' still counts as a line; an empty one
        // does not.
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        // One byte over max fails the whole read instead of truncating the line.
        if (line.size() >= max) return false;
        line += c;
    }
}

void write_text(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; any failure
        // simply abandons the rest of the text.
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Root or the daemon's own account, as the kernel tells.
bool peer_allowed(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // Accepts uid 0 or the process's real user id, both taken from the kernel's credentials for
    // the connecting process.
    return cred.uid == 0 || cred.uid == getuid();
}

void serve_one(int fd, const std::function<bool(std::string&)>& reload) {
    if (!peer_allowed(fd)) {
        putlog(QLOG_WARNING | QLOG_SECURITY, "control socket: a process of another account was refused");
        write_text(fd, "error not allowed\n");
        return;
    }
    std::string command;
    // No line within the wait, or a line longer than 64 bytes, is answered the same way.
    if (!read_line(fd, command, COMMAND_MAX, COMMAND_WAIT_MS)) {
        write_text(fd, "error no command\n");
        return;
    }
    if (command != "reload") {
        write_text(fd, "error unknown command\n");
        return;
    }
    putlog(QLOG_ADVICE, "reloading the configuration (asked on the control socket)");
    std::string reason;
    if (reload(reason)) {
        write_text(fd, "ok\n");
        return;
    }
    // One line: the reason may hold several.
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    write_text(fd, "error " + reason + "\n");
}

}  // namespace

bool control_listen(uid_t uid, gid_t gid, std::string& error) {
    const std::string path = socket_path();
    sockaddr_un addr{};
    if (!socket_address(path, addr, error)) return false;
    struct stat st {};
    // lstat keeps a symbolic link at the path from counting as a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket";
            return false;
        }
        if (someone_listens(addr)) {
            error = path + ": another daemon answers on it";
            return false;
        }
        // Only a stale socket, one nobody answers on, is removed before binding.
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Only the account (and root) may connect: the mode is set before any
    // connection can be made.
    const mode_t old = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    // When running as root for another account, the socket is handed to that uid and gid so it
    // stays usable by that account. The backlog of 4 suffices because clients are served one at a
    // time.
    if (!bound || (geteuid() == 0 && uid != 0 && chown(path.c_str(), uid, gid) != 0) || listen(fd, 4) != 0) {
        error = path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    control_fd = fd;
    return true;
}

void control_serve(const std::function<bool(std::string& reason)>& reload) {
    while (control_fd >= 0) {
        const int client = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // A client that gave up before being accepted, or a signal, only skips to the next
            // accept.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            putlog(QLOG_ERROR, "control socket: accept: %s; --reload no longer answered", strerror(errno));
            return;
        }
        // Each client is served to the end, including the whole reload, before the next is
        // accepted.
        serve_one(client, reload);
        close(client);
    }
}

int control_reload_command() {
    const std::string path = socket_path();
    sockaddr_un addr{};
    std::string error;
    if (!socket_address(path, addr, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "no running daemon answers on %s: %s (QUILLROOK_HOME names another state directory)\n",
                path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    write_text(fd, "reload\n");
    std::string answer;
    // The answer may carry a long reason, hence the larger limit and the wait of up to five
    // minutes for the reload to finish.
    const bool answered = read_line(fd, answer, 65536, ANSWER_WAIT_MS);
    close(fd);
    if (answered && answer == "ok") {
        printf("configuration reloaded\n");
        return 0;
    }
    if (answered && answer.starts_with("error ")) {
        // Skips the six characters of "error " to print only the reason.
        fprintf(stderr, "reload refused: %s\n", answer.c_str() + 6);
        return 1;
    }
    // A time-out, a closed socket or an unrecognised answer all end here, with exit status 1.
    fprintf(stderr, "no answer from the daemon on %s\n", path.c_str());
    return 1;
}
