// The reception of message data in-process, with the peer scripted behind the WinSock table: where
// the data ends (CR LF "." CR LF, or "." LF for a peer of bare LF only; any other full stop that a
// reader by any line end would take for the end is refused and the session ends, so nothing can be
// smuggled behind it), the bounds of one message (the entity tree's included) answered "552 Message
// too big" with the data read to its end and the session going on, the status line of a refused
// message, and the message count past 32,767. Without a client the hand-over fails, so a message
// within its bounds is answered 451 here; the process tests show its 250.
#include "smtp/message_reception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mime/download_dir.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"
#include "net/socket_channel.h"
#include "net/winsock_dll.h"
#include "platform/test_dir.h"
#include "record/mess_data.h"
#include "state/service_state.h"
#include "state/task_state.h"

namespace {

const char* const kTooBig = "552 Message too big";
const char* const kLineTooLong = "552 Message line too long";
const char* const kTryAgain = "451 Error sending message to client, try again later";
const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";
const char* const kExpectedDataEnd = "554 Expected <CRLF>.<CRLF>, closing Transmission channel";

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

// Bytes of a text, then the peer closes; a new connection, with nothing left of the last one.
void Script(std::string bytes) {
    BufferCount = 0;
    BufferPos = 0;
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
        // Status lines reach the log only.
        SocketLogging = false;
        LogFile.close();
        LogFile.clear();
        LogFile.open(dir_.path() + "/smtprv.log", std::ios::binary | std::ios::trunc);
    }
    void TearDown() override {
        TWinSockDLL::ResetTable();
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
        CurrentSocket = INVALID_SOCKET;
        Source = nullptr;
        LogFile.close();
    }
    // The status lines logged so far, without their "-- " and CR LF.
    std::vector<std::string> StatusLines() {
        LogFile.flush();
        std::ifstream in(dir_.path() + "/smtprv.log", std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("-- ", 0) == 0) lines.push_back(line.substr(3));
        }
        return lines;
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

// Where the data ends: "." CR LF after a CR LF; "." LF when every line since DATA ended in a bare LF.
// Any other full stop that a reader by any line end would take for the end is ambiguous: the message
// is not taken, and nothing behind the full stop is read as data (the session then ends). Full stops
// that no reader takes for the end (stuffed, with text after them) are data.
TEST_F(Reception, WhereTheDataEnds) {
    const auto complete = TDataOutcome::Complete;
    const auto ambiguous = TDataOutcome::BadDataEnd;
    const struct {
        const char* name;
        std::string wire;  // from the DATA command on
        TDataOutcome outcome;
        std::string body;  // of a complete message
        std::string next;  // the line read after the data
    } cases[] = {
        {"crlf", "DATA\r\n\r\na\r\n.\r\nQUIT\r\n", complete, "a\n", "QUIT"},
        {"data by crlf", "DATA\r\n.\r\nQUIT\r\n", complete, "", "QUIT"},
        {"stuffed", "DATA\r\n\r\n..\r\n...\r\n. \r\n.\r\n", complete, ".\n..\n \n", "(closed)"},
        {"bare lf lines amid crlf, no full stop", "DATA\r\n\r\na\nb\n\r\n.\r\nQUIT\r\n", complete, "a\nb\n\n",
         "QUIT"},
        // A peer of bare line feeds only ends its data with "." LF, stuffing as any peer.
        {"bare lf only", "DATA\n\na\n..\n.\nQUIT\n", complete, "a\n.\n", "QUIT"},
        {"bare lf only, at once", "DATA\n.\nQUIT\n", complete, "", "QUIT"},
        // Everything else that an end by any line end would have ended.
        {"cr cr lf", "DATA\r\n\r\nouter\r\n.\r\r\nMAIL FROM:<evil>\r\n.\r\n", ambiguous, "",
         "MAIL FROM:<evil>"},
        {"cr cr lf first", "DATA\r\n.\r\r\nRSET\r\n.\r\n", ambiguous, "", "RSET"},
        {"lf dot lf", "DATA\r\n\r\na\n.\nMAIL FROM:<x@y>\r\n.\r\nQUIT\r\n", ambiguous, "", "MAIL FROM:<x@y>"},
        {"crlf dot lf", "DATA\r\n\r\na\r\n.\nRSET\r\n.\r\n", ambiguous, "", "RSET"},
        {"lf dot crlf", "DATA\r\n\r\na\n.\r\nb\r\n.\r\n", ambiguous, "", "b"},
        {"data by lf, dot crlf", "DATA\n.\r\n\r\nz\r\n.\r\n", ambiguous, "", ""},
        {"bare lf, then crlf, then dot lf", "DATA\n\na\r\n.\nQUIT\n", ambiguous, "", "QUIT"},
        {"bare lf only, dot cr cr lf", "DATA\n\na\n.\r\r\nQUIT\n", ambiguous, "", "QUIT"},
    };
    for (const auto& c : cases) {
        Script(c.wire);
        ReadDataCommand();
        TMessData record;
        TDataOutcome outcome = TDataOutcome::TooBig;
        const std::int64_t count = MessageCount;
        ASSERT_TRUE(ReceiveMessageData(record, &outcome)) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (c.outcome == complete) {
            EXPECT_EQ(record.Body, c.body) << c.name;
        }
        EXPECT_EQ(NextLine(), c.next) << c.name;
        EXPECT_EQ(MessageCount, count + 1) << c.name;
    }
}

// The smuggling attempt as the session sees it: the message is refused with a permanent reply that
// says the connection closes, it is reported, and the session reads nothing more.
TEST_F(Reception, AnAmbiguousEndIsRefusedAndEndsTheSession) {
    for (const std::string& end : {std::string("\r\n.\r\r\n"), std::string("\n.\n")}) {
        Sent.clear();
        Script("DATA\r\nSubject: outer\r\n\r\nouter" + end + "MAIL FROM:<evil@x>\r\nRCPT TO:<v@y>\r\n");
        ReadDataCommand();
        EXPECT_FALSE(ReceiveMessage());
        EXPECT_EQ(Replies(), (std::vector<std::string>{kStartData, kExpectedDataEnd}));
        EXPECT_EQ(StatusLines().back(),
                  "Mess " + std::to_string(MessageCount) + " Refused (end of data not <CRLF>.<CRLF>)");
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
    Script("DATA\r\n\r\na\r\n.\r");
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
    // The entity tree's bounds: parts of a multipart, fields and unfolded lines of a part header.
    const std::string multipart = "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    const auto emptyParts = [](std::size_t count) {
        std::string parts;
        parts.reserve(count * 8);
        for (std::size_t i = 0; i < count; ++i) parts += "--b\r\n\r\n";
        return parts;
    };
    const std::string partFold(1000, 'p');
    const std::size_t partFolds = 65536 / (partFold.size() + 1);  // unfolded, just within 64 KiB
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
        {"65,535 parts", multipart + emptyParts(65534) + "--b\r\n\r\ntext\r\n--b--\r\n", kTryAgain},
        {"one part more", multipart + emptyParts(65535) + "--b\r\n\r\ntext\r\n--b--\r\n", kTooBig},
        {"a part header of 65,535 fields", multipart + "--b\r\n" + fields + "\r\ntext\r\n--b--\r\n",
         kTryAgain},
        {"a part header field more",
         multipart + "--b\r\n" + fields + "Content-Type: text/html\r\n\r\ntext\r\n--b--\r\n", kTooBig},
        {"a part header line at its bound",
         multipart + "--b\r\nX-Long: a\r\n" + Lines(partFolds - 1, " " + partFold) + "\r\ntext\r\n--b--\r\n",
         kTryAgain},
        {"a part header line beyond",
         multipart + "--b\r\nX-Long: a\r\n" + Lines(partFolds + 1, " " + partFold) +
             "Content-Type: text/html\r\n\r\ntext\r\n--b--\r\n",
         kTooBig},
    };
    for (const auto& c : cases) {
        Sent.clear();
        Script("DATA\r\n" + c.data + ".\r\nQUIT\r\n");
        ReadDataCommand();
        const std::int64_t count = MessageCount;
        EXPECT_TRUE(ReceiveMessage()) << c.name;
        EXPECT_EQ(Replies(), (std::vector<std::string>{kStartData, c.reply})) << c.name;
        EXPECT_EQ(NextLine(), "QUIT") << c.name;
        // Every message is counted; a refused one is reported with its number and reason.
        EXPECT_EQ(MessageCount, count + 1) << c.name;
        const std::vector<std::string> status = StatusLines();
        const std::string reason = c.reply == kTooBig ? "too big" : "line too long";
        if (c.reply != kTryAgain) {
            ASSERT_FALSE(status.empty()) << c.name;
            EXPECT_EQ(status.back(), "Mess " + std::to_string(count + 1) + " Refused (" + reason + ")")
                << c.name;
        }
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

// The attachments of every message get the lowest free names, also when the files of an earlier
// message went away since (the client removes them once it stored the message).
TEST_F(Reception, EachMessageGetsTheLowestFreeNames) {
    DownloadDir = dir_.path();
    std::string data = "DATA\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int part = 0; part < 3; ++part)
        data += "--b\r\nContent-Type: application/octet-stream; name=\"a.txt\"\r\n\r\nYWJj\r\n";
    data += "--b--\r\n.\r\n";
    const std::vector<std::string> expected = {"a.txt", "a00000.txt", "a00001.txt"};
    for (int message = 0; message < 3; ++message) {
        Script(data);
        ReadDataCommand();
        std::vector<std::string> names;
        {
            TMessData record;
            ASSERT_TRUE(ReceiveMessageData(record));
            ASSERT_NE(record.MimeRoot, nullptr);
            for (const auto& child : static_cast<TMimeMultipartObject&>(*record.MimeRoot).Children) {
                const std::string path = child->GetParam("x-fullname");
                names.push_back(path.substr(path.find_last_of("\\/") + 1));
            }
        }
        EXPECT_EQ(names, expected) << "message " << message;
        // The client took the message and removed its files.
        for (const std::string& name : names) std::filesystem::remove(dir_.path() + "/" + name);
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
    std::string progress;
    WriteMessageProgressText(progress, MessageCount + 1, 7);
    EXPECT_EQ(progress, "Mess 32770 (7 Bytes)");
}

}  // namespace
