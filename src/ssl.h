// TLS library set-up for a threaded process and the context helpers the
// buffered socket uses for both roles (proxy as TLS client and as TLS server).
#pragma once

#include <openssl/ssl.h>

#include <string>

// Prepares the TLS library for use from many threads. The library guards
// itself since version 1.1, so this only runs its one-time initialisation;
// an initialisation failure is fatal. Safe to call more than once.
void SSL_thread_setup();
// Counterpart of SSL_thread_setup(); the library releases its own state at
// process exit, so nothing is torn down here (a later set-up still works).
void SSL_thread_cleanup();

// Context kinds for ssl_ctx_create(): the proxy as client (1) or server.
enum { SSL_CTX_CLIENT = 1, SSL_CTX_SERVER = 2 };

// A new context of the version-flexible method for the role, with the
// library's interoperability options set; NULL on failure.
SSL_CTX* ssl_ctx_create(int kind);
// Sets the cipher list used towards servers; logs and returns 0 on failure.
int ssl_ctx_set_client_ciphers(SSL_CTX* ctx);
// Drains the library's error queue of this thread into one line of text
// (each entry's error string followed by its reason).
std::string ssl_error_queue_text();

// Fills a client context's trust store with the proxy's trusted authorities;
// 1 on success, 0 on failure. The certificate module installs its own loader
// at start-up; until then the system's default trust paths are used.
extern int (*ssl_ca_loader)(SSL_CTX* ctx);
int ssl_load_default_ca(SSL_CTX* ctx);
