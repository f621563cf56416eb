// Files written on behalf of the web interface (saved configurations,
// uploads) land only inside directories an administrator allowed: the
// destination is resolved with realpath against those directories and then
// reached from them one component at a time without following symbolic
// links, and an existing file is replaced only when it is a regular file
// of the daemon's own account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Writes `content` as `dir`/`name` (replacing the file atomically; a new
// file gets mode 0640, a replaced one keeps its mode). `dir` must be an
// absolute path inside one of `roots`; with make_dirs the missing part of
// it is created (0755). 0, or -1 with the reason in `error`.
int confined_write(const std::vector<std::string>& roots, const std::string& dir, const std::string& name,
                   std::string_view content, bool make_dirs, std::string& error);

// Whether `dir` lies inside one of `roots` (for a check before an upload is
// taken; confined_write checks again when it writes).
bool confined_dir_allowed(const std::vector<std::string>& roots, const std::string& dir);
