// The 28 exported functions of winsock.dll: WinSock 1.1 over the BSD sockets of the C library.
//
// Sockets are numbers of the library's socket table; every descriptor is non-blocking underneath,
// and a call on a socket in blocking mode first tries at once and, when it would block, waits
// through TBlockingCall (short poll steps with the thread's blocking hook between them). A blocking
// recv, send or connect that makes no progress for the idle time-out (winsock/idle_timeout.h) fails
// with WSAETIMEDOUT; accept waits for its peer as long as it takes. A stream socket bound to the
// address of a listening socket the process inherited (winsock/inherited_sockets.h) becomes a handle on
// that socket: listen leaves it as it is, accept takes from it, closesocket closes the handle only, so
// the socket goes on listening and its connections wait in the kernel for the next bind. The C
// library is reached only through bsd_socket.h and host_lookup.h, never by the names this file
// exports.
#include "winsock/winsock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "winsock/blocking_call.h"
#include "winsock/bsd_socket.h"
#include "winsock/host_lookup.h"
#include "winsock/idle_timeout.h"
#include "winsock/inet_text.h"
#include "winsock/inherited_sockets.h"
#include "winsock/port_map.h"
#include "winsock/socket_table.h"
#include "winsock/ws_errors.h"

#define WINSOCK_API extern "C" __attribute__((visibility("default")))

namespace {

using wsock::TBlockingCall;
using wsock::TCallKind;
using wsock::TIdleLimit;
using wsock::TSocketTable;
namespace bsd = wsock::bsd;

constexpr const char kDescription[] = "Dorvane WinSock 1.1 over BSD sockets";
constexpr unsigned short kMaxUdpDatagram = 65507;  // the largest UDP payload of IPv4
constexpr int kMaxHostName = 255;

struct TWinSockState {
    std::mutex lock;
    int startups = 0;  // guarded by lock
    std::atomic<bool> started{false};
    wsock::TPortMap portMap;  // guarded by lock
    // The idle time-out in milliseconds (0: none), set at the first WSAStartup.
    std::atomic<long long> idleMs{wsock::TIdleTimeout::kDefaultSeconds * 1000LL};
    // Read at every first WSAStartup; its descriptors stay open whatever happens (they are the
    // process's), so a read after a WSACleanup finds the same sockets again.
    wsock::TInheritedSockets inherited;  // guarded by lock
    TSocketTable sockets;

    ~TWinSockState() {
        for (int fd : sockets.RemoveAll()) bsd::Close(fd);
    }
};

TWinSockState& WinSockState() {
    static TWinSockState library;
    return library;
}

thread_local int winsockLastError = 0;

int Fail(int error) {
    winsockLastError = error;
    return SOCKET_ERROR;
}

SOCKET FailSocket(int error) {
    Fail(error);
    return INVALID_SOCKET;
}

std::nullptr_t FailNull(int error) {
    Fail(error);
    return nullptr;
}

HANDLE FailHandle(int error) {
    Fail(error);
    return 0;
}

int FailErrno(long negativeErrno) {
    return Fail(wsock::WinSockErrorOfErrno(static_cast<int>(-negativeErrno)));
}

// The error every call but a few gives before its own work: not started, or a blocking call of this
// thread in progress (the caller is inside the blocking hook). 0 when the call may go on.
int EntryError() {
    if (!WinSockState().started.load(std::memory_order_acquire)) return WSANOTINITIALISED;
    if (TBlockingCall::InProgress()) return WSAEINPROGRESS;
    return 0;
}

int SocketEntry(SOCKET s, TSocketTable::Entry& entry) {
    if (int error = EntryError()) return error;
    if (!WinSockState().sockets.Find(s, entry)) return WSAENOTSOCK;
    return 0;
}

// ---- addresses ---------------------------------------------------------------------------------

int AddressIn(const sockaddr* name, int nameLen, bsd::Address& address) {
    if (name == nullptr || nameLen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in in;
    std::memcpy(&in, name, sizeof in);
    if (in.sin_family != AF_INET) return WSAEAFNOSUPPORT;
    address.addr = in.sin_addr.s_addr;
    std::uint16_t port = wsock::NetworkToHost16(in.sin_port);
    if (port != 0) {
        std::lock_guard<std::mutex> guard(WinSockState().lock);
        port = WinSockState().portMap.ToSystem(port);
    }
    address.port = wsock::HostToNetwork16(port);
    return 0;
}

bool RoomForAddress(const sockaddr* name, const int* nameLen) {
    return name != nullptr && nameLen != nullptr && *nameLen >= static_cast<int>(sizeof(sockaddr_in));
}

void AddressOut(const bsd::Address& address, sockaddr* name, int* nameLen) {
    std::uint16_t port = wsock::NetworkToHost16(address.port);
    {
        std::lock_guard<std::mutex> guard(WinSockState().lock);
        port = WinSockState().portMap.ToApplication(port);
    }
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = wsock::HostToNetwork16(port);
    in.sin_addr.s_addr = address.addr;
    std::memcpy(name, &in, sizeof in);
    *nameLen = sizeof in;
}

// ---- inherited listening sockets -------------------------------------------------------------

// The inherited listening socket on exactly this system address, or -1.
int InheritedListener(const bsd::Address& address) {
    std::lock_guard<std::mutex> guard(WinSockState().lock);
    return WinSockState().inherited.Find(address);
}

// True when fd has a local address already (bound, connected or listening): binding it again fails as
// it always did, inherited socket or not.
bool HasLocalAddress(int fd) {
    bsd::Address local;
    return bsd::LocalAddress(fd, &local) < 0 || local.port != 0;
}

// Makes socket s a handle on the inherited listening socket: a descriptor of its own for it replaces
// the socket's fresh one, and with it whatever options were set on that (SO_REUSEADDR and the like
// mean nothing to a socket that is bound and listens already).
int AdoptInherited(SOCKET s, int inherited) {
    const int fd = bsd::Duplicate(inherited);
    if (fd < 0) return FailErrno(fd);
    // The flag is the socket's, shared with every other process that holds it: set it again in case
    // one of them cleared it since.
    bsd::SetNonBlocking(fd);
    const TSocketTable::AdoptResult result = WinSockState().sockets.Adopt(s, fd, inherited);
    if (result.adoption == TSocketTable::Adoption::Adopted) {
        bsd::Close(result.oldFd);
        return 0;
    }
    bsd::Close(fd);
    // Another socket of the program holds the address, as a second bind of a listening address finds.
    return Fail(result.adoption == TSocketTable::Adoption::InUse ? WSAEADDRINUSE : WSAENOTSOCK);
}

// ---- blocking ----------------------------------------------------------------------------------

// The limit of a blocking call that has to make progress: the idle time-out in force.
TIdleLimit IdleLimit() {
    return TIdleLimit(WinSockState().idleMs.load(std::memory_order_relaxed));
}

enum class Idle { Limited, Unlimited };

// Runs op (a non-blocking attempt: a result, or -errno) until it no longer reports that it would
// block. A socket in non-blocking mode gets one attempt. -ECANCELED when the blocking call was
// cancelled, -ETIMEDOUT when a Limited one waited for the idle time-out in vain.
template <typename Op>
long Blocking(const TSocketTable::Entry& entry, TCallKind kind, bsd::Wait wait, Idle idle, Op op) {
    long r = op();
    while (r == -EINTR) r = op();
    if (r != -EAGAIN || entry.nonBlocking) return r;
    TBlockingCall call(kind);
    const TIdleLimit limit = idle == Idle::Limited ? IdleLimit() : TIdleLimit(0);
    for (;;) {
        const int w = call.Wait(entry.fd, wait, &limit);
        if (w == 0) return -ECANCELED;
        if (w < 0) return w;
        r = op();
        while (r == -EINTR) r = op();
        if (r != -EAGAIN) return r;
    }
}

// The stream descriptor of this thread whose last transfer was a send that went out: it carried the
// acknowledgement of everything received before it, so until a receive takes data again there is
// nothing on it to acknowledge. -1 when none.
thread_local int acknowledgedBySend = -1;

int FailTransfer(long r) {
    return r == -ECANCELED ? Fail(WSAEINTR) : FailErrno(r);
}

// ---- flags and options -------------------------------------------------------------------------

struct FlagRow {
    int winsock;
    int bsd;
};

constexpr FlagRow kFlagRows[] = {
    {MSG_OOB, bsd::kOutOfBand},
    {MSG_PEEK, bsd::kPeek},
    {MSG_DONTROUTE, bsd::kDontRoute},
};

// False when flags has a bit of no known flag.
bool TranslateFlags(int flags, int& out) {
    out = 0;
    for (const auto& row : kFlagRows) {
        if (flags & row.winsock) {
            out |= row.bsd;
            flags &= ~row.winsock;
        }
    }
    return flags == 0;
}

enum class OptionKind {
    Boolean,  // any non-zero value sets it
    Integer,
    ReadOnly,    // getsockopt only
    Error,       // read-only; the pending errno as a WinSock number
    Linger,      // struct linger
    DontLinger,  // the inverse of linger's on flag
};

struct OptionRow {
    int level;
    int name;
    bsd::Option option;
    OptionKind kind;
};

constexpr OptionRow kOptionRows[] = {
    {SOL_SOCKET, SO_DEBUG, bsd::Option::Debug, OptionKind::Boolean},
    {SOL_SOCKET, SO_ACCEPTCONN, bsd::Option::AcceptConn, OptionKind::ReadOnly},
    {SOL_SOCKET, SO_REUSEADDR, bsd::Option::ReuseAddr, OptionKind::Boolean},
    {SOL_SOCKET, SO_KEEPALIVE, bsd::Option::KeepAlive, OptionKind::Boolean},
    {SOL_SOCKET, SO_DONTROUTE, bsd::Option::DontRoute, OptionKind::Boolean},
    {SOL_SOCKET, SO_BROADCAST, bsd::Option::Broadcast, OptionKind::Boolean},
    {SOL_SOCKET, SO_OOBINLINE, bsd::Option::OobInline, OptionKind::Boolean},
    {SOL_SOCKET, SO_SNDBUF, bsd::Option::SendBuffer, OptionKind::Integer},
    {SOL_SOCKET, SO_RCVBUF, bsd::Option::ReceiveBuffer, OptionKind::Integer},
    {SOL_SOCKET, SO_SNDLOWAT, bsd::Option::SendLowWater, OptionKind::Integer},
    {SOL_SOCKET, SO_RCVLOWAT, bsd::Option::ReceiveLowWater, OptionKind::Integer},
    {SOL_SOCKET, SO_ERROR, bsd::Option::Error, OptionKind::Error},
    {SOL_SOCKET, SO_TYPE, bsd::Option::Type, OptionKind::ReadOnly},
    {SOL_SOCKET, SO_LINGER, bsd::Option::Debug, OptionKind::Linger},
    {SOL_SOCKET, SO_DONTLINGER, bsd::Option::Debug, OptionKind::DontLinger},
    {IPPROTO_TCP, TCP_NODELAY, bsd::Option::NoDelay, OptionKind::Boolean},
};

// The row of an option, or the error: WSAEINVAL for an unknown level, WSAENOPROTOOPT for an unknown
// option of a known level.
int FindOption(int level, int name, const OptionRow*& row) {
    if (level != SOL_SOCKET && level != IPPROTO_TCP) return WSAEINVAL;
    for (const auto& r : kOptionRows) {
        if (r.level == level && r.name == name) {
            row = &r;
            return 0;
        }
    }
    return WSAENOPROTOOPT;
}

// An option value of 1, 2 (the 16-bit int of WinSock 1.1 programs) or 4 bytes.
bool ReadOptionValue(const char* value, int len, int& out) {
    if (value == nullptr || len < 1) return false;
    if (len >= 4) {
        std::int32_t v;
        std::memcpy(&v, value, sizeof v);
        out = v;
    } else if (len >= 2) {
        std::int16_t v;
        std::memcpy(&v, value, sizeof v);
        out = v;
    } else {
        out = static_cast<signed char>(value[0]);
    }
    return true;
}

// Writes v in the width the caller's buffer has room for (4, 2 or 1 bytes) and sets len to it.
void WriteOptionValue(int v, char* value, int* len) {
    if (*len >= 4) {
        const std::int32_t w = v;
        std::memcpy(value, &w, sizeof w);
        *len = sizeof w;
    } else if (*len >= 2) {
        const std::int16_t w = static_cast<std::int16_t>(v);
        std::memcpy(value, &w, sizeof w);
        *len = sizeof w;
    } else {
        value[0] = static_cast<char>(v);
        *len = 1;
    }
}

// ---- host lookup results -----------------------------------------------------------------------

// The hostent that gethostbyname returns, with room for everything it points at; one per thread,
// overwritten by the thread's next call.
struct HostStorage {
    hostent host;
    char* aliases[wsock::kMaxAliases + 1];
    char* addresses[wsock::kMaxAddresses + 1];
    char addressBytes[wsock::kMaxAddresses][4];
    char text[2048];  // the name and the aliases, each zero-terminated
};

thread_local HostStorage hostStorage;

// Copies s into the text area at used; null when it does not fit.
char* StoreText(HostStorage& h, std::size_t& used, const std::string& s) {
    const std::size_t n = std::min<std::size_t>(s.size(), kMaxHostName);
    if (used + n + 1 > sizeof h.text) return nullptr;
    char* p = h.text + used;
    std::memcpy(p, s.data(), n);
    p[n] = '\0';
    used += n + 1;
    return p;
}

hostent* StoreHost(const wsock::HostEntry& entry) {
    HostStorage& h = hostStorage;
    std::size_t used = 0;
    h.host.h_name = StoreText(h, used, entry.name);
    std::size_t a = 0;
    for (const std::string& alias : entry.aliases) {
        if (a == wsock::kMaxAliases) break;
        char* p = StoreText(h, used, alias);
        if (p == nullptr) break;
        h.aliases[a++] = p;
    }
    h.aliases[a] = nullptr;
    std::size_t n = 0;
    for (std::uint32_t address : entry.addresses) {
        if (n == wsock::kMaxAddresses) break;
        std::memcpy(h.addressBytes[n], &address, 4);
        h.addresses[n] = h.addressBytes[n];
        ++n;
    }
    h.addresses[n] = nullptr;
    h.host.h_aliases = h.aliases;
    h.host.h_addrtype = AF_INET;
    h.host.h_length = 4;
    h.host.h_addr_list = h.addresses;
    return &h.host;
}

thread_local char addressText[16];

// ---- WSAStartup --------------------------------------------------------------------------------

void CopyText(char* out, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

void FillData(WSADATA& data, const std::string& status) {
    std::memset(&data, 0, sizeof data);
    data.wVersion = WINSOCK_VERSION;
    data.wHighVersion = WINSOCK_VERSION;
    CopyText(data.szDescription, sizeof data.szDescription, kDescription);
    CopyText(data.szSystemStatus, sizeof data.szSystemStatus, status);
    data.iMaxSockets = TSocketTable::kMaxSockets;
    data.iMaxUdpDg = kMaxUdpDatagram;
    data.lpVendorInfo = nullptr;
}

std::string ReadyStatus(const wsock::TPortMap& map) {
    if (map.Empty()) return "Ready";
    return "Ready, ports mapped " + map.Text();
}

}  // namespace

// ---- the exported functions --------------------------------------------------------------------

WINSOCK_API int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) return WSAEFAULT;
    const unsigned major = versionRequested & 0xFF;
    const unsigned minor = versionRequested >> 8;
    TWinSockState& lib = WinSockState();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (major < 1 || (major == 1 && minor < 1)) {
        FillData(*data, "WinSock 1.1 only");
        return WSAVERNOTSUPPORTED;
    }
    if (lib.startups == 0) {
        if (!bsd::Available()) {
            FillData(*data, "The C library's socket functions were not found");
            return WSASYSNOTREADY;
        }
        std::string error;
        if (!lib.portMap.ParseEnvironment(error)) {
            FillData(*data, error);
            return WSASYSNOTREADY;
        }
        wsock::TIdleTimeout idle;
        if (!idle.ParseEnvironment(error)) {
            std::string ignored;
            lib.portMap.Parse(nullptr, ignored);  // nothing of a failed start stays in force
            FillData(*data, error);
            return WSASYSNOTREADY;
        }
        lib.idleMs.store(idle.Milliseconds(), std::memory_order_relaxed);
        lib.inherited.ReadEnvironment();
    }
    ++lib.startups;
    lib.started.store(true, std::memory_order_release);
    FillData(*data, ReadyStatus(lib.portMap));
    return 0;
}

WINSOCK_API int WSACleanup() {
    TWinSockState& lib = WinSockState();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (lib.startups == 0) return Fail(WSANOTINITIALISED);
    if (TBlockingCall::InProgress()) return Fail(WSAEINPROGRESS);
    if (--lib.startups == 0) {
        lib.started.store(false, std::memory_order_release);
        for (int fd : lib.sockets.RemoveAll()) bsd::Close(fd);
        TBlockingCall::ResetHook();
        std::string ignored;
        lib.portMap.Parse(nullptr, ignored);
    }
    return 0;
}

WINSOCK_API int WSAGetLastError() {
    return winsockLastError;
}

WINSOCK_API void WSASetLastError(int error) {
    winsockLastError = error;
}

WINSOCK_API WORD htons(WORD hostShort) {
    return wsock::HostToNetwork16(hostShort);
}

WINSOCK_API SOCKET socket(int af, int type, int protocol) {
    if (int error = EntryError()) return FailSocket(error);
    if (af != AF_INET) return FailSocket(WSAEAFNOSUPPORT);
    if (type != SOCK_STREAM && type != SOCK_DGRAM) return FailSocket(WSAESOCKTNOSUPPORT);
    const int own = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    const int other = type == SOCK_STREAM ? IPPROTO_UDP : IPPROTO_TCP;
    if (protocol == other) return FailSocket(WSAEPROTOTYPE);
    if (protocol != 0 && protocol != own) return FailSocket(WSAEPROTONOSUPPORT);

    const int fd = bsd::Socket(type == SOCK_STREAM ? bsd::Type::Stream : bsd::Type::Datagram);
    if (fd < 0) return FailSocket(wsock::WinSockErrorOfErrno(-fd));
    TSocketTable::Entry entry;
    entry.fd = fd;
    entry.stream = type == SOCK_STREAM;
    const unsigned s = WinSockState().sockets.Add(entry);
    if (s == 0) {
        bsd::Close(fd);
        return FailSocket(WSAEMFILE);
    }
    return s;
}

WINSOCK_API int closesocket(SOCKET s) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    const int fd = WinSockState().sockets.Remove(s);
    if (fd >= 0) bsd::Close(fd);
    return 0;
}

WINSOCK_API int bind(SOCKET s, const sockaddr* name, int nameLen) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    bsd::Address address;
    if (int error = AddressIn(name, nameLen, address)) return Fail(error);
    if (entry.stream && entry.inherited < 0) {
        const int inherited = InheritedListener(address);
        if (inherited >= 0 && !HasLocalAddress(entry.fd)) return AdoptInherited(s, inherited);
    }
    const int r = bsd::Bind(entry.fd, address);
    return r < 0 ? FailErrno(r) : 0;
}

WINSOCK_API int listen(SOCKET s, int backlog) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    if (!entry.stream) return Fail(WSAEOPNOTSUPP);
    // An inherited socket listens already, with the backlog it was made with: listening again would set
    // the program's (smaller) backlog for every process that accepts on it.
    if (entry.inherited >= 0) return 0;
    const int r = bsd::Listen(entry.fd, backlog < 1 ? 1 : backlog);
    return r < 0 ? FailErrno(r) : 0;
}

WINSOCK_API SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return FailSocket(error);
    if (addr != nullptr && !RoomForAddress(addr, addrLen)) return FailSocket(WSAEFAULT);
    if (!entry.stream) return FailSocket(WSAEOPNOTSUPP);

    bsd::Address peer;
    const long fd = Blocking(entry, TCallKind::kAccept, bsd::Wait::Readable, Idle::Unlimited, [&]() -> long {
        const int r = bsd::Accept(entry.fd, &peer);
        // A connection that failed before it was taken is not this socket's failure: wait for the next.
        return r == -ECONNABORTED || r == -EPROTO ? -EAGAIN : r;
    });
    if (fd < 0)
        return FailSocket(fd == -ECANCELED ? WSAEINTR : wsock::WinSockErrorOfErrno(static_cast<int>(-fd)));

    TSocketTable::Entry accepted;
    accepted.fd = static_cast<int>(fd);
    accepted.nonBlocking = entry.nonBlocking;
    accepted.stream = true;
    const unsigned n = WinSockState().sockets.Add(accepted);
    if (n == 0) {
        bsd::Close(accepted.fd);
        return FailSocket(WSAEMFILE);
    }
    if (addr != nullptr) AddressOut(peer, addr, addrLen);
    return n;
}

WINSOCK_API int connect(SOCKET s, const sockaddr* name, int nameLen) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    bsd::Address address;
    if (int error = AddressIn(name, nameLen, address)) return Fail(error);
    int r = bsd::Connect(entry.fd, address);
    while (r == -EINTR) r = bsd::Connect(entry.fd, address);
    if (r == 0) return 0;
    if (r != -EINPROGRESS || entry.nonBlocking) return FailErrno(r);

    TBlockingCall call(TCallKind::kConnect);
    const TIdleLimit limit = IdleLimit();
    const int w = call.Wait(entry.fd, bsd::Wait::Writable, &limit);
    if (w == 0) return Fail(WSAEINTR);
    if (w < 0) return FailErrno(w);
    r = bsd::PendingError(entry.fd);
    return r < 0 ? FailErrno(r) : 0;
}

WINSOCK_API int recv(SOCKET s, char* buffer, int len, int flags) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    int bsdFlags;
    if (!TranslateFlags(flags, bsdFlags)) return Fail(WSAEINVAL);
    if (len < 0) return Fail(WSAEINVAL);
    if (buffer == nullptr && len > 0) return Fail(WSAEFAULT);
    const std::size_t size = static_cast<std::size_t>(len);
    // A peer with the Nagle algorithm on holds a small write (a lone "." ending a message) until
    // what it sent before is acknowledged; a delayed acknowledgement would stall it some 40 ms. So
    // once everything that came is taken (nothing more to read), what was taken is acknowledged at
    // once, before this call or the caller waits. While data keeps coming, the acknowledgements go
    // as the connection paces them, not one for every receive.
    // A receive right after a send that went out has nothing to acknowledge: the send did.
    const long r = Blocking(entry, TCallKind::kReceive, bsd::Wait::Readable, Idle::Limited, [&] {
        const long got = bsd::Recv(entry.fd, buffer, size, bsdFlags);
        if (got == -EAGAIN && entry.stream && acknowledgedBySend != entry.fd) bsd::AcknowledgeNow(entry.fd);
        if (got > 0 && acknowledgedBySend == entry.fd) acknowledgedBySend = -1;  // came after the send
        return got;
    });
    return r < 0 ? FailTransfer(r) : static_cast<int>(r);
}

WINSOCK_API int send(SOCKET s, const char* buffer, int len, int flags) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    int bsdFlags;
    if (!TranslateFlags(flags, bsdFlags)) return Fail(WSAEINVAL);
    if (len < 0) return Fail(WSAEINVAL);
    if (buffer == nullptr && len > 0) return Fail(WSAEFAULT);
    const std::size_t size = static_cast<std::size_t>(len);
    auto attempt = [&](std::size_t from) {
        return bsd::Send(entry.fd, buffer + from, size - from, bsdFlags);
    };

    if (entry.nonBlocking || !entry.stream) {
        const long r =
            Blocking(entry, TCallKind::kSend, bsd::Wait::Writable, Idle::Limited, [&] { return attempt(0); });
        return r < 0 ? FailTransfer(r) : static_cast<int>(r);
    }
    // A blocking send on a stream sends everything. A failure or a cancellation after some bytes went
    // out reports the bytes sent; the next call reports the failure. A peer that takes nothing for the
    // idle time-out fails the call with WSAETIMEDOUT whatever went out before: a next call would only
    // wait as long again.
    if (size == 0) return 0;
    std::size_t sent = 0;
    std::optional<TBlockingCall> call;
    TIdleLimit limit = IdleLimit();
    while (sent < size) {
        const long r = attempt(sent);
        if (r >= 0) {
            sent += static_cast<std::size_t>(r);
            if (r > 0) acknowledgedBySend = entry.fd;
            limit.Progress();
            continue;
        }
        if (r == -EINTR) continue;
        if (r != -EAGAIN) return sent > 0 ? static_cast<int>(sent) : FailErrno(r);
        if (!call) call.emplace(TCallKind::kSend);
        const int w = call->Wait(entry.fd, bsd::Wait::Writable, &limit);
        if (w == 0) return sent > 0 ? static_cast<int>(sent) : Fail(WSAEINTR);
        if (w == -ETIMEDOUT) return FailErrno(w);
        if (w < 0) return sent > 0 ? static_cast<int>(sent) : FailErrno(w);
    }
    return static_cast<int>(sent);
}

WINSOCK_API int ioctlsocket(SOCKET s, LONG command, DWORD* argp) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    if (argp == nullptr) return Fail(WSAEFAULT);
    if (command == FIONBIO) {
        WinSockState().sockets.SetNonBlocking(s, *argp != 0);
        return 0;
    }
    if (command == FIONREAD) {
        int count = 0;
        const int r = bsd::BytesReadable(entry.fd, &count);
        if (r < 0) return FailErrno(r);
        *argp = static_cast<DWORD>(count);
        return 0;
    }
    if (command == SIOCATMARK) {
        bool atMark = false;
        const int r = bsd::AtUrgentMark(entry.fd, &atMark);
        if (r < 0) return FailErrno(r);
        *argp = atMark ? 0 : 1;
        return 0;
    }
    return Fail(WSAEINVAL);
}

WINSOCK_API int setsockopt(SOCKET s, int level, int optionName, const char* optionValue, int optionLen) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    const OptionRow* row = nullptr;
    if (int error = FindOption(level, optionName, row)) return Fail(error);
    int r = 0;
    switch (row->kind) {
        case OptionKind::ReadOnly:
        case OptionKind::Error:
            return Fail(WSAENOPROTOOPT);
        case OptionKind::Linger: {
            if (optionValue == nullptr || optionLen < static_cast<int>(sizeof(linger)))
                return Fail(WSAEFAULT);
            linger l;
            std::memcpy(&l, optionValue, sizeof l);
            r = bsd::SetLinger(entry.fd, l.l_onoff != 0, l.l_linger);
            break;
        }
        case OptionKind::DontLinger: {
            int v;
            if (!ReadOptionValue(optionValue, optionLen, v)) return Fail(WSAEFAULT);
            bool on = false;
            int seconds = 0;
            r = bsd::GetLinger(entry.fd, &on, &seconds);
            if (r == 0) r = bsd::SetLinger(entry.fd, v == 0, seconds);
            break;
        }
        case OptionKind::Boolean:
        case OptionKind::Integer: {
            int v;
            if (!ReadOptionValue(optionValue, optionLen, v)) return Fail(WSAEFAULT);
            if (row->kind == OptionKind::Boolean) v = v != 0;
            r = bsd::SetIntOption(entry.fd, row->option, v);
            break;
        }
    }
    return r < 0 ? FailErrno(r) : 0;
}

WINSOCK_API int getsockopt(SOCKET s, int level, int optionName, char* optionValue, int* optionLen) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    const OptionRow* row = nullptr;
    if (int error = FindOption(level, optionName, row)) return Fail(error);
    if (optionValue == nullptr || optionLen == nullptr || *optionLen < 1) return Fail(WSAEFAULT);
    bool on = false;
    int seconds = 0;
    int v = 0;
    int r = 0;
    switch (row->kind) {
        case OptionKind::Linger: {
            if (*optionLen < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
            r = bsd::GetLinger(entry.fd, &on, &seconds);
            if (r < 0) return FailErrno(r);
            linger l{static_cast<WORD>(on ? 1 : 0), static_cast<WORD>(seconds)};
            std::memcpy(optionValue, &l, sizeof l);
            *optionLen = sizeof l;
            return 0;
        }
        case OptionKind::DontLinger:
            r = bsd::GetLinger(entry.fd, &on, &seconds);
            v = on ? 0 : 1;
            break;
        case OptionKind::Error:
            r = bsd::GetIntOption(entry.fd, row->option, &v);
            if (r == 0 && v != 0) v = wsock::WinSockErrorOfErrno(v);
            break;
        case OptionKind::Boolean:
            r = bsd::GetIntOption(entry.fd, row->option, &v);
            v = v != 0;
            break;
        case OptionKind::Integer:
        case OptionKind::ReadOnly:
            r = bsd::GetIntOption(entry.fd, row->option, &v);
            break;
    }
    if (r < 0) return FailErrno(r);
    WriteOptionValue(v, optionValue, optionLen);
    return 0;
}

namespace {

// getsockname and getpeername: one of the socket's two addresses into the caller's record.
int SocketAddress(SOCKET s, sockaddr* name, int* nameLen, int (*query)(int fd, bsd::Address* address)) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    if (!RoomForAddress(name, nameLen)) return Fail(WSAEFAULT);
    bsd::Address address;
    const int r = query(entry.fd, &address);
    if (r < 0) return FailErrno(r);
    AddressOut(address, name, nameLen);
    return 0;
}

}  // namespace

WINSOCK_API int getsockname(SOCKET s, sockaddr* name, int* nameLen) {
    return SocketAddress(s, name, nameLen, bsd::LocalAddress);
}

WINSOCK_API int getpeername(SOCKET s, sockaddr* name, int* nameLen) {
    return SocketAddress(s, name, nameLen, bsd::PeerAddress);
}

WINSOCK_API hostent* gethostbyname(const char* name) {
    if (int error = EntryError()) return FailNull(error);
    if (name == nullptr) return FailNull(WSAEFAULT);
    const std::size_t len = strnlen(name, kMaxHostName + 1);
    // No host has an empty name or one longer than a domain name can be.
    if (len == 0 || len > kMaxHostName) return FailNull(WSAHOST_NOT_FOUND);

    wsock::HostEntry entry;
    std::uint32_t address;
    if (wsock::ParseDottedAddress(name, address)) {
        entry.name.assign(name, len);
        entry.addresses.push_back(address);
        return StoreHost(entry);
    }
    const wsock::LookupStatus status = wsock::LookupHost(std::string(name, len), entry);
    if (status != wsock::LookupStatus::Found) return FailNull(wsock::WinSockErrorOfLookup(status));
    return StoreHost(entry);
}

WINSOCK_API DWORD inet_addr(const char* text) {
    std::uint32_t address;
    return wsock::ParseDottedAddress(text, address) ? address : INADDR_NONE;
}

WINSOCK_API char* inet_ntoa(in_addr address) {
    wsock::FormatDottedAddress(address.s_addr, addressText);
    return addressText;
}

WINSOCK_API BOOL WSAIsBlocking() {
    return TBlockingCall::InProgress() ? 1 : 0;
}

WINSOCK_API FARPROC WSASetBlockingHook(FARPROC hook) {
    if (int error = EntryError()) return FailNull(error);
    if (hook == nullptr) return FailNull(WSAEFAULT);
    const wsock::BlockingHook previous = TBlockingCall::SetHook(reinterpret_cast<wsock::BlockingHook>(hook));
    return reinterpret_cast<FARPROC>(previous);
}

WINSOCK_API int WSAUnhookBlockingHook() {
    if (int error = EntryError()) return Fail(error);
    TBlockingCall::ResetHook();
    return 0;
}

WINSOCK_API int WSACancelBlockingCall() {
    if (!WinSockState().started.load(std::memory_order_acquire)) return Fail(WSANOTINITIALISED);
    if (!TBlockingCall::Cancel()) return Fail(WSAEINVAL);
    return 0;
}

// Asynchronous notification needs a window system that the library can post messages to; this one
// has none, so these functions refuse with defined errors.

WINSOCK_API int WSAAsyncSelect(SOCKET s, HWND /*hwnd*/, UINT /*message*/, LONG events) {
    TSocketTable::Entry entry;
    if (int error = SocketEntry(s, entry)) return Fail(error);
    // No events: the request to stop notifications, which are never on.
    if (events == 0) return 0;
    return Fail(WSAEOPNOTSUPP);
}

WINSOCK_API HANDLE WSAAsyncGetHostByName(HWND /*hwnd*/, UINT /*message*/, const char* /*name*/,
                                         char* /*buffer*/, int /*bufferLen*/) {
    if (int error = EntryError()) return FailHandle(error);
    return FailHandle(WSAEOPNOTSUPP);
}

WINSOCK_API int WSACancelAsyncRequest(HANDLE /*asyncTask*/) {
    if (int error = EntryError()) return Fail(error);
    // No asynchronous request is ever under way, so no handle names one.
    return Fail(WSAEINVAL);
}

// Every export has exactly the type that programs cast its address to.
static_assert(std::is_same_v<decltype(&WSAStartup), PFN_WSAStartup>);
static_assert(std::is_same_v<decltype(&WSAGetLastError), PFN_WSAGetLastError>);
static_assert(std::is_same_v<decltype(&WSASetLastError), PFN_WSASetLastError>);
static_assert(std::is_same_v<decltype(&WSACleanup), PFN_WSACleanup>);
static_assert(std::is_same_v<decltype(&htons), PFN_htons>);
static_assert(std::is_same_v<decltype(&socket), PFN_socket>);
static_assert(std::is_same_v<decltype(&connect), PFN_connect>);
static_assert(std::is_same_v<decltype(&WSAAsyncSelect), PFN_WSAAsyncSelect>);
static_assert(std::is_same_v<decltype(&WSACancelAsyncRequest), PFN_WSACancelAsyncRequest>);
static_assert(std::is_same_v<decltype(&WSAAsyncGetHostByName), PFN_WSAAsyncGetHostByName>);
static_assert(std::is_same_v<decltype(&ioctlsocket), PFN_ioctlsocket>);
static_assert(std::is_same_v<decltype(&send), PFN_send>);
static_assert(std::is_same_v<decltype(&recv), PFN_recv>);
static_assert(std::is_same_v<decltype(&closesocket), PFN_closesocket>);
static_assert(std::is_same_v<decltype(&gethostbyname), PFN_gethostbyname>);
static_assert(std::is_same_v<decltype(&WSAIsBlocking), PFN_WSAIsBlocking>);
static_assert(std::is_same_v<decltype(&WSAUnhookBlockingHook), PFN_WSAUnhookBlockingHook>);
static_assert(std::is_same_v<decltype(&WSASetBlockingHook), PFN_WSASetBlockingHook>);
static_assert(std::is_same_v<decltype(&WSACancelBlockingCall), PFN_WSACancelBlockingCall>);
static_assert(std::is_same_v<decltype(&accept), PFN_accept>);
static_assert(std::is_same_v<decltype(&bind), PFN_bind>);
static_assert(std::is_same_v<decltype(&listen), PFN_listen>);
static_assert(std::is_same_v<decltype(&setsockopt), PFN_setsockopt>);
static_assert(std::is_same_v<decltype(&inet_addr), PFN_inet_addr>);
static_assert(std::is_same_v<decltype(&inet_ntoa), PFN_inet_ntoa>);
static_assert(std::is_same_v<decltype(&getpeername), PFN_getpeername>);
static_assert(std::is_same_v<decltype(&getsockname), PFN_getsockname>);
static_assert(std::is_same_v<decltype(&getsockopt), PFN_getsockopt>);
