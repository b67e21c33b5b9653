#include "net/socket_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/winsock_dll.h"
#include "platform/test_dir.h"
#include "state/quit_signal.h"
#include "state/service_state.h"
#include "state/task_state.h"

namespace {

// Puts bytes into a receive buffer of the channel's size as one receive would.
class ExtractLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        buffer_.assign(kReceiveBufferSize, '\0');
        ReceiveBuffer = buffer_.data();
        BufferCount = 0;
        BufferPos = 0;
    }
    void TearDown() override {
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
    }
    void Receive(const std::string& bytes) {
        ASSERT_LE(bytes.size(), static_cast<std::size_t>(kReceiveBlock));
        std::memcpy(buffer_.data(), bytes.data(), bytes.size());
        BufferCount = static_cast<std::int16_t>(bytes.size());
        BufferPos = 0;
    }
    // Every complete line the bytes give, with what is left as the partial line.
    std::vector<std::string> Lines(const std::string& bytes, std::string& partial) {
        Receive(bytes);
        std::vector<std::string> lines;
        std::string line;
        while (ExtractLine(line)) {
            lines.push_back(line);
            line.clear();
        }
        partial = line;
        return lines;
    }

    std::vector<char> buffer_;
};

struct LineCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string partial;
};

TEST_F(ExtractLineTest, CasesOfOneReceive) {
    const LineCase cases[] = {
        {"crlf", "HELO host\r\n", {"HELO host"}, ""},
        {"bare line feed", "HELO host\n", {"HELO host"}, ""},
        {"two carriage returns", "QUIT\r\r\n", {"QUIT"}, ""},
        {"carriage return inside", "a\rb\r\n", {"a\rb"}, ""},
        {"two commands in one packet", "HELO h\r\nMAIL FROM:<a@b>\r\n", {"HELO h", "MAIL FROM:<a@b>"}, ""},
        {"empty lines", "\r\n\n", {"", ""}, ""},
        {"no line feed", "HELO h", {}, "HELO h"},
        {"line then partial", "RSET\r\nQU", {"RSET"}, "QU"},
        {"zero byte kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, ""},
        {"only carriage returns", "\r\r\n", {""}, ""},
    };
    for (const LineCase& c : cases) {
        std::string partial;
        EXPECT_EQ(Lines(c.bytes, partial), c.lines) << c.name;
        EXPECT_EQ(partial, c.partial) << c.name;
        EXPECT_EQ(BufferCount, 0) << c.name;
        EXPECT_EQ(BufferPos, 0) << c.name;
        EXPECT_FALSE(LineTooLong()) << c.name;
    }
}

TEST_F(ExtractLineTest, BytesAfterTheLineFeedWaitForTheNextCall) {
    Receive("HELO h\r\nMAIL");
    std::string line;
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "HELO h");
    EXPECT_EQ(BufferPos, 8);
    EXPECT_EQ(BufferCount, 12);
}

TEST_F(ExtractLineTest, ALineSplitOverReceivesIsJoined) {
    std::string line;
    Receive("MAIL FR");
    EXPECT_FALSE(ExtractLine(line));
    Receive("OM:<a@b>\r");
    EXPECT_FALSE(ExtractLine(line));
    Receive("\nRSET\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "MAIL FROM:<a@b>");
}

// The end of message data is exactly "." CR LF after a CR LF, so the channel tells how many carriage
// returns each line lost at its end, also when they and the line feed come in different receives.
TEST_F(ExtractLineTest, TellsTheCarriageReturnsThatEndedALine) {
    const struct {
        std::vector<std::string> receives;
        std::size_t carriageReturns;
        std::string line;
    } cases[] = {
        {{".\r\n"}, 1, "."},
        {{".\n"}, 0, "."},
        {{"\r\n"}, 1, ""},
        {{"\n"}, 0, ""},
        {{".\r", "\n"}, 1, "."},
        {{".", "\n"}, 0, "."},
        {{"\r\r\n"}, 2, ""},
        {{"a\rb\n"}, 0, "a\rb"},
        {{".\r\r\n"}, 2, "."},
        {{".\r", "\r\n"}, 2, "."},
        {{".\r", "\r", "\n"}, 2, "."},
        {{"\r", "\r\r", "\n"}, 3, ""},
        {{"a\r", "b\r\n"}, 1, "a\rb"},
        {{"a\r\r", "b\n"}, 0, "a\r\rb"},
    };
    for (const auto& c : cases) {
        std::string line;
        bool complete = false;
        for (const std::string& bytes : c.receives) {
            Receive(bytes);
            complete = ExtractLine(line);
        }
        ASSERT_TRUE(complete);
        EXPECT_EQ(line, c.line) << testing::PrintToString(c.receives);
        EXPECT_EQ(LineEndCarriageReturns(), c.carriageReturns) << testing::PrintToString(c.receives);
        EXPECT_EQ(LineEndedWithCrLf(), c.carriageReturns > 0) << testing::PrintToString(c.receives);
    }
}

TEST_F(ExtractLineTest, ALineLongerThanOneReceiveIsAssembled) {
    std::string line;
    std::string block(kReceiveBlock, 'x');
    Receive(block);
    EXPECT_FALSE(ExtractLine(line));
    Receive(block);
    EXPECT_FALSE(ExtractLine(line));
    Receive("yz\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, block + block + "yz");
    EXPECT_FALSE(LineTooLong());
}

TEST_F(ExtractLineTest, NoBufferOrNoBytesGivesNoLine) {
    std::string line = "kept";
    EXPECT_FALSE(ExtractLine(line));
    EXPECT_EQ(line, "kept");
    ReceiveBuffer = nullptr;
    BufferCount = 3;
    EXPECT_FALSE(ExtractLine(line));
    EXPECT_EQ(line, "kept");
}

// A peer that never sends a line feed: the line stops growing at the limit, the rest is dropped up
// to the line feed, and the next line is whole again.
TEST_F(ExtractLineTest, ALineOverTheLimitIsCutAndTheNextOneIsWhole) {
    std::string line;
    std::string block(kReceiveBlock, 'x');
    std::size_t received = 0;
    while (received <= kMaxLineLength + 2 * kReceiveBlock) {
        Receive(block);
        ASSERT_FALSE(ExtractLine(line));
        ASSERT_LE(line.size(), kMaxLineLength);
        received += block.size();
    }
    EXPECT_TRUE(LineTooLong());
    Receive("tail\r\nRSET\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line.size(), kMaxLineLength);
    EXPECT_TRUE(LineTooLong());

    line.clear();
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line, "RSET");
    EXPECT_FALSE(LineTooLong());
}

TEST_F(ExtractLineTest, ALineOfExactlyTheLimitIsNotCut) {
    std::string line;
    std::size_t left = kMaxLineLength;
    while (left > 0) {
        std::size_t n = std::min<std::size_t>(left, kReceiveBlock);
        Receive(std::string(n, 'y'));
        ASSERT_FALSE(ExtractLine(line));
        left -= n;
    }
    Receive("\r\n");
    ASSERT_TRUE(ExtractLine(line));
    EXPECT_EQ(line.size(), kMaxLineLength);
    EXPECT_FALSE(LineTooLong());
}

// ---- the channel over a scripted library ------------------------------------------------------

// The WinSock table played by a script: the receives the peer's side gives, and how much its sends
// take before they fail. It records every byte sent and the socket mode each send saw.
struct TScript {
    struct Receive {
        std::string bytes;
        int error = 0;  // a failed receive with this error instead of bytes
    };
    std::deque<Receive> receives;
    int sendChunk = 1 << 30;  // the most one send takes
    long sendRoom = -1;       // bytes taken before sends fail (-1: no end)
    int sendError = 0;
    int quitAtSend = 0;         // the send call that sets QuitRequested (0: none)
    int blockingSendError = 0;  // when set, a send in non-blocking mode fails with it

    std::string sent;
    std::vector<bool> sendNonBlocking;
    int recvCalls = 0;
    bool nonBlocking = false;
    int lastError = 0;
};

TScript script;

int ScriptRecv(SOCKET, char* buffer, int len, int) {
    ++script.recvCalls;
    if (script.receives.empty()) {
        script.lastError = WSAECONNRESET;
        return SOCKET_ERROR;
    }
    TScript::Receive r = script.receives.front();
    script.receives.pop_front();
    if (r.error != 0) {
        script.lastError = r.error;
        return SOCKET_ERROR;
    }
    const int n = std::min(len, static_cast<int>(r.bytes.size()));
    std::memcpy(buffer, r.bytes.data(), static_cast<std::size_t>(n));
    return n;
}

int ScriptSend(SOCKET, const char* bytes, int len, int) {
    script.sendNonBlocking.push_back(script.nonBlocking);
    if (script.quitAtSend > 0 && static_cast<int>(script.sendNonBlocking.size()) == script.quitAtSend)
        QuitRequested = true;
    if (script.nonBlocking && script.blockingSendError != 0) {
        script.lastError = script.blockingSendError;
        return SOCKET_ERROR;
    }
    long n = std::min(len, script.sendChunk);
    if (script.sendRoom >= 0) n = std::min(n, script.sendRoom);
    if (n == 0) {
        script.lastError = script.sendError;
        return SOCKET_ERROR;
    }
    if (script.sendRoom >= 0) script.sendRoom -= n;
    script.sent.append(bytes, static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

int ScriptIoctl(SOCKET, LONG command, DWORD* argp) {
    if (command == FIONBIO) script.nonBlocking = *argp != 0;
    return 0;
}

int ScriptLastError() {
    return script.lastError;
}

// The fixture accepts a connection through the script, so every test starts on a fresh one.
hostent* ScriptHost(const char*) {
    static char address[4] = {127, 0, 0, 1};
    static char* list[] = {address, nullptr};
    static hostent host{nullptr, nullptr, AF_INET, 4, list};
    return &host;
}
SOCKET ScriptSocket(int, int, int) {
    return 5;
}
SOCKET ScriptAccept(SOCKET, sockaddr*, int*) {
    return 7;
}
int ScriptOk() {
    return 0;
}

class ScriptedChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        script = TScript{};
        // Status lines stay out of the log while socket logging is on, so it shows only the traffic.
        SocketLogging = true;
        LogFile.close();
        LogFile.clear();
        LogFile.open(dir_.path() + "/smtprv.log", std::ios::binary | std::ios::trunc);
        buffer_.assign(kReceiveBufferSize, '\0');
        ReceiveBuffer = buffer_.data();
        using W = TWinSockDLL;
        W::recv = ScriptRecv;
        W::send = ScriptSend;
        W::ioctlsocket = ScriptIoctl;
        W::WSAGetLastError = ScriptLastError;
        W::gethostbyname = ScriptHost;
        W::htons = [](WORD port) -> WORD { return port; };
        W::socket = ScriptSocket;
        W::setsockopt = [](SOCKET, int, int, const char*, int) { return ScriptOk(); };
        W::bind = [](SOCKET, const sockaddr*, int) { return ScriptOk(); };
        W::getsockname = [](SOCKET, sockaddr*, int*) { return ScriptOk(); };
        W::inet_ntoa = [](in_addr) -> char* { return nullptr; };
        W::listen = [](SOCKET, int) { return ScriptOk(); };
        W::accept = ScriptAccept;
        W::closesocket = [](SOCKET) { return ScriptOk(); };
        ASSERT_TRUE(AcceptConnection("127.0.0.1", 25));
        script.sent.clear();
        script.sendNonBlocking.clear();
    }
    void TearDown() override {
        SocketLogging = false;
        QuitRequested = false;
        CurrentSocket = INVALID_SOCKET;
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
        TWinSockDLL::ResetTable();
        LogFile.close();
    }
    std::string Log() {
        LogFile.flush();
        std::ifstream in(dir_.path() + "/smtprv.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    platform::testing::TempDir dir_;
    std::vector<char> buffer_;
};

constexpr char kTimeoutReply[] = "421 Timeout, closing transmission channel\r\n";

// A receive that timed out tells the peer why before the read fails; other failures send nothing.
TEST_F(ScriptedChannel, AReceiveThatTimedOutSendsTheTimeoutReplyWithoutWaiting) {
    struct Case {
        int error;
        std::string sent;
    };
    const Case cases[] = {
        {WSAETIMEDOUT, kTimeoutReply},
        {WSAECONNRESET, ""},
        {WSAEINTR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SetUp();
        script.receives = {{"HELO peer\r\n"}, {"", c.error}};
        std::string line;
        ASSERT_TRUE(ReadLine(line));
        EXPECT_EQ(line, "HELO peer");
        EXPECT_FALSE(ReadLine(line));
        EXPECT_EQ(LastSocketError(), c.error);
        EXPECT_EQ(script.sent, c.sent);
        for (bool nonBlocking : script.sendNonBlocking) EXPECT_TRUE(nonBlocking);
        EXPECT_EQ(Log(), "HELO peer\r\n" + c.sent);
        TearDown();
    }
}

// Once the connection timed out, nothing waits on it again: a reply that could not go out because the
// peer stopped reading is not followed by the timeout reply, nor by a receive.
TEST_F(ScriptedChannel, AfterATimeOutEveryStepFailsAtOnce) {
    script.sendRoom = 3;
    script.sendError = WSAETIMEDOUT;
    EXPECT_FALSE(SendLine("250 a reply"));
    EXPECT_EQ(LastSocketError(), WSAETIMEDOUT);
    EXPECT_EQ(script.sent, "250");
    const std::size_t sends = script.sendNonBlocking.size();
    std::string line;
    script.receives = {{"QUIT\r\n"}};
    EXPECT_FALSE(ReadLine(line));
    EXPECT_FALSE(SendLine("550 another"));
    EXPECT_EQ(LastSocketError(), WSAETIMEDOUT);
    EXPECT_EQ(script.recvCalls, 0);
    EXPECT_EQ(script.sendNonBlocking.size(), sends);
    // The reply cut short is not logged.
    EXPECT_EQ(Log(), "");

    // A timeout reply that would block is left out; the error stays the time-out's.
    SetUp();
    script.blockingSendError = WSAEWOULDBLOCK;
    script.receives = {{"", WSAETIMEDOUT}};
    EXPECT_FALSE(ReadLine(line));
    EXPECT_EQ(LastSocketError(), WSAETIMEDOUT);
    EXPECT_EQ(script.sent, "");
    EXPECT_FALSE(ReadLine(line));
    EXPECT_EQ(script.recvCalls, 1);

    // The next connection starts afresh.
    script.blockingSendError = 0;
    ASSERT_TRUE(AcceptConnection("127.0.0.1", 25));
    script.receives = {{"HELO again\r\n"}};
    ASSERT_TRUE(ReadLine(line));
    EXPECT_EQ(line, "HELO again");
}

// The socket log shows the sends that went out whole; one that a quit request or a failure cut short
// is not logged, whatever part of it went out.
TEST_F(ScriptedChannel, TheLogShowsOnlyWholeSends) {
    struct Case {
        const char* what;
        int sendChunk;
        long sendRoom;
        int quitAtSend;
        bool result;
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"whole", 4, -1, 0, true, "0123456789", "0123456789"},
        {"a quit after the first send", 4, -1, 1, false, "0123", ""},
        {"a quit after the second send", 4, -1, 2, false, "01234567", ""},
        {"a quit with the last send", 4, -1, 3, false, "0123456789", ""},
        {"a failure after six bytes", 4, 6, 0, false, "012345", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        script.sendChunk = c.sendChunk;
        script.sendRoom = c.sendRoom;
        script.sendError = WSAECONNRESET;
        script.quitAtSend = c.quitAtSend;
        EXPECT_EQ(SendBytes("0123456789", 10), c.result);
        EXPECT_EQ(script.sent, c.sent);
        EXPECT_EQ(Log(), c.logged);
        TearDown();
    }
}

}  // namespace
