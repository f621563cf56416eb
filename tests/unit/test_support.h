// Helpers shared by the unit tests: the source tree and connected sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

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
