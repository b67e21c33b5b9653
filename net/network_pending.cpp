// The network start as it stands until the WinSock loader and the SMTP session are in place: a service
// start logs that the sockets are being started and fails the way a failed start does, so the service
// ends right after the configuration requests.
#include "app/main_window.h"
#include "net/winsock_dll.h"
#include "smtp/smtp_session.h"

namespace {

constexpr int WSANOTINITIALISED = 10093;

BOOL NotBlocking() {
    return FALSE;
}
int NotInitialised() {
    return WSANOTINITIALISED;
}

}  // namespace

std::string WinSockDir;
std::string WinSockWorkDir;

TWinSockDLL::PFN_WSAIsBlocking TWinSockDLL::WSAIsBlocking = NotBlocking;
TWinSockDLL::PFN_WSACancelBlockingCall TWinSockDLL::WSACancelBlockingCall = NotInitialised;
TWinSockDLL WinSock;

bool InitSockets() {
    LogFile << "* Initing Sockets\r\n";
    LogFile.flush();
    return false;
}

bool CleanupSockets() {
    LogFile.flush();
    return true;
}

// Not reached while InitSockets fails.
bool RunSmtpSession() {
    return false;
}
