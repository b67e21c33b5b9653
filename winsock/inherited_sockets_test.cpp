#include "winsock/inherited_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wsock::TInheritedSockets;

// Descriptors placed from kBase on, as a parent places them from 3 on; closed again by the destructor.
constexpr int kBase = 900;

// Owns the descriptors moved into it. The index in placed is the offset from kBase, so a gap must
// take up an element too, or the later descriptors would shift.
struct TRange {
    std::vector<int> placed;

    // Moves fd to the next descriptor of the range (-1: leaves a gap there).
    void Place(int fd) {
        const int at = kBase + static_cast<int>(placed.size());
        if (fd >= 0) {
            // F_GETFD fails on a descriptor that is not open. Without this check dup2 would
            // silently close whatever the test process had at that number.
            EXPECT_EQ(::fcntl(at, F_GETFD), -1) << "descriptor " << at << " is in use";
            // The copy made by dup2 starts without close-on-exec, so finding the flag later proves
            // that Read set it. The status flags and the listening state belong to the socket and
            // survive the move.
            EXPECT_EQ(::dup2(fd, at), at);
            ::close(fd);
        }
        placed.push_back(fd >= 0 ? at : -1);
    }
    std::string Count() const { return std::to_string(placed.size()); }
    ~TRange() {
        for (int fd : placed)
            if (fd >= 0) ::close(fd);
    }
};

sockaddr_in Inet(const char* dotted, int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(dotted);
    return a;
}

// A socket of type bound to dotted (null: not bound), listening when asked.
int InetSocket(int type, const char* dotted, bool listening) {
    const int fd = ::socket(AF_INET, type, 0);
    if (dotted != nullptr) {
        // Port 0 has the system pick a free port, so tests running side by side do not collide;
        // LocalOf reads the chosen port back.
        const sockaddr_in a = Inet(dotted);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// A stream socket that listens but is not IPv4, so that Read has to refuse it for its address
// family alone.
int LocalListener() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "inherited-test-" + std::to_string(::getpid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: nothing on disk
    // The length must end right after the name: an abstract name is measured by the length given,
    // not by a terminating zero, so sizeof a would make the trailing zeros part of it.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Asks the kernel for the bound address and leaves both fields in network byte order, which is how
// Read stores them.
wsock::bsd::Address LocalOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return {a.sin_addr.s_addr, a.sin_port};
}

bool CloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Unlike close-on-exec, which F_GETFD reports for one descriptor, this status flag is shared by
// duplicates of the same socket.
bool NonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

std::string Pid() {
    return std::to_string(::getpid());
}

// Of everything a parent may hand over, only the IPv4 stream sockets that listen are taken; every
// open descriptor of the range becomes close-on-exec, and those not taken keep their mode.
TEST(InheritedSockets, TakesTheListeningStreamSocketsAndLeavesTheRest) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    TRange range;
    range.Place(InetSocket(SOCK_STREAM, "127.0.0.1", true));  // taken
    range.Place(InetSocket(SOCK_DGRAM, "127.0.0.1", false));
    range.Place(InetSocket(SOCK_STREAM, "127.0.0.1", false));  // bound, not listening
    range.Place(InetSocket(SOCK_STREAM, nullptr, false));
    range.Place(pipeEnds[0]);
    range.Place(-1);                                        // a gap: not open
    range.Place(InetSocket(SOCK_STREAM, "0.0.0.0", true));  // taken
    range.Place(LocalListener());
    const int after = pipeEnds[1];  // open, beyond the range

    TInheritedSockets inherited;
    // The count passed is 8, gap included, so Read walks descriptors 900 to 907 and has to carry
    // on past the closed 905.
    inherited.Read(Pid().c_str(), range.Count().c_str(), ::getpid(), kBase);

    // Positions 0 and 6 of the range, descriptors 900 and 906. The order matters, since Read
    // appends sockets in ascending descriptor order.
    const std::vector<int> taken = {range.placed[0], range.placed[6]};
    ASSERT_EQ(inherited.Sockets().size(), taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const TInheritedSockets::Socket& s = inherited.Sockets()[i];
        EXPECT_EQ(s.fd, taken[i]);
        EXPECT_EQ(s.local.addr, LocalOf(taken[i]).addr);
        EXPECT_EQ(s.local.port, LocalOf(taken[i]).port);
        EXPECT_TRUE(NonBlocking(s.fd)) << s.fd;
    }
    for (int fd : range.placed) {
        if (fd < 0) continue;
        EXPECT_TRUE(CloseOnExec(fd)) << fd;
        const bool isTaken = fd == taken[0] || fd == taken[1];
        // InetSocket, LocalListener and pipe create blocking descriptors, so a set flag here could
        // only come from Read having changed one that it refused.
        if (!isTaken) {
            EXPECT_FALSE(NonBlocking(fd)) << fd;
        }
    }
    EXPECT_FALSE(CloseOnExec(after));
    ::close(after);
}

// Settings meant for another process, or malformed, hand over nothing and touch no descriptor.
TEST(InheritedSockets, SettingsForAnotherProcessOrMalformedHandOverNothing) {
    TRange range;
    range.Place(InetSocket(SOCK_STREAM, "127.0.0.1", true));
    const std::string pid = Pid();
    const std::string otherPid = std::to_string(::getpid() + 1);
    struct Case {
        const char* name;
        std::string listenPid;
        std::string listenFds;
        bool pidSet = true;
        bool fdsSet = true;
    };
    // A false pidSet or fdsSet passes null, as getenv does for an unset variable, which is a
    // different case from empty text. The last two rows meet the limits: 1025 is one more than
    // kMaxDescriptors, and 00000000001 has the value 1 but eleven digits, over the nine that
    // Decimal takes.
    const Case cases[] = {
        {"another process", otherPid, "1"},
        {"the parent", std::to_string(::getppid()), "1"},
        {"no LISTEN_PID", "", "1", false, true},
        {"no LISTEN_FDS", pid, "", true, false},
        {"empty LISTEN_PID", "", "1"},
        {"no descriptors", pid, "0"},
        {"a word", pid, "one"},
        {"a sign", pid, "+1"},
        {"a negative count", pid, "-1"},
        {"a space after", pid, "1 "},
        {"a space before the pid", " " + pid, "1"},
        {"pid 0", "0", "1"},
        {"too many", pid, std::to_string(TInheritedSockets::kMaxDescriptors + 1)},
        {"an overlong number", pid, "00000000001"},
    };
    for (const Case& c : cases) {
        TInheritedSockets inherited;
        inherited.Read(c.pidSet ? c.listenPid.c_str() : nullptr, c.fdsSet ? c.listenFds.c_str() : nullptr,
                       ::getpid(), kBase);
        EXPECT_TRUE(inherited.Sockets().empty()) << c.name;
        // An empty list alone would not show that the descriptor was left untouched. The same
        // socket serves each row, so a flag set by one bad setting would stay visible.
        EXPECT_FALSE(CloseOnExec(range.placed[0])) << c.name;
        EXPECT_FALSE(NonBlocking(range.placed[0])) << c.name;
    }
    // Leading zeros are still the number.
    TInheritedSockets inherited;
    // Two digits are within the limit and give the value 1, so the socket that the rows above left
    // alone is taken now.
    inherited.Read(pid.c_str(), "01", ::getpid(), kBase);
    EXPECT_EQ(inherited.Sockets().size(), 1u);
}

// A socket is found only by the exact address and port it listens on; a read replaces what an
// earlier one found.
TEST(InheritedSockets, FindsASocketByItsExactAddress) {
    TRange range;
    range.Place(InetSocket(SOCK_STREAM, "127.0.0.1", true));
    range.Place(InetSocket(SOCK_STREAM, "0.0.0.0", true));
    TInheritedSockets inherited;
    // Both sockets listen on ports the system chose, so the expected addresses are read back below
    // instead of being written out.
    inherited.Read(Pid().c_str(), "2", ::getpid(), kBase);
    ASSERT_EQ(inherited.Sockets().size(), 2u);
    const wsock::bsd::Address loopback = LocalOf(range.placed[0]);
    const wsock::bsd::Address any = LocalOf(range.placed[1]);
    const std::uint32_t otherAddress = inet_addr("127.0.0.2");
    const std::uint32_t anyAddress = inet_addr("0.0.0.0");
    struct Case {
        const char* name;
        wsock::bsd::Address asked;
        int found;
    };
    // The rows after the first two change the address or the port of a listening socket, so a Find
    // that compared just one field, or let the wildcard match other addresses, would fail. The
    // exclusive-or flips one bit of the port, which is certain to give a different number.
    const Case cases[] = {
        {"the loopback socket", loopback, range.placed[0]},
        {"the wildcard socket", any, range.placed[1]},
        {"the loopback port on another address", {otherAddress, loopback.port}, -1},
        {"the loopback port on the wildcard address", {anyAddress, loopback.port}, -1},
        {"the wildcard port on the loopback address", {loopback.addr, any.port}, -1},
        {"another port", {loopback.addr, static_cast<std::uint16_t>(loopback.port ^ 0x0100)}, -1},
        {"port 0", {loopback.addr, 0}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(inherited.Find(c.asked), c.found) << c.name;

    // Unset settings end Read early, but after it has cleared the list, so the loopback socket
    // found above is gone although its descriptor is still open.
    inherited.Read(nullptr, nullptr, ::getpid(), kBase);
    EXPECT_TRUE(inherited.Sockets().empty());
    EXPECT_EQ(inherited.Find(loopback), -1);
}

}  // namespace
