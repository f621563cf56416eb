// Host names that may be minted and stored, certificate name matching, the
// verification error names, and the protected form of the CA passphrase.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "misc.h"
#include "sslcert.h"
#include "test_support.h"

namespace {

TEST(SslHost, OnlyDnsNamesAndAddressesAreValid) {
    const std::string longest_label(63, 'a');
    // Three 63-character labels, three dots and 61 characters make 253. One more character (254)
    // is rejected, and so is any label of 64.
    const std::string long_name = longest_label + "." + longest_label + "." + longest_label + "." +
                                  std::string(61, 'b');  // 253 characters
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"example.com", true},
        {"EXAMPLE.com", true},
        {"a-b.example.com.", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {longest_label + ".com", true},
        {long_name, true},
        {long_name + "c", false},
        {std::string(64, 'a') + ".com", false},
        {"", false},
        {".", false},
        {"a..b", false},
        {".example.com", false},
        {"-a.example.com", false},
        {"a-.example.com", false},
        {"a/../x", false},
        {"a%2F..%2Fx", false},
        {"..", false},
        {"under_score.com", false},
        {"sp ace.com", false},
        {"a\nb", false},
        {"*.example.com", false},
    };
    // Only letters, digits, inner hyphens and dots pass, with one trailing dot allowed. Empty
    // labels, slashes, percent signs, underscores, whitespace and '*' all fail.
    for (const Case& c : cases) EXPECT_EQ(ssl_host_valid(c.host), c.valid) << c.host;
}

// Matching ignores case. A '*' stands in for exactly one label, so pattern and host need the same
// number of labels: *.example.com matches neither example.com nor a.b.example.com.
TEST(SslHost, WildcardNamesMatchLabelByLabel) {
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"www.example.com", "www.example.com", true},
        {"WWW.Example.COM", "www.example.com", true},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "WWW.EXAMPLE.COM", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.b.example.com", false},
        {"www.*.com", "www.example.com", true},
        {"*w.example.com", "mail.example.com", true},
        {"*.example.com", "www.example.org", false},
        {"www.example.com", "www.example.co", false},
        {"example.com", "www.example.com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ssl_tld_match(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

// A certificate with the given subjectAltName (none when empty) and CN.
X509* certificate(const char* san, const char* cn) {
    // Makes an unsigned certificate with only a public key, a CN and an optional subjectAltName,
    // because check_cert_dns looks only at names.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_pubkey(cert, key);
    // An empty san string adds no extension, which leaves the CN as the only name.
    if (*san) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
        // X509_add_ext stores its own copy, so the local extension is freed right after.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    EVP_PKEY_free(key);
    return cert;
}

// DNS entries in subjectAltName are checked, wildcards included. The CN counts only when there are
// no subjectAltNames. An address host matches only an IP entry, never a CN or a DNS entry with the
// same text. A null certificate never matches.
TEST(SslHost, CertificateNamesTheHost) {
    struct Case {
        const char* san;
        const char* cn;
        const char* host;
        bool match;
    } cases[] = {
        {"DNS:other.test,DNS:*.origin.test", "x", "www.origin.test", true},
        {"DNS:other.test", "x", "www.origin.test", false},
        {"", "www.origin.test", "www.origin.test", true},  // no names: the common name
        {"IP:127.0.0.1", "x", "127.0.0.1", true},
        {"IP:127.0.0.2", "127.0.0.1", "127.0.0.1", false},  // addresses only by address entries
        {"DNS:127.0.0.1", "x", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        X509* cert = certificate(c.san, c.cn);
        EXPECT_EQ(check_cert_dns(cert, c.host), c.match) << c.san << " " << c.cn << " " << c.host;
        X509_free(cert);
    }
    EXPECT_FALSE(check_cert_dns(nullptr, "www.origin.test"));
}

// Names must match exactly, case included. An unknown or empty name yields 0, the same number as
// X509_V_OK. ssl_strerror joins the name and its text, and gives "unknown" for a number it does
// not know.
TEST(SslErrors, NamesTranslateToNumbersAndTexts) {
    EXPECT_EQ(ssl_error_number("X509_V_OK"), 0);
    EXPECT_EQ(ssl_error_number("X509_V_ERR_CERT_HAS_EXPIRED"), 10);
    EXPECT_EQ(ssl_error_number("X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT"), 18);
    EXPECT_EQ(ssl_error_number("X509_V_ERR_APPLICATION_VERIFICATION"), 50);
    EXPECT_EQ(ssl_error_number(""), 0);
    EXPECT_EQ(ssl_error_number("x509_v_err_cert_has_expired"), 0);
    EXPECT_STREQ(ssl_strerror(10), "X509_V_ERR_CERT_HAS_EXPIRED: The certificate has expired.");
    EXPECT_STREQ(ssl_strerror(12345), "unknown");
}

// Hosts are grouped by registered domain, two-level suffixes such as co.uk included. IP addresses
// go to _addresses and single-label names to _names.
TEST(SslHost, StoredUnderTheRegisteredDomain) {
    EXPECT_EQ(ssl_host_directory("www.example.co.uk"), "example.co.uk");
    EXPECT_EQ(ssl_host_directory("a.b.example.com"), "example.com");
    EXPECT_EQ(ssl_host_directory("127.0.0.1"), "_addresses");
    EXPECT_EQ(ssl_host_directory("localhost"), "_names");
}

// Eviction follows the order of addition, not of use. After adding a, b and c, a look-up of a
// changes nothing, and re-adding b moves it to the end (a, c, b). Adding d then evicts a, and
// adding e evicts c. The test frees each context Find returns.
TEST(CertPoolTest, PastCapacityTheOldestAdditionGoesEvenWhenUsed) {
    CertPool pool(3);
    for (const char* host : {"a.test", "b.test", "c.test"}) pool.Add(host, SSL_CTX_new(TLS_server_method()));
    SSL_CTX* used = pool.Find("a.test");  // a look-up does not make it younger
    ASSERT_NE(used, nullptr);
    SSL_CTX_free(used);
    pool.Add("b.test", SSL_CTX_new(TLS_server_method()));  // replaced: now the youngest
    pool.Add("d.test", SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(pool.Size(), 3u);
    EXPECT_EQ(pool.Find("a.test"), nullptr);
    for (const char* host : {"b.test", "c.test", "d.test"}) {
        SSL_CTX* ctx = pool.Find(host);
        EXPECT_NE(ctx, nullptr) << host;
        SSL_CTX_free(ctx);
    }
    pool.Add("e.test", SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(pool.Find("c.test"), nullptr);  // the oldest addition left now
    pool.Clean();
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(pool.Find("d.test"), nullptr);
}

TEST(ConfigSecret, RoundTripAndTampering) {
    // The key file lives in the installation directory, here a private one.
    TempDir home("qr-secret");
    const std::string& dir = home.path;
    // install_dir reads QUILLROOK_HOME only once, so the test is skipped when an earlier test has
    // already fixed the directory.
    setenv("QUILLROOK_HOME", dir.c_str(), 1);
    if (install_dir() != dir) GTEST_SKIP() << "installation directory was read before this test";

    auto stored = config_secret_encrypt("correct horse");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("correct"), std::string::npos);
    EXPECT_NE(*stored, *config_secret_encrypt("correct horse"));  // a fresh nonce each time
    EXPECT_EQ(config_secret_decrypt(*stored), "correct horse");
    // The key file has to be readable and writable by the owner only (0600).
    EXPECT_EQ(std::filesystem::status(dir + "/config.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::string tampered = *stored;
    // Changing one character of the stored form makes decryption fail. So do plaintext, the bare
    // "qr1:" prefix, characters outside the encoding and a copy cut short by four characters.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {tampered, std::string("correct horse"), std::string("qr1:"),
                                   std::string("qr1:!!!!"), stored->substr(0, stored->size() - 4)})
        EXPECT_FALSE(config_secret_decrypt(bad)) << bad;
}

}  // namespace
