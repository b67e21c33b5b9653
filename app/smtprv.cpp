#include "app/smtprv.h"

#include <string>

#include "app/main_window.h"
#include "dde/dde_names.h"
#include "dde/log_dde.h"
#include "ddelink/client_link.h"
#include "platform/files.h"
#include "state/quit_signal.h"

namespace {

// The largest queue first; fewer than 9 messages is not enough for the service messages and the
// close handling that re-posts itself.
constexpr int kLargestQueue = 120;
constexpr int kSmallestQueueRefused = 8;

int SecureMessageQueue() {
    int size = kLargestQueue;
    while (size >= 1 && !SetMessageQueue(size)) --size;
    // 0 when even a queue of one message was refused; the caller turns away that and everything up
    // to 8.
    return size;
}

void OpenLogFile() {
    std::string path;
    // A name that cannot be converted is used as it stands.
    if (!platform::DosToPosixPath(kLogFileName, path)) path = kLogFileName;
    LogFile.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    LogFile << kServerVersionLine << "\n";
    LogFile.flush();
}

void LogCommandLine(const char* cmdLine) {
    std::string text = cmdLine ? cmdLine : "";
    if (text.empty()) {
        LogFile << "No Command Line\r\n";
        LogFile.flush();
        return;
    }
    LogFile << "Command Line = :" << text << ":"
            << "\r\n";
    LogFile.flush();
    ScanOptionLetters(text);
}

int RunMessageLoop() {
    MSG msg{};
    for (;;) {
        BOOL got = GetMessage(&msg, 0, 0, 0);
        if (got == 0) {
            // A quit met while a guarded routine is running is posted again with its exit code, so
            // it takes effect only at depth 0.
            if (BusyDepth <= 0) break;
            PostQuitMessage(static_cast<int>(msg.wParam));
            continue;
        }
        if (got < 0) break;
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    return static_cast<int>(msg.wParam);
}

}  // namespace

int SmtprvMain(HINSTANCE instance, HINSTANCE /*prevInstance*/, LPSTR cmdLine, int showCmd) {
    // The null title matches any caption, so the class name alone identifies a running server.
    if (HWND running = FindWindow(kServerClassName, nullptr)) {
        ShowWindow(running, SW_SHOWNORMAL);
        return 0;
    }
    // Only an instance that runs opens the trace; the one that found a window must leave the running
    // instance's file alone.
    DdeLog.Open();
    if (SecureMessageQueue() <= kSmallestQueueRefused) {
        MessageBox(0, "Message Queue Failure", kQueueFailureCaption, MB_TASKMODAL | MB_ICONHAND);
        return -1;
    }
    OpenLogFile();
    AppInstance = instance;

    if (!StartDde(ServerDdeCallback, kServiceName, kSinkName, kTopicName)) {
        LogFile << "* DDE Start Failed\r\n";
        LogFile.close();
        return 0;
    }
    LogFile << "* DDE Started OK\r\n";
    LogFile.flush();

    LogCommandLine(cmdLine);
    if (!CreateMainWindow(instance, showCmd)) {
        LogFile << "Register Main Window Failure"
                << "\n";
        LogFile.flush();
        LogFile.close();
        return 0;
    }

    int exitCode = RunMessageLoop();
    EndDde();
    LogFile.close();
    return exitCode;
}
