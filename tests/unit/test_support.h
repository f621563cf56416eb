// Helpers shared by the unit tests: the source tree, connected sockets,
// files and private directories, and fixtures for loaded sections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "section.h"

// The checkout's root: QR_SOURCE_DIR when CTest sets it, else from this file.
inline std::string source_dir() {
    if (const char* dir = getenv("QR_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A socket listening on a free loopback port; its address in `a`.
inline int loopback_listen(sockaddr_in& a, int backlog = 1) {
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lsn, backlog), 0);
    EXPECT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return lsn;
}

// A connected loopback TCP pair: {accepted side, connecting side}.
inline std::pair<int, int> tcp_pair() {
    sockaddr_in a;
    int lsn = loopback_listen(a);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int srv = accept(lsn, nullptr, nullptr);
    close(lsn);
    return {srv, cli};
}

// The whole of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private directory under /tmp, removed with all it holds.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qr-unit") : path(make(prefix)) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` as the file `name` in the directory; returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    const std::string path;

private:
    static std::string make(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        return pattern;
    }
};

// A section file loaded and a private directory for the configuration files
// a test writes; the loaded configuration is dropped afterwards. Fixtures
// that make their sections themselves derive from this.
class SectionFileTest : public ::testing::Test {
protected:
    explicit SectionFileTest(std::string file = source_dir() + "/data/section.xml")
        : section_file(std::move(file)) {}
    void SetUp() override {
        std::string error;
        ASSERT_EQ(section_file_load(section_file, error), 0) << error;
        document.reset();
    }
    void TearDown() override { document.reset(); }
    // Writes `xml` as the configuration file and loads it; 0 when loaded.
    int load_config(const std::string& xml, std::string& error, int reset = 1) {
        return config_load(reset, temp.write("config.xml", xml), error);
    }

    const std::string section_file;
    TempDir temp;
    const std::string& dir = temp.path;
};

// One section under test, with the plain ones made after it; all of it
// undone afterwards.
template <class SectionType>
class SectionFixture : public SectionFileTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        section = std::make_unique<SectionType>();
        sections_create_plain();
    }
    void TearDown() override {
        sections_destroy_plain();
        section.reset();
        SectionFileTest::TearDown();
    }

    std::unique_ptr<SectionType> section;
};
