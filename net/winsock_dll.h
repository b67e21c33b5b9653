// The network layer as the rest of the server reaches it: the WinSock loader TWinSockDLL with its
// function table, the start and clean-up of WinSock (InitSockets, CleanupSockets), the blocking hook,
// and the program-wide state of the layer (the WSADATA reply, the receive buffer, the connected
// socket, the directory texts the client names for winsock.dll).
//
// The server does not link against WinSock: Load finds winsock.dll in the client's directory and looks
// up its functions by name. The table never holds a null entry: while no library is loaded, and for
// any name the library lacks, the entry points at a fallback of the same signature that touches no
// socket and returns its function's failure value (WSAStartup returns WSANOTINITIALISED, and
// WSAGetLastError gives it), so WSAIsBlocking reports "not blocking" and WSACancelBlockingCall does
// nothing. The table is shared by every TWinSockDLL object; the program has one, WinSock.
//
// Pumping: InitSockets reports status lines and calls WSAStartup, both of which dispatch messages;
// BlockingHook dispatches one message per call. A dispatched message may ask for CleanupSockets:
//  - during WSAStartup the clean-up is deferred until WSAStartup has returned;
//  - while a blocking socket call is in progress (marked by a TBlockingSocketCall) the call is
//    cancelled and the clean-up deferred until the outermost mark ends, because unloading the library
//    or calling WSACleanup with a call into it on the stack would pull the code from under that call.
// CleanupSockets itself writes log lines only and does not pump (it reports one status line when it
// defers during WSAStartup).
//
// Results: Load is true when the library is loaded and every lookup found its function; InitSockets is
// true when the layer is ready (library loaded, WinSock started, receive buffer allocated), and the
// caller ends the service when it is false; CleanupSockets is false only when it had to defer.
// ReceiveBuffer is owned by this module (allocated by InitSockets, freed by CleanupSockets);
// CurrentSocket is set by the socket channel and closed by CleanupSockets.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win16.h"
#include "winsock/winsock.h"

class TWinSockDLL {
  public:
    // Sets up the table on its fallbacks when no library is held.
    TWinSockDLL();
    // Unload.
    virtual ~TWinSockDLL();
    TWinSockDLL(const TWinSockDLL&) = delete;
    TWinSockDLL& operator=(const TWinSockDLL&) = delete;

    // Loads libraryDir\winsock.dll (libraryDir/winsock.dll for a directory in POSIX form, plain
    // "winsock.dll" when the directory is empty) with workDir, or
    // libraryDir when workDir is empty, as the current directory during the load, and looks up every
    // function; the current directory is always back as it was afterwards, whatever its name (when
    // it cannot be held open, the load runs in it instead). While a library is held it only counts one
    // more load. Both texts lose leading and trailing spaces and one trailing backslash. False when the
    // library cannot be loaded or lacks a function; a library that lacks one is released again and the table
    // stays on its fallbacks.
    bool Load(std::string libraryDir, std::string workDir);
    // Drops one load; the last one frees the library and puts the table back on its fallbacks.
    // Always true.
    bool Unload();
    // Points every entry at its fallback.
    static void ResetTable();

    static HINSTANCE Module() { return module_; }
    static std::int16_t LoadCount() { return loadCount_; }

    // The function table, in the order of the lookups (WSAStartup is looked up twice).
    static PFN_WSAStartup WSAStartup;
    static PFN_WSAGetLastError WSAGetLastError;
    static PFN_WSASetLastError WSASetLastError;
    static PFN_WSACleanup WSACleanup;
    static PFN_htons htons;
    static PFN_socket socket;
    static PFN_connect connect;
    static PFN_WSAAsyncSelect WSAAsyncSelect;
    static PFN_WSACancelAsyncRequest WSACancelAsyncRequest;
    static PFN_WSAAsyncGetHostByName WSAAsyncGetHostByName;
    static PFN_ioctlsocket ioctlsocket;
    static PFN_send send;
    static PFN_recv recv;
    static PFN_closesocket closesocket;
    static PFN_gethostbyname gethostbyname;
    static PFN_WSAIsBlocking WSAIsBlocking;
    static PFN_WSAUnhookBlockingHook WSAUnhookBlockingHook;
    static PFN_WSASetBlockingHook WSASetBlockingHook;
    static PFN_WSACancelBlockingCall WSACancelBlockingCall;
    static PFN_accept accept;
    static PFN_bind bind;
    static PFN_listen listen;
    static PFN_setsockopt setsockopt;
    static PFN_inet_addr inet_addr;
    static PFN_inet_ntoa inet_ntoa;
    static PFN_getpeername getpeername;
    static PFN_getsockname getsockname;
    static PFN_getsockopt getsockopt;

  private:
    static HINSTANCE module_;        // 0 when no library is loaded
    static std::int16_t loadCount_;  // successful loads not yet undone
};

// What Load does with the two directory texts: the path it loads and the directory it makes current
// during the load ("" when the current directory is left alone).
struct TWinSockLoadPlan {
    std::string path;
    std::string workDir;
};
TWinSockLoadPlan PlanWinSockLoad(std::string libraryDir, std::string workDir);

// The program's table object.
extern TWinSockDLL WinSock;

// Shared state of the network layer.
constexpr int kReceiveBlock = 16384;                   // bytes asked for by one recv
constexpr int kReceiveBufferSize = kReceiveBlock + 1;  // one more for a terminating zero

extern std::string WinSockDir;      // the library directory named by the client
extern std::string WinSockWorkDir;  // the working directory during the load, "" for WinSockDir
extern WSADATA WinSockData;         // the reply of WSAStartup
extern bool WinSockLoaded;
extern bool WinSockStarted;
extern bool InWSAStartup;
extern bool StopDuringStartup;       // a clean-up arrived during WSAStartup
extern bool StopDuringBlockingCall;  // a clean-up arrived during a blocking socket call
extern char* ReceiveBuffer;          // kReceiveBufferSize bytes, null while the layer is down
extern SOCKET CurrentSocket;         // the connected socket of the service, INVALID_SOCKET when none

bool InitSockets();
bool CleanupSockets();

// Registered with WSASetBlockingHook: takes and dispatches at most one message of the task, or cancels
// the blocking call once QuitRequested is set. True when it processed a message.
BOOL BlockingHook();

// Marks a blocking call into the library (accept, recv, send) for its lifetime, so that a clean-up
// requested from inside the blocking hook is deferred; the outermost mark runs the deferred clean-up
// when it ends. Hold it only around the library calls themselves and reading their error number.
class TBlockingSocketCall {
  public:
    TBlockingSocketCall();
    virtual ~TBlockingSocketCall();
    TBlockingSocketCall(const TBlockingSocketCall&) = delete;
    TBlockingSocketCall& operator=(const TBlockingSocketCall&) = delete;

    static bool InProgress() { return depth_ > 0; }

  private:
    static int depth_;
};
