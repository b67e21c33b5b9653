// The rendezvous of DDE services: the user's private directory and the listening sockets in it.
//
// The directory is $XDG_RUNTIME_DIR/dorvane-dde (an absolute XDG_RUNTIME_DIR only), else
// /tmp/dorvane-dde-<uid>. It is created with mode 0700 and refused when it is not a directory of its
// own (a symbolic link, say), belongs to another user, or grants anything to group or others. A
// registered service is a listening Unix-domain socket named "<encoded name>@<pid>.<instance>", the
// encoded name being the case-folded service name with every byte outside [a-z0-9_-] written as %XX
// (a long name keeps its first 24 encoded characters and a hash). Connecting checks that the socket
// file and the peer (SO_PEERCRED) belong to the user, and removes the files of dead processes.
//
// Sockets returned are non-blocking and close-on-exec; the caller owns them. Problems that refuse the
// directory or a socket are described in the text the calls fill in; nothing is printed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ddeml {

std::string EncodeServiceName(std::string_view folded);

// The directory that this process would use, from the environment.
std::string RendezvousPath();

// True when the peer of a connected Unix-domain socket runs as this user.
bool PeerIsThisUser(int fd);

class Rendezvous {
  public:
    ~Rendezvous() { Close(); }

    // Opens the directory, creating it when missing, and checks it. False with *problem set.
    bool Open(std::string* problem);
    bool IsOpen() const { return dirFd_ >= 0; }
    void Close();
    const std::string& Path() const { return path_; }

    // A listening socket for the folded service name of an instance; -1 with *problem on failure.
    int Listen(std::string_view folded, std::uint32_t instance, std::string* fileName, std::string* problem);
    // Removes a socket file made by Listen.
    void Remove(const std::string& fileName);
    // The socket files that registered the folded name, in name order.
    std::vector<std::string> Candidates(std::string_view folded) const;
    // Connects to a candidate: -1 when it is stale (its file is then removed when its process is
    // gone), refuses, or is not the user's (*problem tells then).
    int Connect(const std::string& fileName, std::string* problem);

  private:
    std::string SocketPath(const std::string& fileName) const;

    int dirFd_ = -1;
    std::string path_;
};

}  // namespace ddeml
