// The library's way to the BSD socket calls of the C library. winsock.dll exports functions named
// socket, bind, recv, ... itself, so its own code never calls those names: every C library socket
// call it makes goes through this module, which finds the C library's functions explicitly (the next
// definition after this library, so never our own exports, however the library was loaded).
//
// The interface uses plain numbers only, so that it can be used beside winsock/winsock.h: addresses
// and ports in network byte order, options named by the library's own Option values. Results: a
// non-negative value on success, minus the errno number on failure. Nothing here blocks except
// Poll (up to its time-out) and Close of a socket with a linger time; all sockets are created in
// non-blocking mode, and the blocking of WinSock calls is done by the caller with Poll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wsock::bsd {

// True when every C library function this module needs was found; the other calls fail with -ENOSYS
// otherwise.
bool Available();

struct Address {
    std::uint32_t addr = 0;  // network byte order
    std::uint16_t port = 0;  // network byte order
};

enum class Type { Stream, Datagram };

int Socket(Type type);  // a non-blocking, close-on-exec descriptor
int Bind(int fd, const Address& local);
int Listen(int fd, int backlog);
int Accept(int fd, Address* peer);         // the new descriptor, non-blocking and close-on-exec
int Connect(int fd, const Address& peer);  // -EINPROGRESS while the connection is being made
int PendingError(int fd);                  // the socket's pending error (SO_ERROR) as -errno, or 0
int Close(int fd);
int LocalAddress(int fd, Address* local);
int PeerAddress(int fd, Address* peer);

// Descriptors the process inherited (winsock/inherited_sockets.h).
int Duplicate(int fd);       // a new close-on-exec descriptor of the same socket
int SetCloseOnExec(int fd);  // also 0 when it already was
int SetNonBlocking(int fd);  // the flag belongs to the socket, so every descriptor of it sees it
// 0 with the local address when fd is an IPv4 stream socket that listens; -ENOTSOCK for a descriptor
// that is no socket, -EINVAL for any other socket.
int ListeningAddress(int fd, Address* local);

// Flags of Recv and Send.
constexpr int kPeek = 1;
constexpr int kOutOfBand = 2;
constexpr int kDontRoute = 4;

long Recv(int fd, void* buffer, std::size_t len, int flags);
long Send(int fd, const void* buffer, std::size_t len, int flags);  // never raises SIGPIPE
// Has the stack acknowledge what a stream socket received at once rather than after its delayed-ACK
// timer (TCP_QUICKACK). The stack falls back to delaying by itself, so this is asked after every
// receive. Only timing depends on it: a failure is ignored.
void AcknowledgeNow(int fd);

enum class Option {
    Debug,
    AcceptConn,
    ReuseAddr,
    KeepAlive,
    DontRoute,
    Broadcast,
    OobInline,
    SendBuffer,
    ReceiveBuffer,
    SendLowWater,
    ReceiveLowWater,
    Error,
    Type,
    NoDelay,
};

int GetIntOption(int fd, Option option, int* value);
int SetIntOption(int fd, Option option, int value);
// Linger: on and time in seconds.
int GetLinger(int fd, bool* on, int* seconds);
int SetLinger(int fd, bool on, int seconds);

int BytesReadable(int fd, int* count);  // FIONREAD
int AtUrgentMark(int fd, bool* atMark);

enum class Wait { Readable, Writable };
// 1 when the socket is ready (or has an error or hang-up to report), 0 after timeoutMs, -errno.
// A signal that interrupts the wait counts as a time-out.
int Poll(int fd, Wait wait, int timeoutMs);

}  // namespace wsock::bsd
