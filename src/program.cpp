// Helper programs: spawned without a shell, fed and read through poll,
// bounded in time and output.
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io_wait.h"
#include "log.h"
#include "misc.h"

namespace {

// Bytes moved per system call: what a pipe holds.
constexpr size_t PIPE_PIECE = 64 * 1024;

// Milliseconds on the monotonic clock, so a deadline does not move when the wall clock is set; for
// example 5 s and 250000000 ns give 5250.
int64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor closed when it goes out of scope.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing, so exchange() can take over the pipe ends.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, before taking the new one; reset() with no argument only
    // closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool pipe_make(OwnedFd& read_end, OwnedFd& write_end) {
    int ends[2];
    // O_CLOEXEC keeps these ends out of any spawned child; the child gets its two only through the
    // dup2 actions, whose copies do not inherit the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return true;
}

void group_kill(pid_t pid) {
    // The negative id signals the whole process group, which spawn() makes equal to the child's
    // pid, so grandchildren die too; the second call reaches the child by its own id.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// The status of an ended child: its exit code, or 128 + the signal that
// ended it.
int status_of(int wait_status) {
    // For example, a child ended by SIGKILL (9) gives 137.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for the child until the deadline, then kills it: its status, or
// -1 when it had to be killed.
int reap(pid_t pid, int64_t deadline, bool& signalled) {
    int wait_status = 0;
    for (;;) {
        // Polls without blocking every 5 ms; a waitpid error other than EINTR gives -1 without
        // killing.
        const pid_t r = waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) {
            signalled = WIFSIGNALED(wait_status);
            return status_of(wait_status);
        }
        if (r < 0 && errno != EINTR) return -1;
        // Called with deadline 0 after a kill, this holds at once: the child is killed again and
        // waited for.
        if (monotonic_ms() >= deadline) {
            group_kill(pid);
            // Blocks after SIGKILL, retrying on EINTR, so no zombie is left.
            while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        io_sleep_until(io_deadline_ms(5));
    }
}

// Points into `texts`, which must outlive the list; the trailing null ends argv and envp.
std::vector<char*> pointers_of(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

// The child in its own process group, with default signal dispositions and
// an empty mask, the pipes as standard input and output and nothing else
// open. 0 or the error of posix_spawn.
int spawn(pid_t* pid, const std::string& path, std::vector<std::string> args, std::vector<std::string> environment,
          int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Runs after the dup2 actions, closing every descriptor from 3 up in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child lead a group named by its own pid, which group_kill() relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = pointers_of(args);
    std::vector<char*> envp = pointers_of(environment);
    // posix_spawn returns its error rather than setting errno, hence strerror(rc) in the caller.
    const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Feeds `input` and collects the output until the output ends, the
// deadline passes or the output outgrows `output_max`. False at a bound.
bool exchange(int to_child, int from_child, std::string_view input, int64_t deadline, size_t output_max,
              const std::string& name, std::string& output) {
    // Both ends are owned here and closed on every return.
    OwnedFd in(to_child), out(from_child);
    fcntl(in.get(), F_SETFL, O_NONBLOCK);
    fcntl(out.get(), F_SETFL, O_NONBLOCK);
    // Closing at once gives the child end-of-file on its input; with `in` at -1 only the output is
    // polled.
    if (input.empty()) in.reset();
    size_t written = 0;
    char block[PIPE_PIECE];
    while (out.get() >= 0) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            putlog(QLOG_EXTERNAL | QLOG_ERROR, "program %s still running at its time limit: killed", name.c_str());
            return false;
        }
        struct pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
        // The wait is capped at one second so the deadline is checked at least that often.
        const int ready = io_wait(fds, in.get() >= 0 ? 2 : 1, io_deadline_ms(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno != EINTR) return false;
        // A time-out or EINTR goes back to the deadline check.
        if (ready <= 0) continue;
        if (in.get() >= 0 && fds[1].revents) {
            // For example, input 150000 bytes with 131072 written gives a piece of 18928.
            const size_t piece = std::min(PIPE_PIECE, input.size() - written);
            const ssize_t n = write(in.get(), input.data() + written, piece);
            if (n > 0) written += static_cast<size_t>(n);
            // A program that stops reading gets no more; its output still counts.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
        }
        if (fds[0].revents) {
            const ssize_t n = read(out.get(), block, sizeof block);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // 0 means the child closed its output: the normal end.
            if (n <= 0) break;
            // Checked before appending, so output never exceeds output_max; with 100000 allowed,
            // 90000 held and 20000 read, the run is killed.
            if (output.size() + static_cast<size_t>(n) > output_max) {
                putlog(QLOG_EXTERNAL | QLOG_ERROR, "program %s: output exceeds %zu bytes: killed", name.c_str(),
                       output_max);
                return false;
            }
            output.append(block, static_cast<size_t>(n));
        }
    }
    return true;
}

}  // namespace

std::string executable_resolve(const std::string& program) {
    // A name with a slash is used as given, unchecked.
    if (program.find('/') != std::string::npos) return program;
    const char* path = getenv("PATH");
    // An unset or empty PATH falls back to "/usr/bin:/bin"; an empty element stands for the
    // current directory.
    for (const std::string& dir : string_break(path != nullptr && *path ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::vector<std::string> program_environment(const VariableMap& variables) {
    std::vector<std::string> environment;
    environment.reserve(variables.size());
    // Names that are empty or hold '=' or NUL, and values holding NUL, cannot form a "NAME=value"
    // C string and are dropped.
    for (const auto& [name, value] : variables)
        if (!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
            value.find('\0') == std::string::npos)
            environment.push_back(name + "=" + value);
    return environment;
}

ProgramRun program_run(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                       std::string_view input, int time_limit_ms, size_t output_max) {
    ProgramRun run;
    // No arguments: started stays false and status -1.
    if (args.empty()) return run;
    const std::string path = executable_resolve(args[0]);
    if (path.empty()) {
        putlog(QLOG_EXTERNAL | QLOG_ERROR, "program not found: %s", args[0].c_str());
        return run;
    }
    OwnedFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    OwnedFd child_in, to_child, from_child, child_out;
    if (devnull.get() < 0 || !pipe_make(child_in, to_child) || !pipe_make(from_child, child_out)) {
        putlog(QLOG_EXTERNAL | QLOG_ERROR, "program %s: %s", args[0].c_str(), strerror(errno));
        return run;
    }
    // Fixed before the spawn, so spawning counts against the limit.
    const int64_t deadline = monotonic_ms() + time_limit_ms;
    pid_t pid = -1;
    const int rc = spawn(&pid, path, args, environment, child_in.get(), child_out.get(), devnull.get());
    // The parent closes the child's ends; otherwise reading from_child would never see end-of-file
    // and every run would last until its deadline.
    child_in.reset();
    child_out.reset();
    if (rc != 0) {
        putlog(QLOG_EXTERNAL | QLOG_ERROR, "program %s: %s", args[0].c_str(), strerror(rc));
        return run;
    }
    run.started = true;
    // exchange() owns both ends from here.
    const bool within = exchange(to_child.release(), from_child.release(), input, deadline, output_max, args[0], run.output);
    // At a bound the group is killed here, and reap() with deadline 0 kills again and waits.
    if (!within) group_kill(pid);
    // Within bounds the output has ended but the child may still run; reap() waits out the rest of
    // the deadline.
    run.status = reap(pid, within ? deadline : 0, run.signalled);
    // A signal death still counts as finished, with status 128 + signal and `signalled` set.
    run.finished = within && run.status >= 0;
    if (!run.finished) run.output.clear();
    return run;
}
