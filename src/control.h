// The control socket: `quillrook --reload` asks the running daemon to read
// its configuration file again through a Unix socket in the state
// directory. Only root and the daemon's own account may use it; one
// command a connection, one line of answer ("ok" or "error <reason>").
#pragma once

#include <functional>
#include <string>

constexpr const char* CONTROL_SOCKET_FILE = "control";

// Before root is given up: makes the socket in the state directory for the
// account uid:gid (a stale one of an ended daemon is replaced; one another
// daemon still answers on is left to it). False with the reason.
bool control_listen(uid_t uid, gid_t gid, std::string& error);

// Serves the socket for the life of the process (a service thread's body):
// "reload" runs `reload`, which gives the reason of a failure.
void control_serve(const std::function<bool(std::string& reason)>& reload);

// The command-line side: asks the daemon of this state directory to reload;
// the exit status (0 reloaded, 1 not), the outcome on stdout or stderr.
int control_reload_command();
