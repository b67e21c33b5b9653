// The C library's socket calls, found explicitly with dlsym(RTLD_NEXT): that lookup starts after this
// library, so a call here never reaches winsock.dll's own socket, recv, send, ... exports, even when
// the library was loaded with its own definitions first in its lookup order.
#include "winsock/bsd_socket.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsock::bsd {
namespace {

// Function pointers into the C library. A name that was not found leaves its pointer null, so
// callers test complete, through Available(), before they use any of them.
struct CLibrary {
    int (*socket)(int, int, int) = nullptr;
    int (*bind)(int, const sockaddr*, socklen_t) = nullptr;
    int (*listen)(int, int) = nullptr;
    int (*accept4)(int, sockaddr*, socklen_t*, int) = nullptr;
    int (*connect)(int, const sockaddr*, socklen_t) = nullptr;
    int (*getsockname)(int, sockaddr*, socklen_t*) = nullptr;
    int (*getpeername)(int, sockaddr*, socklen_t*) = nullptr;
    int (*getsockopt)(int, int, int, void*, socklen_t*) = nullptr;
    int (*setsockopt)(int, int, int, const void*, socklen_t) = nullptr;
    ssize_t (*recv)(int, void*, size_t, int) = nullptr;
    ssize_t (*send)(int, const void*, size_t, int) = nullptr;
    bool complete = false;
};

// F is deduced from the slot as a function type, so the cast gives the untyped dlsym result the
// signature declared in CLibrary.
template <typename F>
bool Find(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
    return slot != nullptr;
}

CLibrary LoadCLibrary() {
    CLibrary c;
    bool ok = true;
    // &= does not short-circuit: the remaining names are still looked up after one has failed, and
    // ok stays false from then on.
    ok &= Find(c.socket, "socket");
    ok &= Find(c.bind, "bind");
    ok &= Find(c.listen, "listen");
    ok &= Find(c.accept4, "accept4");
    ok &= Find(c.connect, "connect");
    ok &= Find(c.getsockname, "getsockname");
    ok &= Find(c.getpeername, "getpeername");
    ok &= Find(c.getsockopt, "getsockopt");
    ok &= Find(c.setsockopt, "setsockopt");
    ok &= Find(c.recv, "recv");
    ok &= Find(c.send, "send");
    c.complete = ok;
    return c;
}

const CLibrary& C() {
    // The lookup runs once, at the first call; C++ makes other threads wait until this
    // initialisation has finished.
    static const CLibrary library = LoadCLibrary();
    return library;
}

// Turns the C convention (-1 and errno) into one value: a refused connect becomes -ECONNREFUSED.
// It has to wrap the call directly, before anything else can change errno.
int Result(long r) {
    return r < 0 ? -errno : static_cast<int>(r);
}

// Port and address are copied without swapping bytes, so an Address holds both in network order,
// as sockaddr_in does.
sockaddr_in ToPosix(const Address& a) {
    sockaddr_in s;
    std::memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.addr;
    return s;
}

// A null a means that the caller does not want the address. A family other than IPv4 leaves a
// default Address rather than misread bytes.
void FromPosix(const sockaddr_storage& s, Address* a) {
    if (a == nullptr) return;
    *a = Address{};
    if (s.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    a->addr = in->sin_addr.s_addr;
    a->port = in->sin_port;
}

// Translates the flag bits of this interface to the system's; bits not named here are dropped.
int Flags(int flags) {
    int f = 0;
    if (flags & kPeek) f |= MSG_PEEK;
    if (flags & kOutOfBand) f |= MSG_OOB;
    if (flags & kDontRoute) f |= MSG_DONTROUTE;
    return f;
}

struct OptionName {
    Option option;
    int level;
    int name;
};

constexpr OptionName kOptions[] = {
    {Option::Debug, SOL_SOCKET, SO_DEBUG},
    {Option::AcceptConn, SOL_SOCKET, SO_ACCEPTCONN},
    {Option::ReuseAddr, SOL_SOCKET, SO_REUSEADDR},
    {Option::KeepAlive, SOL_SOCKET, SO_KEEPALIVE},
    {Option::DontRoute, SOL_SOCKET, SO_DONTROUTE},
    {Option::Broadcast, SOL_SOCKET, SO_BROADCAST},
    {Option::OobInline, SOL_SOCKET, SO_OOBINLINE},
    {Option::SendBuffer, SOL_SOCKET, SO_SNDBUF},
    {Option::ReceiveBuffer, SOL_SOCKET, SO_RCVBUF},
    {Option::SendLowWater, SOL_SOCKET, SO_SNDLOWAT},
    {Option::ReceiveLowWater, SOL_SOCKET, SO_RCVLOWAT},
    {Option::Error, SOL_SOCKET, SO_ERROR},
    {Option::Type, SOL_SOCKET, SO_TYPE},
    {Option::NoDelay, IPPROTO_TCP, TCP_NODELAY},
};

// Returns null for an option without a table row, which the callers report as -ENOPROTOOPT.
const OptionName* Lookup(Option option) {
    for (const auto& o : kOptions)
        if (o.option == option) return &o;
    return nullptr;
}

}  // namespace

bool Available() {
    return C().complete;
}

int Socket(Type type) {
    if (!Available()) return -ENOSYS;
    int kind = type == Type::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // Setting both flags at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor. Since the socket never blocks, waiting is left to Poll.
    return Result(C().socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

int Bind(int fd, const Address& local) {
    if (!Available()) return -ENOSYS;
    sockaddr_in s = ToPosix(local);
    return Result(C().bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s));
}

int Listen(int fd, int backlog) {
    if (!Available()) return -ENOSYS;
    return Result(C().listen(fd, backlog));
}

int Accept(int fd, Address* peer) {
    if (!Available()) return -ENOSYS;
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    socklen_t len = sizeof s;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so both
    // flags are asked for again.
    int r = C().accept4(fd, reinterpret_cast<sockaddr*>(&s), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (r < 0) return -errno;
    FromPosix(s, peer);
    return r;
}

// On a non-blocking stream socket this usually returns -EINPROGRESS; the outcome is known once the
// socket polls writable, and PendingError then tells it.
int Connect(int fd, const Address& peer) {
    if (!Available()) return -ENOSYS;
    sockaddr_in s = ToPosix(peer);
    return Result(C().connect(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s));
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up. A
// failed query and a pending error both come back as a negative errno value.
int PendingError(int fd) {
    int value = 0;
    int r = GetIntOption(fd, Option::Error, &value);
    if (r < 0) return r;
    return -value;
}

int Close(int fd) {
    return Result(::close(fd));
}

int LocalAddress(int fd, Address* local) {
    if (!Available()) return -ENOSYS;
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    socklen_t len = sizeof s;
    if (C().getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) < 0) return -errno;
    FromPosix(s, local);
    return 0;
}

int PeerAddress(int fd, Address* peer) {
    if (!Available()) return -ENOSYS;
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    socklen_t len = sizeof s;
    if (C().getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) < 0) return -errno;
    FromPosix(s, peer);
    return 0;
}

// The new descriptor shares the open socket and its status flags, O_NONBLOCK included.
// Close-on-exec belongs to the descriptor and is not copied, hence the variant of F_DUPFD that
// sets it.
int Duplicate(int fd) {
    return Result(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int SetCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return -errno;
    if (flags & FD_CLOEXEC) return 0;
    return Result(::fcntl(fd, F_SETFD, flags | FD_CLOEXEC));
}

// O_NONBLOCK lives in the open file description, so the change also shows through duplicates of
// fd. The other status flags are read first and written back unchanged.
int SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -errno;
    if (flags & O_NONBLOCK) return 0;
    return Result(::fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// Also serves as a test of a descriptor: only an IPv4 stream socket that is already listening
// passes. Others, such as a datagram or a connected socket, give -EINVAL and leave local
// untouched.
int ListeningAddress(int fd, Address* local) {
    if (!Available()) return -ENOSYS;
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    socklen_t len = sizeof s;
    if (C().getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) < 0) return -errno;
    int type = 0;
    int listening = 0;
    if (s.ss_family != AF_INET || GetIntOption(fd, Option::Type, &type) < 0 || type != SOCK_STREAM ||
        GetIntOption(fd, Option::AcceptConn, &listening) < 0 || listening == 0)
        return -EINVAL;
    FromPosix(s, local);
    return 0;
}

long Recv(int fd, void* buffer, std::size_t len, int flags) {
    if (!Available()) return -ENOSYS;
    // MSG_DONTWAIT keeps this one call from blocking even if fd itself is in blocking mode; with
    // nothing to read the result is -EAGAIN. On a stream, 0 means that the peer has ended its
    // side.
    ssize_t r = C().recv(fd, buffer, len, Flags(flags) | MSG_DONTWAIT);
    return r < 0 ? -errno : r;
}

// Linux does not keep TCP_QUICKACK set for good, so one call has no lasting effect. It is only a
// hint: a failure is ignored, and errno is put back so that the caller's error survives.
void AcknowledgeNow(int fd) {
    if (!Available()) return;
    const int saved = errno;
    const int on = 1;
    C().setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    errno = saved;
}

long Send(int fd, const void* buffer, std::size_t len, int flags) {
    if (!Available()) return -ENOSYS;
    // MSG_NOSIGNAL turns a write to a closed connection into -EPIPE; otherwise SIGPIPE would by
    // default end the process. The count returned may be smaller than len when the socket buffer
    // is nearly full.
    ssize_t r = C().send(fd, buffer, len, Flags(flags) | MSG_DONTWAIT | MSG_NOSIGNAL);
    return r < 0 ? -errno : r;
}

int GetIntOption(int fd, Option option, int* value) {
    const OptionName* o = Lookup(option);
    if (!Available()) return -ENOSYS;
    if (o == nullptr) return -ENOPROTOOPT;
    int v = 0;
    socklen_t len = sizeof v;
    // The value goes to a local first, so *value changes only on success.
    if (C().getsockopt(fd, o->level, o->name, &v, &len) < 0) return -errno;
    *value = v;
    return 0;
}

int SetIntOption(int fd, Option option, int value) {
    const OptionName* o = Lookup(option);
    if (!Available()) return -ENOSYS;
    if (o == nullptr) return -ENOPROTOOPT;
    return Result(C().setsockopt(fd, o->level, o->name, &value, sizeof value));
}

int GetLinger(int fd, bool* on, int* seconds) {
    if (!Available()) return -ENOSYS;
    ::linger l{};
    socklen_t len = sizeof l;
    if (C().getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) < 0) return -errno;
    *on = l.l_onoff != 0;
    *seconds = l.l_linger;
    return 0;
}

// On a TCP socket, on with 0 seconds makes close drop unsent data and reset the connection.
int SetLinger(int fd, bool on, int seconds) {
    if (!Available()) return -ENOSYS;
    ::linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return Result(C().setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l));
}

int BytesReadable(int fd, int* count) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) < 0) return -errno;
    *count = n;
    return 0;
}

int AtUrgentMark(int fd, bool* atMark) {
    int n = 0;
    if (::ioctl(fd, SIOCATMARK, &n) < 0) return -errno;
    *atMark = n != 0;
    return 0;
}

// Returns 1 when ready, 0 when the time ran out, else a negative errno value. A timeout of 0 only
// looks.
int Poll(int fd, Wait wait, int timeoutMs) {
    pollfd p{};
    p.fd = fd;
    p.events = wait == Wait::Readable ? POLLIN : POLLOUT;
    int r = ::poll(&p, 1, timeoutMs);
    // A signal counts as a step without an event, so a caller that loops checks its own conditions
    // and polls again.
    if (r < 0) return errno == EINTR ? 0 : -errno;
    // poll also reports errors and hang-ups that were not asked for, so 1 means that the next call
    // will have something to tell, perhaps an error, and not that data has arrived.
    return r > 0 ? 1 : 0;
}

}  // namespace wsock::bsd
