// Code is loaded into the daemon only from places no other account can
// change: before dlopen the file and every directory above it are checked.
// A file holding a secret is checked the same way, and must not be
// readable by other accounts either.
#pragma once

#include <string>

// Whether `path` may be loaded: a regular file owned by the daemon's
// account or root and not writable by group or others, inside directories
// owned by the daemon's account or root that are not writable by group or
// others (a sticky directory such as /tmp is accepted: no one else can
// replace what lies in it). False with the reason in `error`.
bool trusted_for_loading(const std::string& path, std::string& error);
// The same check for a directory and the directories above it.
bool trusted_directory(const std::string& dir, std::string& error);
// Whether a file holding a secret (a key) may be used: a regular file
// owned by the daemon's account or root that neither group nor others may
// read or write. False with the reason in `error`.
bool private_file(const std::string& path, std::string& error);
