// SSL inspection: the proxy's own certificate authority, the host
// certificates it mints and caches, the inspection rules, and the two
// handshakes that turn a CONNECT into a decrypted client connection whose
// requests run through the whole pipeline, with the origin's certificate
// verified on the other side.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;

// What the inspection rule says for one connection; all false or 0 when
// no rule applies.
struct SSL_VERIFICATION_T {
    bool found = false;
    bool decrypt = false;
    bool block_no_certificate = false;
    bool block_name_mismatch = false;
    int64_t max_error = 0;
};

// Validity bits: inspection works only when all six are set.
enum : unsigned {
    SSLV_ROOT_KEY = 0x01,
    SSLV_ROOT_CERT = 0x02,
    SSLV_CA_DIR = 0x04,
    SSLV_BUNDLE = 0x08,
    SSLV_STORE = 0x10,
    SSLV_ENABLED = 0x20,
    SSLV_ALL = 0x3f,
};

// Results of ServerEncrypt.
enum ServerTlsResult { STLS_FAILED = 0, STLS_REFUSED = 1, STLS_PROBLEM = 2, STLS_VERIFIED = 3 };

struct HttpsScanRule : rules::Rule {
    bool decrypt = false;
    bool block_no_certificate = true;
    int64_t max_error = 0;
    bool block_name_mismatch = true;
};

// Memory cache of minted host certificates: one server context per host,
// most recently added first; past capacity the oldest addition goes,
// however recently it was used (look-ups do not reorder).
class CertPool {
public:
    explicit CertPool(size_t capacity) : capacity_(capacity) {}
    ~CertPool();
    CertPool(const CertPool&) = delete;
    CertPool& operator=(const CertPool&) = delete;
    // A new reference to the host's context, or nullptr.
    SSL_CTX* Find(const std::string& host);
    // Takes over one reference to ctx, replacing the host's entry.
    void Add(const std::string& host, SSL_CTX* ctx);
    void Clean();
    size_t Size();

private:
    struct Entry {
        time_t added;
        SSL_CTX* ctx;
        std::string host;
    };
    void RemoveLocked(const std::string& host);
    std::shared_mutex mutex_;
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    size_t capacity_;
};

// The minted host certificates on disk, one file per host under
// <certs>/<host's directory>/<host>: bounded like the memory pool, the
// oldest file going first. Only files the proxy writes there are counted
// and removed (regular files of its own user, named after a valid host and
// lying in that host's directory); links are never followed.
class CertStore {
public:
    explicit CertStore(size_t capacity) : capacity_(capacity) {}
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;
    // Learns what `certs_dir` holds, then trims it to the capacity.
    void Open(const std::string& certs_dir);
    // A new bound (at least 1), applied at once.
    void SetCapacity(size_t capacity);
    // Writes the host's file, replacing an earlier one, then trims; false with
    // errno telling why it could not.
    bool Save(const std::string& host, std::string_view data);
    size_t Size();

private:
    using Age = std::pair<time_t, long>;  // modification time, seconds and nanoseconds
    void RecordLocked(const std::string& dir, const std::string& name, Age age);
    void TrimLocked();
    std::mutex mutex_;
    std::string root_;
    std::multimap<Age, std::pair<std::string, std::string>> by_age_;  // (directory, file)
    std::unordered_map<std::string, std::multimap<Age, std::pair<std::string, std::string>>::iterator> index_;
    size_t capacity_;
};

class SSLcertSection : public Section {
public:
    SSLcertSection();
    ~SSLcertSection() override;
    void update() override;

    // The first enabled rule whose profiles match; returns its `decrypt`.
    bool check(CONNECTION_T* connection, SSL_VERIFICATION_T& verification);
    unsigned get_is_valid() const;
    // A server context holding a certificate for `host` (a new reference),
    // minted on first use; nullptr when inspection is not possible.
    SSL_CTX* get_domain_ctx(const std::string& host);
    // The shared client context towards origins (a new reference).
    SSL_CTX* origin_ctx();

private:
    struct Impl;
    Impl* impl;
};
extern SSLcertSection* sslcert_section;

bool deep_scan_check(CONNECTION_T* connection, SSL_VERIFICATION_T& verification);
// Answers the CONNECT and runs the TLS handshake with the client under a
// minted certificate. 0 on success, non-zero on failure (the client is
// closed after the request).
int ClientEncrypt(CONNECTION_T* connection);
// A page refusing a CONNECT that inspection would open is shown inside the
// tunnel, where a browser displays it: the handshake is made and the
// client's first request read, for the page to answer; the connection
// closes afterwards. Any other request is left as it is.
void ssl_tunnel_for_page(CONNECTION_T* connection);
// TLS towards the origin on the connected server socket, judged by the rule.
ServerTlsResult ServerEncrypt(CONNECTION_T* connection, const SSL_VERIFICATION_T& verification);

// ---- pure helpers ----

// A host that may name a certificate and a file: a DNS name of LDH labels
// (at most 253 characters, labels 1 to 63) or an IPv4 literal. One final
// dot is allowed. Case is not changed.
bool ssl_host_valid(std::string_view host);
bool ssl_host_is_ip(std::string_view host);
// One certificate name against a host, label by label from the end; a
// pattern label starting with '*' matches any host label. Case-insensitive.
bool ssl_tld_match(std::string_view pattern, std::string_view host);
// The certificate names the host (subjectAltName DNS or IP entries, else
// the subject's common name).
bool check_cert_dns(X509* cert, const std::string& host);
const char* ssl_strerror(long code);
// Name of an OpenSSL verification result to its number; 0 when unknown.
int64_t ssl_error_number(std::string_view name);
// Directory under which a minted host certificate is stored: the host's
// registered domain, or a fixed name for addresses and bare names.
std::string ssl_host_directory(const std::string& host);

// Path of the root certificate that clients install.
std::string ca_certificate_path();
// Path of the installation's key file (see installation_key_derive).
std::string installation_key_path();

// The configuration's protected form of a secret (passphrases): AES-256-GCM
// under a key kept in the installation directory, created on first use.
std::optional<std::string> config_secret_encrypt(const std::string& clear);
std::optional<std::string> config_secret_decrypt(const std::string& stored);
// A 32-byte key for one purpose, HMAC-SHA-256 of the purpose's name under
// the installation's key (the same file, created on first use), so that no
// two uses share key material. Nothing when the key file is unusable.
std::optional<std::string> installation_key_derive(std::string_view purpose);
// Reads a secret on standard input and prints its protected form. Exit status.
int encrypt_password_command();
