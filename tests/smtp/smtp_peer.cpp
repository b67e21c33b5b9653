/*
 * Drives one blocking IPv4 TCP connection as an SMTP client. Connect stores the socket that Send
 * and Reply then share, and Command joins the two for one exchange. Received bytes collect in
 * pending_, which outlives a single Reply call, so replies arriving together are handed out one
 * per call.
 */
#include "tests/smtp/smtp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

SmtpPeer::~SmtpPeer() {
    Close();
}

bool SmtpPeer::Connect(const std::string& host, int port, int timeoutMs) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
    // With timeoutMs 200, waited runs 0, 50, 100, 150, 200: five attempts, each on a fresh socket.
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Set before connect, because TCP settles its window scaling during the handshake.
        if (receiveBuffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool SmtpPeer::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would kill the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string SmtpPeer::Command(const std::string& line) {
    if (!Send(line + "\r\n")) return kClosed;
    return Reply();
}

std::string SmtpPeer::Reply(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered lines are served before the deadline is checked, and a CR LF split across two
        // reads is still found.
        std::string::size_type end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return kTimedOut;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return kClosed;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void SmtpPeer::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated Close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}
