// WinSock 1.1 as the system sees it: the types, constants and error numbers of the interface, and the
// function pointer types of the 28 functions that winsock.dll exports by name with C linkage.
//
// Programs do not link against winsock.dll: they load it at run time (LoadLibrary) and look every
// function up by its name (GetProcAddress), casting the result to the PFN_ type of that name.
//
// Ownership: the hostent that gethostbyname returns and the text that inet_ntoa returns belong to the
// library; each stays valid until the next call of the same function on the same thread. The
// WSADATA that WSAStartup fills belongs to the caller.
//
// Pumping: a blocking call (accept, connect, recv, send on a socket in blocking mode) waits in short
// steps and calls the installed blocking hook between them, so the caller's message pump, and with it
// any of the caller's code, runs inside those calls. While such a call is in progress on a thread,
// every other call of that thread into the library except WSAStartup, WSAIsBlocking,
// WSACancelBlockingCall, WSAGetLastError, WSASetLastError, htons, inet_addr and inet_ntoa fails with
// WSAEINPROGRESS.
//
// Time-out: a blocking recv, send or connect that makes no progress for the library's idle time-out
// (DORVANE_WINSOCK_IDLE_TIMEOUT, default 300 seconds, read at the first WSAStartup) fails with
// WSAETIMEDOUT; a blocking send on a stream then fails even when part of its bytes went out. accept
// waits for its peer without a time-out.
//
// Failure: calls return SOCKET_ERROR (or INVALID_SOCKET, a null pointer, 0 where that is the
// function's failure value) and leave the WSAE... number for WSAGetLastError. WSAStartup returns the
// number itself. Nothing throws and nothing is written anywhere by the library.
//
// This header declares names that the POSIX socket headers also use (sockaddr_in, AF_INET, ...), so a
// file includes either this header or those, never both.
#pragma once

#if defined(AF_INET) || defined(_SYS_SOCKET_H) || defined(_NETINET_IN_H)
#error "winsock/winsock.h and the POSIX socket headers do not mix in one file"
#endif

#include <cstdint>

// The basic Windows types, exactly as platform/win16.h declares them (repeating an alias of the same
// type is allowed, so both headers can be included in one file).
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using HWND = std::uint64_t;
using FARPROC = void (*)();

// A handle of an asynchronous request (WSAAsyncGetHostByName); 0 is none.
using HANDLE = std::uintptr_t;

// A socket: a small number of the library's own socket table.
using SOCKET = UINT;
constexpr SOCKET INVALID_SOCKET = 0xFFFF;
constexpr int SOCKET_ERROR = -1;

// ---- versions and WSAStartup -------------------------------------------------------------------
constexpr WORD MAKEWORD(BYTE low, BYTE high) {
    return static_cast<WORD>(low | (high << 8));
}
constexpr WORD WINSOCK_VERSION = MAKEWORD(1, 1);  // major version in the low byte

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

// The WinSock 1.1 fields in their order. The vendor pointer is a native pointer, so the record is
// larger here than the 16-bit original (398 bytes with a 4-byte far pointer).
struct WSADATA {
    WORD wVersion;      // the version the caller is to use
    WORD wHighVersion;  // the highest version the library supports
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;  // always null here
};

// ---- addresses ---------------------------------------------------------------------------------
constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;

struct in_addr {
    DWORD s_addr;  // network byte order
};

struct sockaddr {
    WORD sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    WORD sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "a WinSock 1.1 sockaddr_in is 16 bytes");
static_assert(sizeof(sockaddr) == 16, "a WinSock 1.1 sockaddr is 16 bytes");

constexpr DWORD INADDR_ANY = 0x00000000;
constexpr DWORD INADDR_LOOPBACK = 0x7F000001;  // host byte order, as in every WinSock header
constexpr DWORD INADDR_BROADCAST = 0xFFFFFFFF;
constexpr DWORD INADDR_NONE = 0xFFFFFFFF;

struct hostent {
    char* h_name;        // official name of the host
    char** h_aliases;    // null-terminated list of other names
    short h_addrtype;    // AF_INET
    short h_length;      // 4
    char** h_addr_list;  // null-terminated list of addresses, each h_length bytes in network order
};

// ---- sockets -----------------------------------------------------------------------------------
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;

constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;

constexpr int SOMAXCONN = 5;

// Flags of send and recv.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;

// Socket options. Boolean and integer options take an int, or a 16-bit value with length 2.
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_USELOOPBACK = 0x0040;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_DONTLINGER = ~SO_LINGER;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDLOWAT = 0x1003;
constexpr int SO_RCVLOWAT = 0x1004;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;  // level IPPROTO_TCP

struct linger {
    WORD l_onoff;
    WORD l_linger;  // seconds
};

// ioctlsocket commands.
constexpr LONG FIONBIO = static_cast<LONG>(0x8004667E);     // *argp non-zero: non-blocking mode
constexpr LONG FIONREAD = static_cast<LONG>(0x4004667F);    // *argp: bytes ready to be received
constexpr LONG SIOCATMARK = static_cast<LONG>(0x40047307);  // *argp: no urgent data waiting

// WSAAsyncSelect events.
constexpr LONG FD_READ = 0x01;
constexpr LONG FD_WRITE = 0x02;
constexpr LONG FD_OOB = 0x04;
constexpr LONG FD_ACCEPT = 0x08;
constexpr LONG FD_CONNECT = 0x10;
constexpr LONG FD_CLOSE = 0x20;

constexpr int MAXGETHOSTSTRUCT = 1024;

// ---- error numbers -----------------------------------------------------------------------------
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;  // authoritative answer: no such host
constexpr int WSATRY_AGAIN = 11002;       // non-authoritative: no such host, or the server failed
constexpr int WSANO_RECOVERY = 11003;     // a failure that asking again will not mend
constexpr int WSANO_DATA = 11004;         // the name is valid but has no address

// ---- the 28 functions --------------------------------------------------------------------------
using PFN_WSAStartup = int (*)(WORD versionRequested, WSADATA* data);
using PFN_WSAGetLastError = int (*)();
using PFN_WSASetLastError = void (*)(int error);
using PFN_WSACleanup = int (*)();
using PFN_htons = WORD (*)(WORD hostShort);
using PFN_socket = SOCKET (*)(int af, int type, int protocol);
using PFN_connect = int (*)(SOCKET s, const sockaddr* name, int nameLen);
using PFN_WSAAsyncSelect = int (*)(SOCKET s, HWND hwnd, UINT message, LONG events);
using PFN_WSACancelAsyncRequest = int (*)(HANDLE asyncTask);
using PFN_WSAAsyncGetHostByName = HANDLE (*)(HWND hwnd, UINT message, const char* name, char* buffer,
                                             int bufferLen);
using PFN_ioctlsocket = int (*)(SOCKET s, LONG command, DWORD* argp);
using PFN_send = int (*)(SOCKET s, const char* buffer, int len, int flags);
using PFN_recv = int (*)(SOCKET s, char* buffer, int len, int flags);
using PFN_closesocket = int (*)(SOCKET s);
using PFN_gethostbyname = hostent* (*)(const char* name);
using PFN_WSAIsBlocking = BOOL (*)();
using PFN_WSAUnhookBlockingHook = int (*)();
using PFN_WSASetBlockingHook = FARPROC (*)(FARPROC hook);
using PFN_WSACancelBlockingCall = int (*)();
using PFN_accept = SOCKET (*)(SOCKET s, sockaddr* addr, int* addrLen);
using PFN_bind = int (*)(SOCKET s, const sockaddr* name, int nameLen);
using PFN_listen = int (*)(SOCKET s, int backlog);
using PFN_setsockopt = int (*)(SOCKET s, int level, int optionName, const char* optionValue, int optionLen);
using PFN_inet_addr = DWORD (*)(const char* text);
using PFN_inet_ntoa = char* (*)(in_addr address);
using PFN_getpeername = int (*)(SOCKET s, sockaddr* name, int* nameLen);
using PFN_getsockname = int (*)(SOCKET s, sockaddr* name, int* nameLen);
using PFN_getsockopt = int (*)(SOCKET s, int level, int optionName, char* optionValue, int* optionLen);

// The blocking hook, as the library calls it: TRUE when it did some work (a message was processed),
// so that the library checks its socket and calls it again at once instead of waiting a step.
using PFN_BlockingHook = BOOL (*)();

// Every exported name, one entry per function, in the order of the PFN_ types above.
inline constexpr const char* kWinSockFunctionNames[] = {
    "WSAStartup",
    "WSAGetLastError",
    "WSASetLastError",
    "WSACleanup",
    "htons",
    "socket",
    "connect",
    "WSAAsyncSelect",
    "WSACancelAsyncRequest",
    "WSAAsyncGetHostByName",
    "ioctlsocket",
    "send",
    "recv",
    "closesocket",
    "gethostbyname",
    "WSAIsBlocking",
    "WSAUnhookBlockingHook",
    "WSASetBlockingHook",
    "WSACancelBlockingCall",
    "accept",
    "bind",
    "listen",
    "setsockopt",
    "inet_addr",
    "inet_ntoa",
    "getpeername",
    "getsockname",
    "getsockopt",
};
static_assert(sizeof(kWinSockFunctionNames) / sizeof(kWinSockFunctionNames[0]) == 28);
