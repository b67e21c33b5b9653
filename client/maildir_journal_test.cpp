// The Maildir journal on its own (records back as written, a torn or corrupt record ends the scan, the
// newer header slot wins unless it is torn, a full journal checkpoints before a record, a large
// message is not journaled, one opener at a time, a link in its place refused), the journal following a
// Maildir or journal file that went away, the Maildir putting back what a journal holds
// (missing, cut short, moved to cur/ intact or cut short, a torn record never delivered).
#include "client/maildir_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_thread.h"
#include "client/maildir.h"
#include "client/maildir_records.h"
#include "client/maildir_recovery.h"
#include "client/receiver_folders.h"
#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmall = 64 * 1024;  // a journal size for tests
// Boot ids of two runs of the machine.
const char* const kBootA = "0b9c6a53-1111-4e0a-9d5e-00000000000a";
const char* const kBootB = "0b9c6a53-2222-4e0a-9d5e-00000000000b";

// The settings of a small journal written on boot.
TJournalSettings Small(const char* boot = kBootA, std::uint64_t size = kSmall) {
    TJournalSettings settings;
    settings.size = size;
    settings.bootId = boot;
    return settings;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Overwrites bytes of the file at path from offset at.
void Patch(const std::string& path, std::uint64_t at, const std::string& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<TJournalRecord> Peek(const std::string& maildir = "box",
                                 const std::string& name = TMaildirJournal::kFileName) {
    std::vector<TJournalRecord> records;
    std::string error;
    EXPECT_TRUE(TMaildirJournal::Peek(maildir, records, error, name)) << error;
    return records;
}

const std::string kJournal = std::string("box/") + TMaildirJournal::kFileName;

// Opens box/'s journal (making box/new for checkpoints), expecting it usable.
void OpenBox(TMaildirJournal& journal) {
    fs::create_directories("box/new");
    std::string error;
    ASSERT_EQ(journal.Open("box", error), TMaildirJournal::TOpen::Opened) << error;
}

// The offset of record n (from 0) of records of the given sizes (name + data).
std::uint64_t RecordAt(const std::vector<std::size_t>& sizes, std::size_t n) {
    std::uint64_t at = TMaildirJournal::kFirstRecord;
    for (std::size_t i = 0; i < n; ++i)
        at += (TMaildirJournal::kRecordHeader + sizes[i] + TMaildirJournal::kSector - 1) /
              TMaildirJournal::kSector * TMaildirJournal::kSector;
    return at;
}

TEST(Crc32c, KnownValues) {
    EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(Crc32c("", 0), 0u);
    // Continuing a checksum is the checksum of the whole.
    EXPECT_EQ(Crc32c("6789", 4, Crc32c("12345", 5)), 0xE3069283u);
    // Any length and any start in memory gives what the definition gives, bit by bit.
    std::string bytes(3000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    auto bitwise = [](const char* data, std::size_t size) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= static_cast<unsigned char>(data[i]);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
        return ~crc;
    };
    for (const std::size_t start : {0, 1, 3, 7})
        for (const std::size_t size : {0, 1, 7, 8, 9, 63, 64, 65, 2989})
            EXPECT_EQ(Crc32c(bytes.data() + start, size), bitwise(bytes.data() + start, size))
                << start << " " << size;
}

TEST(MaildirJournal, RecordsComeBackAsWrittenAndAfterACheckpointNone) {
    platform::testing::TempDir dir;
    const std::vector<TJournalRecord> written = {
        {"1.M1P1Q1.host", "Subject: one\n\nbody\n"},
        {"1.M2P1Q2.host", std::string("\0binary\xff", 8)},
        {"1.M3P1Q3.host", ""},
    };
    {
        TMaildirJournal journal(Small());
        OpenBox(journal);
        std::string error;
        for (const TJournalRecord& r : written) ASSERT_TRUE(journal.Append(r.name, r.data, error)) << error;
        EXPECT_EQ(journal.Records(), 3u);
        journal.Close();  // as a crash leaves it
    }
    EXPECT_EQ(fs::file_size(kJournal), kSmall);
    EXPECT_EQ(fs::status(kJournal).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    TMaildirJournal journal(Small());
    OpenBox(journal);
    ASSERT_EQ(journal.Recovered().size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(journal.Recovered()[i].name, written[i].name);
        EXPECT_EQ(journal.Recovered()[i].data, written[i].data);
    }
    std::string error;
    ASSERT_TRUE(journal.Checkpoint(error)) << error;
    EXPECT_TRUE(journal.Recovered().empty());
    EXPECT_TRUE(Peek().empty());
    // The new epoch starts at the first record again.
    ASSERT_TRUE(journal.Append("2.M1P1Q1.host", "again", error)) << error;
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].data, "again");
}

// Three records written; then one byte of record n changed: the scan keeps the records before it.
TEST(MaildirJournal, ATornOrCorruptRecordEndsTheScan) {
    const std::vector<std::size_t> sizes = {6 + 5, 6 + 300, 6 + 7};
    struct Case {
        const char* what;
        std::size_t record;
        std::uint64_t offset;  // within the record
        std::size_t kept;
    } cases[] = {
        {"a byte of the last one's data", 2, TMaildirJournal::kRecordHeader + 8, 2},
        {"a byte of the middle one's name", 1, TMaildirJournal::kRecordHeader + 1, 1},
        {"the first one's sequence number", 0, 16, 0},
        {"the middle one's epoch", 1, 8, 1},
        {"the last one's magic", 2, 0, 2},
        {"the last one's data length", 2, 24, 2},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        {
            TMaildirJournal journal(Small());
            OpenBox(journal);
            std::string error;
            ASSERT_TRUE(journal.Append("name01", "first", error));
            ASSERT_TRUE(journal.Append("name02", std::string(300, 'm'), error));
            ASSERT_TRUE(journal.Append("name03", "the end", error));
            journal.Close();
        }
        const std::uint64_t at = RecordAt(sizes, c.record) + c.offset;
        std::string byte(1, '\0');
        std::ifstream(kJournal, std::ios::binary).seekg(static_cast<std::streamoff>(at)).read(byte.data(), 1);
        byte[0] = static_cast<char>(byte[0] ^ 0x40);
        Patch(kJournal, at, byte);
        const std::vector<TJournalRecord> records = Peek();
        EXPECT_EQ(records.size(), c.kept) << c.what;
        TMaildirJournal journal(Small());
        OpenBox(journal);
        EXPECT_EQ(journal.Recovered().size(), c.kept) << c.what;
        // The next record begins a new epoch: nothing stale behind the bad one comes back.
        std::string error;
        ASSERT_TRUE(journal.Append("name04", "first", error)) << error;
        ASSERT_EQ(Peek().size(), 1u) << c.what;
        EXPECT_EQ(Peek()[0].name, "name04") << c.what;
        journal.Close();
    }
}

// Two checkpoints leave epoch 3 in slot 0 and epoch 2 in slot 1; records of epoch 3 follow. A torn slot
// 0 makes epoch 2 current, whose records were written over: nothing is left to put back, and the next
// epoch goes into the torn slot.
TEST(MaildirJournal, TheNewerHeaderSlotWinsUnlessItIsTorn) {
    for (const bool torn : {false, true}) {
        platform::testing::TempDir dir;
        std::string error;
        {
            TMaildirJournal journal(Small());
            OpenBox(journal);
            for (int epoch = 1; epoch <= 2; ++epoch) {
                ASSERT_TRUE(journal.Append("old" + std::to_string(epoch), "old", error)) << error;
                ASSERT_TRUE(journal.Checkpoint(error)) << error;
            }
            ASSERT_TRUE(journal.Append("current", "current", error)) << error;
            journal.Close();
        }
        if (torn) Patch(kJournal, TMaildirJournal::kSlotOffsets[0] + 10, "\x7f");
        TMaildirJournal journal(Small());
        OpenBox(journal);
        ASSERT_EQ(journal.Recovered().size(), torn ? 0u : 1u) << torn;
        if (!torn) {
            EXPECT_EQ(journal.Recovered()[0].name, "current");
        }
        ASSERT_TRUE(journal.Append("next", "next", error)) << error;
        ASSERT_TRUE(journal.Checkpoint(error)) << error;
        ASSERT_TRUE(journal.Append("newest", "newest", error)) << error;
        journal.Close();
        ASSERT_EQ(Peek().size(), 1u) << torn;
        EXPECT_EQ(Peek()[0].name, "newest") << torn;
    }
}

// A file with no valid header (never made whole) is made anew; nothing in it counts.
TEST(MaildirJournal, AFileWithoutAValidHeaderIsMadeAnew) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    WriteText(kJournal, std::string(5000, 'x'));
    TMaildirJournal journal(Small());
    OpenBox(journal);
    EXPECT_TRUE(journal.Recovered().empty());
    EXPECT_EQ(fs::file_size(kJournal), kSmall);
    EXPECT_TRUE(Peek().empty());
}

// Regions of room for two records each: the third goes into the other region, and the full one is
// checkpointed (here in the caller's thread, as without the journal's own).
TEST(MaildirJournal, ARecordThatDoesNotFitGoesIntoTheOtherRegion) {
    platform::testing::TempDir dir;
    TJournalSettings settings = Small(kBootA, 2 * (TMaildirJournal::kFirstRecord + 1024));
    settings.helperThread = false;
    TMaildirJournal journal(settings);
    OpenBox(journal);
    std::string error;
    const std::string data(400, 'd');
    ASSERT_TRUE(journal.Append("first", data, error)) << error;
    ASSERT_TRUE(journal.Append("second", data, error)) << error;
    EXPECT_EQ(journal.Records(), 2u);
    ASSERT_TRUE(journal.Append("third", data, error)) << error;
    EXPECT_EQ(journal.Records(), 1u);
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].name, "third");
    ASSERT_TRUE(journal.Append("fourth", data, error)) << error;
    ASSERT_TRUE(journal.Append("fifth", data, error)) << error;
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].name, "fifth");
    // One that would not fit even in an empty region is refused.
    EXPECT_FALSE(journal.Append("huge", std::string(2000, 'h'), error));
    EXPECT_FALSE(error.empty());
}

TEST(MaildirJournal, AMessageLargerThanTheBoundIsNotJournaled) {
    platform::testing::TempDir dir;
    EXPECT_TRUE(TMaildirJournal::Takes(TMaildirJournal::kMaxData));
    EXPECT_FALSE(TMaildirJournal::Takes(TMaildirJournal::kMaxData + 1));
    TMaildirJournal journal(Small());
    OpenBox(journal);
    std::string error;
    EXPECT_FALSE(journal.Append("big", std::string(TMaildirJournal::kMaxData + 1, 'b'), error));
    EXPECT_EQ(journal.Records(), 0u);

    // Through the Maildir: the large message is in new/, synced on its own, and not in the journal.
    TMaildir maildir("mail");
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    ASSERT_TRUE(maildir.Journaling());
    std::string small, large;
    ASSERT_TRUE(maildir.Deliver("small\n", small, error)) << error;
    ASSERT_TRUE(maildir.Deliver(std::string(TMaildirJournal::kMaxData + 1, 'L'), large, error)) << error;
    EXPECT_EQ(fs::file_size(large), TMaildirJournal::kMaxData + 1);
    const std::vector<TJournalRecord> records = Peek("mail");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ("mail/new/" + records[0].name, small);
}

// A journal that fails to take a message (here one too small for it) is given up, once and with a
// note; that message and the next are stored with their own syncs.
TEST(MaildirJournal, AJournalThatFailsIsGivenUpAndTheMessageSyncedOnItsOwn) {
    platform::testing::TempDir dir;
    TMaildir maildir("box", true, Small(kBootA, 2 * (TMaildirJournal::kFirstRecord + 1024)));
    std::string error, first, second;
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    ASSERT_TRUE(maildir.Journaling());
    ASSERT_TRUE(maildir.Deliver(std::string(2000, 'f'), first, error)) << error;
    EXPECT_FALSE(maildir.Journaling());
    const std::vector<std::string> notes = maildir.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("failed (the journal box/.dvrecv-journal is too small"), std::string::npos)
        << notes[0];
    ASSERT_TRUE(maildir.Deliver("second\n", second, error)) << error;
    EXPECT_TRUE(maildir.TakeNotes().empty());
    EXPECT_EQ(FileText(first), std::string(2000, 'f'));
    EXPECT_EQ(FileText(second), "second\n");
    EXPECT_TRUE(Peek().empty());
}

TEST(MaildirJournal, ASecondOpenerIsRefusedByTheLock) {
    platform::testing::TempDir dir;
    TMaildirJournal first(Small());
    OpenBox(first);
    TMaildirJournal second(Small());
    std::string error;
    EXPECT_EQ(second.Open("box", error), TMaildirJournal::TOpen::Locked);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(second.IsOpen());
    // A Maildir whose journal is held stores with its own syncs, and says so once.
    TMaildir maildir("box", true, Small());
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    EXPECT_FALSE(maildir.Journaling());
    std::vector<std::string> notes = maildir.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("is held by another dvrecv"), std::string::npos) << notes[0];
    EXPECT_TRUE(maildir.TakeNotes().empty());
    std::string file;
    ASSERT_TRUE(maildir.Deliver("text\n", file, error)) << error;
    EXPECT_EQ(FileText(file), "text\n");
    EXPECT_TRUE(Peek().empty());
    // Once the first is closed the lock is free.
    first.Close();
    EXPECT_EQ(second.Open("box", error), TMaildirJournal::TOpen::Opened) << error;
}

TEST(MaildirJournal, ALinkInTheJournalsPlaceIsNotFollowed) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    WriteText("elsewhere", "keep");
    fs::create_symlink("../elsewhere", kJournal);
    TMaildirJournal journal(Small());
    std::string error;
    EXPECT_EQ(journal.Open("box", error), TMaildirJournal::TOpen::Failed);
    EXPECT_EQ(FileText("elsewhere"), "keep");
}

// The journal follows a Maildir made again, or a journal file removed: the next message is in the
// journal file that is there now, never in the removed one.
TEST(MaildirJournal, TheJournalFollowsWhenItsFileOrFolderGoesAway) {
    for (const char* removed : {"box", "box/.dvrecv-journal"}) {
        platform::testing::TempDir dir;
        TMaildir maildir("box", true, Small());
        std::string first, second, error;
        ASSERT_TRUE(maildir.Prepare(error)) << error;
        ASSERT_TRUE(maildir.Deliver("first\n", first, error)) << error;
        fs::remove_all(removed);
        ASSERT_TRUE(maildir.Deliver("second\n", second, error)) << removed << ": " << error;
        EXPECT_TRUE(maildir.Journaling()) << removed;
        EXPECT_TRUE(maildir.TakeNotes().empty()) << removed;
        const std::vector<TJournalRecord> records = Peek();
        ASSERT_EQ(records.size(), 1u) << removed;
        EXPECT_EQ("box/new/" + records[0].name, second);
        EXPECT_EQ(records[0].data, "second\n");
    }
}

// ---- putting back ------------------------------------------------------------------------------------

// Stores two messages in box/ through its journal on boot A, then leaves them as a crash would (the
// journal closed with both records) and hands their new/ paths to change, which plays what the crash
// or a reader did; then a new TMaildir's Prepare on boot B (after a restart of the machine) puts
// back, or on boot A (dvrecv killed) makes durable where they are.
struct TCrash {
    std::string first, second;  // paths in new/
    const std::string firstText = "Subject: first\n\none\n";
    const std::string secondText = "Subject: second\n\n" + std::string(5000, 's') + "\n";
};

// The names in folder but the probe that the threads making files ahead link and remove again at
// their start (it may come and go while a test looks).
std::string Listing(const std::string& folder) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".dvrecv-probe-")) names += name + " ";
    }
    return names;
}

void StoreAndCrash(TCrash& crash) {
    TJournalSettings settings = Small(kBootA);
    settings.helperThread = false;  // Tidy's checkpoint is done when it returns
    TMaildir maildir("box", true, settings);
    std::string error;
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    ASSERT_TRUE(maildir.Journaling());
    ASSERT_TRUE(maildir.Deliver(crash.firstText, crash.first, error)) << error;
    ASSERT_TRUE(maildir.Deliver(crash.secondText, crash.second, error)) << error;
    ASSERT_EQ(Peek().size(), 2u);
    // What a killed process leaves: the journal's descriptor closed without a checkpoint.
    const std::string copy = FileText(kJournal);
    maildir.Tidy(std::chrono::milliseconds(0));
    WriteText(kJournal, copy);
}

// Where a message is after putting back: "new/" or "cur/" and the flags its name carries there.
struct TPlace {
    const char* folder;
    const char* flags;
};

std::string PathIn(const TPlace& place, const std::string& newPath) {
    return std::string("box/") + place.folder + fs::path(newPath).filename().string() + place.flags;
}

TEST(MaildirJournal, PutBackMakesTheMaildirHoldEveryRecord) {
    const auto moveToCur = [](const std::string& path, const char* flags) {
        const std::string moved = "box/cur/" + fs::path(path).filename().string() + flags;
        fs::rename(path, moved);
        return moved;
    };
    const TPlace inNew{"new/", ""};
    struct Case {
        const char* what;
        std::function<void(TCrash&)> change;
        std::size_t recovered;
        TPlace first, second;
    } cases[] = {
        {"both intact", [](TCrash&) {}, 0, inNew, inNew},
        {"the first missing", [](TCrash& c) { fs::remove(c.first); }, 1, inNew, inNew},
        {"the second cut short", [](TCrash& c) { fs::resize_file(c.second, 100); }, 1, inNew, inNew},
        {"both gone, the first left in tmp/",
         [](TCrash& c) {
             fs::rename(c.first, "box/tmp/" + fs::path(c.first).filename().string());
             fs::remove(c.second);
         },
         2, inNew, inNew},
        {"the first moved to cur/ and intact", [&](TCrash& c) { moveToCur(c.first, ":2,S"); }, 0,
         TPlace{"cur/", ":2,S"}, inNew},
        {"the second moved to cur/ and cut short",
         [&](TCrash& c) { fs::resize_file(moveToCur(c.second, ":2,RS"), 0); }, 1, inNew,
         TPlace{"cur/", ":2,RS"}},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        TCrash crash;
        StoreAndCrash(crash);
        c.change(crash);
        TMaildir maildir("box", true, Small(kBootB));
        std::string error;
        ASSERT_TRUE(maildir.Prepare(error)) << c.what << ": " << error;
        EXPECT_EQ(maildir.Recovered(), c.recovered) << c.what;
        EXPECT_EQ(FileText(PathIn(c.first, crash.first)), crash.firstText) << c.what;
        EXPECT_EQ(FileText(PathIn(c.second, crash.second)), crash.secondText) << c.what;
        EXPECT_EQ(Listing("box/tmp"), "") << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator("box/new"), fs::directory_iterator()) +
                      std::distance(fs::directory_iterator("box/cur"), fs::directory_iterator()),
                  2)
            << c.what;
        EXPECT_TRUE(Peek().empty()) << c.what;  // put back, then checkpointed
        const std::vector<std::string> notes = maildir.TakeNotes();
        ASSERT_EQ(notes.size(), c.recovered > 0 ? 1u : 0u) << c.what;
        if (c.recovered > 0) {
            EXPECT_EQ(notes[0], std::to_string(c.recovered) + (c.recovered == 1 ? " message" : " messages") +
                                    " put back into box from its journal");
        }
    }
}

TEST(MaildirJournal, ATornRecordIsNotDelivered) {
    platform::testing::TempDir dir;
    TCrash crash;
    StoreAndCrash(crash);
    fs::remove(crash.first);
    fs::remove(crash.second);
    // The second record's last bytes never reached the disk.
    const std::uint64_t second =
        RecordAt({fs::path(crash.first).filename().string().size() + crash.firstText.size()}, 1);
    Patch(kJournal, second + TMaildirJournal::kRecordHeader + 100, std::string(8, '\0'));
    TMaildir maildir("box", true, Small(kBootB));
    std::string error;
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    EXPECT_EQ(maildir.Recovered(), 1u);
    EXPECT_EQ(FileText(crash.first), crash.firstText);
    EXPECT_FALSE(fs::exists(crash.second));
}

}  // namespace

namespace {

// ---- boots, sectors, regions -------------------------------------------------------------------------

// A record tells whether it was written on the boot that reads it; rewriting the header's boot id
// (what a restart of the machine looks like) changes that.
TEST(MaildirJournal, ARecordKnowsWhetherItIsOfThisBoot) {
    const struct {
        const char* written;
        const char* rewritten;  // null: as written
        const char* reader;
        bool thisBoot;
    } cases[] = {
        {kBootA, nullptr, kBootA, true},
        {kBootA, nullptr, kBootB, false},
        {kBootA, kBootB, kBootB, true},
        {kBootA, kBootB, kBootA, false},
        // An unknown boot (no boot id to be read) is never the same boot.
        {"no id", nullptr, "no id", false},
    };
    for (const auto& c : cases) {
        platform::testing::TempDir dir;
        {
            TMaildirJournal journal(Small(c.written));
            OpenBox(journal);
            std::string error;
            ASSERT_TRUE(journal.Append("name", "data", error)) << error;
            journal.Close();
        }
        std::string error;
        if (c.rewritten) {
            ASSERT_TRUE(TMaildirJournal::RewriteBootId(kJournal, c.rewritten, error)) << error;
        }
        TMaildirJournal journal(Small(c.reader));
        OpenBox(journal);
        ASSERT_EQ(journal.Recovered().size(), 1u) << c.written << " " << c.reader;
        EXPECT_EQ(journal.Recovered()[0].thisBoot, c.thisBoot) << c.written << " read on " << c.reader;
        journal.Close();
    }
}

// Each record begins on a sector of its own, so appending never writes into a sector that holds an
// acknowledged record: every byte before the new record's sector stays as it was.
TEST(MaildirJournal, ANewRecordNeverRewritesTheSectorOfAnEarlierOne) {
    platform::testing::TempDir dir;
    TMaildirJournal journal(Small());
    OpenBox(journal);
    std::string error;
    std::vector<std::size_t> sizes;
    for (const std::size_t length : {1u, 479u, 480u, 481u, 2000u, 7u}) {
        const std::string name = "n" + std::to_string(length);
        const std::string before = FileText(kJournal);
        const std::uint64_t at = RecordAt(sizes, sizes.size());
        EXPECT_EQ(at % TMaildirJournal::kSector, 0u);
        ASSERT_TRUE(journal.Append(name, std::string(length, 'x'), error)) << error;
        const std::string after = FileText(kJournal);
        EXPECT_EQ(after.substr(0, at), before.substr(0, at)) << length;
        sizes.push_back(name.size() + length);
    }
    EXPECT_EQ(Peek().size(), sizes.size());
}

// A region due at once (checkpointAge 0) is handed to the journal's thread at the next record, which
// goes into the other region; in the end every record is checkpointed and none was lost on the way.
TEST(MaildirJournal, ARegionThatIsDueIsCheckpointedWhileTheOtherTakesTheRecords) {
    platform::testing::TempDir dir;
    TJournalSettings settings = Small();
    settings.checkpointAge = std::chrono::milliseconds(0);
    TMaildirJournal journal(settings);
    OpenBox(journal);
    std::string error;
    std::size_t fewest = 40;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "m" + std::to_string(i);
        WriteText("box/new/" + name, "message " + std::to_string(i));
        ASSERT_TRUE(journal.Append(name, "message " + std::to_string(i), error)) << error;
        // A record just written is in the journal; earlier ones went with their region's checkpoint.
        const std::vector<TJournalRecord> records = Peek();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.name == name;
        })) << i;
        fewest = std::min(fewest, records.size() * 40 / (i + 1));
    }
    EXPECT_LT(fewest, 40u) << "no checkpoint while records came";
    ASSERT_TRUE(journal.Checkpoint(error)) << error;
    EXPECT_TRUE(Peek().empty());
    EXPECT_TRUE(journal.CheckpointsGood(error)) << error;
}

// A checkpoint in the journal's thread that fails (new/ is gone, so it cannot be synced) is told by
// the next call, and that record is not taken.
TEST(MaildirJournal, ACheckpointThatFailsInTheThreadIsToldByTheNextCall) {
    platform::testing::TempDir dir;
    TMaildirJournal journal(Small());
    OpenBox(journal);
    std::string error;
    ASSERT_TRUE(journal.Append("first", "first", error)) << error;
    fs::remove_all("box/new");
    ASSERT_TRUE(journal.CheckpointSoon(error)) << error;
    bool told = false;
    for (int waited = 0; waited < 10000 && !told; waited += 10) {
        told = !journal.CheckpointsGood(error);
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(told);
    EXPECT_NE(error.find("cannot sync the Maildir of box/.dvrecv-journal"), std::string::npos) << error;
    EXPECT_FALSE(journal.Append("second", "second", error));
    // The record whose checkpoint failed is kept for the next start.
    journal.Close();
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].name, "first");
}

// Without the journal's thread (it could not be made) a due region is checkpointed in the caller's
// thread, and everything else is as with it.
TEST(MaildirJournal, WithoutItsThreadTheJournalCheckpointsInTheCallersThread) {
    platform::testing::TempDir dir;
    THelperThreadsFail noThreads;
    TJournalSettings settings = Small();
    settings.checkpointAge = std::chrono::milliseconds(0);
    TMaildirJournal journal(settings);
    OpenBox(journal);
    std::string error;
    ASSERT_TRUE(journal.Append("first", "first", error)) << error;
    ASSERT_TRUE(journal.Append("second", "second", error)) << error;
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].name, "second");
    ASSERT_TRUE(journal.CheckpointSoon(error)) << error;
    EXPECT_TRUE(Peek().empty());
}

// ---- the same boot: nothing put back -----------------------------------------------------------------

// dvrecv killed, the machine still up: what a reader did since stays as the reader left it, and the
// journal is emptied without a word.
TEST(MaildirJournal, OnTheSameBootNothingIsPutBack) {
    const struct {
        const char* what;
        std::function<void(TCrash&)> change;
        std::size_t files;  // in new/ and cur/
    } cases[] = {
        {"the first removed by a reader", [](TCrash& c) { fs::remove(c.first); }, 1},
        {"the second cut short by a reader", [](TCrash& c) { fs::resize_file(c.second, 10); }, 2},
        {"the first moved to cur/ without flags",
         [](TCrash& c) { fs::rename(c.first, "box/cur/" + fs::path(c.first).filename().string()); }, 2},
        {"the second renamed", [](TCrash& c) { fs::rename(c.second, "box/cur/renamed"); }, 2},
    };
    for (const auto& c : cases) {
        platform::testing::TempDir dir;
        TCrash crash;
        StoreAndCrash(crash);
        c.change(crash);
        std::map<std::string, std::string> before;
        for (const char* folder : {"box/new", "box/cur"})
            for (const auto& entry : fs::directory_iterator(folder))
                before[entry.path()] = FileText(entry.path());
        TMaildir maildir("box", true, Small(kBootA));
        std::string error;
        ASSERT_TRUE(maildir.Prepare(error)) << c.what << ": " << error;
        EXPECT_EQ(maildir.Recovered(), 0u) << c.what;
        EXPECT_TRUE(maildir.TakeNotes().empty()) << c.what;
        std::map<std::string, std::string> after;
        for (const char* folder : {"box/new", "box/cur"})
            for (const auto& entry : fs::directory_iterator(folder))
                after[entry.path()] = FileText(entry.path());
        EXPECT_EQ(after, before) << c.what;
        EXPECT_EQ(after.size(), c.files) << c.what;
        EXPECT_TRUE(Peek().empty()) << c.what;
    }
}

// Journals of several servers (".dvrecv-journal.K"), from a run before a restart of the machine:
// one call puts back what each holds and empties them all.
TEST(MaildirJournal, EveryJournalFileOfTheMaildirIsRecovered) {
    platform::testing::TempDir dir;
    fs::create_directories("box/tmp");
    fs::create_directories("box/cur");
    for (const char* name : {".dvrecv-journal", ".dvrecv-journal.2", ".dvrecv-journal.17"}) {
        TJournalSettings settings = Small(kBootA);
        settings.fileName = name;
        TMaildirJournal journal(settings);
        OpenBox(journal);
        std::string error;
        ASSERT_TRUE(journal.Append(std::string("msg") + name, name, error)) << error;
        journal.Close();
    }
    WriteText("box/.dvrecv-journal.x", "not a journal's name");
    EXPECT_EQ(JournalFileNames("box"),
              (std::vector<std::string>{".dvrecv-journal", ".dvrecv-journal.17", ".dvrecv-journal.2"}));
    const TJournalRecovery recovery = RecoverAllJournals("box", Small(kBootB));
    EXPECT_EQ(recovery.journals, 3u);
    EXPECT_EQ(recovery.putBack, 3u);
    EXPECT_FALSE(recovery.kept);
    for (const char* name : {".dvrecv-journal", ".dvrecv-journal.2", ".dvrecv-journal.17"}) {
        EXPECT_EQ(FileText(std::string("box/new/msg") + name), name);
        EXPECT_TRUE(Peek("box", name).empty()) << name;
    }
    EXPECT_EQ(FileText("box/.dvrecv-journal.x"), "not a journal's name");
}

// A journal file of the earlier layout (one region, records on 8 bytes, no boot id) is put back as
// one of another boot and made anew in this layout.
TEST(MaildirJournal, AJournalOfTheEarlierLayoutIsPutBackAndMadeAnew) {
    platform::testing::TempDir dir;
    for (const char* folder : {"box/new", "box/cur", "box/tmp"}) fs::create_directories(folder);
    std::string file(kSmall, '\0');
    const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    file.replace(0, 8, "DVRJHDR1");
    put(8, 1, 8);
    put(16, Crc32c(file.data(), 16), 4);
    const std::string name = "1.M1P1Q1.old", data = "Subject: old\n\nfrom the earlier layout\n";
    const std::size_t at = TMaildirJournal::kFirstRecord;
    file.replace(at, 4, "DVRR");
    put(at + 4, name.size(), 4);
    put(at + 8, 1, 8);
    put(at + 16, 1, 8);
    put(at + 24, data.size(), 4);
    file.replace(at + 32, name.size(), name);
    file.replace(at + 32 + name.size(), data.size(), data);
    put(at + 28, Crc32c(file.data() + at + 32, name.size() + data.size(), Crc32c(file.data() + at, 28)), 4);
    WriteText(kJournal, file);
    TMaildir maildir("box", true, Small(kBootA));
    std::string error;
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    EXPECT_EQ(maildir.Recovered(), 1u);
    EXPECT_EQ(FileText("box/new/" + name), data);
    EXPECT_TRUE(Peek().empty());
    std::string stored;
    ASSERT_TRUE(maildir.Deliver("new\n", stored, error)) << error;
    ASSERT_EQ(Peek().size(), 1u);
    EXPECT_EQ(Peek()[0].data, "new\n");
}

}  // namespace

// Several records of one AppendAll lie in the journal in their order after one sync. Records whose
// messages are placed later keep their half from being handed on: a batch that does not fit is
// refused, MakeRoom too, until they are placed; then the batch goes into the other half.
TEST(MaildirJournal, AppendAllWritesItsRecordsWithOneSyncAndAWaitingHalfStays) {
    platform::testing::TempDir dir;
    TJournalSettings settings = Small(kBootA, 2 * (TMaildirJournal::kFirstRecord + 2048));
    settings.helperThread = false;
    TMaildirJournal journal(settings);
    OpenBox(journal);
    std::string error;
    const std::string names[] = {"a", "b", "c"};
    const std::string data(400, 'd');
    std::vector<TJournalEntry> entries;
    for (const std::string& name : names) entries.push_back({&name, &data, true});
    ASSERT_TRUE(journal.AppendAll(entries, error)) << error;
    EXPECT_EQ(journal.RecordSyncs(), 1u);
    EXPECT_EQ(journal.RecordsWritten(), 3u);
    std::vector<TJournalRecord> records = Peek();
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].name, names[i]);
    EXPECT_TRUE(journal.Waiting());
    EXPECT_EQ(journal.Room(), 512u);
    // Two more do not fit the half in use, which must not be handed on yet.
    const std::string d = "d", e = "e";
    const std::vector<TJournalEntry> more = {{&d, &data, true}, {&e, &data, true}};
    EXPECT_FALSE(journal.MakeRoom(1024, error));
    journal.Placed("a");
    journal.Placed("b");
    EXPECT_FALSE(journal.MakeRoom(1024, error)) << "c is not placed yet";
    journal.Placed("c");
    EXPECT_FALSE(journal.Waiting());
    ASSERT_TRUE(journal.MakeRoom(1024, error)) << error;
    ASSERT_TRUE(journal.AppendAll(more, error)) << error;
    EXPECT_EQ(journal.RecordSyncs(), 2u);
    records = Peek();
    ASSERT_EQ(records.size(), 2u) << "the first half was checkpointed";
    EXPECT_EQ(records[0].name, "d");
    EXPECT_EQ(records[1].name, "e");
}

// A Maildir that lost tmp/ or new/ while no dvrecv ran still gets back what its journal of an earlier
// boot holds at the next start: the folders are made before the journals are recovered.
TEST(MaildirJournal, TheStartRecoversIntoAMaildirThatLostAFolder) {
    for (const char* lost : {"box/tmp", "box/new"}) {
        platform::testing::TempDir dir;
        {
            TMaildirJournal journal(Small(kBootA));
            OpenBox(journal);
            std::string error;
            ASSERT_TRUE(journal.Append("msg1", "the text", error)) << error;
            journal.Close();
        }
        fs::remove_all(lost);
        TFolderPlan plan;
        for (const char* folder : {"work", "DL"}) fs::create_directories(folder);
        plan.work = fs::absolute("work").string();
        plan.downloads = fs::absolute("DL").string();
        plan.maildir = fs::absolute("box").string();
        TReceiverFolders folders;
        std::string error;
        ASSERT_TRUE(folders.Claim(plan, error)) << lost << ": " << error;
        EXPECT_EQ(folders.Recovered(), 1u) << lost;
        EXPECT_EQ(FileText("box/new/msg1"), "the text") << lost;
        EXPECT_TRUE(Peek().empty()) << lost;
    }
}

// A record guards its message only while the journal that took it is in use: one given up or opened
// anew before the message was placed (a folder went away meanwhile, and the journal that was renamed
// away was checkpointed past the message not yet linked) leaves the message to hold by itself, also
// when no journal could be opened again.
TEST(MaildirJournal, ARecordOfAJournalGivenUpMeanwhileNoLongerHoldsItsMessage) {
    struct Case {
        const char* what;
        bool reopens;
        TMaildirRecords::THeld held;
    } cases[] = {
        {"the journal stays", false, TMaildirRecords::THeld::ByRecord},
        {"opened anew", true, TMaildirRecords::THeld::ByItself},
        {"none opened again", true, TMaildirRecords::THeld::ByItself},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        fs::create_directories("box/new");
        TMaildirRecords records("box", Small(kBootA));
        records.Follow();
        ASSERT_TRUE(records.InUse()) << c.what;
        const TMaildirRecords::TTicket ticket = records.Record("msg1", "the text");
        ASSERT_TRUE(ticket.Taken()) << c.what;
        if (std::string(c.what) == "none opened again") {
            fs::rename(kJournal, "box/moved");
            fs::create_directory(kJournal);
        }
        if (c.reopens) records.Follow();
        WriteText("box/new/msg1", "the text");
        EXPECT_EQ(records.Placed(ticket, "msg1"), c.held) << c.what;
    }
}
