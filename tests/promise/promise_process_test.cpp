// The promise of "250 Ok, Message Processed" as processes: the test's raw peer sends messages the
// server cannot keep whole. Each gets its reply (451 when the spool folder is full or a FIFO lies at
// the hand-over path; 552 for each bound of a message), the client's Maildir gets nothing of it, and
// the session goes on: the next message gets 250. A FIFO at an attachment's name is a name in use. A
// full stop that only a reader by any line end takes for the end of the data is refused and closes
// the connection; a peer of bare line feeds only ends its data with "." LF.
#include <sys/stat.h>

#include <string>

#include "tests/promise/promise_fixture.h"

namespace {

using namespace promise;

// A spool folder that cannot take the hand-over file of a large record.
TEST_F(Promise, ASpoolFolderThatCannotTakeTheRecordIsAnsweredTransiently) {
    SKIP_UNLESS_SCRATCH_MOUNTS();
    ASSERT_TRUE(MountSmallTmpfs(spool_, 64 * 1024));
    Mounted(spool_);
    StartService();
    EXPECT_EQ(SendData("Subject: large\r\n\r\n" + Repeat(2000, std::string(100, 'l'))), kTryAgain);
    ExpectTheSessionGoesOn(true);
    // The client's output is complete once it has ended.
    const std::string out = ReadFile(clientOut_);
    EXPECT_TRUE(Contains(out, "Warn: Error writing spool file for message <large> Out of disk space ?"))
        << out;
    EXPECT_TRUE(Contains(out, "Summary: 1 message stored, 1 refused, ")) << out;
}

// A FIFO at the hand-over path: the server refuses it at once instead of waiting for a reader (the
// peer's reply wait is bounded, so a server that blocks fails the test).
TEST_F(Promise, AFifoAtTheHandOverPathDoesNotBlock) {
    ASSERT_EQ(::mkfifo((spool_ + "/~dvprecv.dat").c_str(), 0600), 0);
    StartService();
    EXPECT_EQ(SendData("Subject: fifo\r\n\r\n" + Repeat(400, std::string(100, 'f')), 20000), kTryAgain);
    ExpectTheSessionGoesOn(true);
    const std::string out = ReadFile(clientOut_);
    EXPECT_TRUE(Contains(out, "Warn: Error creating spool file for message <fifo> Write Protected Drive ?"))
        << out;
}

// A spool folder removed while the client serves: the large record that cannot be handed over is
// refused for now and counted as refused, the client makes the folder again, and the next large
// message is stored.
TEST_F(Promise, ASpoolFolderRemovedWhileServingIsMadeAgain) {
    StartService();
    fs::remove_all(spool_);
    const std::string large = Repeat(40, std::string(1022, 'x'));
    EXPECT_EQ(SendData("Subject: gone\r\n\r\n" + large), kTryAgain);
    EXPECT_EQ(SendData("Subject: again\r\n\r\n" + large), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(WaitExit(client_), 3) << ReadFile(clientOut_);
    const std::string out = ReadFile(clientOut_);
    EXPECT_TRUE(Contains(out, "Warn: Error creating spool file for message <gone>")) << out;
    EXPECT_TRUE(Contains(out, "Summary: 1 message stored, 1 refused, ")) << out;
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << out;
    EXPECT_TRUE(Contains(ReadFile(stored[0]), "Subject: again"));
    struct stat folder {};
    ASSERT_EQ(::stat(spool_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A FIFO at an attachment's name: the server takes it for a name in use instead of waiting for a
// reader, saves the attachment under the next free name, and the message arrives whole.
TEST_F(Promise, AFifoAtTheAttachmentsNameDoesNotBlock) {
    ASSERT_EQ(::mkfifo((downloads_ + "/a.txt").c_str(), 0600), 0);
    StartService();
    const std::string data =
        "Subject: fifo name\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n"
        "--sep\r\nContent-Type: application/octet-stream; name=\"a.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nYXR0YWNoZWQgYnl0ZXM=\r\n--sep--\r\n";
    EXPECT_EQ(SendData(data, 20000), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(WaitExit(client_), 0) << ReadFile(clientOut_);
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << ReadFile(clientOut_);
    EXPECT_TRUE(Contains(ReadFile(stored[0]), "YXR0YWNoZWQgYnl0ZXM=")) << ReadFile(stored[0]);
    struct stat fifo {};
    ASSERT_EQ(::lstat((downloads_ + "/a.txt").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}

// Every bound of one message: the data is read to its end, the reply is 552, nothing is stored.
TEST_F(Promise, EachBoundIsAnsweredTooBig) {
    std::string fields;
    for (int i = 0; i < 65536; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"plain body", "Subject: body\r\n\r\n" + Repeat(17 * 1024, std::string(1022, 'b'))},
        {"header", "Subject: header\r\n" + Repeat(65, "\t" + std::string(64 * 1024, 'h')) + "\r\nbody\r\n"},
        {"fields", fields + "\r\nbody\r\n"},
    };
    StartService();
    for (const auto& c : cases) EXPECT_EQ(SendData(c.data), kTooBig) << c.name;
    ExpectTheSessionGoesOn(true);
    // Each refused message was counted and told to the client, which counts it as refused.
    const std::string out = ReadFile(clientOut_);
    for (const char* n : {"1", "2", "3"})
        EXPECT_TRUE(Contains(out, "Progress: Mess " + std::string(n) + " Refused (too big)\n")) << out;
    EXPECT_TRUE(Contains(out, "Progress: Mess 4 (13 Bytes)\n")) << out;
    EXPECT_TRUE(Contains(out, "Summary: 1 message stored, 3 refused, ")) << out;
}

// All data of one message counts, also what is kept nowhere in memory (an attachment whose folder
// is missing, so nothing of it is kept at all).
TEST_F(Promise, AMessageOfMoreThanAGibibyteIsAnsweredTooBig) {
    StartService();
    // The client makes a missing folder at its start: this one goes once the service runs.
    fs::remove_all(downloads_);
    EXPECT_EQ(peer_.Command("MAIL FROM:<a@promise.example>"), "250 Ok, Please Specify recipent");
    EXPECT_EQ(peer_.Command("RCPT TO:<b@promise.example>"), "250 Ok, Expecting Data soon ...");
    EXPECT_EQ(peer_.Command("DATA"), kStartData);
    peer_.Send(
        "Subject: huge\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n"
        "--sep\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n");
    const std::string block = Repeat(16, std::string(64 * 1024 - 2, 'Q'));  // one MiB
    for (int i = 0; i < 1025; ++i) ASSERT_TRUE(peer_.Send(block));
    peer_.Send("--sep--\r\n.\r\n");
    EXPECT_EQ(peer_.Reply(), kTooBig);
    ExpectTheSessionGoesOn(true);
}

// A full stop that only a reader by any line end takes for the end (<LF>.<LF> amid CR LF lines,
// <CR><LF>.<CR><CR><LF>) is refused at once with a permanent reply, and the connection closes: the
// commands behind it are neither a second message nor part of the first.
TEST_F(Promise, AnAmbiguousEndOfDataIsRefusedAndClosesTheConnection) {
    StartService();
    const std::string data =
        "Subject: smuggle\r\n\r\nfirst\r\n.\r\r\nMAIL FROM:<evil@promise.example>\r\nRCPT "
        "TO:<b@promise.example>\r\nDATA\r\nSubject: evil\r\n\r\nsecond\r\n";
    EXPECT_EQ(SendData(data), kExpectedDataEnd);
    EXPECT_EQ(peer_.Reply(), SmtpPeer::kClosed);
    EXPECT_EQ(WaitExit(client_), kRefusedStatus) << ReadFile(clientOut_);
    EXPECT_TRUE(FilesIn(maildir_ + "/new").empty()) << ReadFile(clientOut_);
    const std::string out = ReadFile(clientOut_);
    EXPECT_TRUE(Contains(out, "Progress: Mess 1 Refused (end of data not <CRLF>.<CRLF>)\n")) << out;
}

// A peer that ends every line with a bare LF, from its DATA line on, ends its data with "." LF and
// gets its reply at once (not the idle time-out's 421); its next commands are served.
TEST_F(Promise, APeerOfBareLineFeedsOnlyEndsItsData) {
    StartService();
    peer_.Send("MAIL FROM:<a@promise.example>\nRCPT TO:<b@promise.example>\n");
    EXPECT_EQ(peer_.Reply(), "250 Ok, Please Specify recipent");
    EXPECT_EQ(peer_.Reply(), "250 Ok, Expecting Data soon ...");
    peer_.Send("DATA\n");
    EXPECT_EQ(peer_.Reply(), kStartData);
    peer_.Send("Subject: bare\n\nfirst\n..\nlast\n.\n");
    EXPECT_EQ(peer_.Reply(5000), kProcessed);
    peer_.Send("QUIT\n");
    EXPECT_EQ(peer_.Reply(), kClosing);
    EXPECT_EQ(WaitExit(client_), 0) << ReadFile(clientOut_);
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << ReadFile(clientOut_);
    const std::string text = ReadFile(stored[0]);
    EXPECT_TRUE(InOrder(text, {"Subject: bare", "first\n.\nlast\n"})) << text;
}

}  // namespace
