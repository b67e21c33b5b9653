/*
 * Loads a WinSock library at run time and fills a table of typed function pointers by name. Load
 * has to come before any call through the table. Unload gives the library back but leaves the
 * pointers as they are, so they must not be called afterwards.
 */
#include "tests/winsock/winsock_api.h"

#include <cstring>

namespace wstest {
namespace {

// F comes from the slot, so the cast always fits the pointer's declared type. missing keeps the
// first name that failed; later misses do not replace it.
template <typename F>
bool Find(HINSTANCE module, F& slot, const char* name, std::string& missing) {
    slot = reinterpret_cast<F>(GetProcAddress(module, name));
    if (slot == nullptr && missing.empty()) missing = name;
    return slot != nullptr;
}

}  // namespace

bool TWinSockApi::Load(const std::string& path, std::string& missing) {
    missing.clear();
    module = LoadLibrary(path.c_str());
    // By the Win16 convention a value below 32 is an error code and no handle. Storing 0 keeps
    // Unload from freeing it.
    if (module < 32) {
        missing = "(the library itself)";
        module = 0;
        return false;
    }
    bool ok = true;
    // &= does not stop at the first miss, so the remaining slots are still filled. The module
    // stays loaded then, although Load returns false.
    ok &= Find(module, WSAStartup, "WSAStartup", missing);
    ok &= Find(module, WSAGetLastError, "WSAGetLastError", missing);
    ok &= Find(module, WSASetLastError, "WSASetLastError", missing);
    ok &= Find(module, WSACleanup, "WSACleanup", missing);
    ok &= Find(module, htons, "htons", missing);
    ok &= Find(module, socket, "socket", missing);
    ok &= Find(module, connect, "connect", missing);
    ok &= Find(module, WSAAsyncSelect, "WSAAsyncSelect", missing);
    ok &= Find(module, WSACancelAsyncRequest, "WSACancelAsyncRequest", missing);
    ok &= Find(module, WSAAsyncGetHostByName, "WSAAsyncGetHostByName", missing);
    ok &= Find(module, ioctlsocket, "ioctlsocket", missing);
    ok &= Find(module, send, "send", missing);
    ok &= Find(module, recv, "recv", missing);
    ok &= Find(module, closesocket, "closesocket", missing);
    ok &= Find(module, gethostbyname, "gethostbyname", missing);
    ok &= Find(module, WSAIsBlocking, "WSAIsBlocking", missing);
    ok &= Find(module, WSAUnhookBlockingHook, "WSAUnhookBlockingHook", missing);
    ok &= Find(module, WSASetBlockingHook, "WSASetBlockingHook", missing);
    ok &= Find(module, WSACancelBlockingCall, "WSACancelBlockingCall", missing);
    ok &= Find(module, accept, "accept", missing);
    ok &= Find(module, bind, "bind", missing);
    ok &= Find(module, listen, "listen", missing);
    ok &= Find(module, setsockopt, "setsockopt", missing);
    ok &= Find(module, inet_addr, "inet_addr", missing);
    ok &= Find(module, inet_ntoa, "inet_ntoa", missing);
    ok &= Find(module, getpeername, "getpeername", missing);
    ok &= Find(module, getsockname, "getsockname", missing);
    ok &= Find(module, getsockopt, "getsockopt", missing);
    return ok;
}

void TWinSockApi::Unload() {
    // Resetting module makes a second call, such as the destructor's, do nothing.
    if (module != 0) FreeLibrary(module);
    module = 0;
}

sockaddr_in Address(const TWinSockApi& ws, const std::string& dotted, int port) {
    sockaddr_in a;
    // Also clears the padding at the end of the structure.
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Uses the library's own conversions, so the table must be loaded.
    a.sin_port = ws.htons(static_cast<WORD>(port));
    a.sin_addr.s_addr = ws.inet_addr(dotted.c_str());
    return a;
}

}  // namespace wstest
