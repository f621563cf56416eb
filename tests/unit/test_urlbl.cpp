// URL blacklists: the matching table (whole-label suffixes, case-insensitive
// path prefixes, urls lines of whole-listed domains, trimming, comments,
// over-long lines), reading a directory, and the section's verdicts and
// reloads on loaded rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_header.h"
#include "process.h"
#include "section.h"
#include "test_support.h"
#include "urlbl.h"

namespace fs = std::filesystem;

namespace {

// Two categories built from lines as the files hold them.
std::unique_ptr<Blacklist> sample_table() {
    // Lines go to the category last named by category(); every line below must be accepted, even
    // the comment, empty and blank-only ones that add nothing.
    BlacklistBuilder b("sample");
    std::string reason;
    b.category("ads");
    // "Tracker.Example.COM" is trimmed and lower-cased, and "example.net\r\nbogus.test" is cut at
    // the first CR, so bogus.test never becomes an entry.
    for (const char* line : {"# advertising", "", "   ", "adserver.test\n", "  Tracker.Example.COM \r\n",
                             "example.net\r\nbogus.test"})
        EXPECT_TRUE(b.domain_line(line, &reason)) << line;
    // The two other.example.org paths keep their case, "adserver.test/ignored" adds nothing
    // because adserver.test is already listed whole, "photos.example.org" has no path and so lists
    // that domain whole, and the "#" line is a comment.
    for (const char* line : {"other.example.org/ads", "Other.Example.org/Banners/\n", "adserver.test/ignored",
                             "photos.example.org", "# example.org/comment", "example.com/banner"})
        EXPECT_TRUE(b.url_line(line, &reason)) << line;
    // example.com already holds an ads path, so this category gives the one domain a listing in
    // each of two categories.
    b.category("gambling");
    EXPECT_TRUE(b.domain_line("example.com", &reason));
    EXPECT_TRUE(b.url_line("example.com/poker", &reason));  // listed whole: ignored
    // Two paths for one domain, counted as 2 in the listing checked below.
    EXPECT_TRUE(b.url_line("casino.example.org/play", &reason));
    EXPECT_TRUE(b.url_line("casino.example.org/bet", &reason));
    // finish() turns the builder's lines into the table the tests query.
    return b.finish();
}

}  // namespace

TEST(Blacklist, MatchesWholeLabelsAndPathPrefixes) {
    auto table = sample_table();
    ASSERT_EQ(table->categories(), (std::vector<std::string>{"ads", "gambling"}));
    // category_index maps a name to the index listed() takes, and gives -1 for an unknown one.
    const int ads = table->category_index("ads"), gambling = table->category_index("gambling");
    EXPECT_EQ(table->category_index("news"), -1);
    // Each row asks listed() whether a host and request file fall under one category's rules.
    struct Case {
        int category;
        const char* host;
        const char* file;
        bool listed;
    } cases[] = {
        {gambling, "example.com", "/", true},
        {gambling, "shop.example.com", "/x", true},
        {gambling, "a.b.shop.example.com", "", true},
        {gambling, "badexample.com", "/", false},  // suffixes are whole labels
        {gambling, "example.com.evil.test", "/", false},
        {gambling, "com", "/", false},
        {ads, "example.com", "/", false},  // listed whole by another category only
        {ads, "shop.example.com", "/Banner/1", true},  // one domain, two categories
        {ads, "tracker.example.com", "/", true},  // trimmed, lower-cased
        {ads, "example.net", "/", true},  // cut at the first CR
        {ads, "bogus.test", "/", false},  // never a second entry
        {ads, "other.example.org", "/ads/x.gif", true},
        {ads, "other.example.org", "/ADS", true},  // prefix compared ignoring case
        {ads, "other.example.org", "/banners/top.png", true},
        {ads, "other.example.org", "/news", false},
        {ads, "other.example.org", "/ad", false},  // shorter than the prefix
        {ads, "x.other.example.org", "/ads", true},
        {ads, "example.org", "/ads", false},
        {ads, "photos.example.org", "/any", true},  // a urls line without a path lists the domain
        {ads, "adserver.test", "/anything", true},  // whole domain: its urls line is ignored
        {gambling, "casino.example.org", "/bet/1", true},
        {gambling, "casino.example.org", "/", false},
    };
    // A host matches when it equals a listed domain or ends in a dot plus it, so badexample.com
    // and example.com.evil.test miss. A domain listed whole matches any file; otherwise the file
    // must begin with one of its paths, compared ignoring case: "/ads/x.gif" and "/ADS" hit the
    // "/ads" prefix, while "/ad" is too short. For example, shop.example.com with /Banner/1 hits
    // the ads path "/banner" of example.com.
    for (const Case& c : cases)
        EXPECT_EQ(table->listed(c.category, c.host, c.file), c.listed) << c.host << c.file;
    // the ignored lines added no paths
    EXPECT_EQ(table->listing(ads, "adserver.test")->paths, 0u);
    // example.com is listed whole under gambling, so its "example.com/poker" urls line left the
    // path count at zero.
    EXPECT_EQ(table->listing(gambling, "example.com")->paths, 0u);
    // Both casino paths are stored and neither is merged into the other.
    EXPECT_EQ(table->listing(gambling, "casino.example.org")->paths, 2u);
    // find looks a domain up across all categories; the commented line never became one.
    EXPECT_EQ(table->find("# example.org"), nullptr);
    // listing is per category: casino.example.org exists, but only under gambling, so the ads
    // lookup gives null.
    EXPECT_EQ(table->listing(ads, "casino.example.org"), nullptr);
}

TEST(Blacklist, DomainsInOrderPathsAsListed) {
    auto table = sample_table();
    std::vector<std::string> names;
    // domains() yields each stored domain once; text() gives its name.
    for (const Blacklist::Domain& d : table->domains()) names.emplace_back(table->text(d));
    // Seven names in sorted order, with example.com once although two categories list it, and with
    // neither bogus.test nor example.org.
    EXPECT_EQ(names, (std::vector<std::string>{"adserver.test", "casino.example.org", "example.com", "example.net",
                                               "other.example.org", "photos.example.org", "tracker.example.com"}));
    // A listing ties one domain to one category and counts that category's paths for it.
    const Blacklist::Listing* other = table->listing(table->category_index("ads"), "other.example.org");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->paths, 2u);
    // path(listing, i) returns the i-th path of that listing; "/ads" came from the first urls
    // line.
    EXPECT_EQ(table->path(*other, 0), "/ads");
    EXPECT_EQ(table->path(*other, 1), "/Banners/");  // paths keep their case and order
}

TEST(Blacklist, OverLongLinesAreDroppedNotSplit) {
    BlacklistBuilder b("long");
    b.category("c");
    std::string reason;
    // URLBL_DOMAIN_MAX - 4 letters plus the four characters of ".com" make a domain of exactly
    // URLBL_DOMAIN_MAX characters.
    std::string long_domain = std::string(URLBL_DOMAIN_MAX - 4, 'a') + ".com";
    EXPECT_TRUE(b.domain_line(long_domain, &reason));  // exactly the limit
    // One more character gets the line refused, and reason says why.
    EXPECT_FALSE(b.domain_line("x" + long_domain, &reason));
    EXPECT_NE(reason.find("longer than"), std::string::npos) << reason;
    // A urls line over URLBL_LINE_MAX characters is refused as a whole.
    EXPECT_FALSE(b.url_line("x.test/" + std::string(URLBL_LINE_MAX, 'p'), &reason));
    // So is a urls line whose domain part alone passes the domain limit, and one whose domain is
    // empty.
    EXPECT_FALSE(b.url_line(std::string(URLBL_DOMAIN_MAX + 1, 'b') + "/path", &reason));
    EXPECT_FALSE(b.url_line("/path/without/domain", &reason));
    // The text after the first URLBL_LINE_MAX characters must not be read as a line of its own,
    // which find("tail.test") checks below.
    std::string tail = std::string(URLBL_LINE_MAX, 'q') + "tail.test";
    EXPECT_FALSE(b.domain_line(tail, &reason));
    auto table = b.finish();
    // Only the domain of exactly the limit was stored.
    EXPECT_EQ(table->domain_count(), 1u);
    EXPECT_EQ(table->find("tail.test"), nullptr);
    EXPECT_TRUE(table->listed(0, "www." + long_domain, "/"));
}

TEST(Blacklist, ManyEntriesStayFindable) {
    BlacklistBuilder b("many");
    std::string reason;
    // Category c gets the hosts whose number leaves c after division by 3, so the categories share
    // no domain: 60000 domains with one listing each.
    for (int c = 0; c < 3; ++c) {
        b.category("c" + std::to_string(c));
        for (int i = 0; i < 20000; ++i) b.domain_line("host" + std::to_string(i * 3 + c) + ".test", &reason);
    }
    auto table = b.finish();
    EXPECT_EQ(table->domain_count(), 60000u);
    EXPECT_EQ(table->listing_count(), 60000u);
    // Steps of 997 sample hosts across the range; i % 3 names the category holding host i, e.g.
    // host997 under c1, and both other categories must miss it.
    for (int i = 0; i < 60000; i += 997) {
        int c = i % 3;
        std::string host = "www.host" + std::to_string(i) + ".test";
        for (int other = 0; other < 3; ++other) EXPECT_EQ(table->listed(other, host, "/"), other == c) << host;
    }
}

// ---- reading a directory and the section ----

namespace {

// Parent directories are created first; the temporary stream closes at the end of the statement,
// so the file is fully written when write returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Runs URLBLSection under SectionFixture, which supplies the dir, section and load_config used
// here.
class URLBLSectionTest : public SectionFixture<URLBLSection> {
protected:
    void SetUp() override {
        SectionFixture::SetUp();
        // Stops if the base set-up failed fatally, before anything is written into its directory.
        if (HasFatalFailure()) return;
        home = dir;
        // Lays out a lists directory with gambling holding a domains file, ads a urls file, a
        // plain README and an empty subdirectory, so the read can be checked to take only
        // subdirectories as categories.
        write(home / "lists/gambling/domains", "example.com\n");
        write(home / "lists/ads/urls", "other.example.org/ads\n");
        write(home / "lists/README", "a file, not a category\n");
        fs::create_directories(home / "lists/empty");
    }
    // Loads the section's configuration; rules are "allow"/"deny" items.
    void configure(const std::string& rules, bool deny_by_default = false, const std::string& lists = "lists",
                   bool enabled = true) {
        // Builds the section's XML with blacklist_dir as an absolute path under home and the rule
        // items placed inside the urlblacklist element.
        std::string text = "<quillrook><urlblacklist><enabled>" + std::string(enabled ? "true" : "false") +
                           "</enabled><deny_by_default>" +
                           std::string(deny_by_default ? "true" : "false") + "</deny_by_default><blacklist_dir>" +
                           (home / lists).string() + "</blacklist_dir><template/>" + rules +
                           "</urlblacklist></quillrook>";
        std::string error;
        ASSERT_EQ(load_config(text, error), 0) << error;
    }
    // One allow or deny item; categories is comma-separated, and a non-empty profiles limits the
    // rule to connections with that profile, as the verdict rows show.
    static std::string rule(const std::string& list, const std::string& categories, const std::string& comment,
                            const std::string& profiles = "") {
        return "<" + list + "><enabled>true</enabled><comment>" + comment + "</comment><profiles>" + profiles +
               "</profiles><categories>" + categories + "</categories><template/></" + list + ">";
    }
    // Parses a minimal GET for url; profiles, if given, are split on commas into the connection's
    // list.
    static std::unique_ptr<CONNECTION_T> connection(const std::string& url, const std::string& profiles = "") {
        auto c = std::make_unique<CONNECTION_T>();
        c->request = http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n", -1);
        if (!profiles.empty()) c->profiles = StringList(profiles, ",");
        return c;
    }
    // The deciding rule's comment, "policy" for the section's own, "" when
    // the request passes; the category variable after the check.
    std::pair<std::string, std::string> verdict(const std::string& url, const std::string& profiles = "") {
        auto c = connection(url, profiles);
        // check runs under the section's read lock, as the later test does with SectionReadLock.
        section->read_lock();
        const Rule* r = section->check(c.get());
        section->unlock();
        // A rule without an item is the section's own policy and is reported as "policy"; a null
        // rule means the request passes.
        std::string decided = !r ? "" : r->item ? r->comment : "policy";
        // check leaves the matched category in the CATEGORY variable, even when an allow rule lets
        // the request through.
        auto category = c->variables.find("CATEGORY");
        return {decided, category == c->variables.end() ? "" : category->second};
    }

    fs::path home;  // the fixture's directory
};

}  // namespace

TEST_F(URLBLSectionTest, ReadsCategoryDirectoriesOnly) {
    std::string error;
    // blacklist_read takes each subdirectory of the lists directory as a category.
    auto table = blacklist_read((home / "lists").string(), &error);
    ASSERT_TRUE(table) << error;
    // The empty directory is still a category, README is skipped, and two domains were read:
    // example.com and other.example.org.
    EXPECT_EQ(table->categories(), (std::vector<std::string>{"ads", "empty", "gambling"}));
    EXPECT_EQ(table->domain_count(), 2u);
    // A missing directory gives no table and a non-empty error text.
    EXPECT_FALSE(blacklist_read((home / "missing").string(), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(URLBLSectionTest, VerdictsOfBothModes) {
    // For staff the staff allow rule decides although the general deny comes first, as the second
    // row shows.
    configure(rule("deny", "gambling,ads", "block") + rule("allow", "gambling", "staff gambling", "staff"));
    // load reads the configured lists directory into the table that check uses.
    ASSERT_TRUE(section->load());
    struct Case {
        const char* url;
        const char* profiles;
        const char* decided;
        const char* category;
    } block_mode[] = {
        {"http://shop.example.com/", "", "block", "gambling"},
        {"http://shop.example.com/", "staff", "", "gambling"},  // allowed, yet the category is set
        {"http://badexample.com/", "", "", ""},
        {"http://other.example.org/ADS/x", "", "block", "ads"},
        {"http://other.example.org/news", "", "", ""},
    };
    for (const Case& c : block_mode)
        EXPECT_EQ(verdict(c.url, c.profiles), std::make_pair(std::string(c.decided), std::string(c.category)))
            << c.url << " " << c.profiles;

    // With deny_by_default, a request in no allowed category falls to the section's own policy;
    // the kids rule again decides for kids over the earlier general allow.
    configure(rule("allow", "gambling", "gambling ok") + rule("deny", "gambling", "no gambling for kids", "kids"),
              true);
    Case default_deny[] = {
        {"http://shop.example.com/", "", "", "gambling"},
        {"http://shop.example.com/", "kids", "no gambling for kids", "gambling"},
        {"http://badexample.com/", "", "policy", ""},  // nothing allowed it
    };
    for (const Case& c : default_deny)
        EXPECT_EQ(verdict(c.url, c.profiles), std::make_pair(std::string(c.decided), std::string(c.category)))
            << c.url << " " << c.profiles;

    // the bypass bit of the URL blacklists skips the check
    auto c = connection("http://badexample.com/");
    c->bypass = 0x2000;
    // SectionReadLock holds the read lock while check runs, in place of the read_lock/unlock pair
    // in verdict.
    SectionReadLock hold(*section);
    EXPECT_EQ(section->check(c.get()), nullptr);
}

TEST_F(URLBLSectionTest, AnUnreadableDirectoryKeepsTheTableInForce) {
    configure(rule("deny", "gambling", "block"));
    ASSERT_TRUE(section->load());
    // Pointing the section at a missing directory makes load fail.
    configure(rule("deny", "gambling", "block"), false, "missing");
    ASSERT_FALSE(section->load());
    // The table read before still answers, and its directory() still names the old lists.
    EXPECT_EQ(verdict("http://example.com/").first, "block");
    EXPECT_EQ(section->table_get()->directory(), (home / "lists").string());
}

TEST_F(URLBLSectionTest, SwitchingOnOrChangingTheDirectoryReadsTheListsAside) {
    // read in the background; the old table answers until the swap
    auto wait_for = [&](const fs::path& lists) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto table = section->table_get();
            if (table && table->directory() == lists.string()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    write(home / "other/ads/domains", "badexample.com\n");
    // Configured switched off, so start reads nothing.
    configure(rule("deny", "gambling,ads", "block"), false, "lists", false);
    section->start();
    EXPECT_EQ(section->table_get(), nullptr);  // switched off: nothing read
    // Switching on is enough to start a read; no load is called here.
    configure(rule("deny", "gambling,ads", "block"));
    ASSERT_TRUE(wait_for(home / "lists"));
    EXPECT_EQ(verdict("http://example.com/").first, "block");
    // The other directory holds only ads, which lists badexample.com.
    configure(rule("deny", "gambling,ads", "block"), false, "other");
    ASSERT_TRUE(wait_for(home / "other"));
    EXPECT_EQ(section->table_get()->categories(), std::vector<std::string>{"ads"});  // gambling is gone
    // example.com was only under gambling, which the new table lacks, so it now passes.
    EXPECT_EQ(verdict("http://example.com/").first, "");
    EXPECT_EQ(verdict("http://www.badexample.com/").first, "block");
}
