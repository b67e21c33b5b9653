// TListenSocket: the one listening SMTP socket that dvrecv owns while it keeps serving, and that every
// server it starts inherits, so the kernel queues connections between two services and several
// servers accept on it at once. dvrecv either makes it (the mail host's address and the real port,
// SO_REUSEADDR, a backlog of kBacklog) or takes it from systemd when it was socket-activated
// (LISTEN_PID is dvrecv's own id, LISTEN_FDS is 1: the socket at descriptor 3), and then the address
// and port are those of that socket.
//
// The descriptor is close-on-exec in dvrecv (it reaches a server only by the hand-over of
// server_start.h) and closed by the destructor. Results: false with a message in error, in words a
// person can act on (an address that is not this machine's, a port in use or reserved to root, a
// socket systemd passed that does not listen on one IPv4 address). Nothing here pumps messages.
#pragma once

#include <string>

// The socket-activation settings as they were found (null when unset).
struct TActivation {
    const char* listenPid = nullptr;
    const char* listenFds = nullptr;
};

// Whether the settings hand sockets to the process ownPid: true with count set when LISTEN_PID is
// ownPid in plain decimal and LISTEN_FDS a count of 1 to 1024; false (count 0) when they are meant for
// another process or unset; a malformed value is told in error.
bool ActivationFor(const TActivation& settings, long ownPid, int& count, std::string& error);

class TListenSocket {
  public:
    static constexpr int kBacklog = 512;
    static constexpr int kActivatedFd = 3;

    TListenSocket() = default;
    TListenSocket(const TListenSocket&) = delete;
    TListenSocket& operator=(const TListenSocket&) = delete;
    ~TListenSocket();

    // Binds and listens on address:port (an IPv4 address in dotted form).
    bool Make(const std::string& address, int port, std::string& error);
    // Takes the socket at descriptor fd that systemd passed: it must be an IPv4 stream socket that
    // listens on one address (not 0.0.0.0).
    bool Adopt(int fd, std::string& error);

    int Fd() const { return fd_; }
    const std::string& Address() const { return address_; }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    std::string address_;
    int port_ = 0;
};
