#include "net/socket_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/winsock_dll.h"

namespace {

// Puts bytes into a receive buffer of the channel's size as one receive would.
class ExtractLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        buffer_.assign(kReceiveBufferSize, '\0');
        ReceiveBuffer = buffer_.data();
        BufferCount = 0;
        BufferPos = 0;
    }
    void TearDown() override {
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
    }
    void Receive(const std::string& bytes) {
        ASSERT_LE(bytes.size(), static_cast<std::size_t>(kReceiveBlock));
        std::memcpy(buffer_.data(), bytes.data(), bytes.size());
        BufferCount = static_cast<std::int16_t>(bytes.size());
        BufferPos = 0;
    }
    // Every complete line the bytes give, with what is left as the partial line.
    std::vector<std::string> Lines(const std::string& bytes, std::string& partial) {
        Receive(bytes);
        std::vector<std::string> lines;
        std::string line;
        while (ExtractLine(line)) {
            lines.push_back(line);
            line.clear();
        }
        partial = line;
        return lines;
    }

    std::vector<char> buffer_;
};

struct LineCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string partial;
};

TEST_F(ExtractLineTest, CasesOfOneReceive) {
    const LineCase cases[] = {
        {"crlf", "HELO host\r\n", {"HELO host"}, ""},
        {"bare line feed", "HELO host\n", {"HELO host"}, ""},
        {"two carriage returns", "QUIT\r\r\n", {"QUIT"}, ""},
        {"carriage return inside", "a\rb\r\n", {"a\rb"}, ""},
        {"two commands in one packet", "HELO h\r\nMAIL FROM:<a@b>\r\n", {"HELO h", "MAIL FROM:<a@b>"}, ""},
        {"empty lines", "\r\n\n", {"", ""}, ""},
        {"no line feed", "HELO h", {}, "HELO h"},
        {"line then partial", "RSET\r\nQU", {"RSET"}, "QU"},
        {"zero byte kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, ""},
        {"only carriage returns", "\r\r\n", {""}, ""},
    };
    for (const LineCase& c : cases) {
        std::string partial;
        EXPECT_EQ(Lines(c.bytes, partial), c.lines) << c.name;
        EXPECT_EQ(partial, c.partial) << c.name;
        EXPECT_EQ(BufferCount, 0) << c.name;
        EXPECT_EQ(BufferPos, 0) << c.name;
        EXPECT_FALSE(LineTooLong()) << c.name;
    }
}

TEST_F(ExtractLineTest, BytesAfterTheLineFeedWaitForTheNextCall) {
    Receive("HELO h\r\nMAIL");
    std::string line;
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "HELO h");
    EXPECT_EQ(BufferPos, 8);
    EXPECT_EQ(BufferCount, 12);
}

TEST_F(ExtractLineTest, ALineSplitOverReceivesIsJoined) {
    std::string line;
    Receive("MAIL FR");
    EXPECT_FALSE(ExtractLine(line));
    Receive("OM:<a@b>\r");
    EXPECT_FALSE(ExtractLine(line));
    Receive("\nRSET\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "MAIL FROM:<a@b>");
}

// The end of message data needs CR LF on both sides of its full stop, so the channel tells how each
// line ended, also when the carriage return and the line feed come in different receives.
TEST_F(ExtractLineTest, TellsWhetherALineEndedInCrLf) {
    const struct {
        std::vector<std::string> receives;
        bool crlf;
    } cases[] = {
        {{".\r\n"}, true},     {{".\n"}, false},     {{"\r\n"}, true},   {{"\n"}, false},
        {{".\r", "\n"}, true}, {{".", "\n"}, false}, {{"\r\r\n"}, true}, {{"a\rb\n"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        bool complete = false;
        for (const std::string& bytes : c.receives) {
            Receive(bytes);
            complete = ExtractLine(line);
        }
        ASSERT_TRUE(complete);
        EXPECT_EQ(LineEndedWithCrLf(), c.crlf) << testing::PrintToString(c.receives);
    }
}

TEST_F(ExtractLineTest, ALineLongerThanOneReceiveIsAssembled) {
    std::string line;
    std::string block(kReceiveBlock, 'x');
    Receive(block);
    EXPECT_FALSE(ExtractLine(line));
    Receive(block);
    EXPECT_FALSE(ExtractLine(line));
    Receive("yz\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, block + block + "yz");
    EXPECT_FALSE(LineTooLong());
}

TEST_F(ExtractLineTest, NoBufferOrNoBytesGivesNoLine) {
    std::string line = "kept";
    EXPECT_FALSE(ExtractLine(line));
    EXPECT_EQ(line, "kept");
    ReceiveBuffer = nullptr;
    BufferCount = 3;
    EXPECT_FALSE(ExtractLine(line));
    EXPECT_EQ(line, "kept");
}

// A peer that never sends a line feed: the line stops growing at the limit, the rest is dropped up
// to the line feed, and the next line is whole again.
TEST_F(ExtractLineTest, ALineOverTheLimitIsCutAndTheNextOneIsWhole) {
    std::string line;
    std::string block(kReceiveBlock, 'x');
    std::size_t received = 0;
    while (received <= kMaxLineLength + 2 * kReceiveBlock) {
        Receive(block);
        ASSERT_FALSE(ExtractLine(line));
        ASSERT_LE(line.size(), kMaxLineLength);
        received += block.size();
    }
    EXPECT_TRUE(LineTooLong());
    Receive("tail\r\nRSET\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line.size(), kMaxLineLength);
    EXPECT_TRUE(LineTooLong());

    line.clear();
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "RSET");
    EXPECT_FALSE(LineTooLong());
}

TEST_F(ExtractLineTest, ALineOfExactlyTheLimitIsNotCut) {
    std::string line;
    std::size_t left = kMaxLineLength;
    while (left > 0) {
        std::size_t n = std::min<std::size_t>(left, kReceiveBlock);
        Receive(std::string(n, 'y'));
        ASSERT_FALSE(ExtractLine(line));
        left -= n;
    }
    Receive("\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line.size(), kMaxLineLength);
    EXPECT_FALSE(LineTooLong());
}

}  // namespace
