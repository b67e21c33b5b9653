// The WinSock function table of the tests: winsock.dll loaded through the platform's LoadLibrary and
// every function looked up by name with GetProcAddress, as the server does.
#pragma once

#include <string>

#include "platform/win16.h"
#include "winsock/winsock.h"

namespace wstest {

struct TWinSockApi {
    PFN_WSAStartup WSAStartup = nullptr;
    PFN_WSAGetLastError WSAGetLastError = nullptr;
    PFN_WSASetLastError WSASetLastError = nullptr;
    PFN_WSACleanup WSACleanup = nullptr;
    PFN_htons htons = nullptr;
    PFN_socket socket = nullptr;
    PFN_connect connect = nullptr;
    PFN_WSAAsyncSelect WSAAsyncSelect = nullptr;
    PFN_WSACancelAsyncRequest WSACancelAsyncRequest = nullptr;
    PFN_WSAAsyncGetHostByName WSAAsyncGetHostByName = nullptr;
    PFN_ioctlsocket ioctlsocket = nullptr;
    PFN_send send = nullptr;
    PFN_recv recv = nullptr;
    PFN_closesocket closesocket = nullptr;
    PFN_gethostbyname gethostbyname = nullptr;
    PFN_WSAIsBlocking WSAIsBlocking = nullptr;
    PFN_WSAUnhookBlockingHook WSAUnhookBlockingHook = nullptr;
    PFN_WSASetBlockingHook WSASetBlockingHook = nullptr;
    PFN_WSACancelBlockingCall WSACancelBlockingCall = nullptr;
    PFN_accept accept = nullptr;
    PFN_bind bind = nullptr;
    PFN_listen listen = nullptr;
    PFN_setsockopt setsockopt = nullptr;
    PFN_inet_addr inet_addr = nullptr;
    PFN_inet_ntoa inet_ntoa = nullptr;
    PFN_getpeername getpeername = nullptr;
    PFN_getsockname getsockname = nullptr;
    PFN_getsockopt getsockopt = nullptr;

    HINSTANCE module = 0;

    // Loads the library at path; false (with missing naming the first name not found) when it does
    // not load or lacks a function.
    bool Load(const std::string& path, std::string& missing);
    void Unload();
    ~TWinSockApi() { Unload(); }
};

// A sockaddr_in for a dotted address and a port in host order.
sockaddr_in Address(const TWinSockApi& ws, const std::string& dotted, int port);

}  // namespace wstest
