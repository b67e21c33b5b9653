// The hand-over of a record: a stream of up to 30,000 bytes is poked as it is, a larger one goes to
// the hand-over file (truncated, never through a symbolic link) and the poke carries its path and a
// zero byte; the progress text.
#include "smtp/hand_over.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "message/mess_data.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "platform/test_dir.h"
#include "platform/win16.h"
#include "smtp/message_reception.h"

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
    // A full disk.
    if (std::filesystem::exists("/dev/full")) {
        TDelivery full = PrepareDelivery(*record, "/dev/full");
        EXPECT_EQ(full.Failure, TDelivery::TFailure::Write);
    }
}

TEST(MessageReception, ProgressText) {
    EXPECT_EQ(MessageProgressText(1, 3), "Mess 1 (3 Bytes)");
    EXPECT_EQ(MessageProgressText(12, 2147483647), "Mess 12 (2147483647 Bytes)");
    // The same text as the platform's formatting of "Mess %d (%ld Bytes)", a wrapped count included.
    for (int number : {1, 9, 10, 32767, -32768}) {
        for (std::int32_t bytes : {0, 1, 999, 30001, 2147483647}) {
            char expected[64];
            wsprintf(expected, "Mess %d (%ld Bytes)", number, static_cast<long>(bytes));
            EXPECT_EQ(MessageProgressText(number, bytes), expected);
        }
    }
}

}  // namespace
