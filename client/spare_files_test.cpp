// Files made ahead without a name: nothing of one is seen until it is linked, complete, under one
// name that never replaces a file; the thread that makes them keeps the folder clean; a folder where
// they cannot be made gives none, and the Maildir then makes its own files.
#include "client/spare_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/durable_files.h"
#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Empty(const std::string& folder) {
    return fs::is_empty(folder);
}

// A file from spares, waiting for the thread to make one (false after 5 s).
bool TakeWithin(TSpareFiles& spares, durable::TDurableFile& file) {
    for (int i = 0; i < 500; ++i) {
        if (spares.Take(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(UnnamedFile, IsSeenOnlyOnceLinkedCompleteAndNeverReplacesAFile) {
    platform::testing::TempDir dir;
    fs::create_directory("tmp");
    std::ofstream("taken") << "kept";
    durable::TDurableFile file;
    ASSERT_TRUE(file.CreateUnnamed("tmp"));
    EXPECT_TRUE(file.Unnamed());
    const std::string big(100000, 'u');
    ASSERT_TRUE(file.Write(big.data(), big.size()));
    ASSERT_TRUE(file.Finish(true));
    EXPECT_TRUE(Empty("tmp"));
    EXPECT_FALSE(file.LinkTo("taken"));  // still open and unnamed after a refusal
    EXPECT_EQ(FileText("taken"), "kept");
    ASSERT_TRUE(file.LinkTo("mail"));
    EXPECT_FALSE(file.Unnamed());
    EXPECT_EQ(file.Path(), "mail");
    EXPECT_EQ(FileText("mail"), big);
    EXPECT_EQ(fs::status("mail").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    file.Discard();  // the name is the caller's now
    EXPECT_TRUE(fs::exists("mail"));

    durable::TDurableFile dropped;
    ASSERT_TRUE(dropped.CreateUnnamed("tmp"));
    dropped.Write("x", 1);
    dropped.Discard();
    EXPECT_TRUE(Empty("tmp"));
    EXPECT_FALSE(dropped.CreateUnnamed("missing"));
}

TEST(UnnamedFile, MovesWithWhatWasWrittenAndKeepsACopyWithinItsLimit) {
    platform::testing::TempDir dir;
    durable::TDurableFile first;
    ASSERT_TRUE(first.CreateUnnamed("."));
    first.KeepCopy(8);
    first.Write("abc", 3);
    durable::TDurableFile second(std::move(first));
    ASSERT_NE(second.Copy(), nullptr);
    EXPECT_EQ(*second.Copy(), "abc");
    second.Write("defgh", 5);
    ASSERT_NE(second.Copy(), nullptr);
    EXPECT_EQ(*second.Copy(), "abcdefgh");
    second.Write("i", 1);
    EXPECT_EQ(second.Copy(), nullptr);  // past the limit: no copy, the file goes on
    ASSERT_TRUE(second.Finish(false));
    ASSERT_TRUE(second.LinkTo("moved"));
    EXPECT_EQ(FileText("moved"), "abcdefghi");
}

TEST(SpareFiles, GivesFilesMadeAheadAndLeavesNothingBehind) {
    platform::testing::TempDir dir;
    fs::create_directory("tmp");
    {
        TSpareFiles spares("tmp", 2);
        for (int i = 0; i < 5; ++i) {
            durable::TDurableFile file;
            ASSERT_TRUE(TakeWithin(spares, file)) << i;
            EXPECT_TRUE(file.Unnamed());
            const std::string text = "message " + std::to_string(i);
            file.Write(text.data(), text.size());
            ASSERT_TRUE(file.Finish(false));
            ASSERT_TRUE(file.LinkTo("m" + std::to_string(i)));
            EXPECT_EQ(FileText("m" + std::to_string(i)), text);
        }
        EXPECT_TRUE(spares.Usable());
        EXPECT_TRUE(Empty("tmp"));  // the probe's name is gone, the ready files have none
    }
    EXPECT_TRUE(Empty("tmp"));
}

// Files keep coming however many are taken, whether the threads are woken only at the low mark (one
// file kept, eight) or the taker makes each file itself (no threads).
TEST(SpareFiles, KeepsGivingFilesWithAnyNumberOfThreadsAndFiles) {
    platform::testing::TempDir dir;
    fs::create_directory("tmp");
    const struct { std::size_t count, threads; } cases[] = {{1, 1}, {8, 1}, {8, 2}, {3, 0}};
    for (const auto& c : cases) {
        TSpareFiles spares("tmp", c.count, c.threads);
        for (int i = 0; i < 20; ++i) {
            durable::TDurableFile file;
            ASSERT_TRUE(TakeWithin(spares, file))
                << c.count << " files, " << c.threads << " threads, take " << i;
            EXPECT_TRUE(file.Unnamed());
            if (c.threads == 0) {
                EXPECT_TRUE(spares.Take(file)) << "made at once by the taker";
            }
        }
        EXPECT_TRUE(spares.Usable());
        EXPECT_TRUE(Empty("tmp"));
    }
}

TEST(SpareFiles, AFolderThatIsNotThereGivesNoneAndAFolderMadeLaterDoes) {
    platform::testing::TempDir dir;
    TSpareFiles missing("nowhere");
    durable::TDurableFile file;
    for (int i = 0; i < 500 && missing.Usable(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(missing.Usable());
    EXPECT_FALSE(missing.Take(file));

    // A folder removed after the start: files come again once it is back.
    fs::create_directory("tmp");
    TSpareFiles spares("tmp", 1);
    ASSERT_TRUE(TakeWithin(spares, file));
    file.Discard();
    fs::remove("tmp");
    for (int i = 0; i < 20; ++i) {
        spares.Take(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::create_directory("tmp");
    EXPECT_TRUE(TakeWithin(spares, file));

    // Without threads the probe is made at once, and a take follows the folder as it goes and comes.
    TSpareFiles nowhere("nowhere", 8, 0);
    EXPECT_FALSE(nowhere.Usable());
    EXPECT_FALSE(nowhere.Take(file));
    TSpareFiles own("tmp", 8, 0);
    EXPECT_TRUE(own.Usable());
    file.Discard();
    fs::remove("tmp");
    EXPECT_FALSE(own.Take(file));
    fs::create_directory("tmp");
    EXPECT_TRUE(own.Take(file));
    EXPECT_TRUE(file.Unnamed());
}

}  // namespace
