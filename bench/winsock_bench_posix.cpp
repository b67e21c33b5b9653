/*
 * Supplies the sending thread, the clock, the CPU pinning and the plain receive loop of the
 * benchmark. A receiver listens on a port the kernel chose, passes it to StartSender, accepts,
 * reads to the end of the stream and calls JoinSender. The thread object and the two CPU numbers
 * are shared by all transfers, so only one transfer can run at a time. PinThreads has to run
 * before StartSender for the sender to be pinned.
 */
#include "bench/winsock_bench_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace wsbench {
namespace {

// Assigning to a std::thread that is still joinable ends the program, so each StartSender needs a
// JoinSender before the next one.
std::thread sender;

// The n-th last CPU this process may run on (the last ones are the least busy with the system's own
// work), or -1 when there are not that many.
int AllowedCpu(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    // With CPUs 0 to 3 allowed, n = 0 gives 3 and n = 1 gives 2. seen counts allowed CPUs only,
    // because && skips the increment for the others.
    for (int cpu = CPU_SETSIZE - 1, seen = 0; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set) && seen++ == n) return cpu;
    }
    return -1;
}

void PinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// -1 means not pinned. Both are written before the sender thread is created, so it reads them
// without a lock.
int receiverCpu = -1;
int senderCpu = -1;

sockaddr_in Loopback(int port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void Send(int port, std::uint64_t bytes) {
    PinTo(senderCpu);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("winsock_bench: connect");
        ::close(fd);
        return;
    }
    std::vector<char> block(1 << 16, 'b');
    while (bytes > 0) {
        const std::size_t n = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
        // May take fewer than n bytes, so only w is subtracted. Without MSG_NOSIGNAL, a receiver
        // that has closed would end the whole process with SIGPIPE.
        const ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        bytes -= static_cast<std::uint64_t>(w);
    }
    ::close(fd);
}

}  // namespace

// Call it once: both lookups read the calling thread's CPU set before PinTo narrows it to one. A
// second call would find a single CPU and reset both numbers to -1. A new thread inherits that
// narrowed set, which is why Send pins itself again.
void PinThreads() {
    receiverCpu = AllowedCpu(1);
    senderCpu = AllowedCpu(0);
    if (senderCpu < 0 || receiverCpu < 0) receiverCpu = senderCpu = -1;  // one CPU: leave it to the scheduler
    PinTo(receiverCpu);
}

void StartSender(int port, std::uint64_t bytes) {
    sender = std::thread(Send, port, bytes);
}

void JoinSender() {
    if (sender.joinable()) sender.join();
}

// The monotonic clock does not jump when the system time is set. Its start is arbitrary, so only
// differences between two calls mean anything.
double Seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double PosixReceive(std::uint64_t bytes, int blockSize) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("winsock_bench: listen");
        ::close(listener);
        return -1;
    }
    // Back to host order, because Loopback applies htons again in the sender.
    StartSender(ntohs(a.sin_port), bytes);
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::vector<char> buffer(static_cast<std::size_t>(blockSize));
    std::uint64_t total = 0;
    const double start = Seconds();
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    // Taken before the close and the join, so that ending the transfer is not timed.
    const double elapsed = Seconds() - start;
    ::close(fd);
    JoinSender();
    // A stream that ended early or broke off gives another total and counts as a failure.
    return total == bytes ? elapsed : -1;
}

}  // namespace wsbench
