// The listening sockets that the process inherited by the convention of socket activation: LISTEN_PID
// holds the decimal id of the process they are meant for, LISTEN_FDS how many descriptors, from 3 on,
// it was handed (LISTEN_FDNAMES may name them; sockets are told apart by their addresses here, so the
// names are not needed). Settings meant for another process (LISTEN_PID not this process's id), or
// malformed (not plain decimal numbers, LISTEN_FDS outside 1..kMaxDescriptors), hand over nothing.
//
// Every open descriptor of the range is marked close-on-exec: it was handed to this process, not to
// the programs it starts. One that is an IPv4 stream socket in the listening state is taken, with the
// address it listens on, and set non-blocking (the library waits with poll, and the flag is shared by
// every descriptor of the socket in every process, so it is set each time the library takes the
// socket); any other descriptor (a pipe, a datagram socket, a socket that does not listen, an IPv6 or
// local socket) is left alone and never used. The descriptors are never closed: they belong to the
// process, and a program socket that binds the address of one gets a descriptor of its own for it.
//
// A plain value; the caller guards it. Nothing here blocks or pumps messages.
#pragma once

#include <vector>

#include "winsock/bsd_socket.h"

namespace wsock {

class TInheritedSockets {
  public:
    static constexpr int kFirstDescriptor = 3;
    static constexpr int kMaxDescriptors = 1024;

    struct Socket {
        int fd = -1;
        bsd::Address local;  // network byte order
    };

    // Replaces the list with the sockets that listenPid and listenFds (the values of LISTEN_PID and
    // LISTEN_FDS, null when unset) hand to the process ownPid, from descriptor firstFd on.
    void Read(const char* listenPid, const char* listenFds, long ownPid, int firstFd = kFirstDescriptor);
    // Read of the environment, for this process.
    void ReadEnvironment();

    // The descriptor of the inherited socket that listens on exactly local (the same address, 0.0.0.0
    // only for 0.0.0.0, and the same port), or -1.
    int Find(const bsd::Address& local) const;
    const std::vector<Socket>& Sockets() const { return sockets_; }

  private:
    std::vector<Socket> sockets_;
};

}  // namespace wsock
