// The daemon's state directory (see state_dir.h).
#include "state_dir.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "globals.h"
#include "interface_login.h"
#include "misc.h"
#include "ntlm_talk.h"
#include "sslcert.h"
#include "sync_key.h"
#include "sync_state.h"

namespace {

// mkdir -p: parents 0755 (the account must be able to pass them), the
// directory itself `mode`. Whether the last component was created now.
bool make_directories(const std::string& dir, mode_t mode, bool& created, std::string& error) {
    created = false;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = dir + ": not a directory";
        return false;
    }
    const size_t slash = dir.rfind('/');
    bool parent_created = false;
    if (slash != std::string::npos && slash > 0 && !make_directories(dir.substr(0, slash), 0755, parent_created, error))
        return false;
    if (mkdir(dir.c_str(), mode) != 0) {
        if (errno == EEXIST) return true;
        error = dir + ": " + strerror(errno);
        return false;
    }
    created = true;
    // the mode as meant, whatever the umask
    return chmod(dir.c_str(), mode) == 0;
}

// Gives the account a file or a whole tree, never following symbolic links.
bool hand_over_at(int parent, const char* name, uid_t uid, gid_t gid) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* entries = fd < 0 ? nullptr : fdopendir(fd);
    if (!entries) {
        if (fd >= 0) close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(entries)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        ok = hand_over_at(dirfd(entries), entry->d_name, uid, gid) && ok;
    }
    closedir(entries);
    return ok;
}

bool hand_over(const std::string& path, uid_t uid, gid_t gid, std::string& error) {
    if (hand_over_at(AT_FDCWD, path.c_str(), uid, gid)) return true;
    error = path + ": cannot be given to the account: " + strerror(errno);
    return false;
}

// A file that later writers rewrite in place (the directory itself may
// stay root's).
bool make_file(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

bool state_dir_prepare(uid_t uid, gid_t gid, std::string& error) {
    const std::string& dir = install_dir();
    const bool for_another = geteuid() == 0 && uid != 0;
    bool created = false;
    if (!make_directories(dir, 0700, created, error)) return false;
    if (created && for_another && chown(dir.c_str(), uid, gid) != 0) {
        error = dir + ": " + strerror(errno);
        return false;
    }
    errno = 0;
    if (!installation_key_derive("state directory check")) {
        error = "the key file " + installation_key_path() + " cannot be read or made";
        if (errno) error += std::string(": ") + strerror(errno);
        return false;
    }
    const std::string sessions = dir + "/" + INTERFACE_SESSIONS_FILE;
    if (!make_file(sessions, error)) return false;
    // The interface's first password is stored by the account, which may
    // not create files here: an empty file waits for it.
    const std::string password = dir + "/" + INTERFACE_PASSWORD_FILE;
    if (for_another && !make_file(password, error)) return false;
    // A master signs what it serves; a slave's key is the master's copy.
    // A key already there is checked by the account that uses it.
    if (!slave && !sync_key_present() && !sync_key_make(error)) return false;
    // Written by renaming, so the account must own the directory.
    const std::string sync_state = sync_state_dir();
    bool sync_created = false;
    if (!make_directories(sync_state, 0700, sync_created, error)) return false;
    // Root hands them to whoever the daemon works as, root included: a key
    // an earlier start gave to an account is taken back by a start as root.
    if (geteuid() != 0) return true;
    // The certificate authority's directory is made here so that the
    // account owns it even where it may not create entries itself.
    const std::string ca = parent_of(ca_certificate_path());
    bool ca_created = false;
    if (!make_directories(ca, 0770, ca_created, error)) return false;
    // The single sign-on secret, when the administrator put one there.
    for (const std::string& path : {installation_key_path(), sessions, password,
                                    sync_key_path(), sync_login_path(), dir + "/" + SSO_SECRET_FILE, ca, sync_state})
        if (!hand_over(path, uid, gid, error)) return false;
    return true;
}

bool state_dir_usable(std::string& error) {
    // A directory on the way the account may not pass is the reason, not
    // the key file behind it.
    const std::string& dir = install_dir();
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        const std::string step = slash == std::string::npos ? dir : dir.substr(0, slash);
        if (access(step.c_str(), X_OK) != 0) {
            error = step + ": " + strerror(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    if (installation_key_derive("state directory check")) return true;
    error = "the key file " + installation_key_path() + " cannot be read: " + strerror(errno);
    return false;
}
