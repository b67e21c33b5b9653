/*
 * Tests PlaceServerProgram on real files, telling a link, a kept copy and a replaced file apart by
 * inode numbers. The fixture makes a fresh folder under /tmp for each test, with a small script in
 * bin as the program and an empty work folder beside it. The copy test needs a second file system
 * and skips itself where /dev/shm does not offer one.
 */
#include "client/server_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class ServerProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name over the X's.
        char pattern[] = "/tmp/server-program-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/bin");
        fs::create_directories(root_ + "/work");
        program_ = root_ + "/bin/smtprv.exe";
        std::ofstream(program_) << "#!/bin/sh\nexit 0\n";
        ::chmod(program_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    static ino_t Inode(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::string root_, program_;
};

TEST_F(ServerProgram, ALinkInTheWorkingFolderKeptWhileItIsTheProgram) {
    std::string placed, error;
    ASSERT_TRUE(PlaceServerProgram(program_, root_ + "/work", placed, error)) << error;
    // The placed path is built from the resolved folder, so the expected one is made canonical
    // too.
    EXPECT_EQ(placed, fs::canonical(root_ + "/work").string() + "/smtprv.exe");
    EXPECT_EQ(Inode(placed), Inode(program_));  // a hard link: nothing copied
    ASSERT_TRUE(PlaceServerProgram(program_, root_ + "/work", placed, error)) << error;
    EXPECT_EQ(Inode(placed), Inode(program_));

    // A new build of the program replaces the link; a stale file in its place is replaced too.
    fs::remove(program_);
    // The old file lives on through its link in work, so the new one gets a different inode. Both
    // texts have the same length, which leaves the modification time to tell them apart in
    // SameCopy.
    std::ofstream(program_) << "#!/bin/sh\nexit 1\n";
    ASSERT_TRUE(PlaceServerProgram(program_, root_ + "/work", placed, error)) << error;
    EXPECT_EQ(Inode(placed), Inode(program_));
    EXPECT_EQ(fs::directory_iterator(root_ + "/work") == fs::directory_iterator(), false);
    std::size_t files = 0;
    // Each regular file adds 1, so a leftover temporary link would make the count 2.
    for (const auto& entry : fs::directory_iterator(root_ + "/work")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);  // no temporary name left behind
}

TEST_F(ServerProgram, AProgramInTheFolderAlreadyIsUsedAsItIs) {
    std::string placed, error;
    ASSERT_TRUE(PlaceServerProgram(program_, root_ + "/bin", placed, error)) << error;
    // The path comes back exactly as passed, not resolved.
    EXPECT_EQ(placed, program_);
    EXPECT_FALSE(PlaceServerProgram(root_ + "/bin/missing.exe", root_ + "/work", placed, error));
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
}

// Where no link can be made (here: another file system), a copy with the program's time and size.
TEST_F(ServerProgram, ACopyWhereNoLinkCanBeMade) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    char pattern[] = "/dev/shm/server-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = pattern;
    struct stat a {
    }, b{};
    ::stat(program_.c_str(), &a);
    ::stat(other.c_str(), &b);
    // On one file system the hard link would succeed and the copy would go untested.
    if (a.st_dev == b.st_dev) {
        // TearDown removes only root_, so this folder is removed here.
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    std::string placed, error;
    ASSERT_TRUE(PlaceServerProgram(program_, other, placed, error)) << error;
    std::ifstream in(placed);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "#!/bin/sh\nexit 0\n");
    // The copy's inode differs from the program's, so the second call can keep it only through
    // size and modification time. A new copy would be made while this one still exists and so have
    // another inode.
    const ino_t copy = Inode(placed);
    ASSERT_TRUE(PlaceServerProgram(program_, other, placed, error)) << error;
    EXPECT_EQ(Inode(placed), copy);  // the same copy is kept
    fs::remove_all(other);
}

}  // namespace
