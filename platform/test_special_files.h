// For tests: things that are not regular files, made at a path in the current directory (a FIFO, a
// listening Unix-domain socket's node, a character device like /dev/null), and a watchdog that ends
// the test process if a call that must not wait does wait.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform::testing {

enum class SpecialKind { Fifo, Socket, Device };

inline const char* SpecialKindName(SpecialKind kind) {
    switch (kind) {
        case SpecialKind::Fifo:
            return "FIFO";
        case SpecialKind::Socket:
            return "socket";
        default:
            return "device";
    }
}

// Makes the node at path; false when it cannot (a device needs root).
inline bool MakeSpecialFile(const std::string& path, SpecialKind kind) {
    switch (kind) {
        case SpecialKind::Fifo:
            return ::mkfifo(path.c_str(), 0666) == 0;
        case SpecialKind::Device:
            return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // as /dev/null
        case SpecialKind::Socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof address.sun_path) return false;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);  // the node stays
            return bound;
        }
    }
    return false;
}

constexpr SpecialKind kSpecialKinds[] = {SpecialKind::Fifo, SpecialKind::Socket, SpecialKind::Device};

// Ends the process with SIGALRM after the given seconds unless destroyed first: a call that waits
// for a FIFO's partner fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(unsigned seconds = 20) {
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
    }
    ~Watchdog() { ::alarm(0); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace platform::testing
