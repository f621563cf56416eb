// The privileged helper. A daemon started as root forks it just before it
// gives up root for good; the helper keeps root for the two things that
// need it and does nothing else: PAM conversations (a module such as
// pam_unix reads files only root may) and listening sockets (ports below
// 1024, opened again after HUP or a reload). The daemon talks to it over a
// few socketpairs, one request at a time on each, in length-prefixed
// frames; a frame that is not exactly one of the requests below ends the
// channel it came on. The helper takes no path, runs nothing and ends when
// the daemon does.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

constexpr size_t PRIVSEP_MAX_FRAME = 2048;     // bytes of one frame's body
constexpr size_t PRIVSEP_MAX_USER = 256;       // bytes of a user name
constexpr size_t PRIVSEP_MAX_PASSWORD = 1024;  // bytes of a password
constexpr int PRIVSEP_CHANNELS = 4;            // PAM conversations at once

// Check a password with the PAM service named when the helper started.
struct PrivsepPam {
    std::string user;
    std::string password;
};

// A socket bound to an address and port: a listening TCP socket, or a UDP
// one (ICP). IPv6 sockets take IPv6 only.
struct PrivsepBind {
    int family = AF_INET;  // AF_INET or AF_INET6
    unsigned char address[16] = {};  // network order; IPv4 in the first 4
    uint16_t port = 0;
    bool datagram = false;
    uint32_t backlog = 0;  // stream sockets: the listen queue
};

using PrivsepRequest = std::variant<PrivsepPam, PrivsepBind>;

// A frame's body (without its 4-byte length) for a request, and back. The
// decoder accepts only the exact form the encoder writes: known operation,
// lengths in bounds, no NUL in texts, nothing left over.
std::string privsep_request_encode(const PrivsepRequest& request);
std::optional<PrivsepRequest> privsep_request_decode(std::string_view body);

// Started as root for another account, before any other thread exists:
// forks the helper and keeps the daemon's ends of the channels. False with
// the reason when it could not be started.
bool privsep_start(const std::string& pam_service, std::string& error);

// Whether requests go to the helper (it was started).
bool privsep_active();

// The PAM result for user and password, from the helper; PAM_SYSTEM_ERR
// when it cannot be asked.
int privsep_pam(const char* user, const char* password);

// A bound (and for streams listening) socket from the helper, close-on-exec;
// -1 with *error set to the system's error number otherwise.
int privsep_bind(const PrivsepBind& request, int* error);

// The helper's side of one exchange, for tests: the answer to one request
// frame body, and for a bind the socket that goes with it (-1: none).
// Empty when the frame is refused (the channel would be closed).
std::string privsep_answer(std::string_view body, const std::string& pam_service, int* fd);
