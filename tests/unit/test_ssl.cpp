// TLS through the buffered socket: both roles over a local socket pair with a
// certificate made at test time, data both ways, verification results and
// failed handshakes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "socket.h"
#include "ssl.h"

namespace {

// Builds one self-signed certificate for the TLS tests: an EC P-256 key, serial 1, common name
// localhost, issuer set to the subject, signed with its own key. A client that loads it as a CA
// verifies the server, and one that does not gets the depth-zero self-signed error. SIGPIPE is
// ignored before any socket is written, so a write to a closed peer cannot kill the test process.
struct TestCert {
    TestCert() {
        // The daemon turns broken pipes into errors; TLS writes go through
        // the library's own write(), which raises the signal.
        signal(SIGPIPE, SIG_IGN);
        // Runs before any other OpenSSL call here; the destructor undoes it with
        // SSL_thread_cleanup after the certificate and key are freed.
        SSL_thread_setup();
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The validity window runs from one minute before creation to one hour after it, so the
        // certificate is already valid when the handshakes check it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_thread_cleanup();
    }
    // A server context as the certificate module hands one in.
    SSL_CTX* ServerCtx() const {
        // Each call makes a fresh server context with the test certificate and key; the tests
        // store it in a Socket's ssl_ctx.
        SSL_CTX* ctx = ssl_ctx_create(SSL_CTX_SERVER);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        return ctx;
    }
    EVP_PKEY* key;
    X509* cert;
};

// A function-local static, so the certificate is made once on first use, shared by every test and
// torn down at program exit.
const TestCert& test_cert() {
    static TestCert c;
    return c;
}

// A proxy-as-server socket (EncryptC) and a proxy-as-client one (EncryptS).
struct TlsPair {
    // Over a socketpair both handshakes block on each other, so the server side (EncryptC) runs on
    // another thread through std::async while the client side (EncryptS) runs here. The lambda
    // captures this, and the future is read before the constructor returns. With trust the client
    // loads the test certificate as its CA; without it the handshake still completes and only the
    // verification result differs.
    explicit TlsPair(bool trust) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = std::make_unique<Socket>(fds[0]);
        client = std::make_unique<Socket>(fds[1]);
        server->ssl_ctx = test_cert().ServerCtx();
        auto accepted = std::async(std::launch::async, [this] { return server->EncryptC(); });
        EXPECT_EQ(client->NewCtx(1), 1);
        if (trust) {
            EXPECT_EQ(client->LoadCAcerts(test_cert().cert), 1);
        }
        client->Blocking(true);
        connected = client->EncryptS();
        // The local future shadows the member; get() waits for the server handshake and stores its
        // result in the member.
        this->accepted = accepted.get();
    }
    std::unique_ptr<Socket> server, client;
    int accepted = 0, connected = 0;
};

// Runs once trusting the certificate and once not: the handshake succeeds both times, and only
// qrook_verify_ssl tells the two apart. A second EncryptS on an encrypted socket returns 1 again.
// The test frees the returned peer certificate and session. The server sees no peer certificate
// because the client context loads none.
TEST(Tls, BothRolesHandshakeAndVerifyThePeer) {
    for (bool trust : {true, false}) {
        TlsPair p(trust);
        ASSERT_EQ(p.accepted, 1);
        ASSERT_EQ(p.connected, 1);
        EXPECT_EQ(p.server->Encryption(), SOCK_SSLSERVER);
        EXPECT_EQ(p.client->Encryption(), SOCK_SSLCLIENT);
        EXPECT_EQ(p.client->EncryptS(), 1);  // already encrypted
        EXPECT_EQ(p.client->qrook_verify_ssl(),
                  trust ? X509_V_OK : X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
        X509* peer = p.client->Get_certificate();
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(X509_cmp(peer, test_cert().cert), 0);
        X509_free(peer);
        EXPECT_EQ(p.server->Get_certificate(), nullptr);  // no client certificate
        SSL_SESSION* session = p.client->get_session();
        EXPECT_NE(session, nullptr);
        SSL_SESSION_free(session);
    }
}

TEST(Tls, DataFlowsBothWaysAndDecryptedBytesAreNotWaitedFor) {
    TlsPair p(true);
    ASSERT_EQ(p.connected, 1);
    ASSERT_GT(p.client->PutSock("GET / HTTP/1.1\r\n"), 0);
    char line[64];
    ASSERT_EQ(p.server->GetLine(line, sizeof line, 5), 16);
    EXPECT_STREQ(line, "GET / HTTP/1.1\r\n");

    // One record of 10,000 bytes: a block is read, the rest stays decrypted
    // inside the TLS layer with nothing left in the kernel.
    std::string body(10000, '\0');
    // Multiplying the index by 31 makes the bytes vary, so a misplaced or repeated chunk would not
    // compare equal.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    ASSERT_EQ(p.server->Write(body.data(), static_cast<long>(body.size())), 10000);
    std::string got(10000, '\0');
    ASSERT_EQ(p.client->Read(got.data(), 100, 5), 100);
    // The second read stops at BLOCKSIZE in total, not at 9900 bytes: the rest of the record is
    // already decrypted inside the TLS layer. HasBuffered has to report it, because the kernel
    // socket holds nothing that would wake a wait.
    ASSERT_EQ(p.client->Read(got.data() + 100, 9900, 5), BLOCKSIZE - 100);
    EXPECT_TRUE(p.client->HasBuffered());
    ASSERT_EQ(p.client->Read(got.data() + BLOCKSIZE, 9900, 5), 10000 - BLOCKSIZE);
    EXPECT_TRUE(got == body);

    // Bulk both ways at once, through the queues.
    const std::string up(300000, 'u');
    // The client writes 300000 bytes while the server reads them on this thread, so neither
    // direction has to fit in the socket buffers. bytes_out then counts the 16-byte request line
    // plus the 300000.
    std::thread writer([&] {
        p.client->Freeze(true);
        p.client->Write(up.data(), static_cast<long>(up.size()));
        p.client->Flush();
    });
    std::string received;
    std::vector<char> buf(65536);
    while (received.size() < up.size()) {
        const long n = p.server->Read(buf.data(), static_cast<long>(buf.size()), 5);
        ASSERT_GT(n, 0);
        received.append(buf.data(), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(received == up);
    EXPECT_EQ(p.client->bytes_out, 16u + up.size());

    // An orderly TLS close reads as end of stream.
    p.client.reset();
    // Destroying the client socket sends the TLS close; the server's Read returns 0 and sets
    // closed.
    EXPECT_EQ(p.server->Read(buf.data(), 10, 5), 0);
    EXPECT_TRUE(p.server->closed);
}

TEST(Tls, RefusedOrImpossibleHandshakesLeaveThePlainSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket s(fds[0]);
    // Without ssl_ctx both roles return 0, before anything is read from the socket.
    EXPECT_EQ(s.EncryptC(), 0);  // no context
    EXPECT_EQ(s.EncryptS(), 0);
    s.ssl_ctx = test_cert().ServerCtx();
    const std::string plain = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    // Plain HTTP where a ClientHello is expected fails the handshake with -1, and the socket stays
    // plain.
    EXPECT_EQ(s.EncryptC(), -1);
    EXPECT_EQ(s.Encryption(), SOCK_PLAIN);
    close(fds[1]);

    // A socket already marked closed refuses a client handshake with -1.
    Socket closed_one(-1);
    closed_one.closed = true;
    EXPECT_EQ(closed_one.EncryptS(), -1);
    EXPECT_EQ(Socket::renego_client_ssl(), 0);
    EXPECT_EQ(Socket::renego_server_ssl(), 1);
}

TEST(Tls, ClientHandshakeAgainstAPlainPeerFails) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket c(fds[0]);
    ASSERT_EQ(c.NewCtx(1), 1);
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    ASSERT_EQ(write(fds[1], reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    // Shutting the write side gives the client end of stream after the HTTP reply, so its
    // handshake fails with -1 instead of waiting for more bytes.
    shutdown(fds[1], SHUT_WR);
    c.Blocking(true);
    EXPECT_EQ(c.EncryptS(), -1);
    EXPECT_EQ(c.Encryption(), SOCK_PLAIN);
    close(fds[1]);
}

}  // namespace
