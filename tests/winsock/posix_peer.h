// The POSIX side of the WinSock tests: the peer that talks to the library from a second process, the
// test's own loopback address, and a sandbox whose resolver asks a small DNS server of the test.
// Nothing here includes POSIX headers, so the tests can include winsock/winsock.h beside it.
//
// Every child process is owned by the object that started it: its destructor kills and reaps a child
// still running, so a failing test leaves nothing behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wstest {

// "127.a.b.c", derived from the process id and the running test's name.
std::string TestAddress();

struct PeerStep {
    enum class Kind {
        Send,         // send data
        SendBytes,    // send count bytes of a pattern
        Pause,        // wait ms milliseconds
        Expect,       // receive exactly data
        ExpectBytes,  // receive count bytes, whatever they are
        ExpectEnd,    // receive until the library closes the connection
        Close,        // close the connection in order
        Reset,        // close the connection abortively (RST)
    };
    Kind kind;
    std::string data;
    long count = 0;
};

PeerStep Send(const std::string& data);
PeerStep SendBytes(long count);
PeerStep Pause(int ms);
PeerStep Expect(const std::string& data);
PeerStep ExpectBytes(long count);
PeerStep ExpectEnd();
PeerStep Close();
PeerStep Reset();

class TPeer {
  public:
    // A child process that waits delayMs, connects to address:port and then runs the steps.
    static TPeer Connect(const std::string& address, int port, std::vector<PeerStep> steps, int delayMs = 0);
    // A child process that listens on address:port, accepts one connection and runs the steps; returns
    // once the child listens.
    static TPeer Listen(const std::string& address, int port, std::vector<PeerStep> steps);

    TPeer(TPeer&& other) noexcept;
    TPeer& operator=(TPeer&&) = delete;
    ~TPeer();

    bool Running() const { return pid_ > 0; }
    // Waits for the child to end; true when every step went as expected, else report says why.
    bool Wait(std::string& report);

  private:
    TPeer() = default;
    int pid_ = -1;
    int reportFd_ = -1;
};

// Runs body in a child process whose resolver uses only a DNS server of the test on dnsAddress:53,
// which answers:
//   found.test    two addresses, 127.1.2.3 and 127.1.2.4
//   alias.test    an alias (CNAME) of found.test
//   nx.test       no such name (NXDOMAIN)
//   servfail.test server failure
//   nodata.test   the name exists, without addresses
//   formerr.test  format error
// and refuses every other name. The child sees its own /etc/resolv.conf and /etc/nsswitch.conf
// (hosts: files dns) in a private mount namespace, so no query leaves the machine. body returns ""
// when everything went as expected, else what went wrong; that text comes back in report.
enum class SandboxResult { Ran, Unavailable };
SandboxResult RunWithTestResolver(const std::string& dnsAddress, const std::function<std::string()>& body,
                                  std::string& report);

}  // namespace wstest
