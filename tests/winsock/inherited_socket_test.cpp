// winsock.dll in processes that inherit a listening socket by the convention of socket activation
// (LISTEN_PID, LISTEN_FDS, the socket at descriptor 3), as the servers of a client that made the socket
// do: each runs services one after the other (bind, listen, accept, closesocket of the listening
// socket), and the kernel queues the connections that come while none of them is accepting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/winsock/posix_peer.h"

extern char** environ;

namespace {

using wstest::TPeer;

constexpr int kPort = 2525;
constexpr int kWaitMs = 10000;  // every wait is bounded, so a broken test ends instead of hanging

// A listening socket of the test on address:port, as a client makes it for its servers.
int ListenOn(const std::string& address, int port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
}

// Whom LISTEN_PID names.
enum class ListenPid { Own, Parent, Unset };

// An inherited_acceptor process with the listening socket at descriptor 3; killed and reaped by the
// destructor if it still runs.
class TAcceptor {
  public:
    TAcceptor(const std::vector<std::string>& args, int listener, ListenPid pid,
              const std::vector<std::string>& extraEnvironment = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("DORVANE_WINSOCK_", 0) != 0)
                env.push_back(entry);
        }
        for (const std::string& e : extraEnvironment) env.push_back(e);
        if (pid != ListenPid::Unset) env.push_back("LISTEN_FDS=1");
        // LISTEN_PID of the child is only known in the child: room for it, filled in there.
        std::string pidEntry = "LISTEN_PID=" + std::string(20, '\0');
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        if (pid != ListenPid::Unset) envp.push_back(pidEntry.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = {INHERITED_ACCEPTOR};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        const long parent = ::getpid();

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (listener == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(listener, 3);
            WriteNumber(pidEntry.data() + 11, pid == ListenPid::Own ? ::getpid() : parent);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~TAcceptor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The next line of its output; "" at its end or after kWaitMs.
    std::string ReadLine() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                all_ += line + "\n";
                return line;
            }
            if (!Readable(out_)) return "";
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one equals line; false when the output ended first.
    bool ReadUntil(const std::string& line) {
        for (std::string l = ReadLine(); !l.empty(); l = ReadLine())
            if (l == line) return true;
        return false;
    }
    // Waits for the end: all of its output, and "exit N" as its last line.
    std::string Finish() {
        while (!ReadLine().empty()) {
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return all_ + "exit " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

  private:
    // Decimal digits of n, zero-terminated, without anything a child after fork must not call.
    static void WriteNumber(char* out, long n) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (count > 0) *out++ = digits[--count];
        *out = '\0';
    }

    int pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string all_;
};

// What the acceptor writes for services services on port.
std::string Served(int services, int port) {
    std::string text;
    for (int i = 1; i <= services; ++i)
        text += "service " + std::to_string(i) + " port " + std::to_string(port) + "\nlistening " +
                std::to_string(i) + "\n";
    return text + "done " + std::to_string(services) + "\nexit 0";
}

std::vector<wstest::PeerStep> Greeting() {
    return {wstest::Send("HELO peer\r\n"), wstest::Expect("250 served\r\n"), wstest::Close()};
}

class InheritedSocket : public ::testing::Test {
  protected:
    void SetUp() override { address = wstest::TestAddress(); }

    void ExpectServed(std::vector<TPeer>& peers) {
        for (TPeer& peer : peers) {
            std::string report;
            EXPECT_TRUE(peer.Wait(report)) << report;
        }
    }

    std::string address;
};

// Connections made before any socket of the program is bound wait in the kernel and are served by the
// next services, and the services bind again after their closesocket as often as they run: the
// program's closesocket leaves the socket listening, even once the process that made it has let go.
TEST_F(InheritedSocket, ConnectionsQueuedWhileNoSocketIsBoundAreServedByTheNextServices) {
    int listener = ListenOn(address, kPort, 16);
    std::vector<TPeer> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(TPeer::Connect(address, kPort, Greeting()));
    ASSERT_TRUE(Readable(listener));  // queued, nobody accepting

    TAcceptor acceptor({"serve", address, std::to_string(kPort), "5"}, listener, ListenPid::Own);
    ::close(listener);  // from now on only the acceptor holds the socket
    listener = -1;
    ASSERT_TRUE(acceptor.ReadUntil("listening 3"));  // two services have closed their sockets
    peers.push_back(TPeer::Connect(address, kPort, Greeting()));
    peers.push_back(TPeer::Connect(address, kPort, Greeting()));
    EXPECT_EQ(acceptor.Finish(), Served(5, kPort));
    ExpectServed(peers);
}

// Two processes accepting on one inherited socket both serve; the one that a connection wakes in vain
// (the other took it) goes on waiting instead of failing.
TEST_F(InheritedSocket, TwoProcessesAcceptOnOneSocketAndBothServe) {
    const int listener = ListenOn(address, kPort, 16);
    const int services = 6;
    std::optional<TAcceptor> acceptors[2];
    for (auto& a : acceptors) {
        a.emplace(std::vector<std::string>{"serve", address, std::to_string(kPort), std::to_string(services)},
                  listener, ListenPid::Own);
        ASSERT_TRUE(a->ReadUntil("listening 1"));
    }
    ::close(listener);
    std::vector<TPeer> peers;
    for (int i = 0; i < 2 * services; ++i) peers.push_back(TPeer::Connect(address, kPort, Greeting()));
    for (auto& a : acceptors) EXPECT_EQ(a->Finish(), Served(services, kPort));
    ExpectServed(peers);
}

// The program's listen with a backlog of 1 leaves the backlog the socket was made with.
TEST_F(InheritedSocket, ListenKeepsTheInheritedBacklog) {
    if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0)
        GTEST_SKIP() << "ss (iproute2) is not installed";
    const int listener = ListenOn(address, kPort, 16);
    TAcceptor acceptor({"serve", address, std::to_string(kPort), "1"}, listener, ListenPid::Own);
    ASSERT_TRUE(acceptor.ReadUntil("listening 1"));
    // For a listening socket ss shows the backlog in the third column.
    const std::string command = "ss -Hltn src " + address + ":" + std::to_string(kPort);
    FILE* ss = ::popen(command.c_str(), "r");
    ASSERT_NE(ss, nullptr);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, ss) != nullptr;
    ::pclose(ss);
    ASSERT_TRUE(got) << command;
    char state[32] = {};
    int queued = -1;
    int backlog = -1;
    ASSERT_EQ(std::sscanf(line, "%31s %d %d", state, &queued, &backlog), 3) << line;
    EXPECT_EQ(backlog, 16) << line;
    std::vector<TPeer> peers;
    peers.push_back(TPeer::Connect(address, kPort, Greeting()));
    EXPECT_EQ(acceptor.Finish(), Served(1, kPort));
    ExpectServed(peers);
    ::close(listener);
}

// The socket is handed over only to the process LISTEN_PID names: in any other, the bind finds the
// address in use, as it always did. One socket of the program at a time holds it.
TEST_F(InheritedSocket, OnlyTheProcessLISTEN_PIDNamesAdoptsTheSocket) {
    const int listener = ListenOn(address, kPort, 16);
    struct Case {
        const char* name;
        ListenPid pid;
        const char* output;
    };
    const Case cases[] = {
        {"LISTEN_PID of the acceptor", ListenPid::Own, "bind 0 10048 0\nexit 0"},
        {"LISTEN_PID of its parent", ListenPid::Parent, "bind 10048 10048 10048\nexit 0"},
        {"no LISTEN_PID or LISTEN_FDS", ListenPid::Unset, "bind 10048 10048 10048\nexit 0"},
    };
    for (const Case& c : cases) {
        TAcceptor acceptor({"bind", address, std::to_string(kPort)}, listener, c.pid);
        EXPECT_EQ(acceptor.Finish(), c.output) << c.name;
    }
    ::close(listener);
}

// A bind to another port is an ordinary bind; the inherited socket keeps its connection for others.
TEST_F(InheritedSocket, ABindToAnotherPortIsAnOrdinaryBind) {
    const int listener = ListenOn(address, kPort, 16);
    std::vector<TPeer> waiting;
    waiting.push_back(TPeer::Connect(address, kPort, {wstest::Expect("kept\r\n"), wstest::Close()}));
    ASSERT_TRUE(Readable(listener));
    TAcceptor acceptor({"serve", address, std::to_string(kPort + 1), "1"}, listener, ListenPid::Own);
    std::vector<TPeer> peers;
    peers.push_back(TPeer::Connect(address, kPort + 1, Greeting()));
    EXPECT_EQ(acceptor.Finish(), Served(1, kPort + 1));
    ExpectServed(peers);

    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(::send(conn, "kept\r\n", 6, MSG_NOSIGNAL), 6);
    ::close(conn);
    ExpectServed(waiting);
    ::close(listener);
}

// Under a port map the program binds the port it knows, gets the inherited socket on the moved port,
// and getsockname shows it the port it asked for.
TEST_F(InheritedSocket, GetsocknameShowsTheAskedForPortUnderAPortMap) {
    const int moved = 3000 + static_cast<int>(std::hash<std::string>{}(address) % 20000);
    const int listener = ListenOn(address, moved, 16);
    TAcceptor acceptor({"serve", address, "25", "2"}, listener, ListenPid::Own,
                       {"DORVANE_WINSOCK_PORTMAP=25=" + std::to_string(moved)});
    ::close(listener);
    std::vector<TPeer> peers;
    for (int i = 0; i < 2; ++i) peers.push_back(TPeer::Connect(address, moved, Greeting()));
    EXPECT_EQ(acceptor.Finish(), Served(2, 25));
    ExpectServed(peers);
}

}  // namespace
