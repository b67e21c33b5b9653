// The lock of a folder: one holder at a time (the other told with its pid), a normal end removes the
// lock file, one left behind tells the killed run, a link in its place is refused; several folders
// taken at once, each once, all or none.
#include "client/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(FolderLock, OneHolderAtATimeAndANormalEndRemovesTheFile) {
    platform::testing::TempDir dir;
    const std::string folder = fs::current_path().string() + "/a";
    fs::create_directories(folder);
    TFolderLock first, second;
    std::string error;
    ASSERT_EQ(first.Take(folder, error), TFolderLock::TTake::Taken) << error;
    // Take has just created the file, so it reads no text, ParseRun matches nothing and found
    // stays false.
    EXPECT_FALSE(first.KilledRun().found);
    // flock belongs to the open file description, so a second open conflicts even within one
    // process; that is why the pid reported below is this process's own.
    EXPECT_EQ(second.Take(folder, error), TFolderLock::TTake::Held);
    EXPECT_EQ(error, "the folder " + folder + " is in use by another dvrecv (pid " +
                         std::to_string(::getpid()) +
                         "); two receivers never share a folder: give this one folders of its own");
    first.Release();
    EXPECT_FALSE(fs::exists(folder + "/" + TFolderLock::kFileName));
    EXPECT_EQ(second.Take(folder, error), TFolderLock::TTake::Taken) << error;
}

TEST(FolderLock, ALockFileLeftBehindTellsTheKilledRun) {
    platform::testing::TempDir dir;
    const std::string folder = fs::current_path().string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // Take reads it, and no lock is held on it.
    std::ofstream(folder + "/" + TFolderLock::kFileName) << "dvrecv 4242 1700000000.250000000\n";
    TFolderLock lock;
    std::string error;
    ASSERT_EQ(lock.Take(folder, error), TFolderLock::TTake::Taken) << error;
    EXPECT_TRUE(lock.KilledRun().found);
    EXPECT_EQ(lock.KilledRun().pid, 4242u);
    EXPECT_EQ(lock.KilledRun().startSeconds, 1700000000);
    // The digits after the dot are read as a whole number of nanoseconds, not as a decimal
    // fraction: .250000000 gives 250000000, but .25 would give 25.
    EXPECT_EQ(lock.KilledRun().startNanoseconds, 250000000);
}

TEST(FolderLock, ALinkInTheLockFilesPlaceIsRefused) {
    platform::testing::TempDir dir;
    const std::string folder = fs::current_path().string();
    std::ofstream("elsewhere") << "keep";
    fs::create_symlink("elsewhere", TFolderLock::kFileName);
    TFolderLock lock;
    std::string error;
    // O_NOFOLLOW makes the open itself fail on the link, hence Failed and not Held.
    EXPECT_EQ(lock.Take(folder, error), TFolderLock::TTake::Failed);
    EXPECT_FALSE(error.empty());
    // A successful Take truncates the file and writes its own line, so a followed link would have
    // cost this text.
    std::ifstream in("elsewhere");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST(FolderLocks, EachFolderOnceAndAllOrNone) {
    platform::testing::TempDir dir;
    const std::string root = fs::current_path().string();
    for (const char* folder : {"a", "b", "c"}) fs::create_directories(folder);
    TFolderLocks locks;
    std::string error;
    // The third path has the device and inode of the first and is skipped; locking it again would
    // meet our own flock and fail the call.
    ASSERT_TRUE(locks.TakeAll({root + "/a", root + "/b", root + "/a/../a"}, error)) << error;
    EXPECT_NE(locks.Find(root + "/a/."), nullptr);
    EXPECT_EQ(locks.Find(root + "/a"), locks.Find(root + "/a/../a"));
    EXPECT_EQ(locks.Find(root + "/c"), nullptr);
    // Another holder of c: nothing new is taken.
    TFolderLock other;
    ASSERT_EQ(other.Take(root + "/c", error), TFolderLock::TTake::Taken) << error;
    TFolderLocks more;
    // O_CREAT makes no folders, so the first path fails and c is not tried; the next call reaches
    // c.
    EXPECT_FALSE(more.TakeAll({root + "/d-missing-is-made-by-nobody", root + "/c"}, error));
    EXPECT_FALSE(more.TakeAll({root + "/c"}, error));
    EXPECT_NE(error.find(root + "/c is in use"), std::string::npos) << error;
    locks.ReleaseAll();
    TFolderLocks again;
    // Destroying the locks unlinked their files and closed their descriptors, so another object
    // can take both folders.
    EXPECT_TRUE(again.TakeAll({root + "/a", root + "/b"}, error)) << error;
}

}  // namespace
