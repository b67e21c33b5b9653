// The network layer as the rest of the server reaches it: the start and clean-up of WinSock
// (InitSockets, CleanupSockets), the directory texts the client names for winsock.dll, and the table of
// WinSock functions, TWinSockDLL. The table never holds a null entry: while no library is loaded every
// entry points at a fallback, so WSAIsBlocking reports "not blocking" and WSACancelBlockingCall does
// nothing but fail with WSANOTINITIALISED.
//
// InitSockets and CleanupSockets write log lines and status lines, so they pump messages.
// InitSockets: true when the network layer is ready. CleanupSockets: false only when the clean-up had
// to be deferred because WSAStartup is in progress.
#pragma once

#include <string>

#include "platform/win16.h"

extern std::string WinSockDir;      // the library directory named by the client
extern std::string WinSockWorkDir;  // the working directory during the load, "" for WinSockDir

bool InitSockets();
bool CleanupSockets();

class TWinSockDLL {
  public:
    using PFN_WSAIsBlocking = BOOL (*)();
    using PFN_WSACancelBlockingCall = int (*)();

    // The function table, shared by every instance.
    static PFN_WSAIsBlocking WSAIsBlocking;
    static PFN_WSACancelBlockingCall WSACancelBlockingCall;
};

// The program's table object.
extern TWinSockDLL WinSock;
