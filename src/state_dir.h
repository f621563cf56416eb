// The daemon's state directory (misc.h's install_dir()): made when it is
// missing, with the installation key in it, and handed over to the account
// the daemon runs as before root is given up, so that the key, the web
// interface's log-in files and the certificate authority stay usable.
#pragma once

#include <sys/types.h>

#include <string>

// Run with the identity the daemon starts with. Creates the directory when
// missing (0700; given to uid:gid when root creates it), makes the
// installation key, the interface's session file, a master's
// synchronisation key and the synchronisation state directory, and, when
// root starts the daemon, gives the account it works as (root itself with
// -u root) these files, the single sign-on secret and the certificate
// authority's tree (never anything else of the directory).
// False with the reason when the directory cannot be used.
bool state_dir_prepare(uid_t uid, gid_t gid, std::string& error);

// Whether the installation key can be used with the current identity
// (checked once the daemon works as its account); the reason when not.
bool state_dir_usable(std::string& error);
