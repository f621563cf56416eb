// Single sign-on with the client: the NTLM and Negotiate handshakes. A
// handshake runs on the client's connection, challenge after challenge,
// first against the built-in Kerberos acceptor (GSS-API, keytab from
// KRB5_KTNAME), then against the outside authentication service, which
// gets the client's credentials leg by leg on one kept connection and
// answers with the next challenge or with the user. The request that ends
// a handshake replaces the one that began it. A Kerberos principal goes by
// its local name (the Kerberos configuration's auth_to_local) when it has
// one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "field.h"

struct CONNECTION_T;
class Filebuf;

// The authentication service: a fixed host name that administrators make
// resolvable, on a fixed port.
inline constexpr const char* SSO_SERVICE_HOST = "quillrook-sso";
inline constexpr int SSO_SERVICE_PORT = 8080;
// The shared secret of the TCP form, in the state directory (0600).
inline constexpr char SSO_SECRET_FILE[] = "sso-secret";

// Start-up: names the service principal (-K, or "GSS_C_NO_NAME" for any key
// of the keytab) and acquires acceptor credentials. 0 when Kerberos is
// ready, -1 otherwise.
int setup_gss_service_name();
// Whether start-up acquired the acceptor credentials.
bool kerberos_is_ready();
// The machine's host name as reverse resolution gives it; nullopt when it
// cannot be determined (logged).
std::optional<std::string> gethost_name();

// The whole handshake for the connection's current request, whose NTLM or
// Negotiate credentials started it. 200: the connection's auth_user is
// set and auth_state is 2; 407: not authenticated. When challenges went to
// the client the request is the client's last one (RF_REQUEST_REPLACED),
// and `body` (the first request's buffered body) has been dropped.
int ntlm_communicate(CONNECTION_T* connection, Filebuf* body);

// Whether `credentials` are the ones that ended the connection's handshake
// (a later request may repeat them); other credentials are verified anew.
bool sso_credentials_same(const CONNECTION_T* connection, const std::string& credentials);

// Whom the authentication service is believed from. On its Unix socket
// the kernel names the listener's account, which must be root or the
// configured one. Over TCP anyone may listen on the port, so the TCP form
// is used only when the state directory holds the shared secret
// (SSO_SECRET_FILE): every request carries a fresh nonce and every answer
// must carry the HMAC of it and of what it says under the secret.
struct SsoServiceTrust {
    std::string socket_path;        // empty: no socket
    std::optional<uid_t> account;   // besides root
    IpRangeList addresses;          // TCP: addresses besides loopback
};
// The access section's settings.
void sso_service_trust_set(SsoServiceTrust trust);
// Whether the service may be reached over TCP at this address.
bool sso_service_address_allowed(const std::string& address);
// Whether a listener running as `uid` is believed on the socket.
bool sso_service_peer_trusted(uid_t uid);
