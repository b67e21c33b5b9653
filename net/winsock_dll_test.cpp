#include "net/winsock_dll.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/test_dir.h"

namespace {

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
    WSADATA data{};
    EXPECT_EQ(TWinSockDLL::WSAStartup(0x0101, &data), WSANOTINITIALISED);
    EXPECT_EQ(TWinSockDLL::WSAGetLastError(), WSANOTINITIALISED);
    TWinSockDLL::WSASetLastError(0);
    EXPECT_EQ(TWinSockDLL::WSACleanup(), SOCKET_ERROR);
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
    ASSERT_EQ(TWinSockDLL::Module(), 0u);
    ExpectFallbacks();
}

TEST(TWinSockDLL, LoadsFromTheDirectoryWithSpacesAndABackslash) {
    platform::testing::TempDir dir;
    const std::string before = CurrentDir();
    TWinSockDLL table;
    ASSERT_TRUE(table.Load(" " + std::string(WINSOCK_DIR) + "\\ ", ""));
    EXPECT_EQ(CurrentDir(), before);
    EXPECT_NE(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 1);
    EXPECT_EQ(TWinSockDLL::htons(0x1234), 0x3412);
    EXPECT_EQ(TWinSockDLL::inet_addr("127.0.0.1"), 0x0100007Fu);

    // A second load only counts; the library goes with the last unload.
    EXPECT_TRUE(table.Load("/no/such/dir", ""));
    EXPECT_EQ(TWinSockDLL::LoadCount(), 2);
    EXPECT_TRUE(table.Unload());
    EXPECT_NE(TWinSockDLL::Module(), 0u);
    EXPECT_TRUE(table.Unload());
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
    EXPECT_TRUE(table.Unload());
}

TEST(TWinSockDLL, AnEmptyLibraryDirectoryLoadsFromTheWorkingDirectory) {
    platform::testing::TempDir dir;
    const std::string before = CurrentDir();
    TWinSockDLL table;
    ASSERT_TRUE(table.Load("", WINSOCK_DIR));
    EXPECT_EQ(CurrentDir(), before);
    EXPECT_EQ(TWinSockDLL::htons(1), 0x0100);
    table.Unload();
}

TEST(TWinSockDLL, ADirectoryWithoutTheLibraryIsRefused) {
    platform::testing::TempDir dir;
    TWinSockDLL table;
    EXPECT_FALSE(table.Load(dir.path(), ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
}

TEST(TWinSockDLL, ALibraryLackingOneFunctionIsRefusedAndNotKept) {
    platform::testing::TempDir dir;
    TWinSockDLL table;
    EXPECT_FALSE(table.Load(WINSOCK_LACKING_DIR, ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
    EXPECT_EQ(TWinSockDLL::LoadCount(), 0);
    ExpectFallbacks();
    // Refused again, not taken as held.
    EXPECT_FALSE(table.Load(WINSOCK_LACKING_DIR, ""));
    EXPECT_EQ(TWinSockDLL::Module(), 0u);
}

}  // namespace
