// winsock_bench: how much a blocking recv loop through winsock.dll costs against plain POSIX recv.
// Both receive one transfer over loopback in blocks of 16,384 bytes, the size of the server's
// receive buffer; the sender is the same POSIX thread for both. Prints the throughput of each and
// "ratio winsock_recv = X.XX": the library's throughput divided by POSIX's (1.00: no cost).
//
// Usage: winsock_bench [path of winsock.dll] [megabytes, default 1024]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/winsock_bench_posix.h"
#include "winsock/winsock.h"

namespace {

constexpr int kBlock = 16384;

// Filled by Load, one field for each exported name. Find stores null for a missing name, so the
// table can be used only after Load has returned true.
struct Api {
    PFN_WSAStartup startup;
    PFN_WSACleanup cleanup;
    PFN_WSAGetLastError lastError;
    PFN_socket makeSocket;
    PFN_bind bindTo;
    PFN_listen listenOn;
    PFN_accept acceptFrom;
    PFN_recv receive;
    PFN_closesocket closeSocket;
    PFN_getsockname localName;
    PFN_htons toNetwork;
    PFN_inet_addr toAddress;
};

// F is deduced from the slot, so the cast takes the field's own type. The compiler cannot check
// that name and field belong together: a wrong pairing shows up only when the pointer is called.
template <typename F>
bool Find(void* library, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (slot == nullptr) std::fprintf(stderr, "winsock_bench: %s not found\n", name);
    return slot != nullptr;
}

bool Load(const std::string& path, Api& api) {
    // Loaded as the platform's LoadLibrary loads it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "winsock_bench: %s\n", dlerror());
        return false;
    }
    // &= evaluates each Find even after a failure, so one run reports every missing name; && would
    // stop at the first.
    bool ok = true;
    ok &= Find(library, api.startup, "WSAStartup");
    ok &= Find(library, api.cleanup, "WSACleanup");
    ok &= Find(library, api.lastError, "WSAGetLastError");
    ok &= Find(library, api.makeSocket, "socket");
    ok &= Find(library, api.bindTo, "bind");
    ok &= Find(library, api.listenOn, "listen");
    ok &= Find(library, api.acceptFrom, "accept");
    ok &= Find(library, api.receive, "recv");
    ok &= Find(library, api.closeSocket, "closesocket");
    ok &= Find(library, api.localName, "getsockname");
    ok &= Find(library, api.toNetwork, "htons");
    ok &= Find(library, api.toAddress, "inet_addr");
    return ok;
}

// Takes the same steps as PosixReceive, but through the library's pointers. Returns the seconds of
// the receive loop, or -1 when setup fails or the byte count is wrong.
double WinSockReceive(const Api& ws, std::uint64_t bytes) {
    WSADATA data;
    if (ws.startup(0x0101, &data) != 0) return -1;
    const SOCKET listener = ws.makeSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one into a.
    a.sin_port = 0;
    a.sin_addr.s_addr = ws.toAddress("127.0.0.1");
    int len = sizeof a;
    if (ws.bindTo(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ws.listenOn(listener, 1) != 0 || ws.localName(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The error is read before cleanup, while the library is still started.
        std::fprintf(stderr, "winsock_bench: listen failed, error %d\n", ws.lastError());
        ws.cleanup();
        return -1;
    }
    // StartSender wants host order. On a little-endian machine port 40000 (0x9C40) reads as 0x409C
    // in sin_port, and swapping it gives 40000 again. The socket already listens, so the sender
    // may connect before accept is called.
    wsbench::StartSender(ws.toNetwork(a.sin_port), bytes);  // htons is its own inverse
    const SOCKET conn = ws.acceptFrom(listener, nullptr, nullptr);
    ws.closeSocket(listener);
    std::vector<char> buffer(kBlock);
    std::uint64_t total = 0;
    // Started after accept, so making the connection is not timed.
    const double start = wsbench::Seconds();
    for (;;) {
        const int n = ws.receive(conn, buffer.data(), kBlock, 0);
        // 0 is the end of the stream and a negative value an error. Both end the loop; the
        // comparison of total with bytes tells them apart.
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    const double elapsed = wsbench::Seconds() - start;
    // Closed before the join: if the loop ended early, the sender's next send fails instead of
    // waiting for a reader.
    ws.closeSocket(conn);
    wsbench::JoinSender();
    ws.cleanup();
    return total == bytes ? elapsed : -1;
}

// MB here is 10^6 bytes, though the argument counts units of 2^20: 1024 gives 1,073,741,824 bytes,
// which in 0.5 s print as 2147 MB/s. seconds must be above 0.
void Print(const char* name, std::uint64_t bytes, double seconds) {
    std::printf("%-13s %6.0f MB/s  (%llu bytes in %.3f s)\n", name,
                static_cast<double>(bytes) / seconds / 1e6, static_cast<unsigned long long>(bytes), seconds);
}

// "bench/winsock_bench" gives "bench/winsock.dll", and a name without a slash gives
// "./winsock.dll". The slash matters: dlopen looks up a bare name in the library search path.
std::string BesideProgram(const char* argv0, const char* name) {
    std::string path = argv0;
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1)) + name;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : BesideProgram(argv[0], "winsock.dll");
    const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t bytes = megabytes << 20;
    Api ws{};
    if (!Load(path, ws)) return 1;
    // Must precede the first transfer, because the sender thread reads its CPU number when it
    // starts.
    wsbench::PinThreads();

    // A short warm-up of both, so that neither pays for first use.
    if (wsbench::PosixReceive(16 << 20, kBlock) < 0 || WinSockReceive(ws, 16 << 20) < 0) {
        std::fprintf(stderr, "winsock_bench: warm-up transfer failed\n");
        return 1;
    }
    const double posix = wsbench::PosixReceive(bytes, kBlock);
    const double winsock = WinSockReceive(ws, bytes);
    // Zero is refused too, since both Print and the ratio divide by these times.
    if (posix <= 0 || winsock <= 0) {
        std::fprintf(stderr, "winsock_bench: a transfer failed\n");
        return 1;
    }
    Print("posix_recv", bytes, posix);
    Print("winsock_recv", bytes, winsock);
    // The byte counts are equal, so the inverse ratio of the times is the ratio of the
    // throughputs: 0.50 s against 0.55 s prints 0.91.
    std::printf("ratio winsock_recv = %.2f\n", posix / winsock);
    return 0;
}
