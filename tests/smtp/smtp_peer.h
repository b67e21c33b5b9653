// A raw SMTP peer for the process tests: connects to a loopback address, sends bytes exactly as given
// (so a test decides how lines fall into packets) and reads the server's replies line by line. Every
// wait is bounded, so a server that stops answering fails the test instead of hanging it.
#pragma once

#include <string>
#include <vector>

class SmtpPeer {
  public:
    SmtpPeer() = default;
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    // Connects to host:port, retrying until timeoutMs has passed.
    bool Connect(const std::string& host, int port, int timeoutMs = 30000);
    // A receive buffer of about this many bytes for the next Connect (0: the system's own, which grows
    // to many megabytes on loopback), so a peer that stops reading soon leaves the server blocked.
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    // Sends the bytes in one write (one packet on loopback with TCP_NODELAY).
    bool Send(const std::string& bytes);
    // Sends a command followed by CR LF and returns the reply line.
    std::string Command(const std::string& line);
    // The next reply line without its CR LF; kClosed when the server closed the connection, kTimedOut
    // when nothing came within timeoutMs.
    std::string Reply(int timeoutMs = 30000);
    void Close();

    static constexpr const char* kClosed = "<closed>";
    static constexpr const char* kTimedOut = "<timed out>";

  private:
    int fd_ = -1;
    int receiveBuffer_ = 0;
    std::string pending_;
};
