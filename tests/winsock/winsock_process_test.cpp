// winsock.dll as the server uses it: loaded with LoadLibrary, every function found by name, talking
// over loopback to a peer in a second process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/winsock/posix_peer.h"
#include "tests/winsock/winsock_api.h"

namespace {

using wstest::TPeer;

// Above 1023, so binding it takes no privilege. Tests are kept apart by their address, not by the
// port.
constexpr int kPort = 2525;

// Cuts received bytes into lines as the server's channel does: at line feeds, without trailing
// carriage returns; a line split across receives is joined.
struct TLineCutter {
    std::vector<std::string> lines;
    // The bytes since the last line feed, kept between calls of Add.
    std::string partial;

    // "MAIL FR" followed by "OM:<a>\r\n" gives the one line "MAIL FROM:<a>". Only carriage returns
    // right before the line feed are dropped, even when they came in an earlier call.
    void Add(const std::string& bytes) {
        for (char c : bytes) {
            if (c != '\n') {
                partial += c;
                continue;
            }
            while (!partial.empty() && partial.back() == '\r') partial.pop_back();
            lines.push_back(partial);
            partial.clear();
        }
    }
};

// Loads the library and picks the address for each test, but does not start WinSock: some tests
// look at the state before start-up, the others call Start. The library is unloaded by the
// destructor of ws, after TearDown.
class WinSock : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(ws.Load(WINSOCK_DLL, missing)) << "missing " << missing;
        address = wstest::TestAddress();
    }

    void TearDown() override {
        // Each successful start-up needs its own clean-up, and a test may have made several or
        // none. The loop goes on until a call fails, and the limit of 8 ends it if none does.
        for (int i = 0; i < 8 && ws.WSACleanup() == 0; ++i) {
        }
    }

    // A failed ASSERT leaves only this helper; the test itself goes on.
    void Start() {
        WSADATA data;
        ASSERT_EQ(ws.WSAStartup(0x0101, &data), 0);
    }

    // A socket listening on the test's address, set up as the server does it.
    SOCKET Listener(int port = kPort) {
        const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
        // The helpers that return a value use EXPECT, since a fatal assertion is allowed only in a
        // function returning void.
        EXPECT_NE(s, INVALID_SOCKET);
        // A 16-bit value with length 2, the size of an int in a 16-bit program.
        const short one = 1;
        EXPECT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), 2), 0);
        const sockaddr_in a = wstest::Address(ws, address, port);
        EXPECT_EQ(ws.bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << ws.WSAGetLastError();
        EXPECT_EQ(ws.listen(s, 1), 0);
        // Zero asks FIONBIO for blocking mode.
        DWORD blocking = 0;
        EXPECT_EQ(ws.ioctlsocket(s, FIONBIO, &blocking), 0);
        return s;
    }

    // Waits until a peer connects. The peer's address is taken and dropped.
    SOCKET Accept(SOCKET listener) {
        sockaddr_in peer;
        int len = sizeof peer;
        return ws.accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    }

    // Receives until count lines arrived.
    std::vector<std::string> ReadLines(SOCKET s, std::size_t count) {
        // May hold more than count lines when several arrive together, or fewer when the
        // connection ends or fails. An unfinished last line is not returned.
        TLineCutter cutter;
        char buffer[16384];
        while (cutter.lines.size() < count) {
            const int n = ws.recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            cutter.Add(std::string(buffer, static_cast<std::size_t>(n)));
        }
        return cutter.lines;
    }

    // Receives exactly n bytes (several receives if need be); fewer when the connection ends.
    std::string RecvExactly(SOCKET s, std::size_t n) {
        std::string data;
        char buffer[16384];
        while (data.size() < n) {
            // Never asks for more than is missing, so bytes of the next piece stay in the socket
            // for the next call.
            const int got = ws.recv(s, buffer, static_cast<int>(std::min(sizeof buffer, n - data.size())), 0);
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return data;
    }

    wstest::TWinSockApi ws;
    std::string address;
};

// ---- the blocking hook of the tests ------------------------------------------------------------
struct HookRecord {
    // Filled in by InstallHook or by the test itself; TestHook calls the library through it.
    wstest::TWinSockApi* ws = nullptr;
    int calls = 0;
    // Equal to calls when WSAIsBlocking was true in each call of the hook.
    int callsWhileBlocking = 0;
    int cancelAtCall = 0;  // 0: never cancel
    // Starts at 1 because a successful cancel returns 0, so a 0 proves that the cancel was made
    // and accepted.
    int cancelResult = 1;
    // INVALID_SOCKET switches the nested calls off.
    SOCKET nestedSocket = INVALID_SOCKET;
    int nestedRecvError = 0;
    int nestedAcceptError = 0;
    int nestedCleanupError = 0;
    int nestedCloseError = 0;
    // Lets a test act at a moment when the library is known to be waiting.
    std::function<void()> onFirstCall;
};

// Global because a blocking hook is a plain function without arguments. Tests read the results
// here.
HookRecord hook;

BOOL TestHook() {
    // Counted first, so the first call sees 1, which the checks below rely on.
    ++hook.calls;
    if (hook.ws->WSAIsBlocking()) ++hook.callsWhileBlocking;
    if (hook.calls == 1 && hook.onFirstCall) hook.onFirstCall();
    if (hook.nestedSocket != INVALID_SOCKET && hook.calls == 1) {
        // Each error is fetched right after its call, before the next one can replace it. The
        // fields stay 0 when a nested call unexpectedly succeeds.
        char c;
        if (hook.ws->recv(hook.nestedSocket, &c, 1, 0) == SOCKET_ERROR)
            hook.nestedRecvError = hook.ws->WSAGetLastError();
        if (hook.ws->accept(hook.nestedSocket, nullptr, nullptr) == INVALID_SOCKET)
            hook.nestedAcceptError = hook.ws->WSAGetLastError();
        if (hook.ws->WSACleanup() == SOCKET_ERROR) hook.nestedCleanupError = hook.ws->WSAGetLastError();
        if (hook.ws->closesocket(hook.nestedSocket) == SOCKET_ERROR)
            hook.nestedCloseError = hook.ws->WSAGetLastError();
    }
    // Comes after the nested calls, so a cancel in the first call would not disturb them.
    if (hook.cancelAtCall > 0 && hook.calls == hook.cancelAtCall)
        hook.cancelResult = hook.ws->WSACancelBlockingCall();
    // FALSE says that no message was handled.
    return FALSE;
}

// The record is copied: results appear in hook, not in the caller's record. Without a record the
// hook only counts.
void InstallHook(wstest::TWinSockApi& ws, HookRecord record = HookRecord{}) {
    hook = record;
    // Set before the hook is installed, since TestHook uses it without a check.
    hook.ws = &ws;
    // The function in place before is returned, so null means that the hook was not accepted.
    ASSERT_NE(ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(&TestHook)), nullptr);
}

// ---- loading and start-up ----------------------------------------------------------------------

TEST_F(WinSock, EveryFunctionIsFoundByName) {
    for (const char* name : kWinSockFunctionNames)
        EXPECT_NE(GetProcAddress(ws.module, name), nullptr) << name;
}

TEST_F(WinSock, TheLackingVariantMissesOnlyWSAAsyncGetHostByName) {
    wstest::TWinSockApi lacking;
    std::string missing;
    // Load reports the gap but keeps the module, which the lookups below need; the destructor of
    // lacking frees it.
    EXPECT_FALSE(lacking.Load(WINSOCK_LACKING_DLL, missing));
    EXPECT_EQ(missing, "WSAAsyncGetHostByName");
    ASSERT_NE(lacking.module, 0u);
    for (const char* name : kWinSockFunctionNames) {
        // True for every name but one, so the loop checks both that the one is absent and that
        // nothing else is.
        const bool expected = std::strcmp(name, "WSAAsyncGetHostByName") != 0;
        EXPECT_EQ(GetProcAddress(lacking.module, name) != nullptr, expected) << name;
    }
}

// Start is left out on purpose. Each error is read directly after the call that set it.
TEST_F(WinSock, CallsBeforeStartupFailNotInitialised) {
    EXPECT_EQ(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(ws.gethostbyname("localhost"), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    // Null is this function's sign of failure.
    EXPECT_EQ(ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(&TestHook)), nullptr);
    EXPECT_EQ(ws.WSACancelBlockingCall(), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(ws.WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_FALSE(ws.WSAIsBlocking());
    // The error number can be set and read even without a start-up.
    ws.WSASetLastError(1234);
    EXPECT_EQ(ws.WSAGetLastError(), 1234);
}

TEST_F(WinSock, StartupNegotiatesVersionOneOne) {
    WSADATA data;
    // Filled with a pattern so that a field WSAStartup left alone would show: lpVendorInfo, for
    // one, would not be null.
    std::memset(&data, 0x55, sizeof data);
    ASSERT_EQ(ws.WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    EXPECT_GT(std::strlen(data.szDescription), 0u);
    EXPECT_LE(std::strlen(data.szDescription), static_cast<std::size_t>(WSADESCRIPTION_LEN));
    EXPECT_STREQ(data.szSystemStatus, "Ready");
    EXPECT_GT(data.iMaxSockets, 0);
    EXPECT_EQ(data.lpVendorInfo, nullptr);

    // A later version is answered with 1.1; the caller decides whether that will do.
    ASSERT_EQ(ws.WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    // 1.0 is older than anything the library speaks.
    EXPECT_EQ(ws.WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    // Neither this call nor the refused 1.0 counts as a start-up, which is why two clean-ups are
    // enough below.
    EXPECT_EQ(ws.WSAStartup(0x0101, nullptr), WSAEFAULT);

    // Two successful start-ups, two clean-ups; the third fails.
    EXPECT_EQ(ws.WSACleanup(), 0);
    // One start-up is still open, so the library works. The socket is left for the next clean-up
    // to close.
    EXPECT_NE(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws.WSACleanup(), 0);
    EXPECT_EQ(ws.WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinSock, CleanupClosesWhatIsLeft) {
    Start();
    // The handle is dropped on purpose; closing the socket is left to WSACleanup.
    Listener();
    ASSERT_EQ(ws.WSACleanup(), 0);
    // The address is free again: a fresh socket without SO_REUSEADDR binds it.
    Start();
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = wstest::Address(ws, address, kPort);
    // This bind would fail with WSAEADDRINUSE if the listener were still open.
    EXPECT_EQ(ws.bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << ws.WSAGetLastError();
}

// ---- one connection, as the server serves it --------------------------------------------------

TEST_F(WinSock, ServesAConnectionFromASecondProcess) {
    Start();
    // A dotted address goes through the same call as a name, so the code for both is alike.
    hostent* host = ws.gethostbyname(address.c_str());
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    EXPECT_EQ(host->h_length, 4);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = ws.htons(kPort);
    // Copied at once, because the hostent belongs to the library and a later call may overwrite
    // it.
    std::memcpy(&local.sin_addr, host->h_addr_list[0], host->h_length);

    const SOCKET listener = ws.socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    const short one = 1;
    ASSERT_EQ(ws.setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), 2), 0);
    // 16 is the size of a sockaddr_in.
    ASSERT_EQ(ws.bind(listener, reinterpret_cast<const sockaddr*>(&local), 16), 0) << ws.WSAGetLastError();
    sockaddr_in bound;
    int boundLen = 16;
    ASSERT_EQ(ws.getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLen), 0);
    EXPECT_EQ(std::string(ws.inet_ntoa(bound.sin_addr)), address);
    EXPECT_EQ(bound.sin_port, ws.htons(kPort));
    ASSERT_EQ(ws.listen(listener, 1), 0);
    DWORD blocking = 0;
    ASSERT_EQ(ws.ioctlsocket(listener, FIONBIO, &blocking), 0);

    // The peer sends the first line in two pieces and the next two lines in one piece, waiting for a
    // "+" after each piece, so that each piece arrives on its own.
    const std::string pieces[] = {"HELO peer.example", "\r\nMAIL FR",
                                  "OM:<a@peer.example>\r\nRCPT TO:<b@here>\r\n"};
    // The cuts fall between the text and its line end, and inside the word FROM. The final Expect
    // holds the peer until the reply has come, and its Close gives the recv below its 0.
    TPeer peer = TPeer::Connect(
        address, kPort,
        {wstest::Send(pieces[0]), wstest::Expect("+"), wstest::Send(pieces[1]), wstest::Expect("+"),
         wstest::Send(pieces[2]), wstest::Expect("250 Ok\r\n"), wstest::Close()});
    ASSERT_TRUE(peer.Running());
    sockaddr_in from;
    int fromLen = 16;
    const SOCKET conn = ws.accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_NE(conn, INVALID_SOCKET) << ws.WSAGetLastError();
    // The length goes in as the buffer's size and comes back as the address's.
    EXPECT_EQ(fromLen, 16);
    EXPECT_EQ(from.sin_family, AF_INET);
    // Closing the listener must not touch the connection it accepted, which carries all the rest.
    EXPECT_EQ(ws.closesocket(listener), 0);

    TLineCutter cutter;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string piece = RecvExactly(conn, pieces[i].size());
        EXPECT_EQ(piece, pieces[i]);
        cutter.Add(piece);
        // No "+" after the third piece: the peer now waits for the reply, and an extra byte would
        // make its Expect fail.
        if (i < 2) {
            ASSERT_EQ(ws.send(conn, "+", 1, 0), 1);
        }
    }
    const std::vector<std::string> expected = {"HELO peer.example", "MAIL FROM:<a@peer.example>",
                                               "RCPT TO:<b@here>"};
    EXPECT_EQ(cutter.lines, expected);
    EXPECT_EQ(cutter.partial, "");

    const char reply[] = "250 Ok\r\n";
    // 8 characters, without the terminating zero.
    EXPECT_EQ(ws.send(conn, reply, 8, 0), 8);
    char buffer[64];
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), 0);  // the peer closed the connection
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
    EXPECT_EQ(ws.closesocket(conn), 0);
    // The number no longer names a socket. No socket is opened between the two calls, so it cannot
    // have been given out again.
    EXPECT_EQ(ws.closesocket(conn), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(ws.WSACleanup(), 0);
}

TEST_F(WinSock, ConnectsAndSendsEverythingInOneBlockingSend) {
    Start();
    const long size = 4L << 20;  // far more than the socket buffers hold
    // Listen returns once the child is listening, so the connect below does not depend on timing.
    TPeer peer = TPeer::Listen(address, kPort,
                               {wstest::ExpectBytes(size), wstest::Send("done\n"), wstest::ExpectEnd()});
    ASSERT_TRUE(peer.Running());
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = wstest::Address(ws, address, kPort);
    ASSERT_EQ(ws.connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << ws.WSAGetLastError();
    sockaddr_in peerAddress;
    int len = sizeof peerAddress;
    ASSERT_EQ(ws.getpeername(s, reinterpret_cast<sockaddr*>(&peerAddress), &len), 0);
    EXPECT_EQ(std::string(ws.inet_ntoa(peerAddress.sin_addr)), address);
    EXPECT_EQ(peerAddress.sin_port, ws.htons(kPort));

    std::vector<char> data(static_cast<std::size_t>(size), 'd');
    // A single blocking send must report the full 4194304 bytes, so the library has to keep going
    // when the system takes only part of them.
    EXPECT_EQ(ws.send(s, data.data(), static_cast<int>(size), 0), size);
    // The peer sends this line only after counting all the bytes, so it proves that they arrived
    // and not merely that they were queued.
    EXPECT_EQ(ReadLines(s, 1), std::vector<std::string>{"done"});
    // Has to come before Wait, as the peer's last step waits for this close.
    EXPECT_EQ(ws.closesocket(s), 0);
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
}

TEST_F(WinSock, ConnectToAClosedPortIsRefused) {
    Start();
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    // No peer is started, so nothing listens on this test's address.
    const sockaddr_in a = wstest::Address(ws, address, kPort);
    EXPECT_EQ(ws.connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(WinSock, SendOnABrokenConnectionFailsWithoutASignal) {
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
    Start();
    const SOCKET listener = Listener();
    // The only step is the reset, so the connection breaks right after it was made.
    TPeer peer = TPeer::Connect(address, kPort, {wstest::Reset()});
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET);
    std::string report;
    // Once the peer has ended, the reset has been sent, and the sends below meet a broken
    // connection.
    EXPECT_TRUE(peer.Wait(report)) << report;
    char buffer[1024] = {};
    int error = 0;
    // An early send may still be accepted, so the loop goes on to the first failure, for about 1
    // MB at most.
    for (int i = 0; i < 1000 && error == 0; ++i) {
        if (ws.send(conn, buffer, sizeof buffer, 0) == SOCKET_ERROR) error = ws.WSAGetLastError();
    }
    EXPECT_EQ(error, WSAECONNRESET);
    // The system names the first failure and later ones differently (ECONNRESET, then EPIPE), but
    // the program must see the same number each time.
    EXPECT_EQ(ws.send(conn, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinSock, SendAfterThePeerClosedFailsWithConnReset) {
    std::signal(SIGPIPE, SIG_DFL);
    Start();
    const SOCKET listener = Listener();
    TPeer peer = TPeer::Connect(address, kPort, {wstest::Close()});
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET);
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
    char buffer[64];
    // The peer's orderly close shows up as an end of data, not as an error.
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), 0);
    int error = 0;
    // The first send can succeed, since the peer closed in order; it is answered with a reset, and
    // a later send fails.
    for (int i = 0; i < 1000 && error == 0; ++i) {
        if (ws.send(conn, buffer, sizeof buffer, 0) == SOCKET_ERROR) error = ws.WSAGetLastError();
    }
    EXPECT_EQ(error, WSAECONNRESET);
}

TEST_F(WinSock, BindingAnAddressAnotherSocketListensOnFails) {
    Start();
    Listener();
    const SOCKET second = ws.socket(AF_INET, SOCK_STREAM, 0);
    const short one = 1;
    // SO_REUSEADDR on both sockets does not help against one that is listening; it only gets past
    // connections left in TIME_WAIT.
    ASSERT_EQ(ws.setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), 2), 0);
    const sockaddr_in a = wstest::Address(ws, address, kPort);
    EXPECT_EQ(ws.bind(second, reinterpret_cast<const sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEADDRINUSE);
    // Ties the constant to the number that programs have compiled in. The second reading also
    // shows that WSAGetLastError does not clear the error.
    EXPECT_EQ(ws.WSAGetLastError(), 10048);
}

TEST_F(WinSock, BadArgumentsGiveDefinedErrors) {
    Start();
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = wstest::Address(ws, address, kPort);
    const auto* name = reinterpret_cast<const sockaddr*>(&a);
    sockaddr_in out;
    // Shorter than the 16 bytes of an address.
    int shortLen = 8;
    DWORD arg = 0;
    // The lambdas run only in the loop below, in this order, and share s. No bind in the table
    // succeeds, so s stays unbound and unconnected, as the later cases need.
    const struct {
        const char* what;
        std::function<bool()> fails;  // true when the call reported failure
        int error;
    } cases[] = {
        {"bind with a short address", [&] { return ws.bind(s, name, 8) == SOCKET_ERROR; }, WSAEFAULT},
        {"bind without an address", [&] { return ws.bind(s, nullptr, 16) == SOCKET_ERROR; }, WSAEFAULT},
        {"bind of no socket", [&] { return ws.bind(999, name, 16) == SOCKET_ERROR; }, WSAENOTSOCK},
        {"recv of INVALID_SOCKET", [&] { return ws.recv(INVALID_SOCKET, nullptr, 0, 0) == SOCKET_ERROR; },
         WSAENOTSOCK},
        {"recv without a buffer", [&] { return ws.recv(s, nullptr, 10, 0) == SOCKET_ERROR; }, WSAEFAULT},
        {"recv of a negative length", [&] { return ws.recv(s, nullptr, -1, 0) == SOCKET_ERROR; }, WSAEINVAL},
        {"send with an unknown flag", [&] { return ws.send(s, "x", 1, 0x100) == SOCKET_ERROR; }, WSAEINVAL},
        {"recv before a connection",
         [&] {
             // A real buffer, so that the lacking connection is the only thing wrong with the
             // call.
             char c;
             return ws.recv(s, &c, 1, 0) == SOCKET_ERROR;
         },
         WSAENOTCONN},
        {"ioctlsocket without an argument",
         [&] { return ws.ioctlsocket(s, FIONBIO, nullptr) == SOCKET_ERROR; }, WSAEFAULT},
        {"ioctlsocket of an unknown command", [&] { return ws.ioctlsocket(s, 0x1234, &arg) == SOCKET_ERROR; },
         WSAEINVAL},
        {"getsockname with a short buffer",
         [&] { return ws.getsockname(s, reinterpret_cast<sockaddr*>(&out), &shortLen) == SOCKET_ERROR; },
         WSAEFAULT},
        {"accept with a short buffer",
         [&] { return ws.accept(s, reinterpret_cast<sockaddr*>(&out), &shortLen) == INVALID_SOCKET; },
         WSAEFAULT},
        {"accept on a socket that does not listen",
         [&] { return ws.accept(s, nullptr, nullptr) == INVALID_SOCKET; }, WSAEINVAL},
        {"socket of another family", [&] { return ws.socket(AF_UNSPEC, SOCK_STREAM, 0) == INVALID_SOCKET; },
         WSAEAFNOSUPPORT},
        {"socket of another type", [&] { return ws.socket(AF_INET, 3, 0) == INVALID_SOCKET; },
         WSAESOCKTNOSUPPORT},
        {"socket of the wrong protocol",
         [&] { return ws.socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == INVALID_SOCKET; }, WSAEPROTOTYPE},
        {"socket of an unknown protocol",
         [&] { return ws.socket(AF_INET, SOCK_STREAM, 99) == INVALID_SOCKET; }, WSAEPROTONOSUPPORT},
        {"gethostbyname without a name", [&] { return ws.gethostbyname(nullptr) == nullptr; }, WSAEFAULT},
        {"WSASetBlockingHook without a hook", [&] { return ws.WSASetBlockingHook(nullptr) == nullptr; },
         WSAEFAULT},
        {"WSACancelBlockingCall outside a blocking call",
         [&] { return ws.WSACancelBlockingCall() == SOCKET_ERROR; }, WSAEINVAL},
    };
    for (const auto& c : cases) {
        // Cleared first, so the error of an earlier case cannot pass for this one's.
        ws.WSASetLastError(0);
        // Must run before the error is read; what names the case in a failure message.
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), c.error) << c.what;
    }
}

TEST_F(WinSock, OptionsTakeSixteenAndThirtyTwoBitValues) {
    Start();
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    const short on16 = 1;
    ASSERT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on16), 2), 0);
    short got16 = 0;
    int len = 2;
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&got16), &len), 0);
    EXPECT_EQ(got16, 1);
    // The length comes back as the number of bytes written, here the two that were offered.
    EXPECT_EQ(len, 2);
    const int off32 = 0;
    ASSERT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&off32), 4), 0);
    // Starts at 7, so the 0 checked below must have been written by the call.
    int got32 = 7;
    len = 4;
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&got32), &len), 0);
    EXPECT_EQ(got32, 0);
    len = 4;
    // SO_TYPE can be read but not set; the attempt to set it is refused further down.
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&got32), &len), 0);
    EXPECT_EQ(got32, SOCK_STREAM);
    ASSERT_EQ(ws.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on16), 2), 0);

    // Lingering on, for 5 seconds. The structure must come back unchanged.
    const linger l{1, 5};
    ASSERT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
    linger back{};
    len = sizeof back;
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back.l_onoff, 1);
    EXPECT_EQ(back.l_linger, 5);
    // A nonzero value here means "do not linger". The effect is checked through SO_LINGER, whose
    // switch must now be off.
    ASSERT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<const char*>(&on16), 2), 0);
    len = sizeof back;
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back.l_onoff, 0);

    // An unknown option at a known level and an unknown level give different errors:
    // WSAENOPROTOOPT here, WSAEINVAL for level 77.
    EXPECT_EQ(ws.setsockopt(s, SOL_SOCKET, 0x4242, reinterpret_cast<const char*>(&on16), 2), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(ws.setsockopt(s, 77, SO_KEEPALIVE, reinterpret_cast<const char*>(&on16), 2), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<const char*>(&on16), 2), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, nullptr, 2), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinSock, NonBlockingModeReportsWouldBlock) {
    Start();
    const SOCKET listener = Listener();
    DWORD nonBlocking = 1;
    ASSERT_EQ(ws.ioctlsocket(listener, FIONBIO, &nonBlocking), 0);
    // No peer exists yet, so there is surely nothing to accept.
    EXPECT_EQ(ws.accept(listener, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    // The peer sends only after "go", so the first recv below finds no data however the two
    // processes are timed.
    TPeer peer =
        TPeer::Connect(address, kPort, {wstest::Expect("go"), wstest::Send("12345"), wstest::ExpectEnd()});
    DWORD blocking = 0;
    ASSERT_EQ(ws.ioctlsocket(listener, FIONBIO, &blocking), 0);
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET);
    // The mode is set on the connection itself, without relying on what it might take over from
    // the listener.
    ASSERT_EQ(ws.ioctlsocket(conn, FIONBIO, &nonBlocking), 0);
    char buffer[16];
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(ws.send(conn, "go", 2, 0), 2);
    // Blocking again: the call waits for the bytes; FIONREAD then counts what is left.
    ASSERT_EQ(ws.ioctlsocket(conn, FIONBIO, &blocking), 0);
    // Peeking waits for data but leaves it queued, so FIONREAD must count 5 bytes below and not 3.
    EXPECT_EQ(ws.recv(conn, buffer, 2, MSG_PEEK), 2);
    DWORD ready = 0;
    // FIONREAD does not wait, so it is asked up to 100 times in case the bytes did not come
    // together.
    for (int i = 0; i < 100 && ready < 5; ++i) {
        ASSERT_EQ(ws.ioctlsocket(conn, FIONREAD, &ready), 0);
    }
    EXPECT_EQ(ready, 5u);
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(ws.closesocket(conn), 0);
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
}

// ---- the blocking hook -------------------------------------------------------------------------

TEST_F(WinSock, BlockingAcceptCallsTheHookWhileItWaits) {
    Start();
    const SOCKET listener = Listener();
    // Set directly and not through InstallHook, because the test needs the returned default hook
    // later.
    const FARPROC defaultHook = ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(&TestHook));
    ASSERT_NE(defaultHook, nullptr);
    hook = HookRecord{};
    hook.ws = &ws;
    EXPECT_FALSE(ws.WSAIsBlocking());

    // The peer connects only once the hook runs, so accept has surely been waiting.
    std::optional<TPeer> peer;
    // TPeer has no public default constructor, so the optional holds its place until the hook
    // starts it.
    hook.onFirstCall = [&] { peer.emplace(TPeer::Connect(address, kPort, {wstest::Close()})); };
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET) << ws.WSAGetLastError();
    // The peer is started by the hook, so without a hook call accept would have nobody to return.
    EXPECT_GT(hook.calls, 0);
    EXPECT_EQ(hook.callsWhileBlocking, hook.calls);  // WSAIsBlocking inside the hook
    EXPECT_FALSE(ws.WSAIsBlocking());                // and not after the call
    ASSERT_TRUE(peer.has_value());
    std::string report;
    EXPECT_TRUE(peer->Wait(report)) << report;

    // The hook functions hand back what was installed before.
    EXPECT_EQ(ws.WSASetBlockingHook(defaultHook), reinterpret_cast<FARPROC>(&TestHook));
    EXPECT_EQ(ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(&TestHook)), defaultHook);
    // Brings back the default hook, whatever was installed; the next call shows it by returning
    // the default.
    EXPECT_EQ(ws.WSAUnhookBlockingHook(), 0);
    EXPECT_EQ(ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(&TestHook)), defaultHook);
    EXPECT_FALSE(reinterpret_cast<PFN_BlockingHook>(defaultHook)());  // the default hook does nothing
}

TEST_F(WinSock, AHookThatCancelsEndsAcceptWithWSAEINTR) {
    Start();
    const SOCKET listener = Listener();
    HookRecord record;
    // The third call cancels, so accept has gone through two rounds of waiting that did not end
    // it.
    record.cancelAtCall = 3;
    InstallHook(ws, record);
    EXPECT_EQ(Accept(listener), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR);
    // The number itself, as programs may compare with it.
    EXPECT_EQ(ws.WSAGetLastError(), 10004);
    EXPECT_EQ(hook.cancelResult, 0);
    EXPECT_EQ(hook.calls, 3);  // the call ended at the check after the hook
    EXPECT_FALSE(ws.WSAIsBlocking());

    // The listening socket still serves a later accept.
    hook.cancelAtCall = 0;
    // The hook is still installed but no longer cancels, so this accept runs to its end.
    TPeer peer = TPeer::Connect(address, kPort, {wstest::Close()});
    EXPECT_NE(Accept(listener), INVALID_SOCKET) << ws.WSAGetLastError();
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
}

TEST_F(WinSock, ACancelEndsABlockingRecv) {
    Start();
    const SOCKET listener = Listener();
    // The peer sends nothing, so recv has no reason to return but the cancel.
    TPeer peer = TPeer::Connect(address, kPort, {wstest::ExpectEnd()});
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET);
    // Installed after the accept, so the count of 2 belongs to recv alone.
    HookRecord record;
    record.cancelAtCall = 2;
    InstallHook(ws, record);
    char buffer[16];
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR);
    // Ends the connection the peer is waiting on; its only step can then succeed.
    EXPECT_EQ(ws.closesocket(conn), 0);
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
}

TEST_F(WinSock, CallsFromInsideTheHookAreRefusedWithWSAEINPROGRESS) {
    Start();
    const SOCKET listener = Listener();
    // Not the socket being waited on: the refusal holds for the whole library while a call blocks,
    // not just for one socket.
    const SOCKET other = ws.socket(AF_INET, SOCK_STREAM, 0);
    HookRecord record;
    record.nestedSocket = other;
    // The first hook call makes the nested calls, the second ends the accept.
    record.cancelAtCall = 2;
    InstallHook(ws, record);
    EXPECT_EQ(Accept(listener), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR);
    EXPECT_EQ(hook.nestedRecvError, WSAEINPROGRESS);
    EXPECT_EQ(hook.nestedAcceptError, WSAEINPROGRESS);
    EXPECT_EQ(hook.nestedCleanupError, WSAEINPROGRESS);  // nothing is torn down under the waiting call
    EXPECT_EQ(hook.nestedCloseError, WSAEINPROGRESS);
    // After the call everything works again.
    EXPECT_EQ(ws.closesocket(other), 0);
    // Both closes succeed only because the clean-up and the close tried inside the hook had no
    // effect.
    EXPECT_EQ(ws.closesocket(listener), 0);
}

// ---- names and addresses -----------------------------------------------------------------------

TEST_F(WinSock, AddressTexts) {
    // No Start here: the conversions work without a start-up. The swapped value is that of a
    // little-endian machine.
    EXPECT_EQ(ws.htons(0x1234), 0x3412);
    // In memory the address is 7F 00 00 01. The halves are 0x007F and 0x0100, together 0x0100007F.
    EXPECT_EQ(ws.inet_addr("127.0.0.1"), ws.htons(0x7F00) | (static_cast<DWORD>(ws.htons(1)) << 16));
    // Text that is no address, an empty text and a null pointer all give the same answer.
    EXPECT_EQ(ws.inet_addr("no.address"), INADDR_NONE);
    EXPECT_EQ(ws.inet_addr(""), INADDR_NONE);
    EXPECT_EQ(ws.inet_addr(nullptr), INADDR_NONE);
    in_addr a;
    a.s_addr = ws.inet_addr("10.20.30.40");
    EXPECT_STREQ(ws.inet_ntoa(a), "10.20.30.40");
}

TEST_F(WinSock, GethostbynameResolvesNamesAndDottedAddresses) {
    Start();
    hostent* h = ws.gethostbyname(address.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    // Copied out of the library's hostent before inet_ntoa reads it.
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], 4);
    EXPECT_EQ(std::string(ws.inet_ntoa(a)), address);
    // The list ends with a null pointer, so there is exactly one address; a dotted address has no
    // alias either.
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    EXPECT_EQ(h->h_aliases[0], nullptr);

    h = ws.gethostbyname("localhost");  // from the hosts file, without any query
    ASSERT_NE(h, nullptr) << ws.WSAGetLastError();
    std::memcpy(&a, h->h_addr_list[0], 4);
    EXPECT_STREQ(ws.inet_ntoa(a), "127.0.0.1");
}

TEST_F(WinSock, GethostbynameRefusesEmptyAndOverlongNames) {
    Start();
    EXPECT_EQ(ws.gethostbyname(""), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ws.WSAGetLastError(), 11001);
    // Longer than the 255 bytes a DNS name may have.
    const std::string overlong(300, 'a');
    EXPECT_EQ(ws.gethostbyname(overlong.c_str()), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST_F(WinSock, ResolverFailuresGiveTheirWinSockNumbers) {
    std::string report;
    const std::string dns = address;
    // The body runs in a forked child, where a failed EXPECT would not reach this process. It
    // therefore gathers its findings as text, which comes back in report.
    const auto result = wstest::RunWithTestResolver(
        dns,
        [] {
            // A fresh library in the sandboxed process.
            wstest::TWinSockApi w;
            std::string missing;
            if (!w.Load(WINSOCK_DLL, missing)) return std::string("cannot load the library");
            WSADATA data;
            if (w.WSAStartup(0x0101, &data) != 0) return std::string("WSAStartup failed");
            std::string problems;
            // The four cases match the test server's replies: rcode 3, rcode 2, success without
            // records, and rcode 1.
            const struct {
                const char* name;
                int error;
            } failures[] = {
                {"nx.test", WSAHOST_NOT_FOUND},
                {"servfail.test", WSATRY_AGAIN},
                {"nodata.test", WSANO_DATA},
                {"formerr.test", WSANO_RECOVERY},
            };
            for (const auto& f : failures) {
                // Cleared so that each number comes from its own lookup.
                w.WSASetLastError(0);
                // Goes on after a wrong result, so one run shows all the names that differ.
                if (w.gethostbyname(f.name) != nullptr)
                    problems += std::string(f.name) + " resolved; ";
                else if (w.WSAGetLastError() != f.error)
                    problems += std::string(f.name) + " gave " + std::to_string(w.WSAGetLastError()) +
                                ", not " + std::to_string(f.error) + "; ";
            }
            hostent* h = w.gethostbyname("alias.test");
            if (h == nullptr) {
                problems += "alias.test gave " + std::to_string(w.WSAGetLastError()) + "; ";
            } else {
                // After an alias, the official name is the CNAME's target and the name asked for
                // moves into the alias list.
                if (std::string(h->h_name) != "found.test")
                    problems += std::string("official name ") + h->h_name + "; ";
                if (h->h_aliases[0] == nullptr || std::string(h->h_aliases[0]) != "alias.test")
                    problems += "no alias; ";
            }
            h = w.gethostbyname("found.test");
            if (h == nullptr) {
                problems += "found.test gave " + std::to_string(w.WSAGetLastError()) + "; ";
            } else {
                std::string all;
                // Joins the addresses in the order given, so a wrong order shows as well as a
                // missing one.
                for (char** p = h->h_addr_list; *p != nullptr; ++p) {
                    in_addr a;
                    std::memcpy(&a, *p, 4);
                    all += std::string(w.inet_ntoa(a)) + " ";
                }
                // Each address is followed by a space, hence the one at the end.
                if (all != "127.1.2.3 127.1.2.4 ") problems += "found.test gave " + all + "; ";
            }
            w.WSACleanup();
            return problems;
        },
        report);
    // A machine that does not allow the sandbox or port 53 skips the test instead of failing it;
    // report says why.
    if (result == wstest::SandboxResult::Unavailable) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// ---- the port map ------------------------------------------------------------------------------

class WinSockPortMap : public WinSock {
  protected:
    void TearDown() override {
        // Cleans up first and removes the variable afterwards, so it cannot reach the next test in
        // the same process.
        WinSock::TearDown();
        unsetenv("DORVANE_WINSOCK_PORTMAP");
    }
};

TEST_F(WinSockPortMap, PortTwentyFiveMovesWhereTheSettingSays) {
    // From 3000 to 22999, so no privilege is needed, and derived from the address so that tests at
    // the same time tend to differ.
    const int moved = 3000 + static_cast<int>(std::hash<std::string>{}(address) % 20000);
    // Must be set before WSAStartup, whose status text is checked below. The entry for 110 and the
    // space after the comma show that a list is accepted. With 4234 the setting is "110=1110,
    // 25=4234".
    setenv("DORVANE_WINSOCK_PORTMAP", ("110=1110, 25=" + std::to_string(moved)).c_str(), 1);
    WSADATA data;
    ASSERT_EQ(ws.WSAStartup(0x0101, &data), 0);
    EXPECT_NE(std::string(data.szSystemStatus).find("25=" + std::to_string(moved)), std::string::npos)
        << data.szSystemStatus;

    // Asks for port 25; the library binds the moved port instead, which the plain sockets of the
    // peer confirm.
    const SOCKET listener = Listener(25);
    sockaddr_in bound;
    int len = sizeof bound;
    ASSERT_EQ(ws.getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_port, ws.htons(25));  // the program sees the port it asked for

    // A peer outside the library reaches the moved port.
    TPeer peer = TPeer::Connect(address, moved, {wstest::Expect("hi\r\n"), wstest::Close()});
    const SOCKET conn = Accept(listener);
    ASSERT_NE(conn, INVALID_SOCKET) << ws.WSAGetLastError();
    len = sizeof bound;
    // The accepted connection must also show the port the program knows, not the one in use.
    ASSERT_EQ(ws.getsockname(conn, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_port, ws.htons(25));
    EXPECT_EQ(ws.send(conn, "hi\r\n", 4, 0), 4);
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;

    // connect through the library moves the port too.
    const SOCKET client = ws.socket(AF_INET, SOCK_STREAM, 0);
    // Names port 25 again; a connect that was not moved would miss the listener.
    const sockaddr_in a = wstest::Address(ws, address, 25);
    ASSERT_EQ(ws.connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << ws.WSAGetLastError();
    len = sizeof bound;
    ASSERT_EQ(ws.getpeername(client, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_port, ws.htons(25));
    // The connection is waiting at the same listener, so the client did reach the moved port.
    EXPECT_NE(Accept(listener), INVALID_SOCKET);
}

TEST_F(WinSockPortMap, ABadSettingFailsStartup) {
    // A colon stands where the setting needs an equals sign.
    setenv("DORVANE_WINSOCK_PORTMAP", "25:2525", 1);
    WSADATA data;
    EXPECT_EQ(ws.WSAStartup(0x0101, &data), WSASYSNOTREADY);
    // The status text is filled in although start-up fails, and it names the variable to correct.
    EXPECT_NE(std::string(data.szSystemStatus).find("DORVANE_WINSOCK_PORTMAP"), std::string::npos);
    // A failed start-up leaves the library as if it had never been called.
    EXPECT_EQ(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
}

// ---- the idle time-out -------------------------------------------------------------------------

// The tests' time-out: short, but long against the pauses the peers make while the calls progress.
constexpr int kIdleSeconds = 2;

class WinSockIdle : public WinSock {
  protected:
    void SetUp() override {
        WinSock::SetUp();
        // Set after the library is loaded but before the test calls Start, so the time-out is in
        // place at start-up.
        setenv("DORVANE_WINSOCK_IDLE_TIMEOUT", std::to_string(kIdleSeconds).c_str(), 1);
    }
    void TearDown() override {
        WinSock::TearDown();
        // Removed after the clean-up, so that later tests run without a time-out of their own
        // setting.
        unsetenv("DORVANE_WINSOCK_IDLE_TIMEOUT");
    }
    // A connection from a peer that runs steps.
    SOCKET Connection(std::vector<wstest::PeerStep> steps, std::optional<TPeer>& peer) {
        const SOCKET listener = Listener();
        // The steps are handed over to the peer, which connects on its own while Accept waits.
        peer.emplace(TPeer::Connect(address, kPort, std::move(steps)));
        const SOCKET conn = Accept(listener);
        EXPECT_NE(conn, INVALID_SOCKET) << ws.WSAGetLastError();
        // Not needed once the one connection is there.
        ws.closesocket(listener);
        return conn;
    }
};

TEST_F(WinSockIdle, ARecvFromASilentPeerTimesOutWhileTheHookRuns) {
    Start();
    std::optional<TPeer> peer;
    // The first line comes after a pause shorter than the time-out, then the peer goes silent.
    const SOCKET conn = Connection(
        {wstest::Pause(kIdleSeconds * 500), wstest::Send("HELO x\r\n"), wstest::ExpectEnd()}, peer);
    InstallHook(ws);
    char buffer[64];
    // The pause is 1000 ms against a time-out of 2000 ms, so the line arrives in time: 8 bytes
    // with its line end.
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), 8) << ws.WSAGetLastError();
    // Starts a new count, so the check below speaks of the silent recv alone.
    hook.calls = 0;
    EXPECT_EQ(ws.recv(conn, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GT(hook.calls, 1);  // the task's messages kept flowing while it waited
    EXPECT_FALSE(ws.WSAIsBlocking());
    // The time-out leaves the socket open; this close is the end that the peer waits for.
    EXPECT_EQ(ws.closesocket(conn), 0);
    std::string report;
    EXPECT_TRUE(peer->Wait(report)) << report;
}

TEST_F(WinSockIdle, AcceptWaitsForItsPeerLongerThanTheTimeOut) {
    Start();
    const SOCKET listener = Listener();
    // 2700 ms, beyond the time-out of 2000 ms: waiting for a new peer does not count as idling.
    TPeer peer = TPeer::Connect(address, kPort, {wstest::Close()}, kIdleSeconds * 1000 + 700);
    EXPECT_NE(Accept(listener), INVALID_SOCKET) << ws.WSAGetLastError();
    std::string report;
    EXPECT_TRUE(peer.Wait(report)) << report;
}

// A send to a peer that reads now and then goes on for as long as it takes; one to a peer that stops
// reading fails once nothing has moved for the time-out, although part of the bytes went out.
TEST_F(WinSockIdle, ASendTimesOutOnlyWhenThePeerStopsReading) {
    Start();
    const long part = 8L << 20;  // each part more than the socket buffers hold
    // 1200 ms. One pause stays below the 2000 ms time-out, but the two together take 2400 ms, so
    // the send succeeds only if progress starts the time anew.
    const int pause = kIdleSeconds * 600;
    {
        std::optional<TPeer> peer;
        // The peer reads 8 MiB between its pauses and 16 MiB after them, which adds up to the 24
        // MiB sent.
        const SOCKET conn = Connection({wstest::Pause(pause), wstest::ExpectBytes(part), wstest::Pause(pause),
                                        wstest::ExpectBytes(2 * part), wstest::Close()},
                                       peer);
        const std::vector<char> data(static_cast<std::size_t>(3 * part), 'd');
        EXPECT_EQ(ws.send(conn, data.data(), static_cast<int>(data.size()), 0), 3 * part)
            << ws.WSAGetLastError();
        std::string report;
        EXPECT_TRUE(peer->Wait(report)) << report;
        ws.closesocket(conn);
    }
    {
        std::optional<TPeer> peer;
        // Reads 8 of the 32 MiB and then stays connected without reading for 6000 ms, so the send
        // ends by the time-out and not by a closed connection.
        const SOCKET conn = Connection({wstest::ExpectBytes(part), wstest::Pause(kIdleSeconds * 3000)}, peer);
        const std::vector<char> data(static_cast<std::size_t>(4 * part), 'd');
        EXPECT_EQ(ws.send(conn, data.data(), static_cast<int>(data.size()), 0), SOCKET_ERROR);
        EXPECT_EQ(ws.WSAGetLastError(), WSAETIMEDOUT);
        // The peer is not waited for: it is still in its pause, and its destructor ends it at the
        // close of this block.
        ws.closesocket(conn);
    }
}

TEST_F(WinSockIdle, ABadSettingFailsStartup) {
    // A word, a negative number, a fraction, and one more than the seconds of a day.
    for (const char* bad : {"five", "-1", "1.5", "86401"}) {
        setenv("DORVANE_WINSOCK_IDLE_TIMEOUT", bad, 1);
        WSADATA data;
        EXPECT_EQ(ws.WSAStartup(0x0101, &data), WSASYSNOTREADY) << bad;
        // rfind with position 0 asks whether the text starts with the message; more may follow it.
        // For -1 the start is "bad value '-1' in DORVANE_WINSOCK_IDLE_TIMEOUT".
        EXPECT_EQ(std::string(data.szSystemStatus)
                      .rfind(std::string("bad value '") + bad + "' in DORVANE_WINSOCK_IDLE_TIMEOUT", 0),
                  0u)
            << data.szSystemStatus;
        EXPECT_EQ(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
        EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    }
}

// ---- the functions that need a window system --------------------------------------------------

TEST_F(WinSock, AsynchronousFunctionsRefuseWithDefinedErrors) {
    Start();
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    // Asking for any event is refused, while an empty mask succeeds below because there is nothing
    // to do.
    EXPECT_EQ(ws.WSAAsyncSelect(s, 1, 0x500, FD_READ | FD_CLOSE), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEOPNOTSUPP);
    EXPECT_EQ(ws.WSAAsyncSelect(s, 1, 0, 0), 0);  // switching notifications off: they never were on
    // The socket is checked before the missing support is reported, hence a different error.
    EXPECT_EQ(ws.WSAAsyncSelect(999, 1, 0x500, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);
    char buffer[MAXGETHOSTSTRUCT];
    // A request handle of 0 means that the request was not started.
    EXPECT_EQ(ws.WSAAsyncGetHostByName(1, 0x501, "localhost", buffer, sizeof buffer), 0u);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEOPNOTSUPP);
    // No request was ever started, so no handle can be right.
    EXPECT_EQ(ws.WSACancelAsyncRequest(42), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
}

// ---- the library's own calls reach the C library ----------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kDeepBindWorks = false;  // the sanitizer runtime refuses RTLD_DEEPBIND
#else
constexpr bool kDeepBindWorks = true;
#endif

// With RTLD_DEEPBIND the library's own definitions come first in its lookups, so a call of socket or
// recv by name inside the library would reach its own export. A whole exchange still works.
TEST(WinSockBinding, InternalCallsReachTheCLibraryEvenWithDeepBinding) {
    if (!kDeepBindWorks) GTEST_SKIP() << "RTLD_DEEPBIND is not available under the address sanitizer";
    // Opened with dlopen because the binding flag has to be given here; the fixture's table and
    // LoadLibrary are not used.
    void* library = dlopen(WINSOCK_DLL, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_NE(library, nullptr) << dlerror();
    // The exports are fetched by name again, under local names that differ from the C library's
    // functions.
    auto startup = reinterpret_cast<PFN_WSAStartup>(dlsym(library, "WSAStartup"));
    auto makeSocket = reinterpret_cast<PFN_socket>(dlsym(library, "socket"));
    auto bindTo = reinterpret_cast<PFN_bind>(dlsym(library, "bind"));
    auto listenOn = reinterpret_cast<PFN_listen>(dlsym(library, "listen"));
    auto acceptFrom = reinterpret_cast<PFN_accept>(dlsym(library, "accept"));
    auto connectTo = reinterpret_cast<PFN_connect>(dlsym(library, "connect"));
    auto sendTo = reinterpret_cast<PFN_send>(dlsym(library, "send"));
    auto recvFrom = reinterpret_cast<PFN_recv>(dlsym(library, "recv"));
    auto lastError = reinterpret_cast<PFN_WSAGetLastError>(dlsym(library, "WSAGetLastError"));
    auto cleanup = reinterpret_cast<PFN_WSACleanup>(dlsym(library, "WSACleanup"));
    auto toAddress = reinterpret_cast<PFN_inet_addr>(dlsym(library, "inet_addr"));
    auto toNetwork = reinterpret_cast<PFN_htons>(dlsym(library, "htons"));
    WSADATA data;
    // Everything after this depends on the start-up, so a failure ends the test here.
    ASSERT_EQ(startup(0x0101, &data), 0);
    const std::string addr = wstest::TestAddress();
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = toNetwork(kPort);
    a.sin_addr.s_addr = toAddress(addr.c_str());
    const SOCKET listener = makeSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET) << lastError();
    // No SO_REUSEADDR is needed, as the test's address includes its own name and process id.
    ASSERT_EQ(bindTo(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << lastError();
    ASSERT_EQ(listenOn(listener, 1), 0) << lastError();
    const SOCKET client = makeSocket(AF_INET, SOCK_STREAM, 0);
    // One thread can play both sides: the system completes the connection for a listening socket
    // before accept is called.
    ASSERT_EQ(connectTo(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << lastError();
    const SOCKET server = acceptFrom(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET) << lastError();
    ASSERT_EQ(sendTo(client, "ping", 4, 0), 4) << lastError();
    char buffer[8];
    // Blocks until the data is there, and the four bytes sent in one piece come back in one piece.
    ASSERT_EQ(recvFrom(server, buffer, sizeof buffer, 0), 4) << lastError();
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // Closes the three sockets still open. It has to come before dlclose, after which none of the
    // function pointers may be called.
    EXPECT_EQ(cleanup(), 0);
    dlclose(library);
}

}  // namespace
