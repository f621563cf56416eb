// Ownership and permission checks before loading code or reading a key.
#include "trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Root or the account the process runs as (the effective uid) passes; any other owner fails.
bool owner_trusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

constexpr mode_t SHARED_WRITE = S_IWGRP | S_IWOTH;
constexpr mode_t SHARED_ANY = S_IRWXG | S_IRWXO;

// `forbidden`: the permission bits the file must not have.
bool check_one(const std::string& path, bool directory, mode_t forbidden, std::string& error) {
    struct stat st {};
    // lstat comes first so that a symbolic link shows up as one. The stat below then overwrites st
    // with the target's data, and every later test reads the target.
    if (lstat(path.c_str(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // A symbolic link is judged by what it names; its own mode means nothing.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        error = path + (directory ? ": not a directory" : ": not a regular file");
        return false;
    }
    if (!owner_trusted(st)) {
        error = path + ": owned by another user";
        return false;
    }
    // The sticky bit excuses group or other write permission only on a directory. A regular file
    // that has the bit set is still refused.
    const bool sticky = directory && (st.st_mode & S_ISVTX);
    if ((st.st_mode & forbidden) && !sticky) {
        // The wording is picked by comparing forbidden with SHARED_WRITE, so any other mask gets
        // the 0600 message.
        error = path + (forbidden == SHARED_WRITE ? ": writable by group or others"
                                                  : ": readable or writable by group or others (make it mode 0600)");
        return false;
    }
    return true;
}

}  // namespace

bool trusted_directory(const std::string& dir, std::string& error) {
    // realpath resolves every link and every '..' first, so the walk below climbs the directories
    // that are actually used, not the ones as spelled.
    char* resolved = realpath(dir.c_str(), nullptr);
    if (!resolved) {
        error = dir + ": " + strerror(errno);
        return false;
    }
    std::string path(resolved);
    free(resolved);
    for (;;) {
        if (!check_one(path, true, SHARED_WRITE, error)) return false;
        if (path == "/") return true;
        // Cutting at the last slash steps to the parent: "/usr/lib" becomes "/usr", then "/"
        // (slash at 0), and the loop ends once "/" has passed.
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

bool trusted_for_loading(const std::string& path, std::string& error) {
    // The file is checked before realpath, with check_one following a final link. The directory
    // walk then starts from the resolved file's parent.
    if (!check_one(path, false, SHARED_WRITE, error)) return false;
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        error = path + ": " + strerror(errno);
        return false;
    }
    std::string real(resolved);
    free(resolved);
    const size_t slash = real.rfind('/');
    // A file directly under the root has its slash at 0, so its directory is "/".
    return trusted_directory(slash == 0 ? "/" : real.substr(0, slash), error);
}

// SHARED_ANY forbids every group and other bit, read and execute included.
bool private_file(const std::string& path, std::string& error) { return check_one(path, false, SHARED_ANY, error); }
