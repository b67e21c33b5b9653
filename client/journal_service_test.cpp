// The supervisor's journal service: records sent at once share a sync and are each answered once,
// in the order they lie in the journal; many clients at once through a small journal (its halves
// handed on only once their messages are placed); a record not placed yet is kept from the
// checkpoint until it is placed or its client goes away; a frame out of bounds ends only its own
// connection; a journal file that is removed is given up; a Maildir whose service is gone syncs its
// messages on its own.
#include "client/journal_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/journal_client.h"
#include "client/maildir.h"
#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kBoot = "0b9c6a53-1111-4e0a-9d5e-00000000000a";

TJournalSettings Settings(std::uint64_t size = 64 * 1024) {
    TJournalSettings settings;
    settings.size = size;
    settings.bootId = kBoot;
    return settings;
}

std::vector<TJournalRecord> Peek() {
    std::vector<TJournalRecord> records;
    std::string error;
    EXPECT_TRUE(TMaildirJournal::Peek("box", records, error)) << error;
    return records;
}

std::vector<std::string> Names(const std::vector<TJournalRecord>& records) {
    std::vector<std::string> names;
    for (const TJournalRecord& record : records) names.push_back(record.name);
    return names;
}

// One answer frame from the service: its kind and text ('\0' when the connection ended).
std::pair<char, std::string> Answer(int fd) {
    unsigned char head[journal_wire::kHeader];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
        if (n <= 0) return {'\0', {}};
        got += static_cast<std::size_t>(n);
    }
    const std::uint32_t length =
        head[5] | head[6] << 8 | head[7] << 16 | static_cast<std::uint32_t>(head[8]) << 24;
    std::string text(length, '\0');
    for (std::size_t at = 0; at < length;) {
        const ssize_t n = ::recv(fd, text.data() + at, length - at, 0);
        if (n <= 0) return {'\0', {}};
        at += static_cast<std::size_t>(n);
    }
    return {static_cast<char>(head[0]), text};
}

bool NothingMoreToRead(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

template <typename Condition>
bool Eventually(Condition condition) {
    for (int waited = 0; waited < 5000; waited += 5) {
        if (condition()) return true;
        usleep(5000);
    }
    return condition();
}

}  // namespace

// Records that wait at once go out with one write and one sync; each is answered once, durable, and
// they lie in the journal in the order they came.
TEST(JournalService, RecordsThatWaitAtOnceShareOneSync) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    TJournalService service("box", Settings(), std::chrono::hours(1));
    std::vector<int> workers;
    std::vector<std::string> sent;
    for (int w = 0; w < 6; ++w) {
        workers.push_back(service.Connect());
        ASSERT_GE(workers.back(), 0);
        sent.push_back("m" + std::to_string(w));
        ASSERT_TRUE(journal_wire::Send(workers.back(), journal_wire::kRecord, sent.back(),
                                       "bytes of " + sent.back()));
    }
    std::string error;
    ASSERT_TRUE(service.Start(error)) << error;  // it finds all six waiting
    for (int fd : workers) {
        EXPECT_EQ(Answer(fd).first, journal_wire::kDurable);
        EXPECT_TRUE(NothingMoreToRead(fd)) << "answered once";
    }
    EXPECT_EQ(service.Counts().records, 6u);
    EXPECT_EQ(service.Counts().syncs, 1u);
    const std::vector<TJournalRecord> records = Peek();
    EXPECT_EQ(Names(records), sent);
    for (const TJournalRecord& record : records) EXPECT_EQ(record.data, "bytes of " + record.name);
    for (int fd : workers) {
        journal_wire::Send(fd, journal_wire::kPlaced, "m" + std::to_string(&fd - workers.data()), {});
        ::close(fd);
    }
    service.Stop();
    EXPECT_TRUE(Peek().empty()) << "the end checkpoints the journal";
}

// Eight clients at once through a journal of 64 KiB, whose halves fill again and again: every
// record answered durable, no sync more than records, and each client's records in its order.
TEST(JournalService, ManyClientsAtOnceThroughASmallJournal) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    TJournalSettings settings = Settings();
    settings.checkpointAge = std::chrono::hours(1);
    TJournalService service("box", settings, std::chrono::hours(1));
    std::string error;
    ASSERT_TRUE(service.Start(error)) << error;
    constexpr int kClients = 8, kEach = 40;
    std::vector<std::thread> threads;
    std::vector<int> durable(kClients, 0);
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c, fd = service.Connect()] {
            TJournalClient client(fd, "the service");
            for (int m = 0; m < kEach; ++m) {
                const std::string name = "c" + std::to_string(c) + "m" + std::to_string(m);
                if (client.Make(name, std::string(300, static_cast<char>('a' + c))).durable) ++durable[c];
                client.Placed(name);
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(durable[c], kEach) << c;
    EXPECT_EQ(service.Counts().records, std::uint64_t{kClients * kEach});
    EXPECT_LE(service.Counts().syncs, service.Counts().records);
    // What the journal holds now (the halves handed on took the rest): each client's in its order.
    std::map<char, int> last;
    for (const TJournalRecord& record : Peek()) {
        const char client = record.name[1];
        const int m = std::stoi(record.name.substr(3));
        EXPECT_TRUE(last.find(client) == last.end() || last[client] < m) << record.name;
        last[client] = m;
        EXPECT_EQ(record.data, std::string(300, static_cast<char>('a' + (client - '0'))));
    }
    service.Stop();
    EXPECT_TRUE(Peek().empty());
    EXPECT_TRUE(service.TakeNotes().empty());
}

// The service answers "durable" before the worker links the message: until the worker says it is
// placed (or goes away), a checkpoint - which would skip a file not yet in new/ and so drop the only
// durable copy - leaves its record alone.
TEST(JournalService, ARecordIsKeptFromTheCheckpointUntilItsMessageIsPlaced) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the client goes away" : "the client says placed");
        platform::testing::TempDir dir;
        fs::create_directories("box/new");
        TJournalService service("box", Settings(), std::chrono::milliseconds(0));
        std::string error;
        ASSERT_TRUE(service.Start(error)) << error;
        auto client = std::make_unique<TJournalClient>(service.Connect(), "the service");
        ASSERT_TRUE(client->Make("waiting", "its bytes").durable);
        usleep(100 * 1000);  // the service looks for a checkpoint again and again meanwhile
        EXPECT_EQ(Names(Peek()), std::vector<std::string>{"waiting"});
        if (closes)
            client.reset();
        else
            client->Placed("waiting");
        EXPECT_TRUE(Eventually([] { return Peek().empty(); })) << "checkpointed once placed";
    }
}

// A frame out of bounds ends that connection only; another client is served on.
TEST(JournalService, AFrameOutOfBoundsEndsOnlyItsConnection) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    TJournalService service("box", Settings(), std::chrono::hours(1));
    std::string error;
    ASSERT_TRUE(service.Start(error)) << error;
    const int bad = service.Connect();
    unsigned char frame[journal_wire::kHeader] = {'R', 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(::send(bad, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    EXPECT_EQ(Answer(bad).first, '\0') << "the connection ended";
    ::close(bad);
    TJournalClient good(service.Connect(), "the service");
    EXPECT_TRUE(good.Make("good", "bytes").durable);
    good.Placed("good");
}

// A journal file that loses its name is given up: what it holds is made durable where its messages
// are, and the next record is answered with the reason, once.
TEST(JournalService, AJournalFileThatIsRemovedIsGivenUp) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    TJournalService service("box", Settings(), std::chrono::hours(1));
    std::string error;
    ASSERT_TRUE(service.Start(error)) << error;
    TJournalClient client(service.Connect(), "the service");
    ASSERT_TRUE(client.Make("first", "bytes").durable);
    client.Placed("first");
    fs::remove("box/.dvrecv-journal");
    const TRecordResult second = client.Make("second", "bytes");
    EXPECT_FALSE(second.durable);
    EXPECT_NE(second.error.find("removed"), std::string::npos) << second.error;
    const std::vector<std::string> notes = service.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("each message is synced on its own"), std::string::npos) << notes[0];
    EXPECT_FALSE(client.Make("third", "bytes").durable);
    EXPECT_TRUE(service.TakeNotes().empty());
}

// A Maildir of a worker whose service is gone stores on all the same, each message synced on its own,
// and says so once.
TEST(JournalService, AMaildirWhoseServiceIsGoneSyncsItsMessagesOnItsOwn) {
    platform::testing::TempDir dir;
    fs::create_directories("box/new");
    auto service = std::make_unique<TJournalService>("box", Settings(), std::chrono::hours(1));
    TJournalSettings settings = Settings();
    settings.service = service->Connect();
    std::string error;
    ASSERT_TRUE(service->Start(error)) << error;
    TMaildir maildir("box", true, settings);
    ASSERT_TRUE(maildir.Prepare(error)) << error;
    std::string file;
    ASSERT_TRUE(maildir.Deliver("Subject: one\n\nthrough the service\n", file, error)) << error;
    EXPECT_TRUE(maildir.Journaling());
    EXPECT_EQ(Names(Peek()), std::vector<std::string>{fs::path(file).filename().string()});
    service.reset();  // the supervisor is gone
    ASSERT_TRUE(maildir.Deliver("Subject: two\n\non its own\n", file, error)) << error;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(maildir.Journaling());
    const std::vector<std::string> notes = maildir.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("each message is synced on its own"), std::string::npos) << notes[0];
    ASSERT_TRUE(maildir.Deliver("Subject: three\n\non its own too\n", file, error)) << error;
    EXPECT_TRUE(maildir.TakeNotes().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator("box/new"), fs::directory_iterator()), 3);
}
