// The message road as processes: dvrecv starts the server on the test's own loopback address, real SMTP
// clients (python3 smtplib, swaks, curl) and the test's raw peer send messages, and the messages must
// arrive in dvrecv's Maildir with their header fields, bodies and attachments; records above 30,000
// bytes pass through the hand-over file. Also the 4xx reply when the client cannot store a message and
// the 5xx reply to an overlong data line, after both of which the session goes on.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/process_fixture.h"
#include "tests/smtp/smtp_peer.h"

namespace fs = std::filesystem;

namespace {

const char* const kClosing = "221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel";
const char* const kProcessed = "250 Ok, Message Processed";
const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";

// The DOS form of an absolute path on drive C: (the root), as the mail client names its directories;
// the server joins names to them with a backslash.
std::string DosForm(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "C:" + path;
}

// The text with its line ends as LF: the client may store either form.
std::string WithLfEnds(std::string text) {
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
    return text;
}

// The body of a stored message: what follows the empty line after the header lines (the client may
// put lines of its own in front, such as Return-Path).
std::string BodyOf(const std::string& text) {
    if (text.rfind("\n", 0) == 0) return text.substr(1);
    const std::string::size_type end = text.find("\n\n");
    return end == std::string::npos ? std::string() : text.substr(end + 2);
}

std::vector<std::string> NewMessages(const std::string& maildir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(maildir + "/new", ec))
        files.push_back(entry.path().string());
    return files;
}

class Road : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        clientOut_ = root_ + "/client.out";
        maildir_ = root_ + "/Maildir";
        downloads_ = root_ + "/DL";
        spool_ = root_ + "/spool";
        fs::create_directories(downloads_);
        fs::create_directories(spool_);
    }

    pid_t StartService(const std::string& maildir) { return StartService(maildir, spool_); }
    pid_t StartService(const std::string& maildir, const std::string& spool) {
        pid_t client = StartClient({"--winsock-dir", SMTPRV_BIN_DIR, "--download-dir", DosForm(downloads_),
                                    "--spool-dir", DosForm(spool), "--maildir", maildir},
                                   clientOut_);
        EXPECT_TRUE(WaitForText(clientOut_, "Progress: Waiting ..\n")) << ClientOut() << Log();
        return client;
    }

    int Run(const std::vector<std::string>& argv, const std::string& outFile) {
        return WaitExit(Spawn(argv, root_, outFile), 60000);
    }

    // Connects the raw peer and says HELO.
    void Helo() {
        ASSERT_TRUE(peer_.Connect(mailHost_, 25));
        ASSERT_EQ(peer_.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready");
        ASSERT_EQ(peer_.Command("HELO peer.example"), "250 " + mailHost_);
    }

    // Sends one message through the raw peer: data is the lines before the terminating one.
    std::string SendData(const std::string& data) {
        EXPECT_EQ(peer_.Command("MAIL FROM:<a@road.example>"), "250 Ok, Please Specify recipent");
        EXPECT_EQ(peer_.Command("RCPT TO:<b@road.example>"), "250 Ok, Expecting Data soon ...");
        EXPECT_EQ(peer_.Command("DATA"), kStartData);
        peer_.Send(data + ".\r\n");
        return peer_.Reply();
    }
    // The same with a Subject line and an empty line in front of the body.
    std::string SendMessage(const std::string& subject, const std::string& bodyLines) {
        return SendData("Subject: " + subject + "\r\n\r\n" + bodyLines);
    }

    // The messages in new/, in the order in which dvrecv stored them (by the counter of their names).
    std::vector<std::string> StoredInOrder() {
        std::vector<std::string> files = NewMessages(maildir_);
        // The client's delivery counter: the digits that end the unique part of the name, after "_"
        // or "Q".
        auto counter = [](const std::string& path) {
            const std::string name = fs::path(path).filename().string();
            const std::size_t dot = name.find('.');
            const std::string unique = name.substr(dot + 1, name.find('.', dot + 1) - dot - 1);
            const std::size_t mark = unique.find_last_of("_Q");
            return mark == std::string::npos ? 0ul : std::stoul("0" + unique.substr(mark + 1));
        };
        std::sort(files.begin(), files.end(),
                  [&](const std::string& a, const std::string& b) { return counter(a) < counter(b); });
        std::vector<std::string> texts;
        for (const std::string& file : files) texts.push_back(WithLfEnds(ReadFile(file)));
        return texts;
    }

    // The client ended with success, or (refused true) with success or the status that tells of a
    // message it refused.
    void ExpectEnded(pid_t client, bool refused = false) {
        const int status = WaitExit(client);
        EXPECT_TRUE(status == 0 || (refused && status == kRefusedStatus)) << status << ClientOut() << Log();
        EXPECT_TRUE(WaitNoChildren()) << Log();
    }
    static constexpr int kRefusedStatus = 3;

    int Check(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/env", "python3", ROAD_TEST_SOURCE_DIR "/road_messages.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, root_ + "/check.out");
    }

    std::string ClientOut() { return ReadFile(clientOut_); }
    std::string Log() { return ReadFile(logPath_); }
    std::string CheckOut() { return ReadFile(root_ + "/check.out"); }

    std::string clientOut_, maildir_, downloads_, spool_;
    SmtpPeer peer_;
};

TEST_F(Road, SmtplibMessagesArriveInTheMaildir) {
    pid_t client = StartService(maildir_);
    EXPECT_EQ(Run({"/usr/bin/env", "python3", ROAD_TEST_SOURCE_DIR "/road_messages.py", "send", mailHost_},
                  root_ + "/send.out"),
              0)
        << ReadFile(root_ + "/send.out") << Log();
    ExpectEnded(client);
    EXPECT_EQ(Check({"check", maildir_, downloads_}), 0) << CheckOut() << ClientOut();

    const std::string out = ClientOut();
    // "From: Sender <sender@road.example>" is the first line of the first message: 34 bytes.
    EXPECT_TRUE(Contains(out, "Progress: Mess 1 (34 Bytes)\n")) << out;
    EXPECT_TRUE(Contains(out, "Progress: Mess 4 (")) << out;
    EXPECT_EQ(NewMessages(maildir_).size(), 4u);
    EXPECT_TRUE(fs::is_empty(maildir_ + "/tmp"));
    EXPECT_TRUE(fs::is_directory(maildir_ + "/cur"));
    // The large record's stream was more than a poke carries: it went through the hand-over file.
    std::size_t largest = 0;
    for (const std::string& line : Lines(out))
        if (line.rfind("RecvMessage: ", 0) == 0)
            largest = std::max<std::size_t>(largest, std::stoul(line.substr(13)));
    EXPECT_GT(largest, 30000u) << out;
    EXPECT_TRUE(Contains(out, " bytes -> " + maildir_ + "/new/")) << out;
}

TEST_F(Road, SwaksMessage) {
    pid_t client = StartService(maildir_);
    EXPECT_EQ(Run({"/usr/bin/env", "swaks", "--server", mailHost_ + ":25", "--helo", "swaks.example",
                   "--from", "sender@swaks.example", "--to", "rcpt@swaks.example", "--header",
                   "Subject: from swaks", "--body", "swaks body", "--timeout", "30"},
                  root_ + "/swaks.out"),
              0)
        << ReadFile(root_ + "/swaks.out");
    EXPECT_TRUE(Contains(ReadFile(root_ + "/swaks.out"), kProcessed)) << ReadFile(root_ + "/swaks.out");
    ExpectEnded(client);
    EXPECT_EQ(Check({"one", maildir_, "from swaks"}), 0) << CheckOut();
}

TEST_F(Road, CurlMessage) {
    const std::string mail = root_ + "/curl.eml";
    std::ofstream(mail, std::ios::binary) << "From: sender@curl.example\r\nTo: rcpt@curl.example\r\n"
                                             "Subject: from curl\r\n\r\ncurl body\r\n";
    pid_t client = StartService(maildir_);
    EXPECT_EQ(
        Run({"/usr/bin/env", "curl", "-sS", "--max-time", "60", "smtp://" + mailHost_ + ":25/curl.example",
             "--mail-from", "sender@curl.example", "--mail-rcpt", "rcpt@curl.example", "--upload-file", mail},
            root_ + "/curl.out"),
        0)
        << ReadFile(root_ + "/curl.out");
    ExpectEnded(client);
    EXPECT_EQ(Check({"one", maildir_, "from curl"}), 0) << CheckOut();
}

TEST_F(Road, AMessageTheClientCannotStoreIsAnsweredTransiently) {
    // A regular file where the Maildir was once the client serves: the client refuses the poke.
    pid_t client = StartService(maildir_);
    fs::remove_all(maildir_);
    std::ofstream(maildir_) << "file";
    Helo();
    EXPECT_EQ(SendMessage("refused", "body\r\n"), "451 Error sending message to client, try again later");
    EXPECT_EQ(peer_.Command("RSET"), "250 Ok, start again");
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectEnded(client, true);
    EXPECT_TRUE(Contains(ClientOut(), "Error: Error sending message to client (refused)\n")) << ClientOut();
    EXPECT_TRUE(Contains(Log(), "-- Error sending message to client (refused)\r\n")) << Log();
}

TEST_F(Road, AnOverlongDataLineIsReadPastAndRefused) {
    pid_t client = StartService(maildir_);
    Helo();
    const std::string longLine(1024 * 1024 + 4096, 'x');
    EXPECT_EQ(SendMessage("too long", "short\r\n" + longLine + "\r\nafter\r\n"), "552 Message line too long");
    // Dot-unstuffing as the peer sent it: ".." arrives as ".", "..." as "..", ".abc" as "abc".
    EXPECT_EQ(SendMessage("fine", "body\r\n..\r\n...\r\n.abc\r\n. \r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectEnded(client, true);
    EXPECT_EQ(Check({"one", maildir_, "fine", "body\n.\n..\nabc\n \n"}), 0) << CheckOut();
    // The refused message was counted and reported: the accepted one is message 2.
    EXPECT_TRUE(Contains(ClientOut(), "Progress: Mess 1 Refused (line too long)\n")) << ClientOut();
    EXPECT_TRUE(Contains(ClientOut(), "Progress: Mess 2 (13 Bytes)\n")) << ClientOut();
    EXPECT_TRUE(Contains(Log(), "-- Mess 1 Refused (line too long)\r\n")) << Log();
}

}  // namespace

namespace {

TEST_F(Road, EmptyMessagesAndTheByteCount) {
    pid_t client = StartService(maildir_);
    Helo();
    // The terminating line at once: a record without fields or body, delivered all the same.
    EXPECT_EQ(SendData(""), kProcessed);
    // Header lines without a colon store nothing; the count is of the characters after unstuffing.
    EXPECT_EQ(SendData("a\r\nbc\r\n"), kProcessed);
    // An empty first line sends no notice, as the count is still 0.
    EXPECT_EQ(SendData("\r\nx\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectEnded(client);

    const std::string out = ClientOut();
    EXPECT_FALSE(Contains(out, "Progress: Mess 1 (")) << out;
    EXPECT_TRUE(Contains(out, "Progress: Mess 2 (1 Bytes)\nProgress: Mess 2 (3 Bytes)\n")) << out;
    EXPECT_TRUE(Contains(out, "Progress: Mess 3 (1 Bytes)\n")) << out;
    EXPECT_FALSE(Contains(out, "(0 Bytes)")) << out;
    const std::vector<std::string> stored = StoredInOrder();
    ASSERT_EQ(stored.size(), 3u) << out;
    EXPECT_EQ(BodyOf(stored[0]), "");
    EXPECT_EQ(BodyOf(stored[1]), "");
    EXPECT_EQ(BodyOf(stored[2]), "x\n");
}

TEST_F(Road, AHandOverFileThatCannotBeCreatedIsWarnedAndAnsweredTransiently) {
    // A file takes the spool folder's place once the service runs (the client makes a missing folder
    // at its start and again after a failed hand-over, but leaves anything else in its place).
    pid_t client = StartService(maildir_);
    fs::remove_all(spool_);
    std::ofstream(spool_) << "not a folder";
    Helo();
    std::string large;
    for (int i = 0; i < 400; ++i) large += std::string(100, 'l') + "\r\n";
    EXPECT_EQ(SendMessage("big", large), "451 Error sending message to client, try again later");
    // The session goes on; an empty subject leaves nothing between the brackets.
    EXPECT_EQ(SendMessage("", large), "451 Error sending message to client, try again later");
    EXPECT_EQ(SendMessage("small", "body\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectEnded(client, true);

    const std::string hint = " Write Protected Drive ? Check File|Preferences|System|Spool Drive\n";
    const std::string out = ClientOut();
    EXPECT_TRUE(Contains(out, "Warn: Error creating spool file for message <big>" + hint)) << out;
    EXPECT_TRUE(Contains(out, "Warn: Error creating spool file for message <>" + hint)) << out;
    EXPECT_TRUE(Contains(out, "Error: Error sending message to client (big)\n")) << out;
    EXPECT_TRUE(Contains(out, "Error: Error sending message to client ()\n")) << out;
    EXPECT_EQ(Check({"one", maildir_, "small", "body\n"}), 0) << CheckOut();
}

TEST_F(Road, AFloodOfLinesDoesNotFloodTheTrace) {
    pid_t client = StartService(maildir_);
    Helo();
    // Far more lines than the client takes notices for: each one it refuses would be a trace record.
    constexpr int kLines = 300000;
    std::string body;
    for (int i = 0; i < kLines; ++i) body += "l" + std::to_string(i) + "\r\n";
    EXPECT_EQ(SendMessage("flood", body), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectEnded(client);

    std::size_t records = 0;
    // The server dvrecv started writes its trace beside the program's link in its working folder.
    const std::string trace = ReadFile(work_ + "/smtprv.dde");
    for (const std::string& line : Lines(trace))
        if (line.rfind("DDE Error ", 0) == 0) ++records;
    EXPECT_LT(records, std::size_t{kLines / 100}) << trace.substr(0, 2000);
    const std::vector<std::string> stored = StoredInOrder();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].find("\nl299999\n"), std::string::npos);
}

}  // namespace
