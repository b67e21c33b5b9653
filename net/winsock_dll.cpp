#include "net/winsock_dll.h"

#include <algorithm>
#include <type_traits>

#include "message/strip_spaces.h"
#include "platform/modules.h"
#include "state/quit_signal.h"
#include "state/status.h"
#include "state/task_state.h"

// ---- the function table -------------------------------------------------------------------------

PFN_WSAStartup TWinSockDLL::WSAStartup = nullptr;
PFN_WSAGetLastError TWinSockDLL::WSAGetLastError = nullptr;
PFN_WSASetLastError TWinSockDLL::WSASetLastError = nullptr;
PFN_WSACleanup TWinSockDLL::WSACleanup = nullptr;
PFN_htons TWinSockDLL::htons = nullptr;
PFN_socket TWinSockDLL::socket = nullptr;
PFN_connect TWinSockDLL::connect = nullptr;
PFN_WSAAsyncSelect TWinSockDLL::WSAAsyncSelect = nullptr;
PFN_WSACancelAsyncRequest TWinSockDLL::WSACancelAsyncRequest = nullptr;
PFN_WSAAsyncGetHostByName TWinSockDLL::WSAAsyncGetHostByName = nullptr;
PFN_ioctlsocket TWinSockDLL::ioctlsocket = nullptr;
PFN_send TWinSockDLL::send = nullptr;
PFN_recv TWinSockDLL::recv = nullptr;
PFN_closesocket TWinSockDLL::closesocket = nullptr;
PFN_gethostbyname TWinSockDLL::gethostbyname = nullptr;
PFN_WSAIsBlocking TWinSockDLL::WSAIsBlocking = nullptr;
PFN_WSAUnhookBlockingHook TWinSockDLL::WSAUnhookBlockingHook = nullptr;
PFN_WSASetBlockingHook TWinSockDLL::WSASetBlockingHook = nullptr;
PFN_WSACancelBlockingCall TWinSockDLL::WSACancelBlockingCall = nullptr;
PFN_accept TWinSockDLL::accept = nullptr;
PFN_bind TWinSockDLL::bind = nullptr;
PFN_listen TWinSockDLL::listen = nullptr;
PFN_setsockopt TWinSockDLL::setsockopt = nullptr;
PFN_inet_addr TWinSockDLL::inet_addr = nullptr;
PFN_inet_ntoa TWinSockDLL::inet_ntoa = nullptr;
PFN_getpeername TWinSockDLL::getpeername = nullptr;
PFN_getsockname TWinSockDLL::getsockname = nullptr;
PFN_getsockopt TWinSockDLL::getsockopt = nullptr;

HINSTANCE TWinSockDLL::module_ = 0;
std::int16_t TWinSockDLL::loadCount_ = 0;

namespace {

// A fallback takes the arguments of the function whose place it holds, ignores them and fails the way
// that function fails: WSAStartup returns WSANOTINITIALISED itself (it returns its error number),
// WSAGetLastError reports it, and every other function returns its own failure value (SOCKET_ERROR,
// INVALID_SOCKET, a null pointer, ...), so that no caller can take a fallback's result for success.
template <typename Fn, auto kFailure>
struct TFallback;

template <typename R, typename... Args, auto kFailure>
struct TFallback<R (*)(Args...), kFailure> {
    static R Call(Args...) { return static_cast<R>(kFailure); }
};

// Points the entry at the function found, or at its fallback when the lookup gave null. True when the
// function was found.
template <auto& kEntry, auto kFailure>
bool Bind(FARPROC found) {
    using Fn = std::remove_reference_t<decltype(kEntry)>;
    kEntry = found != nullptr ? reinterpret_cast<Fn>(found) : &TFallback<Fn, kFailure>::Call;
    return found != nullptr;
}

struct Lookup {
    const char* name;
    bool (*bind)(FARPROC found);
};

using W = TWinSockDLL;

// The lookups in their fixed order: 29 names for 28 entries, WSAStartup first and fourth.
const Lookup kLookups[] = {
    {"WSAStartup", Bind<W::WSAStartup, WSANOTINITIALISED>},
    {"WSAGetLastError", Bind<W::WSAGetLastError, WSANOTINITIALISED>},
    {"WSASetLastError", Bind<W::WSASetLastError, 0>},
    {"WSAStartup", Bind<W::WSAStartup, WSANOTINITIALISED>},
    {"WSACleanup", Bind<W::WSACleanup, SOCKET_ERROR>},
    {"htons", Bind<W::htons, 0>},
    {"socket", Bind<W::socket, INVALID_SOCKET>},
    {"connect", Bind<W::connect, SOCKET_ERROR>},
    {"WSAAsyncSelect", Bind<W::WSAAsyncSelect, SOCKET_ERROR>},
    {"WSACancelAsyncRequest", Bind<W::WSACancelAsyncRequest, SOCKET_ERROR>},
    {"WSAAsyncGetHostByName", Bind<W::WSAAsyncGetHostByName, 0>},
    {"ioctlsocket", Bind<W::ioctlsocket, SOCKET_ERROR>},
    {"send", Bind<W::send, SOCKET_ERROR>},
    {"recv", Bind<W::recv, SOCKET_ERROR>},
    {"closesocket", Bind<W::closesocket, SOCKET_ERROR>},
    {"gethostbyname", Bind<W::gethostbyname, nullptr>},
    {"WSAIsBlocking", Bind<W::WSAIsBlocking, FALSE>},
    {"WSAUnhookBlockingHook", Bind<W::WSAUnhookBlockingHook, SOCKET_ERROR>},
    {"WSASetBlockingHook", Bind<W::WSASetBlockingHook, nullptr>},
    {"WSACancelBlockingCall", Bind<W::WSACancelBlockingCall, SOCKET_ERROR>},
    {"accept", Bind<W::accept, INVALID_SOCKET>},
    {"bind", Bind<W::bind, SOCKET_ERROR>},
    {"listen", Bind<W::listen, SOCKET_ERROR>},
    {"setsockopt", Bind<W::setsockopt, SOCKET_ERROR>},
    {"inet_addr", Bind<W::inet_addr, INADDR_NONE>},
    {"inet_ntoa", Bind<W::inet_ntoa, nullptr>},
    {"getpeername", Bind<W::getpeername, SOCKET_ERROR>},
    {"getsockname", Bind<W::getsockname, SOCKET_ERROR>},
    {"getsockopt", Bind<W::getsockopt, SOCKET_ERROR>},
};
static_assert(sizeof(kLookups) / sizeof(kLookups[0]) == 29);

// Spaces off both ends, then one trailing backslash.
std::string CleanDirectory(const std::string& text) {
    std::string dir = StripSpaces(text);
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    return dir;
}

}  // namespace

TWinSockLoadPlan PlanWinSockLoad(std::string libraryDir, std::string workDir) {
    TWinSockLoadPlan plan;
    std::string dir = CleanDirectory(libraryDir);
    plan.workDir = CleanDirectory(workDir);
    if (plan.workDir.empty()) plan.workDir = dir;
    // A directory in DOS form is joined with a backslash; one that the client gave in POSIX form
    // (from the root "/") with a slash, as the platform takes such paths unchanged.
    const char* separator = !dir.empty() && dir[0] == '/' ? "/" : "\\";
    plan.path = dir.empty() ? std::string("winsock.dll") : dir + separator + "winsock.dll";
    return plan;
}

TWinSockDLL::TWinSockDLL() {
    if (loadCount_ < 0) loadCount_ = 0;
    if (loadCount_ == 0) ResetTable();
}

TWinSockDLL::~TWinSockDLL() {
    Unload();
}

void TWinSockDLL::ResetTable() {
    for (const Lookup& lookup : kLookups) lookup.bind(nullptr);
}

bool TWinSockDLL::Load(std::string libraryDir, std::string workDir) {
    if (module_ != 0) {
        ++loadCount_;
        return true;
    }
    TWinSockLoadPlan plan = PlanWinSockLoad(std::move(libraryDir), std::move(workDir));

    // The current directory is held open, not remembered by name: a name may be too long for a
    // buffer or hold a backslash, which the DOS path mapping would take for a separator. When it cannot
    // be held, the load runs in the current directory rather than leave the task in another one.
    const platform::TCurrentDirectory previousDir;
    const bool changedDir = !plan.workDir.empty() && previousDir.Valid() && _chdir(plan.workDir.c_str()) == 0;
    UINT previousMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HINSTANCE module = LoadLibrary(plan.path.c_str());
    SetErrorMode(previousMode);
    bool loaded = module >= 32;
    if (loaded) {
        module_ = module;
        ++loadCount_;
    }
    if (changedDir) previousDir.Restore();

    // Every lookup is made, whatever the earlier ones gave.
    bool complete = true;
    for (const Lookup& lookup : kLookups) {
        FARPROC found = loaded ? GetProcAddress(module_, lookup.name) : nullptr;
        if (!lookup.bind(found)) complete = false;
    }
    // A library that lacks a function is not used, so it is not kept either: a later Load must not
    // find it held and report success with part of the table on fallbacks.
    if (loaded && !complete) Unload();
    return loaded && complete;
}

bool TWinSockDLL::Unload() {
    if (module_ == 0) return true;
    if (--loadCount_ > 0) return true;
    loadCount_ = 0;
    FreeLibrary(module_);
    module_ = 0;
    ResetTable();
    return true;
}

TWinSockDLL WinSock;

// ---- the network layer --------------------------------------------------------------------------

std::string WinSockDir;
std::string WinSockWorkDir;
WSADATA WinSockData{};
bool WinSockLoaded = false;
bool WinSockStarted = false;
bool InWSAStartup = false;
bool StopDuringStartup = false;
bool StopDuringBlockingCall = false;
char* ReceiveBuffer = nullptr;
SOCKET CurrentSocket = INVALID_SOCKET;

int TBlockingSocketCall::depth_ = 0;

namespace {

void FreeReceiveBuffer() {
    delete[] ReceiveBuffer;
    ReceiveBuffer = nullptr;
}

void LogLine(const std::string& text) {
    LogFile << text << "\r\n";
}

// A fixed-size text field of WSADATA, up to its first zero byte.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, std::find(field, field + N, '\0'));
}

bool LoadWinSock() {
    std::string where = WinSockDir;
    if (!WinSockWorkDir.empty()) where += "; " + WinSockWorkDir;
    Report("Loading WinSock in <" + where + ">", false);
    if (!WinSock.Load(WinSockDir, WinSockWorkDir)) {
        ReportError("Load WinSock Failed", true);
        return false;
    }
    WinSockLoaded = true;
    Report("Loaded WinSock...", true);
    LogLine("* Loaded WinSock");
    return true;
}

// WSAStartup dispatches messages; a clean-up that arrives meanwhile is run once it has returned.
bool StartWinSock() {
    WinSockData = WSADATA{};
    InWSAStartup = true;
    int result = TWinSockDLL::WSAStartup(WINSOCK_VERSION, &WinSockData);
    InWSAStartup = false;
    WinSockStarted = result == 0;
    if (WinSockStarted && StopDuringStartup) {
        StopDuringStartup = false;
        CleanupSockets();
        return false;
    }
    if (!WinSockStarted) {
        ReportError("WinSock Startup Failed", true);
        LogLine("* WinSock Startup Failed");
        return false;
    }
    return true;
}

void ReportWinSockData() {
    Report("WinSock Started...", true);
    Report(FieldText(WinSockData.szDescription), true);
    Report(FieldText(WinSockData.szSystemStatus), true);
    Report(WinSockData.lpVendorInfo != nullptr ? std::string(WinSockData.lpVendorInfo) : std::string(), true);
}

}  // namespace

bool InitSockets() {
    FreeReceiveBuffer();
    LogFile << "* Initing Sockets\r\n";
    if (!WinSockLoaded && !LoadWinSock()) return false;
    StopDuringStartup = false;
    if (!WinSockStarted && !StartWinSock()) return false;
    ReceiveBuffer = new char[kReceiveBufferSize];
    ReportWinSockData();
    FARPROC hook = MakeProcInstance(reinterpret_cast<FARPROC>(&BlockingHook), AppInstance);
    if (TWinSockDLL::WSASetBlockingHook(hook) == nullptr) Report("Unable to set blocking hook", false);
    return true;
}

bool CleanupSockets() {
    if (InWSAStartup) {
        LogLine("* Cannot clean up sockets, in WSAStartup");
        StopDuringStartup = true;
        Report("In Startup, stop as soon as possible", true);
        return false;
    }
    if (TBlockingSocketCall::InProgress()) {
        // Reached from the blocking hook: the library's call is still on the stack. End it; the
        // outermost TBlockingSocketCall finishes the clean-up once the call has returned.
        LogLine("* Cannot clean up sockets, in blocking socket call");
        LogFile.flush();
        StopDuringBlockingCall = true;
        TWinSockDLL::WSACancelBlockingCall();
        return false;
    }
    if (WinSockStarted) {
        TWinSockDLL::WSACancelBlockingCall();
        TWinSockDLL::WSAUnhookBlockingHook();
        if (CurrentSocket != INVALID_SOCKET) {
            TWinSockDLL::closesocket(CurrentSocket);
            CurrentSocket = INVALID_SOCKET;
        }
        LogLine("* Cleaning up Sockets");
        LogFile.flush();
        int result = TWinSockDLL::WSACleanup();
        if (result != 0)
            LogLine("  -- WSACleanup Failed (" + std::to_string(result) + ")");
        else
            LogLine("  -- WSACleanup ok");
        WinSockStarted = false;
        LogFile.flush();
    }
    LogFile.flush();
    if (WinSockLoaded) {
        WinSock.Unload();
        WinSockLoaded = false;
        LogLine("* Unloaded WinSock");
    }
    FreeReceiveBuffer();
    return true;
}

BOOL BlockingHook() {
    TQuitSignal guard;
    if (QuitRequested) {
        TWinSockDLL::WSACancelBlockingCall();
        return FALSE;
    }
    MSG msg;
    if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) return FALSE;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    // The main loop must still see a quit message taken here.
    if (msg.message == WM_QUIT) PostQuitMessage(static_cast<int>(msg.wParam));
    return TRUE;
}

TBlockingSocketCall::TBlockingSocketCall() {
    ++depth_;
}

TBlockingSocketCall::~TBlockingSocketCall() {
    if (--depth_ > 0 || !StopDuringBlockingCall) return;
    StopDuringBlockingCall = false;
    CleanupSockets();
}
