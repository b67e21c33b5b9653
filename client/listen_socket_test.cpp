/*
 * Exercises the reading of activation settings and both ways of getting a listening socket, by
 * binding one and by adopting a descriptor. The socket tests use real kernel sockets on this
 * machine and ask for port 0 where they need a free port, so no fixed port has to be available.
 * Failures are recognized by a phrase of the message and not by its whole text, so those phrases
 * have to survive a rewording.
 */
#include "client/listen_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A LISTEN_PID that does not match is no error, even when malformed ("4242x" or empty); a bad
// count is one only once the id matches, and 1025 is the first value above the bound.
TEST(ActivationFor, OnlySettingsMeantForThisProcess) {
    struct Case {
        const char* pid;
        const char* fds;
        bool forUs;
        int count;
        bool error;
    } cases[] = {
        {"4242", "1", true, 1, false},    {"4242", "2", true, 2, false},     {nullptr, "1", false, 0, false},
        {"4243", "1", false, 0, false},   {"04242", "1", true, 1, false},    {"4242x", "1", false, 0, false},
        {"", "1", false, 0, false},       {"4242", nullptr, false, 0, true}, {"4242", "0", false, 0, true},
        {"4242", "1025", false, 0, true}, {"4242", "-1", false, 0, true},    {"4242", "1 ", false, 0, true},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a refused case passes only if the call itself writes 0.
        int count = -1;
        std::string error;
        EXPECT_EQ(ActivationFor({c.pid, c.fds}, 4242, count, error), c.forUs) << c.pid << " " << c.fds;
        EXPECT_EQ(count, c.count) << c.pid << " " << c.fds;
        EXPECT_EQ(!error.empty(), c.error) << c.pid << " " << c.fds << ": " << error;
    }
}

TEST(ListenSocket, MakeListensAndTellsWhyItCannot) {
    TListenSocket socket;
    std::string error;
    ASSERT_TRUE(socket.Make("127.0.0.1", 0, error)) << error;
    EXPECT_GE(socket.Fd(), 0);
    EXPECT_EQ(socket.Address(), "127.0.0.1");

    // This address is from a range reserved for documentation, so a test machine should not own
    // it. The port is not the cause, hence the message must not point to --port.
    TListenSocket elsewhere;
    EXPECT_FALSE(elsewhere.Make("192.0.2.1", 2525, error));
    EXPECT_EQ(error.rfind("192.0.2.1 is not an address of this machine", 0), 0u) << error;
    EXPECT_EQ(error.find("--port"), std::string::npos) << error;
    EXPECT_FALSE(elsewhere.Make("localhost", 2525, error));
    EXPECT_NE(error.find("no IPv4 address"), std::string::npos) << error;
    // Two failed calls on one object leave it without a descriptor.
    EXPECT_EQ(elsewhere.Fd(), -1);
}

TEST(ListenSocket, MakeOnAPortInUseSaysSo) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof local;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&local), &size);
    const int port = ntohs(local.sin_port);
    TListenSocket socket;
    std::string error;
    EXPECT_FALSE(socket.Make("127.0.0.1", port, error));
    EXPECT_NE(error.find("is in use"), std::string::npos) << error;
    ::close(taken);
}

// A socket systemd would pass: only a listening IPv4 stream socket on one address is taken.
TEST(ListenSocket, AdoptTakesOnlyAListeningSocketOnOneAddress) {
    TListenSocket made;
    std::string error;
    ASSERT_TRUE(made.Make("127.0.0.1", 0, error)) << error;
    TListenSocket adopted;
    // Each object closes its own descriptor, so the second gets a duplicate of the same socket.
    ASSERT_TRUE(adopted.Adopt(::dup(made.Fd()), error)) << error;
    EXPECT_EQ(adopted.Address(), "127.0.0.1");
    EXPECT_EQ(adopted.Port(), made.Port());

    const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);  // bound nowhere, not listening
    TListenSocket notListening;
    EXPECT_FALSE(notListening.Adopt(quiet, error));
    EXPECT_NE(error.find("no listening IPv4 stream socket"), std::string::npos) << error;
    ::close(quiet);

    // Make accepts the wildcard address, Adopt does not.
    TListenSocket any;
    ASSERT_TRUE(any.Make("0.0.0.0", 0, error)) << error;
    TListenSocket everywhere;
    EXPECT_FALSE(everywhere.Adopt(::dup(any.Fd()), error));
    EXPECT_NE(error.find("every address"), std::string::npos) << error;
}

}  // namespace
