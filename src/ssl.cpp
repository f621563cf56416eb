// TLS library set-up and context helpers shared by every TLS connection.
#include "ssl.h"

#include <openssl/err.h>

#include "globals.h"
#include "log.h"

namespace {
// Every suite the library offers except those without authentication or
// encryption: a proxy that accepted an anonymous suite from a server could
// not tell the server from anyone in between.
constexpr const char* kClientCiphers = "ALL:!aNULL:!eNULL";
}  // namespace

int (*ssl_ca_loader)(SSL_CTX* ctx) = ssl_load_default_ca;

void SSL_thread_setup() {
    const uint64_t opts = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
    if (OPENSSL_init_ssl(opts, nullptr) != 1) fatal_assert(__FILE__, __LINE__, __func__);
}

void SSL_thread_cleanup() {
    // Locking and thread ids are internal to the library; an explicit
    // OPENSSL_cleanup() here would forbid any later use in this process.
    ERR_clear_error();
}

SSL_CTX* ssl_ctx_create(int kind) {
    SSL_CTX* ctx = SSL_CTX_new(kind == SSL_CTX_CLIENT ? TLS_client_method() : TLS_server_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    return ctx;
}

int ssl_ctx_set_client_ciphers(SSL_CTX* ctx) {
    if (SSL_CTX_set_cipher_list(ctx, kClientCiphers) == 1) return 1;
    putlog(QLOG_ERROR | QLOG_NETWORK, "ssl: Error setting cipher list (no valid ciphers)");
    return 0;
}

std::string ssl_error_queue_text() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += ' ';
        text += buf;
        if (const char* reason = ERR_reason_error_string(code)) {
            text += ' ';
            text += reason;
        }
    }
    return text;
}

int ssl_load_default_ca(SSL_CTX* ctx) {
    return SSL_CTX_set_default_verify_paths(ctx) == 1 ? 1 : 0;
}
