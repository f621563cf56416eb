// Minting on the loops: two requests of one loop that want the certificate
// of a host nobody has asked for take turns while its key is made off the
// loop, and both get the one context minted for it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "event_loop.h"
#include "misc.h"
#include "sslcert.h"
#include "test_support.h"

namespace {

// An inspecting section in a private installation directory.
class MintTest : public SectionFixture<SSLcertSection> {
protected:
    void SetUp() override {
        setenv("QUILLROOK_HOME", home.path.c_str(), 1);
        if (install_dir() != home.path) GTEST_SKIP() << "installation directory was read before this test";
        ASSERT_NO_FATAL_FAILURE(SectionFixture::SetUp());
        auto passphrase = config_secret_encrypt("mint secret");
        ASSERT_TRUE(passphrase);
        std::string error;
        ASSERT_EQ(load_config("<quillrook><sslcert><enabled>true</enabled><server_config><enabled>true</enabled>"
                              "<passphrase>" + *passphrase + "</passphrase></server_config></sslcert></quillrook>",
                              error),
                  0)
            << error;
        ASSERT_EQ(section->get_is_valid(), static_cast<unsigned>(SSLV_ALL));
    }

    TempDir home{"qr-mint"};
};

}  // namespace

TEST_F(MintTest, TwoRequestsOfOneLoopForANewHostShareOneMint) {
    EventLoop loop;
    SSL_CTX* got[2] = {nullptr, nullptr};
    for (SSL_CTX*& ctx : got) loop.spawn([&] { ctx = section->get_domain_ctx("mint.test"); });
    loop.run_until_done();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path + "/CA/certs"))
        files += entry.is_regular_file() && entry.path().filename() == "mint.test";
    EXPECT_EQ(files, 1u);
    for (SSL_CTX* ctx : got) SSL_CTX_free(ctx);
}
