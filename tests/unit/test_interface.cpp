// The web interface's pure pieces: which requests reach it and at which
// path, the log-in cookie and password checks, form tokens, and multipart
// form bodies.
#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface.h"
#include "interface_login.h"

namespace {

// ---- reaching the interface ----

struct FormCase {
    // True when the request line carries only a path; false when it names a full URL, whose host
    // then goes in target_host.
    const char* what;
    bool origin_form;
    // The request path with any query. The cases show the query is dropped from the routed path,
    // so "/config?section=x" gives "/config".
    const char* file;
    // The host from an absolute request URL. It is matched without regard to case, so
    // "QuillRook.CFG" still gives the host form.
    const char* target_host;
    // The Host header as sent, possibly with a port. An empty value stands for a request without
    // Host.
    const char* host_header;
    InterfaceForm form;
    bool redirect;
    // The expected path, compared only when no redirect is expected.
    const char* path;
};

// The pseudo-host is reached two ways: as the host itself (from the URL or the Host header, on any
// port), or as a leading path segment when Host is absent or names the proxy. A path segment on
// any other site stays ordinary traffic.
TEST(InterfaceRouting, FormAndPathOfRequests) {
    // The proxy's own name and address. Only with one of these, or with no Host header, is the
    // path prefix taken as the interface.
    const std::vector<std::string> own{"gate.lan", "10.0.0.1"};
    const FormCase cases[] = {
        {"proxy form", false, "/config?section=x", "quillrook.cfg", "quillrook.cfg", InterfaceForm::host, false,
         "/config"},
        {"proxy form, other case", false, "/Stats", "QuillRook.CFG", "", InterfaceForm::host, false, "/Stats"},
        {"proxy form, site root", false, "/", "quillrook.cfg", "", InterfaceForm::host, false, "/"},
        {"proxy form for another site", false, "/quillrook.cfg/config", "example.com", "example.com",
         InterfaceForm::none, false, ""},
        {"transparent, Host names the pseudo-host", true, "/log", "", "quillrook.cfg:80", InterfaceForm::host, false,
         "/log"},
        {"prefix without Host", true, "/quillrook.cfg/config", "", "", InterfaceForm::prefix, false, "/config"},
        {"prefix with the proxy's name", true, "/quillrook.cfg/save?x=1", "", "gate.lan:3128", InterfaceForm::prefix,
         false, "/save"},
        {"prefix with the proxy's address", true, "/QUILLROOK.CFG/", "", "10.0.0.1", InterfaceForm::prefix, false,
         "/"},
        {"bare prefix redirects", true, "/quillrook.cfg", "", "", InterfaceForm::prefix, true, ""},
        {"prefix followed by a query redirects", true, "/quillrook.cfg?a=b", "", "gate.lan", InterfaceForm::prefix,
         true, ""},
        {"prefix on another site is traffic", true, "/quillrook.cfg/config", "", "www.example.com",
         InterfaceForm::none, false, ""},
        {"ordinary transparent request", true, "/index.html", "", "www.example.com", InterfaceForm::none, false, ""},
        {"short path", true, "/quill", "", "", InterfaceForm::none, false, ""},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        InterfaceForm form = interface_form(c.origin_form, c.file, c.target_host, c.host_header, own);
        EXPECT_EQ(form, c.form);
        // Routing is only defined for requests that reach the interface.
        if (form == InterfaceForm::none) continue;
        InterfaceRoute route = interface_route(form, c.file);
        EXPECT_EQ(route.redirect, c.redirect);
        // A redirect carries no path to check. The bare prefix "/quillrook.cfg" and
        // "/quillrook.cfg?a=b" both lack the slash that starts a path.
        if (!c.redirect) {
            EXPECT_EQ(route.path, c.path);
        }
    }
}

// ---- log-in ----

const std::string KEY(32, 'k');

TEST(InterfaceLogin, CookieAcceptedOnlyAsIssued) {
    // A fixed clock keeps expiry comparisons exact. The cookie below expires at 1800003600, a
    // ten-digit number.
    const time_t now = 1'800'000'000;
    const std::string good = login_cookie_make(KEY, "admin", "$6$salt$hash", 4, now + 3600);
    EXPECT_TRUE(login_cookie_valid(KEY, good, "admin", "$6$salt$hash", 4, now));
    // Valid one second before expiry; the "expired" case below shows the cookie is refused at now
    // + 3600 itself.
    EXPECT_TRUE(login_cookie_valid(KEY, good, "admin", "$6$salt$hash", 4, now + 3599));

    std::string flipped = good;
    // Changes the final character, which the "no MAC" case shows belongs to the MAC after the
    // second '|'.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // Correctly signed, yet refused at now because its expiry lies 7200 s ahead. The validator
    // therefore limits how far in the future an expiry may be.
    const std::string later = login_cookie_make(KEY, "admin", "$6$salt$hash", 4, now + 7200);
    std::string stretched = good;
    // Overwrites the ten expiry digits right after the first '|' with now + 7200, leaving the old
    // MAC in place.
    stretched.replace(stretched.find('|') + 1, 10, std::to_string(now + 7200));
    struct Case {
        const char* what;
        std::string value, key, user, stored;
        uint64_t epoch;
        time_t now;
    } refused[] = {
        {"expired", good, KEY, "admin", "$6$salt$hash", 4, now + 3600},
        {"tampered MAC", flipped, KEY, "admin", "$6$salt$hash", 4, now},
        {"expiry moved without a new MAC", stretched, KEY, "admin", "$6$salt$hash", 4, now},
        {"beyond the one-hour lifetime", later, KEY, "admin", "$6$salt$hash", 4, now},
        {"another user", good, KEY, "root", "$6$salt$hash", 4, now},
        {"password changed since", good, KEY, "admin", "$6$salt$other", 4, now},
        {"logged out since (a later epoch)", good, KEY, "admin", "$6$salt$hash", 5, now},
        {"another installation key", good, std::string(32, 'x'), "admin", "$6$salt$hash", 4, now},
        {"empty", "", KEY, "admin", "$6$salt$hash", 4, now},
        {"no MAC", "admin|1800003600", KEY, "admin", "$6$salt$hash", 4, now},
        {"expiry not a number", "admin|18e8|00", KEY, "admin", "$6$salt$hash", 4, now},
    };
    // Each case changes one input from the accepted cookie, so each refusal is due to that input
    // alone.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(login_cookie_valid(c.key, c.value, c.user, c.stored, c.epoch, c.now));
    }
}

TEST(InterfaceLogin, UserNamesWithSeparatorsStayApart) {
    const time_t now = 1'800'000'000;
    // The user name contains the field separator. The next check shows it cannot be read back as
    // user "a" with the rest shifted into later fields.
    const std::string cookie = login_cookie_make(KEY, "a|b", "pw", 0, now + 60);
    EXPECT_TRUE(login_cookie_valid(KEY, cookie, "a|b", "pw", 0, now));
    EXPECT_FALSE(login_cookie_valid(KEY, cookie, "a", "pw", 0, now));
    // With no ';' or space, the value can go in a cookie header as it stands.
    EXPECT_EQ(cookie.find(';'), std::string::npos);
    EXPECT_EQ(cookie.find(' '), std::string::npos);
}

// Referer of a form: the pseudo-host on any port; the proxy's name or the
// address it was reached on only on a port it listens on.
TEST(InterfaceLogin, BackOffPerAddressAndUserName) {
    const LoginAttempt admin{"192.0.2.10", "admin", true};
    // A failure under a name other than the administrator's, from the same address as the admin
    // attempt.
    const LoginAttempt other{"192.0.2.10", "", false};
    const LoginAttempt elsewhere{"192.0.2.11", "admin", true};
    // The back-off records are shared process state, so counts are taken relative to what earlier
    // tests left.
    const size_t before = login_backoff_records();
    // wrong passwords under other names, as many as anyone cares to send
    for (int i = 0; i < 10000; ++i) login_backoff_failed(other);
    EXPECT_GT(login_backoff_remaining(other), 0);
    EXPECT_EQ(login_backoff_remaining(admin), 0) << "other names delay the administrator";
    // Ten thousand failures under other names add a single record, so unknown names cannot grow
    // the table.
    EXPECT_EQ(login_backoff_records(), before + 1) << "other names share one record";
    // the administrator's own name is slowed after three, from that address only
    for (int i = 0; i < 4; ++i) login_backoff_failed(admin);
    EXPECT_GT(login_backoff_remaining(admin), 0);
    // Same user name, different address: that record is separate and not delayed.
    EXPECT_EQ(login_backoff_remaining(elsewhere), 0);
    login_backoff_cleared(admin);
    EXPECT_EQ(login_backoff_remaining(admin), 0);
    // Clearing the administrator's record leaves the other-names record for the same address in
    // place.
    EXPECT_GT(login_backoff_remaining(other), 0);
}

TEST(InterfaceReferer, OwnPagesOnly) {
    // Captures nothing, so unary + below turns it into a plain function pointer. The proxy is
    // taken to listen on 3128 and 80.
    auto listening = [](int port) { return port == 3128 || port == 80; };
    const struct {
        const char* referer;
        bool own;
    } cases[] = {
        {"http://quillrook.cfg/config", true},
        {"http://QUILLROOK.CFG:8080/save", true},
        {"http://gate.lan:3128/quillrook.cfg/log", true},
        {"http://gate.lan/quillrook.cfg/log", true},  // port 80, listened on here
        {"http://10.0.0.1:3128/quillrook.cfg/", true},
        {"http://gate.lan:1/", false},  // another service of the same host
        {"http://gate.lan:31280/", false},
        {"http://10.0.0.1:8080/quillrook.cfg/", false},
        {"http://gate.lan.evil.example/", false},
        {"http://quillrook.cfg.evil.example/", false},
        {"http://quillrook.cfg", false},
        {"https://quillrook.cfg/config", false},
        {"http://gate.lan:x/", false},
        {"http://evil.example/?http://quillrook.cfg/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.referer);
        // Per the cases: a URL with no port counts as port 80, and port 31280 is not 3128. Suffix
        // hosts, https, a non-numeric port, a URL without a path, and the pseudo-host inside a
        // query are all refused.
        EXPECT_EQ(referer_is_own(c.referer, "gate.lan", "10.0.0.1", +listening), c.own);
    }
}

// Produces a crypt(3) hash for the given method prefix. Returns empty when salt generation or
// hashing fails, so the ASSERT in the caller stops on a method the library lacks.
std::string hash_of(const char* password, const char* prefix) {
    crypt_data data{};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 and no random bytes leave the cost and salt randomness to the library.
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) return {};
    // crypt_rn writes into data and returns null on failure.
    const char* hashed = crypt_rn(password, salt, &data, sizeof data);
    return hashed ? hashed : "";
}

TEST(InterfaceLogin, PasswordsCheckedAgainstHashOrClearText) {
    // "$y$" is yescrypt and "$6$" is SHA-512 crypt; both must verify.
    for (const char* prefix : {"$y$", "$6$"}) {
        SCOPED_TRACE(prefix);
        const std::string stored = hash_of("s3cret pass", prefix);
        ASSERT_FALSE(stored.empty());
        EXPECT_TRUE(interface_password_is_hash(stored));
        EXPECT_TRUE(interface_password_check(stored, "s3cret pass"));
        EXPECT_FALSE(interface_password_check(stored, "s3cret pas"));
        EXPECT_FALSE(interface_password_check(stored, ""));
        // the hash itself is not a password
        EXPECT_FALSE(interface_password_check(stored, stored));
        // crypt() reads up to a NUL: what follows must not be ignored
        EXPECT_FALSE(interface_password_check(stored, std::string("s3cret pass\0junk", 16)));
    }
    const std::string made = interface_password_hash("made here");
    EXPECT_TRUE(interface_password_is_hash(made));
    EXPECT_TRUE(interface_password_check(made, "made here"));
    EXPECT_NE(made, interface_password_hash("made here"));  // salted
    // A lone "$" is not taken as a hash, so such a stored value is compared as clear text.
    EXPECT_FALSE(interface_password_is_hash("plain"));
    EXPECT_FALSE(interface_password_is_hash("$"));
    // Clear-text passwords are compared exactly: no trimming and no case folding.
    EXPECT_TRUE(interface_password_check("plain", "plain"));
    EXPECT_FALSE(interface_password_check("plain", "plain "));
    EXPECT_FALSE(interface_password_check("plain", "Plain"));
}

TEST(InterfaceLogin, FormTokenBelongsToSessionAndKey) {
    const std::string token = form_token(KEY, "session-a");
    // The token is a fixed 32 characters and depends only on key and session, so recomputing it on
    // submit gives the same value.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token, form_token(KEY, "session-a"));
    EXPECT_NE(token, form_token(KEY, "session-b"));
    EXPECT_NE(token, form_token(std::string(32, 'x'), "session-a"));
    EXPECT_TRUE(form_token_valid(KEY, "session-a", token));
    // A different session, an empty token, and tokens one character short or long are all refused.
    for (const std::string& other : {form_token(KEY, "session-b"), std::string(), token.substr(1), token + "0"})
        EXPECT_FALSE(form_token_valid(KEY, "session-a", other)) << other;
    // With an empty key, even a token made from that same key is refused.
    EXPECT_FALSE(form_token_valid("", "session-a", form_token("", "session-a")));
}

// ---- multipart ----

TEST(InterfaceMultipart, PartsNamesAndBodies) {
    // Eight bytes including NUL, CRLF, "--b" and 0xff. They look like the start of a delimiter but
    // are not one, so they must come back whole.
    const std::string binary("\x00\x01\r\n--b\xff", 8);
    // Has a preamble, a part whose header lines end in bare LF, and an epilogue holding the
    // boundary text after the closing "--XyZ--". None of these may become parts.
    const std::string body = "preamble\r\n--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
                             "/srv/templates\r\n--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"uploadfile\"; filename=\"a b.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             binary +
                             "\r\n--XyZ\n"
                             "Content-Disposition: form-data; filename=\"f\"; name=\"lf\"\n\nline ends\n"
                             "--XyZ--\r\nepilogue --XyZ\r\n";
    const std::vector<Post_t> parts = PostSplit(body, "XyZ");
    // Exactly three parts: preamble and epilogue are not parts.
    ASSERT_EQ(parts.size(), 3u);
    struct Want {
        const char *name, *filename, *disposition, *type;
        std::string body;
    } want[] = {
        {"path", "", "form-data", "", "/srv/templates"},
        {"uploadfile", "a b.bin", "form-data", "application/octet-stream", binary},
        {"lf", "f", "form-data", "", "line ends"},
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].name, want[i].name);
        // A part without a filename parameter gives an empty filename; likewise content_type is
        // empty without a Content-Type line.
        EXPECT_EQ(parts[i].filename, want[i].filename);
        EXPECT_EQ(parts[i].disposition, want[i].disposition);
        EXPECT_EQ(parts[i].content_type, want[i].type);
        // Comparing as std::string covers the bytes after the NUL in the binary part.
        EXPECT_EQ(std::string(parts[i].body), want[i].body);
    }
}

// Expected counts per case: "x--ay" counts as one part because the boundary text is not at a line
// start. A part with an empty body yields nothing, and any part lacking its closing delimiter is
// dropped.
TEST(InterfaceMultipart, MalformedBodiesGiveNoInventedParts) {
    struct Case {
        const char* what;
        std::string body, boundary;
        size_t parts;
    } cases[] = {
        {"no boundary given", "--a\r\n\r\nx\r\n--a--", "", 0},
        {"boundary absent", "just text", "a", 0},
        {"closing boundary first", "--a--\r\n--a\r\n\r\nx\r\n--a--", "a", 0},
        {"unfinished last part", "--a\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end", "a", 0},
        {"boundary text inside a body", "--a\r\n\r\nx--ay\r\n--a--", "a", 1},
        {"empty part", "--a\r\n\r\n--a--", "a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PostSplit(c.body, c.boundary).size(), c.parts);
    }
}

TEST(InterfaceMultipart, HeaderValueParsers) {
    struct Case {
        const char *word, *header, *want;
    } quoted[] = {
        {"name", "Content-Disposition: form-data; filename=\"x.txt\"; name=\"field\"", "field"},
        {"filename", "Content-Disposition: form-data; name=\"field\"; filename=\"x.txt\"", "x.txt"},
        {"filename", "Content-Disposition: form-data; name=\"field\"", ""},
        {"name", "Content-Disposition: form-data; name=\"unterminated", ""},
        {"name", "Content-Disposition: form-data; name = \"spaced\"", "spaced"},
    };
    // Per the cases: "name" is not matched inside "filename", an unterminated quote gives "", and
    // spaces around '=' are accepted.
    for (const Case& c : quoted) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(h_parser(c.word, c.header), c.want);
    }
    // Two header lines, the second in lower case. Header names match without regard to case, and a
    // value ends at ';'.
    const char* header = "Content-Disposition: form-data; name=\"f\"\r\ncontent-type: text/plain; charset=utf-8";
    EXPECT_EQ(h_disposition_parser("Content-Disposition", header), "form-data");
    EXPECT_EQ(h_disposition_parser("Content-Type", header), "text/plain");
    EXPECT_EQ(h_disposition_parser("Content-Length", header), "");

    // The parameter name matches in any case, quotes are removed, and the value ends at ';'. A
    // type without a boundary gives "".
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----abc"), "----abc");
    EXPECT_EQ(multipart_boundary("multipart/form-data; BOUNDARY=\"q r\"; x=y"), "q r");
    EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), "");
}

TEST(InterfaceUpload, FileNamesThatStayInTheChosenDirectory) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"logo.gif", true}, {"a b.tar.gz", true}, {".hidden", true},
        {"", false},        {"../x", false},      {"..", false},
        {"a/b", false},     {"/etc/passwd", false}, {"x..y", false},
    };
    // Refuses empty names, any '/', and any ".." anywhere in the name, even inside "x..y". A
    // leading dot alone is accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload_name_acceptable(c.name), c.ok);
    }
}

}  // namespace
