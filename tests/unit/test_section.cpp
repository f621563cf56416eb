// Sections, items, the section file, and loading and saving configurations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "main.h"
#include "section.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The path is built from the directory in __FILE__, the path this source was compiled under, so
// the data files are found no matter which directory the test binary runs in.
std::string data_path(const std::string& name) {
    return (fs::path(__FILE__).parent_path() / "data" / name).string();
}

// A section that counts its rebuilds and can refuse rules by comment.
class CountingSection : public Section {
public:
    // The base constructor looks the name up in the loaded section file and enters the object in
    // Section::map; an unknown name throws SectionFileError and leaves no entry. Lock kind
    // defaults to read-write.
    explicit CountingSection(const std::string& name, int kind = SECTION_LOCK_RW) : Section(name, kind) {}
    // Counting rebuilds lets the tests tell whether a load reached this section: one load of a
    // file that names the section gives 1, a file without it leaves 0.
    void update() override { ++updates; }
    // Refuses the whole staged load when any item's field 1 equals refused_comment; in these
    // declarations field 1 is the rule comment, the same field comments() reads. Items with no
    // fields, from a subsection whose template is unknown, are skipped by the empty check. The
    // message carries no section name; the loader adds "section alpha: " in front of it.
    bool validate(const SectionStage& staged, std::string& error) const override {
        for (const auto& items : staged.items)
            for (const Item& item : items)
                if (!item.fields.empty() && item.fields[1].string_value == refused_comment) {
                    error = "rule \"" + refused_comment + "\" refused";
                    return false;
                }
        return true;
    }
    // Starts at zero and rises by one for each update() call.
    int updates = 0;
    // The "forbidden" case in the broken-documents test depends on this default.
    std::string refused_comment = "forbidden";
};

// Field 1 of each item in list order. Every item must have at least two fields, so this is not for
// subsection 2, whose items have none.
std::vector<std::string> comments(const Section& section, size_t subsection) {
    std::vector<std::string> result;
    for (const Item& item : section.subsections[subsection].items)
        result.push_back(item.fields[1].string_value);
    return result;
}

// Each test starts from config_sections.xml. SetUp clears documentsynctime so a test can see that
// a load or save set it; TearDown removes the plain sections that sections_create_plain may have
// added.
class SectionTest : public SectionFileTest {
protected:
    SectionTest() : SectionFileTest(data_path("config_sections.xml")) {}
    void SetUp() override {
        // Stops this SetUp if the base SetUp already failed fatally, so the test body never runs
        // against a half-built state.
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        documentsynctime.store(0);
    }
    void TearDown() override {
        sections_destroy_plain();
        SectionFileTest::TearDown();
    }
};

TEST_F(SectionTest, ConstructionReadsTheDeclaration) {
    CountingSection alpha("alpha");
    EXPECT_EQ(Section::map.at("alpha"), &alpha);
    EXPECT_EQ(alpha.comment_get(), "Alpha rules");
    EXPECT_EQ(alpha.desc, "A section with rules of two kinds.");
    EXPECT_TRUE(alpha.is_enabled());
    ASSERT_EQ(alpha.globals.size(), 5u);
    EXPECT_EQ(alpha.globals[1].uint_value, 1048576u);
    EXPECT_EQ(alpha.globals[3].choices.size(), 2u);
    EXPECT_EQ(alpha.globals[3].choices[1].comment, "safe");  // comment defaults to the name
    EXPECT_TRUE(alpha.globals[3].choices[0].selected);
    ASSERT_EQ(alpha.subsections.size(), 3u);
    EXPECT_EQ(alpha.subsections[1].name, "deny");
    EXPECT_EQ(alpha.subsections[1].templ.size(), 5u);
    EXPECT_TRUE(alpha.subsections[2].templ.empty());  // unknown template: no fields
    EXPECT_EQ(alpha.subsection_get("allow"), &alpha.subsections[0]);
    // Subsection lookup is case-sensitive.
    EXPECT_EQ(alpha.subsection_get("Allow"), nullptr);

    // A failed construction leaves no entry behind in Section::map.
    EXPECT_THROW(CountingSection("nosuch"), SectionFileError);
    EXPECT_EQ(Section::map.count("nosuch"), 0u);
}

TEST_F(SectionTest, BrokenSectionFilesAreRefusedAndTheOldOneStays) {
    // Every refused file must leave this pointer as it was, which shows that the old section file
    // stays in force.
    const tinyxml2::XMLDocument* before = sectionxml;
    const std::string head = "<section><s><comment>S</comment><desc>D</desc>";
    const std::string field =
        "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"<section><s>", "XML_ERROR"},
        {"<other/>", "no <section> root element"},
        {"<section><s><desc>D</desc><global/></s></section>", "s: missing <comment>"},
        {head + "</s></section>", "s: missing <global>"},
        {head + "<enabled></enabled><global/></s></section>", "s: empty <enabled>"},
        {head + "<global>" + field + "</global><subsection><r><comment>R</comment><desc>x</desc>"
                "</r></subsection></s></section>",
         "s/subsection/r: missing <template>"},
        {head + "<global><enabled n=\"1\"/></global></s></section>",
         "s/global/enabled: attribute n must be 0"},
        {head + "<global><x n=\"0\"><comment>X</comment><value/><type>TEXT</type><desc/></x>"
                "</global></s></section>",
         "unknown field type \"TEXT\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(section_file_load(temp.write("s.xml", c.text), error), -1);
        // Each case's message is matched as a substring of the full error text.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(sectionxml, before);
    }
    std::string error;
    EXPECT_EQ(section_file_load(dir + "/missing.xml", error), -1);
    EXPECT_FALSE(error.empty());
    // Sections can still be built after all those refusals, and the three subsections match what
    // the original file declares.
    CountingSection alpha("alpha");  // the previous file is still in force
    EXPECT_EQ(alpha.subsections.size(), 3u);
}

TEST_F(SectionTest, PlainSectionsStandInForSectionsWithoutAClass) {
    CountingSection alpha("alpha");
    EXPECT_EQ(sections_create_plain(), 2);
    ASSERT_EQ(Section::map.size(), 3u);
    EXPECT_EQ(Section::map.at("alpha"), &alpha);
    EXPECT_NE(dynamic_cast<PlainSection*>(Section::map.at("gamma")), nullptr);
    EXPECT_EQ(sections_create_plain(), 0);

    std::string error;
    ASSERT_EQ(config_load(3, temp.write("c.xml", "<quillrook><gamma><enabled>false</enabled></gamma>"
                                            "</quillrook>"), error), 0) << error;
    // Writing false into the plain section's enabled field gives an int_value of 0, so config_load
    // fills plain sections too.
    EXPECT_EQ(Section::map.at("gamma")->globals[0].int_value, 0);
    sections_destroy_plain();
    // Only the plain sections are removed; alpha, which the test owns, stays in the map.
    EXPECT_EQ(Section::map.size(), 1u);
}

TEST_F(SectionTest, LoadFillsGlobalsAndRulesInDocumentOrder) {
    CountingSection alpha("alpha");
    CountingSection beta("beta");
    std::string error;
    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    EXPECT_NE(documentsynctime.load(), 0);

    EXPECT_EQ(alpha.updates, 1);
    EXPECT_EQ(alpha.globals[1].uint_value, 10240u);
    // The text is kept exactly as written, leading and trailing newlines included, and the
    // entities decode to & and <two>.
    EXPECT_EQ(alpha.globals[2].string_value, "\n  Line one & <two>\n    indented\n");
    EXPECT_EQ(alpha.globals[3].int_value, 1);
    EXPECT_EQ(alpha.globals[4].int_value, 7);  // disabled: keeps its default
    EXPECT_EQ(comments(alpha, 0), (std::vector<std::string>{"first allow", "second allow"}));
    EXPECT_EQ(comments(alpha, 1), (std::vector<std::string>{"only deny"}));

    const Item& allow = alpha.subsections[0].items.front();
    // The fields of the first allow rule hold a string list, port ranges and an int field that was
    // given as active with the value 5.
    EXPECT_TRUE(allow.fields[2].string_list.has("guest"));
    EXPECT_TRUE(allow.fields[3].port_ranges.has(443));
    EXPECT_TRUE(allow.fields[4].active);
    EXPECT_EQ(allow.fields[4].int_value, 5);
    const Item& deny = alpha.subsections[1].items.front();
    EXPECT_FALSE(deny.fields[4].active);
    // A value that does not parse leaves the field inactive, but its raw text is still held in
    // string_value; the save test shows that this text comes back unchanged.
    EXPECT_EQ(deny.fields[4].string_value, "not a number");
    ASSERT_EQ(alpha.subsections[2].items.size(), 1u);
    // A subsection with an unknown template still gets its item, just with no fields.
    EXPECT_TRUE(alpha.subsections[2].items.front().fields.empty());

    // beta is not in the file: defaults kept, no rebuild.
    EXPECT_EQ(beta.updates, 0);
    EXPECT_EQ(beta.globals[0].int_value, 0);
}

TEST_F(SectionTest, SaveThenLoadGivesTheSameDocumentAndKeepsUnknownElements) {
    CountingSection alpha("alpha");
    CountingSection beta("beta");
    std::string error;
    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    alpha.globals[2].string_value = "crlf\r\nline\r\n";  // as a browser form sends it
    const std::string first = dir + "/first.xml";
    ASSERT_EQ(config_save(first, error), 0) << error;
    const std::string saved = read_text(first);
    // Elements that belong to no section are written back from the loaded document with their
    // attributes and content unchanged.
    EXPECT_NE(saved.find("<unknown-section keep=\"yes\">"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<anything>as it was</anything>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<beta>"), std::string::npos);  // saved from memory
    EXPECT_EQ(saved.find("whatever"), std::string::npos);

    ASSERT_EQ(config_load(3, first, error), 0) << error;
    // CR LF pairs survive being saved and loaded again.
    EXPECT_EQ(alpha.globals[2].string_value, "crlf\r\nline\r\n");
    EXPECT_EQ(comments(alpha, 0), (std::vector<std::string>{"first allow", "second allow"}));
    EXPECT_EQ(alpha.subsections[1].items.front().fields[4].string_value, "not a number");
    EXPECT_FALSE(alpha.subsections[1].items.front().fields[4].active);
    const std::string second = dir + "/second.xml";
    ASSERT_EQ(config_save(second, error), 0) << error;
    // Saving the reloaded state gives the same bytes, so after the first save a load and save
    // cycle changes nothing.
    EXPECT_EQ(read_text(second), saved);
}

TEST_F(SectionTest, SaveWithoutALoadedDocumentWritesEverySection) {
    CountingSection alpha("alpha");
    std::string error;
    const std::string path = dir + "/fresh.xml";
    // With no document loaded, every section is written from memory and the sync time is set;
    // reloading that file gives back the declared default of 1048576.
    ASSERT_EQ(config_save(path, error), 0) << error;
    EXPECT_NE(documentsynctime.load(), 0);
    ASSERT_EQ(config_load(3, path, error), 0) << error;
    EXPECT_EQ(alpha.globals[1].uint_value, 1048576u);
    // An unwritable path gives -1 and a message.
    EXPECT_EQ(config_save(dir + "/no/such/dir/x.xml", error), -1);
    EXPECT_FALSE(error.empty());
}

TEST_F(SectionTest, MergeAppendsAndReplaceStartsOver) {
    CountingSection alpha("alpha");
    std::string error;
    const std::string path = data_path("config_small.xml");
    // Mode 0 appends the file's items to the existing ones, so two loads double each list. Modes 3
    // and 1 each bring the lists back to a single copy. Each of the four loads rebuilds alpha
    // once, which makes updates 4.
    ASSERT_EQ(config_load(0, path, error), 0) << error;
    ASSERT_EQ(config_load(0, path, error), 0) << error;
    EXPECT_EQ(comments(alpha, 0), (std::vector<std::string>{"first allow", "second allow",
                                                            "first allow", "second allow"}));
    EXPECT_EQ(alpha.subsections[1].items.size(), 2u);
    ASSERT_EQ(config_load(3, path, error), 0) << error;
    EXPECT_EQ(comments(alpha, 0), (std::vector<std::string>{"first allow", "second allow"}));
    ASSERT_EQ(config_load(1, path, error), 0) << error;
    EXPECT_EQ(alpha.subsections[1].items.size(), 1u);
    EXPECT_EQ(alpha.updates, 4);
}

// The state a refused load must leave untouched.
struct Snapshot {
    // Item ids change on every load, as the id test shows, so an unchanged first_id means the
    // items were not rebuilt. sync time is captured after being set to 1, so a refused load that
    // wrote the current time would be caught.
    explicit Snapshot(const CountingSection& s)
        : updates(s.updates), limit(s.globals[1].uint_value), allow(comments(s, 0)),
          first_id(s.subsections[0].items.front().id_get()), doc(document.get()),
          time(documentsynctime.load()) {}
    // A defaulted comparison covers every member, the document pointer included.
    bool operator==(const Snapshot&) const = default;
    int updates;
    uint32_t limit;
    std::vector<std::string> allow;
    int first_id;
    const tinyxml2::XMLDocument* doc;
    time_t time;
};

TEST_F(SectionTest, BrokenDocumentsAreRefusedWithTheirMessageAndChangeNothing) {
    CountingSection alpha("alpha");
    CountingSection beta("beta");
    std::string error;
    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    documentsynctime.store(1);
    const Snapshot before(alpha);
    const int beta_updates = beta.updates;

    const std::string good_alpha =
        "<alpha><limit>1</limit><allow><comment>new</comment></allow></alpha>";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"<quillrook><alpha><limit>1</limit></quillrook>", "Error when parsing"},
        {"<quillrook><alpha>", "XML_ERROR"},
        {"<config>" + good_alpha + "</config>", "no <quillrook> root element"},
        // alpha is staged first and would be valid: it must not change either.
        {"<quillrook>" + good_alpha + "<beta><hosts>10.0.0</hosts></beta></quillrook>",
         "flawed XML file, section beta, element : hosts must be an IP range list (see manual), "
         "but it is given value 10.0.0"},
        {"<quillrook><alpha><limit>1</limit><deny><ports>80-</ports></deny></alpha></quillrook>",
         "element deny: ports must be a port range list"},
        {"<quillrook><alpha><limit>huge</limit></alpha></quillrook>", "limit must be a file size"},
        {"<quillrook><alpha><limit>1</limit><allow><comment>forbidden</comment></allow></alpha>"
         "</quillrook>",
         "section alpha: rule \"forbidden\" refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        error.clear();
        EXPECT_EQ(config_load(3, temp.write("broken.xml", c.text), error), -1);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A refusal rolls back every section, not only the one at fault: alpha stays as it was,
        // and beta is not rebuilt.
        EXPECT_TRUE(Snapshot(alpha) == before);
        EXPECT_EQ(beta.updates, beta_updates);
    }
    // Sources that cannot be read, namely a path to no file, a directory and a URL, are refused
    // with the same guarantee.
    for (const std::string& path : {dir + "/absent.xml", dir, std::string("http://127.0.0.1:1/x")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(config_load(3, path, error), -1);
        EXPECT_TRUE(Snapshot(alpha) == before);
    }
    // The same document without its fault loads.
    ASSERT_EQ(config_load(3, temp.write("fixed.xml", "<quillrook>" + good_alpha + "</quillrook>"), error), 0)
        << error;
    EXPECT_EQ(comments(alpha, 0), (std::vector<std::string>{"new"}));
}

TEST_F(SectionTest, ApplyCanSelectSectionsAndReportsMissingOnes) {
    CountingSection alpha("alpha");
    CountingSection beta("beta");
    auto doc = xml_document_new();
    std::string error;
    ASSERT_EQ(xml_document_parse(*doc, "<quillrook><alpha><limit>2</limit></alpha></quillrook>",
                                 error), 0);
    std::vector<std::string> missing;
    // Mode 1, with a filter that leaves gamma out. beta is selected but absent from the document,
    // so it lands in missing; gamma is filtered out and is never reported.
    ASSERT_EQ(config_document_apply(std::move(doc), 1, error,
                                    [](const Section& s) { return s.name != "gamma"; }, &missing),
              0) << error;
    EXPECT_EQ(missing, std::vector<std::string>{"beta"});
    EXPECT_EQ(alpha.globals[1].uint_value, 2u);
    // The applied document is now the one held in document; loading beta from it throws because
    // beta has no element there, and beta is not rebuilt.
    EXPECT_THROW(beta.load(document.get(), 1), ConfigError);
    EXPECT_EQ(beta.updates, 0);
}

TEST_F(SectionTest, ABrokenOptionalGlobalLeavesItsSectionAsItWas) {
    CountingSection alpha("alpha");
    CountingSection beta("beta");
    std::string error;
    // beta lacks the element of its optional field "port": beta is skipped whole.
    ASSERT_EQ(config_load(3, temp.write("c.xml", "<quillrook><alpha><limit>3</limit></alpha><beta>"
                                            "<enabled>true</enabled><hosts>10.0.0.1</hosts></beta>"
                                            "</quillrook>"), error), 0) << error;
    EXPECT_EQ(alpha.globals[1].uint_value, 3u);
    EXPECT_EQ(beta.updates, 0);
    EXPECT_EQ(beta.globals[0].int_value, 0);
    EXPECT_TRUE(beta.globals[1].ip_ranges.empty());
    // Once port is present and active, beta loads and is rebuilt once.
    ASSERT_EQ(config_load(3, temp.write("d.xml", "<quillrook><beta><enabled>true</enabled>"
                                            "<port active=\"true\">8</port></beta></quillrook>"),
                          error), 0) << error;
    EXPECT_EQ(beta.updates, 1);
    EXPECT_EQ(beta.globals[2].int_value, 8);
}

TEST_F(SectionTest, SavingThroughASymbolicLinkReplacesItsTarget) {
    CountingSection alpha("alpha");
    const std::string real = temp.write("real.xml", "old");
    const std::string link = dir + "/link.xml";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string error;
    ASSERT_EQ(config_save(link, error), 0) << error;
    // The link is left in place and the file it points to receives the new content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_text(real).find("<alpha>"), std::string::npos);
}

TEST_F(SectionTest, ItemIdsAreUniqueIncludingCopiesAndReloads) {
    CountingSection alpha("alpha");
    std::string error;
    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    std::set<int> ids;
    for (const Subsection& sub : alpha.subsections)
        for (const Item& item : sub.items) ids.insert(item.id_get());
    // Four items in all: two allow, one deny, and the fieldless one in subsection 2.
    EXPECT_EQ(ids.size(), 4u);
    const int highest = *ids.rbegin();

    const Item& deny = alpha.subsections[1].items.front();
    // Gives both the owning subsection and an iterator to the item, so a caller can edit or erase
    // it in place.
    Section::ItemPosition where = alpha.item_iterator_get(deny.id_get());
    EXPECT_EQ(where.subsection, &alpha.subsections[1]);
    EXPECT_EQ(&*where.position, &deny);
    EXPECT_EQ(&alpha.item_get(deny.id_get()), &deny);

    const int deny_id = deny.id_get();
    // A copied Item gets a fresh id above every existing one. The copy is in no section, so
    // looking it up by that id throws.
    Item clone(deny);
    EXPECT_NE(clone.id_get(), deny.id_get());
    EXPECT_GT(clone.id_get(), highest);
    EXPECT_EQ(clone.fields[1].string_value, "only deny");
    EXPECT_THROW(alpha.item_get(clone.id_get()), ConfigError);

    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    for (const Subsection& sub : alpha.subsections)
        for (const Item& item : sub.items) EXPECT_GT(item.id_get(), clone.id_get());
    EXPECT_THROW(alpha.item_get(deny_id), ConfigError);  // old rules are gone
}

TEST_F(SectionTest, ItemMatchOnFieldNamesAndValues) {
    CountingSection alpha("alpha");
    std::string error;
    ASSERT_EQ(config_load(3, data_path("config_small.xml"), error), 0) << error;
    const Item& first = alpha.subsections[0].items.front();
    auto equals = [](std::string expected) {
        return Item::Pattern([expected](const std::string& s) { return s == expected; });
    };
    auto contains = [](std::string part) {
        return Item::Pattern([part](const std::string& s) { return s.find(part) != s.npos; });
    };
    // match takes a pattern for the field name and one for the value. An empty pattern accepts
    // anything, so {} on either side matches any field name or any value.
    EXPECT_TRUE(first.match(equals("profiles"), contains("guest")));
    EXPECT_FALSE(first.match(equals("comment"), contains("guest")));
    EXPECT_TRUE(first.match({}, contains("443")));
    EXPECT_TRUE(first.match(equals("ports"), {}));
    // No field has this name, so the match fails even though the value side is empty.
    EXPECT_FALSE(first.match(equals("nosuchfield"), {}));
}

TEST_F(SectionTest, ReadersSeeEitherTheOldOrTheNewRulesWhileLoading) {
    CountingSection alpha("alpha");
    std::string error;
    const std::string two = data_path("config_small.xml");
    const std::string one = temp.write("one.xml", "<quillrook><alpha><limit>1</limit><allow>"
                                             "<comment>only</comment></allow></alpha></quillrook>");
    ASSERT_EQ(config_load(3, two, error), 0) << error;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Under the read lock the item count and the limit must both come from the same file: 2 and
    // 10240 from config_small.xml, or 1 and 1 from one.xml. Any other pair counts as a torn read.
    std::thread reader([&] {
        while (!done.load()) {
            {
                SectionReadLock lock(alpha);
                const size_t n = alpha.subsections[0].items.size();
                const uint32_t limit = alpha.globals[1].uint_value;
                if (!((n == 2 && limit == 10240) || (n == 1 && limit == 1))) ++torn;
            }
            std::this_thread::yield();  // readers are preferred: leave the loader a gap
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Even i loads one.xml and odd i loads config_small.xml, so the two states alternate
        // twenty times while the reader runs.
        EXPECT_EQ(config_load(3, i % 2 ? two : one, error), 0) << error;
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(SectionTest, MutexSectionsWaitOnTheirOwnConditions) {
    // The same declared name, built with the mutex lock kind, supports waiting on a condition.
    CountingSection cache("beta", Section::SECTION_LOCK_MUTEX);
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    struct timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    cache.mutex_lock();
    // The deadline is already now, so the wait times out at once; the section's mutex has to be
    // held before the wait, which is why mutex_lock comes first.
    EXPECT_EQ(cache.cond_timedwait(&condition, &deadline), ETIMEDOUT);
    cache.unlock();
    pthread_cond_destroy(&condition);
    int64_t value = 42;
    EXPECT_EQ(cache.atomic_read(&value), 42);
}

TEST_F(SectionTest, WaitingOnAReadWriteSectionIsAFatalError) {
    CountingSection alpha("alpha");
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    // EXPECT_EXIT runs the call in a child process; a read-write section makes the process exit
    // with code 1 rather than wait.
    EXPECT_EXIT(alpha.cond_wait(&condition), ::testing::ExitedWithCode(1), "");
}

}  // namespace
