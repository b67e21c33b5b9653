// The rendezvous directory: its checks, the socket names, other users' sockets and stale ones.
#include "platform/ddeml_rendezvous.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/ddeml.h"
#include "platform/ddeml_atoms.h"
#include "platform/ddeml_testing.h"

namespace {

using ddeml::testing::PrivateRuntimeDir;

// Checks the DDE rendezvous at two levels: the name encoding and path choice are called directly,
// while the directory checks, registration and connecting are driven through the Dde calls. Tests
// that touch the environment or the directory declare a PrivateRuntimeDir first, because
// XDG_RUNTIME_DIR must point at a fresh directory before DdeInitialize opens the rendezvous. They
// then judge the outcome by files, modes, return values and captured stderr. The callback here
// accepts connection requests and answers 0 to other transactions, so a failed connect comes from
// the rendezvous and not from a refusing server.
HDDEDATA AcceptAll(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) {
    return type == XTYP_CONNECT ? TRUE : 0;
}

// Binds a socket file at path (and leaves it without a listener, as a dead process would).
void MakeSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a longer one would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

TEST(DdemlRendezvousNames, EncodingIsFoldedAndSafe) {
    struct Case {
        const char* name;
        const char* encoded;
    };
    // Escaping '@' and '.' keeps the separators of "<name>@<pid>.<instance>" unambiguous, and
    // escaping '/' keeps a name inside the directory. In the last case byte C4 folds to E4 before
    // it is encoded, and the '-' ends the hex escape.
    const Case cases[] = {
        {"Dorvane_MailRecvServer", "dorvane_mailrecvserver"},
        {"a b/c", "a%20b%2Fc"},
        {"../x", "%2E%2E%2Fx"},
        {"name@1.2", "name%401%2E2"},
        {"\xC4-9", "%E4-9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ddeml::EncodeServiceName(ddeml::FoldCase(c.name)), c.encoded) << c.name;
}

TEST(DdemlRendezvousNames, LongNamesKeepAPrefixAndAHash) {
    const std::string a = ddeml::EncodeServiceName(std::string(200, 'a'));
    // Differs from the first name only in byte 200, far beyond the kept prefix, so only the hash
    // can tell the two apart.
    const std::string b = ddeml::EncodeServiceName(std::string(199, 'a') + "b");
    EXPECT_EQ(a.substr(0, 24), std::string(24, 'a'));
    EXPECT_EQ(a[24], '~');
    // 24 prefix characters, the '~' and 16 characters of hash.
    EXPECT_EQ(a.size(), 41u);
    EXPECT_NE(a, b);
}

TEST(DdemlRendezvousPath, FromTheEnvironment) {
    PrivateRuntimeDir runtime;
    EXPECT_EQ(ddeml::RendezvousPath(), runtime.Rendezvous());
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(ddeml::RendezvousPath(), "/tmp/dorvane-dde-" + std::to_string(::geteuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ddeml::RendezvousPath(), "/tmp/dorvane-dde-" + std::to_string(::geteuid()));
}

TEST(DdemlRendezvous, CreatedPrivate) {
    PrivateRuntimeDir runtime;
    DWORD instance = 0;
    ASSERT_EQ(DdeInitialize(&instance, AcceptAll, 0, 0), DMLERR_NO_ERROR);
    struct stat info {};
    ASSERT_EQ(::stat(runtime.Rendezvous().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails the test too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // A registered name is a socket file named after the folded name, this pid and the instance.
    const HSZ service = DdeCreateStringHandle(instance, "My Service", CP_WINANSI);
    ASSERT_NE(DdeNameService(instance, service, 0, DNS_REGISTER), 0u);
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.Rendezvous())) {
        const std::string name = entry.path().filename();
        // rfind with position 0 matches only at the start, which leaves the instance part after
        // the dot open.
        EXPECT_EQ(name.rfind("my%20service@" + std::to_string(::getpid()) + ".", 0), 0u) << name;
        EXPECT_TRUE(entry.is_socket());
        ++sockets;
    }
    EXPECT_EQ(sockets, 1);
    // A null service name unregisters every name of the instance. This comes before
    // DdeUninitialize so that the empty directory proves unregistering removes the file.
    DdeNameService(instance, 0, 0, DNS_UNREGISTER);
    EXPECT_TRUE(std::filesystem::is_empty(runtime.Rendezvous()));
    DdeUninitialize(instance);
}

TEST(DdemlRendezvous, CreatedPrivateWhateverTheUmask) {
    PrivateRuntimeDir runtime;
    // Under this umask a plain mkdir with 0700 would give 0500, so the expected 0700 needs the
    // mode to be set regardless of the umask. The umask is process-wide and is restored before any
    // assertion can leave the test.
    const mode_t previous = ::umask(0277);
    DWORD instance = 0;
    const UINT result = DdeInitialize(&instance, AcceptAll, 0, 0);
    ::umask(previous);
    ASSERT_EQ(result, DMLERR_NO_ERROR);
    struct stat info {};
    ASSERT_EQ(::stat(runtime.Rendezvous().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    DdeUninitialize(instance);
}

TEST(DdemlRendezvous, UnsafeDirectoriesAreRefusedWithAMessage) {
    struct Case {
        const char* what;
        const char* expected;  // part of the message
        void (*prepare)(const std::string& path);
    };
    // The 0770 case goes through chmod because the umask applies to mkdir: a umask of 022 would
    // turn 0770 into 0750, while 0755 passes through it unchanged.
    const Case cases[] = {
        {"group and others may enter", "has mode 0755, not 0700",
         [](const std::string& path) { ::mkdir(path.c_str(), 0755); }},
        {"group may write", "has mode 0770, not 0700",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0770);
         }},
        {"a symbolic link", "is not a directory of its own",
         [](const std::string& path) {
             ::mkdir((path + "-target").c_str(), 0700);
             // The target is a private directory of this user, so a check that followed the link
             // would accept it.
             ASSERT_EQ(::symlink((path + "-target").c_str(), path.c_str()), 0);
         }},
        {"a plain file", "is not a directory of its own",
         [](const std::string& path) { ::close(::creat(path.c_str(), 0600)); }},
        {"another user's", "belongs to user 65534",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // needs chown
        // Made anew for each case, so nothing a previous case prepared, including the link's
        // target, is left at the path.
        PrivateRuntimeDir runtime;
        c.prepare(runtime.Rendezvous());
        DWORD instance = 0;
        ::testing::internal::CaptureStderr();
        const UINT result = DdeInitialize(&instance, AcceptAll, 0, 0);
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, DMLERR_SYS_ERROR) << c.what;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message.find("refusing to use it"), std::string::npos) << c.what << ": " << message;
        // An engine left running would make the next DdeInitialize skip the directory check, since
        // StartEngine returns early while its epoll set is open.
        if (result == DMLERR_NO_ERROR) DdeUninitialize(instance);
    }
}

TEST(DdemlRendezvous, AnotherUsersSocketIsNotConnected) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    PrivateRuntimeDir runtime;
    DWORD instance = 0;
    ASSERT_EQ(DdeInitialize(&instance, AcceptAll, 0, 0), DMLERR_NO_ERROR);
    const HSZ service = DdeCreateStringHandle(instance, "Shared", CP_WINANSI);
    const HSZ topic = DdeCreateStringHandle(instance, "Topic", CP_WINANSI);
    ASSERT_NE(DdeNameService(instance, service, 0, DNS_REGISTER), 0u);
    std::string socketFile;
    // One name is registered, so the loop ends with the path of its only socket file.
    for (const auto& entry : std::filesystem::directory_iterator(runtime.Rendezvous()))
        socketFile = entry.path();
    // The listener behind the file stays alive and root may still connect to it, so the refusal
    // has to come from the ownership check.
    ASSERT_EQ(::chown(socketFile.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DdeConnect(instance, service, topic, nullptr), 0u);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(DdeGetLastError(instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_NE(message.find("is not a socket of this user; refused"), std::string::npos) << message;
    DdeUninitialize(instance);
}

TEST(DdemlRendezvous, StaleSocketsOfDeadProcessesAreRemoved) {
    PrivateRuntimeDir runtime;
    DWORD instance = 0;
    ASSERT_EQ(DdeInitialize(&instance, AcceptAll, 0, 0), DMLERR_NO_ERROR);
    // A pid that cannot be running (beyond the kernel's pid range), and one that is: this process.
    const std::string stale = runtime.Rendezvous() + "/gone@99999999.00000001";
    // Same folded name as the stale file, so one connect tries both; only the pid in the file name
    // differs in meaning.
    const std::string living = runtime.Rendezvous() + "/gone@" + std::to_string(::getpid()) + ".0000ffff";
    // Needs the directory that DdeInitialize created, as bind does not make missing parents.
    MakeSocketFile(stale);
    MakeSocketFile(living);
    const HSZ service = DdeCreateStringHandle(instance, "Gone", CP_WINANSI);
    const HSZ topic = DdeCreateStringHandle(instance, "Topic", CP_WINANSI);
    // Neither file has a listener, so the connect fails for both; what sets them apart is which
    // file remains afterwards.
    EXPECT_EQ(DdeConnect(instance, service, topic, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living));  // its process lives: not ours to remove
    DdeUninitialize(instance);
}

TEST(DdemlRendezvous, ALongRuntimePathStillWorks) {
    PrivateRuntimeDir runtime;
    // Grows a 22-character path by 29 at a time: 138 is still short of 150, so it stops at 167.
    // That is more than the 108 bytes sun_path holds on Linux, so the full socket path cannot be
    // used as an address directly.
    std::string deep = runtime.Path();
    while (deep.size() < 150) deep += "/a-rather-long-directory-name";
    std::filesystem::create_directories(deep);
    ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    DWORD instance = 0;
    ASSERT_EQ(DdeInitialize(&instance, AcceptAll, 0, 0), DMLERR_NO_ERROR);
    const HSZ service = DdeCreateStringHandle(instance, "Deep", CP_WINANSI);
    const HSZ topic = DdeCreateStringHandle(instance, "Topic", CP_WINANSI);
    ASSERT_NE(DdeNameService(instance, service, 0, DNS_REGISTER), 0u);
    // The instance connects to its own service, which exercises both binding and connecting under
    // the long path.
    const HCONV conv = DdeConnect(instance, service, topic, nullptr);
    EXPECT_NE(conv, 0u);
    DdeDisconnect(conv);
    DdeUninitialize(instance);
}

}  // namespace
