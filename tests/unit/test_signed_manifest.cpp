// Downloads are trusted only through a manifest signed with the installed
// Ed25519 key; code is loaded only from places no other account can change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "signed_manifest.h"
#include "test_support.h"
#include "trusted_path.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key new_ed25519() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return Key(key);
}

std::string public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<size_t>(n)};
}

std::string sign(EVP_PKEY* key, const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    std::string signature(64, '\0');
    size_t len = signature.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    signature.resize(len);
    return signature;
}

const std::string LIBRARY = "the library's bytes";
const std::string DATABASE = "domain casino.test Gambling\n";

std::string manifest_text() {
    return sha256_hex(LIBRARY) + "  libWebFiltering.so\n" + sha256_hex(DATABASE) + " *categories.db\n";
}

TEST(SignedManifest, AcceptsOnlyTheInstalledKeysSignature) {
    Key key = new_ed25519(), other = new_ed25519();
    const std::string text = manifest_text(), pem = public_pem(key.get());
    std::string tampered = text;
    tampered[3] = tampered[3] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        std::string text, signature, key;
        bool ok;
    } cases[] = {
        {"good", text, sign(key.get(), text), pem, true},
        {"tampered manifest", tampered, sign(key.get(), text), pem, false},
        {"unsigned", text, "", pem, false},
        {"signed by another key", text, sign(other.get(), text), pem, false},
        {"no key", text, sign(key.get(), text), "", false},
        {"a key that is not Ed25519", text, sign(key.get(), text), "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
         false},
    };
    for (const Case& c : cases) {
        SignedManifest manifest;
        std::string error;
        EXPECT_EQ(manifest.load(c.text, c.signature, c.key, error), c.ok) << c.what << ": " << error;
        EXPECT_EQ(manifest.files().empty(), !c.ok) << c.what;
    }
}

TEST(SignedManifest, RefusesMalformedOrEscapingLinesEvenWhenSigned) {
    Key key = new_ed25519();
    const std::string pem = public_pem(key.get()), digest = sha256_hex(DATABASE);
    const std::string lines[] = {digest + "  ../categories.db\n", digest + "  sub/file\n", digest.substr(1) + "  a\n",
                                 "nothex  a\n", digest + "\n"};
    for (const std::string& text : lines) {
        SignedManifest manifest;
        std::string error;
        EXPECT_FALSE(manifest.load(text, sign(key.get(), text), pem, error)) << text;
        EXPECT_NE(error.find("malformed manifest line"), std::string::npos) << error;
    }
}

TEST(SignedManifest, FileMustMatchItsListedDigest) {
    Key key = new_ed25519();
    const std::string text = manifest_text();
    SignedManifest manifest;
    std::string error;
    ASSERT_TRUE(manifest.load(text, sign(key.get(), text), public_pem(key.get()), error)) << error;
    EXPECT_TRUE(manifest.matches("libWebFiltering.so", LIBRARY));
    EXPECT_TRUE(manifest.matches("categories.db", DATABASE));
    EXPECT_FALSE(manifest.matches("libWebFiltering.so", LIBRARY + " "));
    EXPECT_FALSE(manifest.matches("categories.db", LIBRARY));
    EXPECT_FALSE(manifest.matches("unlisted.so", LIBRARY));
}

TEST(TrustedPath, RefusesWhatAnotherAccountCouldChange) {
    TempDir temp{"qr-trusted"};
    ASSERT_EQ(chmod(temp.path.c_str(), 0750), 0);
    struct Case {
        const char* what;
        mode_t dir_mode, file_mode;
        bool other_owner, ok;
    } cases[] = {
        {"private", 0750, 0640, false, true},
        {"group-writable file", 0750, 0660, false, false},
        {"world-writable file", 0750, 0646, false, false},
        {"group-writable directory", 0770, 0640, false, false},
        {"sticky world-writable directory", 01777, 0640, false, true},
        {"file of another account", 0750, 0640, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string dir = temp.path + "/d" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const std::string file = dir + "/lib.so";
        temp.write(file.substr(temp.path.size() + 1), "code");
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        if (c.other_owner) {
            if (geteuid() != 0) continue;  // only root can give a file away
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        std::string error;
        EXPECT_EQ(trusted_for_loading(file, error), c.ok) << c.what << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(trusted_for_loading(temp.path + "/missing.so", error));
    EXPECT_FALSE(trusted_for_loading(temp.path, error)) << "a directory is not a library";
}

}  // namespace
