// Server-side state of the web interface's log-in: the password made at
// the first start for rules that name an interface user but no password,
// the per-user session epoch that "Log out" advances (a log-in cookie is
// bound to it, so a logged-out cookie never works again), and the back-off
// that slows password guessing per client address and user name. The files
// live in the state directory (misc.h's install_dir()).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct CONNECTION_T;

inline constexpr char INTERFACE_PASSWORD_FILE[] = "interface-password";
inline constexpr char INTERFACE_SESSIONS_FILE[] = "interface-sessions";

// ---- the password made at the first start ----

// Whether an enabled access rule grants the interface with a user name but
// no password, so that the made password applies.
bool interface_password_made_needed();
// Makes the password when it is needed and none is stored yet: only its
// hash is stored (0600, owned by owner:group), the password itself is
// shown once on the terminal and in the activity log. Run at start-up.
void interface_password_make(uid_t owner, gid_t group);
// The stored hash of the made password; "" when there is none.
std::string interface_password_made_hash();
// The password a connection's interface user logs in with: the rule's,
// else the made one. "" when neither exists.
std::string interface_password_stored(const CONNECTION_T* c);

// ---- sessions ----

// The current session epoch of a user; log-in cookies carry it in their MAC.
uint64_t interface_session_epoch(const std::string& user);
// Ends every session of the user (its epoch advances and is stored). False
// when the new epoch could not be stored (it still holds until a restart).
bool interface_session_end(const std::string& user);

// ---- guessing back-off ----

// What a log-in attempt counts against: the client's address with the user
// name tried when that is the name the client's access rule expects
// (`named`); every other name tried from the address counts together. So
// wrong passwords under other names never delay the administrator, and an
// address holds at most one record per interface user and one more.
struct LoginAttempt {
    std::string client;
    std::string user;
    bool named = false;
};

// Seconds (rounded up) before a password is checked again for the attempt;
// 0 when it may be tried now.
long login_backoff_remaining(const LoginAttempt& attempt);
// Records a wrong password: after three, each further one makes the next
// attempt wait twice as long as the one before (1 s first, at most 5
// minutes); a record quiet for 15 minutes starts afresh.
void login_backoff_failed(const LoginAttempt& attempt);
// A right password clears the attempt's record.
void login_backoff_cleared(const LoginAttempt& attempt);
// How many records are kept (at most a fixed number; the oldest goes).
size_t login_backoff_records();
