// NTLM and Negotiate handshakes with the client: the Kerberos acceptor
// (with SPNEGO unwrapping and wrapping), the relay to the outside
// authentication service, and the challenges to the client in between.
//
// Neither a client's token nor the service's challenge ever reaches a log:
// lines name the scheme and the sizes only.
#include "ntlm_talk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "access.h"
#include "connection.h"
#include "exchange.h"
#include "filebuf.h"
#include "globals.h"
#include "header_get.h"
#include "http_header.h"
#include "ldap_profile.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "offload.h"
#include "relay.h"
#include "reply.h"
#include "socket.h"
#include "spnego.h"

namespace {

constexpr int SERVICE_CONNECT_TIMEOUT = 10;
constexpr size_t CHALLENGE_MAX = 65534;
constexpr size_t DIRECTORY_TEXT_MAX = 2046;
constexpr size_t GSS_ERROR_MAX = 1023;
constexpr size_t HOSTNAME_MAX = 64;

// Start-up state, read without locks once the workers run.
std::string service_principal;
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
bool kerberos_ready = false;
// The acceptor's replay cache and key table are shared by every context.
std::mutex krblock;

// Whom the authentication service is believed from (the access section's
// settings).
std::shared_mutex service_lock;
SsoServiceTrust service_trust;

constexpr size_t SSO_SECRET_MIN = 16;
constexpr size_t SSO_SECRET_MAX = 4096;
constexpr char NONCE_HEADER[] = "X-Quillrook-Nonce";
constexpr char PROOF_HEADER[] = "X-Quillrook-Proof";

const char* scheme_word(const CONNECTION_T* c) { return c->auth_scheme == 1 ? "NTLM" : "Negotiate"; }

// The client's credentials value: Authorization of an origin-form request,
// Proxy-Authorization of any other; null when there is none.
const std::string* credentials_value(const CONNECTION_T* c) {
    const HEADER& r = *c->request;
    const std::string& value = r.type == HT_ORIGIN ? r.authorization : r.proxy_authorization;
    return value.empty() ? nullptr : &value;
}

std::string credentials_digest(const std::string& value) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Records the user a handshake established on the connection.
void authenticated_as(CONNECTION_T* c, const std::string& user) {
    c->auth_user = user;
    c->auth_name.clear();
    c->auth_password = user;
    c->auth_state = 2;
    if (const std::string* value = credentials_value(c)) c->auth_credentials = credentials_digest(*value);
}

// ---- GSS-API ----

// Logs a routine or calling error of a GSS-API call; 1 when there was one.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* what, int line) {
    if (!GSS_ERROR(major)) return 0;
    auto first_message = [](OM_uint32 code, int type) {
        OM_uint32 minor_status = 0, context = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        gss_display_status(&minor_status, code, type, GSS_C_NO_OID, &context, &text);
        std::string out(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor_status, &text);
        return out;
    };
    std::string text = first_message(major, GSS_C_GSS_CODE) + ". " + first_message(minor, GSS_C_MECH_CODE);
    if (text.size() > GSS_ERROR_MAX) text.resize(GSS_ERROR_MAX);
    putlog(QLOG_SECURITY | QLOG_ERROR, "Kerberos: %s:%d failed: %s", what, line, text.c_str());
    return 1;
}

std::string display_name(gss_name_t name, OM_uint32& major, OM_uint32& minor) {
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    major = gss_display_name(&minor, name, &text, nullptr);
    if (GSS_ERROR(major)) return {};
    std::string out(static_cast<const char*>(text.value), text.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &text);
    return out;
}

bool Acquire_Server_Credentials() {
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                       &global_server_creds, nullptr, nullptr);
    if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__)) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "security: kerberos: failed: %s for %s", __func__,
               service_principal.c_str());
        return false;
    }
    gss_name_t name = GSS_C_NO_NAME;
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    major = gss_inquire_cred(&minor, global_server_creds, &name, nullptr, nullptr, &mechanisms);
    if (check_gss_err(major, minor, "gss_inquire_cred()", __LINE__)) return false;
    putlog(QLOG_SECURITY | QLOG_DEBUG, "trace: gssapi: mechanisms set: %d",
           mechanisms ? static_cast<int>(mechanisms->count) : 0);
    std::string shown = display_name(name, major, minor);
    if (!GSS_ERROR(major))
        putlog(QLOG_SECURITY, "gssapi: acquired creds for %.*s", static_cast<int>(shown.size()), shown.c_str());
    gss_release_name(&minor, &name);
    gss_release_oid_set(&minor, &mechanisms);
    return true;
}

// The state of one Kerberos handshake; the security context lives across
// its exchanges with the client.
struct GSS_AUTH {
    GSS_AUTH() = default;
    GSS_AUTH(const GSS_AUTH&) = delete;
    GSS_AUTH& operator=(const GSS_AUTH&) = delete;
    ~GSS_AUTH() {
        cleanup();
        Release_Context();
    }

    void base64_to_input_token(std::string_view text);
    int validate_security_credentials();
    // Releases what one exchange produced; the context stays.
    void cleanup();
    void Release_Context();

    OM_uint32 minor_status = 0;
    OM_uint32 major_status = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    std::string input;              // the token given to the acceptor
    gss_buffer_desc output_token = GSS_C_EMPTY_BUFFER;
    int spnego = 0;                 // the client's token was a NegTokenInit: wrap the answer
    KerberosMech mech = KerberosMech::standard;
    std::string challenge;          // Base64 of the answer for the client
    gss_name_t client_name = GSS_C_NO_NAME;
    OM_uint32 ret_flags = 0;
    std::string user;

private:
    int answer_token();
    int completed(bool with_token);
};

void GSS_AUTH::cleanup() {
    OM_uint32 minor = 0;
    OPENSSL_cleanse(input.data(), input.size());
    input.clear();
    if (output_token.length) gss_release_buffer(&minor, &output_token);
    if (client_name != GSS_C_NO_NAME) gss_release_name(&minor, &client_name);
    challenge.clear();
    spnego = 0;
}

void GSS_AUTH::Release_Context() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
}

void GSS_AUTH::base64_to_input_token(std::string_view text) {
    std::optional<std::string> decoded = base64_decode(text);
    std::string bytes = decoded ? std::move(*decoded) : std::string();
    std::string kerberos;
    const int result = spnego_parse_init(bytes, kerberos, mech);
    if (result == 0) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        input = std::move(kerberos);
        spnego = 1;
        return;
    }
    putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%d", __func__, __LINE__,
           result, 0);
    if (result >= 100 && result < 200) {
        if (bytes.size() > 8 && bytes.compare(0, 8, std::string_view("NTLMSSP\0", 8)) == 0)
            putlog(QLOG_SECURITY | QLOG_ERROR, "received type %d NTLM token", static_cast<unsigned char>(bytes[8]));
    } else {
        // The token itself is a credential: the log names the defect only.
        putlog(QLOG_SECURITY | QLOG_ERROR, "Invalid GSS-SPNEGO query [defect %d, %zu bytes]", result, bytes.size());
    }
    input = std::move(bytes);
    spnego = 0;
}

// The acceptor produced a token: wrapped or not, it becomes the challenge.
int GSS_AUTH::answer_token() {
    std::string_view produced(static_cast<const char*>(output_token.value), output_token.length);
    const bool error = GSS_ERROR(major_status);
    const bool more = (major_status & GSS_S_CONTINUE_NEEDED) != 0;
    if (spnego) {
        NegState state = error ? NegState::reject : more ? NegState::accept_incomplete : NegState::accept_completed;
        challenge = base64_encode(spnego_make_targ(produced, mech, state));
    } else {
        challenge = base64_encode(produced);
    }
    if (check_gss_err(major_status, minor_status, "gss_accept_sec_context()", __LINE__)) return 407;
    if (more) {
        putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d: continuation needed: %zu bytes", "validate_security_credentials",
               __LINE__, challenge.size());
        return 407;
    }
    return completed(true);
}

// The local name the Kerberos configuration gives a principal (its
// auth_to_local rules; by default a one-part principal of the default
// realm without its realm); empty for a principal of any other realm.
std::string principal_local_name(gss_name_t name) {
    OM_uint32 minor = 0;
    gss_buffer_desc local = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_localname(&minor, name, gss_mech_krb5, &local))) return {};
    std::string out(static_cast<const char*>(local.value), local.length);
    gss_release_buffer(&minor, &local);
    return out;
}

// The context is established: the user is the initiator's local name, or
// its whole principal when it has none. A last token (mutual
// authentication) is not sent.
int GSS_AUTH::completed(bool with_token) {
    OM_uint32 ignored = 0;
    if (output_token.length) gss_release_buffer(&ignored, &output_token);
    OM_uint32 major = 0;
    user = display_name(client_name, major, minor_status);
    if (check_gss_err(major, minor_status, "gss_display_name()", __LINE__) || user.empty())
        return with_token ? 500 : 1;
    if (std::string local = principal_local_name(client_name); !local.empty()) {
        putlog(QLOG_SECURITY, "kerberos: principal %s is the local user %s", log_escape(user).c_str(),
               log_escape(local).c_str());
        user = std::move(local);
    }
    if (with_token)
        putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d: authenticated %s", "validate_security_credentials", __LINE__,
               log_escape(user).c_str());
    else
        putlog(QLOG_SECURITY, "kerberos: User %s authenticated", log_escape(user).c_str());
    return 200;
}

int GSS_AUTH::validate_security_credentials() {
    gss_buffer_desc in{input.size(), input.data()};
    gss_OID mechanism = GSS_C_NO_OID;
    // The acceptor reads the key table and writes the replay cache: off
    // the loop, the lock taken by the pool's thread, never by the fiber.
    major_status = offload([&] {
        std::lock_guard hold(krblock);
        return gss_accept_sec_context(&minor_status, &context, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                      &client_name, &mechanism, &output_token, &ret_flags, nullptr, nullptr);
    });
    if (log_wanted(QLOG_SECURITY | QLOG_DEBUG) && mechanism != GSS_C_NO_OID) {
        OM_uint32 minor = 0;
        gss_buffer_desc oid = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_oid_to_str(&minor, mechanism, &oid);
        if (!check_gss_err(major, minor, "converting oid->string", __LINE__)) {
            putlog(QLOG_SECURITY | QLOG_DEBUG, "%s: using mechanism OID %.*s ",
                   major_status == GSS_S_COMPLETE ? "GSS_S_COMPLETE" : "Not GSS_S_COMPLETE",
                   static_cast<int>(oid.length), static_cast<const char*>(oid.value));
            gss_release_buffer(&minor, &oid);
        }
    }
    if (output_token.length) return answer_token();
    if (check_gss_err(major_status, minor_status, "gss_accept_sec_context()", __LINE__)) return -1;
    if (major_status & GSS_S_CONTINUE_NEEDED) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "continuation needed, but no token generated");
        return 500;
    }
    return completed(false);
}

// ---- the client's side of a handshake ----

// What a handshake does to the client's requests: it challenges, reads the
// next request and lets it replace the current one.
struct ClientLeg {
    CONNECTION_T* c;
    Filebuf* body;            // the first request's buffered body
    bool client_gone = false; // the client did not answer a challenge usefully
    bool body_unread = false; // the request is one the handshake read: none of its body was
};

// Whether the current request's body is still on the connection.
bool body_on_the_wire(const ClientLeg& leg) {
    const HEADER& r = *leg.c->request;
    const bool sized = (r.flags & HDR_CONTENT_LENGTH) && r.content_length > 0;
    if (leg.body_unread) return sized || r.chunked;
    return sized && (r.flags & HDR_BODY_PENDING);
}

// One challenge to the client with auth_token, and its next request: 0
// when that request carries credentials, -1 when the client did not
// answer usefully (the connection then ends after the final answer).
int send_auth_request_to_client(ClientLeg& leg) {
    CONNECTION_T* c = leg.c;
    const bool origin_form = c->request->type == HT_ORIGIN;
    HEADER head = own_answer_head(origin_form ? 401 : 407, "");
    head.headers.push_back({1, origin_form ? "WWW-Authenticate" : "Proxy-Authenticate", c->auth_token});
    head.flags |= HDR_CONTENT_LENGTH;
    head.content_length = 0;
    c->keepalive_client = 1;
    // The challenged request's body goes: its answer is the challenge. A
    // body still on the way is read off the connection first.
    if (body_on_the_wire(leg)) {
        putlog(QLOG_REQUEST | QLOG_DEBUG, "%s:%d must recieve the POSTDATA and discard it", __func__, __LINE__);
        http_transfer_discard(c, SIDE_CLIENT);
    }
    if (leg.body) leg.body->Swap(nullptr);
    leg.body = nullptr;
    net_answer_send(c, head, "");
    // The handshake goes on: the answer to the request is still to come.
    c->flags &= ~RF_RESPONSE_SENT;
    leg.client_gone = true;
    if (!c->client || c->client->closed || (c->flags & RF_FAILED)) {
        c->keepalive_client = 0;
        return -1;
    }

    HeaderGetResult got = header_get(c, 0, c->timeout);
    if (got.status != HeaderGetStatus::complete) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] no response from client", c->ip.c_str());
        c->keepalive_client = 0;
        return -1;
    }
    if (log_wanted(QLOG_SECURITY | QLOG_DEBUG))
        putlog(QLOG_SECURITY | QLOG_DEBUG, "[IP:%s] client authentication response headers:\n%s", c->ip.c_str(),
               header_text_for_log(got.text).c_str());
    std::unique_ptr<HEADER> next =
        http_header_parse_request(got.text, (c->conn_flags & CF_SECURED) ? 443 : -1);
    if (!next) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] unparsable request during an authentication handshake",
               c->ip.c_str());
        c->keepalive_client = 0;
        return -1;
    }
    c->request = std::move(next);
    c->flags |= RF_REQUEST_REPLACED;
    leg.body_unread = true;
    if (!credentials_value(c)) {
        putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s",
               c->ip.c_str(), static_cast<int>(c->requests), header_text_for_log(got.text).c_str());
        c->keepalive_client = 0;
        return -1;
    }
    leg.client_gone = false;
    return 0;
}

// ---- the Kerberos exchanges ----

int try_kerberos_authentication(CONNECTION_T* c, ClientLeg& leg) {
    GSS_AUTH auth;
    for (;;) {
        if (log_wanted(QLOG_SECURITY | QLOG_DEBUG))
            putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d: request:%d auth_header:\n%s", __func__, __LINE__,
                   static_cast<int>(c->requests), header_text_for_log(c->request->raw).c_str());
        const std::string* value = credentials_value(c);
        const size_t blank = value ? value->find(' ') : std::string::npos;
        if (blank == std::string::npos) return 407;
        const std::string scheme = value->substr(0, blank);
        auth.base64_to_input_token(std::string_view(*value).substr(blank + 1));
        const int result = auth.validate_security_credentials();
        if (result == -1) {
            putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] could not validate: %s credentials", c->ip.c_str(),
                   log_escape(scheme).c_str());
            return 407;
        }
        if (result == 200) {
            authenticated_as(c, auth.user);
            return 200;
        }
        std::string challenge = auth.challenge.empty() ? scheme : scheme + " " + auth.challenge;
        if (challenge.size() > CHALLENGE_MAX) challenge.resize(CHALLENGE_MAX);
        putlog(QLOG_SECURITY | QLOG_DEBUG, "state:%d  challenge:[%s, %zu bytes]", result, log_escape(scheme).c_str(), challenge.size());
        c->auth_token = std::move(challenge);
        const int answered = send_auth_request_to_client(leg);
        auth.cleanup();
        if (answered != 0) return 407;
    }
}

// ---- the authentication service ----

// Opens the TCP service connection into the server slot, at an address
// the administrator trusts; false when there is none (logged).
bool make_new_httpauth_socket(CONNECTION_T* c) {
    std::unique_ptr<HOSTENT> host = net_dns(SSO_SERVICE_HOST);
    const std::string address = host ? ip_text(host->first_v4().value_or(host->first())) : std::string();
    if (!host || !sso_service_address_allowed(address)) {
        putlog(QLOG_SECURITY | QLOG_ERROR,
               "[IP:%s] authentication service %s resolves to %s, which is neither loopback nor an allowed address",
               c->ip.c_str(), SSO_SERVICE_HOST, address.empty() ? "nothing" : address.c_str());
        return false;
    }
    const int fd = net_connect(address.c_str(), SSO_SERVICE_PORT, SERVICE_CONNECT_TIMEOUT);
    if (fd < 0) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "creating new %s connection:%d", SSO_SERVICE_HOST, fd);
        putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] connection failed to %s:%d", c->ip.c_str(), SSO_SERVICE_HOST,
               SSO_SERVICE_PORT);
        return false;
    }
    putlog(QLOG_SECURITY | QLOG_DEBUG, "creating new %s connection:%d", SSO_SERVICE_HOST, fd);
    c->server = std::make_unique<Socket>(fd);
    return true;
}

enum class SocketLink { absent, trusted, refused };

// Connects to the service's Unix socket into the server slot. Absent: no
// socket is configured or nobody listens on it. Refused: the listener
// runs as an account that is not trusted; nothing was sent to it.
SocketLink service_socket_connect(CONNECTION_T* c) {
    std::string path;
    {
        std::shared_lock hold(service_lock);
        path = service_trust.socket_path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return SocketLink::absent;
    if (path.size() >= sizeof address.sun_path) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "authentication service socket %s: the path is too long",
               log_escape(path).c_str());
        return SocketLink::absent;
    }
    memcpy(address.sun_path, path.data(), path.size());
    const int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SocketLink::absent;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != ENOENT && errno != ECONNREFUSED)
            putlog(QLOG_SECURITY | QLOG_ERROR, "authentication service socket %s: %s", log_escape(path).c_str(),
                   strerror(errno));
        close(fd);
        return SocketLink::absent;
    }
    // The listener's account, as the kernel recorded it when it listened.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !sso_service_peer_trusted(peer.uid)) {
        putlog(QLOG_SECURITY | QLOG_ERROR,
               "[IP:%s] authentication service socket %s: its listener (uid %ld) is not trusted", c->ip.c_str(),
               log_escape(path).c_str(), static_cast<long>(peer.uid));
        close(fd);
        return SocketLink::refused;
    }
    putlog(QLOG_SECURITY | QLOG_DEBUG, "authentication service socket %s: connected", log_escape(path).c_str());
    c->server = std::make_unique<Socket>(fd);
    return SocketLink::trusted;
}

// The shared secret of the TCP form, from the state directory; empty when
// there is none or it cannot serve (logged).
std::string service_secret() {
    const std::string path = install_dir() + "/" + SSO_SECRET_FILE;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) putlog(QLOG_SECURITY | QLOG_ERROR, "%s: %s", path.c_str(), strerror(errno));
        return {};
    }
    struct stat st {};
    std::string secret;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077)) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "%s: not a file of its owner alone; the secret is not used", path.c_str());
        close(fd);
        return {};
    }
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && secret.size() < SSO_SECRET_MAX)
        secret.append(buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    while (!secret.empty() && isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
    if (n < 0 || secret.size() < SSO_SECRET_MIN || secret.size() > SSO_SECRET_MAX) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "%s: unreadable, or not %zu to %zu bytes; the secret is not used",
               path.c_str(), SSO_SECRET_MIN, SSO_SECRET_MAX);
        OPENSSL_cleanse(secret.data(), secret.size());
        return {};
    }
    return secret;
}

// What a service that holds the secret puts in PROOF_HEADER: the hex
// HMAC-SHA-256 of the nonce, the status, the Proxy-Authenticate value and
// the Location value, each ended by a newline but the last.
std::string service_proof(const std::string& secret, const std::string& nonce, const HEADER& answer) {
    const std::string text = nonce + "\n" + std::to_string(answer.code) + "\n" + answer.proxy_authenticate + "\n" +
                             answer.location;
    return hex_encode(hmac_sha256(secret, text));
}

bool answer_proven(const HEADER& answer, const std::string& secret, const std::string& nonce) {
    const std::string expected = service_proof(secret, nonce, answer);
    for (const HTTP_HEADER& line : answer.headers)
        if (iequals(line.name, PROOF_HEADER))
            return !expected.empty() && line.value.size() == expected.size() &&
                   CRYPTO_memcmp(line.value.data(), expected.data(), expected.size()) == 0;
    return false;
}

// A fresh nonce for one exchange over TCP; empty when none can be drawn.
std::string exchange_nonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The directory data of a Location answer: "DN;group,group".
void directory_data_take(const std::string& user, const std::string& location) {
    if (location.empty()) return;
    const size_t semicolon = location.find(';');
    std::string dn = location.substr(0, semicolon);
    std::string groups = semicolon == std::string::npos ? std::string() : location.substr(semicolon + 1);
    if (dn.size() > DIRECTORY_TEXT_MAX) dn.resize(DIRECTORY_TEXT_MAX);
    if (groups.size() > DIRECTORY_TEXT_MAX) groups.resize(DIRECTORY_TEXT_MAX);
    // The entry goes: the directory is asked afresh for this user.
    update_dn_cache(user);
}

int service_failure(CONNECTION_T* c, const char* what) {
    putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] [%s:%d] %s:%s", c->ip.c_str(), scheme_word(c),
           static_cast<int>(c->requests), SSO_SERVICE_HOST, what);
    c->auth_state = -1;
    return 500;
}

// One exchange with the service: 200 authenticated, 407 with the next
// challenge in auth_token, 500 when the handshake cannot go on. With a
// `secret` (the TCP form) the answer must prove it, or it is not used.
int validate_auth_tracking(CONNECTION_T* c, const std::string& secret) {
    const std::string* value = credentials_value(c);
    if (!value) return 500;
    // The service went away while the client was being read.
    if (!c->server || c->server->closed) return service_failure(c, "socket write failed");
    const std::string nonce = secret.empty() ? std::string() : exchange_nonce();
    if (!secret.empty() && nonce.empty()) return service_failure(c, "no nonce");
    // The address the access rules believe, never one the client made up.
    const std::string client = access_client_address(c);
    std::string text = std::string("GET http://") + SSO_SERVICE_HOST + "/authenticate HTTP/1.1\r\nHost: " +
                       SSO_SERVICE_HOST + "\r\nX-Forwarded-For: " + client + "\r\nProxy-Authorization: " +
                       *value + "\r\n" + (nonce.empty() ? "" : std::string(NONCE_HEADER) + ": " + nonce + "\r\n") +
                       "Connection: Keep-Alive\r\n\r\n";
    c->server->Flush();
    c->server->Write(text.data(), static_cast<long>(text.size()));
    c->server->Flush();
    OPENSSL_cleanse(text.data(), text.size());
    if (c->server->closed) return service_failure(c, "socket write failed");

    HeaderGetResult got = header_get(c, 1, c->timeout);
    if (got.status != HeaderGetStatus::complete) return service_failure(c, "socket read failed");
    if (log_wanted(QLOG_SECURITY | QLOG_DEBUG))
        putlog(QLOG_SECURITY | QLOG_DEBUG, "[IP:%s] auth service:\n%s", c->ip.c_str(),
               header_text_for_log(got.text).c_str());
    std::unique_ptr<HEADER> answer = http_header_parse_response(got.text);
    if (!answer) return service_failure(c, "response corrupted");
    if (!secret.empty() && !answer_proven(*answer, secret, nonce)) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "[IP:%s] %s: answer without a valid proof of the shared secret",
               c->ip.c_str(), SSO_SERVICE_HOST);
        c->auth_token.clear();
        return 500;
    }
    putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d: %s response code:%d", __func__, __LINE__, SSO_SERVICE_HOST,
           answer->code);
    if (answer->code == 200 && !answer->proxy_authenticate.empty()) {
        const std::string user = answer->proxy_authenticate;
        authenticated_as(c, user);
        putlog(QLOG_SECURITY | QLOG_DEBUG, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", c->ip.c_str(),
               scheme_word(c), log_escape(user).c_str(), log_escape(answer->location).c_str());
        directory_data_take(user, answer->location);
        return 200;
    }
    if (answer->code == 407 && answer->proxy_keep_alive != 0 && !answer->proxy_authenticate.empty()) {
        c->auth_token = answer->proxy_authenticate;
        c->auth_state = 0;
        return 407;
    }
    c->auth_token.clear();
    if (answer->code != 407)
        putlog(QLOG_SECURITY | QLOG_ERROR, "code:%d challenge: %s", answer->code,
               answer->proxy_authenticate.empty() ? "none" : "(removed)");
    return 500;
}

// Opens the service connection: its Unix socket when it listens there as
// a trusted account, else TCP when the state directory holds the shared
// secret (returned in `secret`). False when neither serves (logged).
bool service_open(CONNECTION_T* c, std::string& secret) {
    switch (service_socket_connect(c)) {
        case SocketLink::trusted: return true;
        case SocketLink::refused: return false;
        case SocketLink::absent: break;
    }
    secret = service_secret();
    if (secret.empty() || !net_dns(SSO_SERVICE_HOST)) {
        putlog(QLOG_SECURITY | QLOG_WARNING, "%s attempt alternative authentication to %s", "CAN NOT",
               SSO_SERVICE_HOST);
        return false;
    }
    putlog(QLOG_SECURITY | QLOG_DEBUG, "%s attempt alternative authentication to %s", "WILL", SSO_SERVICE_HOST);
    return make_new_httpauth_socket(c);
}

// The service leg of the handshake, on one service connection that takes
// the place of the connection's server socket meanwhile.
int service_handshake(CONNECTION_T* c, ClientLeg& leg) {
    std::unique_ptr<Socket> aside = std::move(c->server);
    std::string secret;
    int result = 407;
    if (service_open(c, secret)) {
        while (result == 407) {
            result = validate_auth_tracking(c, secret);
            if (result != 407) break;
            if (send_auth_request_to_client(leg) == -1) break;
        }
        if (c->server) c->server->Flush();
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    c->server = std::move(aside);
    return result == 200 ? 200 : 407;
}

}  // namespace

// ---- start-up ----

std::optional<std::string> gethost_name() {
    char name[HOSTNAME_MAX] = "";
    if (gethostname(name, sizeof name - 1) != 0) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "gethostname: [%d:%s]", errno,
               strerror(errno));
        return std::nullopt;
    }
    putlog(QLOG_SECURITY, "GSS setup: hostname: %s", name);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, nullptr, &found);
    if (rc != 0 || !found) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "hostname: %s getaddrinfo:%d:%s", name, rc,
               gai_strerror(rc));
        return std::nullopt;
    }
    const int named = getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, 0);
    freeaddrinfo(found);
    if (named != 0) {
        putlog(QLOG_SECURITY | QLOG_ERROR, "error while resolving ip address with getnameinfo: %s\n",
               gai_strerror(named));
        return std::nullopt;
    }
    return std::string(name);
}

int setup_gss_service_name() {
    service_principal = krbSrvPrinc;
    putlog(QLOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", service_principal.c_str());
    if (strcasecmp(service_principal.c_str(), "GSS_C_NO_NAME") != 0) {
        putlog(QLOG_SECURITY | QLOG_DEBUG, "%s:%d service principal name demanded: %s", __func__, __LINE__,
               service_principal.c_str());
        gss_buffer_desc text{service_principal.size(), service_principal.data()};
        OM_uint32 minor = 0;
        OM_uint32 major = gss_import_name(&minor, &text, GSS_C_NT_USER_NAME, &server_name);
        putlog(QLOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s",
               service_principal.c_str());
        if (check_gss_err(major, minor, "gss_import_name()", __LINE__)) return -1;
    } else {
        std::optional<std::string> host = gethost_name();
        if (!host) {
            putlog(QLOG_SECURITY | QLOG_ERROR,
                   "Local hostname could not be determined. Please specify the service principal\n");
            return -1;
        }
        putlog(QLOG_SECURITY, "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
               ("HTTP@" + *host).c_str());
        // No name: credentials for any key of the keytab.
        putlog(QLOG_SECURITY, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
    }
    if (!Acquire_Server_Credentials()) return -1;
    kerberos_ready = true;
    return 0;
}

bool kerberos_is_ready() { return kerberos_ready; }

// ---- the handshake ----

int ntlm_communicate(CONNECTION_T* c, Filebuf* body) {
    ClientLeg leg{c, body};
    c->auth_state = 0;
    if (kerberos_ready)
        try_kerberos_authentication(c, leg);
    else
        putlog(QLOG_SECURITY | QLOG_WARNING, "[IP:%s] kerberos: not setup", c->ip.c_str());
    if (c->auth_state == 2) {
        putlog(QLOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", c->ip.c_str(), scheme_word(c),
               static_cast<int>(c->requests), log_escape(c->auth_user).c_str());
        return 200;
    }
    // A client that gave up during the Kerberos exchanges is not asked again.
    if (leg.client_gone) return 407;
    return service_handshake(c, leg) == 200 ? 200 : 407;
}

bool sso_credentials_same(const CONNECTION_T* c, const std::string& credentials) {
    if (c->auth_state != 2 || c->auth_credentials.empty()) return false;
    const std::string digest = credentials_digest(credentials);
    return digest.size() == c->auth_credentials.size() &&
           CRYPTO_memcmp(digest.data(), c->auth_credentials.data(), digest.size()) == 0;
}

void sso_service_trust_set(SsoServiceTrust trust) {
    std::unique_lock hold(service_lock);
    service_trust = std::move(trust);
}

bool sso_service_address_allowed(const std::string& address) {
    std::optional<IpAddress> parsed = ip_parse(address);
    if (!parsed) return false;
    const IpAddress a = ip_unmapped(*parsed);
    if (a.v6() ? a == *ip_parse("::1") : a.bytes[0] == 127) return true;
    std::shared_lock hold(service_lock);
    return !service_trust.addresses.empty() && service_trust.addresses.has(address);
}

bool sso_service_peer_trusted(uid_t uid) {
    if (uid == 0) return true;
    std::shared_lock hold(service_lock);
    return service_trust.account && *service_trust.account == uid;
}
