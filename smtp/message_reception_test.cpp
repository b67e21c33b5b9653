// The reception of message data in-process, with the peer scripted behind the WinSock table: where
// the data ends (only CR LF "." CR LF, so <LF>.<LF> cannot smuggle a second message), the bounds of
// one message answered "552 Message too big" with the data read to its end and the session going on,
// and the message count past 32,767. Without a client the hand-over fails, so a message within its
// bounds is answered 451 here; the process tests show its 250.
#include "smtp/message_reception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "message/mess_data.h"
#include "mime/download_dir.h"
#include "mime/mime_object.h"
#include "net/socket_channel.h"
#include "net/winsock_dll.h"
#include "platform/test_dir.h"

namespace {

const char* const kTooBig = "552 Message too big";
const char* const kLineTooLong = "552 Message line too long";
const char* const kTryAgain = "451 Error sending message to client, try again later";
const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";

// The peer: its bytes come from Source (which fills up to size bytes and returns how many, 0 when
// the peer has closed), the server's bytes go to Sent.
std::function<std::size_t(char*, std::size_t)> Source;
std::string Sent;

int ScriptedRecv(SOCKET, char* buffer, int len, int) {
    return static_cast<int>(Source(buffer, static_cast<std::size_t>(len)));
}

int ScriptedSend(SOCKET, const char* buffer, int len, int) {
    Sent.append(buffer, static_cast<std::size_t>(len));
    return len;
}

// Bytes of a text, then the peer closes.
void Script(std::string bytes) {
    auto pos = std::make_shared<std::size_t>(0);
    auto text = std::make_shared<std::string>(std::move(bytes));
    Source = [pos, text](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, text->size() - *pos);
        std::memcpy(buffer, text->data() + *pos, n);
        *pos += n;
        return n;
    };
}

class Reception : public ::testing::Test {
  protected:
    void SetUp() override {
        buffer_.assign(kReceiveBufferSize, '\0');
        ReceiveBuffer = buffer_.data();
        BufferCount = 0;
        BufferPos = 0;
        CurrentSocket = 1;
        TWinSockDLL::recv = ScriptedRecv;
        TWinSockDLL::send = ScriptedSend;
        Sent.clear();
    }
    void TearDown() override {
        TWinSockDLL::ResetTable();
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
        CurrentSocket = INVALID_SOCKET;
        Source = nullptr;
    }

    // Reads the DATA command line as the command loop would, so the channel knows how it ended.
    void ReadDataCommand() {
        std::string line;
        ASSERT_TRUE(ReadLine(line));
        ASSERT_EQ(line, "DATA");
    }
    // The line the session would read next, or "(closed)".
    static std::string NextLine() {
        std::string line;
        return ReadLine(line) ? line : "(closed)";
    }
    // The replies the server sent, one per line.
    static std::vector<std::string> Replies() {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = Sent.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(Sent.substr(start, end - start));
        return lines;
    }

    platform::testing::TempDir dir_;
    std::vector<char> buffer_;
};

// Only a full stop between two CR LF line ends ends the data; every other full-stop line is data,
// dot-unstuffed like any line, and the commands behind it stay inside the message.
TEST_F(Reception, OnlyCrLfDotCrLfEndsTheData) {
    const struct {
        const char* name;
        std::string wire;  // from the DATA command on
        std::string body;
        std::string next;
    } cases[] = {
        {"crlf", "DATA\r\n\r\na\r\n.\r\nQUIT\r\n", "a\n", "QUIT"},
        {"lf dot lf", "DATA\r\n\r\na\n.\nMAIL FROM:<x@y>\r\n.\r\nQUIT\r\n", "a\n.\nMAIL FROM:<x@y>\n",
         "QUIT"},
        {"crlf dot lf", "DATA\r\n\r\na\r\n.\nRSET\r\n.\r\n", "a\n.\nRSET\n", "(closed)"},
        {"lf dot crlf", "DATA\r\n\r\na\n.\r\nb\r\n.\r\n", "a\n.\nb\n", "(closed)"},
        {"two in a row", "DATA\r\n\r\na\n.\r\n.\r\nQUIT\r\n", "a\n.\n", "QUIT"},
        {"stuffed", "DATA\r\n\r\n..\r\n...\r\n.\r\n", ".\n..\n", "(closed)"},
        // The DATA command's own line end counts for the first data line.
        {"data by lf", "DATA\n.\r\n\r\nz\r\n.\r\n", "z\n", "(closed)"},
        {"data by crlf", "DATA\r\n.\r\nQUIT\r\n", "", "QUIT"},
    };
    for (const auto& c : cases) {
        Script(c.wire);
        ReadDataCommand();
        TMessData record;
        TDataOutcome outcome = TDataOutcome::TooBig;
        ASSERT_TRUE(ReceiveMessageData(record, &outcome)) << c.name;
        EXPECT_EQ(outcome, TDataOutcome::Complete) << c.name;
        EXPECT_EQ(record.Body, c.body) << c.name;
        EXPECT_EQ(NextLine(), c.next) << c.name;
    }
}

// A MIME record keeps its text in the entity tree only: it is not copied into Body, which the
// record's stream leaves empty for a MIME message anyway.
TEST_F(Reception, AMimeRecordKeepsItsTextInTheTreeOnly) {
    Script("DATA\r\nMime-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\nworld\r\n.\r\n");
    ReadDataCommand();
    TMessData record;
    ASSERT_TRUE(ReceiveMessageData(record));
    ASSERT_NE(record.MimeRoot, nullptr);
    EXPECT_EQ(record.Body, "");
    EXPECT_EQ(record.MimeRoot->GetText(0, nullptr), "hello\nworld\n");
}

// A peer that goes without the end of the data gives no message.
TEST_F(Reception, APeerGoneBeforeTheEndGivesNoMessage) {
    Script("DATA\r\n\r\na\n.\n");
    ReadDataCommand();
    TMessData record;
    EXPECT_FALSE(ReceiveMessageData(record));
}

std::string Lines(std::size_t count, const std::string& line) {
    std::string text;
    text.reserve(count * (line.size() + 2));
    for (std::size_t i = 0; i < count; ++i) text += line + "\r\n";
    return text;
}

// Each bound: just within it the message passes the checks (and, with no client here, is answered
// 451); just beyond it the data is read to its end and answered 552, and the next command is read.
TEST_F(Reception, EachBoundIsAnsweredTooBig) {
    const std::string mebi(1024 * 1024 - 2, 'x');  // with CR LF one MiB on the wire
    const std::size_t bodyLines = MaxPlainBodySize / (mebi.size() + 1);
    const std::string foldLine(64 * 1024 - 1, 'f');
    const std::size_t folds = MaxHeaderSize / (foldLine.size() + 1) - 1;
    std::string fields;
    for (int i = 0; i < 65535; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string data;
        const char* reply;
    } cases[] = {
        {"plain body at its bound", "\r\n" + Lines(bodyLines, mebi), kTryAgain},
        {"plain body beyond", "\r\n" + Lines(bodyLines + 1, mebi) + "after\r\n", kTooBig},
        {"header at its bound", "S: a\r\n" + Lines(folds, "\t" + foldLine) + "\r\nbody\r\n", kTryAgain},
        {"header beyond", "S: a\r\n" + Lines(folds + 2, "\t" + foldLine) + "\r\nbody\r\n", kTooBig},
        {"65,535 fields", fields + "\r\nbody\r\n", kTryAgain},
        {"one field more", fields + "Subject: s\r\n\r\nbody\r\n", kTooBig},
        {"a line too long", "\r\n" + std::string(kMaxLineLength + 10, 'l') + "\r\nafter\r\n", kLineTooLong},
    };
    for (const auto& c : cases) {
        Sent.clear();
        Script("DATA\r\n" + c.data + ".\r\nQUIT\r\n");
        ReadDataCommand();
        const std::int64_t count = MessageCount;
        EXPECT_TRUE(ReceiveMessage()) << c.name;
        EXPECT_EQ(Replies(), (std::vector<std::string>{kStartData, c.reply})) << c.name;
        EXPECT_EQ(NextLine(), "QUIT") << c.name;
        // Only a message that arrived whole is counted.
        EXPECT_EQ(MessageCount, count + (c.reply == kTryAgain ? 1 : 0)) << c.name;
    }
}

// All data bytes of one message count, also those no entity keeps in memory (here an attachment
// whose folder is missing, so nothing of it is kept at all): past a GiB the message is too big.
TEST_F(Reception, TheWholeMessageIsBounded) {
    DownloadDir = "missing";
    const std::string header =
        "DATA\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string line = std::string(1024 * 1024 - 2, 'Q') + "\r\n";
    for (const std::size_t lines : {std::size_t{1023}, std::size_t{1025}}) {
        const std::string tail = "--b--\r\n.\r\nQUIT\r\n";
        auto sent = std::make_shared<std::size_t>(0);
        auto tailPos = std::make_shared<std::size_t>(0);
        Source = [&, sent, tailPos, lines](char* buffer, std::size_t size) -> std::size_t {
            if (*sent < header.size()) {
                const std::size_t n = std::min(size, header.size() - *sent);
                std::memcpy(buffer, header.data() + *sent, n);
                *sent += n;
                return n;
            }
            const std::size_t body = lines * line.size();
            const std::size_t inBody = *sent - header.size();
            if (inBody < body) {
                const std::size_t offset = inBody % line.size();
                const std::size_t n = std::min({size, line.size() - offset, body - inBody});
                std::memcpy(buffer, line.data() + offset, n);
                *sent += n;
                return n;
            }
            const std::size_t n = std::min(size, tail.size() - *tailPos);
            std::memcpy(buffer, tail.data() + *tailPos, n);
            *tailPos += n;
            return n;
        };
        Sent.clear();
        ReadDataCommand();
        EXPECT_TRUE(ReceiveMessage()) << lines;
        EXPECT_EQ(Replies(), (std::vector<std::string>{kStartData, lines > 1024 ? kTooBig : kTryAgain}))
            << lines;
        EXPECT_EQ(NextLine(), "QUIT");
    }
}

// The count of messages goes on past 32,767, so the progress text never shows a negative number.
TEST_F(Reception, TheMessageCountDoesNotWrap) {
    MessageCount = 32766;
    for (const std::int64_t expected : {32767, 32768, 32769}) {
        Script("DATA\r\n\r\nx\r\n.\r\n");
        ReadDataCommand();
        TMessData record;
        ASSERT_TRUE(ReceiveMessageData(record));
        EXPECT_EQ(MessageCount, expected);
    }
    EXPECT_EQ(MessageProgressText(MessageCount + 1, 7), "Mess 32770 (7 Bytes)");
}

}  // namespace
