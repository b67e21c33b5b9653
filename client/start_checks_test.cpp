/*
 * Checks the port plan, folder creation, path resolution and library probe against the real file
 * system and port map parser. The port cases run from a table, and the folder cases work inside a
 * fresh temporary directory that the fixture makes before each test and removes afterwards. Error
 * texts are matched by fragments, so the wording around them may change.
 */
#include "client/start_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// One row of inputs and expected results; when ok is false, only the error text is checked and the
// last three fields are ignored.
struct PortCase {
    int port;
    const char* current;  // null: unset
    bool root;
    bool ok;
    bool set;
    const char* mapText;
    int realPort;
};

TEST(PlanPorts, TheServersPortMapAndItsRealPort) {
    const PortCase cases[] = {
        {0, nullptr, true, true, false, "", 25},
        {0, nullptr, false, true, true, "25=2525", 2525},
        {0, "25=2600", false, true, false, "25=2600", 2600},
        {0, "110=1110", false, true, false, "110=1110", 25},
        {2526, nullptr, true, true, true, "25=2526", 2526},
        {2526, "25=2600,110=1110", false, true, true, "110=1110,25=2526", 2526},
        {25, "25=2600", false, true, true, "", 25},
        // A malformed map is refused, with or without --port.
        {0, "25=x", false, false, false, "", 0},
        {2526, "25=2600,110", false, false, false, "", 0},
    };
    for (const PortCase& c : cases) {
        TPortPlan plan;
        std::string error;
        const std::string name = std::to_string(c.port) + " " + (c.current ? c.current : "(unset)");
        ASSERT_EQ(PlanPorts(c.port, c.current, c.root, plan, error), c.ok) << name << " " << error;
        if (!c.ok) {
            // A refusal must come from the map parser, whose message is expected to speak of a
            // pair.
            EXPECT_NE(error.find("pair"), std::string::npos) << name << " " << error;
            continue;
        }
        EXPECT_EQ(plan.set, c.set) << name;
        EXPECT_EQ(plan.mapText, c.mapText) << name;
        EXPECT_EQ(plan.realPort, c.realPort) << name;
        // The expected value is derived from the inputs: only a user without root, --port or a
        // current map gets a port chosen for him.
        EXPECT_EQ(plan.chosen, c.port == 0 && c.current == nullptr && !c.root) << name;
    }
}

class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/dvrecv-checks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

TEST_F(Folders, MissingFoldersAreMadeForTheUserOnly) {
    bool made = false;
    std::string error;
    const std::string nested = root_ + "/a/b/DL";
    ASSERT_TRUE(EnsureFolder(nested, made, error)) << error;
    EXPECT_TRUE(made);
    // The intermediate folders are checked too, since each one is made by its own mkdir call and
    // needs the private mode.
    for (const std::string& folder : {root_ + "/a", root_ + "/a/b", nested}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(fs::is_empty(nested));  // the write probe leaves nothing behind
    // The second call finds the whole path present, so it must succeed and reset made, which is
    // still true from the first.
    ASSERT_TRUE(EnsureFolder(nested, made, error)) << error;
    EXPECT_FALSE(made);
}

TEST_F(Folders, AFileInTheWayIsRefusedWithItsName) {
    std::ofstream(root_ + "/file") << "x";
    // The two paths fail at different steps: the file itself at the final folder check, the path
    // below it already in mkdir.
    const std::string cases[] = {root_ + "/file", root_ + "/file/DL"};
    for (const std::string& path : cases) {
        bool made = false;
        std::string error;
        EXPECT_FALSE(EnsureFolder(path, made, error)) << path;
        EXPECT_NE(error.find(root_ + "/file"), std::string::npos) << error;
    }
}

TEST_F(Folders, RelativePathsMeanDvrecvsCurrentFolder) {
    const fs::path saved = fs::current_path();
    fs::current_path(root_);
    // Read back after the change rather than taken from root_, because the system reports the
    // folder with symbolic links resolved.
    const std::string here = fs::current_path().string();
    struct {
        const char* given;
        std::string posix, answer;
    } cases[] = {
        {"DL", here + "/DL", here + "/DL"},
        {"a\\b", here + "/a/b", here + "/a/b"},
        {"/srv/mail/", "/srv/mail", "/srv/mail/"},
        {"C:\\srv\\DL", "/srv/DL", "C:\\srv\\DL"},
    };
    for (const auto& c : cases) {
        TResolvedPath path;
        std::string error;
        ASSERT_TRUE(ResolvePath(c.given, path, error)) << c.given << error;
        EXPECT_EQ(path.posix, c.posix) << c.given;
        // The answer keeps an absolute path exactly as given, even the trailing slash that posix
        // loses.
        EXPECT_EQ(path.answer, c.answer) << c.given;
    }
    fs::current_path(saved);
}

TEST(ProbeWinSock, AFolderWithoutTheLibrarySaysWhy) {
    std::string error;
    EXPECT_FALSE(ProbeWinSock("/nonexistent-dvrecv-folder", error));
    EXPECT_NE(error.find("winsock.dll cannot be loaded from /nonexistent-dvrecv-folder: "), std::string::npos)
        << error;
    // A longer text than the fixed prefix proves that the loader's own reason was appended.
    EXPECT_GT(error.size(),
              std::string("winsock.dll cannot be loaded from /nonexistent-dvrecv-folder: ").size());
}

}  // namespace
