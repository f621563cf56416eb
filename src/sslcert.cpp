// SSL inspection. The root certificate authority lives in <install>/CA with
// its key encrypted under the configured passphrase; host certificates are
// minted on first use (one key generation per host, serialised per host),
// kept in a bounded memory pool and on disk under CA/certs/<domain>/<host>,
// and served from a per-host server context. Towards origins one shared
// client context verifies against the trusted bundle and resumes sessions.
#include "sslcert.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libpsl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "connection.h"
#include "general.h"
#include "exchange.h"
#include "globals.h"
#include "header_get.h"
#include "ipaddr.h"
#include "http_header.h"
#include "latch.h"
#include "log.h"
#include "misc.h"
#include "offload.h"
#include "reply.h"
#include "rules.h"
#include "socket.h"
#include "ssl.h"

// Set to the section object by its constructor and cleared by its destructor. While it is null,
// deep_scan_check, ClientEncrypt and ServerEncrypt inspect nothing.
SSLcertSection* sslcert_section = nullptr;

namespace {

// File names of the root pair inside the CA directory. The key file holds PEM encrypted under the
// passphrase in force; the certificate file holds plain PEM.
constexpr const char* ROOT_KEY_FILE = "ROOT_PrivateKeyFile.pem";
constexpr const char* ROOT_CERT_FILE = "ROOT_X509File.cer";
// The trusted bundle lives in the CA directory. SYSTEM_BUNDLE seeds it when it is absent, and
// origin_ctx reads the system file directly when the installation has no bundle.
constexpr const char* BUNDLE_FILE = "trusted-ca-certificates.crt";
constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
// Cipher list for the per-host server contexts and the origin client context: the library's
// default list without suites that lack authentication or encryption.
constexpr const char* CIPHERS = "DEFAULT:!aNULL:!eNULL";
// Number of server contexts kept in memory. Find does not reorder entries, so the 1001st distinct
// host evicts the one added earliest, whether or not it was used since.
constexpr size_t POOL_CAPACITY = 1000;
// Host files kept on disk unless the section says otherwise.
constexpr size_t STORE_CAPACITY = 10000;
// Number of resumable origin sessions kept. When the limit is reached, the whole cache is emptied
// rather than one entry.
constexpr size_t SESSION_CAPACITY = 4096;
// Apple platforms refuse server certificates valid for longer than this,
// whoever issued them.
constexpr long LEAF_DAYS = 397;
// The root is valid for 3650 days, about ten years, from its creation.
constexpr long ROOT_DAYS = 3650;
// Every minted certificate's notBefore lies this many seconds (about 2.8 hours) in the past, so a
// client whose clock is somewhat behind still accepts it.
constexpr long BACKDATE_SECONDS = 10000;
// A stored host certificate this close to its end is minted again.
constexpr long RENEW_MARGIN_SECONDS = 86400;

// Subsection and global field positions.
enum { SS_HTTPS_SCAN = 0, SS_SERVER_CONFIG = 1 };
// Positions in the section's globals vector. update checks the vector's size before reading each
// one, so a shorter vector leaves inspection off, RSA off and the store at its default.
enum { G_ENABLED = 0, G_RSA_HOST_KEYS = 1, G_STORED_CERTIFICATES = 2 };
// Field positions of an https-scan item. HS_DECRYPT starts at 3, and HS_COUNT, one past the last
// field, is the field count passed to rule_head.
enum { HS_DECRYPT = 3, HS_BLOCK_NO_CERT, HS_MAX_ERROR, HS_BLOCK_MISMATCH, HS_COUNT };
// Field positions of a server-config item. update skips any item with no more than SC_PASSPHRASE
// fields.
enum { SC_ENABLED = 0, SC_COMMENT, SC_PROXY_HOST, SC_PASSPHRASE };

// Lets unique_ptr release an OpenSSL object through the library's own free function. Each alias
// below pairs a type with its matching function.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Turns a borrowed pointer into an owning one by taking an extra reference. Null stays null, so a
// snapshot taken while no root is loaded simply holds nulls.
KeyPtr key_ref(EVP_PKEY* key) {
    if (key) EVP_PKEY_up_ref(key);
    return KeyPtr(key);
}
CertPtr cert_ref(X509* cert) {
    if (cert) X509_up_ref(cert);
    return CertPtr(cert);
}

// A clear text that is wiped when it goes.
struct Secret {
    // The clear bytes, wiped with OPENSSL_cleanse before every clear and at destruction.
    std::string text;
    Secret() = default;
    explicit Secret(std::string t) : text(std::move(t)) {}
    // Declaring the copy operations and the destructor means no move operations are generated. So
    // std::move of a Secret makes a copy, and the source wipes its own bytes when it dies.
    Secret(const Secret&) = default;
    Secret& operator=(const Secret& o) {
        if (this != &o) {
            // The old text is wiped before assignment, because the assignment may reuse or release
            // its buffer.
            wipe();
            text = o.text;
        }
        return *this;
    }
    ~Secret() { wipe(); }
    void wipe() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    }
};

// lstat does not follow links, so a symbolic link to a regular file counts as not regular. Root
// files, the bundle and host files are therefore read only when they are plain files.
bool regular_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the directory was made or already exists as a real directory. An existing file, or a
// link to a directory, at the path fails.
bool make_directory(const std::string& path) {
    // The mode is meant whatever the process's umask.
    if (mkdir(path.c_str(), 0770) == 0) {
        chmod(path.c_str(), 0770);
        return true;
    }
    if (errno == EEXIST) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            putlog(QLOG_DEBUG | QLOG_SECURITY, "%s exists", path.c_str());
            return true;
        }
    }
    // errno is saved across putlog and restored, so the caller of CertStore::Save can report the
    // mkdir failure with strerror.
    const int err = errno;
    putlog(QLOG_ERROR | QLOG_SECURITY, "[system: %s mkdir:%s], failed to create directory %s", "setup_cert_dir",
           strerror(err), path.c_str());
    errno = err;
    return false;
}

// Returns the bytes written so far to a memory BIO, or an empty string when there are none.
// key_pem and cert_pem also return empty on failure.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Returns the private key as PEM encrypted with AES-256-CBC under the passphrase bytes. An empty
// result means failure, and callers test for it before writing.
std::string key_pem(EVP_PKEY* key, const Secret& pass) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                         reinterpret_cast<const unsigned char*>(pass.text.data()),
                                         static_cast<int>(pass.text.size()), nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

// Returns a certificate as plain PEM, or an empty string on failure.
std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bio_text(bio.get());
}

// The key and then the certificate from PEM text; either may be absent.
void read_pem_pair(std::string_view text, const Secret& pass, KeyPtr* key, CertPtr* cert) {
    // The BIO reads the caller's text in place, so `text` must outlive it.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return;
    // The key is read first, with the passphrase passed as the library's user data; with no
    // callback, that string is used as the password. If a key is wanted and cannot be read,
    // reading stops and the certificate is left unset.
    if (key) {
        key->reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(pass.text.c_str())));
        if (!*key) {
            ERR_clear_error();
            return;
        }
    }
    // The certificate is read from where the key ended, so a host file must hold the key before
    // the certificate, the order mint_host writes.
    if (cert) cert->reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Failed reads leave entries in the thread's error queue. Clearing them keeps later
    // ssl_error_queue_text output about later failures.
    ERR_clear_error();
}

// Builds one extension from its configuration text, such as "critical,CA:TRUE", and appends it to
// the certificate. Failures are logged and give false.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are set in the context because "hash" for the subject key identifier and
    // "keyid,issuer:always" for the authority key identifier are computed from them.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: %s", "Error creating X509 extension object");
        ERR_clear_error();
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: %s", "Error adding X509 extension to certificate");
    return ok;
}

// A random positive serial number of at most 159 bits.
bool set_random_serial(X509* cert) {
    // BN_RAND_TOP_ANY allows a zero top bit, so the value may have fewer than 159 bits. Only zero
    // is drawn again, because a serial must be positive.
    BnPtr bn(BN_new());
    if (!bn) return false;
    do {
        if (BN_rand(bn.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    } while (BN_is_zero(bn.get()));
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Adds each (field, value) pair as an ASCII entry at the end of the name. The first failure
// returns false and leaves the name partly built.
bool set_name(X509_NAME* name, const std::vector<std::pair<const char*, const char*>>& parts) {
    for (const auto& [field, value] : parts)
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                       -1, 0) != 1)
            return false;
    return true;
}

// notBefore is set to now minus BACKDATE_SECONDS and notAfter to now plus `days`. A host
// certificate minted at time T is therefore valid from T−10000 s to T+397 days.
bool set_validity(X509* cert, long days) {
    return X509_gmtime_adj(X509_getm_notBefore(cert), -BACKDATE_SECONDS) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, nullptr) != nullptr;
}

// Generates a 2048-bit RSA key, or null on failure.
KeyPtr make_root_key() { return KeyPtr(EVP_RSA_gen(2048)); }

// Builds a self-signed CA certificate and returns null on any failure. make_root then drains the
// library's error queue to log the cause.
CertPtr make_root_certificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    // Version 2 means X.509 v3, because the field counts from zero; v3 is needed for extensions.
    // The issuer name is copied from the subject after the subject is filled.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
        !set_validity(cert.get(), ROOT_DAYS) ||
        !set_name(X509_get_subject_name(cert.get()),
                  {{"C", "ZZ"}, {"O", "Quillrook"}, {"CN", "Quillrook Inspection CA"}}) ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    X509* c = cert.get();
    if (!add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(c, c, NID_subject_key_identifier, "hash") ||
        !add_extension(c, c, NID_netscape_cert_type, "sslCA") ||
        !add_extension(c, c, NID_netscape_comment, "Quillrook inspection certificate authority"))
        return nullptr;
    // Signs with SHA-256 using the root's own key.
    if (X509_sign(c, key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Generates RSA 2048 when the section asks for RSA host keys, otherwise an elliptic-curve key on
// P-256.
KeyPtr make_host_key(bool rsa) { return KeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")); }

// Builds a leaf certificate for `host`, signed by the root. The subject is the same for every
// host, so only the subjectAltName names the host the client asked for.
CertPtr make_host_certificate(const std::string& host, EVP_PKEY* key, X509* root, EVP_PKEY* root_key) {
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
        !set_validity(cert.get(), LEAF_DAYS) ||
        !set_name(X509_get_subject_name(cert.get()),
                  {{"C", "ZZ"}, {"O", "Quillrook"}, {"OU", "Inspected connection"}, {"CN", "Quillrook"}}) ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(root)) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: %s", "Error creating X509 object");
        return nullptr;
    }
    // keyEncipherment is added only for RSA keys. An EC key gets digitalSignature alone.
    const bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
    const std::string san = ssl_host_is_ip(host) ? "IP:" + std::string(host_unbracket(host)) : "DNS:" + host;
    X509* c = cert.get();
    // The root is passed as issuer, so the authority key identifier carries the root's key id and
    // issuer.
    if (!add_extension(c, root, NID_basic_constraints, "CA:FALSE") ||
        !add_extension(c, root, NID_netscape_comment, "Minted by the Quillrook inspecting proxy") ||
        !add_extension(c, root, NID_subject_key_identifier, "hash") ||
        !add_extension(c, root, NID_authority_key_identifier, "keyid,issuer:always") ||
        !add_extension(c, root, NID_key_usage,
                       rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature") ||
        !add_extension(c, root, NID_ext_key_usage, "serverAuth") ||
        !add_extension(c, root, NID_netscape_cert_type, "server") ||
        !add_extension(c, root, NID_subject_alt_name, san.c_str()))
        return nullptr;
    // Signs with SHA-256 under the root key. On failure the caller drains the error queue for the
    // text.
    if (X509_sign(c, root_key, EVP_sha256()) <= 0) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: %s", "Error signing certificate");
        return nullptr;
    }
    return cert;
}

// Applied to both the per-host server contexts and the origin client context: TLS 1.2 at least,
// SSL_OP_ALL workarounds, no renegotiation and no compression. A cipher-list failure is only
// logged, and the context keeps its previous list.
void apply_tls_floor(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, CIPHERS) != 1)
        putlog(QLOG_ERROR | QLOG_NETWORK, "ssl: Error setting cipher list (no valid ciphers)");
}

// Returns a context holding its own references to the key and certificate, or null. The caller
// owns the single reference released at the end.
SSL_CTX* make_server_ctx(EVP_PKEY* key, X509* cert, const std::string& host) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return nullptr;
    apply_tls_floor(ctx.get());
    // The session id context is the string's nine bytes without its terminating NUL, hence sizeof
    // minus one.
    static const unsigned char sid[] = "quillrook";
    SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);
    // One ticket lets a client resume; each further one costs a session
    // copy and its encoding on every handshake.
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    // SSL_CTX_check_private_key catches a host file whose key and certificate come from different
    // pairs. The library's error text is drained into the log line.
    if (SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        std::string text = ssl_error_queue_text();
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: Private key is invalid for: %s [%s]", host.c_str(), text.c_str());
        return nullptr;
    }
    return ctx.release();
}

// A stored certificate is reused only while three things hold: the root in force verifies its
// signature, its notAfter lies more than a day ahead, and its notBefore has passed. For example,
// one expiring in 12 hours fails the second test, and one signed by an earlier root fails the
// first; both are minted again.
bool certificate_current(X509* cert, EVP_PKEY* root_key) {
    time_t soon = time(nullptr) + RENEW_MARGIN_SECONDS;
    return X509_verify(cert, root_key) == 1 && X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

// ---- sessions towards origins ----

int session_key_index = -1;

// Free callback for the ex_data slot. It deletes the host:port string that ServerEncrypt attaches
// to each origin SSL when that SSL is freed.
void free_session_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Resumable sessions to origins, keyed by "host:port" and shared by all threads under one mutex.
// The map holds one reference per session.
class SessionCache {
public:
    // Returns a new reference the caller must free, or null. The entry stays, so several
    // connections can resume from the same session.
    SSL_SESSION* Take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return nullptr;
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }
    // Takes over the caller's reference. At SESSION_CAPACITY the map is emptied before the insert,
    // so the 4097th new key starts a map of one entry. A second session for an existing key frees
    // the old one.
    void Put(const std::string& key, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= SESSION_CAPACITY) Clear();
        auto [it, inserted] = sessions_.emplace(key, session);
        if (!inserted) {
            SSL_SESSION_free(it->second);
            it->second = session;
        }
    }
    // Called with mutex_ already held (from Put) or from the destructor.
    void Clear() {
        for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
        sessions_.clear();
    }
    ~SessionCache() { Clear(); }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

// One process-wide cache; its destructor frees the sessions left at exit.
SessionCache origin_sessions;

// New-session callback of the origin context. Returning 0 leaves the reference with the library;
// that happens for an SSL with no key attached or a session that is not resumable.
int remember_session(SSL* ssl, SSL_SESSION* session) {
    auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, session_key_index));
    if (!key || !SSL_SESSION_is_resumable(session)) return 0;
    origin_sessions.Put(*key, session);
    return 1;  // the cache keeps the reference
}

// The origin context sets SSL_VERIFY_NONE, so this callback only logs each failing certificate.
// Returning ok unchanged does not stop the handshake.
int verify_callback(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    // The names stay empty strings when the store has no current certificate.
    char issuer[256] = "", subject[256] = "";
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert) {
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    int err = X509_STORE_CTX_get_error(store);
    putlog(QLOG_ERROR | QLOG_SECURITY,
           "ssl: Error with certificate at depth: %d issuer: %s subject: %s err: %i [%s]",
           X509_STORE_CTX_get_error_depth(store), issuer, subject, err, X509_verify_cert_error_string(err));
    return ok;
}

// The error map.
const std::map<std::string, int, std::less<>>& error_map() {
    // The configuration spells max_error by the library's constant name, and this map gives each
    // name its number. The static local is built once, thread-safely, on first use. std::less<>
    // lets a string_view be looked up without building a string.
    static const std::map<std::string, int, std::less<>> map = {
        {"X509_V_OK", 0},
        {"X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT", 2},
        {"X509_V_ERR_UNABLE_TO_GET_CRL", 3},
        {"X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE", 4},
        {"X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE", 5},
        {"X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY", 6},
        {"X509_V_ERR_CERT_SIGNATURE_FAILURE", 7},
        {"X509_V_ERR_CRL_SIGNATURE_FAILURE", 8},
        {"X509_V_ERR_CERT_NOT_YET_VALID", 9},
        {"X509_V_ERR_CERT_HAS_EXPIRED", 10},
        {"X509_V_ERR_CRL_NOT_YET_VALID", 11},
        {"X509_V_ERR_CRL_HAS_EXPIRED", 12},
        {"X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD", 13},
        {"X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD", 14},
        {"X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD", 15},
        {"X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD", 16},
        {"X509_V_ERR_OUT_OF_MEM", 17},
        {"X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT", 18},
        {"X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN", 19},
        {"X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY", 20},
        {"X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE", 21},
        {"X509_V_ERR_CERT_CHAIN_TOO_LONG", 22},
        {"X509_V_ERR_CERT_REVOKED", 23},
        {"X509_V_ERR_INVALID_CA", 24},
        {"X509_V_ERR_PATH_LENGTH_EXCEEDED", 25},
        {"X509_V_ERR_INVALID_PURPOSE", 26},
        {"X509_V_ERR_CERT_UNTRUSTED", 27},
        {"X509_V_ERR_CERT_REJECTED", 28},
        {"X509_V_ERR_SUBJECT_ISSUER_MISMATCH", 29},
        {"X509_V_ERR_AKID_SKID_MISMATCH", 30},
        {"X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH", 31},
        {"X509_V_ERR_KEYUSAGE_NO_CERTSIGN", 32},
        {"X509_V_ERR_APPLICATION_VERIFICATION", 50},
    };
    return map;
}

// Checks one DNS label: 1 to 63 letters, digits or hyphens, not starting or ending with a hyphen.
// For example, "a_b" and "-x" fail.
bool ldh_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
    return true;
}

// Returns a lower-case copy. CONNECT hosts are lowered before they key the pool, the session cache
// and the host file names.
std::string lower(std::string_view s) {
    std::string out(s);
    string_tolower(out);
    return out;
}

std::string install_path(const char* name) { return install_dir() + "/" + name; }

}  // namespace

// ---- memory pool of minted certificates ----

CertPool::~CertPool() { Clean(); }

// Returns a new reference the caller must free, or null. A hit does not move the entry, so
// eviction in Add follows insertion order, not use. The shared lock lets lookups run in parallel.
SSL_CTX* CertPool::Find(const std::string& host) {
    std::shared_lock lock(mutex_);
    auto it = index_.find(host);
    if (it == index_.end()) return nullptr;
    SSL_CTX_up_ref(it->second->ctx);
    putlog(QLOG_DEBUG | QLOG_SECURITY, "certpool cache hit: %s", host.c_str());
    return it->second->ctx;
}

// Takes over the caller's reference. Any existing entry for the host is freed first, so a host
// never has two entries. The new entry goes to the front, and past capacity the back entry is
// freed; with capacity 1000, the 1001st host removes the first one added.
void CertPool::Add(const std::string& host, SSL_CTX* ctx) {
    size_t size;
    {
        std::unique_lock lock(mutex_);
        RemoveLocked(host);
        entries_.push_front(Entry{time(nullptr), ctx, host});
        index_[host] = entries_.begin();
        if (entries_.size() > capacity_) RemoveLocked(entries_.back().host);
        size = entries_.size();
    }
    // The size is logged after the lock is released.
    putlog(QLOG_ADVICE, "CertPool: size:%d", static_cast<int>(size));
}

// Drops only the pool's references. A context still referenced by a connection lives on until that
// reference is freed.
void CertPool::Clean() {
    std::unique_lock lock(mutex_);
    for (Entry& e : entries_) SSL_CTX_free(e.ctx);
    entries_.clear();
    index_.clear();
}

size_t CertPool::Size() {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

// The caller holds the exclusive lock. An unknown host leaves everything unchanged.
void CertPool::RemoveLocked(const std::string& host) {
    auto it = index_.find(host);
    if (it == index_.end()) return;
    SSL_CTX_free(it->second->ctx);
    entries_.erase(it->second);
    index_.erase(it);
}

// ---- minted certificates on disk ----

namespace {

// A directory opened without following a link in its last component.
struct DirFd {
    // Negative when the open fails, for example when the last component is a link or not a
    // directory. Every user tests it before use.
    int fd;
    DirFd(int at, const std::string& name)
        : fd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DirFd() {
        if (fd >= 0) close(fd);
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
};

// The entries of an open directory but "." and "..".
std::vector<std::string> directory_names(const DirFd& dir) {
    // Returns an empty list when the directory cannot be listed.
    std::vector<std::string> names;
    // closedir closes the descriptor it reads: it gets its own.
    const int own = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If fdopendir fails, the duplicate descriptor is closed here. On success closedir closes it,
    // while dir.fd stays open for the caller.
    DIR* listing = own >= 0 ? fdopendir(own) : nullptr;
    if (!listing) {
        if (own >= 0) close(own);
        return names;
    }
    while (const dirent* e = readdir(listing)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(listing);
    return names;
}

// A file the proxy wrote: regular, its own user's, named after a host and
// lying in that host's directory.
bool own_host_file(const DirFd& dir, const std::string& dir_name, const std::string& name, struct stat& st) {
    // Every condition must hold. A file copied into the wrong domain directory, a link, or a file
    // owned by another user is neither counted nor removed.
    return ssl_host_valid(name) && ssl_host_directory(name) == dir_name &&
           fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == geteuid();
}

}  // namespace

// Rebuilds the index from disk: each host file two levels under certs_dir is recorded with its
// modification time, then the oldest files beyond capacity are removed. root_ is kept even when
// the directory cannot be opened.
void CertStore::Open(const std::string& certs_dir) {
    std::lock_guard lock(mutex_);
    root_ = certs_dir;
    // Clearing first makes a second Open replace what was known rather than add to it.
    by_age_.clear();
    index_.clear();
    DirFd root(AT_FDCWD, root_);
    if (root.fd < 0) return;
    for (const std::string& dir : directory_names(root)) {
        DirFd sub(root.fd, dir);  // a link is not opened
        if (sub.fd < 0) continue;
        for (const std::string& name : directory_names(sub)) {
            struct stat st;
            if (own_host_file(sub, dir, name, st)) RecordLocked(dir, name, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
        }
    }
    putlog(QLOG_DEBUG | QLOG_SECURITY, "ssl: %d stored host certificates in %s", static_cast<int>(by_age_.size()),
           root_.c_str());
    TrimLocked();
}

// A capacity of zero becomes one. Before Open, root_ is empty and nothing is trimmed; Open then
// trims to the capacity set here.
void CertStore::SetCapacity(size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = std::max<size_t>(capacity, 1);
    if (!root_.empty()) TrimLocked();
}

// Writes one host's file, creating its domain directory, records the file as the newest and trims.
// Returns false with errno set for the caller's message, or ENOENT when the store was never
// opened.
bool CertStore::Save(const std::string& host, std::string_view data) {
    const std::string dir = ssl_host_directory(host);
    std::lock_guard lock(mutex_);
    if (root_.empty()) {
        errno = ENOENT;
        return false;
    }
    if (!make_directory(root_ + "/" + dir)) return false;
    const std::string path = root_ + "/" + dir + "/" + host;
    putlog(QLOG_DEBUG | QLOG_SECURITY, "ssl: disk caching certificate %s", path.c_str());
    // Written with mode 0600, since the file holds the host's key.
    if (!write_file_replacing(path, data, 0600)) return false;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: if the newest recorded age is {1000, 5} and the clock reads {999, 0}, the new file
    // is recorded as {1001, 0}.
    Age age{now.tv_sec, now.tv_nsec};
    // The newest file stays the newest even when the clock or a stored
    // file's time says otherwise.
    if (!by_age_.empty() && age <= by_age_.rbegin()->first) age = {by_age_.rbegin()->first.first + 1, 0};
    RecordLocked(dir, host, age);
    TrimLocked();
    return true;
}

size_t CertStore::Size() {
    std::lock_guard lock(mutex_);
    return by_age_.size();
}

// The caller holds the lock. index_ maps "dir/name" to its by_age_ position, so a file saved again
// loses its old age entry instead of being counted twice.
void CertStore::RecordLocked(const std::string& dir, const std::string& name, Age age) {
    const std::string key = dir + "/" + name;
    if (auto it = index_.find(key); it != index_.end()) by_age_.erase(it->second);
    index_[key] = by_age_.emplace(age, std::make_pair(dir, name));
}

// The caller holds the lock. Removes the oldest records until the count fits; with capacity 10000
// and 10003 records, the three oldest go.
void CertStore::TrimLocked() {
    if (by_age_.size() <= capacity_) return;
    DirFd root(AT_FDCWD, root_);
    while (by_age_.size() > capacity_) {
        // The pair is copied out because the erase below destroys the element.
        const auto [dir, name] = by_age_.begin()->second;
        // The record is dropped even when the file cannot be removed, so a file that is gone or
        // foreign does not stall the loop.
        index_.erase(dir + "/" + name);
        by_age_.erase(by_age_.begin());
        DirFd sub(root.fd, dir);
        struct stat st;
        // A file that is no longer the proxy's own regular file is left on disk.
        if (root.fd < 0 || sub.fd < 0 || !own_host_file(sub, dir, name, st)) continue;
        if (unlinkat(sub.fd, name.c_str(), 0) == 0)
            putlog(QLOG_DEBUG | QLOG_SECURITY, "ssl: removed stored certificate %s/%s/%s", root_.c_str(), dir.c_str(),
                   name.c_str());
        // The host's directory goes with its last file.
        unlinkat(root.fd, dir.c_str(), AT_REMOVEDIR);
    }
}

// ---- pure helpers ----

bool ssl_host_is_ip(std::string_view host) { return ip_parse(host).has_value(); }

bool ssl_host_valid(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    if (ssl_host_is_ip(host)) return true;
    // Each pass checks the label before the next dot. When no dot is left, the last label was the
    // whole remainder.
    while (true) {
        size_t dot = host.find('.');
        if (!ldh_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

bool ssl_tld_match(std::string_view pattern, std::string_view host) {
    if (iequals(pattern, host)) return true;
    StringArray p = string_break(pattern, '.');
    StringArray h = string_break(host, '.');
    if (p.size() != h.size() || p.empty()) return false;
    // Labels are compared from the last to the first.
    for (size_t i = p.size(); i-- > 0;) {
        if (!p[i].empty() && p[i][0] == '*') continue;
        if (!iequals(p[i], h[i])) return false;
    }
    return true;
}

// True when the certificate names `host`. subjectAltName entries are checked first, DNS entries
// for a name and IP entries for an address. Only if none matches is the subject's common name
// tried, and only for a name. A null certificate gives false.
bool check_cert_dns(X509* cert, const std::string& host) {
    if (!cert) return false;
    const std::optional<IpAddress> address = ip_parse(host);
    const bool ip = address.has_value();
    // IP entries are compared as raw bytes, 16 for IPv6 and 4 for IPv4; an entry of the other
    // length never matches.
    const int address_length = address && address->v6() ? 16 : 4;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool matched = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS && !ip) {
            const ASN1_IA5STRING* s = name->d.dNSName;
            std::string_view entry(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<size_t>(ASN1_STRING_length(s)));
            matched = ssl_tld_match(entry, host);
        } else if (name->type == GEN_IPADD && ip) {
            const ASN1_OCTET_STRING* s = name->d.iPAddress;
            matched = ASN1_STRING_length(s) == address_length &&
                      memcmp(ASN1_STRING_get0_data(s), address->bytes.data(), static_cast<size_t>(address_length)) == 0;
        }
    }
    // Called with null too, for a certificate without subjectAltName.
    GENERAL_NAMES_free(names);
    if (matched) return true;
    char cn[256] = "";
    // A certificate with no readable common name fails without a log line. A common name that is
    // present is logged: as an error when it does not match, at debug level when it does.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) <= 0) return false;
    bool ok = !ip && ssl_tld_match(cn, host);
    putlog((ok ? QLOG_DEBUG : QLOG_ERROR) | QLOG_SECURITY, "%s:%d certificate common name %s %s %s", "check_cert_dns",
           __LINE__, cn, ok ? "matches" : "does not match", host.c_str());
    return ok;
}

// Gives the text for a verification code, used as the refusal reason and in the log. Codes not
// listed give "unknown".
const char* ssl_strerror(long code) {
    switch (code) {
    case 0: return "X509_V_OK: The certificate was valid.";
    case 2: return "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: Unable to find the certificate for one of the certificate authorities (CAs) in the signing hierarchy and that CA is not trusted by the local application.";
    case 4: return "X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: Unable to decrypt the signature of the certificate.";
    case 6: return "X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: The public key in the certificate could not be read.";
    case 7: return "X509_V_ERR_CERT_SIGNATURE_FAILURE: The signature of the certificate is not valid.";
    case 9: return "X509_V_ERR_CERT_NOT_YET_VALID: The certificate is not valid until a date in the future.";
    case 10: return "X509_V_ERR_CERT_HAS_EXPIRED: The certificate has expired.";
    case 13: return "X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: There is a format error in the notBefore field of the certificate.";
    case 14: return "X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: There is a format error in the notAfter field of the certificate.";
    case 18: return "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: The passed certificate is self-signed and the same certificate cannot be found in the list of trusted certificates.";
    case 19: return "X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: A self-signed certificate exists in the certificate chain. The certificate chain could be built up using the untrusted certificates, but the root CA could not be found locally.";
    case 20: return "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: The issuer certificate of a locally looked up certificate could not be found. This normally means that the list of trusted certificates is not complete.";
    case 21: return "X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: No signatures could be verified because the certificate chain contains only one certificate, it is not self-signed, and the issuer is not trusted.";
    case 23: return "X509_V_ERR_CERT_REVOKED: The certificate was revoked by the issuer.";
    case 24: return "X509_V_ERR_INVALID_CA: A CA certificate is not valid because it is not a CA or its extensions are not consistent with the intended purpose.";
    case 25: return "X509_V_ERR_PATH_LENGTH_EXCEEDED: The basicConstraints pathlength parameter was exceeded.";
    case 26: return "X509_V_ERR_INVALID_PURPOSE: The certificate that was provided cannot be used for its intended purpose.";
    case 27: return "X509_V_ERR_CERT_UNTRUSTED: The root CA is not marked as trusted for its intended purpose.";
    case 28: return "X509_V_ERR_CERT_REJECTED: The root CA is marked to reject the purpose specified.";
    case 29: return "X509_V_ERR_SUBJECT_ISSUER_MISMATCH: The issuer certificate was rejected because its subject name did not match the issuer name of the current certificate.";
    case 30: return "X509_V_ERR_AKID_SKID_MISMATCH: The issuer certificate was rejected because its subject key identifier was present and did not match the authority key identifier of the current certificate.";
    case 31: return "X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH: The issuer certificate was rejected because its issuer name and serial number was present and did not match the authority key identifier of the current certificate.";
    case 32: return "X509_V_ERR_KEYUSAGE_NO_CERTSIGN: The issuer certificate was rejected because its keyUsage extension does not permit certificate signing.";
    default: return "unknown";
    }
}

// Returns the number for a max_error name from the configuration. An unknown or empty name gives
// 0, so only a fully verified chain passes ServerEncrypt's test. For example,
// "X509_V_ERR_CERT_HAS_EXPIRED" gives 10.
int64_t ssl_error_number(std::string_view name) {
    auto it = error_map().find(name);
    return it == error_map().end() ? 0 : it->second;
}

std::string ssl_host_directory(const std::string& host) {
    if (ssl_host_is_ip(host)) return "_addresses";
    const char* domain = psl_registrable_domain(psl_builtin(), host.c_str());
    return domain ? std::string(domain) : std::string("_names");
}

// Path of the root certificate clients must trust; the root key file sits beside it.
std::string ca_certificate_path() { return install_path("CA") + "/" + ROOT_CERT_FILE; }

// Path of the key file that protects configuration secrets.
std::string installation_key_path() { return install_path("config.key"); }

// ---- the configuration's protected form of secrets ----

namespace {

// A stored secret is this prefix followed by base64 of the nonce, the ciphertext and the tag.
constexpr const char* SECRET_PREFIX = "qr1:";
// AES-256-GCM sizes: a 32-byte key, a 12-byte nonce and a 16-byte tag.
constexpr size_t SECRET_KEY_LEN = 32, SECRET_NONCE_LEN = 12, SECRET_TAG_LEN = 16;

// EVP_EncodeBlock writes four characters per three input bytes, padding the last group, and adds a
// NUL. For 5 bytes the buffer is 4×((5+2)/3)+1 = 9 and the result 8 characters.
std::string base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Only padded base64 whose length divides by four is accepted. EVP_DecodeBlock counts padding as
// zero bytes, so the '=' characters are subtracted: "QQ==" decodes to 3 bytes and 1 is kept.
std::optional<std::string> unbase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (len < 0) return std::nullopt;
    size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(len) - pad);
    return out;
}

// The installation's secret key, created (0600, never replaced) on first use.
std::optional<Secret> secret_key() {
    // The file is read with a 1024-byte limit. Contents of any length other than 32 bytes are
    // refused and wiped, and no new key replaces them.
    const std::string path = installation_key_path();
    if (auto data = read_file(path, 1024)) {
        if (data->size() == SECRET_KEY_LEN) return Secret(*data);
        OPENSSL_cleanse(data->data(), data->size());
        putlog(QLOG_ERROR | QLOG_SECURITY, "%s: not a key file", path.c_str());
        return std::nullopt;
    }
    // No key file yet, so 32 random bytes become the key.
    Secret key(std::string(SECRET_KEY_LEN, '\0'));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.text.data()), SECRET_KEY_LEN) != 1) return std::nullopt;
    // A temporary file linked into place: a concurrent creator's key wins whole.
    const std::string tmp = path + ".new" + std::to_string(getpid());
    // O_EXCL and O_NOFOLLOW refuse an existing file or link at the temporary name. The pid in the
    // name keeps two processes apart.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // errno keeps the first failure (a full disk, say) for the caller's message
    int err = 0;
    const ssize_t written = write(fd, key.text.data(), SECRET_KEY_LEN);
    // A short write counts as ENOSPC.
    if (written != static_cast<ssize_t>(SECRET_KEY_LEN)) err = written < 0 ? errno : ENOSPC;
    // fsync runs before the link, so a key file in place has its bytes on disk.
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    // link fails with EEXIST when another process placed its key first. The temporary name is
    // removed either way.
    if (!err && link(tmp.c_str(), path.c_str()) != 0) err = errno;
    unlink(tmp.c_str());
    if (!err) return key;
    // After any failure the file is read again, so a key another process linked into place is used
    // by both. Otherwise errno holds the first failure.
    auto data = read_file(path, 1024);
    if (data && data->size() == SECRET_KEY_LEN) return Secret(*data);
    errno = err;
    return std::nullopt;
}

}  // namespace

// Encrypts under the installation key with AES-256-GCM and a fresh random nonce. A 10-byte
// password gives 12+10+16 = 38 bytes, which become 52 base64 characters after the prefix. Two
// calls on the same text give different results.
std::optional<std::string> config_secret_encrypt(const std::string& clear) {
    auto key = secret_key();
    if (!key) return std::nullopt;
    // GCM's ciphertext is as long as the clear text, so the tag lands at offset 12 + clear.size().
    std::string blob(SECRET_NONCE_LEN + clear.size() + SECRET_TAG_LEN, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    if (RAND_bytes(out, SECRET_NONCE_LEN) != 1) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // For GCM the Final call writes no bytes, so the tag offset computed from clear.size() still
    // holds.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->text.data()), out) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + SECRET_NONCE_LEN, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + SECRET_NONCE_LEN + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, SECRET_TAG_LEN,
                            out + SECRET_NONCE_LEN + clear.size()) != 1)
        return std::nullopt;
    return SECRET_PREFIX + base64(out, blob.size());
}

// Reverses config_secret_encrypt by splitting nonce, ciphertext and tag by position. Returns null
// for a wrong prefix, bad base64, fewer than 28 bytes, a key that cannot be had, or a tag that
// does not match; a text made under another key fails the tag check. An empty clear text decrypts
// to an empty string.
std::optional<std::string> config_secret_decrypt(const std::string& stored) {
    if (!std::string_view(stored).starts_with(SECRET_PREFIX)) return std::nullopt;
    auto blob = unbase64(std::string_view(stored).substr(strlen(SECRET_PREFIX)));
    if (!blob || blob->size() < SECRET_NONCE_LEN + SECRET_TAG_LEN) return std::nullopt;
    auto key = secret_key();
    if (!key) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
    const size_t n = blob->size() - SECRET_NONCE_LEN - SECRET_TAG_LEN;
    std::string clear(n, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The tag is set before Final, which is where GCM checks it; a mismatch makes Final fail.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key->text.data()), in) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                                in + SECRET_NONCE_LEN, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, SECRET_TAG_LEN,
                                  const_cast<unsigned char*>(in + SECRET_NONCE_LEN + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
    if (!ok) {
        // Bytes decrypted before a failed check are wiped before being dropped.
        OPENSSL_cleanse(clear.data(), clear.size());
        return std::nullopt;
    }
    return clear;
}

// Returns a 32-byte HMAC-SHA256 of `purpose` under the installation key, so different purposes get
// unrelated keys from one file.
std::optional<std::string> installation_key_derive(std::string_view purpose) {
    auto key = secret_key();
    if (!key) return std::nullopt;
    // Sized for the largest digest, then cut to the length HMAC reports.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key->text.data(), static_cast<int>(key->text.size()),
              reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
              reinterpret_cast<unsigned char*>(out.data()), &len))
        return std::nullopt;
    out.resize(len);
    return out;
}

// Reads one line from standard input, drops a trailing carriage return, prints its protected form
// and returns 0. An empty line, or a key file that cannot be used, gives 1 with a message on
// standard error. The clear text is wiped once encrypted.
int encrypt_password_command() {
    std::string clear;
    std::getline(std::cin, clear);
    if (!clear.empty() && clear.back() == '\r') clear.pop_back();
    if (clear.empty()) {
        fprintf(stderr, "no password on standard input\n");
        return 1;
    }
    auto stored = config_secret_encrypt(clear);
    OPENSSL_cleanse(clear.data(), clear.size());
    if (!stored) {
        fprintf(stderr, "cannot use the key file %s/config.key: %s\n", install_dir().c_str(), strerror(errno));
        return 1;
    }
    printf("%s\n", stored->c_str());
    return 0;
}

// ---- the section ----

namespace {

// Builds one https-scan rule from a configuration item, or null when rule_head refuses the item.
// An unknown max_error name becomes 0.
std::unique_ptr<Rule> https_scan_from_item(const Item& item) {
    auto rule = std::make_unique<HttpsScanRule>();
    if (!rule_head(*rule, item, HS_COUNT)) return nullptr;
    const FieldVector& f = item.fields;
    rule->decrypt = f[HS_DECRYPT].int_value != 0;
    rule->block_no_certificate = f[HS_BLOCK_NO_CERT].int_value != 0;
    rule->max_error = ssl_error_number(f[HS_MAX_ERROR].string_value);
    rule->block_name_mismatch = f[HS_BLOCK_MISMATCH].int_value != 0;
    return rule;
}

}  // namespace

// The section's state behind its pointer. `valid` is read without locks by request threads. The
// root, the passphrase and the key type change only under state_lock, and request threads reach
// them through snapshot().
struct SSLcertSection::Impl {
    std::string ca_dir;
    std::string bundle_path;
    // Holds the SSLV_* bits for enabled, CA directory, bundle, trust store, root key and root
    // certificate. Every user compares the whole value with SSLV_ALL.
    std::atomic<unsigned> valid{0};

    // Root CA and passphrase, replaced together by setup().
    mutable std::shared_mutex state_lock;
    KeyPtr root_key;
    CertPtr root_cert;
    Secret passphrase;
    // Chooses RSA rather than P-256 for hosts minted from then on.
    bool rsa_host_keys = false;

    RuleList rules;  // HttpsScanRule records, under the section lock
    CertPool pool{POOL_CAPACITY};
    CertStore store{STORE_CAPACITY};
    // Hosts whose certificate one request is getting (from disk or
    // minted); the others asking wait for it instead of minting again.
    struct Minting {
        Latch done;
        CtxPtr ctx;  // the outcome, set before `done` opens; null: it failed
    };
    std::mutex minting_lock;  // guards `minting` alone, never across a wait
    // One record per host being fetched or minted. Both the map and each caller hold the record,
    // so it outlives its removal from the map.
    std::unordered_map<std::string, std::shared_ptr<Minting>> minting;

    // Guards `origin`, which setup_bundle may set and origin_ctx builds when it is absent.
    std::mutex origin_lock;
    CtxPtr origin;

    struct Snapshot {
        KeyPtr root_key;
        CertPtr root_cert;
        Secret passphrase;
        bool rsa = false;
    };
    // Copies the state under the shared lock. The key and certificate get their own references, so
    // a concurrent setup that replaces or drops the root cannot free what a mint in progress uses.
    Snapshot snapshot() const {
        std::shared_lock lock(state_lock);
        return Snapshot{key_ref(root_key.get()), cert_ref(root_cert.get()), passphrase, rsa_host_keys};
    }

    bool setup_cert_dir();
    void setup_bundle();
    // A client context that trusts the certificates of the PEM file.
    static CtxPtr trust_ctx(const std::string& path);
    bool load_root(const Secret& pass);
    bool make_root(const Secret& pass);
    bool reencrypt_root(const Secret& old_pass, const Secret& new_pass);
    bool adopt(const Secret& pass, const std::vector<Secret>& others);
    void setup(const std::vector<std::string>& stored, bool enabled, bool rsa);
    std::string host_file(const std::string& host) const {
        return ca_dir + "/certs/" + ssl_host_directory(host) + "/" + host;
    }
    SSL_CTX* load_host(const std::string& host, const Snapshot& s);
    SSL_CTX* mint_host(const std::string& host, const Snapshot& s);
    // The host's record, and whether the caller made it (and so leads).
    std::pair<std::shared_ptr<Minting>, bool> minting_join(const std::string& host);
    // The leader's part: the context from the pool, the disk or a mint,
    // left in `record` for the waiters; a new reference, or null.
    SSL_CTX* host_ctx_make(const std::string& host, Minting& record);
};

// Requires the installation directory itself to exist. Creates CA and its certs, badcerts,
// goodcerts and serials subdirectories, stopping at the first that fails.
bool SSLcertSection::Impl::setup_cert_dir() {
    struct stat st;
    const std::string home = install_dir();
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "%s %s cannot host a CA store", "setup_cert_dir", home.c_str());
        return false;
    }
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s: %s exists", "setup_cert_dir", home.c_str());
    for (const char* sub : {"", "/certs", "/badcerts", "/goodcerts", "/serials"})
        if (!make_directory(ca_dir + sub)) return false;
    return true;
}

// The trusted bundle: seeded from the system's when missing, never fetched.
void SSLcertSection::Impl::setup_bundle() {
    // An existing bundle is never rewritten; a missing one is copied from the system file with
    // mode 0644. SSLV_BUNDLE is set once a bundle exists, and SSLV_STORE only when at least one
    // certificate loads from it.
    if (!(valid & SSLV_CA_DIR)) return;
    if (!regular_file(bundle_path)) {
        auto system = read_file(SYSTEM_BUNDLE);
        if (!system || !write_file_replacing(bundle_path, *system, 0644)) {
            putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: no trusted CA certificates bundle at %s", bundle_path.c_str());
            return;
        }
        putlog(QLOG_SECURITY, "ssl: trusted CA certificates bundle %s seeded from %s", bundle_path.c_str(),
               SYSTEM_BUNDLE);
    }
    valid |= SSLV_BUNDLE;
    putlog(QLOG_DEBUG | QLOG_SECURITY, "Found: Trusted CA Certificates bundle: %s", bundle_path.c_str());
    CtxPtr ctx = trust_ctx(bundle_path);
    if (!ctx) return;
    {
        // Replaces any context origin_ctx built earlier. Connections holding the old one keep
        // their references.
        std::lock_guard lock(origin_lock);
        origin = std::move(ctx);
    }
    valid |= SSLV_STORE;
}

// Returns null when the file yields no certificate.
CtxPtr SSLcertSection::Impl::trust_ctx(const std::string& path) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    apply_tls_floor(ctx.get());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    // Both counts are required: a file holding only CRLs gives a load count but no certificate in
    // the store.
    int count = lookup ? X509_load_cert_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM) : 0;
    ERR_clear_error();
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    int certs = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
    if (count <= 0 || certs == 0) return nullptr;
    // Verification failures do not stop the handshake. The callback logs them, and ServerEncrypt
    // compares the connection's verification result with the rule's max_error.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, verify_callback);
    SSL_CTX_set_verify_depth(ctx.get(), 9);
    // Client-side caching without the library's own store: each new session goes through
    // remember_session into origin_sessions, under the SSL's host:port key.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), remember_session);
    putlog(QLOG_DEBUG | QLOG_SECURITY, "TRUSTED CA STORE SETUP with %d trusted certificates", certs);
    return ctx;
}

// Loads the root pair under `pass`. The old pair and its bits are dropped first, so a failure
// leaves no root loaded. Both files must be regular files, the key must decrypt, and it must match
// the certificate.
bool SSLcertSection::Impl::load_root(const Secret& pass) {
    const std::string key_path = ca_dir + "/" + ROOT_KEY_FILE, cert_path = ca_dir + "/" + ROOT_CERT_FILE;
    root_key.reset();
    root_cert.reset();
    valid &= ~(SSLV_ROOT_KEY | SSLV_ROOT_CERT);
    if (!regular_file(key_path) || !regular_file(cert_path)) return false;
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s:%d %s", "LoadRootCertificates_into_memory", __LINE__, "loading certificates");
    auto key_text = read_file(key_path), cert_text = read_file(cert_path);
    KeyPtr key;
    CertPtr cert;
    if (key_text) read_pem_pair(*key_text, pass, &key, nullptr);
    if (cert_text) read_pem_pair(*cert_text, pass, nullptr, &cert);
    // The buffer held the encrypted key file, so it is wiped.
    if (key_text) OPENSSL_cleanse(key_text->data(), key_text->size());
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: %s", "error loading certificates");
        return false;
    }
    root_key = std::move(key);
    root_cert = std::move(cert);
    valid |= SSLV_ROOT_KEY | SSLV_ROOT_CERT;
    return true;
}

// Generates a new root and writes it, key first (0600) and then the certificate (0644). The caller
// loads it afterwards with load_root.
bool SSLcertSection::Impl::make_root(const Secret& pass) {
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s:%d %s", "make_root_cert", __LINE__, "making root certificates");
    KeyPtr key = make_root_key();
    CertPtr cert = key ? make_root_certificate(key.get()) : nullptr;
    if (!cert) {
        std::string text = ssl_error_queue_text();
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: failed to create the root certificate: %s", text.c_str());
        return false;
    }
    std::string pem = key_pem(key.get(), pass);
    bool ok = !pem.empty() && write_file_replacing(ca_dir + "/" + ROOT_KEY_FILE, pem, 0600) &&
              write_file_replacing(ca_dir + "/" + ROOT_CERT_FILE, cert_pem(cert.get()), 0644);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) putlog(QLOG_ERROR | QLOG_SECURITY, "make_root_cert: cannot write the root files in %s", ca_dir.c_str());
    return ok;
}

// A new passphrase for an existing root: its key is written again under
// the new one, so the authority that clients trust stays the same.
bool SSLcertSection::Impl::reencrypt_root(const Secret& old_pass, const Secret& new_pass) {
    // Fails without touching the files when the old passphrase is empty or does not open the root.
    if (old_pass.text.empty() || !load_root(old_pass)) return false;
    std::string pem = key_pem(root_key.get(), new_pass);
    bool ok = !pem.empty() && write_file_replacing(ca_dir + "/" + ROOT_KEY_FILE, pem, 0600);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (ok) putlog(QLOG_SECURITY, "ssl: root key encrypted under the new passphrase");
    // Loading again under the new passphrase confirms the rewritten key file.
    return ok && load_root(new_pass);
}

// Puts the root CA in force under `pass`: the files as they are, the files
// of an earlier passphrase (the current one or another configured one)
// encrypted again, or a new authority when there is none yet.
bool SSLcertSection::Impl::adopt(const Secret& pass, const std::vector<Secret>& others) {
    // A new root is made only when neither root file exists and the CA directory is ready. A root
    // that exists but opens under none of the passphrases is never overwritten, and adopt fails.
    if (load_root(pass)) return true;
    // A passphrase equal to `pass` is skipped, because load_root above already tried it.
    for (const Secret& old : others)
        if (old.text != pass.text && reencrypt_root(old, pass)) return true;
    const std::string key_path = ca_dir + "/" + ROOT_KEY_FILE, cert_path = ca_dir + "/" + ROOT_CERT_FILE;
    if (regular_file(key_path) || regular_file(cert_path) || !(valid & SSLV_CA_DIR)) return false;
    return make_root(pass) && load_root(pass);
}

// Applies one configuration under the exclusive lock. The first stored passphrase that can be put
// in force wins. For example, with [A, B] configured and B in force, others is [B, A, B];
// load_root(A) fails, reencrypt_root(B, A) rewrites the key, and A becomes the passphrase.
void SSLcertSection::Impl::setup(const std::vector<std::string>& stored, bool enabled, bool rsa) {
    std::unique_lock lock(state_lock);
    // The key type is taken even when inspection is off.
    rsa_host_keys = rsa;
    if (!enabled) {
        valid &= ~SSLV_ENABLED;
        return;
    }
    valid |= SSLV_ENABLED;
    // The installation directory is touched only once inspection is wanted.
    if (!(valid & SSLV_CA_DIR) && setup_cert_dir()) {
        // Nothing in this file clears SSLV_CA_DIR, so the store and the bundle are set up once per
        // process.
        valid |= SSLV_CA_DIR;
        store.Open(ca_dir + "/certs");
        setup_bundle();
    }
    std::vector<Secret> candidates;  // in order; failures are logged once
    for (const std::string& text : stored) {
        auto clear = config_secret_decrypt(text);
        // A stored secret that does not decrypt, or decrypts to nothing, is logged with its
        // protected text and skipped.
        if (!clear || clear->empty()) {
            putlog(QLOG_ERROR | QLOG_SECURITY, "%s: failed to decrypt :%s", "setup", text.c_str());
            continue;
        }
        candidates.emplace_back(std::move(*clear));
    }
    std::vector<Secret> others = candidates;
    // The passphrase in force is offered first for re-encryption, ahead of the configured ones.
    if (!passphrase.text.empty()) others.insert(others.begin(), passphrase);
    for (const Secret& pass : candidates) {
        // The passphrase already in force, with its root loaded: nothing changes and the pool
        // keeps its contexts.
        if (pass.text == passphrase.text && root_key) return;
        if (!adopt(pass, others)) continue;
        // Pooled contexts are dropped once another passphrase takes over, so each later host is
        // served by a context made under the root now in force.
        pool.Clean();
        passphrase = pass;
        putlog(QLOG_DEBUG | QLOG_SECURITY, "ssl: %s certificate passphrase in force", "setup");
        return;
    }
    // No usable passphrase: no root, nothing is inspected.
    root_key.reset();
    root_cert.reset();
    // Clearing the root bits makes valid differ from SSLV_ALL, which turns off check and
    // get_domain_ctx.
    valid &= ~(SSLV_ROOT_KEY | SSLV_ROOT_CERT);
}

// Builds a server context from a host's stored file, read with a 64 KiB limit. Returns null when
// the file is absent, unreadable under the snapshot's passphrase, near or past its end, signed by
// another root, or not naming the host; the caller then mints.
SSL_CTX* SSLcertSection::Impl::load_host(const std::string& host, const Snapshot& s) {
    const std::string path = host_file(host);
    if (!regular_file(path)) return nullptr;
    auto text = read_file(path, 1 << 16);
    if (!text) return nullptr;
    KeyPtr key;
    CertPtr cert;
    read_pem_pair(*text, s.passphrase, &key, &cert);
    // The file text held the encrypted key, so it is wiped once parsed.
    OPENSSL_cleanse(text->data(), text->size());
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s: reading certificate %s: reading key from %s", key ? "success" : "failed",
           cert ? "success" : "failed", path.c_str());
    if (!key || !cert || !certificate_current(cert.get(), s.root_key.get()) || !check_cert_dns(cert.get(), host)) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX* ctx = make_server_ctx(key.get(), cert.get(), host);
    if (ctx) putlog(QLOG_DEBUG | QLOG_SECURITY, "certificate disk cache hit: %s", host.c_str());
    return ctx;
}

// Mints a key and certificate for the host, builds its context and saves both to disk under the
// snapshot's passphrase. A failed save is logged and the context is still returned; a failed mint
// returns null.
SSL_CTX* SSLcertSection::Impl::mint_host(const std::string& host, const Snapshot& s) {
    putlog(QLOG_DEBUG | QLOG_SECURITY, "creating CRT for: %s", host.c_str());
    // Key generation takes long enough to stall a loop; OpenSSL's error
    // queue is per thread, so a failure's text comes back with the key.
    std::string key_failure;
    KeyPtr key = offload([&s, &key_failure] {
        KeyPtr made = make_host_key(s.rsa);
        if (!made) key_failure = ssl_error_queue_text();
        return made;
    });
    // The certificate is signed on this thread with the snapshot's root, which a concurrent setup
    // cannot change.
    CertPtr cert = key ? make_host_certificate(host, key.get(), s.root_cert.get(), s.root_key.get()) : nullptr;
    if (!cert) {
        std::string text = key ? ssl_error_queue_text() : key_failure;
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: minting a certificate for %s failed: %s", host.c_str(), text.c_str());
        return nullptr;
    }
    SSL_CTX* ctx = make_server_ctx(key.get(), cert.get(), host);
    QR_ASSERT(ctx != nullptr);  // a fresh certificate always fits its key
    // The file holds the encrypted key PEM, a newline, the certificate PEM and a newline, the
    // order read_pem_pair expects. An empty key PEM skips the save.
    std::string data = key_pem(key.get(), s.passphrase);
    if (!data.empty()) data += "\n" + cert_pem(cert.get()) + "\n";
    if (data.empty())
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: failed disk caching certificate %s: %s", host_file(host).c_str(),
               ssl_error_queue_text().c_str());
    else if (!store.Save(host, data))
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: failed disk caching certificate %s: %s", host_file(host).c_str(),
               strerror(errno));
    // The buffer held the encrypted key, so it is wiped whether or not the save succeeded.
    OPENSSL_cleanse(data.data(), data.size());
    return ctx;
}

// The ex_data index for origin session keys is made once per process, with free_session_key as its
// free callback. update() then applies the configuration.
SSLcertSection::SSLcertSection() : Section("sslcert", SECTION_LOCK_RW), impl(new Impl) {
    sslcert_section = this;
    if (session_key_index < 0)
        session_key_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_key);
    impl->ca_dir = install_path("CA");
    impl->bundle_path = impl->ca_dir + "/" + BUNDLE_FILE;
    update();
}

// The global pointer is cleared only when it still points to this object.
SSLcertSection::~SSLcertSection() {
    if (sslcert_section == this) sslcert_section = nullptr;
    delete impl;
}

// Reads the globals and the two subsections, rebuilds the rules, then calls setup with the
// passphrases meant for this proxy host. A stored-certificates value of 0 means STORE_CAPACITY.
void SSLcertSection::update() {
    // Logged before the new configuration is applied, so it shows the previous root state.
    putlog(QLOG_DEBUG | QLOG_SECURITY, "%s:%d ROOT_pkey: %s  ROOT_x509: %s", "src/sslcert", __LINE__,
           impl->root_key ? "Not NULL" : "NULL", impl->root_cert ? "Not NULL" : "NULL");
    const bool on = globals.size() > G_ENABLED && globals[G_ENABLED].int_value != 0;
    const bool rsa = globals.size() > G_RSA_HOST_KEYS && globals[G_RSA_HOST_KEYS].int_value != 0;
    const uint32_t stored = globals.size() > G_STORED_CERTIFICATES ? globals[G_STORED_CERTIFICATES].uint_value : 0;
    impl->store.SetCapacity(stored != 0 ? stored : STORE_CAPACITY);
    impl->rules.clear();
    impl->rules.add_items(subsections.size() > SS_HTTPS_SCAN ? &subsections[SS_HTTPS_SCAN].items : nullptr,
                          https_scan_from_item);
    std::vector<std::string> configs;
    if (subsections.size() > SS_SERVER_CONFIG) {
        for (const Item& item : subsections[SS_SERVER_CONFIG].items) {
            const FieldVector& f = item.fields;
            // Takes only enabled items with a non-empty passphrase whose proxy host is empty or
            // equals this proxy's host ignoring case. Configuration order is kept, which decides
            // the winner in setup.
            if (f.size() <= SC_PASSPHRASE || f[SC_ENABLED].int_value == 0) continue;
            const std::string& for_host = f[SC_PROXY_HOST].string_value;
            if (!for_host.empty() && strcasecmp(for_host.c_str(), proxyhost.c_str()) != 0) continue;
            if (f[SC_PASSPHRASE].string_value.empty()) continue;
            configs.push_back(f[SC_PASSPHRASE].string_value);
        }
    }
    impl->setup(configs, on, rsa);
    // Inspection wanted but not possible is said once per configuration,
    // not with every CONNECT.
    if (const unsigned valid = impl->valid.load(); on && valid != SSLV_ALL)
        putlog(QLOG_WARNING | QLOG_SECURITY, "ssl scanning: misconfigured: %d validity required: %d",
               static_cast<int>(valid), static_cast<int>(SSLV_ALL));
}

// A lock-free read of the bits; callers compare the result with SSLV_ALL.
unsigned SSLcertSection::get_is_valid() const { return impl->valid.load(); }

// Fills `v` from the first https-scan rule matching the connection's profiles and returns its
// decrypt flag. Without a full configuration or a matching rule, v stays cleared (found is false)
// and false is returned. The rule list is read under the section's read lock.
bool SSLcertSection::check(CONNECTION_T* c, SSL_VERIFICATION_T& v) {
    v = SSL_VERIFICATION_T{};
    read_lock();
    const unsigned valid = impl->valid.load();
    if (valid != SSLV_ALL) {
        // Inspection off is the usual state; misconfigured was said at load.
        putlog(QLOG_DEBUG | QLOG_SECURITY, "ssl scanning: %s: %d validity required: %d",
               (valid & SSLV_ENABLED) ? "misconfigured" : "disabled", static_cast<int>(valid),
               static_cast<int>(SSLV_ALL));
    } else if (const Rule* found = impl->rules.first_match(c->profiles, Subjects{})) {
        const auto& rule = static_cast<const HttpsScanRule&>(*found);
        v.found = true;
        v.decrypt = rule.decrypt;
        v.block_no_certificate = rule.block_no_certificate;
        v.block_name_mismatch = rule.block_name_mismatch;
        v.max_error = rule.max_error;
    }
    unlock();
    return v.decrypt;
}

// Joins the record of a host already being fetched, or creates one; `made` tells the caller it
// leads. The lock is held only for the map.
std::pair<std::shared_ptr<SSLcertSection::Impl::Minting>, bool> SSLcertSection::Impl::minting_join(
    const std::string& host) {
    std::lock_guard hold(minting_lock);
    auto [it, made] = minting.try_emplace(host);
    if (made) it->second = std::make_shared<Minting>();
    return {it->second, made};
}

// Run by the leader only. For a minted context, the mint gives one reference, the pool takes a
// second, the record a third, and the first is returned. From the pool, Find's new reference is
// returned and one more goes to the record.
SSL_CTX* SSLcertSection::Impl::host_ctx_make(const std::string& host, Minting& record) {
    // However the leader leaves (an unwinding included), the record goes
    // and its waiters wake; a request after that finds the pool filled.
    struct Finish {
        Impl& impl;
        const std::string& host;
        Minting& record;
        // As a local destroyed at return, this runs after record.ctx is set on the success path,
        // so waiters find the result.
        ~Finish() {
            {
                std::lock_guard hold(impl.minting_lock);
                impl.minting.erase(host);
            }
            record.done.open();
        }
    } finish{*this, host, record};
    // Filled between the caller's look and its lead.
    SSL_CTX* ctx = pool.Find(host);
    if (!ctx) {
        Snapshot s = snapshot();
        // When no root is in force, null is returned and every waiter gets null too.
        if (!s.root_key || !s.root_cert) return nullptr;
        ctx = load_host(host, s);
        if (!ctx) ctx = mint_host(host, s);
        if (!ctx) return nullptr;
        // The pool takes this extra reference; the one from load or mint stays the caller's.
        SSL_CTX_up_ref(ctx);
        pool.Add(host, ctx);
    }
    SSL_CTX_up_ref(ctx);
    // The record owns its own reference, so waiters can take theirs after the leader's is gone.
    record.ctx.reset(ctx);
    return ctx;
}

// Returns a new reference the caller must free. It is null when inspection is not fully set up,
// the host name is invalid, or nothing could be loaded or minted. Concurrent requests for one host
// share a single load or mint.
SSL_CTX* SSLcertSection::get_domain_ctx(const std::string& host) {
    if (impl->valid.load() != SSLV_ALL || !ssl_host_valid(host)) return nullptr;
    if (SSL_CTX* ctx = impl->pool.Find(host)) return ctx;
    auto [record, leads] = impl->minting_join(host);
    if (leads) return impl->host_ctx_make(host, *record);
    // Waiters block until the leader opens the latch, then each takes its own reference from the
    // record, which the shared_ptr keeps alive.
    record->done.wait();
    if (!record->ctx) return nullptr;
    SSL_CTX_up_ref(record->ctx.get());
    return record->ctx.get();
}

// Returns a new reference to the shared origin client context, built on first use when
// setup_bundle made none. Returns null when the file read yields no certificate. Once built, the
// context is kept until setup_bundle replaces it.
SSL_CTX* SSLcertSection::origin_ctx() {
    std::lock_guard lock(impl->origin_lock);
    // Without inspection the proxy still makes TLS connections of its own
    // (downloads, the https command): the installation's bundle when there
    // is one, else the system's, read but never written.
    if (!impl->origin)
        impl->origin = Impl::trust_ctx(regular_file(impl->bundle_path) ? impl->bundle_path : SYSTEM_BUNDLE);
    if (!impl->origin) return nullptr;
    SSL_CTX_up_ref(impl->origin.get());
    return impl->origin.get();
}

// ---- the handshakes ----

bool deep_scan_check(CONNECTION_T* c, SSL_VERIFICATION_T& v) {
    // Without the section nothing is inspected, and v is cleared for the caller.
    if (!sslcert_section) {
        v = SSL_VERIFICATION_T{};
        return false;
    }
    return sslcert_section->check(c, v);
}

// Serves the client a certificate for the CONNECT host and returns 0 once the client side is TLS.
// On failure it marks the request failed and not kept alive, and returns 1.
int ClientEncrypt(CONNECTION_T* c) {
    if (!sslcert_section || sslcert_section->get_is_valid() != SSLV_ALL) return 0;
    // The lower-case host keys the pool and the stored file.
    const std::string host = lower(c->request->host);
    const int port = static_cast<int>(c->request->port);
    auto failed = [&]() {
        putlog(QLOG_ERROR | QLOG_SECURITY, "ssl: failed encryption to client:%s for %s:%d", c->username.c_str(),
               host.c_str(), port);
        c->flags |= RF_FAILED;
        c->keepalive_client = 0;
        return 1;
    };
    SSL_CTX* ctx = sslcert_section->get_domain_ctx(host);
    if (!ctx) return failed();
    // connect_response is called, and the entry's status set to 200, only after a context exists
    // for the host.
    next_hop_steps.connect_response(c);
    c->entry.status = 200;
    // The client socket takes over the reference from get_domain_ctx, freeing any context it held
    // before.
    if (c->client->ssl_ctx) SSL_CTX_free(c->client->ssl_ctx);
    c->client->ssl_ctx = ctx;
    if (c->client->EncryptC() != 1) return failed();
    c->conn_flags |= CF_SECURED;
    c->tunnel_host = host;
    c->tunnel_port = port;
    c->keepalive_client = 1;
    return 0;
}

// Turns a CONNECT whose answer has not gone out into an inspected tunnel when a rule asks for
// decryption and the host is valid. A ClientEncrypt failure has already marked the request failed
// when this returns.
void ssl_tunnel_for_page(CONNECTION_T* c) {
    if (!c->request || c->request->type != HT_CONNECT || (c->conn_flags & CF_SECURED) ||
        (c->flags & RF_RESPONSE_SENT))
        return;
    // A port whose tunnels carry plain HTTP is never answered in TLS.
    if (general_connect_http(c, static_cast<int>(c->request->port))) return;
    SSL_VERIFICATION_T verification;
    if (!deep_scan_check(c, verification) || !ssl_host_valid(c->request->host) || ClientEncrypt(c) != 0) return;
    // After header_get runs on the encrypted client side, the response-sent flag is cleared and
    // keep-alive is turned off.
    header_get(c, 0, c->timeout);
    c->flags &= ~RF_RESPONSE_SENT;
    c->keepalive_client = 0;
}

namespace {

// Refuses the request with the sslblocked template, giving the reason to both the page and the
// log, and returns STLS_REFUSED.
ServerTlsResult refuse_origin(CONNECTION_T* c, const std::string& reason) {
    refuse(c, {.template_name = "sslblocked", .filter_variable = "SSL scanning", .reason_variable = reason,
               .log_filter = "sslscanning", .log_reason = reason});
    return STLS_REFUSED;
}

}  // namespace

// Opens TLS to the origin and judges its certificate against the rule. It returns STLS_VERIFIED
// for a clean result and STLS_PROBLEM when a problem is let through. It returns STLS_REFUSED after
// a refusal page, and STLS_FAILED when the connection cannot be set up.
ServerTlsResult ServerEncrypt(CONNECTION_T* c, const SSL_VERIFICATION_T& rule) {
    if (!c->server) return STLS_FAILED;
    if (c->server->Encryption() == SOCK_SSLCLIENT) return STLS_VERIFIED;  // a pooled, judged connection
    // Without a rule nothing is relaxed.
    SSL_VERIFICATION_T v = rule;
    // With no rule, a missing certificate, any verification error above 0 or a name mismatch is
    // refused.
    if (!v.found) {
        v.block_no_certificate = true;
        v.block_name_mismatch = true;
        v.max_error = 0;
    }
    const std::string host = lower(c->request->host);
    const int port = static_cast<int>(c->request->port);
    auto failed = [&](const char* text) {
        putlog(QLOG_WARNING | QLOG_NETWORK, text, host.c_str(), port);
        c->flags |= RF_FAILED;
        return STLS_FAILED;
    };
    if (!next_hop_steps.connect_request(c)) return STLS_FAILED;
    SSL_CTX* ctx = sslcert_section ? sslcert_section->origin_ctx() : nullptr;
    if (!ctx) return failed("ssl: failed to load trusted root certificates for ssl connection to %s:%d");
    // The server socket takes over the reference origin_ctx returned.
    if (c->server->ssl_ctx) SSL_CTX_free(c->server->ssl_ctx);
    c->server->ssl_ctx = ctx;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return failed("ssl: failed to setup ssl_ctx for connection to %s:%d");
    c->server->ssl = ssl;
    // SNI is sent only for names, since a server name may not be a literal address.
    if (!ssl_host_is_ip(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    const std::string key = host + ":" + std::to_string(port);
    SSL_set_ex_data(ssl, session_key_index, new std::string(key));
    // SSL_set_session takes its own reference, so the one from Take is freed right after.
    if (SSL_SESSION* session = origin_sessions.Take(key)) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    if (c->server->EncryptS() != 1) return failed("ssl: failed to setup ssl connection to %s:%d");

    // The certificate is owned here and freed on every return.
    CertPtr cert(c->server->Get_certificate());
    if (!cert) {
        if (v.block_no_certificate) {
            putlog(QLOG_WARNING | QLOG_SECURITY, "Blocking access to %s:%d because of no certificate", host.c_str(),
                   port);
            return refuse_origin(c, "no certificate");
        }
        putlog(QLOG_WARNING | QLOG_SECURITY, "Allowing access to %s:%d despite no certificate", host.c_str(), port);
        return STLS_PROBLEM;
    }
    // For example, a rule with max_error 10 lets results 9 and 10 through as problems and refuses
    // 18 or 20. With max_error 0, any non-zero result is refused.
    const long e = c->server->qrook_verify_ssl();
    if (e > v.max_error) {
        putlog(QLOG_WARNING | QLOG_SECURITY,
               "Blocking access to %s:%d max acceptable error: %d ssl verification error:%d %s", host.c_str(), port,
               static_cast<int>(v.max_error), static_cast<int>(e), X509_verify_cert_error_string(e));
        return refuse_origin(c, ssl_strerror(e));
    }
    putlog((e != 0 ? QLOG_WARNING : QLOG_DEBUG) | QLOG_SECURITY, "ssl verification response: %s", ssl_strerror(e));
    // The name is checked after the verification result, so a certificate failing both is refused
    // for its verification error.
    if (!check_cert_dns(cert.get(), host)) {
        if (v.block_name_mismatch) {
            putlog(QLOG_WARNING | QLOG_SECURITY, "Blocking access to %s:%d because of domainName mismatch in certificate",
                   host.c_str(), port);
            return refuse_origin(c, "domainName mismatch");
        }
        putlog(QLOG_WARNING | QLOG_SECURITY, "Allowing access to %s:%d despite domainName mismatch in certificate",
               host.c_str(), port);
        return STLS_PROBLEM;
    }
    // A certificate that names the host but had an allowed verification error still counts as a
    // problem.
    return e == 0 ? STLS_VERIFIED : STLS_PROBLEM;
}
