/*
 * Forks child processes that act as the far end of a connection, and runs lookups in a sandboxed
 * child while the parent plays DNS server. A peer child works through its list of steps on one
 * socket, writes text into a pipe only when something went wrong, and shows the outcome in its
 * exit status. The parent holds the process id and the pipe's read end; it reaps the child first
 * and reads the pipe afterwards. The DNS part turns one query datagram into one reply, and the
 * parent serves such queries until the sandboxed child ends.
 */
#include "tests/winsock/posix_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace wstest {
namespace {

// Every wait of a child is bounded, so a broken test ends instead of hanging.
constexpr int kStepTimeoutMs = 10000;

// nanosleep writes the time left back into t, so a sleep cut short by a signal resumes where it
// stopped. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The monotonic clock keeps deadlines right when the system's wall clock is set during a test.
long NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Takes the port in host order and a dotted IPv4 address; names are not resolved here.
sockaddr_in SocketAddress(const std::string& address, int port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// broken connection into false with errno set; a SIGPIPE would end the child before it could
// report.
bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to n bytes, waiting at most kStepTimeoutMs for each; the count read, or -1 on an error.
long ReadSome(int fd, char* buffer, std::size_t n) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kStepTimeoutMs);
    // A time-out and a failed poll both give -2. That keeps them apart from -1, where recv failed
    // and errno tells why; ExpectEnd relies on the difference.
    if (r <= 0) return -2;  // time-out
    const ssize_t got = ::recv(fd, buffer, n, 0);
    // 0 is passed on as it is: the other side has ended its sending in order.
    return got < 0 ? -1 : got;
}

// Runs the steps on a connected socket; "" when all went as expected.
std::string RunSteps(int fd, const std::vector<PeerStep>& steps) {
    int one = 1;
    // Without Nagle's delay a small Send leaves at once instead of waiting for the acknowledgement
    // of the one before.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[65536];
    for (const PeerStep& step : steps) {
        switch (step.kind) {
            case PeerStep::Kind::Send:
                if (!WriteAll(fd, step.data.data(), step.data.size()))
                    return "send failed: " + std::string(strerror(errno));
                break;
            case PeerStep::Kind::SendBytes: {
                long left = step.count;
                std::memset(buffer, 'x', sizeof buffer);
                while (left > 0) {
                    // Sends in pieces of at most one buffer: a count of 100000 goes out as 65536
                    // and then 34464 bytes.
                    const std::size_t n = left < static_cast<long>(sizeof buffer)
                                              ? static_cast<std::size_t>(left)
                                              : sizeof buffer;
                    if (!WriteAll(fd, buffer, n)) return "send failed: " + std::string(strerror(errno));
                    left -= static_cast<long>(n);
                }
                break;
            }
            case PeerStep::Kind::Pause:
                SleepMs(static_cast<int>(step.count));
                break;
            case PeerStep::Kind::Expect: {
                std::string got;
                while (got.size() < step.data.size()) {
                    // Asks only for the bytes still missing, so data meant for a later step stays
                    // in the socket. An expected text of 8 bytes may arrive as 3 and then 5.
                    const long n = ReadSome(fd, buffer, step.data.size() - got.size());
                    if (n <= 0)
                        return "expected \"" + step.data + "\", got \"" + got + "\" and then " +
                               (n == 0 ? "the end" : "a failure");
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                if (got != step.data) return "expected \"" + step.data + "\", got \"" + got + "\"";
                break;
            }
            case PeerStep::Kind::ExpectBytes: {
                long left = step.count;
                while (left > 0) {
                    // The request is capped at what is left, again to leave later bytes alone; 4
                    // MiB take at least 64 reads.
                    const long n =
                        ReadSome(fd, buffer,
                                 left < static_cast<long>(sizeof buffer) ? static_cast<std::size_t>(left)
                                                                         : sizeof buffer);
                    if (n <= 0) return "expected " + std::to_string(left) + " more bytes";
                    left -= n;
                }
                break;
            }
            case PeerStep::Kind::ExpectEnd:
                for (;;) {
                    const long n = ReadSome(fd, buffer, sizeof buffer);
                    // Data before the end is read and dropped, and a reset counts as an end too.
                    // errno is looked at only for -1, as ReadSome's -2 may leave an old value
                    // there.
                    if (n == 0 || (n == -1 && errno == ECONNRESET)) break;
                    if (n < 0) return "the connection did not end";
                }
                break;
            case PeerStep::Kind::Close:
                ::close(fd);
                // Steps listed after a Close or a Reset are not run.
                return "";
            case PeerStep::Kind::Reset: {
                // Lingering switched on with zero seconds makes close drop unsent data and send an
                // RST in place of the orderly end.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
                return "";
            }
        }
    }
    ::close(fd);
    // A list that ends without Close or Reset closes the connection in order as well.
    return "";
}

// Uses _exit so that the forked copy of the test program runs no exit handlers and flushes no
// inherited stdio buffers. The status is 0 exactly when the report is empty, so the parent learns
// of a failure even if the write does not succeed.
[[noreturn]] void EndChild(int reportFd, const std::string& report) {
    if (!report.empty()) {
        const ssize_t ignored = ::write(reportFd, report.data(), report.size());
        (void)ignored;
    }
    _exit(report.empty() ? 0 : 1);
}

// Reads until every copy of the write end is closed, which is why the parent must close its own
// copy first. A read error ends the text with what has come so far.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// The process id separates test programs running at once, the test name separates the tests of one
// run, so they can share a port number. A hash makes a clash unlikely, not impossible.
std::string TestAddress() {
    std::string key = std::to_string(::getpid());
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        key += std::string(info->test_suite_name()) + "." + info->name();
    // A 32-bit FNV-1a hash of the key; the unsigned product wraps modulo 2^32.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    // Each part lies in 1 to 254, never 0 or 255. A hash of 0x00010203 gives 127.12.5.2.
    return "127." + std::to_string(1 + h % 254) + "." + std::to_string(1 + (h >> 8) % 254) + "." +
           std::to_string(1 + (h >> 16) % 254);
}

// The functions from here to Reset only describe a step; nothing happens on a socket until
// RunSteps meets it in the child.
PeerStep Send(const std::string& data) {
    return {PeerStep::Kind::Send, data, 0};
}
PeerStep SendBytes(long count) {
    return {PeerStep::Kind::SendBytes, "", count};
}
PeerStep Pause(int ms) {
    // The milliseconds travel in count, from where RunSteps hands them to SleepMs.
    return {PeerStep::Kind::Pause, "", ms};
}
PeerStep Expect(const std::string& data) {
    return {PeerStep::Kind::Expect, data, 0};
}
PeerStep ExpectBytes(long count) {
    return {PeerStep::Kind::ExpectBytes, "", count};
}
PeerStep ExpectEnd() {
    return {PeerStep::Kind::ExpectEnd, "", 0};
}
PeerStep Close() {
    return {PeerStep::Kind::Close, "", 0};
}
PeerStep Reset() {
    return {PeerStep::Kind::Reset, "", 0};
}

// When the pipe or the fork fails, the returned peer keeps its -1 values: Running is false and
// Wait reports that no process started.
TPeer TPeer::Connect(const std::string& address, int port, std::vector<PeerStep> steps, int delayMs) {
    TPeer peer;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return peer;
    const pid_t pid = ::fork();
    // The child never leaves this block, since each way out of the loop is EndChild; otherwise a
    // second copy of the test program would run on.
    if (pid == 0) {
        ::close(fds[0]);
        SleepMs(delayMs);
        const sockaddr_in a = SocketAddress(address, port);
        const long deadline = NowMs() + kStepTimeoutMs;
        for (;;) {
            // Each attempt gets a new socket, as the state of one whose connect failed is not
            // specified by POSIX.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
                EndChild(fds[1], RunSteps(fd, steps));
            // Saved before close, which may change errno.
            const int error = errno;
            ::close(fd);
            // Only a refusal is tried again, because the listener may not be up yet. The initial
            // delay does not count against the deadline.
            if (error != ECONNREFUSED || NowMs() > deadline)
                EndChild(fds[1], "connect to " + address + ":" + std::to_string(port) +
                                     " failed: " + strerror(error));
            SleepMs(20);
        }
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return peer;
    }
    peer.pid_ = pid;
    peer.reportFd_ = fds[0];
    return peer;
}

// A second pipe, ready, carries the news that the child listens; fds carries the report, as in
// Connect.
TPeer TPeer::Listen(const std::string& address, int port, std::vector<PeerStep> steps) {
    TPeer peer;
    int fds[2], ready[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return peer;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return peer;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(ready[0]);
        const sockaddr_in a = SocketAddress(address, port);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets bind succeed while old connections on the same address and port are still in
        // TIME_WAIT.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 4) != 0)
            EndChild(fds[1],
                     "listen on " + address + ":" + std::to_string(port) + " failed: " + strerror(errno));
        // Written only after listen has succeeded, so a connect made once Listen has returned on
        // this byte finds a listening socket.
        const ssize_t ignored = ::write(ready[1], "R", 1);
        (void)ignored;
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, kStepTimeoutMs) <= 0) EndChild(fds[1], "nobody connected");
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) EndChild(fds[1], std::string("accept failed: ") + strerror(errno));
        ::close(listener);
        // The listener is closed by now: a peer serves one connection and ends.
        EndChild(fds[1], RunSteps(fd, steps));
    }
    ::close(fds[1]);
    ::close(ready[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ::close(ready[0]);
        return peer;
    }
    peer.pid_ = pid;
    peer.reportFd_ = fds[0];
    // Wakes up on the "R", or on the hang-up when the child ends early, so a failed bind does not
    // cost the whole time-out. The hang-up is seen only because the parent has closed its own
    // ready[1]. What went wrong is left for Wait to tell.
    pollfd p{ready[0], POLLIN, 0};
    ::poll(&p, 1, kStepTimeoutMs);
    ::close(ready[0]);
    return peer;
}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe that now belong to the new object.
TPeer::TPeer(TPeer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reportFd_(std::exchange(other.reportFd_, -1)) {}

TPeer::~TPeer() {
    // The test for a positive id matters: kill with -1 would signal every process it may reach.
    // After Wait both fields are -1 and nothing is left to do.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reportFd_ >= 0) ::close(reportFd_);
}

// Good for one call: it gives up the process id and the pipe, and a second call gets the "did not
// start" text.
bool TPeer::Wait(std::string& report) {
    report.clear();
    if (pid_ <= 0) {
        report = "the peer process did not start";
        return false;
    }
    // The child ends by itself: each of its steps is bounded in time.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared once the child is reaped, as the system may give the number to another process,
    // which the destructor must not kill.
    pid_ = -1;
    report = ReadAll(reportFd_);
    ::close(reportFd_);
    reportFd_ = -1;
    // Success needs a normal exit with status 0. A child killed by a signal has usually written
    // nothing, so the raw status stands in for its report.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && report.empty()) report = "the peer process failed (status " + std::to_string(status) + ")";
    return ok;
}

// ---- the test's DNS server ---------------------------------------------------------------------
namespace {

// The exit status by which the child says that the sandbox could not be set up; it must differ
// from the 0 and 1 of EndChild.
constexpr int kSandboxUnavailable = 77;

struct Query {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;  // lower case, dotted
    // Offset just past the question's class, so bytes 12 up to here are the whole question, which
    // Answer copies.
    std::size_t questionEnd = 0;
    std::uint16_t type = 0;
};

// Reads the header and the first question; false for a query that is cut short or malformed.
bool ParseQuery(const unsigned char* q, std::size_t n, Query& query) {
    if (n < 12) return false;
    query.id = static_cast<std::uint16_t>(q[0] << 8 | q[1]);
    query.flags = static_cast<std::uint16_t>(q[2] << 8 | q[3]);
    std::size_t p = 12;
    // Each label is a length byte and that many characters, and a zero byte ends the name. For
    // nx.test p goes 12, 15, 20, and questionEnd becomes 25.
    while (p < n && q[p] != 0) {
        const std::size_t len = q[p];
        // A length above 63 also covers compression pointers, whose top two bits are set. The
        // label must leave at least one byte for what follows it.
        if (len > 63 || p + 1 + len >= n || query.name.size() > 255) return false;
        if (!query.name.empty()) query.name += '.';
        // Lower case lets Answer compare names whatever case the query used.
        for (std::size_t i = 0; i < len; ++i) query.name += static_cast<char>(std::tolower(q[p + 1 + i]));
        p += 1 + len;
    }
    // Needs the zero byte, two bytes of type and two of class.
    if (p + 5 > n) return false;
    query.type = static_cast<std::uint16_t>(q[p + 1] << 8 | q[p + 2]);
    query.questionEnd = p + 5;
    return true;
}

void Put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// Turns dots into length bytes: found.test becomes 5 "found" 4 "test" 0, 12 bytes in all. Label
// lengths are not checked.
std::string EncodeName(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    // start passes the size only after the last label: 0, 6, 11 for the ten characters of
    // found.test.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out += static_cast<char>(dot - start);
        out += name.substr(start, dot - start);
        start = dot + 1;
    }
    out += '\0';
    return out;
}

void PutRecord(std::string& out, unsigned namePointer, unsigned type, const std::string& data) {
    // The top two bits mark a pointer to a name earlier in the message: offset 12, the question's
    // name, becomes 0xC00C.
    Put16(out, 0xC000 | namePointer);
    Put16(out, type);
    Put16(out, 1);  // IN
    // The TTL is 32 bits wide; this is its high half and the next line its low half.
    Put16(out, 0);
    Put16(out, 60);  // TTL
    Put16(out, static_cast<unsigned>(data.size()));
    out += data;
}

// Gives "" for a query that does not parse, and ServeQuery then sends nothing.
std::string Answer(const unsigned char* q, std::size_t n) {
    Query query;
    if (!ParseQuery(q, n, query)) return "";
    constexpr unsigned kA = 1, kCname = 5;
    unsigned rcode = 0;
    std::vector<std::pair<unsigned, std::string>> records;  // type, data; the first names the question
    std::string cname;
    const std::string loopback3 = std::string("\x7F\x01\x02\x03", 4);
    const std::string loopback4 = std::string("\x7F\x01\x02\x04", 4);
    if (query.name == "found.test") {
        // Other types, such as AAAA, get a successful reply without records, the same as
        // nodata.test gets for every type.
        if (query.type == kA) records = {{kA, loopback3}, {kA, loopback4}};
    } else if (query.name == "alias.test") {
        cname = "found.test";
    } else if (query.name == "nx.test") {
        rcode = 3;
    } else if (query.name == "servfail.test") {
        rcode = 2;
    } else if (query.name == "nodata.test") {
    } else if (query.name == "formerr.test") {
        rcode = 1;
    } else {
        rcode = 5;
    }
    std::string out;
    Put16(out, query.id);
    // Response, authoritative, the query's recursion-desired bit handed back, recursion available,
    // and the rcode in the low bits. For nx.test asked with recursion this gives 0x8583.
    Put16(out, 0x8000 | 0x0400 | (query.flags & 0x0100) | 0x0080 | rcode);
    Put16(out, 1);
    unsigned answers = static_cast<unsigned>(records.size());
    // An address query for the alias gets the CNAME and the target's address together; other types
    // get the CNAME alone. records is empty in this case, so no count is lost.
    if (!cname.empty()) answers = query.type == kA ? 2 : 1;
    Put16(out, answers);
    Put16(out, 0);
    Put16(out, 0);
    out.append(reinterpret_cast<const char*>(q) + 12, query.questionEnd - 12);
    if (!cname.empty()) {
        // The 12 bytes are pointer, type, class, TTL and length. For alias.test the question ends
        // at 28, so the CNAME's data starts at 40 and the address record names found.test by
        // pointing there.
        const unsigned target = static_cast<unsigned>(out.size()) + 12;  // where the CNAME's data starts
        PutRecord(out, 12, kCname, EncodeName(cname));
        if (query.type == kA) PutRecord(out, target, kA, loopback3);
    }
    for (const auto& [type, data] : records) PutRecord(out, 12, type, data);
    return out;
}

void ServeQuery(int dns) {
    unsigned char q[512];
    sockaddr_in from;
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(dns, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) return;
    const std::string reply = Answer(q, static_cast<std::size_t>(n));
    if (!reply.empty())
        ::sendto(dns, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
}

bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure, so the sandbox never starts with half a file.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: a private mount namespace with the test's resolver files over the system's.
bool EnterResolverSandbox(const std::string& dnsAddress, std::string& dir) {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char templ[] = "/tmp/wstest-resolv-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return false;
    // Set as soon as the directory exists, so that the caller can remove it after any later
    // failure.
    dir = templ;
    if (!WriteFile(dir + "/resolv.conf", "nameserver " + dnsAddress + "\noptions timeout:2 attempts:2\n"))
        return false;
    if (!WriteFile(dir + "/nsswitch.conf", "hosts: files dns\n")) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Where "/" is mounted shared, the bind mounts below would otherwise spread to the rest of the
    // system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (::mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return true;
}

void RemoveSandboxFiles(const std::string& dir) {
    // Empty when no directory was made. The files go first because rmdir takes only an empty
    // directory.
    if (dir.empty()) return;
    ::unlink((dir + "/resolv.conf").c_str());
    ::unlink((dir + "/nsswitch.conf").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

SandboxResult RunWithTestResolver(const std::string& dnsAddress, const std::function<std::string()>& body,
                                  std::string& report) {
    report.clear();
    // Bound before the fork, so even the child's first query finds a socket and waits in its queue
    // until the parent polls.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = SocketAddress(dnsAddress, 53);
    if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (dns >= 0) ::close(dns);
        report = std::string("cannot serve DNS on ") + dnsAddress + ":53: " + strerror(errno);
        return SandboxResult::Unavailable;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(dns);
        report = "no pipe";
        return SandboxResult::Unavailable;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(dns);
        std::string dir;
        if (!EnterResolverSandbox(dnsAddress, dir)) {
            const std::string why = std::string("no private mount namespace: ") + strerror(errno);
            const ssize_t ignored = ::write(fds[1], why.data(), why.size());
            (void)ignored;
            RemoveSandboxFiles(dir);
            _exit(kSandboxUnavailable);
        }
        const std::string result = body();
        ::umount2("/etc/resolv.conf", MNT_DETACH);
        ::umount2("/etc/nsswitch.conf", MNT_DETACH);
        RemoveSandboxFiles(dir);
        EndChild(fds[1], result);
    }
    ::close(fds[1]);
    // Used only when the fork succeeded, and waitpid has filled it in by then.
    int status = -1;
    if (pid > 0) {
        const long deadline = NowMs() + 60000;
        for (;;) {
            pollfd p{dns, POLLIN, 0};
            // The 50 ms limit lets the loop notice the child's end soon, even when no query comes.
            if (::poll(&p, 1, 50) > 0) ServeQuery(dns);
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            if (NowMs() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                report = "the lookups did not end";
                break;
            }
        }
    }
    ::close(dns);
    // Appended, so a time-out text stays in front of whatever the child wrote. The child has
    // ended, so the read reaches the end of the pipe.
    report += ReadAll(fds[0]);
    ::close(fds[0]);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kSandboxUnavailable)
        return SandboxResult::Unavailable;
    if (pid <= 0)
        report = "fork failed";
    else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && report.empty())
        report = "the lookup process failed (status " + std::to_string(status) + ")";
    // Ran covers failures too; an empty report is what tells the caller that body succeeded.
    return SandboxResult::Ran;
}

}  // namespace wstest
