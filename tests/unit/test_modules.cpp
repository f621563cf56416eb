// The extension registries and the plug-in loader, the latter through real
// dlopen of the plug-ins built under tests/modules/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "filebuf.h"
#include "log.h"
#include "main.h"
#include "modules.h"
#include "process.h"
#include "section.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- registries ----

// Processors that note their calls in the connection and return a fixed
// result.
int note_a(CONNECTION_T* c, Filebuf*) { c->variables["calls"] += "a"; return 1; }
// note_b returns 0, while note_a and note_c return 1.
int note_b(CONNECTION_T* c, Filebuf*) { c->variables["calls"] += "b"; return 0; }
int note_c(CONNECTION_T* c, Filebuf*) { c->variables["calls"] += "c"; return 1; }

// In stages 0, 1, 2, 4 and 7, a non-zero result ends the stage, so note_b never runs after note_a.
// In stages 3, 5 and 6 every processor runs. A stage's result is that of the last processor
// called, and a stage with nothing registered gives 0.
TEST(Processors, EachStageFollowsItsStopRule) {
    struct Case {
        int stage;
        bool stops;
    };
    const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, false},
                          {4, true}, {5, false}, {6, false}, {7, true}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.stage);
        Processors registry;
        // note_c sits in a different stage, so a "c" in the trail would show one stage leaking
        // into another.
        const int other = t.stage == 0 ? 1 : 0;
        ASSERT_EQ(registry.Add(note_c, other), 1);  // another stage: never called
        ASSERT_EQ(registry.Add(note_a, t.stage), 1);
        ASSERT_EQ(registry.Add(note_b, t.stage), 1);
        EXPECT_EQ(Processors::stage_stops(t.stage), t.stops);
        CONNECTION_T connection;
        const int result = registry.Execute(t.stage, &connection, nullptr);
        EXPECT_EQ(connection.variables["calls"], t.stops ? "a" : "ab");
        EXPECT_EQ(result, t.stops ? 1 : 0);  // the last called processor's
    }
    Processors empty;
    CONNECTION_T connection;
    EXPECT_EQ(empty.Execute(2, &connection, nullptr), 0);
}

// A function can be registered only once across all stages, and nullptr is refused. Within a
// stage, processors are called in the order they were registered.
TEST(Processors, OneRegistrationPerFunctionInCallOrder) {
    Processors registry;
    EXPECT_EQ(registry.Add(note_b, 2), 1);
    EXPECT_EQ(registry.Add(note_b, 4), 0);  // already under stage 2
    EXPECT_EQ(registry.Add(note_a, 2), 1);
    EXPECT_EQ(registry.Add(nullptr, 2), 0);
    CONNECTION_T connection;
    // Stage 4 is empty because the second Add of note_b was refused.
    EXPECT_EQ(registry.Execute(4, &connection, nullptr), 0);
    EXPECT_EQ(connection.variables["calls"], "");
    EXPECT_EQ(registry.Execute(2, &connection, nullptr), 1);
    EXPECT_EQ(connection.variables["calls"], "ba");

    // Removing a function frees it for a new registration. Afterwards note_b lives under stage 4,
    // so running stage 4 and then stage 2 yields "ba".
    EXPECT_EQ(registry.Remove(note_b), 1);
    EXPECT_EQ(registry.Remove(note_b), 0);
    EXPECT_EQ(registry.Add(note_b, 4), 1);
    connection.variables.clear();
    registry.Execute(4, &connection, nullptr);
    registry.Execute(2, &connection, nullptr);
    EXPECT_EQ(connection.variables["calls"], "ba");
}

// Appends "x" to the string behind a and answers 1 only when b is set.
int hook_seen(void* a, void* b) {
    *static_cast<std::string*>(a) += "x";
    return b ? 1 : 0;
}
// Appends "y" and always returns 2.
int hook_after(void* a, void*) {
    *static_cast<std::string*>(a) += "y";
    return 2;
}

// A function can hold only one hook id. Execute calls the id's hooks in order and stops at the
// first non-zero answer. With b null, hook_seen gives 0, hook_after runs and its 2 is returned.
// With b set, hook_seen's 1 ends the run. An id with no hooks gives 0.
TEST(Hooks, EveryHookStopsAtTheFirstOne) {
    Hooks registry;
    EXPECT_EQ(registry.Add(hook_seen, 1), 1);
    EXPECT_EQ(registry.Add(hook_seen, 2), 0);
    EXPECT_EQ(registry.Add(hook_after, 1), 1);
    std::string trail;
    int any = 0;
    EXPECT_EQ(registry.Execute(1, &trail, nullptr), 2);  // both called, last result
    EXPECT_EQ(trail, "xy");
    trail.clear();
    EXPECT_EQ(registry.Execute(1, &trail, &any), 1);  // the first answered
    EXPECT_EQ(trail, "x");
    EXPECT_EQ(registry.Execute(3, &trail, nullptr), 0);
    EXPECT_EQ(registry.Remove(hook_seen), 1);
    EXPECT_EQ(registry.Remove(hook_seen), 0);
}

int scheme_one(CONNECTION_T*) { return 1; }
int scheme_two(CONNECTION_T*) { return 2; }
int scheme_zero(CONNECTION_T*) { return 0; }

// A function can serve only one scheme, so scheme_one is refused for "wais". A second handler for
// an existing scheme is accepted, but the first one answers. Schemes match exactly and
// case-sensitively. -1 means no handler, which is distinct from scheme_zero's own 0.
TEST(Protocols, ExactSchemeFirstHandler) {
    Protocols registry;
    EXPECT_EQ(registry.Add(scheme_one, "gopher"), 1);
    EXPECT_EQ(registry.Add(scheme_two, "gopher"), 1);  // shadowed by the first
    EXPECT_EQ(registry.Add(scheme_one, "wais"), 0);
    EXPECT_EQ(registry.Add(scheme_zero, "news"), 1);
    CONNECTION_T connection;
    const std::pair<const char*, int> cases[] = {
        {"gopher", 1}, {"news", 0}, {"Gopher", -1}, {"gophe", -1}, {"gophers", -1}, {"", -1}, {"http", -1}};
    for (const auto& [scheme, expected] : cases)
        EXPECT_EQ(registry.Execute(scheme, &connection), expected) << scheme;
    EXPECT_EQ(registry.Remove(scheme_one), 1);
    // With scheme_one removed, the shadowed scheme_two answers.
    EXPECT_EQ(registry.Execute("gopher", &connection), 2);
}

// ---- naming rules ----

TEST(ModuleFiles, NamesFollowTheFileName) {
    // One leading "lib" is dropped, case-sensitively, and the file must end in exactly ".so". The
    // library path is the directory, one '/' and the file name. The section file is the module
    // name plus ".xml" in the same directory.
    struct Case {
        const char* file;
        const char* name;  // nullptr: not a module
    };
    const Case cases[] = {
        {"libfoo.so", "foo"}, {"foo.so", "foo"},        {"Libfoo.so", "Libfoo"},
        {"liblibx.so", "libx"}, {"a.b.so", "a.b"},      {"bar.so.1", nullptr},
        {"baz.txt", nullptr},   {"foo.SO", nullptr},    {"foo.so.", nullptr},
        {"foo", nullptr},       {"foo.sox", nullptr},
    };
    for (const Case& t : cases) {
        auto files = module_files("/m", t.file);
        if (!t.name) {
            EXPECT_FALSE(files) << t.file;
            continue;
        }
        ASSERT_TRUE(files) << t.file;
        EXPECT_EQ(files->name, t.name);
        EXPECT_EQ(files->library, std::string("/m/") + t.file);
        EXPECT_EQ(files->section_file, std::string("/m/") + t.name + ".xml");
    }
    // A directory that already ends in '/' gets no second one.
    EXPECT_EQ(module_files("/m/", "libfoo.so")->library, "/m/libfoo.so");

    // Empty names, names holding ".." anywhere and names containing '/' are refused. "lib.so"
    // leaves an empty name and "..evil.so" keeps its "..", so both fail.
    EXPECT_TRUE(module_name_acceptable("foo"));
    EXPECT_TRUE(module_name_acceptable("a.b"));
    for (const char* bad : {"", "..", "..x", "a..b", "a/b"})
        EXPECT_FALSE(module_name_acceptable(bad)) << bad;
    EXPECT_FALSE(module_name_acceptable(module_files("/m", "lib.so")->name));
    EXPECT_FALSE(module_name_acceptable(module_files("/m", "..evil.so")->name));
}

// ---- loading real plug-ins ----

void clear_registries() {
    while (!processors.entries().empty()) processors.Remove(processors.entries().front().fn);
    while (!hooks.entries().empty()) hooks.Remove(hooks.entries().front().fn);
    while (!protocols.entries().empty()) protocols.Remove(protocols.entries().front().fn);
}

// Gives each test its own temporary module directory and log file, with the main section file
// loaded. Afterwards it restores the section map and empties the global registries.
class ModuleDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unit tests live in the build directory, next to the plug-ins.
        const char* build = getenv("QR_BUILD_DIR");
        // QR_BUILD_DIR wins when set; otherwise the running executable's directory is used, read
        // from /proc/self/exe.
        built = (build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path()) /
                "test-modules";
        // The plug-ins' section sources sit in tests/modules, located from this file's own path.
        sources = fs::path(__FILE__).parent_path().parent_path() / "modules";
        ASSERT_TRUE(fs::exists(built / "qrtest_module.so"))
            << built << ": the test plug-ins are not built";

        dir = root / "modules";
        fs::create_directory(dir);
        // moduledir carries a trailing '/', the same form that -m produces.
        moduledir = dir.string() + "/";

        logfile = (root / "activity.log").string();
        loglevel = QLOG_DEFAULT_LEVEL;
        daemonize = 1;

        std::string error;
        const auto main_file = fs::path(__FILE__).parent_path() / "data" / "config_sections.xml";
        // section_file_load returns 0 on success and otherwise leaves its message in error.
        ASSERT_EQ(section_file_load(main_file.string(), error), 0) << error;
        // Kept so tests can check that loading a plug-in puts sectionxml back to the main file.
        main_sections = sectionxml;
        sections_before = Section::map;
        // The registries are process-wide globals, so any entries left by another test are cleared
        // first.
        clear_registries();
    }
    void TearDown() override {
        clear_registries();
        Section::map = sections_before;
        // Closes the log so that the next test's log file is opened anew.
        log_close_all();
        logfile.clear();
    }

    void copy_built(const std::string& module, const std::string& as) {
        // Copies a built plug-in into the module directory under a name the test chooses.
        fs::copy_file(built / (module + ".so"), dir / as);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Reads the plug-in's section source. When not ready, it turns the BOOL setting whose
    // description starts with "what" from true to false, which makes the plug-in decline to load.
    // The expectation fails if that text is missing.
    std::string section_file(bool ready) {
        std::string text = read_text(sources / "qrtest_module.xml");
        if (!ready) {
            const std::string on = "<value>true</value><type>BOOL</type><desc>what";
            auto at = text.find(on);
            EXPECT_NE(at, std::string::npos);
            text.replace(at, on.size(), "<value>false</value><type>BOOL</type><desc>what");
        }
        return text;
    }
    // Returns the whole log written so far.
    std::string log() { return read_text(logfile); }
    std::string path(const std::string& name) { return (dir / name).string(); }

    // temp is declared before root, so it already exists when root is initialized from it.
    TempDir temp{"qr-modules"};
    const fs::path root{temp.path};
    fs::path built, sources, dir;
    tinyxml2::XMLDocument* main_sections = nullptr;
    std::map<std::string, Section*> sections_before;
};

int test_reqcheck(CONNECTION_T* c, Filebuf*) {
    c->variables["QRTEST_CALLS"] += "test;";
    // Returns 0, so the stage goes on past it.
    return 0;
}
int test_respmod(CONNECTION_T*, Filebuf* body) {
    body->Add("[test]");
    return 0;
}

// Each file exercises one path through modules_load. They are a loadable plug-in with its section
// file, names that are not modules, a library without its entry point and a file that is not an
// object. There are also a refused name and a directory with a module-like name.
TEST_F(ModuleDirTest, LoadsTheDirectorysModulesAndSkipsTheRest) {
    copy_built("qrtest_module", "libqrtest_module.so");
    write("qrtest_module.xml", section_file(true));
    copy_built("qrtest_module", "bar.so.1");
    write("baz.txt", "not a module");
    copy_built("qrtest_noentry", "qrtest_noentry.so");
    write("broken.so", "not an object file");
    copy_built("qrtest_module", "..hidden.so");
    fs::create_directory(dir / "folder.so");

    modules_load();

    const std::string text = log();
    EXPECT_NE(text.find("initializing qrtest module"), std::string::npos) << text;
    EXPECT_NE(text.find("loaded " + path("libqrtest_module.so") + "\n"), std::string::npos) << text;
    // The entry point's symbol is the module name followed by "_load".
    EXPECT_NE(text.find("undefined symbol: qrtest_noentry_load loading " + path("qrtest_noentry.so") + " \n"),
              std::string::npos) << text;
    EXPECT_NE(text.find(" failed to load " + path("broken.so") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("module " + path("..hidden.so") + " skipped"), std::string::npos) << text;
    // Names that are not modules, and the directory, are passed over without any log line.
    for (const char* silent : {"bar.so", "baz.txt", "folder.so"})
        EXPECT_EQ(text.find(silent), std::string::npos) << silent << "\n" << text;

    // The plug-in's section joined the map; the main section file is back.
    EXPECT_EQ(sectionxml, main_sections);
    ASSERT_EQ(Section::map.count("qrtest"), 1u);
    EXPECT_EQ(Section::map.at("qrtest")->comment_get(), "Test plug-in");
    EXPECT_EQ(Section::map.count("alpha"), sections_before.count("alpha"));
    // The plug-in registered two processors, one hook and one protocol.
    ASSERT_EQ(processors.entries().size(), 2u);
    ASSERT_EQ(hooks.entries().size(), 1u);
    ASSERT_EQ(protocols.entries().size(), 1u);

    // Its request check runs at stage 0 and, when it blocks, stops the stage.
    ASSERT_EQ(processors.Add(test_reqcheck, STAGE_REQUEST_CHECK), 1);
    ASSERT_EQ(processors.Add(test_respmod, STAGE_RESPONSE_MODIFY), 1);
    CONNECTION_T connection;
    EXPECT_EQ(processors.Execute(STAGE_REQUEST_CHECK, &connection, nullptr), 0);
    // The plug-in's check, added at load, runs before the one added here.
    EXPECT_EQ(connection.variables["QRTEST_CALLS"], "qrtest;test;");
    connection.variables.clear();
    connection.variables["QRTEST_BLOCK"] = "1";
    // QRTEST_BLOCK makes the plug-in's check return non-zero, which ends stage 0 before
    // test_reqcheck is reached.
    EXPECT_EQ(processors.Execute(STAGE_REQUEST_CHECK, &connection, nullptr), 1);
    EXPECT_EQ(connection.variables["QRTEST_CALLS"], "qrtest;");

    // Its response modifier runs at stage 3 with its section's marker and,
    // though it returns 1, the next modifier still runs.
    Filebuf body;
    body.Add("<p>");
    // The result is the last modifier's 0, and both markers are appended in registration order.
    EXPECT_EQ(processors.Execute(STAGE_RESPONSE_MODIFY, &connection, &body), 0);
    EXPECT_EQ(body.view(), "<p>[qrtest][test]");
    Filebuf untouched;
    // No processor in the response-check stage touches the body.
    EXPECT_EQ(processors.Execute(STAGE_RESPONSE_CHECK, &connection, &untouched), 0);
    EXPECT_EQ(untouched.len(), 0u);

    EXPECT_EQ(hooks.Execute(HOOK_CONFIG_LOADED, nullptr, nullptr), 0);
    EXPECT_NE(log().find("qrtest: configuration loaded, marker [qrtest]"), std::string::npos);
    // The plug-in's handler returns 7 for its exact scheme, and the upper-case form finds no
    // handler.
    EXPECT_EQ(protocols.Execute("qrtest", &connection), 7);
    EXPECT_EQ(connection.variables["QRTEST_SCHEME"], "taken");
    EXPECT_EQ(protocols.Execute("QRTEST", &connection), -1);
}

// The section file is parsed before the entry point runs. Its parse error stops loading, so the
// plug-in never logs its start, and sectionxml, the section map and the registries stay as before.
TEST_F(ModuleDirTest, MalformedSectionFileUnloadsThePlugin) {
    copy_built("qrtest_module", "qrtest_module.so");
    write("qrtest_module.xml", "<section><qrtest>");

    EXPECT_FALSE(module_load("qrtest_module", path("qrtest_module.so"), path("qrtest_module.xml")));

    const std::string text = log();
    EXPECT_NE(text.find("when parsing " + path("qrtest_module.xml") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: "), std::string::npos) << text;
    EXPECT_EQ(text.find("initializing qrtest module"), std::string::npos) << text;
    EXPECT_EQ(text.find("loaded "), std::string::npos) << text;
    EXPECT_EQ(sectionxml, main_sections);
    EXPECT_EQ(Section::map, sections_before);
    EXPECT_TRUE(processors.entries().empty());
    // Sections created afterwards read the main section file.
    PlainSection beta("beta");
    // The "Beta" comment comes from the main section file.
    EXPECT_EQ(beta.comment_get(), "Beta");
}

TEST_F(ModuleDirTest, APluginThatIsNotReadyLeavesNothingBehind) {
    // The program's own processor, registered before the load, must survive the clean-up.
    ASSERT_EQ(processors.Add(test_reqcheck, STAGE_REQUEST_CHECK), 1);
    copy_built("qrtest_module", "qrtest_module.so");
    write("qrtest_module.xml", section_file(false));

    modules_load();

    const std::string text = log();
    // The entry point ran and registered before it declined (0x100: the low
    // byte is what counts).
    EXPECT_NE(text.find("initializing qrtest module"), std::string::npos) << text;
    EXPECT_NE(text.find("error: module: failed to load " + path("qrtest_module.so") + "\n"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("module: loaded "), std::string::npos) << text;
    EXPECT_EQ(sectionxml, main_sections);
    EXPECT_EQ(Section::map.count("qrtest"), 0u);
    // Everything the declining plug-in registered is gone, while the earlier processor stays.
    ASSERT_EQ(processors.entries().size(), 1u);  // only the program's own
    EXPECT_EQ(processors.entries()[0].fn, &test_reqcheck);
    EXPECT_TRUE(hooks.entries().empty());
    EXPECT_TRUE(protocols.entries().empty());
    CONNECTION_T connection;
    EXPECT_EQ(protocols.Execute("qrtest", &connection), -1);
}

// Only a directory named with -m is reported when missing; the default directory may be absent
// without a message. The test is skipped where the default directory exists.
TEST_F(ModuleDirTest, MissingDirectoryIsAnErrorOnlyWhenNamed) {
    if (fs::exists(default_moduledir)) GTEST_SKIP() << default_moduledir << " exists on this machine";
    struct Case {
        std::string dir;
        bool error;
    } cases[] = {
        {(root / "absent").string() + "/", true},  // named by -m
        {default_moduledir, false},                // no plug-in asked for
    };
    for (const Case& c : cases) {
        // Each case starts without the previous case's log.
        fs::remove(logfile);
        moduledir = c.dir;
        modules_load();
        const std::string text = log();
        if (c.error)
            EXPECT_NE(text.find("error: module: cannot read module directory " + moduledir +
                                ": No such file or directory"), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("module directory"), std::string::npos) << text;
    }
}

}  // namespace
