// The header filter on parsed heads: what the rebuilt head carries after
// the filter, for lines kept as they came and for lines kept in dedicated
// fields of the header record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "header.h"
#include "http_header.h"
#include "process.h"
#include "section.h"
#include "test_support.h"

namespace {

// For allow and deny rules, name and value are case-insensitive patterns (for example
// ^www-authenticate$). For insert, they are the literal header name and value. direction is server
// or client.
struct HeaderRule {
    const char* list;  // allow, deny or insert
    std::string name, value, direction;
};

// Builds an enabled header-filtering section in the given mode. Each rule is enabled, with an
// empty comment and an empty profile list.
std::string rules_xml(const std::string& mode, const std::vector<HeaderRule>& rules) {
    std::string text = "<quillrook><header-filtering><enabled>true</enabled><mode>" + mode + "</mode>";
    for (const HeaderRule& r : rules)
        text += std::string("<") + r.list + "><enabled>true</enabled><comment/><profiles/><name>" + r.name +
                "</name><value>" + r.value + "</value><direction>" + r.direction + "</direction></" + r.list + ">";
    return text + "</header-filtering></quillrook>";
}

// Lines of a rebuilt head, without the first line.
std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> lines;
    // Skips the start line; the loop then stops at the blank line ending the head, or at a tail
    // without CRLF.
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == pos || end == std::string::npos) break;
        lines.push_back(head.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Compares whole lines exactly, case and spacing included.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

class HeaderFilterTest : public SectionFixture<HeaderSection> {
protected:
    void load(const std::string& mode, const std::vector<HeaderRule>& rules) {
        std::string error;
        ASSERT_EQ(load_config(rules_xml(mode, rules), error), 0) << error;
    }
    // The response head rebuilt for the client after the filter ran.
    std::vector<std::string> filtered_response(const std::string& text) {
        CONNECTION_T c;
        // A request is set as well because the filter receives the whole connection, not only the
        // response.
        c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n", -1);
        c.response = http_header_parse_response(text);
        EXPECT_NE(c.response, nullptr);
        // HEADER_SERVER filters the head as it arrived from the server, so only rules whose
        // direction is server take effect.
        section->filter(&c, HEADER_SERVER);
        HeaderSendContext ctx;
        std::string head;
        // HS_CLIENT renders the head as it would go to the client, including fields the header
        // record keeps apart from its plain lines.
        EXPECT_TRUE(header_build(head, *c.response, ctx, HS_CLIENT));
        return head_lines(head);
    }
};

// Two WWW-Authenticate lines, so a value pattern can drop one and keep the other.
const char* const RESPONSE =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Type: text/html\r\n"
    "WWW-Authenticate: Basic realm=\"a\"\r\n"
    "WWW-Authenticate: Bearer\r\n"
    "Cache-Control: private\r\n"
    "Set-Cookie: a=1\r\n"
    "X-Secret: s\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

}  // namespace

TEST_F(HeaderFilterTest, ResponseLinesAndDedicatedFields) {
    struct Case {
        std::string mode;
        std::vector<HeaderRule> rules;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"allow", {}, {"Content-Type: text/html", "WWW-Authenticate: Bearer", "X-Secret: s"}, {}},
        {"allow",
         {{"deny", "^www-authenticate$", "^bearer", "server"}, {"deny", "^cache-control$", "", "server"},
          {"deny", "^content-type$", "", "server"}, {"deny", "^x-secret$", "", "client"}},
         {"WWW-Authenticate: Basic realm=\"a\"", "X-Secret: s", "Set-Cookie: a=1"},
         {"WWW-Authenticate: Bearer", "Cache-Control: private", "Content-Type: text/html"}},
        // deny mode keeps framing only; inserts of a dedicated field set it
        {"deny",
         {{"allow", "^set-cookie$", "", "server"}, {"insert", "Cache-Control", "no-store", "server"},
          {"insert", "X-Added", "1", "server"}, {"insert", "X-Client-Only", "1", "client"}},
         {"Set-Cookie: a=1", "Cache-Control: no-store", "X-Added: 1", "Content-Length: 0"},
         {"Content-Type: text/html", "X-Secret: s", "Cache-Control: private", "X-Client-Only: 1",
          "WWW-Authenticate: Bearer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " with " + std::to_string(c.rules.size()) + " rules");
        // Second case: the value pattern ^bearer removes only the Bearer line, and a
        // client-direction deny leaves X-Secret in the server's response. Content-Type and
        // Cache-Control go too, although they live in dedicated fields.
        load(c.mode, c.rules);
        // Third case: deny mode keeps only allowed lines and the framing (Content-Length).
        // Inserting Cache-Control replaces its dedicated value, and the client-direction insert is
        // ignored for a response.
        std::vector<std::string> lines = filtered_response(RESPONSE);
        for (const std::string& line : c.present) EXPECT_TRUE(has_line(lines, line)) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(has_line(lines, line)) << line;
    }
}

TEST_F(HeaderFilterTest, RequestDedicatedLinesAreRemovedAndSetOnce) {
    load("allow", {{"deny", "^referer$", "", "client"},
                   {"deny", "^x-forwarded-for$", "", "client"},
                   {"insert", "User-Agent", "qr", "client"}});
    CONNECTION_T c;
    c.request = http_header_parse_request(
        "GET http://h.example/ HTTP/1.1\r\nReferer: http://r.example/\r\nUser-Agent: ua\r\n"
        "X-Forwarded-For: 10.0.0.1\r\nCookie: c=1\r\n\r\n",
        -1);
    ASSERT_NE(c.request, nullptr);
    // HEADER_CLIENT filters the request as it came from the client; HS_ORIGIN then renders it for
    // the origin server.
    section->filter(&c, HEADER_CLIENT);
    HeaderSendContext ctx;
    std::string head;
    ASSERT_TRUE(header_build(head, *c.request, ctx, HS_ORIGIN));
    std::vector<std::string> lines = head_lines(head);
    EXPECT_FALSE(has_line(lines, "Referer: http://r.example/"));
    EXPECT_FALSE(has_line(lines, "X-Forwarded-For: 10.0.0.1"));
    EXPECT_TRUE(has_line(lines, "Cookie: c=1"));
    // The request had no Host line; the rebuilt head still carries one, taken from the request
    // URL.
    EXPECT_TRUE(has_line(lines, "Host: h.example"));
    int agents = 0;
    // rfind with position 0 is a prefix test. Exactly one User-Agent line shows that the insert
    // replaced the client's value instead of adding a second line.
    for (const std::string& line : lines) agents += line.rfind("User-Agent:", 0) == 0;
    EXPECT_EQ(agents, 1);
    EXPECT_TRUE(has_line(lines, "User-Agent: qr"));
}

TEST_F(HeaderFilterTest, BypassAndSwitchLeaveTheHeaderAsReceived) {
    load("deny", {});
    CONNECTION_T c;
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\nX-A: 1\r\n\r\n", -1);
    // With this bypass value, filter leaves the head alone and HDR_FILTERED stays clear.
    c.bypass = 0x2;
    section->filter(&c, HEADER_CLIENT);
    EXPECT_EQ(c.request->flags & HDR_FILTERED, 0u);
    c.bypass = 0;
    // The same head is filtered again once bypass is cleared, which shows the first call left it
    // unfiltered and open to filtering.
    section->filter(&c, HEADER_CLIENT);
    EXPECT_NE(c.request->flags & HDR_FILTERED, 0u);
    EXPECT_TRUE(c.request->filtered_headers.empty());
}
