/*
 * Provides one listening IPv4 stream socket, either bound here from an address and port or taken
 * over from systemd's socket activation. ActivationFor tells whether sockets were passed to this
 * process and how many; Adopt then checks and takes a descriptor, while Make creates one. Both set
 * the descriptor, address and port only after every check has passed, so a failure leaves the
 * object as it was. The destructor closes the descriptor held, and since neither call closes an
 * earlier one, an object takes one successful call.
 */
#include "client/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxActivated = 1024;

// A plain decimal number of at most 9 digits, or -1.
long Decimal(const char* text) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop cannot
    // overflow. An unset variable, a sign or a space also gives -1.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return -1;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

std::string Where(const std::string& address, int port) {
    return "port " + std::to_string(port) + " of " + address;
}

// Why bind failed, as a person acts on it.
std::string BindFailure(int error, const std::string& address, int port) {
    if (error == EADDRNOTAVAIL)
        return address + " is not an address of this machine (choose another with --mail-host)";
    if (error == EADDRINUSE)
        return Where(address, port) + " is in use by another program; choose another with --port N";
    if (error == EACCES)
        return Where(address, port) + " needs root (or CAP_NET_BIND_SERVICE); choose another with --port N";
    return Where(address, port) + " cannot be used (" + std::strerror(error) +
           "); choose another with --port N";
}

}  // namespace

bool ActivationFor(const TActivation& settings, long ownPid, int& count, std::string& error) {
    count = 0;
    // The variables can be inherited from a parent they were meant for, so another process's
    // number means no activation. This false leaves error untouched, which tells it apart from the
    // false for a bad count below.
    if (settings.listenPid == nullptr || Decimal(settings.listenPid) != ownPid) return false;
    const long fds = Decimal(settings.listenFds);
    // An unset or malformed count arrives as -1 and is refused here along with 0; 1024 is the last
    // value accepted.
    if (fds < 1 || fds > kMaxActivated) {
        error = "LISTEN_FDS is not a count of sockets: '" +
                std::string(settings.listenFds ? settings.listenFds : "") + "'";
        return false;
    }
    count = static_cast<int>(fds);
    return true;
}

TListenSocket::~TListenSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool TListenSocket::Make(const std::string& address, int port, std::string& error) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton does no name lookup, so a host name such as localhost is refused.
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "the mail host " + address + " is no IPv4 address in dotted form";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("no socket can be made: ") + std::strerror(errno);
        return false;
    }
    // Allows a restart to bind the port while connections of the previous run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        // errno is read before close, which could overwrite it.
        error = BindFailure(errno, address, port);
        ::close(fd);
        return false;
    }
    // local is overwritten with the bound address, so port_ holds the real port even when 0 was
    // asked for.
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);  // the port the system chose for 0
    fd_ = fd;
    address_ = address;
    port_ = ntohs(local.sin_port);
    return true;
}

bool TListenSocket::Adopt(int fd, std::string& error) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    int type = 0, listening = 0;
    socklen_t intSize = sizeof type;
    const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &intSize) == 0 && type == SOCK_STREAM;
    // getsockopt writes the length back through this variable, so it is set again before the
    // second call.
    intSize = sizeof listening;
    const bool listens =
        stream && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &intSize) == 0 && listening != 0;
    // The family is looked at only after getsockname has filled local; a listening Unix or IPv6
    // socket passes the earlier checks and is refused here.
    if (!listens || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET) {
        error = "the socket systemd passed (descriptor " + std::to_string(fd) +
                ") is no listening IPv4 stream socket (ListenStream=ADDRESS:PORT)";
        return false;
    }
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
        error = "the socket systemd passed listens on every address; give it one (ListenStream=ADDRESS:PORT)";
        return false;
    }
    // From here nothing fails. Passed descriptors have to survive the exec into this process, so
    // close-on-exec is set now to keep them out of programs started later. On the failures above
    // the descriptor stays open and with the caller.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    address_ = text;
    port_ = ntohs(local.sin_port);
    return true;
}
