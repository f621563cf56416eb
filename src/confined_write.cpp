// Confined writing for the web interface (see confined_write.h).
#include "confined_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using Parts = std::vector<std::string>;

// An owned descriptor.
class Fd {
public:
    // Holds -1 when it owns nothing; every close goes through this class, so a descriptor is
    // closed exactly once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Closes the descriptor already held before taking over the other one, so reassigning in a
    // loop leaks nothing.
    Fd& operator=(Fd&& other) noexcept {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The components of an absolute path; nothing for a relative path or one
// with "." or ".." components.
std::optional<Parts> components(std::string_view path) {
    // A NUL byte anywhere rejects the path, since the system calls would silently cut it off
    // there.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    Parts parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Empty parts from repeated or trailing slashes are skipped: "/a//b/" gives {a, b}.
        if (part.empty()) continue;
        if (part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

std::string joined(const Parts& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
    // Zero components yields the root "/".
    return path.empty() ? "/" : path;
}

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Where `dir` lies: an allowed directory (real path) and the components
// below it, the last `missing` of which do not exist yet.
struct Placement {
    std::string root;
    Parts below;
    size_t missing = 0;
};

std::optional<Placement> place(const std::vector<std::string>& roots, const std::string& dir, std::string& error) {
    auto parts = components(dir);
    if (!parts) {
        error = dir + ": not an absolute directory without . or .. components";
        return std::nullopt;
    }
    // The deepest part that exists, resolved through any symbolic links.
    size_t existing = parts->size();
    std::optional<std::string> resolved;
    // The loop walks up from the full path until realpath succeeds. For /srv/up/new/x with only
    // /srv/up present, existing ends at 2, leaving two missing components.
    while (!(resolved = real_path(joined(*parts, existing)))) {
        // At zero components even "/" failed to resolve, and resolved stays empty.
        if (existing == 0) break;
        --existing;
    }
    auto real = resolved ? components(*resolved) : std::nullopt;
    if (!real) {
        error = dir + ": cannot be resolved";
        return std::nullopt;
    }
    for (const std::string& root : roots) {
        auto root_real = real_path(root);
        auto root_parts = root_real ? components(*root_real) : std::nullopt;
        // Roots are compared component by component, so a root /srv/up does not contain
        // /srv/upload. The size test comes first because std::equal reads as many elements of real
        // as root_parts has.
        if (!root_parts || root_parts->size() > real->size() ||
            !std::equal(root_parts->begin(), root_parts->end(), real->begin()))
            continue;
        // The first matching root wins: below is the resolved path's part under the root, followed
        // by the components that do not exist yet, taken as written.
        Placement p{*root_real, Parts(real->begin() + static_cast<long>(root_parts->size()), real->end()), 0};
        p.below.insert(p.below.end(), parts->begin() + static_cast<long>(existing), parts->end());
        p.missing = parts->size() - existing;
        return p;
    }
    error = dir + ": not inside a directory the web interface may write to";
    return std::nullopt;
}

// Opens the placement's directory from its root, one component at a time,
// refusing symbolic links; creates the missing components when asked.
Fd open_placed(const Placement& p, bool make_dirs, std::string& error) {
    // Each step opens relative to the previous descriptor with O_NOFOLLOW, so a symbolic link put
    // in place after the realpath check makes openat fail instead of leading outside the root.
    Fd dir(open(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string shown = p.root;
    for (const std::string& part : p.below) {
        if (dir.get() < 0) break;
        shown += "/" + part;
        int next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A directory is created only where it is absent (ENOENT) and asked for; if mkdirat fails,
        // next stays negative and the walk stops.
        if (next < 0 && errno == ENOENT && make_dirs && mkdirat(dir.get(), part.c_str(), 0755) == 0)
            next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Assigning closes the parent's descriptor; from here only the child's is held.
        dir = Fd(next);
    }
    if (dir.get() < 0)
        error = shown + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)"
                                                                     : std::string(strerror(errno)));
    return dir;
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        // An interrupted write is retried; a write of zero bytes counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes a new file beside the target and renames it over the target.
int replace_in(int dir, const std::string& name, std::string_view content, mode_t mode, std::string& error) {
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        // A hidden name beside the target, made from the process id and a random number.
        temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(rand());
        // O_EXCL never reuses an existing file, and mode 0600 keeps the partial content private
        // until fchmod.
        out = Fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name clash (EEXIST) leads to another try, up to 100 in all; any other error stops
        // at once.
        if (out.get() < 0 && errno != EEXIST) break;
    }
    // fsync runs before the rename so the target name never points at data not yet on disk.
    bool ok = out.get() >= 0 && write_all(out.get(), content) && fchmod(out.get(), mode) == 0 &&
              fsync(out.get()) == 0;
    // errno is saved because closing the descriptor on the next line may change it.
    int saved = errno;
    out = Fd();
    // renameat replaces the target in one step, so readers see either the old file or the new one.
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return 0;
    if (!ok) errno = saved;
    error = name + ": " + strerror(errno);
    // Clears away the temporary name on any failure.
    if (!temp.empty()) unlinkat(dir, temp.c_str(), 0);
    return -1;
}

}  // namespace

bool confined_dir_allowed(const std::vector<std::string>& roots, const std::string& dir) {
    std::string error;
    // Only resolves and matches the path; nothing is opened or created, and missing components are
    // allowed.
    return place(roots, dir, error).has_value();
}

int confined_write(const std::vector<std::string>& roots, const std::string& dir, const std::string& name,
                   std::string_view content, bool make_dirs, std::string& error) {
    // The name must be a single component, so it cannot climb out of or past the checked
    // directory.
    if (!plain_name(name)) {
        error = name + ": not a plain file name";
        return -1;
    }
    auto placed = place(roots, dir, error);
    if (!placed) return -1;
    // Refused before anything is opened, so a missing directory without make_dirs leaves no trace.
    if (placed->missing > 0 && !make_dirs) {
        error = dir + ": no such directory";
        return -1;
    }
    Fd target_dir = open_placed(*placed, make_dirs, error);
    if (target_dir.get() < 0) return -1;
    mode_t mode = 0640;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link at the name show up as a non-regular file and be
    // refused.
    if (fstatat(target_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = dir + "/" + name + ": not a regular file";
            return -1;
        }
        // Compared with the effective user id.
        if (st.st_uid != geteuid()) {
            error = dir + "/" + name + ": belongs to another account";
            return -1;
        }
        // Keeps every permission bit, including setuid, setgid and sticky; a file that does not
        // exist yet gets 0640.
        mode = st.st_mode & 07777;
    }
    return replace_in(target_dir.get(), name, content, mode, error);
}
