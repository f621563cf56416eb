// The general and FTP sections: rule choice by profile and the values each
// look-up gives, loaded from small configurations through the real section
// file and loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "general.h"
#include "header_get.h"
#include "main.h"
#include "process.h"
#include "profile.h"
#include "section.h"
#include "test_support.h"

namespace {

// One general rule in the configuration file's form.
struct Rule {
    // Every field holds the text the loader reads, so a test can also feed empty or malformed
    // values. The defaults make a complete, enabled rule with an empty profile list, and the tests
    // below show that such a list matches connections that no earlier rule matched.
    std::string enabled = "true";
    std::string comment;
    std::string profiles;
    std::string ctimeout = "30", timeout = "120", keeptimeout = "30";
    // Buffer sizes take k or M suffixes in powers of 1024. For example, 2M reads as 2097152 and
    // 64k as 65536, while a bare 1000 stays 1000 bytes.
    std::string maxdbuffer = "4M", maxubuffer = "1M", bufferwait = "30";
    // A comma list of single ports and inclusive ranges such as 8000-8080. An empty list lets
    // every port through.
    std::string cportrange = "443,563";
    // A regular expression matched against a content type. It is compiled ignoring case, and an
    // empty or uncompilable pattern matches nothing.
    std::string encodemime = "^text/";
    std::string compressout = "true", compressin = "auto";
    std::string xforwardedfor = "false", via = "true";
    std::string upgrade = "websocket", connect_http_ports = "80", forwarded = "false";

    // Writes every field as an element, empty ones included (an empty comment becomes
    // <comment></comment>), so the loader always sees the full set. Values go in as they are, so
    // the tests pick values that need no escaping.
    std::string xml() const {
        std::string x = "<general>";
        auto element = [&x](const char* name, const std::string& value) {
            x += "<" + std::string(name) + ">" + value + "</" + name + ">";
        };
        element("enabled", enabled);
        element("comment", comment);
        element("profiles", profiles);
        element("ctimeout", ctimeout);
        element("timeout", timeout);
        element("keeptimeout", keeptimeout);
        element("maxdbuffer", maxdbuffer);
        element("maxubuffer", maxubuffer);
        element("bufferwait", bufferwait);
        element("cportrange", cportrange);
        element("encodemime", encodemime);
        element("compressout", compressout);
        element("compressin", compressin);
        element("xforwardedfor", xforwardedfor);
        element("via", via);
        element("upgrade", upgrade);
        element("connect_http_ports", connect_http_ports);
        element("forwarded", forwarded);
        return x + "</general>";
    }
};

// Each test gets fresh general and FTP sections, made after the base fixture's setup and destroyed
// before its teardown. Each test also runs with the global command-line host name cleared.
class GeneralTest : public SectionFileTest {
protected:
    void SetUp() override {
        // If the base setup fails, the test stops here, before any section exists that TearDown
        // would have to reset.
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        general = std::make_unique<GeneralSection>();
        ftp = std::make_unique<FtpSection>();
        // proxy_hostname_get prefers proxyhost over the loaded value, so proxyhost is saved and
        // cleared to keep loaded values visible. It is restored in TearDown so no other test sees
        // a value set here.
        saved_proxyhost = proxyhost;
        proxyhost.clear();
    }
    void TearDown() override {
        proxyhost = saved_proxyhost;
        // Teardown undoes SetUp in reverse order: the sections go before the base fixture tears
        // down.
        ftp.reset();
        general.reset();
        SectionFileTest::TearDown();
    }
    // globals is raw XML placed inside the outer <general> element before the rules, so global
    // settings and per-rule <general> elements share one section.
    void load(const std::vector<Rule>& rules, const std::string& globals = "") {
        std::string text = "<quillrook><general>" + globals;
        for (const Rule& r : rules) text += r.xml();
        text += "</general></quillrook>";
        std::string error;
        ASSERT_EQ(load_config(text, error), 0) << error;
        // The loader fills the GeneralSection made in SetUp. Checking the count makes a rule the
        // loader dropped fail here rather than show up later as a wrong look-up; loading globals
        // alone expects zero rules.
        ASSERT_EQ(general->rules().size(), rules.size());
    }
    // The names are split on commas; an empty string yields a connection with no profiles at all.
    static std::unique_ptr<CONNECTION_T> with_profiles(const char* names) {
        auto c = std::make_unique<CONNECTION_T>();
        c->profiles.parse(names, ",");
        return c;
    }
    std::string saved_proxyhost;
    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<FtpSection> ftp;
};

TEST_F(GeneralTest, RuleIsChosenByProfileInRuleOrder) {
    Rule off;  // matches staff but is switched off
    off.enabled = "false";
    off.comment = "off";
    off.profiles = "staff";
    Rule staff;
    staff.comment = "staff";
    staff.profiles = "staff";
    Rule also_staff;  // later rule for the same profile: never chosen for staff
    also_staff.comment = "also staff";
    also_staff.profiles = "guest,staff";
    Rule not_blocked;
    not_blocked.comment = "not blocked";
    // A negated entry matches any connection that lacks the named profile.
    not_blocked.profiles = "!blocked";
    // Rule order is the order of choice: the first enabled rule whose profile list matches wins.
    load({off, staff, also_staff, not_blocked});

    struct Case {
        const char* profiles;
        const char* comment;  // nullptr: no rule
    };
    // Traces: guest skips off (disabled) and staff (no match), so it lands on also_staff. other
    // matches only not_blocked. blocked is excluded by the negation and falls through every rule.
    const Case cases[] = {
        {"staff", "staff"},
        {"blocked,staff", "staff"},  // the earlier rule decides before the negation is seen
        {"guest", "also staff"},
        {"other", "not blocked"},
        {"blocked", nullptr},
        {"", nullptr},  // no profiles: only rules with an empty list would apply
    };
    for (const Case& c : cases) {
        auto connection = with_profiles(c.profiles);
        // find returns a pointer into the section's rules, so the read lock stays held until the
        // comment has been read.
        SectionReadLock hold(*general);
        const General* rule = general->find(connection.get());
        // Both sides are compared as strings so that a missing rule prints as (none) instead of
        // comparing null pointers.
        EXPECT_EQ(rule ? rule->comment.c_str() : "(none)", std::string(c.comment ? c.comment : "(none)"))
            << c.profiles;
    }
}

TEST_F(GeneralTest, WithoutAMatchingRuleTheBuiltInValuesApply) {
    Rule staff;
    staff.profiles = "staff";
    load({staff});
    auto c = with_profiles("guest");
    // The fields are seeded with 1 so the checks below show that the time-out getters overwrite
    // the connection's fields, not just return a value.
    c->connect_timeout = c->timeout = c->keepalive_timeout = 1;
    EXPECT_EQ(general->ctimeout_get(c.get()), 60);
    EXPECT_EQ(general->timeout_get(c.get()), 60);
    EXPECT_EQ(general->keeptimeout_get(c.get()), 60);
    EXPECT_EQ(c->connect_timeout, 60);
    EXPECT_EQ(c->timeout, 60);
    EXPECT_EQ(c->keepalive_timeout, 60);
    // With no rule, the buffer limits, buffer wait and every flag read as 0 and inbound
    // compression as disabled. Every connect port passes, and no type counts as compressible.
    EXPECT_EQ(general->maxdbuffer_get(c.get()), 0u);
    EXPECT_EQ(general->maxubuffer_get(c.get()), 0u);
    EXPECT_EQ(general->bufferwait_get(c.get()), 0);
    EXPECT_EQ(general->compressout_get(c.get()), 0);
    EXPECT_EQ(general->compressin_get(c.get()), COMPRESSIN_DISABLED);
    EXPECT_EQ(general->xforwardedfor_get(c.get()), 0);
    EXPECT_EQ(general->via_get(c.get()), 0);
    EXPECT_TRUE(general->cportrange_check(c.get(), 22));
    EXPECT_FALSE(general->encodemime_check(c.get(), "text/html"));
}

TEST_F(GeneralTest, EachLookUpReadsTheRuleOfTheRequestsProfiles) {
    Rule fast;
    fast.profiles = "fast";
    fast.ctimeout = "5";
    fast.timeout = "15";
    fast.keeptimeout = "7";
    fast.maxdbuffer = "2M";
    fast.maxubuffer = "64k";
    fast.bufferwait = "3";
    fast.compressout = "false";
    fast.compressin = "forced";
    fast.xforwardedfor = "true";
    fast.via = "false";
    Rule everyone;
    // This rule has no profile list, so it takes every connection that fast did not catch first.
    everyone.maxdbuffer = "512k";
    everyone.maxubuffer = "1000";
    everyone.compressin = "disabled";
    load({fast, everyone});

    auto f = with_profiles("fast");
    EXPECT_EQ(general->ctimeout_get(f.get()), 5);
    EXPECT_EQ(general->timeout_get(f.get()), 15);
    EXPECT_EQ(general->keeptimeout_get(f.get()), 7);
    EXPECT_EQ(f->connect_timeout, 5);
    EXPECT_EQ(f->timeout, 15);
    EXPECT_EQ(f->keepalive_timeout, 7);
    // 2M is 2 × 1024 × 1024 = 2097152 bytes.
    EXPECT_EQ(general->maxdbuffer_get(f.get()), 2u * 1024 * 1024);
    EXPECT_EQ(general->maxubuffer_get(f.get()), 64u * 1024);
    EXPECT_EQ(general->bufferwait_get(f.get()), 3);
    EXPECT_EQ(general->compressout_get(f.get()), 0);
    EXPECT_EQ(general->compressin_get(f.get()), COMPRESSIN_FORCED);
    EXPECT_EQ(general->xforwardedfor_get(f.get()), 1);
    EXPECT_EQ(general->via_get(f.get()), 0);

    auto e = with_profiles("other");
    // set_general_properties writes all three time-outs into the connection in one call, without
    // the separate getters.
    general->set_general_properties(e.get());
    EXPECT_EQ(e->connect_timeout, 30);
    EXPECT_EQ(e->timeout, 120);
    EXPECT_EQ(e->keepalive_timeout, 30);
    EXPECT_EQ(general->maxdbuffer_get(e.get()), 512u * 1024);
    EXPECT_EQ(general->maxubuffer_get(e.get()), 1000u);
    // compressout keeps the template's "true" here, which reads as 1.
    EXPECT_EQ(general->compressout_get(e.get()), 1);
    EXPECT_EQ(general->compressin_get(e.get()), COMPRESSIN_DISABLED);
    EXPECT_EQ(general->via_get(e.get()), 1);

    // A later profile change selects the other rule's time-outs.
    e->profiles.parse("fast", ",");
    // The rule is looked up again on each call, so nothing from the first choice sticks to the
    // connection.
    general->set_general_properties(e.get());
    EXPECT_EQ(e->connect_timeout, 5);
    EXPECT_EQ(e->timeout, 15);
    EXPECT_EQ(e->keepalive_timeout, 7);
}

TEST_F(GeneralTest, ConnectPortRanges) {
    Rule tls;
    tls.profiles = "tls";
    // The range is inclusive at both ends: 8000 and 8080 pass, 7999 and 8081 do not, and 443
    // passes only as an exact entry.
    tls.cportrange = "443,8000-8080";
    tls.connect_http_ports = "80,8080";
    Rule any;
    any.profiles = "any";
    // An empty port range admits every port.
    any.cportrange = "";
    any.connect_http_ports = "";  // no port's tunnels are read as HTTP
    load({tls, any});

    auto t = with_profiles("tls");
    auto a = with_profiles("any");
    auto none = with_profiles("neither");
    struct Case {
        int port;
        bool tls, any, tls_http;
    };
    const Case cases[] = {
        {443, true, true, false}, {442, false, true, false}, {444, false, true, false},
        {8000, true, true, false}, {8080, true, true, true},  {8081, false, true, false},
        {7999, false, true, false}, {22, false, true, false},  {80, false, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(general->cportrange_check(t.get(), c.port), c.tls) << c.port;
        EXPECT_EQ(general->cportrange_check(a.get(), c.port), c.any) << c.port;
        // connect_http_check reads its own list, separate from cportrange. Port 80 is not a
        // permitted tunnel port for tls, yet it is listed as HTTP, and 8080 is in both lists.
        EXPECT_EQ(general->connect_http_check(t.get(), c.port), c.tls_http) << c.port;
        EXPECT_FALSE(general->connect_http_check(a.get(), c.port)) << c.port;
        EXPECT_FALSE(general->connect_http_check(none.get(), c.port)) << c.port;  // without a rule: none
    }
}

TEST_F(GeneralTest, CompressibleTypes) {
    Rule text;
    text.profiles = "text";
    // Anchored only at the start, so anything after the type, such as parameters, does not affect
    // the match.
    text.encodemime = "^(text/|application/json)";
    Rule none;
    none.profiles = "none";
    none.encodemime = "";
    Rule broken;  // does not compile: nothing is compressed
    broken.profiles = "broken";
    // An unbalanced parenthesis, so this pattern fails to compile.
    broken.encodemime = "(text";
    load({text, none, broken});

    auto t = with_profiles("text");
    auto n = with_profiles("none");
    auto b = with_profiles("broken");
    struct Case {
        const char* type;
        bool text;
    };
    const Case cases[] = {
        {"text/html", true},
        {"Text/HTML; charset=utf-8", true},  // compiled ignoring case
        {"application/json", true},
        {"image/png", false},
        {"application/javascript", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(general->encodemime_check(t.get(), c.type), c.text) << c.type;
        EXPECT_FALSE(general->encodemime_check(n.get(), c.type)) << c.type;
        EXPECT_FALSE(general->encodemime_check(b.get(), c.type)) << c.type;
    }
}

TEST_F(GeneralTest, GlobalsAndTheCommandLinesHostName) {
    // With no rules, this load carries only globals; load then expects zero rules.
    load({}, "<proxy_hostname>gate.lan</proxy_hostname><temp_dir>/var/tmp/qr</temp_dir>"
             "<linelength>72</linelength><poolsize>8</poolsize><pooltimeout>15</pooltimeout>");
    EXPECT_EQ(general->proxy_hostname_get(), "gate.lan");
    EXPECT_EQ(general->temp_dir_get(), "/var/tmp/qr");
    EXPECT_EQ(general->linelength_get(), 72);
    EXPECT_EQ(general->poolsize_get(), 8);
    EXPECT_EQ(general->pooltimeout_get(), 15);
    // The command-line host name takes priority over the configured one as soon as it is set,
    // without a reload.
    proxyhost = "cmdline.lan";
    EXPECT_EQ(general->proxy_hostname_get(), "cmdline.lan");

    // A second load replaces the globals: the getters see the new values.
    load({}, "<proxy_hostname>other.lan</proxy_hostname><temp_dir>/tmp</temp_dir>"
             "<linelength>-5</linelength><poolsize>3</poolsize><pooltimeout>9</pooltimeout>");
    // Clearing the command-line name makes the newly loaded configured name visible again.
    proxyhost.clear();
    EXPECT_EQ(general->proxy_hostname_get(), "other.lan");
    EXPECT_EQ(general->linelength_get(), 0);  // not positive: no forced breaks
    EXPECT_EQ(general->poolsize_get(), 3);
    EXPECT_EQ(general->pooltimeout_get(), 9);
}

// The head reader takes the head time-out from what the section's records
// set, on every load; a value that is not positive means the default.
TEST_F(GeneralTest, HeadTimeoutReachesTheHeadReader) {
    const struct {
        const char* globals;
        int seconds;
    } cases[] = {
        {"<headtimeout>7</headtimeout>", 7},
        {"<headtimeout>0</headtimeout>", REQUEST_HEAD_TIMEOUT_DEFAULT},
        {"<headtimeout>45</headtimeout>", 45},
        {"<headtimeout>-3</headtimeout>", REQUEST_HEAD_TIMEOUT_DEFAULT},
    };
    // Every load pushes the head time-out to the reader. That is why a later value of 0 or -3
    // returns to the default instead of keeping the earlier 45.
    for (const auto& c : cases) {
        load({}, c.globals);
        EXPECT_EQ(request_head_timeout(), c.seconds) << c.globals;
    }
    // The head time-out is process-wide state, so it is put back to the default (0 reads as the
    // default) for the tests that follow.
    request_head_timeout_set(0);
}

TEST_F(GeneralTest, ShippedConfigurationHasACatchAllRule) {
    std::string error;
    ASSERT_EQ(config_load(1, source_dir() + "/data/config.xml", error), 0) << error;
    // Only rules with an empty profile list can match a connection without profiles, so this
    // checks the shipped catch-all rule.
    auto c = with_profiles("");
    general->set_general_properties(c.get());
    EXPECT_EQ(c->connect_timeout, 30);
    EXPECT_EQ(c->timeout, 120);
    EXPECT_EQ(c->keepalive_timeout, 30);
    // Lower bounds instead of exact sizes, so changing the shipped buffer sizes within reason
    // keeps this passing.
    EXPECT_GE(general->maxdbuffer_get(c.get()), 1024u * 1024);
    EXPECT_GT(general->maxubuffer_get(c.get()), 0u);
    EXPECT_TRUE(general->cportrange_check(c.get(), 443));
    EXPECT_FALSE(general->cportrange_check(c.get(), 25));
    EXPECT_TRUE(general->encodemime_check(c.get(), "text/html"));
    EXPECT_FALSE(general->encodemime_check(c.get(), "image/jpeg"));
    EXPECT_EQ(general->compressout_get(c.get()), 1);
    EXPECT_EQ(general->compressin_get(c.get()), COMPRESSIN_AUTO);
    EXPECT_EQ(general->xforwardedfor_get(c.get()), 0);
    // Browsers' ws:// tunnels to port 80 are read as HTTP; nothing else.
    EXPECT_TRUE(general->connect_http_check(c.get(), 80));
    EXPECT_FALSE(general->connect_http_check(c.get(), 443));
    EXPECT_FALSE(general->forwarded_get(c.get()));

    // The FTP values come from the same shipped file, read by the FtpSection made in SetUp.
    EXPECT_EQ(ftp->passive_get(), 1);
    EXPECT_EQ(ftp->timeout_get(), 60);
    EXPECT_EQ(ftp->username_get(), "anonymous");
    EXPECT_EQ(ftp->password_get(), "anonymous@");
    EXPECT_EQ(ftp->sortorder_get(), 0);
    EXPECT_EQ(ftp->sortfield_get(), 1);
}

TEST_F(GeneralTest, FtpSettings) {
    std::string error;
    ASSERT_EQ(load_config("<quillrook><ftp><passive>false</passive><timeout>20</timeout>"
                        "<username>guest</username><password>secret</password>"
                        "<sortorder>1</sortorder><sortfield>3</sortfield></ftp></quillrook>",
                        error),
              0)
        << error;
    // The loader hands the FtpSection created in SetUp to the global ftp_section, which is why the
    // getters on ftp see this document's values.
    EXPECT_EQ(ftp_section, ftp.get());
    // "false" reads as 0.
    EXPECT_EQ(ftp->passive_get(), 0);
    EXPECT_EQ(ftp->timeout_get(), 20);
    EXPECT_EQ(ftp->username_get(), "guest");
    EXPECT_EQ(ftp->password_get(), "secret");
    EXPECT_EQ(ftp->sortorder_get(), 1);
    EXPECT_EQ(ftp->sortfield_get(), 3);
}

TEST_F(GeneralTest, RuleKeptAtItsTemplateDefaultsUsesTheSelectedChoice) {
    // A rule made from the template (as the web editor adds one) has no
    // loaded index for its choice field, only the default selection.
    {
        // Items are changed and update() is called under one write lock, so no reader sees the
        // rule list half changed.
        SectionWriteLock hold(*general);
        // Appends an item built from the first subsection itself, that is, a rule holding only the
        // template's defaults and no loaded values.
        general->subsections[0].items.emplace_back(general->subsections[0]);
        general->update();
    }
    auto c = with_profiles("");
    // A connection without profiles reaches this template rule, whose choice field yields its
    // default selection, auto.
    EXPECT_EQ(general->compressin_get(c.get()), COMPRESSIN_AUTO);
}

}  // namespace
