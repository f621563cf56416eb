// Templates: the built-in pages with their variables, escaping, rules by
// profile from files and programs, and what send() writes to the client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "filebuf.h"
#include "http_header.h"
#include "main.h"
#include "process.h"
#include "section.h"
#include "socket.h"
#include "template.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// One template rule written as configuration XML. The defaults make an enabled, parsed file rule
// that answers with text/html and status 200.
struct Rule {
    std::string profiles, name, file, mime_type = "text/html", code = "200", kind = "file", parse = "true";

    // Fields are pasted in without escaping, so a test must not put XML markup in them.
    std::string xml() const {
        return "<template><enabled>true</enabled><comment/><profiles>" + profiles + "</profiles><name>" + name +
               "</name><file>" + file + "</file><mime_type>" + mime_type + "</mime_type><code>" + code +
               "</code><kind>" + kind + "</kind><parse>" + parse + "</parse></template>";
    }
};

class TemplateTest : public SectionFileTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        // The section is made after the section file loads, and it is destroyed before
        // SectionFileTest::TearDown drops the configuration.
        section = std::make_unique<TemplateSection>();
        connection.ip = "127.0.0.1";
    }
    void TearDown() override {
        // The request and response headers are dropped before the section they were used with.
        connection.request = nullptr;
        connection.response = nullptr;
        section.reset();
        SectionFileTest::TearDown();
    }

    // An ASSERT inside this void helper only returns from the helper; the calling test carries on
    // after a failed load.
    void load(const std::vector<Rule>& rules, const std::string& template_dir = "") {
        std::string x = "<quillrook><templates><template_dir>" + template_dir + "</template_dir>";
        for (const Rule& r : rules) x += r.xml();
        x += "</templates></quillrook>";
        std::string error;
        ASSERT_EQ(load_config(x, error, 3), 0) << error;
    }
    std::string write(const std::string& name, const std::string& text, bool executable = false) {
        const std::string path = temp.write(name, text);
        // Mode 0755 lets program rules run the written script.
        if (executable) chmod(path.c_str(), 0755);
        return path;
    }
    // A client on one end of a socketpair; the test reads the other.
    int attach_client() {
        // connection.client wraps fds[0], and the test reads and closes fds[1] itself. A second
        // call replaces both ends, so the earlier peer must already be closed.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection.client = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
        return peer;
    }
    // One response from the peer: head and a body of its Content-Length.
    std::string read_response(std::string& body) {
        // Reading stops once the head and a body of Content-Length bytes have arrived, when the
        // peer closes, or after 2 seconds with nothing to read. For example, a blank line ending
        // at offset 100 with Content-Length 20 gives want = 100 + 4 + 20 = 124.
        std::string text;
        char block[4096];
        pollfd p{peer, POLLIN, 0};
        size_t want = std::string::npos;
        while (text.size() < want && poll(&p, 1, 2000) > 0) {
            ssize_t n = read(peer, block, sizeof block);
            if (n <= 0) break;
            text.append(block, static_cast<size_t>(n));
            size_t end = text.find("\r\n\r\n");
            // Content-Length is read only once, the first time the blank line appears.
            if (end != std::string::npos && want == std::string::npos) {
                std::smatch m;
                std::string head = text.substr(0, end);
                if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)")))
                    want = end + 4 + std::stoul(m[1]);
            }
        }
        size_t end = text.find("\r\n\r\n");
        // Without a blank line the whole text comes back as the head and body is left as it was.
        if (end == std::string::npos) return text;
        body = text.substr(end + 4);
        // end + 2 keeps the last header line's CRLF, so callers can look for "Name: value\r\n" on
        // every line, the last one included.
        return text.substr(0, end + 2);
    }
    bool peer_has_data() {
        pollfd p{peer, POLLIN, 0};
        // A short 100 ms wait is enough to show that nothing was written.
        return poll(&p, 1, 100) > 0;
    }

    std::unique_ptr<TemplateSection> section;
    CONNECTION_T connection;
    int peer = -1;
};

TEST_F(TemplateTest, EveryBuiltinPageRendersWithItsVariables) {
    load({});
    const std::map<std::string, std::string> values = {
        {"URL", "http://example.com:80/x"}, {"HTTP_HOST", "example.com"}, {"HTTP_PORT", "80"},
        {"HTTP_FILE", "/x"}, {"HTTP_PROTO", "http"}, {"INTERFACE", "10.0.0.1"}, {"PORT", "8080"},
        {"REASON", "reason-text"}, {"CATEGORY", "games"}, {"AVSCANNER", "ScannerX"}, {"VIRUSNAME", "Eicar-Test"},
        {"DOWNLOADLIMIT", "1000"}, {"UPLOADLIMIT", "2000"}, {"SIZE", "300"}, {"TRANSFERRED", "150"},
        {"IMAGESCORE", "77"}, {"IMAGETHRESHOLD", "50"},
    };
    // Every variable gets a distinct value, so each one can be found in the rendered page.
    for (const auto& [name, value] : values) connection.variables[name] = value;
    const std::regex variable("@[A-Z_]+@");
    for (const BuiltinPage& entry : template_builtin_pages()) {
        SCOPED_TRACE(std::string(entry.name));
        std::unique_ptr<Filebuf> page = section->get(&connection, entry.name);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->type, entry.mime_type);
        const std::string text(page->view());
        // Pages that are not parsed must come back exactly as stored.
        if (!entry.parse) {
            EXPECT_EQ(text, entry.content);
            continue;
        }
        // every variable the page names is filled in, none is left over
        const std::string source(entry.content);
        for (auto it = std::sregex_iterator(source.begin(), source.end(), variable); it != std::sregex_iterator();
             ++it) {
            // The two @ signs are cut off to leave the variable's name.
            const std::string name = it->str().substr(1, it->str().size() - 2);
            ASSERT_TRUE(values.count(name)) << name;
            EXPECT_NE(text.find(values.at(name)), std::string::npos) << name;
        }
        // After substitution no @NAME@ pattern may remain anywhere in the page.
        EXPECT_FALSE(std::regex_search(text, variable)) << text;
        if (entry.mime_type == "text/html") {
            EXPECT_TRUE(text.starts_with("<!DOCTYPE HTML PUBLIC")) << text.substr(0, 80);
            EXPECT_NE(text.find("<style type=\"text/css\">"), std::string::npos);
            EXPECT_NE(text.find("id=\"PAGE_4\" class=\"centerdialog\""), std::string::npos);
        }
    }
    EXPECT_NE(std::string(section->get(&connection, "proxy.pac")->view()).find("PROXY 10.0.0.1:8080;DIRECT"),
              std::string::npos);
    const std::string badauth(section->get(&connection, "badauth")->view());
    // The script text in badauth, with a quoted @ beside it, must survive unchanged.
    EXPECT_NE(badauth.find("\"@\" + v(\"HTTP_HOST\")"), std::string::npos);
    EXPECT_NE(badauth.find("Authentication Required for http://example.com:80/x"), std::string::npos);
    // the style sheet alone, without a document head
    EXPECT_TRUE(std::string(section->get(&connection, "Interface.CSS")->view()).starts_with("<style"));
    // An unknown page name gives no page at all.
    EXPECT_EQ(section->get(&connection, "nosuchpage"), nullptr);
}

TEST_F(TemplateTest, HostileVariablesAreEscapedInHtmlOnly) {
    // The URL holds every character the HTML escaping has to change: < > ' " and &.
    const std::string hostile = "http://x/<script>alert('1')</script>\"&";
    Rule plain{"", "plaintext", write("plain.txt", "url=@URL@"), "text/plain"};
    load({plain});
    connection.variables["URL"] = hostile;
    connection.variables["INTERFACE"] = "<i>";

    const std::string blocked(section->get(&connection, "blocked")->view());
    EXPECT_EQ(blocked.find("<script>alert"), std::string::npos);
    // In HTML each of those characters comes out as its entity.
    EXPECT_NE(blocked.find("http://x/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&quot;&amp; is blocked"),
              std::string::npos);
    // A text/plain page takes the value as it is.
    EXPECT_EQ(std::string(section->get(&connection, "plaintext")->view()), "url=" + hostile);
    EXPECT_NE(std::string(section->get(&connection, "proxy.pac")->view()).find("PROXY <i>:"), std::string::npos);
    // the request's own values are left as they were
    EXPECT_EQ(connection.variables["URL"], hostile);
}

TEST_F(TemplateTest, RuleByProfileWinsOverTheBuiltinPage) {
    // The rule is named in upper case but answers a request for "blocked". In its file "@@" is
    // expected to become "@", and an unset variable is expected to become empty.
    Rule staff{"staff", "BLOCKED", write("blocked.html", "staff page for @URL@ a@@b [@UNSET@]"), "text/html", "451"};
    Rule status_only{"", "nofile", "", "text/html", "404"};
    Rule missing{"", "gone", "does-not-exist.html", "text/x-gone", "410"};
    load({staff, status_only, missing}, dir);
    connection.variables["URL"] = "u<1>";

    connection.profiles.assign({"staff"});
    int code = 200;
    std::unique_ptr<Filebuf> page = section->get(&connection, "blocked", &code);
    ASSERT_NE(page, nullptr);
    // The URL is escaped, "@@" gives "@" and the unset variable leaves empty brackets.
    EXPECT_EQ(std::string(page->view()), "staff page for u&lt;1&gt; a@b []");
    EXPECT_EQ(page->type, "text/html");
    EXPECT_EQ(code, 451);

    // A profile the rule does not list falls back to the built-in page and leaves code untouched.
    connection.profiles.assign({"guest"});
    code = 200;
    page = section->get(&connection, "blocked", &code);
    ASSERT_NE(page, nullptr);
    EXPECT_NE(std::string(page->view()).find("u&lt;1&gt; is blocked"), std::string::npos);
    EXPECT_EQ(code, 200);

    // an empty file: the built-in page with the rule's status
    code = 200;
    page = section->get(&connection, "nofile", &code);
    ASSERT_NE(page, nullptr);
    EXPECT_NE(std::string(page->view()).find("File not found"), std::string::npos);
    EXPECT_EQ(code, 404);

    // a file that cannot be read: an empty page with the rule's status and type
    code = 200;
    page = section->get(&connection, "gone", &code);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->len(), 0U);
    EXPECT_EQ(page->type, "text/x-gone");
    EXPECT_EQ(code, 410);
}

TEST_F(TemplateTest, DefaultConfigurationSendsRefusalsWith403) {
    std::string error;
    // This loads the shipped default configuration rather than rules written by the test.
    ASSERT_EQ(config_load(3, source_dir() + "/data/config.xml", error), 0) << error;
    for (const char* name : {"blocked", "blacklisted", "noaccess", "badprotocol", "virus", "uploadlimit",
                             "downloadlimit"}) {
        int code = 200;
        ASSERT_NE(section->get(&connection, name, &code), nullptr) << name;
        EXPECT_EQ(code, 403) << name;
    }
    int code = 200;
    // The shipped configuration answers "nofile" with 404.
    ASSERT_NE(section->get(&connection, "nofile", &code), nullptr);
    EXPECT_EQ(code, 404);
}

TEST_F(TemplateTest, ProgramOutputWithItsHeaderAndTheRulesStatus) {
    // The script writes an HTTP head, then a body that shows the URL environment variable, its
    // first argument and a literal @URL@.
    const std::string program = write("page.sh",
                                      "#!/bin/sh\n"
                                      "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nX-Made: yes\\r\\n\\r\\n'\n"
                                      "printf '<p>env=%s arg=%s var=@URL@</p>' \"$URL\" \"$1\"\n",
                                      true);
    // no shell reads the command line: ';' is a plain argument
    Rule rule{"", "custom", program + " 'two words;touch " + dir + "/pwned'", "", "299", "program"};
    load({rule});
    connection.variables["URL"] = "<u>";
    // The response is cleared first, so the check below shows that get() fills it from the
    // program's head.
    connection.response = nullptr;

    int code = 200;
    std::unique_ptr<Filebuf> page = section->get(&connection, "custom", &code);
    ASSERT_NE(page, nullptr);
    // The environment value stays raw, the quoted argument arrives as one word with its space and
    // ';', and the @URL@ in the output is replaced and escaped.
    EXPECT_EQ(std::string(page->view()),
              "<p>env=<u> arg=two words;touch " + dir + "/pwned var=&lt;u&gt;</p>");
    EXPECT_EQ(page->type, "text/html");
    // code carries the rule's 299, while the response keeps the program's own 200.
    EXPECT_EQ(code, 299);
    ASSERT_NE(connection.response, nullptr);
    EXPECT_EQ(connection.response->code, 200);
    // No file appeared, so nothing ran the text after ';'.
    EXPECT_FALSE(fs::exists(dir + "/pwned"));

    attach_client();
    ASSERT_TRUE(section->send("custom", &connection, 200));
    std::string body;
    const std::string head = read_response(body);
    // send() writes the rule's status into the status line, not the program's.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 299 ")) << head;
    EXPECT_EQ(body, "<p>env=<u> arg=two words;touch " + dir + "/pwned var=&lt;u&gt;</p>");
    // afterwards the connection keeps the program's header
    EXPECT_EQ(connection.response->code, 200);
    close(peer);
}

TEST_F(TemplateTest, ProgramRunIsBoundedAndSeesNoInheritedDescriptors) {
    const std::string slow = write("slow.sh", "#!/bin/sh\necho partial\nexec sleep 20\n", true);
    const std::string chatty = write("chatty.sh", "#!/bin/sh\nhead -c 5000 /dev/zero\n", true);
    const std::string silent = write("silent.sh", "#!/bin/sh\nexit 0\n", true);
    // a descriptor the proxy holds without close-on-exec
    int held = open("/dev/null", O_RDONLY);
    // At least 3, so the descriptor is not one of the standard streams.
    ASSERT_GE(held, 3);
    // $$ is the shell's own process id, so the script checks its own descriptor table.
    const std::string fds = write("fds.sh", "#!/bin/sh\n[ -e /proc/$$/fd/" + std::to_string(held) +
                                                " ] && echo leaked || echo closed\n",
                                  true);
    load({{"", "slow", slow, "text/plain", "200", "program"},
          {"", "chatty", chatty, "text/plain", "200", "program"},
          {"", "blocked", silent, "text/plain", "200", "program"},
          {"", "fds", fds, "text/plain", "200", "program"}});
    // With these limits, "slow" overruns 300 ms even though it printed something, and "chatty"
    // writes 5000 bytes against a limit of 1000. Both must give no page.
    section->program_time_limit_ms = 300;
    section->program_output_max = 1000;

    EXPECT_EQ(section->get(&connection, "slow"), nullptr);
    EXPECT_EQ(section->get(&connection, "chatty"), nullptr);
    std::unique_ptr<Filebuf> page = section->get(&connection, "fds");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::string(page->view()), "closed\n");
    close(held);

    // no output: nothing is sent, although a built-in "blocked" exists
    attach_client();
    // The program rule takes the place of the built-in page, so its empty output leaves send()
    // with nothing to send.
    EXPECT_FALSE(section->send("blocked", &connection, 200));
    EXPECT_FALSE(peer_has_data());
    close(peer);
}

TEST_F(TemplateTest, SendWritesTheFixedHeaderAndThePage) {
    // An empty file name makes the rule use the built-in page with status 403.
    load({{"", "blocked", "", "text/html", "403"}});
    connection.variables["URL"] = "http://example.com:80/";
    attach_client();

    // An unknown page writes nothing and returns false.
    EXPECT_FALSE(section->send("nosuchpage", &connection, 404));
    EXPECT_FALSE(peer_has_data());

    ASSERT_TRUE(section->send("blocked", &connection, 200));
    std::string body;
    const std::string head = read_response(body);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
    const size_t x_template = head.find("X-Template: blocked\r\n");
    const size_t server = head.find("Server: Quillrook\r\n");
    ASSERT_NE(x_template, std::string::npos) << head;
    ASSERT_NE(server, std::string::npos) << head;
    // The X-Template header must come before the Server header.
    EXPECT_LT(x_template, server);
    // The advertised length must match the body that was actually read.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(body.find("http://example.com:80/ is blocked"), std::string::npos);

    // The log entry records what was sent: its status, size, type, and a direct miss from
    // quillrook.
    EXPECT_EQ(connection.entry.status, 403);
    EXPECT_EQ(connection.entry.size, body.size());
    EXPECT_EQ(connection.entry.peer, "quillrook");
    EXPECT_EQ(connection.entry.mime, "text/html");
    EXPECT_EQ(connection.entry.cachecode_value(), CC_TCP_MISS);
    EXPECT_EQ(connection.entry.peercode_value(), PC_DIRECT);

    // one response per request
    EXPECT_FALSE(section->send("blocked", &connection, 200));
    EXPECT_FALSE(peer_has_data());
    close(peer);
}

TEST_F(TemplateTest, SendDiscardsAPendingBodyAndAnswersHeadWithoutOne) {
    load({});
    // The -1 argument is passed as it stands. The peer then writes the five body bytes the header
    // announces, before send() runs.
    connection.request =
        http_header_parse_request("POST http://example.com/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", -1);
    ASSERT_NE(connection.request, nullptr);
    HEADER* request = connection.request.get();
    attach_client();
    ASSERT_EQ(::write(peer, "hello", 5), 5);
    ASSERT_TRUE(section->send("noaccess", &connection, 200));
    // send() must clear the pending-body flag and leave nothing in the client's read buffer.
    EXPECT_FALSE(request->flags & HDR_BODY_PENDING);
    EXPECT_EQ(connection.client->rbuf_len(), 0U);
    std::string body;
    EXPECT_TRUE(read_response(body).starts_with("HTTP/1.1 200 "));
    EXPECT_NE(body.find("Access denied"), std::string::npos);
    close(peer);

    // Plain assignment replaces every earlier flag, and dropping the request leaves only RF_HEAD.
    connection.flags = RF_HEAD;
    connection.request = nullptr;
    attach_client();
    ASSERT_TRUE(section->send("noaccess", &connection, 200));
    const std::string head = read_response(body);
    EXPECT_NE(head.find("Content-Length: "), std::string::npos);
    // The head still states a length, but no body follows it.
    EXPECT_FALSE(peer_has_data());
    close(peer);
}

TEST_F(TemplateTest, NoClientNoPage) {
    load({});
    // No client is attached yet, so send() must refuse.
    EXPECT_FALSE(section->send("blocked", &connection, 200));
    attach_client();
    // Even with a socket attached, a client marked gone gets nothing.
    connection.flags |= RF_CLIENT_GONE;
    EXPECT_FALSE(section->send("blocked", &connection, 200));
    EXPECT_FALSE(peer_has_data());
    close(peer);
}

}  // namespace
