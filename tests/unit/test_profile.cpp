// Profile-list matching and the profiles section's rules, loaded from small
// configurations through the real section file and loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "general.h"
#include "log.h"
#include "main.h"
#include "process.h"
#include "profile.h"
#include "section.h"
#include "test_support.h"

namespace {

// Splits comma-separated text the way every rule and request list below is written. The cases then
// read as they would appear in a configuration.
StringList list(const char* text) { return StringList(text, ","); }

// The request list goes first and the rule list second. For example, rule "a,!b" against request
// "b,a" matches because "a" is examined first and is present, while "!b,a" fails because the
// negation of "b" decides before "a" is reached.
TEST(ProfileFind, RuleListsAgainstRequestProfiles) {
    struct Case {
        const char* rule;
        const char* request;
        bool match;
    };
    const Case cases[] = {
        {"", "", true},                  // a rule without profiles applies to everyone
        {"", "staff", true},
        {"staff", "", false},            // a request without profiles matches only empty lists
        {"!blocked", "", false},
        {"!blocked", "staff", true},     // negation alone: any profile but that one
        {"!blocked", "staff,blocked", false},
        {"!blocked", "blocked", false},
        {"staff", "staff", true},
        {"staff", "guest", false},
        {"staff", "Staff", false},       // names compare exactly
        {"staff", "staffs", false},
        {"a,b", "x,b", true},            // several names: any one present
        {"a,b", "x,y", false},
        {"a,!b", "b,a", true},           // read left to right: a is examined first
        {"!b,a", "b,a", false},          // b decides first
        {"a,!b", "b", false},
        {"a,!b", "x", true},             // neither present: the negation lets it through
        {"!a,!b", "c", true},
        {"!a,!b", "c,b", false},
        {"!", "x", true},                // a bare "!" names nothing but is a negation
        {"a,,b", "b", true},
    };
    // The failure message quotes both lists, so a failing row can be found among the cases.
    for (const Case& c : cases)
        EXPECT_EQ(profile_find(list(c.request), list(c.rule)), c.match)
            << "rule \"" << c.rule << "\" request \"" << c.request << "\"";
}

// One profile rule in the configuration file's form; empty values leave
// the element out so the rule keeps its template's value.
struct RuleText {
    // With these defaults a rule is enabled, does not log, and has no conditions, so it applies to
    // every connection.
    const char* enabled = "true";
    const char* log = "false";
    const char* user_groups = "";
    const char* request_profiles = "";
    const char* response_profiles = "";
    const char* web_profiles = "";
    const char* time_profiles = "";
    const char* profiles = "";
    const char* proxy_host = "";
    const char* add = "";
    const char* remove = "";
};

// Builds one profile element with a fixed order: enabled, an empty comment, log, then the nine
// list elements. A RuleText with add "x" ends in
// <add_profiles>x</add_profiles><remove_profiles></remove_profiles></profile>.
std::string rule_xml(const RuleText& r) {
    std::string x = "<profile><enabled>" + std::string(r.enabled) + "</enabled><comment/><log>" + r.log +
                    "</log>";
    // Appends to x by reference and uses the name for both the opening and the closing tag.
    auto element = [&x](const char* name, const char* value) {
        x += "<" + std::string(name) + ">" + value + "</" + name + ">";
    };
    element("user_groups", r.user_groups);
    element("request_profiles", r.request_profiles);
    element("response_profiles", r.response_profiles);
    element("web_profiles", r.web_profiles);
    element("time_profiles", r.time_profiles);
    element("profiles", r.profiles);
    element("proxy_host", r.proxy_host);
    // The add and remove fields are written under the element names add_profiles and
    // remove_profiles.
    element("add_profiles", r.add);
    element("remove_profiles", r.remove);
    return x + "</profile>";
}

// Each test gets a fresh GeneralSection and ProfileSection on top of the section-file fixture. It
// also gets a cleared proxyhost, so a test that sets the host name cannot affect the next one.
class ProfileSectionTest : public SectionFileTest {
protected:
    void SetUp() override {
        // Stops here if the base fixture failed, so the sections are never built over a broken
        // base.
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        general = std::make_unique<GeneralSection>();
        profiles = std::make_unique<ProfileSection>();
        saved_proxyhost = proxyhost;
        // With proxyhost empty, the general section's proxy_hostname becomes the name that
        // proxy_host patterns are tested against.
        proxyhost.clear();
    }
    void TearDown() override {
        proxyhost = saved_proxyhost;
        // Teardown runs in the reverse order of SetUp: profiles first, then general, then the base
        // fixture.
        profiles.reset();
        general.reset();
        SectionFileTest::TearDown();
    }
    // Loads the rules (and optionally general rules) as the whole configuration.
    void load(const std::vector<RuleText>& rules, const std::string& general_xml = "",
              const char* enabled = "true") {
        // The profiles section carries its own enabled flag and lists the rules in the order
        // given. That order matters because rules are applied in turn and a later rule sees what
        // an earlier one added.
        std::string text = "<quillrook><profiles><enabled>" + std::string(enabled) + "</enabled>";
        for (const RuleText& r : rules) text += rule_xml(r);
        text += "</profiles>";
        // Callers pass only the section's inner elements; the wrapping general element is added
        // here.
        if (!general_xml.empty()) text += "<general>" + general_xml + "</general>";
        text += "</quillrook>";
        std::string error;
        // A failed ASSERT returns only from load, not from the calling test. Load_config returns 0
        // on success and otherwise fills error.
        ASSERT_EQ(load_config(text, error), 0) << error;
    }
    // Joins with commas and no trailing separator: {"a","y"} gives "a,y", and an empty list gives
    // "".
    std::string joined(const StringList& l) {
        std::string s;
        for (const std::string& e : l) s += (s.empty() ? "" : ",") + e;
        return s;
    }
    std::string saved_proxyhost;
    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<ProfileSection> profiles;
};

TEST_F(ProfileSectionTest, ConstructionSetsTheGlobalPointer) {
    EXPECT_EQ(profile_section, profiles.get());
    EXPECT_EQ(Section::map.at("profiles"), profiles.get());
    // Destroying the section clears the global pointer. The later reset in TearDown then finds the
    // unique_ptr already empty.
    profiles.reset();
    EXPECT_EQ(profile_section, nullptr);
}

TEST_F(ProfileSectionTest, RulesGrantFromEveryInputAndChain) {
    RuleText by_group;
    by_group.user_groups = "admins";
    by_group.add = "staff";
    RuleText chained;  // sees what the first rule added in the same pass
    chained.profiles = "staff";
    chained.add = "internet,staff";
    RuleText by_request;
    by_request.request_profiles = "upload";
    by_request.add = "big";
    RuleText by_web_and_time;  // every condition must hold
    by_web_and_time.web_profiles = "games";
    by_web_and_time.time_profiles = "worktime";
    by_web_and_time.remove = "internet";
    RuleText disabled;
    disabled.enabled = "false";
    disabled.add = "never";
    load({by_group, chained, by_request, by_web_and_time, disabled});
    // The disabled rule is still loaded and counted; it simply never applies.
    ASSERT_EQ(profiles->rules().size(), 5u);

    CONNECTION_T c;
    // In the first pass "admins" grants "staff", and the chained rule sees "staff" and adds
    // "internet". The upload rule finds no request profile. The games rule also needs "worktime",
    // so it does not apply yet.
    c.user_groups = list("users,admins");
    c.web_profiles = list("games");
    profiles->profiles_update(&c);
    EXPECT_EQ(joined(c.profiles), "staff,internet");  // staff not added twice
    // The entry field holds the logged copy of the list in the same comma form.
    EXPECT_EQ(c.entry.profiles, "staff,internet");

    // A later call with a new input re-applies every rule to the list.
    c.time_profiles = list("worktime");
    // In the second pass "staff" and "internet" are already present, "upload" adds "big", and the
    // games rule now holds and removes "internet". The result is "staff,big".
    c.request_profiles = list("upload");
    profiles->profiles_update(&c);
    EXPECT_EQ(joined(c.profiles), "staff,big");
    EXPECT_EQ(c.entry.profiles, "staff,big");

    CONNECTION_T stranger;
    stranger.user_groups = list("users");
    profiles->profiles_update(&stranger);
    EXPECT_TRUE(stranger.profiles.empty());
    // When no rule grants anything, the list is empty and the logged text is "-" rather than an
    // empty string.
    EXPECT_EQ(stranger.entry.profiles, "-");
}

TEST_F(ProfileSectionTest, RemovalTakesEveryOccurrenceAndEmptyNamesAreIgnored) {
    RuleText r;
    // The empty names after the comma in "x," and before it in ",y" are skipped. Only "x" is
    // removed and only "y" is added.
    r.remove = "x,";
    r.add = ",y";
    load({r});
    CONNECTION_T c;
    c.profiles = list("x,a,x");
    profiles->profiles_update(&c);
    // Trace: "x,a,x" loses both copies of x to give "a", and then "y" is appended.
    EXPECT_EQ(joined(c.profiles), "a,y");
}

// The profile lines logged since the buffer was last cleared, oldest first.
std::vector<std::string> profile_lines() {
    std::vector<std::string> lines;
    for (const std::string& line : global->log_buffer->lines)
        if (line.find("Profile: ") != std::string::npos) lines.insert(lines.begin(), line);
    return lines;
}

TEST_F(ProfileSectionTest, LoggingRulesReportWhatTheyChange) {
    // Lines reach the in-memory buffer of a global record of the test's own.
    struct BufferedLog {
        GlobalRecord record;
        std::unique_ptr<LOGBUFFER> buffer{logbuffer_new()};
        // Member initializers run in declaration order before the constructor body. So the current
        // global is read into saved before it is replaced, and the destructor can put it back.
        GlobalRecord* saved = global;
        BufferedLog() {
            record.log_buffer = buffer.get();
            global = &record;
        }
        ~BufferedLog() { global = saved; }
    } log;
    RuleText logged;
    logged.log = "true";
    logged.add = "present,fresh";
    logged.remove = "old,absent";
    RuleText quiet;
    quiet.add = "silent";
    load({logged, quiet});

    // Cleared after loading so that only lines written by profiles_update are counted.
    logbuffer_clear(global->log_buffer);
    CONNECTION_T c;
    // The logged rule finds "present" already there and "absent" missing, so neither produces a
    // line. Adding "fresh" and removing "old" each log one line. The quiet rule adds "silent"
    // without logging.
    c.profiles = list("present,old");
    profiles->profiles_update(&c);
    EXPECT_EQ(joined(c.profiles), "present,fresh,silent");
    const std::vector<std::string> lines = profile_lines();
    ASSERT_EQ(lines.size(), 2u);  // nothing for a name already there, one not there, or a quiet rule
    // The oldest line is the addition, so a rule logs its additions before its removals.
    EXPECT_NE(lines[0].find("Profiles: Added Profile: fresh"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Profiles: Removed Profile: old"), std::string::npos) << lines[1];
}

TEST_F(ProfileSectionTest, ProxyHostPatternIsTestedAgainstTheProxysName) {
    RuleText here;
    here.proxy_host = "^GATE1\\.";  // compiled ignoring case
    here.add = "gate1";
    RuleText elsewhere;
    elsewhere.proxy_host = "^gate2\\.";
    elsewhere.add = "gate2";
    RuleText broken;  // a pattern that does not compile never applies
    broken.proxy_host = "(";
    broken.add = "broken";
    // The general section supplies the proxy's name "gate1.lan", which the caseless "^GATE1\."
    // matches and "^gate2\." does not.
    const std::string general_xml = "<proxy_hostname>gate1.lan</proxy_hostname>";
    load({here, elsewhere, broken}, general_xml);

    CONNECTION_T c;
    profiles->profiles_update(&c);
    EXPECT_EQ(joined(c.profiles), "gate1");

    // The command line's host name takes precedence.
    proxyhost = "gate2.lan";
    CONNECTION_T d;
    profiles->profiles_update(&d);
    EXPECT_EQ(joined(d.profiles), "gate2");
}

TEST_F(ProfileSectionTest, SwitchedOffSectionGrantsNothing) {
    RuleText r;
    r.add = "everyone";
    // The rule has no conditions and would grant "everyone" if the section were switched on.
    load({r}, "", "false");
    CONNECTION_T c;
    profiles->profiles_update(&c);
    EXPECT_TRUE(c.profiles.empty());
}

TEST_F(ProfileSectionTest, LogTextIsCutAtItsLimit) {
    std::string many;
    // Builds "name0,name1,...,name299", which is far longer than the log limit.
    for (int i = 0; i < 300; ++i) many += (i ? ",name" : "name") + std::to_string(i);
    RuleText r;
    // The add field points into many, which outlives the load call.
    r.add = many.c_str();
    load({r});
    CONNECTION_T c;
    profiles->profiles_update(&c);
    EXPECT_EQ(c.profiles.size(), 300u);
    // The list keeps all 300 names, while the logged text is cut to exactly PROFILE_LOG_MAX
    // characters taken from the front of the joined list.
    EXPECT_EQ(c.entry.profiles.size(), PROFILE_LOG_MAX);
    EXPECT_EQ(c.entry.profiles, many.substr(0, PROFILE_LOG_MAX));
}

TEST_F(ProfileSectionTest, NewProfilesSelectTheGeneralRulesTimeOuts) {
    RuleText r;
    r.request_profiles = "slow";
    r.add = "patient";
    // The general rule is selected by the profile "patient" and carries the time-outs 5, 600 and
    // 9.
    const std::string general_xml =
        "<general><enabled>true</enabled><comment/><profiles>patient</profiles>"
        "<ctimeout>5</ctimeout><timeout>600</timeout><keeptimeout>9</keeptimeout>"
        "<maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer><bufferwait>0</bufferwait>"
        "<cportrange/><encodemime/><compressout>false</compressout><compressin>auto</compressin>"
        "<xforwardedfor>false</xforwardedfor><via>false</via></general>";
    load({r}, general_xml);

    CONNECTION_T c;
    // Set to 1 so that the test can see profiles_update overwrite all three values.
    c.connect_timeout = c.timeout = c.keepalive_timeout = 1;
    profiles->profiles_update(&c);  // no rule: built-in time-outs
    // With no general rule selected, each time-out falls back to 60.
    EXPECT_EQ(c.connect_timeout, 60);
    EXPECT_EQ(c.timeout, 60);
    EXPECT_EQ(c.keepalive_timeout, 60);

    c.request_profiles = list("slow");
    // Now the request profile "slow" adds "patient", and the matching general rule's time-outs
    // replace the built-in ones.
    profiles->profiles_update(&c);
    EXPECT_EQ(c.connect_timeout, 5);
    EXPECT_EQ(c.timeout, 600);
    EXPECT_EQ(c.keepalive_timeout, 9);
}

TEST(ShowProfiles, ListsEveryGroupAndEscapesNames) {
    CONNECTION_T c;
    // The name "<script>" checks that profile names are HTML-escaped on the page.
    c.profiles = list("staff,<script>");
    c.username = "bob";
    c.time_profiles = list("worktime");
    c.response_profiles = list("html");
    std::string page;
    // Host and path are joined for the captions and escaped: a double quote becomes &quot; and &
    // becomes &amp;.
    show_profiles(&c, "example.org", "/a?b=\"1\"&c", page);
    EXPECT_NE(page.find("<caption>Active profiles for example.org/a?b=&quot;1&quot;&amp;c</caption>"),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"infoCont\">staff</div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"infoCont\">&lt;script&gt;</div>"), std::string::npos);
    // No unescaped "<script>" may appear anywhere on the page.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // A user without user_dn is shown as not an LDAP user, with NONE as the group list.
    EXPECT_NE(page.find("<caption>LDAP profiles for bob</caption>\n<tr><td>\n"
                        "<div class=\"infoCont\">Not an LDAP User</div>\n"
                        "<div class=\"infoCont\">NONE</div>"),
              std::string::npos);
    EXPECT_NE(page.find("<caption>Time Profiles</caption>\n<tr><td>\n<div class=\"infoCont\">worktime</div>"),
              std::string::npos);
    EXPECT_NE(page.find("<caption>Request Profiles for example.org/a"), std::string::npos);
    EXPECT_NE(page.find("<caption>Web Profiles for example.org/a"), std::string::npos);
    EXPECT_NE(page.find("<caption>Response Profiles for example.org/a?b=&quot;1&quot;&amp;c</caption>\n<tr><td>\n"
                        "<div class=\"infoCont\">html</div>"),
              std::string::npos);
    // Six tables with distinct ids, in the page's order.
    size_t at = 0;
    // Each search starts from the previous hit, so ids 0 to 5 must appear in increasing order on
    // the page.
    for (int i = 0; i < 6; ++i) {
        at = page.find("id=\"show_profiles_" + std::to_string(i) + "\"", at);
        ASSERT_NE(at, std::string::npos) << i;
    }

    // Once user_dn and groups are set, the LDAP table shows them in place of the defaults.
    c.user_dn = "uid=bob,dc=lan";
    c.user_groups = list("admins");
    page.clear();
    show_profiles(&c, "h", "/", page);
    EXPECT_NE(page.find("<div class=\"infoCont\">uid=bob,dc=lan</div>\n<div class=\"infoCont\">admins</div>"),
              std::string::npos);
}

}  // namespace
