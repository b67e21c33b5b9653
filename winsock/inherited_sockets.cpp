/*
 * Turns the two activation settings into a list of listening sockets: Read clears the old list,
 * checks both numbers, then filters the descriptor range, and Find searches what was kept.
 */
#include "winsock/inherited_sockets.h"

#include <unistd.h>

#include <cstdlib>

namespace wsock {
namespace {

// A plain decimal number (digits only, at most 9 of them), or -1.
long Decimal(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    long value = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The limit of nine digits keeps value below 1000000000, so a 32-bit long cannot overflow.
        if (*p < '0' || *p > '9' || ++digits > 9) return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

}  // namespace

void TInheritedSockets::Read(const char* listenPid, const char* listenFds, long ownPid, int firstFd) {
    sockets_.clear();
    const long pid = Decimal(listenPid);
    if (pid <= 0 || pid != ownPid) return;
    const long count = Decimal(listenFds);
    if (count < 1 || count > kMaxDescriptors) return;
    for (int fd = firstFd; fd < firstFd + count; ++fd) {
        if (bsd::SetCloseOnExec(fd) < 0) continue;  // not open
        Socket socket;
        socket.fd = fd;
        // Close-on-exec is already set here, so a descriptor refused now still has it, while its
        // shared blocking mode is not yet touched.
        if (bsd::ListeningAddress(fd, &socket.local) < 0) continue;
        if (bsd::SetNonBlocking(fd) < 0) continue;
        sockets_.push_back(socket);
    }
}

void TInheritedSockets::ReadEnvironment() {
    Read(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), static_cast<long>(::getpid()));
}

int TInheritedSockets::Find(const bsd::Address& local) const {
    for (const Socket& s : sockets_)
        if (s.local.addr == local.addr && s.local.port == local.port) return s.fd;
    return -1;
}

}  // namespace wsock
