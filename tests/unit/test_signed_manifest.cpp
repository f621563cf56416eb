// Downloads are trusted only through a manifest signed with the installed
// Ed25519 key; code is loaded only from places no other account can change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "signed_manifest.h"
#include "test_support.h"
#include "trusted_path.h"

namespace {

// Deleter that lets Key free an OpenSSL key with EVP_PKEY_free when it goes out of scope.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Makes a fresh Ed25519 key pair on each call, so two calls give keys that cannot verify each
// other's signatures.
Key new_ed25519() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return Key(key);
}

std::string public_pem(EVP_PKEY* key) {
    // Writes the public half as a PEM block into a memory BIO. The bytes are copied into the
    // returned string before the BIO is freed, because data points into the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<size_t>(n)};
}

std::string sign(EVP_PKEY* key, const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the message in one pass with no separate digest, so the digest type is null
    // and the whole text goes to the single EVP_DigestSign call.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    // An Ed25519 signature is 64 bytes; len comes back with the size actually written, and the
    // string is trimmed to it.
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
    // Two lines in sha256sum layout: a digest, then either two spaces or a space and an asterisk,
    // then the name. The matches test shows that the asterisk does not become part of the name.
    return sha256_hex(LIBRARY) + "  libWebFiltering.so\n" + sha256_hex(DATABASE) + " *categories.db\n";
}

TEST(SignedManifest, AcceptsOnlyTheInstalledKeysSignature) {
    Key key = new_ed25519(), other = new_ed25519();
    const std::string text = manifest_text(), pem = public_pem(key.get());
    std::string tampered = text;
    // Swaps a character inside the first digest for a or b, whichever differs from it, so the text
    // always changes while staying well formed.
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
        // A refused manifest lists no files, so nothing from a bad load can be matched later.
        EXPECT_EQ(manifest.files().empty(), !c.ok) << c.what;
    }
}

TEST(SignedManifest, RefusesMalformedOrEscapingLinesEvenWhenSigned) {
    Key key = new_ed25519();
    const std::string pem = public_pem(key.get()), digest = sha256_hex(DATABASE);
    // Each line is signed with the right key, so a refusal can only come from parsing. The lines
    // are: a parent-directory name, a name with a directory, a digest one character short, a
    // digest that is not hex, and a line with no name.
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
    // One extra byte changes the digest, so matching compares content, not only the name.
    EXPECT_FALSE(manifest.matches("libWebFiltering.so", LIBRARY + " "));
    EXPECT_FALSE(manifest.matches("categories.db", LIBRARY));
    // A name absent from the manifest never matches, whatever its bytes.
    EXPECT_FALSE(manifest.matches("unlisted.so", LIBRARY));
}

TEST(SignedManifest, ReadsOneVersionLineUnderTheSignature) {
    Key key = new_ed25519();
    const std::string pem = public_pem(key.get()), lines = manifest_text();
    struct Case {
        std::string text;
        bool ok;
        std::optional<uint64_t> version;
    } cases[] = {
        {"version 20250301120000\n" + lines, true, 20250301120000ULL},
        {lines + "version 7\r\n", true, 7},
        {lines, true, std::nullopt},
        {"version 999999999999999999\n" + lines, true, 999999999999999999ULL},
        {"version 1000000000000000000\n" + lines, false, std::nullopt},  // more than 18 digits
        {"version 1\nversion 2\n" + lines, false, std::nullopt},
        {"version -1\n" + lines, false, std::nullopt},
        {"version 1.2\n" + lines, false, std::nullopt},
        {"version \n" + lines, false, std::nullopt},
        {"version 3 4\n" + lines, false, std::nullopt},
    };
    // A version line may come first or last and may end in CR LF; it holds 1 to 18 decimal digits.
    // Two version lines, a sign, a point, an empty value or a second number refuse the whole
    // manifest, which is then left with no version and no files.
    for (const Case& c : cases) {
        SignedManifest manifest;
        std::string error;
        EXPECT_EQ(manifest.load(c.text, sign(key.get(), c.text), pem, error), c.ok) << c.text << error;
        EXPECT_EQ(manifest.version(), c.version) << c.text;
        EXPECT_EQ(manifest.files().size(), c.ok ? 2u : 0u) << c.text;
    }
    // The version is part of what is signed.
    const std::string signed_text = "version 2\n" + lines, replayed = "version 9\n" + lines;
    SignedManifest manifest;
    std::string error;
    // The signature covers the version line, so swapping 2 for 9 breaks verification and an older
    // signed manifest cannot be relabelled as newer.
    EXPECT_FALSE(manifest.load(replayed, sign(key.get(), signed_text), pem, error));
}

TEST(SignedManifest, OnlyANewerVersionReplacesTheInstalledManifest) {
    const std::string lines = manifest_text();
    auto parsed = [](const std::string& text) {
        SignedManifest m;
        std::string error;
        // parse reads the text without any signature check, which is enough for comparing orders.
        EXPECT_TRUE(m.parse(text, error)) << error;
        return m;
    };
    const SignedManifest v5 = parsed("version 5\n" + lines), unversioned = parsed(lines);
    struct Case {
        const char* what;
        std::string offered;
        const SignedManifest* installed;
        ManifestOrder order;
    } cases[] = {
        {"the installed one again", "version 5\n" + lines, &v5, ManifestOrder::same},
        {"newer", "version 6\n" + lines, &v5, ManifestOrder::newer},
        {"older", "version 4\n" + lines, &v5, ManifestOrder::not_newer},
        {"the same version, other files", "version 5\n" + sha256_hex("x") + "  categories.db\n", &v5,
         ManifestOrder::not_newer},
        {"no version", lines, &v5, ManifestOrder::unversioned},
        {"nothing recorded yet", "version 1\n" + lines, nullptr, ManifestOrder::newer},
        {"nothing recorded, no version", lines, nullptr, ManifestOrder::unversioned},
        {"an unversioned record, unversioned offer", lines, &unversioned, ManifestOrder::same},
        {"an unversioned record, versioned offer", "version 1\n" + lines, &unversioned, ManifestOrder::newer},
    };
    // Same needs the same version and the same files, and another file list under the installed
    // version is not newer. An offer without a version is unversioned unless the record lacks one
    // too. A versioned offer is newer when nothing is recorded or the record is unversioned.
    for (const Case& c : cases)
        EXPECT_EQ(manifest_order(parsed(c.offered), c.installed), c.order) << c.what;
}

TEST(TrustedPath, RefusesWhatAnotherAccountCouldChange) {
    TempDir temp{"qr-trusted"};
    // Keeps the test root writable by its owner only, so the root itself does not decide any case.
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
    // Group or world write on the file or its directory is refused. The exception is a
    // world-writable directory with the sticky bit, where other accounts cannot remove or rename a
    // file they do not own. A file owned by another account is refused too.
    for (const Case& c : cases) {
        // Each case gets its own directory, d0, d1 and so on, so one case's modes never affect the
        // next.
        const std::string dir = temp.path + "/d" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const std::string file = dir + "/lib.so";
        // temp.write takes a path relative to temp.path, so the root and its slash are cut off.
        temp.write(file.substr(temp.path.size() + 1), "code");
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        if (c.other_owner) {
            // Without root the chown would fail, so the case is skipped; n was already advanced,
            // so the directory names stay distinct.
            if (geteuid() != 0) continue;  // only root can give a file away
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        std::string error;
        EXPECT_EQ(trusted_for_loading(file, error), c.ok) << c.what << ": " << error;
    }
    std::string error;
    // A missing path and a directory are both refused.
    EXPECT_FALSE(trusted_for_loading(temp.path + "/missing.so", error));
    EXPECT_FALSE(trusted_for_loading(temp.path, error)) << "a directory is not a library";
}

}  // namespace
