// Helpers shared by the unit tests: the source tree, connected sockets and
// a fixture for one policy section.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "section.h"

// The checkout's root: QR_SOURCE_DIR when CTest sets it, else from this file.
inline std::string source_dir() {
    if (const char* dir = getenv("QR_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A connected loopback TCP pair: {accepted side, connecting side}.
inline std::pair<int, int> tcp_pair() {
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lsn, 1), 0);
    EXPECT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int srv = accept(lsn, nullptr, nullptr);
    close(lsn);
    return {srv, cli};
}

// One section under test: the section file loaded, the section and the
// plain ones made, and a private directory for the configuration files a
// test writes; all of it undone afterwards.
template <class SectionType>
class SectionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_EQ(section_file_load(source_dir() + "/data/section.xml", error), 0) << error;
        section = std::make_unique<SectionType>();
        sections_create_plain();
        char pattern[] = "/tmp/qr-section-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        sections_destroy_plain();
        section.reset();
        document.reset();
        std::filesystem::remove_all(dir);
    }
    // Writes `xml` as the configuration file and loads it; 0 when loaded.
    int load_config(const std::string& xml, std::string& error) {
        const std::string path = dir + "/config.xml";
        std::ofstream(path) << xml;
        return config_load(1, path, error);
    }

    std::unique_ptr<SectionType> section;
    std::string dir;
};
