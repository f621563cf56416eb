// Access rules: matching clients against the allow and deny lists, the
// rights and profiles a rule grants, and the stage-7 processor's refusals
// and challenges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "access.h"
#include "http_header.h"
#include "password_cache.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "network.h"
#include "ntlm_talk.h"
#include "process.h"
#include "request.h"
#include "section.h"
#include "stats.h"
#include "test_support.h"

namespace {

// One page the template sender was asked to send: its template name and status code.
struct SentPage {
    std::string name;
    int code;
};
std::vector<SentPage> sent_pages;

}  // namespace

// The template module's entry point, recorded instead of sent; like the
// real one it writes the page's own fields into the log entry.
void record_page(CONNECTION_T* connection, const char* name, int code) {
    // Each call appends to sent_pages, which SetUp empties, so a test learns how many pages went
    // out from its size.
    sent_pages.push_back({name, code});
    connection->entry.set_cachecode(CC_TCP_MISS);
    connection->entry.status = code;
}

namespace {

// One access rule in the configuration file's form, built by chained setters.
struct Rule {
    // The comment serves as the rule's name: matched() returns it to say which rule admitted a
    // client.
    explicit Rule(std::string text) : comment(std::move(text)) {}
    Rule& ip(std::string v) { client_ip = std::move(v); return *this; }
    Rule& on(std::string v) { interfaces = std::move(v); return *this; }
    Rule& rights(std::string v) { access = std::move(v); return *this; }
    Rule& skips(std::string v) { bypass = std::move(v); return *this; }
    Rule& adds(std::string v) { add_profiles = std::move(v); return *this; }
    Rule& off() { enabled = false; return *this; }
    // Turns on authentication; the user pattern and group list are optional and go into the XML as
    // empty elements when left out.
    Rule& login(std::string user_pattern = "", std::string group_list = "") {
        authenticate = true;
        username = std::move(user_pattern);
        groups = std::move(group_list);
        return *this;
    }
    // A fixed user and password without turning on authentication; UserConditionsOfRules shows
    // such a rule matches a client with no credentials but refuses a wrong password.
    Rule& account(std::string user, std::string pass) {
        username = std::move(user);
        password = std::move(pass);
        return *this;
    }
    // Credentials for the web interface, which check_and_setup copies onto the connection.
    Rule& web(std::string user, std::string pass) {
        interface_user = std::move(user);
        interface_password = std::move(pass);
        return *this;
    }

    std::string comment;
    std::string client_ip;
    std::string interfaces;
    // A new rule grants the same rights as the default rule, as OrderSwitchAndEmptyLists checks.
    std::string access = "proxy,transparent,hostheader,connect";
    std::string bypass;
    std::string add_profiles;
    bool enabled = true;
    bool authenticate = false;
    std::string username, password;
    std::string groups;
    std::string interface_user, interface_password;
};

// Every field is written and trace is always on; values go in as they are, so they must be text
// that can stand inside an XML element.
std::string rule_xml(const char* list, const Rule& r) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("<") + list + "><enabled>" + b(r.enabled) + "</enabled><comment>" + r.comment +
           "</comment><trace>true</trace><groups>" + r.groups + "</groups><interfaces>" + r.interfaces +
           "</interfaces><client_ip>" + r.client_ip + "</client_ip><authenticate>" + b(r.authenticate) +
           "</authenticate><username>" + r.username + "</username><password>" + r.password +
           "</password><access>" + r.access + "</access><bypass>" + r.bypass +
           "</bypass><interface_user>" + r.interface_user + "</interface_user><interface_password>" +
           r.interface_password + "</interface_password><add_profiles>" + r.add_profiles +
           "</add_profiles></" + list + ">";
}

// A client connection with a request of the given form.
struct Client {
    Client(const std::string& ip, const std::string& iface = "192.168.1.1", int port = 3128,
           unsigned type = HT_ABSOLUTE) {
        connection = std::make_unique<CONNECTION_T>();
        connection->ip = ip;
        connection->interface = iface;
        connection->port = port;
        connection->request = header_new();
        connection->request->type = type;
        connection->request->host = "www.example.com";
        // A raw pointer to the first request; AccessLoginTest::login replaces connection->request,
        // after which only client->request is current.
        request = connection->request.get();
    }
    // Gives back the statistics atom that check_and_setup may have attached to the connection.
    ~Client() { access_atom_release(connection.get()); }
    CONNECTION_T* operator->() { return connection.get(); }
    CONNECTION_T* get() { return connection.get(); }

    std::unique_ptr<CONNECTION_T> connection;
    HEADER* request;
};

// Each test starts with no trusted downstream proxies, pages routed to record_page, and proxyhost
// set to proxy.test, the name that shows up as the Basic realm in challenges.
class AccessTest : public SectionFixture<AccessSection> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SectionFixture::SetUp());
        sent_pages.clear();
        template_sender = record_page;
        // Cleared both here and in TearDown, so trust set by one test never reaches the next.
        trusted_downstream_set(IpRangeList());
        proxyhost = "proxy.test";
    }
    void TearDown() override {
        SectionFixture::TearDown();
        trusted_downstream_set(IpRangeList());
        proxyhost.clear();
    }
    // Builds a configuration holding only the access section; allow_first becomes the section's
    // enabled element, which chooses whether the allow list or the deny list is consulted first.
    void load(bool allow_first, const std::vector<Rule>& allow, const std::vector<Rule>& deny = {}) {
        std::string text = std::string("<quillrook><access><enabled>") + (allow_first ? "true" : "false") +
                           "</enabled>";
        for (const Rule& r : allow) text += rule_xml("allow", r);
        for (const Rule& r : deny) text += rule_xml("deny", r);
        text += "</access></quillrook>";
        std::string error;
        // An ASSERT in a helper only returns from the helper, so the calling test goes on after a
        // failed load and fails at its own checks.
        ASSERT_EQ(load_config(text, error), 0) << error;
    }
    // The comment of the rule that admits the client, nullopt when refused.
    std::optional<std::string> matched(CONNECTION_T* c, const std::string* user = nullptr,
                                       const std::string* password = nullptr) {
        // The lookup runs under the read lock; the default rule is reported as "<default>" so it
        // can be told apart from a configured rule.
        SectionReadLock hold(*section);
        const Access* rule = section->check(c, user, password);
        if (!rule) return std::nullopt;
        return rule == &section->default_rule() ? std::string("<default>") : rule->comment;
    }
};

TEST_F(AccessTest, AllowFirstTableOfClients) {
    Rule admin = Rule("admin").ip("127.0.0.1").on("127.0.0.1:*").rights("interface,proxy");
    Rule off = Rule("disabled").ip("10.0.0.0-10.255.255.255").off();
    // The duplicate and the space in "staff, lan,staff" are dropped, so the connection ends up
    // with the profiles staff and lan; the two skipped filters make the bypass mask 0x1 | 0x200.
    Rule lan = Rule("lan").ip("10.0.0.0-10.255.255.255").on("*:3128").rights("proxy,connect,bypass")
                   .skips("urlfilter,dnsbl").adds("staff, lan,staff");
    Rule any_port = Rule("any endpoint").ip("192.168.5.0-192.168.5.255").on("*:*");
    // An interface entry without a port matches no endpoint, so this rule, though it names no
    // client address, admits nobody.
    Rule bad_entry = Rule("no colon").on("192.168.1.1");
    Rule blocked = Rule("blocked").ip("10.0.0.66");
    load(true, {admin, off, lan, any_port, bad_entry}, {blocked});

    struct Case {
        std::string ip, iface;
        int port;
        std::optional<std::string> rule;
        uint32_t flags;
        uint32_t bypass;
        std::vector<std::string> profiles;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 8080, "admin", ACCESS_INTERFACE | ACCESS_PROXY, 0, {}},
        // the admin rule wants the loopback endpoint, and no other rule takes 127.0.0.1
        {"127.0.0.1", "192.168.1.1", 3128, std::nullopt, 0, 0, {}},
        {"10.1.2.3", "192.168.1.1", 3128, "lan", ACCESS_PROXY | ACCESS_CONNECT | ACCESS_BYPASS, 0x1 | 0x200,
         {"staff", "lan"}},
        // the disabled rule would admit this endpoint; "lan" wants port 3128
        {"10.1.2.3", "192.168.1.1", 8080, std::nullopt, 0, 0, {}},
        {"10.0.0.66", "192.168.1.1", 3128, std::nullopt, 0, 0, {}},
        {"192.168.5.9", "172.16.0.1", 9999, "any endpoint", 0x1e, 0, {}},
        {"8.8.8.8", "192.168.1.1", 3128, std::nullopt, 0, 0, {}},
    };
    // Each client is checked twice: matched() names the rule the lookup picks, and check_and_setup
    // then applies that rule to the connection or writes the refusal into the log entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " -> " + c.iface + ":" + std::to_string(c.port));
        Client client(c.ip, c.iface, c.port);
        EXPECT_EQ(matched(client.get()), c.rule);
        bool admitted = section->check_and_setup(client.get());
        EXPECT_EQ(admitted, c.rule.has_value());
        if (admitted) {
            EXPECT_EQ(client->access_flags, c.flags);
            EXPECT_EQ(client->bypass, c.bypass);
            EXPECT_EQ(std::vector<std::string>(client->profiles.begin(), client->profiles.end()), c.profiles);
            // A client admitted without a log-in is named anonymous at its own address.
            EXPECT_EQ(client->username, "anonymous@" + c.ip);
            EXPECT_NE(client->atom, nullptr);
            EXPECT_EQ(client->conn_flags & CF_AUTH_PENDING, 0u);
        } else {
            // A refusal records a denied, direct entry with status 403 and the access section as
            // the filter, and grants no rights.
            EXPECT_EQ(client->entry.cachecode_value(), CC_TCP_DENIED);
            EXPECT_EQ(client->entry.peercode_value(), PC_DIRECT);
            EXPECT_EQ(client->entry.peer, "quillrook");
            EXPECT_EQ(client->entry.status, 403);
            EXPECT_EQ(client->entry.filter, "access-section");
            EXPECT_EQ(client->entry.reason, "access policy restrictions");
            EXPECT_EQ(client->access_flags, 0u);
        }
    }
}

TEST_F(AccessTest, ShippedConfigurationAdmitsOnlyLocalClients) {
    std::string error;
    // Loads the configuration file shipped in the source tree rather than a built one.
    ASSERT_EQ(config_load(1, source_dir() + "/data/config.xml", error), 0) << error;
    struct Case {
        std::string ip, iface;
        bool admitted;
        uint32_t flags;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true, ACCESS_INTERFACE | 0x1e},
        {"127.0.0.1", "192.168.1.1", true, 0x1e},
        {"192.168.7.7", "192.168.1.1", true, 0x1e},
        {"172.32.0.1", "192.168.1.1", false, 0},
        {"8.8.8.8", "127.0.0.1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " -> " + c.iface);
        Client client(c.ip, c.iface);
        EXPECT_EQ(section->check_and_setup(client.get()), c.admitted);
        EXPECT_EQ(client->access_flags, c.flags);
        EXPECT_EQ(client->bypass, 0u);
    }
    // The shipped file leaves NTLM off, so its challenges offer Basic alone.
    EXPECT_FALSE(section->is_ntlm_enabled());
}

// An entry is address:port with * allowed on either side; an entry without a colon, or with a port
// that is not a number, matches nothing.
TEST_F(AccessTest, InterfaceEntries) {
    struct Case {
        std::string entry, iface;
        int port;
        bool match;
    } cases[] = {
        {"127.0.0.1:*", "127.0.0.1", 1, true},
        {"127.0.0.1:*", "127.0.0.2", 1, false},
        {"*:8080", "10.9.9.9", 8080, true},
        {"*:8080", "10.9.9.9", 8081, false},
        {"10.9.9.9:8080", "10.9.9.9", 8080, true},
        {"*:*", "1.2.3.4", 5, true},
        {"10.9.9.9", "10.9.9.9", 8080, false},
        {"*", "10.9.9.9", 8080, false},
        {"*:80x", "10.9.9.9", 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        load(true, {Rule("r").on(c.entry)});
        Client client("10.0.0.1", c.iface, c.port);
        EXPECT_EQ(matched(client.get()).has_value(), c.match);
    }
}

TEST_F(AccessTest, OrderSwitchAndEmptyLists) {
    Rule lan = Rule("lan").ip("10.0.0.0-10.255.255.255").rights("proxy");
    Rule deny_lan = Rule("deny lan").ip("10.0.0.0-10.255.255.255");
    Rule deny_guest = Rule("deny guest").ip("192.168.9.9");
    struct Case {
        bool allow_first;
        std::vector<Rule> allow, deny;
        std::string ip;
        std::optional<std::string> rule;
    } cases[] = {
        // allow first: the allow list admits, the deny list then refuses
        {true, {}, {}, "10.1.1.1", std::nullopt},
        {true, {lan}, {}, "10.1.1.1", "lan"},
        {true, {lan}, {deny_lan}, "10.1.1.1", std::nullopt},
        // deny first: no deny match lets the client through with the default rule
        {false, {}, {}, "10.1.1.1", "<default>"},
        {false, {lan}, {deny_guest}, "10.1.1.1", "<default>"},
        {false, {lan}, {deny_lan}, "10.1.1.1", "lan"},
        {false, {lan}, {deny_guest}, "192.168.9.9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow_first ? "allow first " : "deny first ") + c.ip);
        load(c.allow_first, c.allow, c.deny);
        Client client(c.ip);
        EXPECT_EQ(matched(client.get()), c.rule);
    }
    // The default rule grants what a new rule grants: no web interface,
    // bypass command or URL commands.
    load(false, {});
    Client client("10.1.1.1");
    // With deny first and both lists empty, every client is admitted through the default rule.
    ASSERT_TRUE(section->check_and_setup(client.get()));
    EXPECT_EQ(client->access_flags, ACCESS_PROXY | ACCESS_TRANSPARENT | ACCESS_HOST_HEADER | ACCESS_CONNECT);
    EXPECT_EQ(client->bypass, 0u);
    EXPECT_EQ(client->conn_flags & CF_AUTH_PENDING, 0u);
}

TEST_F(AccessTest, UserConditionsOfRules) {
    // Rules are tried in order, so the fixed account is checked before the pattern rule.
    Rule fixed = Rule("fixed").account("kiosk", "s3cret");
    Rule pattern = Rule("pattern").login("^ad", "admins,!banned");
    const std::string kiosk = "kiosk", other = "other", good = "s3cret", bad = "wrong";
    const std::string admin = "ADMIN", bob = "bob";
    load(true, {fixed, pattern});
    Client c("10.0.0.1");
    // without credentials the fixed account matches; it then wants them
    EXPECT_EQ(matched(c.get()), "fixed");
    // The right pair, or a user with no password given, still matches the fixed account; only a
    // wrong password refuses it.
    EXPECT_EQ(matched(c.get(), &kiosk, &good), "fixed");
    EXPECT_EQ(matched(c.get(), &kiosk), "fixed");
    EXPECT_EQ(matched(c.get(), &kiosk, &bad), std::nullopt);
    // other users fall to the pattern rule, which needs its groups
    EXPECT_EQ(matched(c.get(), &admin, &bad), std::nullopt);
    c->user_groups = StringList("admins", ",");
    // ADMIN matches ^ad regardless of case, and the wrong password does not matter here because
    // the pattern rule names no password; only the group list decided the refusal above.
    EXPECT_EQ(matched(c.get(), &admin, &bad), "pattern");
    c->user_groups = StringList("admins,banned", ",");
    EXPECT_EQ(matched(c.get(), &admin, &bad), "pattern");  // first listed name decides
    c->user_groups = StringList("banned", ",");
    EXPECT_EQ(matched(c.get(), &admin, &bad), std::nullopt);
    // bob does not match ^ad, and other with the fixed account's password is refused by both rules
    // because the user differs.
    EXPECT_EQ(matched(c.get(), &bob, &bad), std::nullopt);
    EXPECT_EQ(matched(c.get(), &other, &good), std::nullopt);

    // An authenticating rule matches a client whose user is not known yet.
    load(true, {pattern});
    Client fresh("10.0.0.2");
    EXPECT_EQ(matched(fresh.get()), "pattern");
    // Admission leaves the user open: the connection is marked as waiting for a log-in and has no
    // user name yet.
    ASSERT_TRUE(section->check_and_setup(fresh.get()));
    EXPECT_NE(fresh->conn_flags & CF_AUTH_PENDING, 0u);
    EXPECT_EQ(fresh->username, "");
    fresh->auth_user = "bob";
    // Once the connection's user is known as bob, the pattern ^ad no longer matches and the client
    // is refused.
    EXPECT_EQ(matched(fresh.get()), std::nullopt);
}

// A rule whose pattern does not compile fails the whole load, names the pattern in the error, and
// leaves the earlier rules in force.
TEST_F(AccessTest, PatternThatDoesNotCompileRefusesTheLoad) {
    load(true, {Rule("ok").rights("proxy")});
    std::string error;
    EXPECT_EQ(load_config("<quillrook><access><enabled>true</enabled>" + rule_xml("allow", Rule("bad").login("(ad")) +
                              "</access></quillrook>",
                          error),
              -1);
    EXPECT_NE(error.find("(ad"), std::string::npos) << error;
    SectionReadLock hold(*section);
    ASSERT_EQ(section->allow().size(), 1u);
    EXPECT_EQ(section->allow()[0]->comment, "ok");
}

// Connections admitted by the same rule share one statistics atom, and the atom outlives the rule
// when the configuration is reloaded.
TEST_F(AccessTest, RuleStatisticsAreSharedAndOutliveAReload) {
    load(true, {Rule("all").web("op", "pw")});
    Client a("10.0.0.1"), b("10.0.0.2");
    ASSERT_TRUE(section->check_and_setup(a.get()));
    ASSERT_TRUE(section->check_and_setup(b.get()));
    EXPECT_EQ(a->atom, b->atom);
    EXPECT_EQ(a->interface_user, "op");
    EXPECT_EQ(a->interface_password, "pw");
    Stats* before = a->atom;
    statincr_httprequests(a->atom);
    load(true, {Rule("all")});
    // the old rule is gone; its statistics live on with the connections
    EXPECT_EQ(before->Value("requests", "HTTP requests"), 1u);
    ASSERT_TRUE(section->check_and_setup(a.get()));
    // After the reload, a fresh check_and_setup moves a to the new rule's atom while b keeps the
    // old one, whose count goes on from 1 to 2.
    EXPECT_NE(a->atom, before);
    EXPECT_EQ(b->atom, before);
    statincr_httprequests(b->atom);
    EXPECT_EQ(b->atom->Value("requests", "HTTP requests"), 2u);
}

TEST_F(AccessTest, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    load(true, {Rule("lan").ip("10.0.0.0-10.255.255.255")}, {Rule("blocked").ip("10.0.0.66")});
    // With an empty trusted set even the loopback address is not believed.
    EXPECT_FALSE(trusted_downstream("127.0.0.1"));
    struct Case {
        std::string trusted, peer, forwarded;
        std::optional<std::string> rule;
        std::string address;
    } cases[] = {
        {"", "10.0.0.5", "10.0.0.66", "lan", "10.0.0.5"},
        {"", "8.8.8.8", "10.0.0.5", std::nullopt, "8.8.8.8"},
        {"127.0.0.1", "10.0.0.5", "10.0.0.66", "lan", "10.0.0.5"},
        {"127.0.0.1", "127.0.0.1", "10.0.0.66", std::nullopt, "10.0.0.66"},
        {"127.0.0.1", "127.0.0.1", "10.0.0.66, 10.0.0.7", "lan", "10.0.0.7"},
        {"127.0.0.0-127.0.0.255", "127.0.0.9", "10.0.0.7", "lan", "10.0.0.7"},
        {"127.0.0.1", "127.0.0.1", "not-an-address", std::nullopt, "not-an-address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trusted + " / " + c.peer + " / " + c.forwarded);
        trusted_downstream_set(IpRangeList(c.trusted));
        Client client(c.peer);
        client.request->x_forwarded_for = c.forwarded;
        EXPECT_EQ(access_client_address(client.get()), c.address);
        EXPECT_EQ(matched(client.get()), c.rule);
    }
}

// access_auth returns 1 when it has answered the request itself, by a page or a challenge, and 0
// when the request may go on.
TEST_F(AccessTest, ProcessorRefusesAdmitsAndChallenges) {
    load(true, {Rule("login").ip("10.0.0.9").login(), Rule("lan").ip("10.0.0.0-10.255.255.255").adds("lan")});

    // no rule: the refusal page, and the request stays refused in the log
    Client stranger("8.8.8.8");
    EXPECT_EQ(access_auth(stranger.get(), nullptr), 1);
    ASSERT_EQ(sent_pages.size(), 1u);
    EXPECT_EQ(sent_pages[0].name, "noaccess");
    // The refusal page goes out with code 200 while the log entry keeps 403.
    EXPECT_EQ(sent_pages[0].code, 200);
    EXPECT_EQ(stranger->entry.cachecode_value(), CC_TCP_DENIED);
    EXPECT_EQ(stranger->entry.status, 403);
    EXPECT_EQ(stranger->entry.filter, "access-section");
    EXPECT_EQ(stranger->variables["FILTER"], "access-section");
    EXPECT_EQ(stranger->response, nullptr);

    // admitted: the error fields are cleared
    Client lan("10.0.0.1");
    // Stale error fields are set first, so that the checks below show admission clearing them.
    lan->variables["FILTER"] = "stale";
    lan->entry.status = 500;
    EXPECT_EQ(access_auth(lan.get(), nullptr), 0);
    EXPECT_EQ(lan->entry.status, 200);
    EXPECT_EQ(lan->entry.filter, "-");
    EXPECT_EQ(lan->variables.count("FILTER"), 0u);
    EXPECT_EQ(lan->profiles, StringList("lan", ","));
    EXPECT_EQ(lan->response, nullptr);
    EXPECT_EQ(sent_pages.size(), 1u);

    // a rule that wants a log-in: 407 for proxy form, 401 for origin form;
    // credentials that do not decode, or are not the proxy's, count as none
    struct Case {
        unsigned type;
        unsigned flags;
        std::string authorization, proxy_authorization;
        int code;
        int keepalive;
    } cases[] = {
        {HT_ABSOLUTE, 0, "", "", 407, 0},
        {HT_ABSOLUTE, HDR_AUTH, "", "Basic dXNlcjpwYXNz!", 407, 1},
        {HT_ABSOLUTE, HDR_AUTH, "", "Basic YWI6", 407, 1},      // "ab:": under four bytes
        {HT_ABSOLUTE, HDR_AUTH, "", "Basic dXNlcnBhc3M=", 407, 1},  // "userpass": no ':'
        {HT_ABSOLUTE, HDR_AUTH, "", "Digest dXNlcjpwYXNz", 407, 1},
        {HT_ABSOLUTE, HDR_AUTH, "", "garbage", 407, 1},
        {HT_CONNECT, 0, "", "Negotiate abc", 407, 0},
        {HT_ORIGIN, 0, "", "", 401, 0},
        {HT_ORIGIN, HDR_AUTH, "Basic dXNlcjpwYXNz", "", 401, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.authorization + c.proxy_authorization);
        Client client("10.0.0.9", "192.168.1.1", 3128, c.type);
        client.request->flags = c.flags;
        client.request->authorization = c.authorization;
        client.request->proxy_authorization = c.proxy_authorization;
        EXPECT_EQ(access_auth(client.get(), nullptr), 1);
        ASSERT_NE(client->response, nullptr);
        EXPECT_EQ(client->response->code, c.code);
        EXPECT_EQ(client->keepalive_client, c.keepalive);
        EXPECT_EQ(client->entry.status, c.code);
        EXPECT_EQ(client->entry.filter, "access-restrictions");
        EXPECT_EQ(client->variables["REASON"],
                  c.code == 407 ? "Proxy Authentication Required" : "WWW Authentication Required");
        bool realm_offered = false;
        for (const HTTP_HEADER& line : client->response->headers)
            realm_offered = realm_offered || line.value == "Basic realm=\"proxy.test\"";
        // Every challenge offers Basic with proxyhost as the realm.
        EXPECT_TRUE(realm_offered);
    }
    // Challenges are built as a response on the connection, not sent through the template sender,
    // so the page count stays at one.
    EXPECT_EQ(sent_pages.size(), 1u);

    // credentials to a rule without a log-in do not stand in the way
    Client with_credentials("10.0.0.1");
    with_credentials.request->proxy_authorization = "Basic dXNlcjpwYXNz";
    // A preset of -1 shows that admission resets the authentication scheme to 0.
    with_credentials->auth_scheme = -1;
    EXPECT_EQ(access_auth(with_credentials.get(), nullptr), 0);
    EXPECT_EQ(with_credentials->auth_scheme, 0);
}

// Codes 1 to 5 and 8 set their own reason and status; any other code, such as 0 or 9, falls back
// to the access-policy reason with status 403 and "Unspecified" in the log.
TEST_F(AccessTest, ErrorCodeTable) {
    struct Case {
        int code;
        std::string variable;
        int status;
        std::string reason;
    } cases[] = {
        {1, "Access Policy Denied", 403, "Access Policy Denied"},
        {2, "Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {3, "WWW Authentication Required", 401, "WWW Authentication Required"},
        {4, "unacceptable credential length", 401, "unacceptable credential length"},
        {5, "negative in password cache", 403, "negative in password cache"},
        {8, "Invalid SSO Auth", 403, "Invalid SSO Auth"},
        {0, "Access Policy Denied", 403, "Unspecified"},
        {9, "Access Policy Denied", 403, "Unspecified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Client client("10.0.0.1");
        set_access_error_code(client.get(), c.code);
        EXPECT_EQ(client->variables["FILTER"], "access-restrictions");
        EXPECT_EQ(client->variables["REASON"], c.variable);
        EXPECT_EQ(client->entry.status, c.status);
        EXPECT_EQ(client->entry.reason, c.reason);
        EXPECT_EQ(client->entry.filter, "access-restrictions");
        EXPECT_EQ(client->entry.cachecode_value(), CC_TCP_DENIED);
        EXPECT_EQ(client->entry.peer, "quillrook");
        // Unsetting removes the reason and puts the entry back to status 200, an unspecified cache
        // code and peer "-".
        unset_access_error_code(client.get());
        EXPECT_EQ(client->variables.count("REASON"), 0u);
        EXPECT_EQ(client->entry.status, 200);
        EXPECT_EQ(client->entry.cachecode_value(), CC_UNSPECIFIED);
        EXPECT_EQ(client->entry.peer, "-");
    }
}

}  // namespace

// Basic credentials against a password cache that holds the verdicts, so
// that no PAM service is consulted: the outcome, the identity, and what a
// tunnel remembers.
class AccessLoginTest : public AccessTest {
protected:
    void SetUp() override {
        AccessTest::SetUp();
        // The test's own cache table replaces the global one until TearDown puts the previous one
        // back.
        previous = password_cache_replace(&table);
        // Two users each with a good and a bad pair, and a 510-character user name right at the
        // length limit.
        for (const auto& [user, password, status] : std::vector<std::tuple<std::string, std::string, int>>{
                 {"alice", "good", PASSWORD_POSITIVE},
                 {"alice", "other", PASSWORD_NEGATIVE},
                 {"bob", "good", PASSWORD_POSITIVE},
                 {"bob", "wrong", PASSWORD_NEGATIVE},
                 {std::string(510, 'u'), "good", PASSWORD_POSITIVE}})
            update_password_cache(user.c_str(), password.c_str(), status);
    }
    void TearDown() override {
        password_cache_replace(previous);
        AccessTest::TearDown();
    }
    // One request with Basic credentials on `client`'s connection.
    int login(Client& client, unsigned type, const std::string& user, const std::string& password) {
        // A fresh request on the same connection, so what the connection remembers carries from
        // one call to the next while the request and response start over.
        client->request = header_new();
        client->request->type = type;
        client->request->host = "www.example.com";
        // The credentials are encoded exactly as given, so over-long or odd user names reach
        // access_auth unchanged.
        client->request->proxy_authorization = "Basic " + base64_encode(user + ":" + password);
        client->response.reset();
        return access_auth(client.get(), nullptr);
    }
    // NTLM and Negotiate offered, one rule that wants a log-in.
    void load_ntlm_login() {
        std::string error;
        ASSERT_EQ(load_config("<quillrook><access><enabled>true</enabled><ntlm_enabled>true</ntlm_enabled>" +
                                  rule_xml("allow", Rule("login").login()) + "</access></quillrook>",
                              error),
                  0)
            << error;
        // The load must have switched NTLM on, or the offer checks would test nothing.
        ASSERT_TRUE(section->is_ntlm_enabled());
    }
    PASSWORD_CACHE_TABLE table{31};
    PASSWORD_CACHE_TABLE* previous = nullptr;
};

TEST_F(AccessLoginTest, BasicOutcomesAndIdentity) {
    load(true, {Rule("login").ip("10.0.0.9").login().adds("staff")});
    struct Case {
        std::string user, password;
        int result;
        std::string reason;  // of a refusal
    } cases[] = {
        {"alice", "good", 0, ""},
        {"bob", "good", 0, ""},
        {"alice", "other", 1, "negative in password cache"},
        {"bob", "wrong", 1, "negative in password cache"},
        {std::string(510, 'u'), "good", 0, ""},
        {std::string(511, 'u'), "good", 1, "unacceptable credential length"},
        {"alice", std::string(511, 'p'), 1, "unacceptable credential length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.substr(0, 8) + ":" + c.password.substr(0, 8));
        Client client("10.0.0.9");
        EXPECT_EQ(login(client, HT_ABSOLUTE, c.user, c.password), c.result);
        if (c.result == 0) {
            EXPECT_EQ(client->username, (c.user + "@10.0.0.9").substr(0, 511));
            EXPECT_EQ(client->profiles, StringList("staff", ","));
            EXPECT_EQ(client->conn_flags & CF_AUTH_PENDING, 0u);
            // the proxy took the credentials: they go to no next hop
            EXPECT_EQ(client->request->proxy_authorization, "");
            // nothing is remembered for a request that is not a tunnel
            EXPECT_EQ(client->auth_state, 0);
        } else {
            ASSERT_NE(client->response, nullptr);
            EXPECT_EQ(client->response->code, 407);
            EXPECT_EQ(client->keepalive_client, 0);
            EXPECT_EQ(client->entry.reason, c.reason);
            EXPECT_EQ(client->variables["REASON"], c.reason);
            EXPECT_NE(client->conn_flags & CF_AUTH_PENDING, 0u);
            EXPECT_EQ(client->username, "");
        }
    }
}

TEST_F(AccessLoginTest, CredentialsThatNoRuleChecksLeaveTheRequestAnonymous) {
    // deny first, no deny rule: the default record admits everybody
    load(false, {Rule("login").login().adds("staff")});
    for (const char* password : {"good", "wrong"}) {
        Client client("10.0.0.9");
        // Both passwords pass because no rule checks them, whatever the cache says.
        EXPECT_EQ(login(client, HT_ABSOLUTE, "bob", password), 0) << password;
        EXPECT_EQ(client->username, "anonymous@10.0.0.9");
        EXPECT_TRUE(client->profiles.empty());
        // not the proxy's: they may still be meant for a next hop
        EXPECT_NE(client->request->proxy_authorization, "");
    }
    // a rule without a log-in does the same
    load(true, {Rule("open").adds("lan")});
    Client client("10.0.0.9");
    EXPECT_EQ(login(client, HT_ABSOLUTE, "bob", "wrong"), 0);
    EXPECT_EQ(client->username, "anonymous@10.0.0.9");
}

TEST_F(AccessLoginTest, TunnelRemembersOnlyTheSamePair) {
    load(true, {Rule("login").login()});
    Client tunnel("10.0.0.9");
    ASSERT_EQ(login(tunnel, HT_CONNECT, "alice", "good"), 0);
    // A tunnel that logs in keeps auth_state 2 and the user it accepted.
    EXPECT_EQ(tunnel->auth_state, 2);
    EXPECT_EQ(tunnel->auth_user, "alice");

    // the cache now calls alice's pair wrong: the same pair still passes on
    // this tunnel, proof that it is not checked again
    update_password_cache("alice", "good", PASSWORD_NEGATIVE);
    struct Step {
        std::string user, password;
        int result;
        std::string remembered;  // user the tunnel remembers afterwards
    } steps[] = {
        {"alice", "good", 0, "alice"},
        {"alice", "other", 1, "alice"},  // another password is checked, and refused
        {"bob", "wrong", 1, "alice"},    // another user with a wrong password
        {"bob", "good", 0, "bob"},       // another user, checked: replaces alice
        {"alice", "good", 1, "bob"},     // alice is no longer remembered: checked, and refused
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.user + ":" + s.password);
        // Each step is a new absolute-form request on the tunnel's connection, so only the
        // connection's memory links the steps.
        EXPECT_EQ(login(tunnel, HT_ABSOLUTE, s.user, s.password), s.result);
        EXPECT_EQ(tunnel->auth_user, s.remembered);
        if (s.result == 0) {
            EXPECT_EQ(tunnel->username, s.user + "@10.0.0.9");
        }
    }

    // a user-name pattern is matched against the user presented, not the
    // one remembered
    load(true, {Rule("alice only").login("^alice$")});
    Client pattern("10.0.0.9");
    // The cache is made to accept alice's pair again, since the steps above marked it as refused.
    update_password_cache("alice", "good", PASSWORD_POSITIVE);
    ASSERT_EQ(login(pattern, HT_CONNECT, "alice", "good"), 0);
    // bob is accepted by the cache but is matched against ^alice$ as presented, and refused.
    EXPECT_EQ(login(pattern, HT_ABSOLUTE, "bob", "good"), 1);

    // the end of the connection wipes what it remembered
    access_credentials_wipe(tunnel.get());
    EXPECT_EQ(tunnel->auth_state, 0);
    EXPECT_EQ(tunnel->auth_user, "");
    EXPECT_EQ(tunnel->auth_password, "");
}

TEST_F(AccessLoginTest, DenyRulesHoldForClientsWithCredentials) {
    Rule login = Rule("login").login().adds("staff");
    Rule deny_host = Rule("deny host").ip("10.0.0.9");
    // An empty password in a deny rule does not stop it from catching kiosk, who presents good.
    Rule deny_kiosk = Rule("deny kiosk").account("kiosk", "");
    const std::string bob = "bob", kiosk = "kiosk", good = "good";
    struct Case {
        bool allow_first;
        std::vector<Rule> deny;
        const std::string* user;
        std::optional<std::string> rule;
    } cases[] = {
        // deny first: the host's deny rule sends everybody to the allow list
        {false, {deny_host}, nullptr, "login"},
        {false, {deny_host}, &bob, "login"},
        {false, {}, &bob, "<default>"},
        // a deny rule naming a user holds for that user only
        {false, {deny_kiosk}, &bob, "<default>"},
        {false, {deny_kiosk}, &kiosk, "login"},
        // allow first: the deny rule refuses with or without credentials
        {true, {deny_host}, nullptr, std::nullopt},
        {true, {deny_host}, &bob, std::nullopt},
        {true, {}, &bob, "login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow_first ? "allow first " : "deny first ") + (c.user ? *c.user : "-"));
        load(c.allow_first, {login}, c.deny);
        Client client("10.0.0.9");
        EXPECT_EQ(matched(client.get(), c.user, c.user ? &good : nullptr), c.rule);
    }
}

// The offers of a challenge, in order.
std::vector<std::string> challenge_offers(const HEADER& response) {
    std::vector<std::string> offers;
    for (const HTTP_HEADER& line : response.headers)
        if (line.name == "Proxy-Authenticate") offers.push_back(line.value);
    return offers;
}

// With NTLM on, Negotiate and NTLM come before Basic both when no credentials were sent and when
// the sent ones are refused.
TEST_F(AccessLoginTest, NtlmSwitchAddsTheOffersToEveryChallenge) {
    load_ntlm_login();
    struct Case {
        std::string user, password;  // empty: no credentials
        std::string reason;
    } cases[] = {
        {"", "", "Proxy Authentication Required"},
        {"bob", "wrong", "Invalid SSO Auth"},  // refused credentials
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Client client("10.0.0.9");
        int result = c.user.empty() ? access_auth(client.get(), nullptr)
                                    : login(client, HT_ABSOLUTE, c.user, c.password);
        ASSERT_EQ(result, 1);
        ASSERT_NE(client->response, nullptr);
        EXPECT_EQ(challenge_offers(*client->response),
                  (std::vector<std::string>{"Negotiate", "NTLM", "Basic realm=\"proxy.test\""}));
        EXPECT_EQ(client->entry.reason, c.reason);
    }
}

TEST(SsoService, BelievedOnLoopbackAndConfiguredAddressesOnly) {
    struct Case {
        const char* ranges;
        const char* address;
        bool allowed;
    } cases[] = {
        {"", "127.0.0.1", true},
        {"", "127.8.9.10", true},
        {"", "10.1.2.3", false},
        {"", "0.0.0.0", false},
        {"", "not an address", false},
        {"10.1.2.0-10.1.2.255", "10.1.2.3", true},
        {"10.1.2.0-10.1.2.255", "10.1.3.3", false},
        {"10.1.2.0-10.1.2.255", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " " + c.address);
        sso_service_trust_set({.addresses = IpRangeList(c.ranges)});
        EXPECT_EQ(sso_service_address_allowed(c.address), c.allowed);
    }
    // Put back, so that no trust setting reaches the next test.
    sso_service_trust_set({});
}

TEST(SsoService, SocketListenerBelievedAsRootOrTheNamedAccount) {
    sso_service_trust_set({});
    // Root is believed even with no account configured; a configured account adds one more user id
    // and no other.
    EXPECT_TRUE(sso_service_peer_trusted(0));
    EXPECT_FALSE(sso_service_peer_trusted(65534));
    sso_service_trust_set({.account = 998});
    EXPECT_TRUE(sso_service_peer_trusted(0));
    EXPECT_TRUE(sso_service_peer_trusted(998));
    EXPECT_FALSE(sso_service_peer_trusted(999));
    sso_service_trust_set({});
}

TEST_F(AccessLoginTest, SsoHandshakeWithNobodyToAskEndsWithTheBasicChallenge) {
    load_ntlm_login();
    // Kerberos is not set up, and the service's name resolves nowhere: the
    // NTLM credentials count as none, and the challenge offers Basic alone.
    net_dns_set_resolver([](const char*, std::vector<IpAddress>*) { return false; });
    Client client("10.0.0.9");
    // A 12-byte NTLM token; the explicit length keeps the NUL bytes that a plain literal would cut
    // off.
    client->request->proxy_authorization = "NTLM " + base64_encode(std::string("NTLMSSP\0\1\0\0\0", 12));
    client->keepalive_client = 1;
    EXPECT_EQ(access_auth(client.get(), nullptr), 1);
    // The real resolver comes back before the assertions, so a failing ASSERT does not leave the
    // stub in place.
    net_dns_set_resolver(nullptr);
    ASSERT_NE(client->response, nullptr);
    EXPECT_EQ(client->response->code, 407);
    EXPECT_EQ(challenge_offers(*client->response), (std::vector<std::string>{"Basic realm=\"proxy.test\""}));
    // The connection was marked keep-alive, yet the challenge closes it and no log-in is
    // remembered.
    EXPECT_EQ(client->keepalive_client, 0);
    EXPECT_NE(client->auth_state, 2);
    EXPECT_TRUE(client->auth_user.empty());
    EXPECT_EQ(client->entry.reason, "Proxy Authentication Required");
}
