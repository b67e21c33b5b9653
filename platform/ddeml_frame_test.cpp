// Frames on the wire and the byte queue: round trips, truncated and malformed headers.
#include "platform/ddeml_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ddeml {
namespace {

// Checks the wire format and the byte buffer purely in memory, with no socket or conversation. The
// frame tests build bytes with the encoders, sometimes alter them by hand, and decode them again,
// comparing both the result code and the size the decoder asks for. This helper copies the strings
// behind the header without setting its lengths, so a caller must put matching nameLength and
// dataLength in the header first. The queue tests compare the queue with a plain string that goes
// through the same steps, then fill reserved room directly.
std::vector<std::uint8_t> Frame(const FrameHeader& header, const std::string& name, const std::string& data) {
    std::vector<std::uint8_t> bytes(kHeaderSize);
    EncodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A bare reply frame grows by the answers that follow it alike; anything else needs a frame of its own.
TEST(DdemlFrame, AReplyAnswersTheRunOfTransactionsAnsweredAlike) {
    FrameHeader reply;
    reply.kind = FrameKind::kReply;
    reply.transaction = 7;
    reply.format = 1;
    reply.arg1 = 0x8000;
    std::vector<std::uint8_t> head = Frame(reply, "", "");
    // arg2 is still 0 here, which stands for one answer (transaction 7). Joining 8 makes it 2 and
    // joining 9 makes it 3, so the only id that can join next is 10.
    EXPECT_TRUE(ExtendReply(head.data(), 8, 0x8000, 1));
    EXPECT_TRUE(ExtendReply(head.data(), 9, 0x8000, 1));
    struct Case {
        const char* what;
        std::uint32_t transaction, status, format;
    } refused[] = {
        {"a transaction out of turn", 11, 0x8000, 1},
        {"one answered before", 9, 0x8000, 1},
        {"another status", 10, 0, 1},
        {"another format", 10, 0x8000, 2},
    };
    // The refusals run before the frame is decoded, so the count of 3 found below also shows that
    // a refused call left the head as it was.
    for (const Case& c : refused)
        EXPECT_FALSE(ExtendReply(head.data(), c.transaction, c.status, c.format)) << c.what;
    FrameView view;
    std::size_t needed = 0;
    ASSERT_EQ(DecodeFrame(head.data(), head.size(), &view, &needed), DecodeResult::kFrame);
    EXPECT_EQ(view.header.transaction, 7u);
    EXPECT_EQ(view.header.arg2, 3u);

    reply.flags = kFlagHasData;
    reply.dataLength = 1;
    // Transaction 8 with the same status and format would otherwise join, so the data alone makes
    // the difference.
    std::vector<std::uint8_t> withData = Frame(reply, "", "x");
    EXPECT_FALSE(ExtendReply(withData.data(), 8, 0x8000, 1));
    FrameHeader xact = reply;
    xact.kind = FrameKind::kXact;
    // Flags and length are reset so that the frame differs from a joinable reply only in its kind.
    xact.flags = 0;
    xact.dataLength = 0;
    std::vector<std::uint8_t> notReply = Frame(xact, "", "");
    EXPECT_FALSE(ExtendReply(notReply.data(), 8, 0x8000, 1));
}

TEST(DdemlFrame, RoundTripKeepsEveryField) {
    FrameHeader h;
    h.kind = FrameKind::kXact;
    // Neither defined flag bit (0x01, 0x04) is set in 0x5A, so the decoder has to hand on flags it
    // doesn't know, and has to find the data by dataLength rather than by kFlagHasData.
    h.flags = 0x5A;
    h.nameLength = 4;
    // Four different bytes, so that any swap of their order changes the value.
    h.transaction = 0x01020304;
    h.format = 0xC001;
    h.dataLength = 3;
    h.arg1 = 0x4090;
    h.arg2 = 0xFFFFFFFF;
    const auto bytes = Frame(h, "Item", "abc");
    FrameView view;
    std::size_t needed = 0;
    ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), &view, &needed), DecodeResult::kFrame);
    EXPECT_EQ(view.header.kind, FrameKind::kXact);
    EXPECT_EQ(view.header.flags, 0x5A);
    EXPECT_EQ(view.header.transaction, 0x01020304u);
    EXPECT_EQ(view.header.format, 0xC001u);
    EXPECT_EQ(view.header.arg1, 0x4090u);
    EXPECT_EQ(view.header.arg2, 0xFFFFFFFFu);
    EXPECT_EQ(view.name, "Item");
    // The view points into the frame and has no terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), 3), "abc");
    EXPECT_EQ(view.size, bytes.size());
}

TEST(DdemlFrame, WireFormIsLittleEndian) {
    FrameHeader h;
    h.kind = FrameKind::kReply;
    h.transaction = 0x11223344;
    std::uint8_t out[kHeaderSize];
    EncodeHeader(h, out);
    EXPECT_EQ(out[0], 4);
    // The id follows kind (1 byte), flags (1) and name length (2), so it fills bytes 4 to 7,
    // lowest byte first.
    EXPECT_EQ(out[4], 0x44);
    EXPECT_EQ(out[7], 0x11);
}

TEST(DdemlFrame, TruncatedFramesAskForTheirWholeSize) {
    FrameHeader h;
    h.kind = FrameKind::kXact;
    h.nameLength = 2;
    h.dataLength = 10;
    const auto bytes = Frame(h, "It", std::string(10, 'x'));
    // The whole frame is 24 + 2 + 10 = 36 bytes. Cuts at 0, 1 and 23 can only ask for the 24 of
    // the header; cuts at 24 and 35 know the lengths and ask for 36.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, kHeaderSize - 1, kHeaderSize, bytes.size() - 1}) {
        FrameView view;
        std::size_t needed = 0;
        EXPECT_EQ(DecodeFrame(bytes.data(), cut, &view, &needed), DecodeResult::kNeedMore) << "cut " << cut;
        EXPECT_EQ(needed, cut < kHeaderSize ? kHeaderSize : bytes.size()) << "cut " << cut;
    }
}

// The short frame of a transaction like the one before: 4 bytes of header, shorter than a full one,
// decoded by its own length whatever follows it.
TEST(DdemlFrame, AShortFrameIsDecodedByItsOwnLength) {
    std::uint8_t head[kShortHeaderSize];
    EncodeShortHeader(6, head);
    // The first 6 is the kind, the second the low byte of the data length.
    EXPECT_EQ(std::vector<std::uint8_t>(head, head + sizeof head), (std::vector<std::uint8_t>{6, 0, 6, 0}));
    std::vector<std::uint8_t> bytes(head, head + sizeof head);
    for (char c : std::string("Mess 1")) bytes.push_back(static_cast<std::uint8_t>(c));
    const std::size_t whole = bytes.size();
    bytes.push_back(6);  // the start of the next frame
    // Starts at 1 because the kind byte must be there to tell a short header from a full one; with
    // no bytes the decoder asks for kHeaderSize. Cuts 1 to 3 need 4 bytes, cuts 4 to 9 need all
    // 10.
    for (std::size_t cut = 1; cut < whole; ++cut) {
        FrameView view;
        std::size_t needed = 0;
        EXPECT_EQ(DecodeFrame(bytes.data(), cut, &view, &needed), DecodeResult::kNeedMore) << "cut " << cut;
        EXPECT_EQ(needed, cut < kShortHeaderSize ? kShortHeaderSize : whole) << "cut " << cut;
    }
    FrameView view;
    std::size_t needed = 0;
    ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), &view, &needed), DecodeResult::kFrame);
    EXPECT_EQ(view.header.kind, FrameKind::kXactNext);
    EXPECT_EQ(view.header.dataLength, 6u);
    // 10 of the 11 bytes: the reader consumes view.size, so counting the extra byte would lose the
    // start of the next frame.
    EXPECT_EQ(view.size, whole);
    EXPECT_TRUE(view.name.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), 6), "Mess 1");
    // No data: the header alone. A second byte other than zero is malformed.
    EncodeShortHeader(0, head);
    ASSERT_EQ(DecodeFrame(head, sizeof head, &view, &needed), DecodeResult::kFrame);
    EXPECT_EQ(view.size, kShortHeaderSize);
    head[1] = 1;
    EXPECT_EQ(DecodeFrame(head, sizeof head, &view, &needed), DecodeResult::kBad);
}

TEST(DdemlFrame, MalformedHeadersAreRefused) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::uint16_t nameLength;
        std::uint32_t dataLength;
    };
    const Case cases[] = {
        {"kind 0", 0, 0, 0},
        {"unknown kind", 99, 0, 0},
        {"name longer than 255", 3, 256, 0},
        {"data beyond the limit", 3, 0, kMaxFrameData + 1},
        {"the largest length", 3, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        FrameHeader h;
        h.nameLength = c.nameLength;
        h.dataLength = c.dataLength;
        std::uint8_t bytes[kHeaderSize];
        EncodeHeader(h, bytes);
        // The kind is patched in the encoded bytes, which allows values that FrameKind doesn't
        // have. Kind 3 is valid, so the later cases fail on their lengths alone.
        bytes[0] = c.kind;
        FrameView view;
        std::size_t needed = 0;
        // Only the header is passed, so a bad length must be refused at once and not answered with
        // kNeedMore, which would have the reader make room for it.
        EXPECT_EQ(DecodeFrame(bytes, sizeof bytes, &view, &needed), DecodeResult::kBad) << c.what;
    }
}

TEST(DdemlFrame, LargestNameAndDataLimitsAreAccepted) {
    FrameHeader h;
    h.kind = FrameKind::kXact;
    h.nameLength = static_cast<std::uint16_t>(kMaxFrameName);
    h.dataLength = kMaxFrameData;
    std::uint8_t bytes[kHeaderSize];
    EncodeHeader(h, bytes);
    FrameView view;
    std::size_t needed = 0;
    EXPECT_EQ(DecodeFrame(bytes, sizeof bytes, &view, &needed), DecodeResult::kNeedMore);
    // 24 + 255 + 268435456 = 268435735 bytes; asking for them from the header alone tests the
    // limit without allocating that much.
    EXPECT_EQ(needed, kHeaderSize + kMaxFrameName + kMaxFrameData);
}

TEST(DdemlByteQueue, AppendConsumeAndGrowKeepOrder) {
    ByteQueue q;
    std::string expected;
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 1 (round 0) to 4996 (round 135) and drop back to 33 in round 136, mixing
        // small and large appends.
        const std::string chunk(static_cast<std::size_t>(round * 37 % 5000 + 1),
                                static_cast<char>('a' + round % 26));
        q.Append(chunk.data(), chunk.size());
        expected += chunk;
        // Taking only a third keeps unread bytes behind a moved read position, so later appends
        // must preserve them when they shift or grow the buffer. In round 0 the third of 1 byte is
        // 0, which covers an empty Consume.
        const std::size_t take = expected.size() / 3;
        ASSERT_EQ(std::memcmp(q.Data(), expected.data(), take), 0);
        q.Consume(take);
        expected.erase(0, take);
        ASSERT_EQ(q.Size(), expected.size());
    }
    ASSERT_EQ(std::memcmp(q.Data(), expected.data(), expected.size()), 0);
}

TEST(DdemlByteQueue, ReserveAndCommitAndTrim) {
    ByteQueue q;
    std::uint8_t* room = q.Reserve(1 << 20);
    ASSERT_GE(q.Room(), std::size_t{1} << 20);
    // The bytes are written before Commit, which only moves the end; until then Size() doesn't
    // count them.
    std::memset(room, 7, 1 << 20);
    q.Commit(1 << 20);
    EXPECT_EQ(q.Size(), std::size_t{1} << 20);
    q.Consume(1 << 20);
    EXPECT_TRUE(q.Empty());
    // Trim frees the memory of an empty queue only, so everything has to be consumed first.
    q.Trim();
    EXPECT_EQ(q.Room(), 0u);  // the large buffer was given back
}

}  // namespace
}  // namespace ddeml
