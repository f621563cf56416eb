// URL commands: what each request form yields and what is left of the
// request, the Referer redirect, locations carrying commands, and the
// rights that keep or drop them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "http_header.h"
#include "process.h"
#include "socket.h"
#include "urlcommand.h"

namespace {

// Holds a connection whose request is owned here.
struct Request {
    // The connection owns the parsed request; header points into it and stays null if parsing
    // failed.
    CONNECTION_T connection;
    HEADER* header = nullptr;

    explicit Request(const std::string& text, bool drop_host_header = false) {
        connection.request = http_header_parse_request(text, -1);
        header = connection.request.get();
        if (!header) return;
        // Clearing host_header models a transparent request that arrived without a Host header.
        if (drop_host_header) header->host_header.clear();
    }
    // Releases the commands that extraction attached to the connection.
    ~Request() { url_command_free(&connection); }
};

// Renders a command list the way the cases spell it: names in order, blank-separated, each
// argument in brackets, e.g. "offline bypass[f-h]"; a null list gives "".
std::string commands_text(const url_command_t* commands) {
    std::string out;
    for (const url_command_t* c = commands; c != nullptr; c = c->next.get()) {
        if (!out.empty()) out += " ";
        out += c->name;
        if (c->argument) out += "[" + *c->argument + "]";
    }
    return out;
}

struct ExtractCase {
    const char* what;
    std::string request;
    bool drop_host_header;
    std::string commands;  // names with arguments, blank-separated
    std::string host;      // h.host, or the Host header for transparent requests
    std::string file;
    std::string url;       // empty: not checked
    std::string referer;   // empty: not checked
};

TEST(UrlCommandExtract, RequestFormsYieldCommandsAndTheRestOfTheRequest) {
    // Command labels start with xx-- in any case and end in a dot. Extraction strips them from the
    // host, rebuilds url with an explicit :80, and stops at an empty name or at an argument such
    // as "a,b" that breaks the grammar, leaving the rest in the host. Without a Host header the
    // first path segment carries them, with %5B and %5D decoded. A POST adopts its Referer's
    // commands and the Referer loses them, unless a label holds control characters.
    const std::vector<ExtractCase> cases = {
        {"proxy form, two labels", "GET http://xx--offline.xx--bypass[f-h].example.com/a HTTP/1.1\r\n\r\n",
         false, "offline bypass[f-h]", "example.com", "/a", "http://example.com:80/a", ""},
        {"label prefix in any case, name kept", "GET / HTTP/1.1\r\nHost: XX--Raw.example.com:8080\r\n\r\n",
         false, "Raw", "example.com:8080", "/", "", ""},
        {"label without a dot is no command", "GET http://xx--name/ HTTP/1.1\r\n\r\n", false, "", "xx--name",
         "/", "http://xx--name:80/", ""},
        {"empty name ends the list", "GET http://xx--.example.com/ HTTP/1.1\r\n\r\n", false, "",
         "xx--.example.com", "/", "", ""},
        {"argument outside the grammar ends the list",
         "GET http://xx--fresh.xx--template[a,b].example.com/ HTTP/1.1\r\n\r\n", false, "fresh",
         "xx--template[a,b].example.com", "/", "", ""},
        {"CONNECT host", "CONNECT xx--fresh.example.com:443 HTTP/1.1\r\n\r\n", false, "fresh", "example.com",
         "", "", ""},
        {"transparent, labels in the Host header",
         "GET /page HTTP/1.1\r\nHost: xx--raw.xx--template[proxy.pac].example.com:8080\r\n\r\n", false,
         "raw template[proxy.pac]", "example.com:8080", "/page", "", ""},
        {"transparent without Host, first path segment",
         "GET /xx--fresh./index.html HTTP/1.1\r\nHost: h\r\n\r\n", true, "fresh", "", "/index.html", "", ""},
        {"transparent without Host, encoded brackets",
         "GET /xx--bypass%5Bf%5D./x/y HTTP/1.1\r\nHost: h\r\n\r\n", true, "bypass[f]", "", "/x/y", "", ""},
        {"transparent without Host, segment is the whole path",
         "GET /xx--fresh. HTTP/1.1\r\nHost: h\r\n\r\n", true, "fresh", "", "/", "", ""},
        {"POST adopts the Referer's commands",
         "POST http://example.com/form HTTP/1.1\r\nReferer: http://xx--raw.example.com/page?a=b&c=d\r\n"
         "Content-Length: 0\r\n\r\n",
         false, "raw", "example.com", "/form", "", "http://example.com/page?a=b&c=d"},
        {"own commands win over the Referer's",
         "GET http://xx--fresh.example.com/ HTTP/1.1\r\nReferer: http://xx--raw.example.com/\r\n\r\n", false,
         "fresh", "example.com", "/", "", "http://example.com/"},
        {"control characters in a Referer label are refused",
         "POST http://example.com/ HTTP/1.1\r\nReferer: http://xx--raw[%0d%0aSet-Cookie:x].example.com/\r\n"
         "Content-Length: 0\r\n\r\n",
         false, "", "example.com", "/", "", "http://xx--raw[%0d%0aSet-Cookie:x].example.com/"},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.what);
        Request r(c.request, c.drop_host_header);
        ASSERT_NE(r.connection.request, nullptr);
        // true means the request goes on; the redirect test below shows false when it was already
        // answered.
        ASSERT_TRUE(url_command_extract(&r.connection));
        EXPECT_EQ(commands_text(url_command_list(&r.connection)), c.commands);
        const HEADER& h = *r.header;
        // An origin-form request keeps its host in host_header, the other forms in host.
        EXPECT_EQ(h.type == HT_ORIGIN ? h.host_header : h.host, c.host);
        // A CONNECT request has no file to compare.
        if (h.type != HT_CONNECT) {
            EXPECT_EQ(h.file, c.file);
        }
        if (!c.url.empty()) {
            EXPECT_EQ(h.url, c.url);
        }
        if (!c.referer.empty()) {
            EXPECT_EQ(h.referer, c.referer);
        }
    }
}

TEST(UrlCommandExtract, HostHeaderLineFollowsTheStrippedHost) {
    Request r("GET / HTTP/1.1\r\nHost: xx--raw.example.com\r\n\r\n");
    ASSERT_TRUE(url_command_extract(&r.connection));
    int host_lines = 0;
    // The Host line in the header list is rewritten in place to the stripped host, not added a
    // second time.
    for (const HTTP_HEADER& line : r.header->headers) {
        if (line.name != "Host") continue;
        ++host_lines;
        EXPECT_EQ(line.value, "example.com");
    }
    EXPECT_EQ(host_lines, 1);
}

TEST(UrlCommandExtract, ExtractingAgainReplacesThePreviousCommands) {
    Request r("GET http://xx--raw.example.com/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(url_command_extract(&r.connection));
    ASSERT_NE(url_command_find(&r.connection, "raw"), nullptr);
    // a second pass over the already stripped request finds nothing new
    ASSERT_TRUE(url_command_extract(&r.connection));
    // The earlier list is replaced, not kept: the second pass finds no labels left and leaves the
    // list empty.
    EXPECT_EQ(url_command_list(&r.connection), nullptr);
}

// Reads until the peer closes, an error, two seconds without data, or the end of the header block;
// the redirect carries Content-Length: 0, so nothing follows the header.
std::string read_all(int fd) {
    std::string out;
    char block[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) break;
        out.append(block, static_cast<size_t>(n));
        if (out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
}

TEST(UrlCommandExtract, GetWithReferersCommandsIsRedirectedToTheUrlCarryingThem) {
    const struct {
        const char* what;
        std::string request;
        std::string location;
    } cases[] = {
        {"proxy form", "GET http://example.com/next?x=1 HTTP/1.1\r\nReferer: http://xx--raw.xx--bypass[f].example.com/\r\n\r\n",
         "Location: http://xx--raw.xx--bypass[f].example.com:80/next?x=1\r\n"},
        {"transparent", "GET /next HTTP/1.1\r\nHost: example.com:8080\r\nReferer: http://xx--raw.example.com:8080/\r\n\r\n",
         "Location: http://xx--raw.example.com:8080/next\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        // The connection writes to fds[0] as its client socket; the test reads the answer from
        // fds[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Request r(c.request);
        r.connection.client = std::make_unique<Socket>(fds[0]);
        r.connection.keepalive_client = 1;
        // A GET with no commands of its own whose Referer has some is answered with a 302 to the
        // same URL carrying them, so extraction returns false and attaches no list.
        EXPECT_FALSE(url_command_extract(&r.connection));
        EXPECT_EQ(url_command_list(&r.connection), nullptr);
        std::string answer = read_all(fds[1]);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 ")) << answer;
        EXPECT_NE(answer.find(c.location), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
        close(fds[1]);
    }
}

TEST(UrlCommandAdd, LocationsCarryTheRequestsCommands) {
    // The query holds a slash, yet the relative case below shows the base directory stays /dir/.
    Request r("GET http://xx--raw.xx--bypass[f].example.com/dir/page?q=a/b HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(url_command_extract(&r.connection));
    const struct {
        std::string location, expected;
    } cases[] = {
        {"http://other.org/x", "http://xx--raw.xx--bypass[f].other.org/x"},
        {"https://other.org/x", "https://xx--raw.xx--bypass[f].other.org/x"},
        {"/abs?y=1", "http://xx--raw.xx--bypass[f].example.com:80/abs?y=1"},
        {"rel", "http://xx--raw.xx--bypass[f].example.com:80/dir/rel"},
        {"//cdn.org/y", "http://xx--raw.xx--bypass[f].cdn.org/y"},
        {"/" + std::string(5000, 'a'), "/" + std::string(5000, 'a')},
    };
    // url_command_add puts the request's command labels in front of the location's host. An
    // absolute URL keeps its scheme, a scheme-relative one takes http, and paths are resolved
    // against the request's host with :80. The 5001-character location comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(url_command_add(&r.connection, c.location), c.expected);

    Request plain("GET http://example.com/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(url_command_extract(&plain.connection));
    // With no commands the location is returned as given.
    EXPECT_EQ(url_command_add(&plain.connection, "/x"), "/x");
}

TEST(UrlCommandCreate, LabelsRoundTrip) {
    std::string text = "xx--offline.xx--bypass[f-h].xx--template[].rest";
    // url_command_parse strips the leading labels from text in place and returns them as a list.
    UrlCommandList commands = url_command_parse(text);
    EXPECT_EQ(text, "rest");
    // Each label is rebuilt with its trailing dot, and an empty argument keeps its "[]", distinct
    // from having no argument.
    EXPECT_EQ(url_command_create(commands.get()), "xx--offline.xx--bypass[f-h].xx--template[].");
    // Names are looked up ignoring case.
    EXPECT_EQ(url_command_find(commands.get(), "TEMPLATE")->argument, std::optional<std::string>(""));
    EXPECT_EQ(url_command_find(commands.get(), "offline")->argument, std::nullopt);
    EXPECT_EQ(url_command_find(static_cast<const url_command_t*>(nullptr), "offline"), nullptr);
}

TEST(UrlCommandParse, LongChainsAreReadAndFreed) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "xx--a.";
    text += "example.com";
    // A chain of 20000 labels is parsed in full and freed when commands goes out of scope.
    UrlCommandList commands = url_command_parse(text);
    EXPECT_EQ(text, "example.com");
    size_t count = 0;
    for (const url_command_t* c = commands.get(); c != nullptr; c = c->next.get()) ++count;
    EXPECT_EQ(count, 20000U);
}

TEST(UrlCommandRights, BypassLettersAndTheRightToKeepCommands) {
    const struct {
        std::string host;
        uint32_t access, before, after;
        bool kept;
    } cases[] = {
        {"xx--bypass[f-hm].example.com", 0x60, 0x6, 0x1, true},
        {"xx--bypass[kd-f].example.com", 0x60, 0x1, 0x300, true},
        {"xx--bypass.example.com", 0x60, 0, ~0U, true},
        {"xx--bypass[f].example.com", 0x40, 0, 0, true},   // no right to bypass
        {"xx--bypass[f].example.com", 0x20, 0, 0x1, false}, // bypass applies, commands dropped
        {"xx--raw.example.com", 0x0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Request r("GET http://" + c.host + "/ HTTP/1.1\r\n\r\n");
        ASSERT_NE(r.connection.request, nullptr);
        ASSERT_TRUE(url_command_extract(&r.connection));
        r.connection.access_flags = c.access;
        r.connection.bypass = c.before;
        // With access 0x60 the letters replace the earlier bypass value rather than adding to it
        // (0x6 becomes 0x1), and a bare bypass sets every bit. With 0x40 alone bypass stays as it
        // was and the commands are kept; with 0x20 alone the bypass is applied and the list
        // dropped; with no access even raw is dropped.
        url_command_rights_apply(&r.connection);
        EXPECT_EQ(r.connection.bypass, c.after);
        EXPECT_EQ(url_command_list(&r.connection) != nullptr, c.kept);
    }
}

}  // namespace
