#include "net/winsock_dll.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/test_dir.h"
#include "state/quit_signal.h"
#include "state/task_state.h"

namespace {

// The two directory texts given to PlanWinSockLoad, followed by the two fields expected in its
// plan.
struct PlanCase {
    const char* libraryDir;
    const char* workDir;
    const char* path;
    const char* currentDir;
};

TEST(PlanWinSockLoad, DirectoryTexts) {
    const PlanCase cases[] = {
        {"", "", "winsock.dll", ""},
        {" C:\\NET\\ ", "", "C:\\NET\\winsock.dll", "C:\\NET"},
        {"C:\\", "", "C:\\winsock.dll", "C:"},
        {"C:\\NET", "C:\\TMP", "C:\\NET\\winsock.dll", "C:\\TMP"},
        {"C:\\NET", "  C:\\TMP\\  ", "C:\\NET\\winsock.dll", "C:\\TMP"},
        {"", "C:\\TMP", "winsock.dll", "C:\\TMP"},
        {"   ", "   ", "winsock.dll", ""},
        {"C:\\NET\\\\", "", "C:\\NET\\\\winsock.dll", "C:\\NET\\"},  // only one backslash goes
        {"\tC:\\NET", "", "\tC:\\NET\\winsock.dll", "\tC:\\NET"},    // only spaces are stripped
        {"/opt/net", "", "/opt/net/winsock.dll", "/opt/net"},
        {" /opt/net\\ ", "/tmp", "/opt/net/winsock.dll", "/tmp"},
    };
    for (const PlanCase& c : cases) {
        TWinSockLoadPlan plan = PlanWinSockLoad(c.libraryDir, c.workDir);
        EXPECT_EQ(plan.path, c.path) << "<" << c.libraryDir << "> <" << c.workDir << ">";
        EXPECT_EQ(plan.workDir, c.currentDir) << "<" << c.libraryDir << "> <" << c.workDir << ">";
    }
}

std::string CurrentDir() {
    return std::filesystem::current_path().string();
}

// The table while no library is loaded: every entry fails without touching a socket.
void ExpectFallbacks() {
    // Call this only while no library is held. The null pointers and invented socket numbers below
    // do no harm because a fallback ignores its arguments, which a real library would not.
    WSADATA data{};
    EXPECT_EQ(TWinSockDLL::WSAStartup(0x0101, &data), WSANOTINITIALISED);
    EXPECT_EQ(TWinSockDLL::WSAGetLastError(), WSANOTINITIALISED);
    // Returns nothing, so the check is only that the entry can be called.
    TWinSockDLL::WSASetLastError(0);
    EXPECT_EQ(TWinSockDLL::WSACleanup(), SOCKET_ERROR);
    // The fallback gives 0 whatever the argument, which is how the load tests below tell it from
    // the real function.
    EXPECT_EQ(TWinSockDLL::htons(0x1234), 0);
    EXPECT_EQ(TWinSockDLL::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(TWinSockDLL::connect(1, nullptr, 16), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::WSAAsyncSelect(1, 0, 0, 0), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::WSACancelAsyncRequest(1), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::WSAAsyncGetHostByName(0, 0, "x", nullptr, 0), 0u);
    EXPECT_EQ(TWinSockDLL::ioctlsocket(1, FIONBIO, nullptr), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::send(1, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::recv(1, nullptr, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::closesocket(1), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::gethostbyname("localhost"), nullptr);
    EXPECT_EQ(TWinSockDLL::WSAIsBlocking(), FALSE);
    EXPECT_EQ(TWinSockDLL::WSAUnhookBlockingHook(), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::WSASetBlockingHook(nullptr), nullptr);
    EXPECT_EQ(TWinSockDLL::WSACancelBlockingCall(), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::accept(1, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(TWinSockDLL::bind(1, nullptr, 16), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::listen(1, 1), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::setsockopt(1, SOL_SOCKET, SO_REUSEADDR, nullptr, 0), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::inet_addr("127.0.0.1"), INADDR_NONE);
    EXPECT_EQ(TWinSockDLL::inet_ntoa(in_addr{0}), nullptr);
    EXPECT_EQ(TWinSockDLL::getpeername(1, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::getsockname(1, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(TWinSockDLL::getsockopt(1, SOL_SOCKET, SO_TYPE, nullptr, nullptr), SOCKET_ERROR);
}

TEST(TWinSockDLL, WithoutALibraryEveryEntryIsAFallback) {
    // Stops the test if an earlier one left a library loaded, since the calls that follow are
    // meant for fallbacks only.
    ASSERT_EQ(TWinSockDLL::Module(), 0u);
    ExpectFallbacks();
}

TEST(TWinSockDLL, LoadsFromTheDirectoryWithSpacesAndABackslash) {
    platform::testing::TempDir dir;
    const std::string before = CurrentDir();
    TWinSockDLL table;
    // The space in front and the backslash and space behind must all be removed before the file
    // name is added. The empty second text makes the library directory the current one during the
    // load.
    ASSERT_TRUE(table.Load(" " + std::string(WINSOCK_DIR) + "\\ ", ""));
    EXPECT_EQ(CurrentDir(), before);
    EXPECT_NE(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 1);
    // Swapped bytes show that the entry now leads into the library, as the fallback would return
    // 0.
    EXPECT_EQ(TWinSockDLL::htons(0x1234), 0x3412);
    // The address is held in network order, bytes 7F 00 00 01, which a little-endian machine reads
    // as 0x0100007F.
    EXPECT_EQ(TWinSockDLL::inet_addr("127.0.0.1"), 0x0100007Fu);

    // A second load only counts; the library goes with the last unload.
    EXPECT_TRUE(table.Load("/no/such/dir", ""));
    // The directory that does not exist was never looked at, because Load returns early while a
    // library is held.
    EXPECT_EQ(TWinSockDLL::LoadCount(), 2);
    EXPECT_TRUE(table.Unload());
    // The count went from 2 to 1, so the library must still be there.
    EXPECT_NE(TWinSockDLL::Module(), 0u);
    EXPECT_TRUE(table.Unload());
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
    // With nothing held, Unload returns before it touches the count, so an extra call cannot push
    // it below 0.
    EXPECT_TRUE(table.Unload());
}

TEST(TWinSockDLL, AnEmptyLibraryDirectoryLoadsFromTheWorkingDirectory) {
    platform::testing::TempDir dir;
    const std::string before = CurrentDir();
    TWinSockDLL table;
    // The path is the bare "winsock.dll" here, so the library is found through the directory that
    // is current while LoadLibrary runs.
    ASSERT_TRUE(table.Load("", WINSOCK_DIR));
    EXPECT_EQ(CurrentDir(), before);
    EXPECT_EQ(TWinSockDLL::htons(1), 0x0100);
    table.Unload();
}

// The load changes to the library's directory; the task's own directory must come back whatever its
// name, or every relative path of the service (the hand-over file among them) would land beside the
// library.
TEST(TWinSockDLL, TheCurrentDirectoryComesBackWhateverItsName) {
    struct Case {
        const char* what;
        std::vector<std::string> names;  // made and entered in turn
    };
    // Three names of 200 characters exceed 512 together, while every single name stays below the
    // usual limit of 255 for one path component.
    const Case cases[] = {
        {"a name of more than 512 characters",
         {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')}},
        {"a backslash in the name", {"back\\slash"}},
        {"a backslash in a long name", {std::string(250, 'd'), std::string(250, 'e') + "\\x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TempDir dir;
        for (const std::string& name : c.names) {
            ASSERT_TRUE(std::filesystem::create_directory(name));
            // Entering each directory makes the next relative name nest inside it, which builds up
            // the long path.
            std::filesystem::current_path(name);
        }
        const std::string before = CurrentDir();
        TWinSockDLL table;
        ASSERT_TRUE(table.Load(WINSOCK_DIR, ""));
        EXPECT_EQ(CurrentDir(), before);
        table.Unload();
        // The Unload above is needed first: with the library still held, this Load would only
        // count and never change the directory.
        ASSERT_TRUE(table.Load("", WINSOCK_DIR));  // the working directory given apart
        EXPECT_EQ(CurrentDir(), before);
        table.Unload();
    }
}

TEST(TWinSockDLL, ADirectoryWithoutTheLibraryIsRefused) {
    platform::testing::TempDir dir;
    TWinSockDLL table;
    // No module is obtained, yet Load still goes through every lookup with null, which puts the
    // whole table on fallbacks.
    EXPECT_FALSE(table.Load(dir.path(), ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
}

TEST(TWinSockDLL, ALibraryLackingOneFunctionIsRefusedAndNotKept) {
    platform::testing::TempDir dir;
    TWinSockDLL table;
    // Load takes the library and counts it, then finds a lookup without a result and calls Unload.
    // That brings the count from 1 back to 0 and also resets the entries that had been found.
    EXPECT_FALSE(table.Load(WINSOCK_LACKING_DIR, ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
    // Refused again, not taken as held.
    EXPECT_FALSE(table.Load(WINSOCK_LACKING_DIR, ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
}

// The start and clean-up of the layer with the built library. Without a main window the status lines
// reach only the log, which the tests open in their directory.
class NetworkStart : public ::testing::Test {
  protected:
    void SetUp() override {
        // Binary mode keeps the "\r\n" line ends as written, so the log can be compared byte for
        // byte.
        LogFile.open(dir_.path() + "/smtprv.log", std::ios::binary | std::ios::trunc);
        // Set anew for every test, because one of them points it at a directory without a library.
        WinSockDir = WINSOCK_DIR;
        WinSockWorkDir.clear();
    }
    void TearDown() override {
        // Has to come before the log is closed, as the clean-up writes to it. After a test that
        // already cleaned up, it finds nothing to undo.
        CleanupSockets();
        LogFile.close();
    }
    std::string Log() {
        // The file is read through a second stream, which would miss lines still waiting in the
        // buffer of LogFile.
        LogFile.flush();
        std::ifstream in(dir_.path() + "/smtprv.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    platform::testing::TempDir dir_;
};

TEST_F(NetworkStart, InitAndCleanup) {
    ASSERT_TRUE(InitSockets());
    EXPECT_TRUE(WinSockLoaded);
    EXPECT_TRUE(WinSockStarted);
    EXPECT_NE(ReceiveBuffer, nullptr);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 1);
    EXPECT_TRUE(CleanupSockets());
    EXPECT_FALSE(WinSockLoaded);
    EXPECT_FALSE(WinSockStarted);
    EXPECT_EQ(ReceiveBuffer, nullptr);
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    // The full text fixes the order of the steps. Status lines carry "-- " and direct log lines "*
    // ", so the load shows up in both forms. The bare "-- " is the vendor line with no text. The
    // description and status can still be read here because the clean-up leaves WinSockData alone.
    EXPECT_EQ(Log(),
              "* Initing Sockets\r\n"
              "-- Loading WinSock in <" WINSOCK_DIR
              ">\r\n"
              "-- Loaded WinSock...\r\n"
              "* Loaded WinSock\r\n"
              "-- WinSock Started...\r\n"
              "-- " +
                  std::string(WinSockData.szDescription) +
                  "\r\n"
                  "-- " +
                  std::string(WinSockData.szSystemStatus) +
                  "\r\n"
                  "-- \r\n"
                  "* Cleaning up Sockets\r\n"
                  "  -- WSACleanup ok\r\n"
                  "* Unloaded WinSock\r\n");
}

TEST_F(NetworkStart, ASecondInitKeepsTheLibraryAndRenewsTheBuffer) {
    ASSERT_TRUE(InitSockets());
    ASSERT_TRUE(InitSockets());
    // The flags of the first start make the second skip both the load and WSAStartup. Were the
    // count 2, one CleanupSockets would no longer free the library.
    EXPECT_EQ(TWinSockDLL::LoadCount(), 1);
    EXPECT_NE(ReceiveBuffer, nullptr);
    const std::string log = Log();
    EXPECT_EQ(log.find("* Loaded WinSock"), log.rfind("* Loaded WinSock")) << log;
}

TEST_F(NetworkStart, CleanupWithoutAStartOnlyFreesTheBuffer) {
    EXPECT_TRUE(CleanupSockets());
    // Both flags are false, so the steps that write log lines are skipped.
    EXPECT_EQ(Log(), "");
}

TEST_F(NetworkStart, AMissingLibraryFailsTheStart) {
    WinSockDir = dir_.path();
    EXPECT_FALSE(InitSockets());
    EXPECT_FALSE(WinSockLoaded);
    // InitSockets frees the old buffer at its beginning and allocates the new one only after the
    // start has succeeded.
    EXPECT_EQ(ReceiveBuffer, nullptr);
    EXPECT_NE(Log().find("-- Load WinSock Failed\r\n"), std::string::npos) << Log();
}

// A clean-up that arrives while a blocking call into the library is on the stack leaves everything in
// place and is finished by the outermost call's end.
TEST_F(NetworkStart, CleanupDuringABlockingCallIsFinishedWhenTheCallEnds) {
    ASSERT_TRUE(InitSockets());
    {
        TBlockingSocketCall outer;
        {
            TBlockingSocketCall inner;
            // Two marks are active, so the request is only recorded and the blocking call
            // cancelled.
            EXPECT_FALSE(CleanupSockets());
        }
        // The end of the inner mark lowered the depth from 2 to 1, which must not yet run the
        // clean-up.
        EXPECT_TRUE(WinSockLoaded);
        EXPECT_TRUE(WinSockStarted);
        EXPECT_NE(TWinSockDLL::Module(), 0u);
        EXPECT_NE(ReceiveBuffer, nullptr);
    }
    // At depth 0 the outer mark clears the request and calls CleanupSockets again, which now
    // passes the check for a call in progress.
    EXPECT_FALSE(WinSockLoaded);
    EXPECT_FALSE(WinSockStarted);
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(ReceiveBuffer, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("* Cannot clean up sockets, in blocking socket call\r\n* Cleaning up Sockets\r\n"),
              std::string::npos)
        << log;
}

// Stands for a WSAStartup during which a dispatched message ends the service.
int StartupThatEndsTheService(WORD, WSADATA*) {
    // InWSAStartup is set at this point, so this only records the request and returns false.
    CleanupSockets();
    // Zero counts as a successful start, which StartWinSock requires before it runs the deferred
    // clean-up.
    return 0;
}

// The clean-up asked for during WSAStartup runs as soon as WSAStartup has returned, and the start fails.
TEST_F(NetworkStart, CleanupDuringStartupRunsWhenStartupHasReturned) {
    // Loaded by hand, with the flag set to match, so that InitSockets does not load again. Its
    // lookups would overwrite the entry replaced below.
    ASSERT_TRUE(WinSock.Load(WINSOCK_DIR, ""));
    WinSockLoaded = true;
    // The replacement lasts until the clean-up unloads the library and resets the table.
    TWinSockDLL::WSAStartup = StartupThatEndsTheService;
    EXPECT_FALSE(InitSockets());
    EXPECT_FALSE(InWSAStartup);
    EXPECT_FALSE(StopDuringStartup);
    EXPECT_FALSE(WinSockStarted);
    EXPECT_FALSE(WinSockLoaded);
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(ReceiveBuffer, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("* Initing Sockets\r\n"
                       "* Cannot clean up sockets, in WSAStartup\r\n"
                       "-- In Startup, stop as soon as possible\r\n"
                       "* Cleaning up Sockets\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("* Unloaded WinSock\r\n"), std::string::npos) << log;
    // The start was given up before the reply of WSAStartup could be reported.
    EXPECT_EQ(log.find("WinSock Started..."), std::string::npos) << log;
}

// The hook dispatches one message per call and posts a quit message it took again; once a quit is
// requested it takes nothing and cancels the blocking call instead.
TEST(BlockingHook, OneMessagePerCallTheQuitPostedAgainNothingOnceQuitIsRequested) {
    constexpr UINT kProbe = WM_USER + 1;
    // Window 0 puts the message in the queue of the calling thread, the one the hook reads.
    PostMessage(0, kProbe, 0, 0);
    PostMessage(0, kProbe, 0, 0);
    EXPECT_TRUE(BlockingHook());
    MSG msg{};
    EXPECT_TRUE(PeekMessage(&msg, 0, kProbe, kProbe, PM_REMOVE));  // the second one is still there
    EXPECT_FALSE(BlockingHook());                                  // nothing left

    PostQuitMessage(3);
    // The hook takes the quit message, posts it again with the same exit code and returns TRUE
    // because it processed a message.
    EXPECT_TRUE(BlockingHook());
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    // A single copy may be left, since the hook posts one for the one it took.
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // once

    QuitRequested = true;
    PostMessage(0, kProbe, 0, 0);
    // The hook returns before it looks at the queue, so the probe must still be there for the next
    // check, which also empties the queue.
    EXPECT_FALSE(BlockingHook());
    EXPECT_TRUE(PeekMessage(&msg, 0, kProbe, kProbe, PM_REMOVE));
    // The flag is global; left set, it would make every later hook call refuse to take messages.
    QuitRequested = false;
    // Checked after hook calls that ended in all three ways: a message processed, an empty queue
    // and a requested quit.
    EXPECT_EQ(BusyDepth, 0);
}

}  // namespace
