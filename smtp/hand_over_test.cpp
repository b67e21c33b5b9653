// The hand-over of a record: a stream of up to 30,000 bytes is poked as it is, a larger one goes to
// the hand-over file (truncated, never through a symbolic link, never into a FIFO or device) and the
// poke carries its path and a zero byte; memory holds no more of a stream than a poke carries; the
// progress text.
#include "smtp/hand_over.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "platform/test_dir.h"
#include "platform/win16.h"
#include "record/mess_data.h"
#include "smtp/message_reception.h"
#include "tests/server/scratch_mount.h"

namespace {

std::size_t StreamSize(TMessData& record) {
    TMemObjOutStream out;
    out.WriteObject(&record);
    return out.Size();
}

// A plain record whose stream has exactly size bytes.
std::unique_ptr<TMessData> RecordOfStreamSize(std::size_t size) {
    auto record = std::make_unique<TMessData>();
    record->AddDataLine("Subject: boundary");
    record->AddDataLine("");
    const std::size_t empty = StreamSize(*record);
    record->Body.assign(size - empty, 'b');
    EXPECT_EQ(StreamSize(*record), size);
    return record;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HandOver, DirectPokeUpToTheLimit) {
    platform::testing::TempDir dir;
    for (std::size_t size : {std::size_t{200}, HandOverPokeLimit}) {
        std::unique_ptr<TMessData> record = RecordOfStreamSize(size);
        TDelivery delivery = PrepareDelivery(*record, "~dvprecv.dat");
        EXPECT_EQ(delivery.Failure, TDelivery::TFailure::None);
        EXPECT_FALSE(delivery.ThroughFile);
        EXPECT_EQ(delivery.Data.size(), size);
        TMemObjInStream in(delivery.Data.data(), delivery.Data.size());
        std::unique_ptr<TMessData> back = in.ReadObjectAs<TMessData>();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->Body, record->Body);
    }
    EXPECT_FALSE(std::filesystem::exists("~dvprecv.dat"));
}

TEST(HandOver, LargerStreamsGoThroughTheFile) {
    platform::testing::TempDir dir;
    std::filesystem::create_directory("spool");
    const std::string path = "spool\\~dvprecv.dat";  // DOS form, as the server builds it
    for (std::size_t size : {HandOverPokeLimit + 1, std::size_t{70000}, std::size_t{40000}}) {
        std::unique_ptr<TMessData> record = RecordOfStreamSize(size);
        TDelivery delivery = PrepareDelivery(*record, path);
        EXPECT_EQ(delivery.Failure, TDelivery::TFailure::None);
        EXPECT_TRUE(delivery.ThroughFile);
        EXPECT_EQ(std::string(delivery.Data.begin(), delivery.Data.end()), path + std::string(1, '\0'));
        // Truncated each time: the file holds this stream and nothing of the longer one before.
        std::string stream = FileText("spool/~dvprecv.dat");
        EXPECT_EQ(stream.size(), size);
        // The same bytes as the whole stream written into memory.
        TMemObjOutStream whole;
        whole.WriteObject(record.get());
        EXPECT_EQ(stream, std::string(reinterpret_cast<const char*>(whole.Data()), whole.Size()));
        TMemObjInStream in(stream.data(), stream.size());
        std::unique_ptr<TMessData> back = in.ReadObjectAs<TMessData>();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->Body, record->Body);
    }
}

TEST(HandOver, FileFailures) {
    platform::testing::TempDir dir;
    std::unique_ptr<TMessData> record = RecordOfStreamSize(HandOverPokeLimit + 1);
    // A directory that does not exist.
    TDelivery missing = PrepareDelivery(*record, "nowhere/~dvprecv.dat");
    EXPECT_EQ(missing.Failure, TDelivery::TFailure::Create);
    EXPECT_TRUE(missing.Data.empty());
    // A symbolic link at the hand-over file's place is not followed.
    std::ofstream("victim") << "keep";
    ASSERT_EQ(::symlink("victim", "~dvprecv.dat"), 0);
    TDelivery linked = PrepareDelivery(*record, "~dvprecv.dat");
    EXPECT_EQ(linked.Failure, TDelivery::TFailure::Create);
    EXPECT_EQ(FileText("victim"), "keep");
    // A device is no hand-over file: it is not written to.
    if (std::filesystem::exists("/dev/full")) {
        TDelivery device = PrepareDelivery(*record, "/dev/full");
        EXPECT_EQ(device.Failure, TDelivery::TFailure::Create);
    }
}

TEST(HandOver, AFullDiskIsAWriteFailure) {
    SKIP_UNLESS_SCRATCH_MOUNTS();
    platform::testing::TempDir dir;
    ASSERT_TRUE(MountSmallTmpfs(std::filesystem::current_path().string() + "/spool", 64 * 1024));
    std::unique_ptr<TMessData> record = RecordOfStreamSize(200000);
    TDelivery full = PrepareDelivery(*record, "spool/~dvprecv.dat");
    EXPECT_EQ(full.Failure, TDelivery::TFailure::Write);
    EXPECT_TRUE(full.Data.empty());
    Unmount(std::filesystem::current_path().string() + "/spool");
}

// A FIFO at the hand-over file's place must not make the server wait for a reader. Should the open
// wait all the same, a watchdog opens the FIFO for reading after a while and drains it, so the test
// fails instead of hanging.
TEST(HandOver, AFifoAtThePathIsRefusedAtOnce) {
    platform::testing::TempDir dir;
    ASSERT_EQ(::mkfifo("~dvprecv.dat", 0600), 0);
    std::unique_ptr<TMessData> record = RecordOfStreamSize(HandOverPokeLimit + 1);
    std::atomic<bool> done{false};
    std::atomic<bool> watchdogFired{false};
    const std::string fifo = std::filesystem::absolute("~dvprecv.dat").string();
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done) return;
        watchdogFired = true;
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char sink[4096];
        while (fd >= 0 && ::read(fd, sink, sizeof sink) > 0) {
        }
        if (fd >= 0) ::close(fd);
    });
    TDelivery delivery = PrepareDelivery(*record, "~dvprecv.dat");
    done = true;
    watchdog.join();
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(delivery.Failure, TDelivery::TFailure::Create);
    EXPECT_TRUE(delivery.Data.empty());
}

// A memory stream with a limit stops there and says so; a stream that fits is the same as without.
TEST(HandOver, AMemoryStreamStopsAtItsLimit) {
    std::unique_ptr<TMessData> record = RecordOfStreamSize(1000);
    for (const std::size_t initial : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
        TMemObjOutStream fits(initial, 1000);
        fits.WriteObject(record.get());
        EXPECT_TRUE(fits.Good()) << initial;
        EXPECT_EQ(fits.Size(), 1000u) << initial;
        TMemObjOutStream small(initial, 999);
        small.WriteObject(record.get());
        EXPECT_FALSE(small.Good()) << initial;
        EXPECT_TRUE(small.PassedLimit()) << initial;
        EXPECT_LE(small.Size(), 999u) << initial;
    }
    TMemObjOutStream unlimited;
    unlimited.WriteObject(record.get());
    EXPECT_FALSE(unlimited.PassedLimit());
}

std::string ProgressText(std::int64_t number, std::int32_t bytes) {
    std::string text;
    WriteMessageProgressText(text, number, bytes);
    return text;
}

TEST(MessageReception, ProgressText) {
    EXPECT_EQ(ProgressText(1, 3), "Mess 1 (3 Bytes)");
    EXPECT_EQ(ProgressText(12, 2147483647), "Mess 12 (2147483647 Bytes)");
    // The same text as the platform's formatting of "Mess %d (%ld Bytes)", a wrapped count included.
    for (int number : {1, 9, 10, 32767, -32768}) {
        for (std::int32_t bytes : {0, 1, 999, 30001, 2147483647}) {
            char expected[64];
            wsprintf(expected, "Mess %d (%ld Bytes)", number, static_cast<long>(bytes));
            EXPECT_EQ(ProgressText(number, bytes), expected);
        }
    }
}

// The notice's text is rewritten in one string for every line: a shorter text after a longer one (and
// the longest after a string longer still) leaves nothing of the text before.
TEST(MessageReception, ProgressTextRewrittenInPlace) {
    std::string text(60, 'x');
    const struct {
        std::int64_t number;
        std::int32_t bytes;
        const char* expected;
    } cases[] = {
        {-9223372036854775807LL - 1, -2147483647 - 1, "Mess -9223372036854775808 (-2147483648 Bytes)"},
        {1, 3, "Mess 1 (3 Bytes)"},
        {12, 2147483647, "Mess 12 (2147483647 Bytes)"},
        {7, 0, "Mess 7 (0 Bytes)"},
    };
    for (const auto& c : cases) {
        WriteMessageProgressText(text, c.number, c.bytes);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(std::strlen(text.c_str()), text.size());
    }
}

}  // namespace
