// dvrecv --keep-serving with many senders at once, as processes on the test's own loopback address:
// 20 smtplib clients of 5 messages each at once (through the one shared journal, whose syncs the
// summary counts), a per-worker journal of an earlier run finished and removed, a password file
// beside the shared journal's socket, a client that reconnects right after QUIT 200 times
// (never refused, also with one server), one more client than servers (it waits and is served), a
// server killed (told as lost and started again), kill -9 of dvrecv (no server outlives it),
// SIGTERM (everything ends, status 0), a mail host that is not this machine's, and socket activation
// by systemd-socket-activate with dvrecv run as an unprivileged user.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/maildir_journal.h"
#include "tests/server/process_fixture.h"
#include "tests/smtp/smtp_peer.h"

namespace fs = std::filesystem;

namespace {

const char* const kWaiting = "Progress: Waiting ..\n";

// Sends in threads of one Python process: each client its own session of its messages; a refused
// connection or an error is printed and counted, and the status is 1 when any happened.
const char* const kClients =
    "import smtplib, sys, threading\n"
    "host, clients, each = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
    "failed = []\n"
    "def client(c):\n"
    "    try:\n"
    "        s = smtplib.SMTP(host, 25, timeout=60)\n"
    "        for m in range(each):\n"
    "            s.sendmail('a@many.example', ['b@many.example'],\n"
    "                       'Subject: c%d m%d\\r\\n\\r\\nbody of c%d m%d\\r\\n' % (c, m, c, m) + 'x' * 3000 "
    "+ '\\r\\n')\n"
    "        s.quit()\n"
    "    except Exception as e:\n"
    "        failed.append('client %d: %r' % (c, e))\n"
    "threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]\n"
    "for t in threads: t.start()\n"
    "for t in threads: t.join()\n"
    "print('\\n'.join(failed))\n"
    "sys.exit(1 if failed else 0)\n";

// One connection after another, each with one message, each opened right after the last QUIT.
const char* const kReconnects =
    "import smtplib, sys\n"
    "host, times = sys.argv[1], int(sys.argv[2])\n"
    "for i in range(times):\n"
    "    try:\n"
    "        s = smtplib.SMTP(host, 25, timeout=60)\n"
    "        s.sendmail('a@again.example', ['b@again.example'], 'Subject: again %d\\r\\n\\r\\nbody\\r\\n' % "
    "i)\n"
    "        s.quit()\n"
    "    except Exception as e:\n"
    "        print('connection %d: %r' % (i, e))\n"
    "        sys.exit(1)\n";

class Many : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        out_ = root_ + "/client.out";
        err_ = root_ + "/client.err";
        maildir_ = root_ + "/Maildir";
    }

    pid_t Client(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {clientExe_,     "--server",       serverExe_, "--work-dir",
                                         work_,          "--mail-host",    mailHost_,  "--winsock-dir",
                                         SMTPRV_BIN_DIR, "--maildir",      maildir_,   "--download-dir",
                                         root_ + "/DL",  "--keep-serving", "--verbose"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Spawn(argv, root_, out_, err_);
    }
    bool WaitForListening(std::size_t n) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (Count(ReadFile(out_), kWaiting) >= n) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    int Python(const char* script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return WaitExit(Spawn(argv, root_, root_ + "/python.out"), 300000);
    }
    std::string Stored() {
        std::string all;
        for (const std::string& file : Files(maildir_ + "/new")) all += ReadFile(file) + "\n--\n";
        return all;
    }
    // The processes whose parent is pid.
    static std::vector<pid_t> ChildrenOf(pid_t pid) {
        std::vector<pid_t> children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = ReadFile(entry.path().string() + "/stat");
            const std::string::size_type paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
                children.push_back(std::stoi(name));
        }
        return children;
    }
    std::string All() {
        return "--- stdout\n" + ReadFile(out_).substr(0, 20000) + "--- stderr\n" + ReadFile(err_) +
               "--- python\n" + ReadFile(root_ + "/python.out");
    }

    std::string out_, err_, maildir_;
};

TEST_F(Many, TwentyClientsAtOnceOfFiveMessagesEachAreAllStoredWhole) {
    pid_t client = Client({});
    ASSERT_TRUE(WaitForListening(4)) << All();
    EXPECT_EQ(Python(kClients, {mailHost_, "20", "5"}), 0) << All();
    const std::vector<std::string> files = Files(maildir_ + "/new");
    EXPECT_EQ(files.size(), 100u) << All();
    std::set<std::string> subjects;
    for (const std::string& file : files) {
        const std::string text = ReadFile(file);
        const std::string::size_type at = text.find("\nSubject: ");
        ASSERT_NE(at, std::string::npos) << file;
        const std::string subject = text.substr(at + 10, text.find('\n', at + 1) - at - 10);
        subjects.insert(subject);
        EXPECT_TRUE(Contains(text, "body of " + subject + "\n" + std::string(3000, 'x') + "\n")) << file;
    }
    EXPECT_EQ(subjects.size(), 100u);  // one file per message, none twice
    // Every server took some of them, each from its own folders.
    for (int server = 1; server <= 4; ++server)
        EXPECT_TRUE(fs::exists(work_ + "/" + std::to_string(server) + "/smtprv.log")) << server;
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
    EXPECT_TRUE(Contains(ReadFile(out_), "Summary: 100 messages stored, 0 refused, ")) << All();
    EXPECT_TRUE(Contains(ReadFile(err_), "stopped by a signal")) << All();
    // The servers' messages went through the one journal of the Maildir, which the supervisor keeps
    // and which tells how many syncs made them durable: never more than one a message (records that
    // waited at once shared one).
    std::vector<std::string> journals;
    for (const std::string& file : Files(maildir_))
        if (Contains(file, "/.dvrecv-journal")) journals.push_back(fs::path(file).filename().string());
    EXPECT_EQ(journals, std::vector<std::string>{".dvrecv-journal"}) << All();
    const std::string said = "100 messages made durable by ";
    const std::string err = ReadFile(err_);
    const std::string::size_type at = err.find(said);
    ASSERT_NE(at, std::string::npos) << All();
    const unsigned long syncs = std::stoul(err.substr(at + said.size()));
    EXPECT_TRUE(Contains(err, said + std::to_string(syncs) + " syncs of the shared journal")) << All();
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, 100u);
    // The shared program got no trace beside it: each server's lies in its own working folder.
    EXPECT_FALSE(fs::exists(serverDde_));
    EXPECT_TRUE(fs::exists(work_ + "/1/smtprv.dde"));
}

// Without a terminal and without --verbose dvrecv writes one line per stored message, each after the
// server that took it, and the summary: none of the servers' notices. --verbose adds them, each line
// after its server too. The notes go to standard error either way.
TEST_F(Many, OffATerminalOneLinePerMessageEachNamedByItsServer) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "no --verbose");
        fs::remove_all(maildir_);
        std::vector<std::string> argv = {clientExe_,     "--server",       serverExe_,  "--work-dir",
                                         work_,          "--mail-host",    mailHost_,   "--winsock-dir",
                                         SMTPRV_BIN_DIR, "--maildir",      maildir_,    "--download-dir",
                                         root_ + "/DL",  "--keep-serving", "--servers", "2"};
        if (verbose) argv.push_back("--verbose");
        const pid_t client = Spawn(argv, root_, out_, err_);
        // The supervisor's socket queues the connections until a server takes them.
        ASSERT_TRUE(WaitForText(err_, "point an SMTP client at " + mailHost_ + " port ")) << All();
        EXPECT_EQ(Python(kClients, {mailHost_, "4", "3"}), 0) << All();
        ASSERT_EQ(Files(maildir_ + "/new").size(), 12u) << All();
        kill(client, SIGTERM);
        EXPECT_EQ(WaitExit(client), 0) << All();
        EXPECT_TRUE(WaitNoChildren()) << All();
        std::istringstream out(ReadFile(out_));
        std::size_t stored = 0, notices = 0, summaries = 0;
        for (std::string line; std::getline(out, line);) {
            if (line.starts_with("Summary: ")) {
                EXPECT_TRUE(line.starts_with("Summary: 12 messages stored, 0 refused, ")) << line;
                ++summaries;
                continue;
            }
            const bool labelled = line.starts_with("server 1: ") || line.starts_with("server 2: ");
            EXPECT_TRUE(labelled) << line;
            const std::string rest = labelled ? line.substr(10) : line;
            if (rest.starts_with("RecvMessage: "))
                ++stored;
            else
                ++notices;
        }
        EXPECT_EQ(stored, 12u) << All();
        EXPECT_EQ(summaries, 1u) << All();
        if (verbose)
            EXPECT_GE(Count(ReadFile(out_), kWaiting), 2u) << All();
        else
            EXPECT_EQ(notices, 0u) << All();
        EXPECT_TRUE(Contains(ReadFile(err_), "dvrecv: stopped by a signal")) << All();
    }
}

// A journal of one worker (".dvrecv-journal.2", as an earlier version kept one per server), left by a
// run before a restart of the machine: its message is put back before the servers start, and the file,
// no longer written, is removed; the servers share ".dvrecv-journal".
TEST_F(Many, AJournalOfOneWorkerThatAnEarlierRunLeftIsFinishedAndRemoved) {
    for (const char* folder : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir_ + folder);
    TJournalSettings settings;
    settings.fileName = ".dvrecv-journal.2";
    settings.size = 64 * 1024;
    settings.bootId = "0b9c6a53-2222-4e0a-9d5e-00000000000b";
    const std::string name = "1700000000.M1P1Q1.earlier";
    const std::string text = "Subject: earlier\n\nleft in a journal\n";
    {
        TMaildirJournal journal(settings);
        std::string error;
        ASSERT_EQ(journal.Open(maildir_, error), TMaildirJournal::TOpen::Opened) << error;
        ASSERT_TRUE(journal.Append(name, text, error)) << error;
        journal.Close();  // as a crash leaves it
    }
    pid_t client = Client({});
    ASSERT_TRUE(WaitForListening(4)) << All();
    EXPECT_EQ(ReadFile(maildir_ + "/new/" + name), text) << All();
    EXPECT_FALSE(fs::exists(maildir_ + "/.dvrecv-journal.2")) << All();
    EXPECT_TRUE(fs::exists(maildir_ + "/.dvrecv-journal")) << All();
    EXPECT_TRUE(Contains(ReadFile(err_), "put back")) << All();
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
}

// Between two services of one server the kernel keeps the connection waiting: never refused.
TEST_F(Many, AClientThatReconnectsRightAfterQuitIsNeverRefused) {
    for (const char* servers : {"1", "4"}) {
        SCOPED_TRACE(std::string("servers ") + servers);
        fs::remove_all(maildir_);
        pid_t client = Client({"--servers", servers});
        ASSERT_TRUE(WaitForListening(std::stoul(servers))) << All();
        EXPECT_EQ(Python(kReconnects, {mailHost_, "200"}), 0) << All();
        EXPECT_EQ(Files(maildir_ + "/new").size(), 200u) << All();
        kill(client, SIGTERM);
        EXPECT_EQ(WaitExit(client), 0) << All();
        EXPECT_TRUE(WaitNoChildren()) << All();
    }
}

// The password reaches every worker beside the listening socket, the event pipe and the socket of
// the shared journal (it moves one descriptor on), and the servers serve.
TEST_F(Many, APasswordFileReachesEveryWorkerBesideTheSharedJournal) {
    const std::string password = root_ + "/password";
    std::ofstream(password) << "secret\n";
    pid_t client = Client({"--servers", "2", "--password-file", password});
    ASSERT_TRUE(WaitForListening(2)) << All();
    EXPECT_EQ(Python(kReconnects, {mailHost_, "3"}), 0) << All();
    EXPECT_EQ(Files(maildir_ + "/new").size(), 3u) << All();
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
    EXPECT_TRUE(Contains(ReadFile(err_), "3 messages made durable by ")) << All();
}

TEST_F(Many, WithEveryServerBusyOneMoreClientWaitsAndIsServed) {
    pid_t client = Client({"--servers", "2"});
    ASSERT_TRUE(WaitForListening(2)) << All();
    SmtpPeer first, second, third;
    for (SmtpPeer* peer : {&first, &second}) {
        ASSERT_TRUE(peer->Connect(mailHost_, 25));
        EXPECT_EQ(peer->Reply().rfind("220 ", 0), 0u);
    }
    ASSERT_TRUE(third.Connect(mailHost_, 25, 1000));   // queued by the kernel, not refused
    EXPECT_EQ(third.Reply(500), SmtpPeer::kTimedOut);  // no server is free to greet it
    EXPECT_EQ(first.Command("HELO first.example"), "250 " + mailHost_);
    EXPECT_EQ(first.Command("QUIT").rfind("221 ", 0), 0u);
    EXPECT_EQ(third.Reply().rfind("220 ", 0), 0u);
    EXPECT_EQ(third.Command("HELO third.example"), "250 " + mailHost_);
    EXPECT_EQ(third.Command("MAIL FROM:<a@third.example>"), "250 Ok, Please Specify recipent");
    EXPECT_EQ(third.Command("RCPT TO:<b@third.example>"), "250 Ok, Expecting Data soon ...");
    EXPECT_EQ(third.Command("DATA"), "354 Start Mail Input, End with <CRLF>.<CRLF>");
    third.Send("Subject: third\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(third.Reply(), "250 Ok, Message Processed");
    EXPECT_EQ(third.Command("QUIT").rfind("221 ", 0), 0u);
    second.Close();
    EXPECT_TRUE(Contains(Stored(), "Subject: third\n")) << All();
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
}

// A server that dies is told as lost and started again; the others serve on meanwhile.
TEST_F(Many, AServerThatIsKilledIsToldAsLostAndStartedAgain) {
    pid_t client = Client({"--servers", "2"});
    ASSERT_TRUE(WaitForListening(2)) << All();
    std::vector<pid_t> servers;
    for (pid_t worker : ChildrenOf(client))
        for (pid_t server : ChildrenOf(worker)) servers.push_back(server);
    ASSERT_EQ(servers.size(), 2u) << All();
    kill(servers[0], SIGKILL);
    ASSERT_TRUE(WaitForText(err_, " lost: signal 9; starting it again")) << All();
    ASSERT_TRUE(WaitForListening(3)) << All();
    EXPECT_EQ(Python(kReconnects, {mailHost_, "4"}), 0) << All();
    EXPECT_EQ(Files(maildir_ + "/new").size(), 4u) << All();
    EXPECT_FALSE(Contains(ReadFile(err_), "cancelled")) << All();
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
}

TEST_F(Many, KillNineOfDvrecvLeavesNoServerAndTheNextOneServes) {
    pid_t client = Client({});
    ASSERT_TRUE(WaitForListening(4)) << All();
    kill(client, SIGKILL);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
    EXPECT_TRUE(WaitNoChildren(2000)) << All();
    // The next dvrecv starts servers of its own on the same folders and serves.
    client = Client({"--servers", "2"});
    ASSERT_TRUE(WaitForListening(2)) << All();
    EXPECT_EQ(Python(kReconnects, {mailHost_, "2"}), 0) << All();
    kill(client, SIGTERM);
    EXPECT_EQ(WaitExit(client), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
}

// dvrecv tells a mail host that is not this machine's as such, serving on or not.
TEST_F(Many, AMailHostThatIsNotThisMachinesIsToldAsSuch) {
    for (bool keepServing : {true, false}) {
        std::vector<std::string> argv = {clientExe_,     "--server",    serverExe_,  "--work-dir",
                                         work_,          "--mail-host", "192.0.2.1", "--winsock-dir",
                                         SMTPRV_BIN_DIR, "--maildir",   maildir_};
        if (keepServing) argv.push_back("--keep-serving");
        EXPECT_EQ(WaitExit(Spawn(argv, root_, out_, err_), 60000), 1) << keepServing << All();
        EXPECT_TRUE(Contains(ReadFile(err_), "192.0.2.1 is not an address of this machine")) << All();
        EXPECT_FALSE(Contains(ReadFile(err_), "choose another with --port")) << All();
        EXPECT_TRUE(WaitNoChildren()) << All();
    }
}

// As a unit of systemd runs it: the socket on port 25 made by systemd-socket-activate, dvrecv run as
// an unprivileged user with folders of its own.
TEST_F(Many, SocketActivatedAsAnUnprivilegedUserAMessageToPort25IsStored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind port 25 and to become another user";
    if (!fs::exists("/usr/bin/systemd-socket-activate") || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs systemd-socket-activate (Debian: systemd) and setpriv (util-linux)";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The user's own folder, with copies of the programs it may read.
    const std::string home = root_ + "/nobody";
    chmod(root_.c_str(), 0711);
    for (const std::string& dir : {home, home + "/bin", home + "/run"}) {
        fs::create_directories(dir);
        ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
        chmod(dir.c_str(), 0700);
    }
    for (const char* program : {"dvrecv", "smtprv.exe", "winsock.dll"}) {
        const std::string copy = home + "/bin/" + program;
        fs::copy_file(std::string(SMTPRV_BIN_DIR) + "/" + program, copy);
        ASSERT_EQ(chown(copy.c_str(), uid, gid), 0);
    }
    const std::string address = mailHost_ + ":25";
    pid_t activator = Spawn({"/usr/bin/systemd-socket-activate",
                             "-l",
                             address,
                             "--fdname=smtp",
                             "-E",
                             "XDG_RUNTIME_DIR=" + home + "/run",
                             "-E",
                             "PATH",
                             "/usr/bin/setpriv",
                             "--reuid=" + std::to_string(uid),
                             "--regid=" + std::to_string(gid),
                             "--clear-groups",
                             "--",
                             home + "/bin/dvrecv",
                             "--keep-serving",
                             "--servers",
                             "2",
                             "--maildir",
                             home + "/Maildir",
                             "--work-dir",
                             home + "/work",
                             "--download-dir",
                             home + "/DL"},
                            home, out_, err_);
    // systemd-socket-activate starts dvrecv at the first connection, which then waits in the queue.
    SmtpPeer peer;
    ASSERT_TRUE(peer.Connect(mailHost_, 25));
    EXPECT_EQ(peer.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready") << All();
    EXPECT_EQ(peer.Command("HELO peer.example"), "250 " + mailHost_);
    EXPECT_EQ(peer.Command("MAIL FROM:<a@activated.example>"), "250 Ok, Please Specify recipent");
    EXPECT_EQ(peer.Command("RCPT TO:<b@activated.example>"), "250 Ok, Expecting Data soon ...");
    EXPECT_EQ(peer.Command("DATA"), "354 Start Mail Input, End with <CRLF>.<CRLF>");
    peer.Send("Subject: activated\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(peer.Reply(), "250 Ok, Message Processed") << All();
    EXPECT_EQ(peer.Command("QUIT").rfind("221 ", 0), 0u);
    const std::vector<std::string> files = Files(home + "/Maildir/new");
    ASSERT_EQ(files.size(), 1u) << All();
    EXPECT_TRUE(Contains(ReadFile(files[0]), "Subject: activated\n"));
    struct stat info {};
    ASSERT_EQ(stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_TRUE(Contains(ReadFile(err_), "point an SMTP client at " + mailHost_ + " port 25")) << All();
    kill(activator, SIGTERM);
    EXPECT_EQ(WaitExit(activator), 0) << All();
    EXPECT_TRUE(WaitNoChildren()) << All();
}

}  // namespace
