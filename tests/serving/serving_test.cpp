// dvrecv as the receiver a person leaves running, as processes on the test's own loopback address:
// --keep-serving takes one SMTP session after another (smtplib, swaks, curl) into one Maildir until
// SIGTERM; a server kept with option I serves a second service; a missing download folder is made and
// an attachment's bytes arrive intact; --refuse-messages answers 451 and the session goes on; the exit
// statuses; and what dvrecv says about a server that ends early, a second dvrecv, a library that
// cannot be loaded, a malformed port map and a folder that cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
const char* const kRefused = "451 Error sending message to client, try again later";
const char* const kWaiting = "Progress: Waiting ..\n";

class Serving : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        out_ = root_ + "/client.out";
        err_ = root_ + "/client.err";
        maildir_ = root_ + "/Maildir";
    }

    // dvrecv's command line as the fixture makes it, with the built winsock.dll and the test's Maildir.
    std::vector<std::string> ClientArgv(const std::vector<std::string>& args) const {
        std::vector<std::string> withMaildir = {"--maildir", maildir_};
        withMaildir.insert(withMaildir.end(), args.begin(), args.end());
        return ClientCommandLine(withMaildir, SMTPRV_BIN_DIR);
    }
    pid_t Client(const std::vector<std::string>& args) { return Spawn(ClientArgv(args), root_, out_, err_); }

    // Waits until dvrecv has seen the server listen n times in all.
    bool WaitForListening(std::size_t n) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (Count(Out(), kWaiting) >= n) return true;
            usleep(20 * 1000);
        }
        return false;
    }

    int Run(const std::vector<std::string>& argv, const std::string& outFile) {
        return WaitExit(Spawn(argv, root_, outFile), 60000);
    }
    int Smtplib(const std::string& subject) {
        const std::string script =
            "import smtplib, sys\n"
            "s = smtplib.SMTP(sys.argv[1], 25, timeout=30)\n"
            "s.sendmail('a@smtplib.example', ['b@smtplib.example'],\n"
            "           'Subject: ' + sys.argv[2] + '\\r\\n\\r\\nbody\\r\\n')\n"
            "s.quit()\n";
        return Run({"/usr/bin/env", "python3", "-c", script, mailHost_, subject}, root_ + "/smtplib.out");
    }

    // Says HELO on a fresh connection of the raw peer.
    void Helo() {
        ASSERT_TRUE(peer_.Connect(mailHost_, 25));
        ASSERT_EQ(peer_.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready");
        ASSERT_EQ(peer_.Command("HELO peer.example"), "250 " + mailHost_);
    }
    std::string SendMessage(const std::string& subject) {
        EXPECT_EQ(peer_.Command("MAIL FROM:<a@serving.example>"), "250 Ok, Please Specify recipent");
        EXPECT_EQ(peer_.Command("RCPT TO:<b@serving.example>"), "250 Ok, Expecting Data soon ...");
        EXPECT_EQ(peer_.Command("DATA"), "354 Start Mail Input, End with <CRLF>.<CRLF>");
        peer_.Send("Subject: " + subject + "\r\n\r\nbody\r\n.\r\n");
        return peer_.Reply();
    }

    std::string Out() { return ReadFile(out_); }
    std::string Err() { return ReadFile(err_); }
    std::string Log() { return ReadFile(logPath_); }
    std::string All() { return "--- stdout\n" + Out() + "--- stderr\n" + Err() + "--- log\n" + Log(); }

    std::string out_, err_, maildir_;
    SmtpPeer peer_;
};

TEST_F(Serving, KeepServingTakesSessionAfterSessionUntilSigterm) {
    const std::string mail = root_ + "/curl.eml";
    std::ofstream(mail, std::ios::binary) << "From: a@curl.example\r\nTo: b@curl.example\r\n"
                                             "Subject: from curl\r\n\r\ncurl body\r\n";
    pid_t client = Client({"--keep-serving", "--servers", "1"});
    ASSERT_TRUE(WaitForListening(1)) << All();
    EXPECT_EQ(Smtplib("from smtplib"), 0) << ReadFile(root_ + "/smtplib.out");
    ASSERT_TRUE(WaitForListening(2)) << All();
    EXPECT_EQ(Run({"/usr/bin/env", "swaks", "--server", mailHost_ + ":25", "--helo", "swaks.example",
                   "--from", "a@swaks.example", "--to", "b@swaks.example", "--header", "Subject: from swaks",
                   "--body", "swaks body", "--timeout", "30"},
                  root_ + "/swaks.out"),
              0)
        << ReadFile(root_ + "/swaks.out");
    ASSERT_TRUE(WaitForListening(3)) << All();
    EXPECT_EQ(
        Run({"/usr/bin/env", "curl", "-sS", "--max-time", "60", "smtp://" + mailHost_ + ":25/curl.example",
             "--mail-from", "a@curl.example", "--mail-rcpt", "b@curl.example", "--upload-file", mail},
            root_ + "/curl.out"),
        0)
        << ReadFile(root_ + "/curl.out");
    ASSERT_TRUE(WaitForListening(4)) << All();

    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
    std::string stored;
    for (const std::string& file : Files(maildir_ + "/new")) stored += ReadFile(file);
    EXPECT_EQ(Files(maildir_ + "/new").size(), 3u) << All();
    for (const char* subject : {"Subject: from smtplib\n", "Subject: from swaks\n", "Subject: from curl\n"})
        EXPECT_TRUE(Contains(stored, subject)) << subject << stored;
    // One server for every service: it was started once, with option I, and closed at the end.
    EXPECT_EQ(Count(Log(), "Ignoring quit requests"), 1u) << Log();
    EXPECT_EQ(Count(Log(), "-- Receive Finished\r\n"), 3u) << Log();
    EXPECT_TRUE(
        InOrder(Log(), {"Cannot Close, in blocking socket call", "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
        << Log();
    EXPECT_TRUE(Contains(Out(), "Summary: 3 messages stored, 0 refused, ")) << Out();
    // The server ran with a umask of 077: its files are the user's only.
    EXPECT_EQ(fs::status(logPath_).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_TRUE(Contains(Err(), "point an SMTP client at " + mailHost_ + " port 25")) << Err();
    EXPECT_TRUE(Contains(Err(), "stopped by a signal")) << Err();
}

// Without dvrecv's help: a server started with option I takes a second service after the first ended.
TEST_F(Serving, AServerKeptWithOptionIServesASecondService) {
    pid_t server = StartServer("-i");
    for (const char* subject : {"first", "second"}) {
        pid_t client = Client({});
        ASSERT_TRUE(WaitForListening(1)) << All();
        Helo();
        EXPECT_EQ(SendMessage(subject), kProcessed) << subject;
        EXPECT_EQ(peer_.Command("QUIT"), kClosing);
        peer_.Close();
        EXPECT_EQ(WaitExit(client), 0) << subject << All();
        EXPECT_TRUE(Alive(server)) << subject << Log();
    }
    EXPECT_EQ(Count(Log(), "-- Receive Finished\r\n"), 2u) << Log();
    EXPECT_EQ(Files(maildir_ + "/new").size(), 2u);
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0) << Log();
}

TEST_F(Serving, AMissingDownloadFolderIsMadeAndTheAttachmentArrivesWhole) {
    const std::string downloads = root_ + "/new/folders/DL";
    pid_t client = Client({"--download-dir", downloads, "--keep-downloads", "--raw-dir", root_ + "/raw"});
    ASSERT_TRUE(WaitForListening(1)) << All();
    struct stat info {};
    ASSERT_EQ(stat(downloads.c_str(), &info), 0) << All();
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Every byte value, more than once, as a Base64 attachment.
    const std::string script =
        "import smtplib, sys\n"
        "from email.message import EmailMessage\n"
        "m = EmailMessage()\n"
        "m['Subject'] = 'attachment'\n"
        "m['From'] = 'a@x.example'\n"
        "m['To'] = 'b@y.example'\n"
        "m.set_content('see the attachment')\n"
        "m.add_attachment(bytes(range(256)) * 40, maintype='application', subtype='octet-stream',\n"
        "                 filename='bytes.bin')\n"
        "s = smtplib.SMTP(sys.argv[1], 25, timeout=30)\n"
        "s.send_message(m)\n"
        "s.quit()\n";
    EXPECT_EQ(Run({"/usr/bin/env", "python3", "-c", script, mailHost_}, root_ + "/send.out"), 0)
        << ReadFile(root_ + "/send.out");
    EXPECT_EQ(WaitExit(client), 0) << All();
    std::string expected;
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
    const std::vector<std::string> files = Files(downloads);
    ASSERT_EQ(files.size(), 1u) << All();
    EXPECT_EQ(ReadFile(files[0]), expected);
    EXPECT_TRUE(Contains(Err(), "made the download-dir " + downloads)) << Err();
    // --dump shows the kept record and starts nothing.
    const std::vector<std::string> raw = Files(root_ + "/raw");
    ASSERT_EQ(raw.size(), 1u) << All();
    EXPECT_EQ(WaitExit(Spawn({clientExe_, "--dump", raw[0]}, root_, out_, err_)), 0) << Err();
    EXPECT_TRUE(Contains(Out(), "attachment")) << Out();
}

// --port moves the server's port 25 through the library's port map; dvrecv names the real one.
TEST_F(Serving, PortIsTheRealPortAndTheOneDvrecvNames) {
    pid_t client = Client({"--port", "2601"});
    ASSERT_TRUE(WaitForListening(1)) << All();
    SmtpPeer elsewhere;
    EXPECT_FALSE(elsewhere.Connect(mailHost_, 25, 200));
    ASSERT_TRUE(peer_.Connect(mailHost_, 2601));
    EXPECT_EQ(peer_.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready");
    EXPECT_EQ(peer_.Command("QUIT"), "550 Expected HELO");
    EXPECT_EQ(peer_.Command("HELO peer.example"), "250 " + mailHost_);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(Contains(Err(), "point an SMTP client at " + mailHost_ + " port 2601")) << Err();
}

TEST_F(Serving, RefusedMessagesAreAnsweredTransientlyAndGiveStatus3) {
    pid_t client = Client({"--refuse-messages"});
    ASSERT_TRUE(WaitForListening(1)) << All();
    Helo();
    EXPECT_EQ(SendMessage("one"), kRefused);
    EXPECT_EQ(peer_.Command("RSET"), "250 Ok, start again");
    EXPECT_EQ(SendMessage("two"), kRefused);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(WaitExit(client), 3) << All();
    EXPECT_TRUE(Files(maildir_ + "/new").empty());
    EXPECT_EQ(Count(Err(), "message not stored: refused (--refuse-messages)"), 2u) << Err();
    EXPECT_TRUE(Contains(Out(), "Summary: 0 messages stored, 2 refused, 0 bytes\n")) << Out();
}

TEST_F(Serving, ABadCommandLineGivesStatus2AndStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--port", "0"}, {"--port", "smtp"}, {"--verbose", "--quiet"}, {"--cancel-after", "-1"},
        {"stray"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(WaitExit(Client(args)), 2) << args[0];
        EXPECT_TRUE(Contains(Err(), "dvrecv: ")) << args[0] << Err();
        EXPECT_TRUE(Contains(Err(), "--help")) << args[0] << Err();
    }
    // A file that is no record: status 2 with the reason.
    std::ofstream(root_ + "/no-record") << "hello";
    EXPECT_EQ(WaitExit(Client({"--dump", root_ + "/no-record"})), 2);
    EXPECT_TRUE(Contains(Err(), "dvrecv: ")) << Err();
    EXPECT_FALSE(fs::exists(logPath_));
    EXPECT_EQ(WaitExit(Client({"--help"})), 0);
    EXPECT_TRUE(Contains(Out(), "Exit status:")) << Out();
}

// The server dvrecv started ends at once: dvrecv says how, instead of waiting out the start time-out.
TEST_F(Serving, AServerThatEndsEarlyIsToldWithItsStatus) {
    const std::string fake = root_ + "/bin/ends-early";
    std::ofstream(fake) << "#!/bin/sh\nexit 7\n";
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_EQ(WaitExit(Client({"--start-timeout", "120", "--server", fake}), 60000), 1) << All();
    EXPECT_TRUE(Contains(Err(), "the server ended early, with exit status 7")) << Err();
}

TEST_F(Serving, ASecondDvrecvOfTheUserIsToldWhy) {
    pid_t first = Client({});
    ASSERT_TRUE(WaitForListening(1)) << All();
    const std::string secondErr = root_ + "/second.err";
    pid_t second = Spawn(ClientArgv({}), root_, root_ + "/second.out", secondErr);
    EXPECT_EQ(WaitExit(second), 1) << ReadFile(secondErr);
    EXPECT_TRUE(Contains(ReadFile(secondErr), "another dvrecv of this user runs already"))
        << ReadFile(secondErr);
    EXPECT_TRUE(Contains(ReadFile(secondErr), "XDG_RUNTIME_DIR")) << ReadFile(secondErr);
    // The first one goes on serving.
    Helo();
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(WaitExit(first), 0) << All();
}

// Problems that dvrecv can tell before or instead of the server's own lines, each with its reason.
TEST_F(Serving, SetUpFaultsSayWhatToChange) {
    std::ofstream(root_ + "/a-file") << "x";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* portMap;  // null: unset
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a folder that cannot be made",
         {"--download-dir", root_ + "/a-file/DL"},
         nullptr,
         1,
         "the download-dir cannot be used: cannot make the folder " + root_ + "/a-file/DL"},
        {"a spool that is a file",
         {"--spool-dir", root_ + "/a-file"},
         nullptr,
         1,
         "the spool-dir cannot be used: " + root_ + "/a-file is not a folder"},
        {"a malformed port map", {}, "25=2525,110", 1, "110"},
        {"a port map with --port", {"--port", "2600"}, "25=2525,110=x", 1, "110=x"},
    };
    for (const Case& c : cases) {
        if (c.portMap) setenv("DORVANE_WINSOCK_PORTMAP", c.portMap, 1);
        const int status = WaitExit(Client(c.args));
        unsetenv("DORVANE_WINSOCK_PORTMAP");
        EXPECT_EQ(status, c.status) << c.name << All();
        EXPECT_TRUE(Contains(Err(), c.says)) << c.name << "\n" << Err();
        EXPECT_FALSE(fs::exists(logPath_)) << c.name;  // no server was started
    }
}

// A library that cannot be loaded is told with the loader's reason; serving on, each service fails to
// start, and after a few tries with growing pauses dvrecv gives up with the server's reason.
TEST_F(Serving, KeepServingGivesUpOnAServiceThatNeverStarts) {
    EXPECT_EQ(WaitExit(Client({"--keep-serving", "--servers", "1", "--winsock-dir", emptyDir_}), 120000), 1)
        << All();
    EXPECT_TRUE(Contains(Err(), "winsock.dll cannot be loaded from " + emptyDir_ + ": ")) << Err();
    EXPECT_TRUE(Contains(Err(), "the service failed to start (Load WinSock Failed); trying again")) << Err();
    EXPECT_TRUE(Contains(Err(), "5 times in a row; giving up: Load WinSock Failed")) << Err();
    EXPECT_EQ(Count(Out(), "Error: Load WinSock Failed\n"), 5u) << Out();
    EXPECT_TRUE(WaitNoChildren()) << Log();
}

}  // namespace
