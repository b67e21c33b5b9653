// dvrecv's Maildir as processes: dvrecv starts the server on the test's own loopback address, smtplib
// and the test's raw peer send messages, and what dvrecv stored must be what mail readers open -
// Python's mailbox.Maildir and s-nail read every message with Return-Path, Delivered-To and Received,
// LF line ends and the bytes of every attachment. A message the peer saw accepted is in new/ even
// when dvrecv is killed right after the "250", and after a crash the next dvrecv puts back from the
// Maildir's journal what was lost of the answered messages; a message whose attachment cannot be
// stored is answered 451, and nothing of it is stored. Raw copies and their JSON dump.
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/folder_lock.h"
#include "client/maildir_journal.h"
#include "tests/server/process_fixture.h"
#include "tests/server/scratch_mount.h"
#include "tests/smtp/smtp_peer.h"

namespace fs = std::filesystem;

namespace {

const char* const kProcessed = "250 Ok, Message Processed";
const char* const kTryAgain = "451 Error sending message to client, try again later";
const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename() != TFolderLock::kFileName) files.push_back(entry.path().string());
    return files;
}

// A MIME message up to its closing delimiter, with a Base64 attachment of n bytes 'a' (n a multiple of
// 3, so that it encodes to whole groups "YWFh").
std::string AttachmentMessage(const std::string& subject, std::size_t n) {
    std::string text = "Subject: " + subject +
                       "\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                       "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n--b\r\n"
                       "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t groups = n / 3; groups > 0;) {
        const std::size_t line = std::min<std::size_t>(groups, 19);
        for (std::size_t i = 0; i < line; ++i) text += "YWFh";
        text += "\r\n";
        groups -= line;
    }
    return text;
}

class MaildirProcess : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        clientOut_ = root_ + "/client.out";
        clientErr_ = root_ + "/client.err";
        maildir_ = root_ + "/Maildir";
        downloads_ = work_ + "/DL";
    }

    pid_t StartService(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--winsock-dir",  SMTPRV_BIN_DIR, "--maildir", maildir_,
                                         "--download-dir", downloads_,     "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> argv = {clientExe_,   "--server",     serverExe_,
                                         "--work-dir", work_,          "--mail-host",
                                         mailHost_,    "--server-log", root_ + "/server.out"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Its complaints go to a file of their own, so a test can read them.
        pid_t client = Spawn(argv, root_, clientOut_, clientErr_);
        EXPECT_TRUE(WaitForText(clientOut_, "Progress: Waiting ..\n")) << ClientOut() << Log();
        return client;
    }

    int Run(const std::vector<std::string>& argv, const std::string& outFile,
            const std::vector<std::string>& env = {}) {
        std::vector<std::string> full = {"/usr/bin/env"};
        full.insert(full.end(), env.begin(), env.end());
        full.insert(full.end(), argv.begin(), argv.end());
        return WaitExit(Spawn(full, root_, outFile), 60000);
    }
    int Python(const std::vector<std::string>& args, const std::string& outFile) {
        std::vector<std::string> argv = {"python3", MAILDIR_TEST_SOURCE_DIR "/maildir_messages.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, outFile);
    }

    void Helo() {
        ASSERT_TRUE(peer_.Connect(mailHost_, 25));
        ASSERT_EQ(peer_.Reply().substr(0, 4), "220 ");
        ASSERT_EQ(peer_.Command("HELO raw.example"), "250 " + mailHost_);
    }
    void StartData(const std::string& subject) {
        EXPECT_EQ(peer_.Command("MAIL FROM:<a@raw.example>"), "250 Ok, Please Specify recipent");
        EXPECT_EQ(peer_.Command("RCPT TO:<b@raw.example>"), "250 Ok, Expecting Data soon ...");
        EXPECT_EQ(peer_.Command("DATA"), kStartData) << subject;
    }
    std::string Send(const std::string& subject, const std::string& data) {
        StartData(subject);
        peer_.Send(data + ".\r\n");
        return peer_.Reply();
    }

    std::string ClientOut() { return ReadFile(clientOut_) + ReadFile(clientErr_); }
    std::string Log() { return ReadFile(logPath_); }

    std::string clientOut_, clientErr_, maildir_, downloads_;
    SmtpPeer peer_;
};

TEST_F(MaildirProcess, MailReadersOpenEveryStoredMessage) {
    pid_t client = StartService();
    EXPECT_EQ(Python({"send", mailHost_}, root_ + "/send.out"), 0) << ReadFile(root_ + "/send.out") << Log();
    EXPECT_EQ(WaitExit(client), 0) << ClientOut() << Log();
    ASSERT_EQ(FilesIn(maildir_ + "/new").size(), 3u) << ClientOut();

    EXPECT_EQ(Python({"check", maildir_}, root_ + "/check.out"), 0) << ReadFile(root_ + "/check.out");

    // s-nail, read-only, without any configuration of the machine's or the user's.
    const std::string nail = root_ + "/nail.out";
    EXPECT_EQ(
        Run({"s-nail", "-#", "-R", "-:", "/", "-Y", "headers", "-Y", "type *", "-Y", "quit", "-f", maildir_},
            nail, {"MAILRC=/dev/null", "HOME=" + root_}),
        0)
        << ReadFile(nail);
    const std::string shown = ReadFile(nail);
    for (const char* subject : {"plain", "binary attachment", "nested"})
        EXPECT_TRUE(Contains(shown, subject)) << subject << "\n" << shown;
    std::size_t messages = 0;
    for (std::size_t at = shown.find("[-- Message"); at != std::string::npos;
         at = shown.find("[-- Message", at + 1)) {
        ++messages;
        EXPECT_TRUE(InOrder(shown.substr(at), {"Return-Path: <sender@maildir.example>\n",
                                               "Delivered-To: rcpt@maildir.example\n",
                                               "Received: from peer.maildir.example by "}))
            << shown.substr(at, 400);
    }
    EXPECT_EQ(messages, 3u) << shown;
    // The attachments went into the Maildir; their files are gone from the download folder.
    EXPECT_TRUE(FilesIn(downloads_).empty()) << ClientOut();
    for (const std::string& file : FilesIn(maildir_ + "/new"))
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MaildirProcess, AMessageAcceptedSurvivesDvrecvKilledRightAfterThe250) {
    pid_t client = StartService();
    Helo();
    ASSERT_EQ(Send("durable", AttachmentMessage("durable", 60000) + "--b--\r\n"), kProcessed);
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u);
    const std::string text = ReadFile(stored[0]);
    EXPECT_TRUE(InOrder(text, {"Return-Path: <a@raw.example>\n", "Subject: durable\n", "--b--\n"})) << text;
    EXPECT_TRUE(FilesIn(maildir_ + "/tmp").empty());
}

// dvrecv killed right after its answers, the machine still up: a reader removes one message from
// new/ and changes another meanwhile, and the next dvrecv leaves both as the reader left them (the
// page cache held every message; it only makes them durable) and empties the journal.
TEST_F(MaildirProcess, AfterDvrecvWasKilledAMessageARemovedStaysRemoved) {
    pid_t client = StartService();
    Helo();
    for (int i = 0; i < 3; ++i) {
        const std::string subject = "same boot " + std::to_string(i);
        ASSERT_EQ(Send(subject, "Subject: " + subject + "\r\n\r\nbody\r\n"), kProcessed);
    }
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
    peer_.Close();
    std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 3u);
    std::sort(stored.begin(), stored.end());
    fs::remove(stored[0]);
    std::ofstream(stored[1], std::ios::trunc) << "edited by a reader\n";
    ASSERT_TRUE(WaitNoChildren()) << "the server of the killed dvrecv ends";

    fs::remove(clientOut_);
    client = StartService();
    Helo();
    EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(WaitExit(client), 0) << ClientOut();
    EXPECT_FALSE(fs::exists(stored[0])) << ClientOut();
    EXPECT_EQ(ReadFile(stored[1]), "edited by a reader\n");
    EXPECT_EQ(FilesIn(maildir_ + "/new").size(), 2u);
    EXPECT_FALSE(Contains(ClientOut(), "put back")) << ClientOut();
    std::vector<TJournalRecord> records;
    std::string error;
    ASSERT_TRUE(TMaildirJournal::Peek(maildir_, records, error)) << error;
    EXPECT_TRUE(records.empty());
}

// Answered messages are durable through the Maildir's journal: dvrecv is killed right after the
// answers, the machine restarts (the test writes another boot id into the journal), one stored file
// is cut short and another removed from new/ (what a crash of the machine can leave of files not yet
// written out), and the next dvrecv on the same Maildir puts both back, byte for byte, before it
// serves.
TEST_F(MaildirProcess, AnsweredMessagesComeBackFromTheJournalAfterACrash) {
    pid_t client = StartService();
    Helo();
    for (int i = 0; i < 4; ++i) {
        const std::string subject = "journaled " + std::to_string(i);
        const std::string body(1000 * (i + 1), static_cast<char>('a' + i));
        ASSERT_EQ(Send(subject, "Subject: " + subject + "\r\n\r\n" + body + "\r\n"), kProcessed);
    }
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
    peer_.Close();
    std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 4u);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> texts;
    for (const std::string& file : stored) texts.push_back(ReadFile(file));
    fs::resize_file(stored[1], 10);
    fs::remove(stored[2]);
    ASSERT_TRUE(WaitNoChildren()) << "the server of the killed dvrecv ends";
    std::string error;
    ASSERT_TRUE(TMaildirJournal::RewriteBootId(maildir_ + "/" + TMaildirJournal::kFileName,
                                               "5a1d0c3e-0000-4000-8000-000000000001", error))
        << error;

    fs::remove(clientOut_);  // so that the wait sees the new dvrecv's lines
    client = StartService();
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(ReadFile(stored[i]), texts[i]) << stored[i];
    EXPECT_EQ(FilesIn(maildir_ + "/new").size(), 4u);
    // A normal end leaves the journal empty.
    Helo();
    ASSERT_EQ(Send("after", "Subject: after\r\n\r\nbody\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(WaitExit(client), 0) << ClientOut();
    EXPECT_TRUE(Contains(ClientOut(), "2 messages put back into " + maildir_ + " from its journal"))
        << ClientOut();
    EXPECT_EQ(FilesIn(maildir_ + "/new").size(), 5u);
    std::vector<TJournalRecord> records;
    ASSERT_TRUE(TMaildirJournal::Peek(maildir_, records, error)) << error;
    EXPECT_TRUE(records.empty());
}

TEST_F(MaildirProcess, AnAttachmentWhoseFileIsGoneBeforeDvrecvReadsItIsAnsweredTransiently) {
    pid_t client = StartService();
    Helo();
    // Everything up to the closing delimiter: the server has written the attachment's file then.
    const std::string data = AttachmentMessage("vanished", 300) + "--b--\r\n";
    StartData("vanished");
    peer_.Send(data);
    std::vector<std::string> files;
    for (int waited = 0; waited < 10000; waited += 20) {
        files = FilesIn(downloads_);
        std::error_code ec;
        if (files.size() == 1 && fs::file_size(files[0], ec) == 300 && !ec) break;
        ::usleep(20000);
    }
    ASSERT_EQ(files.size(), 1u) << ClientOut() << Log();
    fs::remove(files[0]);
    peer_.Send(".\r\n");
    EXPECT_EQ(peer_.Reply(), kTryAgain);
    // The sender tries again, and this time the file stays.
    EXPECT_EQ(Send("again", AttachmentMessage("again", 300) + "--b--\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
    WaitExit(client);
    EXPECT_TRUE(Contains(ClientOut(), "message not stored: the attachment file ")) << ClientOut();
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << ClientOut();
    EXPECT_TRUE(Contains(ReadFile(stored[0]), "Subject: again\n"));
}

TEST_F(MaildirProcess, AnAttachmentThatCannotBeWrittenIsAnsweredTransiently) {
    SKIP_UNLESS_SCRATCH_MOUNTS();
    ASSERT_TRUE(MountSmallTmpfs(downloads_, 64 * 1024));
    ASSERT_TRUE(FillFileSystem(downloads_));
    pid_t client = StartService();
    Helo();
    EXPECT_EQ(Send("full", AttachmentMessage("full", 3000) + "--b--\r\n"), kTryAgain);
    EXPECT_EQ(Send("no attachment", "Subject: no attachment\r\n\r\nbody\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
    WaitExit(client);
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << ClientOut();
    EXPECT_TRUE(Contains(ReadFile(stored[0]), "Subject: no attachment\n"));
    Unmount(downloads_);
}

// Two receivers never share a folder: a second dvrecv with a rendezvous of its own refuses to start,
// before any server, naming the folder and the dvrecv that holds it; the first goes on serving.
TEST_F(MaildirProcess, ASecondDvrecvOnAFolderOfTheFirstRefusesToStart) {
    pid_t first = StartService();
    const std::string otherWork = root_ + "/other-work";
    fs::create_directories(otherWork);
    const struct {
        const char* what;
        std::string work, downloads, held;
    } cases[] = {
        {"the same folders", work_, downloads_, work_},
        {"only the Maildir", otherWork, otherWork + "/DL", maildir_},
        {"only the download folder", otherWork, downloads_, downloads_},
    };
    for (const auto& c : cases) {
        const std::string xdg = root_ + "/xdg-second";
        fs::create_directories(xdg);
        fs::permissions(xdg, fs::perms::owner_all);
        const std::string err = root_ + "/second.err";
        const pid_t second =
            Spawn({"/usr/bin/env", "XDG_RUNTIME_DIR=" + xdg, clientExe_, "--server", serverExe_, "--work-dir",
                   c.work, "--mail-host", "127.0.0.1", "--winsock-dir", SMTPRV_BIN_DIR, "--maildir",
                   maildir_ + (c.held == maildir_ ? "" : "2"), "--download-dir", c.downloads, "--verbose"},
                  root_, root_ + "/second.out", err);
        EXPECT_EQ(WaitExit(second), 1) << c.what << ReadFile(err);
        EXPECT_TRUE(Contains(ReadFile(err), "the folder " + c.held + " is in use by another dvrecv (pid " +
                                                std::to_string(first) + ")"))
            << c.what << ": " << ReadFile(err);
        EXPECT_FALSE(Contains(ReadFile(root_ + "/second.out"), "Progress:"))
            << c.what << ": no server started";
    }
    Helo();
    EXPECT_EQ(Send("first", "Subject: first\r\n\r\nbody\r\n"), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(WaitExit(first), 0) << ClientOut();
    EXPECT_FALSE(fs::exists(maildir_ + "/" + TFolderLock::kFileName)) << "a normal end removes its locks";
    EXPECT_FALSE(fs::exists(downloads_ + "/" + TFolderLock::kFileName));
}

// What a killed dvrecv and its servers left in their own folders (partial attachments in the download
// folder and its numbered subfolders, hand-over files) is removed at the next start, and said; what
// was there before that run, and anything but a regular file, stays. With --keep-downloads the
// download folder is the user's.
TEST_F(MaildirProcess, WhatAKilledRunLeftInItsFoldersIsRemovedAtTheStart) {
    for (const bool keep : {false, true}) {
        fs::remove_all(downloads_);
        fs::create_directories(downloads_ + "/3");
        std::ofstream(downloads_ + "/before.txt") << "the user's";
        ::usleep(50000);  // a coarse clock stamps the file before the run below starts
        std::vector<std::string> extra;
        if (keep) extra.push_back("--keep-downloads");
        pid_t client = StartService(extra);
        ASSERT_EQ(::kill(client, SIGKILL), 0);
        EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
        ASSERT_TRUE(WaitNoChildren());
        // What the killed run's servers were writing.
        std::ofstream(downloads_ + "/partial.bin") << std::string(1000, 'p');
        std::ofstream(downloads_ + "/3/partial.bin") << std::string(500, 'p');
        std::ofstream(work_ + "/~dvprecv.dat") << std::string(300, 'h');
        fs::create_directories(work_ + "/2");
        std::ofstream(work_ + "/2/~dvprecv.dat") << std::string(200, 'h');
        ASSERT_EQ(::mkfifo((downloads_ + "/fifo").c_str(), 0600), 0);
        fs::create_symlink("before.txt", downloads_ + "/link");

        fs::remove(clientOut_);
        fs::remove(clientErr_);
        client = StartService(extra);
        Helo();
        EXPECT_EQ(peer_.Command("QUIT").substr(0, 4), "221 ");
        EXPECT_EQ(WaitExit(client), 0) << ClientOut();
        peer_.Close();
        EXPECT_FALSE(fs::exists(work_ + "/~dvprecv.dat")) << keep;
        EXPECT_FALSE(fs::exists(work_ + "/2/~dvprecv.dat")) << keep;
        EXPECT_TRUE(
            Contains(ClientOut(), "removed 2 files (500 bytes) of hand-over files a server left in " + work_))
            << ClientOut();
        EXPECT_EQ(fs::exists(downloads_ + "/partial.bin"), keep);
        EXPECT_EQ(fs::exists(downloads_ + "/3/partial.bin"), keep);
        EXPECT_EQ(Contains(ClientOut(),
                           "removed 2 files (1500 bytes) of attachments a dvrecv that was ended "
                           "without its clean-up (pid "),
                  !keep)
            << ClientOut();
        EXPECT_EQ(ReadFile(downloads_ + "/before.txt"), "the user's");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(downloads_ + "/fifo")));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(downloads_ + "/link")));
        fs::remove(downloads_ + "/fifo");
        fs::remove(downloads_ + "/link");
    }
}

// A Maildir that cannot be made stops dvrecv before a server starts, as a download or spool folder
// that cannot be made does.
TEST_F(MaildirProcess, AMaildirThatCannotBeMadeStopsDvrecvBeforeAServerStarts) {
    std::ofstream(maildir_) << "a file";
    const pid_t client =
        Spawn({clientExe_, "--server", serverExe_, "--work-dir", work_, "--mail-host", mailHost_,
               "--winsock-dir", SMTPRV_BIN_DIR, "--maildir", maildir_ + "/inner", "--verbose"},
              root_, clientOut_, clientErr_);
    EXPECT_EQ(WaitExit(client), 1) << ClientOut();
    EXPECT_TRUE(
        Contains(ReadFile(clientErr_), "messages cannot be stored: cannot create " + maildir_ + "/inner"))
        << ClientOut();
    EXPECT_FALSE(Contains(ReadFile(clientOut_), "Progress:")) << ClientOut();
}

TEST_F(MaildirProcess, RawCopiesAreKeptAndDumpedAsJson) {
    const std::string raw = root_ + "/raw";
    pid_t client = StartService({"--raw-dir", raw});
    EXPECT_EQ(Python({"send", mailHost_}, root_ + "/send.out"), 0) << ReadFile(root_ + "/send.out");
    EXPECT_EQ(WaitExit(client), 0) << ClientOut();
    for (const char* name : {"0001.dvm", "0002.dvm", "0003.dvm"}) {
        const std::string path = raw + "/" + name;
        ASSERT_TRUE(fs::exists(path)) << name << ClientOut();
        const std::string dump = root_ + "/dump.json";
        EXPECT_EQ(WaitExit(Spawn({clientExe_, "--dump", path}, root_, dump)), 0) << ReadFile(dump);
        const std::string script =
            "import json,sys; d=json.load(open(sys.argv[1])); r=d['record']; "
            "print([f['value'] for f in r['fields'] if f['name']=='Subject'][0])";
        EXPECT_EQ(Run({"python3", "-c", script, dump}, root_ + "/subject.out"), 0) << ReadFile(dump);
        EXPECT_FALSE(ReadFile(root_ + "/subject.out").empty());
    }
    const std::string notRecord = root_ + "/dump.err";
    std::ofstream(root_ + "/junk.dvm") << "junk";
    EXPECT_EQ(WaitExit(Spawn({clientExe_, "--dump", root_ + "/junk.dvm"}, root_, "", notRecord)), 2);
}

}  // namespace
