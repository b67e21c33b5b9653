#include "mime/free_file_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/test_dir.h"
#include "platform/test_special_files.h"
#include "tests/server/scratch_mount.h"

namespace {

namespace fs = std::filesystem;

class FreeFileNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.path().empty());
        fs::create_directory("DL");
        ForgetFreeFileNames();
    }
    // Chooses a name for report.txt and creates the file, as an attachment does.
    static std::string SaveReport() {
        const std::string path = FreeFileName("report.txt", "DL", "DAT");
        if (!path.empty()) Touch(Posix(path));
        return path;
    }
    static std::string Posix(std::string path) {
        for (char& c : path)
            if (c == '\\') c = '/';
        return path;
    }
    static std::string Numbered(int counter) {
        char name[32];
        std::snprintf(name, sizeof name, "DL\\rep%05d.txt", counter);
        return name;
    }
    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
    static std::string Trim(const std::string& text) {
        const std::size_t b = text.find_first_not_of(' ');
        return b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(' ') - b + 1);
    }

    platform::testing::TempDir Dir;
};

TEST_F(FreeFileNameTest, CandidatesInOrder) {
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), "DL\\report.txt");
    Touch("DL/report.txt");
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), "DL\\rep00000.txt");
    Touch("DL/rep00000.txt");
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), "DL\\rep00001.txt");
    // Probes leave nothing behind.
    EXPECT_FALSE(fs::exists("DL/rep00001.txt"));
}

TEST_F(FreeFileNameTest, BasesAndExtensions) {
    struct Case {
        const char* Name;      // created first in DL (unless it is blank)
        const char* Expected;  // the free name then found
    };
    const Case cases[] = {
        {"readme", "DL\\rea00000.DAT"},    {".profile", "DL\\TMP00000.pro"},  {"   ", "DL\\TMP00000.DAT"},
        {"a.b.txt", "DL\\a00000.txt"},     {"data.jpeg", "DL\\dat00000.jpe"}, {"note.", "DL\\not00000."},
        {"ab c.d e f", "DL\\ab00000.d e"}, {"x .tx ", "DL\\x00000.tx"},
    };
    for (const Case& c : cases) {
        const std::string name = c.Name;
        if (name.find_first_not_of(' ') != std::string::npos) Touch("DL/" + Trim(name));
        EXPECT_EQ(FreeFileName(name, "DL", "DAT"), c.Expected) << name;
    }
}

TEST_F(FreeFileNameTest, DirectoriesAndSlashes) {
    fs::create_directories("root/MAIL");
    platform::SetDriveRoot('D', Dir.path() + "/root");
    platform::SetDriveRoot('C', Dir.path() + "/root");
    EXPECT_EQ(FreeFileName("report.txt", "D:", "DAT"), "D:report.txt");
    EXPECT_EQ(FreeFileName("report.txt", " C:\\MAIL ", "DAT"), "C:\\MAIL\\report.txt");
    EXPECT_EQ(FreeFileName("report.txt", "DL\\", "DAT"), "DL\\report.txt");
    EXPECT_EQ(FreeFileName(" \\report.txt\\ ", "DL", "DAT"), "DL\\report.txt");
    EXPECT_EQ(FreeFileName("/report.txt/", "DL", "DAT"), "DL\\report.txt");
    fs::create_directory("DL/sub");
    EXPECT_EQ(FreeFileName("sub\\x.txt", "DL", "DAT"), "DL\\sub\\x.txt");  // a path inside is kept
    EXPECT_EQ(FreeFileName("x.txt", "", "DAT"), "x.txt");
    platform::SetDriveRoot('D', "");
    platform::SetDriveRoot('C', "/");
}

TEST_F(FreeFileNameTest, NoFreeNameGivesTheEmptyPath) {
    EXPECT_EQ(FreeFileName("report.txt", "missing", "DAT"), "");
}

// A download folder in which nothing can be created ends the search at the first numbered name
// instead of trying all 16,000: the plain name and one numbered candidate are the only creations.
TEST_F(FreeFileNameTest, UnusableFolderEndsTheSearchAtOnce) {
    struct Case {
        const char* What;
        const char* Directory;
        std::string Name;
        bool NeedsMounts;
    };
    Touch("file");
    fs::create_directory_symlink("loop", "loop");
    fs::create_directory("RO");
    const Case cases[] = {
        {"missing folder", "missing", "report.txt", false},
        {"a file in the folder's place", "file", "report.txt", false},
        {"a loop of links", "loop", "report.txt", false},
        {"a NUL byte in the name", "DL", std::string("f.b\0x", 5), false},
        {"read-only folder", "RO", "report.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        if (c.NeedsMounts) {
            if (!ScratchMountsAvailable()) continue;  // needs root
            ASSERT_TRUE(MountReadOnly(Dir.path() + "/RO"));
        }
        const unsigned long before = FreeFileNameCreateProbes();
        EXPECT_EQ(FreeFileName(c.Name, c.Directory, "DAT"), "");
        EXPECT_LE(FreeFileNameCreateProbes() - before, 2u);
        if (c.NeedsMounts) {
            EXPECT_TRUE(Unmount(Dir.path() + "/RO"));
        }
    }
    EXPECT_TRUE(fs::is_empty("DL"));
}

// Names in use do not end the search, nor does a plain name whose own folder is missing: its
// numbered names lie in the download folder.
TEST_F(FreeFileNameTest, NamesInUseAndPlainNameFoldersGoOn) {
    EXPECT_EQ(FreeFileName("nosub\\x.txt", "DL", "DAT"), "DL\\nos00000.txt");
    Touch("DL/report.txt");
    for (int taken : {0, 1}) Touch(Posix(Numbered(taken)));
    fs::create_symlink("../nowhere", Posix(Numbered(2)));
    fs::create_directory(Posix(Numbered(3)));
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), Numbered(4));
}

TEST_F(FreeFileNameTest, UsableAndExists) {
    EXPECT_FALSE(FileExists("DL\\a.txt"));
    EXPECT_TRUE(FileUsable("DL\\a.txt", false));
    EXPECT_FALSE(fs::exists("DL/a.txt"));
    Touch("DL/a.txt");
    EXPECT_TRUE(FileExists("DL\\a.txt"));
    EXPECT_FALSE(FileUsable("DL\\a.txt", false));
    EXPECT_TRUE(FileUsable("DL\\a.txt", true));
    EXPECT_FALSE(FileUsable("DL", true));  // a directory is no file
    EXPECT_FALSE(FileUsable("missing\\a.txt", false));
}

// A dangling symbolic link makes its name unusable; the probe never creates the file it points to.
TEST_F(FreeFileNameTest, ProbeDoesNotFollowSymbolicLinks) {
    fs::create_symlink("../outside.txt", "DL/report.txt");
    EXPECT_FALSE(FileExists("DL\\report.txt"));
    EXPECT_FALSE(FileUsable("DL\\report.txt", false));
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), "DL\\rep00000.txt");
    EXPECT_FALSE(fs::exists(fs::symlink_status("outside.txt")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("DL/report.txt")));
}

// A FIFO, socket or device at a candidate name is a name in use; looking at it never waits.
TEST_F(FreeFileNameTest, SpecialFilesAreNamesInUse) {
    const platform::testing::Watchdog watchdog;
    for (platform::testing::SpecialKind kind : platform::testing::kSpecialKinds) {
        SCOPED_TRACE(platform::testing::SpecialKindName(kind));
        fs::remove_all("DL");
        fs::create_directory("DL");
        ForgetFreeFileNames();
        if (!platform::testing::MakeSpecialFile("DL/report.txt", kind) ||
            !platform::testing::MakeSpecialFile("DL/rep00000.txt", kind)) {
            EXPECT_NE(::geteuid(), 0u);  // only a device may need root
            continue;
        }
        EXPECT_TRUE(FileExists("DL\\report.txt"));
        EXPECT_FALSE(FileUsable("DL\\report.txt", false));
        EXPECT_FALSE(FileUsable("DL\\report.txt", true));
        EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), "DL\\rep00001.txt");
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status("DL/report.txt")));
    }
}

// The search of a stem starts where the last one ended, and still chooses what a search from 0
// would: here with names taken beforehand, a name chosen but never created, and a directory.
TEST_F(FreeFileNameTest, RememberedCountersChooseTheNamesOfASearchFromZero) {
    Touch("DL/report.txt");
    for (int taken : {0, 1, 3, 7}) Touch(Posix(Numbered(taken)));
    fs::create_directory(Posix(Numbered(8)));
    EXPECT_EQ(FreeFileName("report.txt", "DL", "DAT"), Numbered(2));  // not created: chosen again
    const std::vector<int> expected = {2, 4, 5, 6, 9, 10};
    for (int counter : expected) EXPECT_EQ(SaveReport(), Numbered(counter));
    // Other stems have counters of their own.
    Touch("DL/rep");
    EXPECT_EQ(FreeFileName("rep", "DL", "DAT"), "DL\\rep00000.DAT");
    EXPECT_EQ(FreeFileName("report.txt", "DL", "TXT"), Numbered(11));
}

// A name whose file was removed is chosen again when its remover says so; otherwise the search goes
// on above it, and comes round to it once the names above are used up.
TEST_F(FreeFileNameTest, RemovedNames) {
    Touch("DL/report.txt");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SaveReport(), Numbered(i));
    fs::remove(Posix(Numbered(1)));
    FreeFileNameReleased(Numbered(1));
    EXPECT_EQ(SaveReport(), Numbered(1));
    EXPECT_EQ(SaveReport(), Numbered(3));
    fs::remove(Posix(Numbered(0)));
    EXPECT_EQ(SaveReport(), Numbered(4));

    for (int i = 5; i < 15999; ++i) Touch(Posix(Numbered(i)));
    EXPECT_EQ(SaveReport(), Numbered(15999));
    EXPECT_EQ(SaveReport(), Numbered(0));  // round from 0 once the last name is used
    EXPECT_EQ(SaveReport(), "");
    FreeFileNameReleased("DL\\report.txt");  // not a numbered name: nothing to remember
    FreeFileNameReleased("x");
}

}  // namespace
