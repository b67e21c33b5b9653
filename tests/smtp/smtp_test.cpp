// The SMTP session as processes: dvrecv starts the server with the built winsock.dll on the test's own
// loopback address, and an SMTP peer talks to port 25: the test's raw peer (which decides how lines
// fall into packets), python3 smtplib, swaks and curl. Also the network start's failures and the ends of
// a service while the server waits in accept.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/process_fixture.h"
#include "tests/smtp/smtp_peer.h"

namespace {

const char* const kClosing = "221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel";

class SmtpSession : public ServerProcessTest {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        clientOut_ = root_ + "/client.out";
    }

    // dvrecv with the built winsock.dll; the server it starts waits in accept once "Waiting .." came.
    pid_t StartService(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--winsock-dir", SMTPRV_BIN_DIR});
        pid_t client = StartClient(args, clientOut_);
        EXPECT_TRUE(WaitForText(clientOut_, "Progress: Waiting ..\n")) << ClientOut() << Log();
        return client;
    }

    // Connects the peer and checks the greeting.
    void ConnectPeer() {
        ASSERT_TRUE(peer_.Connect(mailHost_, 25));
        ASSERT_EQ(peer_.Reply(), "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready");
    }

    void Helo() {
        ConnectPeer();
        ASSERT_EQ(peer_.Command("HELO peer.example"), "250 " + mailHost_);
    }

    // Runs a program to its end; its standard output goes to outFile. The exit status.
    int Run(const std::vector<std::string>& argv, const std::string& outFile) {
        return WaitExit(Spawn(argv, root_, outFile), 60000);
    }

    // The client hears "Waiting .." just before the server enters accept; give the server time to be
    // inside the blocking call, so that what follows meets the wait and not the notice before it.
    static void LetAcceptBegin() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

    std::string ClientOut() { return ReadFile(clientOut_); }
    std::string Log() { return ReadFile(logPath_); }

    // The end of every service: the client gone, the server's sockets and library released, DDE ended.
    void ExpectServiceEnded(pid_t client, int clientStatus) {
        EXPECT_EQ(WaitExit(client), clientStatus) << ClientOut();
        EXPECT_TRUE(WaitNoChildren()) << Log();
        EXPECT_TRUE(InOrder(Log(), {"* Unloaded WinSock\r\n", "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
            << Log();
    }

    std::string clientOut_;
    SmtpPeer peer_;
};

TEST_F(SmtpSession, GreetingHeloAndQuitFinishTheService) {
    pid_t client = StartService();
    ConnectPeer();
    // One connection per service: the listening socket is gone.
    SmtpPeer second;
    EXPECT_FALSE(second.Connect(mailHost_, 25, 200));
    EXPECT_EQ(peer_.Command("EHLO peer.example"), "550 Expected HELO");
    EXPECT_EQ(peer_.Command("HELO"), "550 Host Name must be specifed");
    EXPECT_EQ(peer_.Command("helo peer.example"), "250 " + mailHost_);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    EXPECT_EQ(peer_.Reply(), SmtpPeer::kClosed);
    ExpectServiceEnded(client, 0);

    EXPECT_TRUE(
        InOrder(ClientOut(),
                {"Progress: Loaded WinSock...\n", "Progress: WinSock Started...\n",
                 "Progress: Accepting on Host " + mailHost_ + ", Port 25 ...\n",
                 "Progress: Bound Address = " + mailHost_ + "\n", "Progress: Waiting ..\n",
                 "Progress: Accepted connection ..\n", "Progress: EHLO peer.example\n", "Progress: HELO \n",
                 "Progress: HELO peer.example\n", "Progress: Connected with SMTP Server\n",
                 "Progress: QUIT \n", "Finished: Receive Finished\n", "Progress: Quit SMTP Get\n"}))
        << ClientOut();
    EXPECT_TRUE(
        InOrder(Log(), {"* Initing Sockets\r\n", "-- Loading WinSock in <" SMTPRV_BIN_DIR ">\r\n",
                        "* Loaded WinSock\r\n", "-- Receive Finished\r\n", "* Cleaning up Sockets\r\n",
                        "  -- WSACleanup ok\r\n", "* Unloaded WinSock\r\n"}))
        << Log();
}

struct Exchange {
    const char* command;
    const char* reply;
};

// Every row of the command table, in an order that walks the envelope through its states.
TEST_F(SmtpSession, CommandTableAndEnvelopeRules) {
    const Exchange dialogue[] = {
        {"EHLO peer.example", "550 EHLO no supported"},
        {"NOOP", "550 NOOP no supported"},
        {"vrfy someone", "550 VRFY no supported"},
        {"Help", "550 HELP no supported"},
        {"MAIL <s@x.example>", "550 MAIL <S@X.EXAMPLE> no supported"},
        {"DATA", "550 Expected MAIl FROM:<address>"},
        {"RCPT TO:<r@x.example>", "550 Expected RCPT TO:<address>"},
        {"MAIL FROM:", "501 Need <from address>"},
        // An empty pair of brackets is accepted but gives no sender.
        {"MAIL FROM:<>", "250 Ok, Please Specify recipent"},
        {"RCPT TO:<r@x.example>", "550 Expected RCPT TO:<address>"},
        {"mail from:<s@x.example>", "250 Ok, Please Specify recipent"},
        // A second sender is refused; the first one stays.
        {"MAIL FROM:<t@x.example>", "550 Expected RCPT TO:<address>"},
        {"DATA", "550 Expected RCPT TO:<address>"},
        // A refused recipient forgets the sender.
        {"RCPT TO:", "501 Need <to address>"},
        {"RCPT TO:<r@x.example>", "550 Expected RCPT TO:<address>"},
        {"MAIL FROM:<s@x.example>", "250 Ok, Please Specify recipent"},
        {"RCPT TO:(only a comment)", "501 Need <to address>"},
        {"MAIL FROM:<s@x.example>", "250 Ok, Please Specify recipent"},
        {"rcpt to: <r@x.example>", "250 Ok, Expecting Data soon ..."},
        {"RCPT TO:<r2@x.example>", "250 Ok, Expecting Data soon ..."},
        {"RSET", "250 Ok, start again"},
        {"DATA", "550 Expected MAIl FROM:<address>"},
        {"MAIL FROM:<s@x.example>", "250 Ok, Please Specify recipent"},
        {"RCPT TO:John Smith <r@x.example>", "250 Ok, Expecting Data soon ..."},
        {"rset", "250 Ok, start again"},
        {"MAIL FROM:<s@x.example>", "250 Ok, Please Specify recipent"},
        {"RCPT TO:<r@x.example>", "250 Ok, Expecting Data soon ..."},
        {"data", "354 Start Mail Input, End with <CRLF>.<CRLF>"},
    };
    pid_t client = StartService();
    Helo();
    for (const Exchange& e : dialogue) EXPECT_EQ(peer_.Command(e.command), e.reply) << e.command;
    // An empty message is taken and handed to the client once, whatever the number of recipients.
    EXPECT_EQ(peer_.Command("."), "250 Ok, Message Processed");
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectServiceEnded(client, 0);
    EXPECT_TRUE(InOrder(ClientOut(), {"Progress: MAIL FROM <>\n", "Progress: RCPT TO (only a comment)\n",
                                      "Progress: DATA \n", "RecvMessage: ", "Finished: Receive Finished\n"}))
        << ClientOut();
}

TEST_F(SmtpSession, LinesInPacketsAreServedInOrder) {
    pid_t client = StartService();
    ConnectPeer();
    // Several commands in one packet, one of them ending in a bare line feed.
    ASSERT_TRUE(peer_.Send("HELO peer.example\r\nNOOP\nRSET\r\n"));
    EXPECT_EQ(peer_.Reply(), "250 " + mailHost_);
    EXPECT_EQ(peer_.Reply(), "550 NOOP no supported");
    EXPECT_EQ(peer_.Reply(), "250 Ok, start again");
    // One command split over three packets; carriage returns before the line feed go.
    ASSERT_TRUE(peer_.Send("MAIL FR"));
    EXPECT_EQ(peer_.Reply(200), SmtpPeer::kTimedOut);
    ASSERT_TRUE(peer_.Send("OM:<s@x.exa"));
    EXPECT_EQ(peer_.Reply(200), SmtpPeer::kTimedOut);
    ASSERT_TRUE(peer_.Send("mple>\r\r\n"));
    EXPECT_EQ(peer_.Reply(), "250 Ok, Please Specify recipent");
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectServiceEnded(client, 0);
    EXPECT_TRUE(Contains(ClientOut(), "Progress: MAIL FROM <s@x.example>\n")) << ClientOut();
}

TEST_F(SmtpSession, ALineOverTheLimitIsRefusedAndTheSessionGoesOn) {
    pid_t client = StartService();
    Helo();
    // Two megabytes without a line feed, then its end.
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(peer_.Send(block));
    EXPECT_EQ(peer_.Command(""), "500 Line too long");
    EXPECT_EQ(peer_.Command("NOOP"), "550 NOOP no supported");
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectServiceEnded(client, 0);
}

TEST_F(SmtpSession, SocketLoggingShowsTheRawDialogue) {
    pid_t client = StartService({"--socket-logging", "Y"});
    Helo();
    EXPECT_EQ(peer_.Command("NOOP"), "550 NOOP no supported");
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    ExpectServiceEnded(client, 0);
    const std::string greeting = "220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready\r\n";
    EXPECT_TRUE(Contains(Log(), greeting + "HELO peer.example\r\n250 " + mailHost_ +
                                    "\r\nNOOP\r\n550 NOOP no supported\r\nQUIT\r\n" + kClosing + "\r\n"))
        << Log();
    // Status lines stay out of the log meanwhile.
    EXPECT_FALSE(Contains(Log(), "-- Waiting ..")) << Log();
    EXPECT_TRUE(Contains(ClientOut(), "Progress: Waiting ..\n")) << ClientOut();
}

TEST_F(SmtpSession, APeerThatDropsTheConnectionEndsWithSmtpGetError) {
    pid_t client = StartService();
    Helo();
    EXPECT_EQ(peer_.Command("MAIL FROM:<s@x.example>"), "250 Ok, Please Specify recipent");
    peer_.Close();
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(InOrder(ClientOut(), {"Error: recv Socket is not connected\n", "Error: SMTP Get Error\n"}))
        << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "Finished:")) << ClientOut();
}

TEST_F(SmtpSession, APeerThatDropsBeforeHeloEndsWithoutAResultLine) {
    pid_t client = StartService();
    ConnectPeer();
    peer_.Close();
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(Contains(ClientOut(), "Error: recv Socket is not connected\n")) << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "SMTP Get Error")) << ClientOut();
}

// ---- peers that go silent or stop reading ---------------------------------------------------------

// The library's idle time-out, short for the tests.
constexpr int kIdleSeconds = 2;
const char* const kTimeoutReply = "421 Timeout, closing transmission channel";

class SmtpIdle : public SmtpSession {
  protected:
    void SetUp() override {
        setenv("DORVANE_WINSOCK_IDLE_TIMEOUT", std::to_string(kIdleSeconds).c_str(), 1);
        SmtpSession::SetUp();
    }
    void TearDown() override {
        SmtpSession::TearDown();
        unsetenv("DORVANE_WINSOCK_IDLE_TIMEOUT");
    }
    // The peer hears the time-out's reply, then the end of the connection.
    void ExpectTimeoutReply() {
        EXPECT_EQ(peer_.Reply(kIdleSeconds * 1000 + 20000), kTimeoutReply);
        EXPECT_EQ(peer_.Reply(), SmtpPeer::kClosed);
    }
};

// Waiting for the peer to come is not idle: accept waits longer than the time-out.
TEST_F(SmtpIdle, APeerSilentAfterHeloIsToldAndTheServiceEnds) {
    pid_t client = StartService({"--socket-logging", "Y"});
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSeconds * 1000 + 500));
    Helo();
    ExpectTimeoutReply();
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(InOrder(ClientOut(), {"Progress: Connected with SMTP Server\n",
                                      "Error: recv Connection timed out\n", "Error: SMTP Get Error\n"}))
        << ClientOut();
    EXPECT_TRUE(InOrder(Log(), {"HELO peer.example\r\n250 " + mailHost_ + "\r\n" + kTimeoutReply + "\r\n",
                                "* Cleaning up Sockets\r\n"}))
        << Log();
    EXPECT_FALSE(Contains(ClientOut(), "Finished:")) << ClientOut();
}

TEST_F(SmtpIdle, APeerSilentInsideDataIsToldAndTheServiceEnds) {
    pid_t client = StartService();
    Helo();
    EXPECT_EQ(peer_.Command("MAIL FROM:<s@x.example>"), "250 Ok, Please Specify recipent");
    EXPECT_EQ(peer_.Command("RCPT TO:<r@y.example>"), "250 Ok, Expecting Data soon ...");
    EXPECT_EQ(peer_.Command("DATA"), "354 Start Mail Input, End with <CRLF>.<CRLF>");
    ASSERT_TRUE(peer_.Send("Subject: cut short\r\n\r\nthe first line, then nothing"));
    ExpectTimeoutReply();
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(Contains(ClientOut(), "Error: SMTP Get Error\n")) << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "250 Ok, Message Processed")) << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "Finished:")) << ClientOut();
}

// A peer that floods commands and reads no reply fills both sides' buffers; the blocked reply times
// out and the service ends, with no wait for a further reply or the time-out's own.
TEST_F(SmtpIdle, APeerThatStopsReadingIsEnded) {
    pid_t client = StartService();
    peer_.SetReceiveBuffer(4096);
    Helo();
    std::string flood;
    for (int i = 0; i < 400000; ++i) flood += "NOOP\r\n";  // 9 MB of replies
    peer_.Send(flood);  // fails once the server has given the connection up
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(InOrder(ClientOut(), {"Error: send Connection timed out\n", "Error: SMTP Get Error\n"}))
        << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "Error: recv ")) << ClientOut();
}

// ---- real SMTP clients ----------------------------------------------------------------------------

TEST_F(SmtpSession, PythonSmtplibFallsBackToHelo) {
    pid_t client = StartService();
    std::string out = root_ + "/smtplib.out";
    EXPECT_EQ(Run({"/usr/bin/env", "python3", SMTP_TEST_SOURCE_DIR "/smtplib_session.py", mailHost_}, out), 0)
        << ReadFile(out);
    EXPECT_EQ(ReadFile(out),
              "esmtp False\n"
              "helo " +
                  mailHost_ +
                  "\n"
                  "mail 250 Ok, Please Specify recipent\n"
                  "rcpt 250 Ok, Expecting Data soon ...\n"
                  "noop 550 NOOP no supported\n"
                  "vrfy 550 VRFY no supported\n"
                  "rset 250 Ok, start again\n"
                  "quit 221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel\n");
    ExpectServiceEnded(client, 0);
    // smtplib's own spelling of the verbs.
    EXPECT_TRUE(InOrder(
        ClientOut(), {"Progress: EHLO ", "Progress: HELO ", "Progress: MAIL FROM <sender@python.example>\n",
                      "Progress: RCPT TO <rcpt@python.example>\n", "Finished: Receive Finished\n"}))
        << ClientOut();
}

TEST_F(SmtpSession, SwaksUpToTheRecipient) {
    pid_t client = StartService();
    std::string out = root_ + "/swaks.out";
    Run({"/usr/bin/env", "swaks", "--server", mailHost_ + ":25", "--helo", "swaks.example", "--from",
         "sender@swaks.example", "--to", "rcpt@swaks.example", "--quit-after", "RCPT", "--timeout", "30"},
        out);
    std::string transcript = ReadFile(out);
    EXPECT_TRUE(InOrder(transcript,
                        {"<-  220 " + mailHost_ + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready",
                         "-> EHLO swaks.example", "<** 550 Expected HELO", "-> HELO swaks.example",
                         "<-  250 " + mailHost_, "-> MAIL FROM:<sender@swaks.example>",
                         "<-  250 Ok, Please Specify recipent", "-> RCPT TO:<rcpt@swaks.example>",
                         "<-  250 Ok, Expecting Data soon ...", "-> QUIT", std::string("<-  ") + kClosing}))
        << transcript;
    ExpectServiceEnded(client, 0);
}

TEST_F(SmtpSession, CurlSendsAMessage) {
    pid_t client = StartService();
    std::string message = root_ + "/message.txt";
    {
        std::FILE* f = std::fopen(message.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("Subject: test\r\n\r\nHello.\r\n", f);
        std::fclose(f);
    }
    std::string out = root_ + "/curl.out";
    // curl writes its trace to standard error: run it through a shell to keep it.
    Run({"/bin/sh", "-c",
         "exec curl -v -sS --max-time 30 smtp://" + mailHost_ +
             ":25/curl.example --mail-from sender@curl.example --mail-rcpt rcpt@curl.example -T " + message +
             " 2>&1"},
        out);
    std::string trace = ReadFile(out);
    EXPECT_TRUE(InOrder(
        trace,
        {"< 220 " + mailHost_, "> EHLO curl.example", "< 550 Expected HELO", "> HELO curl.example",
         "< 250 " + mailHost_, "> MAIL FROM:<sender@curl.example>", "< 250 Ok, Please Specify recipent",
         "> RCPT TO:<rcpt@curl.example>", "< 250 Ok, Expecting Data soon ...", "> DATA",
         "< 354 Start Mail Input, End with <CRLF>.<CRLF>", "< 250 Ok, Message Processed"}))
        << trace;
    ExpectServiceEnded(client, 0);
}

// ---- the network start and the wait in accept -----------------------------------------------------

TEST_F(SmtpSession, AnUnknownHostGivesTheResolversText) {
    pid_t client =
        StartClient({"--winsock-dir", SMTPRV_BIN_DIR, "--mail-host", "no-such-host.invalid"}, clientOut_);
    ExpectServiceEnded(client, 1);
    const std::string out = ClientOut();
    const char* const resolverTexts[] = {"Host not found", "Non-authoritative host not found",
                                         "Non-recoverable error",
                                         "Valid name, no data record of requested type"};
    bool found = false;
    for (const char* text : resolverTexts)
        found = found || Contains(out, std::string("Error: GetHostByName::") + text + "\n");
    EXPECT_TRUE(found) << out;
    EXPECT_FALSE(Contains(out, "Accepting on Host")) << out;
    EXPECT_FALSE(Contains(Log(), "socket::")) << Log();
}

// Neither host answer names a host: nothing is resolved and no socket is made.
TEST_F(SmtpSession, AnEmptyHostNameIsNotFound) {
    pid_t client =
        StartClient({"--winsock-dir", SMTPRV_BIN_DIR, "--mail-host", "", "--send-host", ""}, clientOut_);
    ExpectServiceEnded(client, 1);
    EXPECT_TRUE(Contains(ClientOut(), "Error: GetHostByName::Host not found\n")) << ClientOut();
    EXPECT_FALSE(Contains(Log(), "Accepting on Host")) << Log();
    EXPECT_FALSE(Contains(Log(), "socket::")) << Log();
}

class WinSockRefused : public SmtpSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(WinSockRefused, LoadWinSockFailed) {
    std::string dir = GetParam()[0] != '\0' ? GetParam() : emptyDir_;
    pid_t client = StartClient({"--winsock-dir", dir}, clientOut_);
    EXPECT_EQ(WaitExit(client), 1) << ClientOut();
    EXPECT_TRUE(WaitNoChildren()) << Log();
    EXPECT_TRUE(Contains(ClientOut(), "Error: Load WinSock Failed\n")) << ClientOut();
    EXPECT_FALSE(Contains(ClientOut(), "Loaded WinSock")) << ClientOut();
    EXPECT_TRUE(InOrder(Log(), {"-- Loading WinSock in <" + dir + ">\r\n", "-- Load WinSock Failed\r\n",
                                "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
        << Log();
    EXPECT_FALSE(Contains(Log(), "* Unloaded WinSock")) << Log();
}

// A directory without winsock.dll (the fixture's empty one), and a library that lacks one function.
INSTANTIATE_TEST_SUITE_P(Directories, WinSockRefused, ::testing::Values("", WINSOCK_LACKING_DIR));

TEST_F(SmtpSession, CancelDuringAcceptEndsTheWaitAndTheServer) {
    pid_t client = StartService({"--cancel-after", "4"});
    ExpectServiceEnded(client, 1);
    // The service end came from inside the blocking hook: the clean-up waited for accept to return.
    EXPECT_TRUE(InOrder(Log(), {"-- Waiting ..\r\n", "* Cannot clean up sockets, in blocking socket call\r\n",
                                "* Cleaning up Sockets\r\n", "  -- WSACleanup ok\r\n",
                                "* Unloaded WinSock\r\n", "-- accept::Not a WinSock error\r\n"}))
        << Log();
    EXPECT_FALSE(Contains(Log(), "Accepted connection")) << Log();
}

TEST_F(SmtpSession, CloseDuringAcceptIsRetriedUntilTheWaitHasEnded) {
    pid_t server = StartServer("");
    pid_t client = StartService();
    LetAcceptBegin();
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0) << Log();
    EXPECT_EQ(WaitExit(client), 1) << ClientOut();
    EXPECT_TRUE(InOrder(Log(), {"-- Waiting ..\r\n", "Cannot Close, in blocking socket call\r\n",
                                "-- accept::Not a WinSock error\r\n", "* Cleaning up Sockets\r\n",
                                "* Unloaded WinSock\r\n", "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
        << Log();
    EXPECT_TRUE(Contains(ClientOut(), "Error: accept::Not a WinSock error\n")) << ClientOut();
}

TEST_F(SmtpSession, ClientGoneDuringAcceptEndsTheServiceCleanly) {
    pid_t server = StartServer("");
    pid_t client = StartService();
    LetAcceptBegin();
    kill(client, SIGKILL);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);
    EXPECT_EQ(WaitExit(server), 0) << Log();
    EXPECT_TRUE(
        InOrder(Log(), {"-- Waiting ..\r\n", "-- The client has disconnected.\r\n",
                        "* Cannot clean up sockets, in blocking socket call\r\n", "* Cleaning up Sockets\r\n",
                        "* Unloaded WinSock\r\n", "-- accept::Not a WinSock error\r\n", "* Ending DDE\r\n",
                        "  - Ended Ok\r\n"}))
        << Log();
    // Nobody listens any more.
    SmtpPeer late;
    EXPECT_FALSE(late.Connect(mailHost_, 25, 200));
}

// ---- the end of a service while the server waits in recv ----------------------------------------

enum class TRecvEnd { Cancel, ShutDown, ClientGone, Close };

struct RecvEndCase {
    const char* name;
    TRecvEnd end;
    std::vector<std::string> logLines;  // in this order, after "Connected with SMTP Server"
};

void PrintTo(const RecvEndCase& c, std::ostream* os) {
    *os << c.name;
}

class RecvWaitEnded : public SmtpSession, public ::testing::WithParamInterface<RecvEndCase> {};

// The end comes while the command loop waits for the peer's next command. A cancel, a shut-down or
// the client's exit is dispatched from inside the blocking hook, so the clean-up waits until recv has
// returned; a close cancels the call and is retried until the service has unwound.
TEST_P(RecvWaitEnded, TheReadFailsAndTheServiceEndsCleanly) {
    const RecvEndCase& c = GetParam();
    // Started here, so that its exit status is seen (a crash under the sanitizers too).
    pid_t server = StartServer("");
    std::vector<std::string> args;
    if (c.end == TRecvEnd::Cancel) args = {"--cancel-after", "3"};
    if (c.end == TRecvEnd::ShutDown) args = {"--shutdown-after", "3"};
    pid_t client = StartService(args);
    Helo();
    ASSERT_TRUE(WaitForText(logPath_, "-- Connected with SMTP Server\r\n")) << Log();
    // The HELO reply and the notice of "Connected with SMTP Server" come just before the server enters
    // recv; give it time to be inside the blocking call.
    if (c.end == TRecvEnd::ClientGone || c.end == TRecvEnd::Close) LetAcceptBegin();
    if (c.end == TRecvEnd::ClientGone) kill(client, SIGKILL);
    if (c.end == TRecvEnd::Close) kill(server, SIGTERM);
    EXPECT_EQ(peer_.Reply(), SmtpPeer::kClosed);
    EXPECT_EQ(WaitExit(server), 0) << Log();
    EXPECT_EQ(WaitExit(client), c.end == TRecvEnd::ClientGone ? 128 + SIGKILL : 1) << ClientOut();
    EXPECT_TRUE(WaitNoChildren()) << Log();

    std::vector<std::string> expected = {"-- Connected with SMTP Server\r\n"};
    expected.insert(expected.end(), c.logLines.begin(), c.logLines.end());
    expected.insert(expected.end(), {"* Ending DDE\r\n", "  - Ended Ok\r\n"});
    EXPECT_TRUE(InOrder(Log(), expected)) << Log();
    EXPECT_FALSE(Contains(Log(), "Receive Finished")) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecvWaitEnded,
    ::testing::Values(
        RecvEndCase{"cancel",
                    TRecvEnd::Cancel,
                    {"* Cannot clean up sockets, in blocking socket call\r\n", "* Cleaning up Sockets\r\n",
                     "  -- WSACleanup ok\r\n", "* Unloaded WinSock\r\n", "-- recv Not a WinSock error\r\n",
                     "-- SMTP Get Error\r\n"}},
        RecvEndCase{"shut-down",
                    TRecvEnd::ShutDown,
                    {"* Cannot clean up sockets, in blocking socket call\r\n", "* Cleaning up Sockets\r\n",
                     "  -- WSACleanup ok\r\n", "* Unloaded WinSock\r\n", "-- recv Not a WinSock error\r\n",
                     "-- SMTP Get Error\r\n"}},
        RecvEndCase{"client gone",
                    TRecvEnd::ClientGone,
                    {"-- The client has disconnected.\r\n",
                     "* Cannot clean up sockets, in blocking socket call\r\n", "* Cleaning up Sockets\r\n",
                     "* Unloaded WinSock\r\n", "-- recv Not a WinSock error\r\n", "-- SMTP Get Error\r\n"}},
        RecvEndCase{"close",
                    TRecvEnd::Close,
                    {"Cannot Close, in blocking socket call\r\n", "-- recv Not a WinSock error\r\n",
                     "-- SMTP Get Error\r\n", "* Cleaning up Sockets\r\n", "* Unloaded WinSock\r\n"}}),
    [](const ::testing::TestParamInfo<RecvEndCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ' || ch == '-') ch = '_';
        return name;
    });

}  // namespace
