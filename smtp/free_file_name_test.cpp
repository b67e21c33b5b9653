#include "smtp/free_file_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/test_dir.h"

namespace {

namespace fs = std::filesystem;

class FreeFileNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.path().empty());
        fs::create_directory("DL");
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

}  // namespace
