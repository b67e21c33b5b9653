// The fixture of the promise tests: dvrecv starts the server on the test's own loopback address with
// a download folder, a spool folder and a Maildir of the test's own, and the test's raw peer talks
// to it; the private mount namespace of the scratch mounts is entered before any thread starts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/process_fixture.h"
#include "tests/server/scratch_mount.h"
#include "tests/smtp/smtp_peer.h"

namespace fs = std::filesystem;

namespace promise {

inline const char* const kClosing = "221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel";
inline const char* const kProcessed = "250 Ok, Message Processed";
inline const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";
inline const char* const kTryAgain = "451 Error sending message to client, try again later";
inline const char* const kTooBig = "552 Message too big";
inline const char* const kExpectedDataEnd = "554 Expected <CRLF>.<CRLF>, closing Transmission channel";
// dvrecv's exit status when some message was refused.
constexpr int kRefusedStatus = 3;

// The DOS form of an absolute path on drive C: (the root), as the mail client names its directories.
inline std::string DosForm(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "C:" + path;
}

inline std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        if (entry.path().filename().string()[0] != '.') files.push_back(entry.path().string());
    return files;
}

inline std::string Repeat(std::size_t count, const std::string& line) {
    std::string text;
    text.reserve(count * (line.size() + 2));
    for (std::size_t i = 0; i < count; ++i) text += line + "\r\n";
    return text;
}

// A message with a text part and an attachment of size bytes (Base64 in lines of 76).
inline std::string WithAttachment(const std::string& subject, std::size_t size) {
    const std::string base64Line(76, 'Q');  // "QQQQ" decodes to three bytes each
    std::string message = "Subject: " + subject +
                          "\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n"
                          "--sep\r\nContent-Type: text/plain\r\n\r\nthe text part\r\n"
                          "--sep\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    message += Repeat(size / 57 + 1, base64Line);
    return message + "--sep--\r\n";
}

class Promise : public ServerProcessTest {
  protected:
    void SetUp() override {
        // Before any thread: the private mount namespace is entered once, by a single thread.
        ScratchMountsAvailable();
        ServerProcessTest::SetUp();
        clientOut_ = root_ + "/client.out";
        maildir_ = root_ + "/Maildir";
        downloads_ = root_ + "/DL";
        spool_ = root_ + "/spool";
        fs::create_directories(downloads_);
        fs::create_directories(spool_);
    }
    void TearDown() override {
        for (const std::string& mount : mounts_) Unmount(mount);
        ServerProcessTest::TearDown();
    }

    void Mounted(const std::string& directory) { mounts_.push_back(directory); }

    void StartService(const std::string& downloads, const std::string& spool) {
        client_ = StartClient({"--winsock-dir", SMTPRV_BIN_DIR, "--download-dir", DosForm(downloads),
                               "--spool-dir", DosForm(spool), "--maildir", maildir_},
                              clientOut_);
        ASSERT_TRUE(WaitForText(clientOut_, "Progress: Waiting ..\n")) << ReadFile(clientOut_);
        ASSERT_TRUE(peer_.Connect(mailHost_, 25));
        ASSERT_EQ(peer_.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready");
        ASSERT_EQ(peer_.Command("HELO peer.example"), "250 " + mailHost_);
    }
    void StartService() { StartService(downloads_, spool_); }

    // One message through the raw peer: data is the lines before the end of the data.
    std::string SendData(const std::string& data, int timeoutMs = 60000) {
        if (HasFatalFailure()) return "(no service)";
        EXPECT_EQ(peer_.Command("MAIL FROM:<a@promise.example>"), "250 Ok, Please Specify recipent");
        EXPECT_EQ(peer_.Command("RCPT TO:<b@promise.example>"), "250 Ok, Expecting Data soon ...");
        EXPECT_EQ(peer_.Command("DATA"), kStartData);
        peer_.Send(data + ".\r\n");
        return peer_.Reply(timeoutMs);
    }

    // The session goes on after a refusal: a small message gets 250, and it is the only one stored.
    // refused: the server refused a message itself, so the client ends with the status that tells of
    // a refused message.
    void ExpectTheSessionGoesOn(bool refused = false) {
        if (HasFatalFailure()) return;
        EXPECT_EQ(SendData("Subject: next\r\n\r\nthe next message\r\n"), kProcessed);
        EXPECT_EQ(peer_.Command("QUIT"), kClosing);
        EXPECT_EQ(WaitExit(client_), refused ? kRefusedStatus : 0) << ReadFile(clientOut_);
        EXPECT_TRUE(WaitNoChildren());
        const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
        ASSERT_EQ(stored.size(), 1u) << ReadFile(clientOut_);
        const std::string text = ReadFile(stored[0]);
        EXPECT_TRUE(Contains(text, "Subject: next")) << text;
        EXPECT_TRUE(Contains(text, "the next message")) << text;
    }

    std::string clientOut_, maildir_, downloads_, spool_;
    std::vector<std::string> mounts_;
    pid_t client_ = -1;
    SmtpPeer peer_;
};

}  // namespace promise
