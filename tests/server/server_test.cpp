// The server task and its client as processes: start-up and its log, the single-instance rule, the
// option letters, the close on SIGTERM, and dvrecv's conversation with the server.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/server/process_fixture.h"

namespace {

const char* const kVersionLine = "Dorvane SMTP Receive Server vs 1.1.1.2";

const std::vector<std::string> kRequestOrder = {
    "Request: REQ_LogOn",           "Request: REQ_WinSock_Dir",        "Request: REQ_Get_MailServer",
    "Request: REQ_Send_MailServer", "Request: REQ_TimeZone",           "Request: REQ_UserName",
    "Request: REQ_Password",        "Request: REQ_DelMessages",        "Request: REQ_LogOn",
    "Request: REQ_Download_Dir",    "Request: REQ_Message_Check_Size", "Request: REQ_Spool_Drive",
};

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

using ServerAlone = ServerProcessTest;

TEST_F(ServerAlone, LogsStartAndReadyLinesKeepsOneInstanceAndEndsOnTerm) {
    // A trace left by an earlier run is not continued.
    { std::ofstream(serverDde_, std::ios::binary) << "Version 1.0\r\nDDE Error 0 (0x0) :Unknown error\r\n"; }
    pid_t server = StartServer("");
    std::string logBefore = ReadFile(logPath_);

    pid_t second = Spawn({serverExe_}, work_, "");
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_EQ(ReadFile(logPath_), logBefore);
    EXPECT_TRUE(Alive(server));

    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
    EXPECT_EQ(ReadFile(logPath_), std::string(kVersionLine) +
                                      "\n"
                                      "* DDE Started OK\r\n"
                                      "No Command Line\r\n"
                                      "-- Dorvane SMTP Receive Server vs 1.1.1.2 (16 Bit)\r\n"
                                      "-- DDE Started, waiting for connections\r\n"
                                      "* Ending DDE\r\n"
                                      "  - Ended Ok\r\n");

    // One two-line record for each of the two ready notices, which had nobody to go to.
    std::vector<std::string> trace = Lines(ReadFile(serverDde_));
    ASSERT_EQ(trace.size(), 5u) << ReadFile(serverDde_);
    EXPECT_EQ(trace[0], "Version 1.0\r");
    EXPECT_EQ(trace[1].rfind("DDE Error ", 0), 0u);
    EXPECT_EQ(trace[2], "  -- :Poke : Dorvane SMTP Receive Server vs 1.1.1.2 (16 Bit)\r");
    EXPECT_EQ(trace[3].rfind("DDE Error ", 0), 0u);
    EXPECT_EQ(trace[4], "  -- :Poke : DDE Started, waiting for connections\r");
}

// A second instance shows the running one's window normally: a server started minimized lists its
// lines on the screen from then on.
TEST_F(ServerAlone, ASecondInstanceShowsTheRunningWindow) {
    std::string screen = root_ + "/screen.out";
    pid_t server = StartServer("m", screen);
    EXPECT_EQ(ReadFile(screen), "Dorvane SMTP Receive Server 1.1.1.2\n");  // the icon's caption only
    EXPECT_EQ(WaitExit(Spawn({serverExe_}, work_, "")), 0);

    pid_t client = StartClient({"--no-start", "--shutdown-after", "0"}, root_ + "/client.out");
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_EQ(WaitExit(server), 0);
    EXPECT_TRUE(
        InOrder(ReadFile(screen), {"Dorvane SMTP Receive Server 1.1.1.2\n", "DDE connection confirmed.\n"}))
        << ReadFile(screen);
}

// The platform grants no queue above its limit: 8 messages are too few, 9 are enough.
TEST_F(ServerAlone, AQueueOfEightOrFewerMessagesIsRefused) {
    std::string err = root_ + "/server.err";
    setenv("DORVANE_MESSAGE_QUEUE_MAX", "8", 1);
    pid_t refused = Spawn({serverExe_}, work_, "", err);
    EXPECT_EQ(WaitExit(refused), 255);  // -1
    EXPECT_EQ(ReadFile(err), "Dorvane SMTP Receive Server 1.1.1.2 SetMessageQueue: Message Queue Failure\n");
    EXPECT_FALSE(std::filesystem::exists(logPath_));

    setenv("DORVANE_MESSAGE_QUEUE_MAX", "9", 1);
    pid_t server = StartServer("");
    unsetenv("DORVANE_MESSAGE_QUEUE_MAX");
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
}

// A trace that cannot be opened is told once, with its name as the caption, and the server runs on.
TEST_F(ServerAlone, AnUnwritableTraceIsToldOnceAndTheServerRunsOn) {
    std::filesystem::create_directory(serverDde_);
    std::string err = root_ + "/server.err";
    pid_t server = Spawn({serverExe_}, work_, "", err);
    ASSERT_TRUE(WaitForText(logPath_, "-- DDE Started, waiting for connections\r\n")) << ReadFile(logPath_);
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
    // The caption is the name in the form the program knows its own path.
    std::string caption = "C:" + serverDde_;
    std::replace(caption.begin(), caption.end(), '/', '\\');
    EXPECT_EQ(ReadFile(err), caption + ": Error opening dde logfile\n");
    EXPECT_TRUE(
        InOrder(ReadFile(logPath_), {"* DDE Started OK\r\n", "* Ending DDE\r\n", "  - Ended Ok\r\n"}));
}

struct OptionCase {
    const char* commandLine;
    std::vector<std::string> logLines;  // after "* DDE Started OK"
    bool listOnScreen;                  // visible and not minimized
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << "command line '" << c.commandLine << "'";
}

class ServerOptions : public ServerProcessTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ServerOptions, LettersAnywhereInAnyCase) {
    const OptionCase& c = GetParam();
    std::string screen = root_ + "/screen.out";
    pid_t server = StartServer(c.commandLine, screen);
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);

    std::string log = ReadFile(logPath_);
    std::string expected = "* DDE Started OK\r\n";
    for (const std::string& line : c.logLines) expected += line + "\r\n";
    expected += "-- Dorvane SMTP Receive Server vs 1.1.1.2 (16 Bit)\r\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    bool shown = ReadFile(screen).find("DDE Started, waiting for connections") != std::string::npos;
    EXPECT_EQ(shown, c.listOnScreen) << ReadFile(screen);
}

INSTANTIATE_TEST_SUITE_P(
    Letters, ServerOptions,
    ::testing::Values(
        OptionCase{"", {"No Command Line"}, true},
        OptionCase{"-m -i",
                   {"Command Line = :-m -i:", "-- Minimizing on startup", "-- Ignoring quit requests"},
                   false},
        OptionCase{
            "/hide",
            {"Command Line = :/hide:", "-- Hiding main window on startup", "-- Ignoring quit requests"},
            true},
        OptionCase{"mih",
                   {"Command Line = :mih:", "-- Minimizing on startup", "-- Ignoring quit requests",
                    "-- Hiding main window on startup"},
                   false},
        OptionCase{"-h", {"Command Line = :-h:", "-- Hiding main window on startup"}, false},
        OptionCase{" xMm ",
                   {"Command Line = : xMm :", "-- Minimizing on startup", "-- Minimizing on startup"},
                   false}));

using ClientConversation = ServerProcessTest;

TEST_F(ClientConversation, LivenessTwelveRequestsInOrderAndServiceEnd) {
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--print-requests"}, out);
    EXPECT_EQ(WaitExit(client), 1);  // no session, so no "Dorvane_Finished"
    EXPECT_TRUE(WaitNoChildren());

    std::vector<std::string> lines = Lines(ReadFile(out));
    EXPECT_EQ(LinesStartingWith(lines, "Request: "), kRequestOrder);
    EXPECT_TRUE(InOrder(ReadFile(out), {"Progress: Dorvane SMTP Receive Server 1.1.1.2\n", "Execute: Alive\n",
                                        "Request: REQ_LogOn\n"}))
        << ReadFile(out);

    std::string log = ReadFile(logPath_);
    EXPECT_TRUE(
        InOrder(log, {"-- DDE connection confirmed.\r\n", "-- Recieved Test Alive from client\r\n",
                      "-- Dorvane SMTP Receive Server 1.1.1.2\r\n", "-- Connected back to client OK\r\n",
                      "* Initing Sockets\r\n", "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
        << log;
    EXPECT_EQ(log.find("Logging sockets"), std::string::npos);
}

struct LoggingCase {
    const char* answer;
    bool on;
};

void PrintTo(const LoggingCase& c, std::ostream* os) {
    *os << "answer '" << c.answer << "'";
}

class SocketLoggingAnswer : public ServerProcessTest, public ::testing::WithParamInterface<LoggingCase> {};

TEST_P(SocketLoggingAnswer, SecondLogOnAnswerSwitchesIt) {
    std::string out = root_ + "/client.out";
    // The first LogOn answer is Y in every case: only the second one counts.
    pid_t client = StartClient({"--logon", "Y", "--socket-logging", GetParam().answer}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(WaitNoChildren());
    bool told = ReadFile(out).find("Progress: Logging sockets\n") != std::string::npos;
    EXPECT_EQ(told, GetParam().on) << ReadFile(out);
    // While socket logging is on, status lines stay out of the log.
    EXPECT_EQ(ReadFile(logPath_).find("-- Logging sockets"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, SocketLoggingAnswer,
                         ::testing::Values(LoggingCase{"Y", true}, LoggingCase{" y ", true},
                                           LoggingCase{"yes", true}, LoggingCase{"N", false},
                                           LoggingCase{"ok", false}, LoggingCase{"", false}));

TEST_F(ClientConversation, ShutDownWithoutSessionClosesTheServer) {
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--no-start", "--shutdown-after", "0"}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(WaitNoChildren());
    std::string log = ReadFile(logPath_);
    EXPECT_TRUE(InOrder(log, {"-- DDE connection confirmed.\r\n", "* Ending DDE\r\n", "  - Ended Ok\r\n"}))
        << log;
    EXPECT_EQ(log.find("* Initing Sockets"), std::string::npos);
}

TEST_F(ClientConversation, IgnoreQuitKeepsTheServerAfterTheService) {
    pid_t server = StartServer("-i");
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--no-start", "--shutdown-after", "0"}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(Alive(server));
    EXPECT_EQ(ReadFile(logPath_).find("* Ending DDE"), std::string::npos);

    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
    EXPECT_TRUE(InOrder(ReadFile(logPath_), {"* Ending DDE\r\n", "  - Ended Ok\r\n"}));
}

TEST_F(ClientConversation, AdviseLoopsOnTheListedItemsOnly) {
    std::string out = root_ + "/client.out";
    std::vector<std::string> args = {"--no-start", "--shutdown-after", "0"};
    const std::vector<std::string> accepted = {"QueueMessage",    "Progress",           "Warn",
                                               "Error",           "Finished",           "REQ_LogOn",
                                               "REQ_WinSock_Dir", "REQ_Get_MailServer", "REQ_Send_MailServer",
                                               "REQ_TimeZone"};
    const std::vector<std::string> refused = {"RecvMessage", "REQ_Password", "REQ_Spool_Drive"};
    for (const auto& list : {accepted, refused})
        for (const std::string& item : list) args.insert(args.end(), {"--advise", item});
    pid_t client = StartClient(args, out);
    EXPECT_EQ(WaitExit(client), 1);
    std::string text = ReadFile(out);
    for (const std::string& item : accepted)
        EXPECT_NE(text.find("Advise: " + item + " accepted\n"), std::string::npos) << item << "\n" << text;
    for (const std::string& item : refused)
        EXPECT_NE(text.find("Advise: " + item + " refused\n"), std::string::npos) << item << "\n" << text;
}

// A start request during the liveness check or the configuration requests is refused like one during
// the session: the service runs once.
TEST_F(ClientConversation, SecondStartBeforeTheSessionIsRefused) {
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--print-requests", "--execute-when", "Alive=Dorvane_ServiceStart",
                                "--execute-when", "REQ_TimeZone=Dorvane_ServiceStart"},
                               out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(WaitNoChildren());
    std::string log = ReadFile(logPath_);
    EXPECT_EQ(Count(log, "-- DDE::Service requested - already in progress\r\n"), 2u) << log;
    EXPECT_EQ(Count(log, "-- Dorvane SMTP Receive Server 1.1.1.2\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "* Initing Sockets\r\n"), 1u) << log;
    EXPECT_EQ(LinesStartingWith(Lines(ReadFile(out)), "Request: "), kRequestOrder);
}

// A close while a configuration request waits for the client is retried until the service has
// unwound; its log line appears once for each new depth.
TEST_F(ClientConversation, CloseWhileARequestWaits) {
    pid_t server = StartServer("");
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--print-requests", "--delay-request", "REQ_TimeZone=3"}, out);
    ASSERT_TRUE(WaitForText(out, "Request: REQ_TimeZone\n")) << ReadFile(out);
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
    EXPECT_EQ(WaitExit(client), 1);

    std::string log = ReadFile(logPath_);
    std::vector<std::string> closeLines = LinesStartingWith(Lines(log), "Cannot Close, signal set (");
    ASSERT_FALSE(closeLines.empty()) << log;
    EXPECT_EQ(closeLines[0], "Cannot Close, signal set (1)\r");
    for (std::size_t i = 1; i < closeLines.size(); ++i) EXPECT_NE(closeLines[i], closeLines[i - 1]) << log;
    EXPECT_LT(closeLines.size(), 6u) << log;
    // The window went only after the service had ended.
    EXPECT_TRUE(InOrder(log, {"Cannot Close, signal set (1)\r\n", "* Initing Sockets\r\n", "* Ending DDE\r\n",
                              "  - Ended Ok\r\n"}))
        << log;
    EXPECT_EQ(LinesStartingWith(Lines(ReadFile(out)), "Request: "), kRequestOrder);
}

}  // namespace

namespace {

struct CommandCase {
    const char* command;
    const char* logLine;     // "" for none
    const char* clientLine;  // "" for none
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << "command '" << c.command << "'";
}

class ClientCommand : public ServerProcessTest, public ::testing::WithParamInterface<CommandCase> {};

// Each command without a running session, then a shut-down that closes the server.
TEST_P(ClientCommand, AnsweredWithoutASession) {
    const CommandCase& c = GetParam();
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--no-start", "--execute", c.command, "--shutdown-after", "0"}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(WaitNoChildren());
    std::string log = ReadFile(logPath_);
    if (*c.logLine) {
        EXPECT_TRUE(InOrder(log, {std::string(c.logLine) + "\r\n", "* Ending DDE\r\n"})) << log;
    }
    if (*c.clientLine) {
        const std::string line = c.clientLine;
        EXPECT_NE(ReadFile(out).find(line + "\n"), std::string::npos) << ReadFile(out);
        // An error or warning notice is not sent again as progress.
        EXPECT_EQ(ReadFile(out).find("Progress: " + line.substr(line.find(": ") + 2)), std::string::npos)
            << ReadFile(out);
    }
    EXPECT_EQ(log.find("* Initing Sockets"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ClientCommand,
    ::testing::Values(CommandCase{"Dorvane_SetHeaderScan", "-- SMTP Cannot scan for mail headers",
                                  "Error: SMTP Cannot scan for mail headers"},
                      CommandCase{"Dorvane_SetMessageRETR", "-- Set to Message Retrieval", ""},
                      CommandCase{"Dorvane_ServiceCancel",
                                  "-- DDE::Service Cancel requested - not started anyway", ""},
                      CommandCase{"Dorvane_Alive", "-- Recieved Test Alive from client", ""},
                      CommandCase{"Dorvane_Unknown", "", ""}));

TEST_F(ClientConversation, PasswordIsAnsweredButNeverShown) {
    std::string passwordFile = root_ + "/password";
    { std::ofstream(passwordFile) << "Zq7-secret-Zq7\n"; }
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--print-requests", "--password-file", passwordFile}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(WaitNoChildren());
    EXPECT_NE(ReadFile(out).find("Request: REQ_Password\n"), std::string::npos);
    for (const std::string& file : {out, logPath_, serverDde_, work_ + "/smtprv.dde", root_ + "/server.out"})
        EXPECT_EQ(ReadFile(file).find("Zq7-secret-Zq7"), std::string::npos) << file;
}

}  // namespace

namespace {

// The client ends only the server's conversation to its sink: the server forgets that dead handle and
// ends the client's conversation too, so the client is not left attached to a server that has ended
// the service (here one that stays, with -i).
TEST_F(ClientConversation, SinkConversationEndedByTheClientEndsTheOtherOne) {
    pid_t server = StartServer("-i");
    std::string out = root_ + "/client.out";
    pid_t client = StartClient({"--no-start", "--drop-sink-after", "0"}, out);
    EXPECT_EQ(WaitExit(client), 1);
    EXPECT_TRUE(Alive(server));
    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);

    std::string log = ReadFile(logPath_);
    EXPECT_EQ(Count(log, "-- The client has disconnected.\r\n"), 1u) << log;
}

}  // namespace

namespace {

// A refused second instance opens no trace: the running one's file keeps its bytes while it runs, and
// at its end holds its own header and records once, without the hole of NUL bytes that a truncation
// under its open stream would leave where it had already written.
TEST_F(ServerAlone, ARefusedSecondInstanceLeavesTheRunningTraceAlone) {
    pid_t server = StartServer("-i");
    ASSERT_TRUE(std::filesystem::exists(serverDde_));
    std::string traceBefore = ReadFile(serverDde_);

    EXPECT_EQ(WaitExit(Spawn({serverExe_, "-m"}, work_, "")), 0);
    EXPECT_EQ(ReadFile(serverDde_), traceBefore);
    EXPECT_TRUE(Alive(server));

    kill(server, SIGTERM);
    EXPECT_EQ(WaitExit(server), 0);
    std::string trace = ReadFile(serverDde_);
    EXPECT_EQ(trace.find('\0'), std::string::npos) << trace.size() << " bytes";
    EXPECT_EQ(trace.rfind("Version 1.0\r\n", 0), 0u) << trace;
    EXPECT_EQ(Count(trace, "Version 1.0\r\n"), 1u) << trace;
    EXPECT_EQ(Count(trace, "  -- :Poke : DDE Started, waiting for connections\r\n"), 1u) << trace;
}

}  // namespace
