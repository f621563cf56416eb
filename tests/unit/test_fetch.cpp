// The internal fetch client against a scripted origin on loopback: what the
// request carries (the one User-Agent line, Basic credentials from the URL
// and only the path in the request line), which responses come back, and
// that download_file writes only a whole 200 body and never a partial or
// foreign file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "test_support.h"
#include "url.h"

namespace {

// Answers one connection with `answer` after reading the request head,
// which it keeps; then closes.
class Origin {
public:
    // Binds a loopback listener and takes the port from the address it fills, then starts serving
    // at once, so a client may connect as soon as the constructor returns.
    explicit Origin(std::string answer) : answer_(std::move(answer)) {
        sockaddr_in a;
        listener_ = loopback_listen(a, 4);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down before the join lets a serve thread still waiting in accept
    // return when no client ever connected, so a test that stops early does not hang here.
    ~Origin() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    // credentials, when given, must carry their own trailing '@', as in "user:pass@"; the host is
    // always the numeric loopback address.
    std::string url(const std::string& path, const std::string& credentials = "") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port) + path;
    }
    // Joining the serve thread is what makes head_ complete and safe to read here; a do-nothing
    // thread then takes its place so the destructor still has one to join. Call this only after
    // the request was sent, or it waits for a client that never comes.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return head_;
    }

    int port = 0;

private:
    // Handles exactly one connection: it reads a byte at a time and stops once the head ends with
    // a blank line, so nothing past the head is consumed, then writes the whole scripted answer,
    // retrying short writes and giving up on an error, and closes, which is what ends an answer
    // that states no length.
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char ch;
        while (head_.find("\r\n\r\n") == std::string::npos && read(fd, &ch, 1) == 1) head_ += ch;
        size_t done = 0;
        while (done < answer_.size()) {
            ssize_t n = write(fd, answer_.data() + done, answer_.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }

    std::string answer_;
    std::string head_;
    int listener_ = -1;
    std::thread thread_;
};

// Splits a request head on CRLF; the end > at test stops at the first empty line, so the blank
// line ending the head is left out. "GET / HTTP/1.1\r\nHost: h\r\n\r\n" gives two lines.
std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2)
        lines.push_back(head.substr(at, end - at));
    return lines;
}

// A URL the parser rejects is recorded as a failure but yields null instead of ending the test, so
// the caller's own checks still run.
std::unique_ptr<HTTPRESPONSE> fetch(const std::string& url) {
    std::optional<URL> parsed = url_parse(url);
    EXPECT_TRUE(parsed);
    return parsed ? http_fetch(*parsed) : nullptr;
}

}  // namespace

TEST(HttpFetch, RequestCarriesOnlyTheFixedUserAgentAndThePath) {
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto response = fetch(origin.url("/dir/file?x=1"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header->code, 200);
    EXPECT_EQ(response->body.view(), "hello");
    std::vector<std::string> lines = head_lines(origin.request());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /dir/file?x=1 HTTP/1.1");
    // Host and Connection lines are set aside; whatever else the client sent must be exactly the
    // single User-Agent line below.
    std::vector<std::string> own;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].starts_with("Host:") && !lines[i].starts_with("Connection:")) own.push_back(lines[i]);
    EXPECT_EQ(own, std::vector<std::string>{"User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"});
}

TEST(HttpFetch, UrlCredentialsBecomeBasicAndStayOutOfTheRequestLine) {
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(fetch(origin.url("/xml", "admin:s3cret@")));
    const std::string head = origin.request();
    EXPECT_EQ(head_lines(head)[0], "GET /xml HTTP/1.1");
    // The credentials must turn into an Authorization line of the Basic scheme, and the user name
    // must not appear in clear anywhere in the head, the request line included.
    EXPECT_NE(head.find("\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("admin"), std::string::npos);
}

TEST(HttpFetch, CallerHeadersReplaceTheDefaultLine) {
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::optional<URL> url = url_parse(origin.url("/"));
    ASSERT_TRUE(url);
    // Supplying a header list replaces the default User-Agent line, not adds to it.
    std::vector<HTTP_HEADER> headers{{1, "X-Update", "7"}};
    ASSERT_TRUE(http_fetch(*url, &headers));
    const std::string head = origin.request();
    EXPECT_NE(head.find("\r\nX-Update: 7\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST(HttpFetch, WhichResponsesComeBack) {
    struct Case {
        const char* answer;
        bool returned;
        int code;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, 404, "gone"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, 200, "abcde"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil the close", true, 200, "until the close"},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", true, 304, ""},
        // A body cut short is no response: a truncated document must never pass.
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", false, 0, ""},
        {"", false, 0, ""},
    };
    // Each case gets a fresh origin on a new port. The HTTP/1.0 answer gives no length, so its
    // body runs until serve closes. ASSERT_EQ ends the test at the first case whose null-ness is
    // wrong, so the body checks never touch a null response.
    for (const Case& c : cases) {
        Origin origin(c.answer);
        auto response = fetch(origin.url("/"));
        ASSERT_EQ(response != nullptr, c.returned) << c.answer;
        if (!response) continue;
        EXPECT_EQ(response->header->code, c.code) << c.answer;
        EXPECT_EQ(response->body.view(), c.body) << c.answer;
    }
}

TEST(HttpFetch, NothingListeningAndOtherSchemesGiveNull) {
    // A port whose listener has closed refuses connections.
    sockaddr_in a;
    close(loopback_listen(a));
    EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
    // The helper expects this URL to parse, so the null has to come from http_fetch turning the
    // ftp scheme down.
    EXPECT_FALSE(fetch("ftp://127.0.0.1:21/file"));
}

TEST(DownloadFile, OnlyAWhole200BodyBecomesTheFile) {
    struct Case {
        const char* answer;
        long result;
        const char* content;  // of the file afterwards
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nfresh\r\n", 7, "fresh\r\n"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", -1, "old"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", -1, "old"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial", -1, "old"},
    };
    // Each case starts from a directory holding only data.bin with "old" in it. A good download
    // returns the body length, 7 here, with the CRLF kept byte for byte; a non-200 status or a
    // short body returns -1 and the old content stays.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.write("data.bin", "old");
        Origin origin(c.answer);
        EXPECT_EQ(download_file("test", path, origin.url("/data")), c.result) << c.answer;
        EXPECT_EQ(read_text(path), c.content) << c.answer;
        // No temporary file is left behind, whatever happened.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
        EXPECT_EQ(entries, 1u) << c.answer;
    }
}

TEST(DownloadFile, UnwritableDestinationIsMinusTwo) {
    TempDir dir;
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Directories that do not exist give -2, while a URL that does not parse gives -1.
    EXPECT_EQ(download_file("test", dir.path + "/missing/dir/file", origin.url("/")), -2);
    EXPECT_EQ(download_file("test", "/tmp/x", "not a url"), -1);
}
