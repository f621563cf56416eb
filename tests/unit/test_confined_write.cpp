// Files of the web interface are written only inside the allowed
// directories: symbolic links never lead out of them, and a file of another
// account is never replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "confined_write.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary tree with three links: allowed/escape leads to outside,
// allowed/link.txt leads to outside/target.txt, which is never created, and base/alias leads back
// to allowed.
class ConfinedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        allowed = base / "allowed";
        outside = base / "outside";
        // allowed must exist before the two links inside it can be made; the links themselves do
        // not need their targets to exist.
        fs::create_directories(allowed / "sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, allowed / "escape");
        fs::create_symlink(outside / "target.txt", allowed / "link.txt");
        fs::create_directory_symlink(allowed, base / "alias");
    }
    // temp is declared before base because members are initialised in declaration order, and base
    // is built from temp.path.
    TempDir temp{"qr-confined"};
    const fs::path base{temp.path};
    fs::path allowed, outside;
};

// A refused case names in lands the place the file would reach if the check were skipped, so the
// exists check shows nothing was written there, not just that a failure was reported.
TEST_F(ConfinedWrite, StaysInsideTheAllowedDirectories) {
    const std::vector<std::string> roots{allowed.string()};
    struct Case {
        const char* what;
        fs::path dir;
        const char* name;
        bool make_dirs;
        bool written;
        fs::path lands;  // where the file is (or would be) written
    } cases[] = {
        {"the allowed directory", allowed, "a.txt", false, true, allowed / "a.txt"},
        {"a subdirectory", allowed / "sub", "b.txt", false, true, allowed / "sub" / "b.txt"},
        {"new subdirectories when asked", allowed / "new" / "deeper", "c.txt", true, true,
         allowed / "new" / "deeper" / "c.txt"},
        {"a missing subdirectory when not asked", allowed / "missing", "d.txt", false, false,
         allowed / "missing" / "d.txt"},
        {"reached through a link to the allowed directory", base / "alias" / "sub", "e.txt", false, true,
         allowed / "sub" / "e.txt"},
        {"outside", outside, "f.txt", false, false, outside / "f.txt"},
        {"through a link out of it", allowed / "escape", "g.txt", false, false, outside / "g.txt"},
        {"a new directory below a link out of it", allowed / "escape" / "new", "h.txt", true, false,
         outside / "new" / "h.txt"},
        {"dot-dot out of it", allowed / "sub" / ".." / ".." / "outside", "i.txt", false, false, outside / "i.txt"},
        {"a relative directory", "allowed", "j.txt", false, false, allowed / "j.txt"},
        {"a file name with a slash", allowed, "sub/k.txt", false, false, allowed / "sub" / "k.txt"},
        {"a file that is a link out", allowed, "link.txt", false, false, outside / "target.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The arguments are the roots, the target directory, the bare file name, the content,
        // whether missing directories may be created, and an out-string for the reason.
        int rc = confined_write(roots, c.dir.string(), c.name, "content\n", c.make_dirs, error);
        EXPECT_EQ(rc == 0, c.written) << error;
        EXPECT_EQ(fs::exists(c.lands), c.written);
        if (c.written) {
            EXPECT_EQ(read_text(c.lands), "content\n");
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // The case with make_dirs below the escape link must fail before creating anything, or
    // outside/new would be left behind even though no file was written.
    EXPECT_FALSE(fs::exists(outside / "new"));
    // A directory that does not exist yet still passes as long as it lies under a root.
    EXPECT_TRUE(confined_dir_allowed(roots, (allowed / "not" / "yet").string()));
    EXPECT_FALSE(confined_dir_allowed(roots, (allowed / "escape" / "x").string()));
    // allowedish starts with the same characters as allowed but is a sibling, so a plain
    // string-prefix test would wrongly accept it.
    EXPECT_FALSE(confined_dir_allowed(roots, (base / "allowedish").string()));
}

TEST_F(ConfinedWrite, ReplacesOnlyOwnRegularFiles) {
    const std::vector<std::string> roots{allowed.string()};
    {
        // The inner scope closes the stream, so the file is complete before chmod and the write.
        std::ofstream(allowed / "own.xml") << "old";
    }
    chmod((allowed / "own.xml").c_str(), 0600);
    std::string error;
    ASSERT_EQ(confined_write(roots, allowed.string(), "own.xml", "new", false, error), 0) << error;
    EXPECT_EQ(read_text(allowed / "own.xml"), "new");
    // Masking with perms::all drops the non-permission bits; the replaced file must keep the 0600
    // mode set above.
    EXPECT_EQ(fs::status(allowed / "own.xml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    fs::create_directory(allowed / "adir");
    // A directory is not a regular file, so naming one is refused and it stays a directory.
    EXPECT_NE(confined_write(roots, allowed.string(), "adir", "x", false, error), 0);
    EXPECT_TRUE(fs::is_directory(allowed / "adir"));

    // Only root can give a file to a user id other than its own.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    {
        std::ofstream(allowed / "theirs.xml") << "theirs";
    }
    ASSERT_EQ(chown((allowed / "theirs.xml").c_str(), 65534, 65534), 0);
    EXPECT_NE(confined_write(roots, allowed.string(), "theirs.xml", "mine", false, error), 0);
    // The old content must survive, and the reason must name the other account.
    EXPECT_NE(error.find("another account"), std::string::npos) << error;
    EXPECT_EQ(read_text(allowed / "theirs.xml"), "theirs");
}

}  // namespace
