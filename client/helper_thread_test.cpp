// Helper threads that cannot be made: the caller's signal mask is the same afterwards, and each user
// of a helper thread does its work without it - files made on the message path, blocks made when
// asked for, journal checkpoints in the caller's thread.
#include "client/helper_thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/blocks_ahead.h"
#include "client/maildir.h"
#include "client/spare_files.h"
#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

bool Blocked(int signal) {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

TEST(HelperThread, TheCallersSignalMaskIsKeptWhetherOrNotTheThreadIsMade) {
    for (const bool fail : {false, true}) {
        std::optional<THelperThreadsFail> failing;
        if (fail) failing.emplace();
        ASSERT_FALSE(Blocked(SIGTERM));
        bool termBlockedInThread = false;
        std::thread thread = StartHelperThread([&] { termBlockedInThread = Blocked(SIGTERM); });
        EXPECT_EQ(thread.joinable(), !fail);
        if (thread.joinable()) thread.join();
        EXPECT_EQ(termBlockedInThread, !fail) << "the thread runs with every signal blocked";
        EXPECT_FALSE(Blocked(SIGTERM)) << fail;
        EXPECT_FALSE(Blocked(SIGINT)) << fail;
    }
}

TEST(HelperThread, WithoutThreadsNoFileIsMadeAheadAndBlocksAreMadeWhenAskedFor) {
    platform::testing::TempDir dir;
    fs::create_directories("tmp");
    THelperThreadsFail noThreads;
    TSpareFiles spares("tmp");
    EXPECT_FALSE(spares.Usable());
    durable::TDurableFile file;
    EXPECT_FALSE(spares.Take(file));

    int made = 0;
    TBlocksAhead blocks(
        [&made](char* area) -> std::size_t {
            if (made == 3) return 0;
            area[0] = static_cast<char>('a' + made++);
            return 1;
        },
        16);
    std::string got;
    for (std::string_view block = blocks.Next(); !block.empty(); block = blocks.Next()) got += block;
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(blocks.Next().empty());
}

// The Maildir stores through its journal all the same, and a normal end leaves the journal empty.
TEST(HelperThread, WithoutThreadsTheMaildirStoresThroughItsJournal) {
    platform::testing::TempDir dir;
    THelperThreadsFail noThreads;
    std::string error, file;
    {
        TMaildir maildir("box");
        ASSERT_TRUE(maildir.Prepare(error)) << error;
        EXPECT_TRUE(maildir.Journaling());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(maildir.Deliver("message\n", file, error)) << error;
        maildir.Tidy(std::chrono::milliseconds(0));
        EXPECT_TRUE(maildir.TakeNotes().empty());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("box/new"), fs::directory_iterator()), 3);
    std::vector<TJournalRecord> records;
    ASSERT_TRUE(TMaildirJournal::Peek("box", records, error)) << error;
    EXPECT_TRUE(records.empty());
}

}  // namespace
