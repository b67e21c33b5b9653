#include "app/main_window.h"

#include <cctype>
#include <string>

#include "dde/dde_names.h"
#include "ddelink/client_link.h"
#include "message/strip_spaces.h"
#include "net/winsock_dll.h"
#include "state/quit_signal.h"
#include "state/status.h"

// The depth last written to the log by a refused close. A refusal needs a depth above 0, so the
// starting -1 matches none and the first one is logged.
std::int16_t LastReportedBusyDepth = -1;

namespace {

constexpr int kProgressListId = 100;
constexpr DWORD kProgressListStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;

struct OptionLetter {
    char letter;
    bool* flag;
    const char* report;
};

const OptionLetter kOptionLetters[] = {
    {'M', &MinimizeAtStart, "Minimizing on startup"},
    {'H', &HideAtStart, "Hiding main window on startup"},
    {'I', &IgnoreQuit, "Ignoring quit requests"},
};

void CreateProgressList(HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    ProgressList = CreateWindow("LISTBOX", "SMTP Progress", kProgressListStyle, 0, 0,
                                client.right - client.left, client.bottom - client.top, hwnd,
                                static_cast<HMENU>(kProgressListId), AppInstance, nullptr);
}

void AnnounceReady() {
    Report(std::string(kServerVersionLine) + " (16 Bit)", true);
    Report("DDE Started, waiting for connections", true);
    PostMessage(HWND_BROADCAST, RegisterWindowMessage(kReadyMessageName), 0, 0);
}

// A close waits until no blocking socket call and no guarded routine is on the stack: it sets the quit
// flag, cancels a blocking call and posts itself again until it can destroy the window.
void HandleClose() {
    // Set before the checks, so that PumpMessages stops fetching and nested routines can unwind
    // even when this close is refused.
    QuitRequested = true;
    if (TWinSockDLL::WSAIsBlocking()) {
        LogFile << "Cannot Close, in blocking socket call"
                << "\r\n";
        LogFile.flush();
        TWinSockDLL::WSACancelBlockingCall();
        PostMessage(MainWindow, WM_CLOSE, 0, 0);
        return;
    }
    if (BusyDepth <= 0) {
        DestroyWindow(MainWindow);
        return;
    }
    // The close comes round again on each dispatch, so a line is written only when the depth has
    // changed: depths 2, 2, 1 give two lines.
    if (BusyDepth != LastReportedBusyDepth) {
        LogFile << "Cannot Close, signal set (" << BusyDepth << ")"
                << "\r\n";
        LogFile.flush();
        LastReportedBusyDepth = BusyDepth;
    }
    PostMessage(MainWindow, WM_CLOSE, 0, 0);
}

}  // namespace

void ScanOptionLetters(const std::string& commandLine) {
    for (char c : StripSpaces(commandLine)) {
        // toupper is undefined for negative values other than EOF, which bytes above 127 become
        // where char is signed.
        char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const OptionLetter& option : kOptionLetters) {
            if (option.letter != upper) continue;
            *option.flag = true;
            Report(option.report, false);
        }
    }
    // Done after the scan so that the order of the letters does not matter: "/hide" sets H, then
    // its i sets I, and the window stays visible although hiding was reported.
    if (IgnoreQuit) HideAtStart = false;
}

DWORD MainWindowStyle() {
    if (HideAtStart) return WS_OVERLAPPEDWINDOW;
    if (MinimizeAtStart) return WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MINIMIZE;
    return WS_OVERLAPPEDWINDOW | WS_VISIBLE;
}

// The show state of the first ShowWindow: the one the task was started with, unless an option letter
// asks to start hidden or minimized; showing a hidden or minimized window normally would undo the
// option the log has just reported.
static int FirstShowState(int showCmd) {
    if (HideAtStart) return SW_HIDE;
    // Only a plain show is replaced; a start state such as maximized is kept.
    if (MinimizeAtStart && (showCmd == SW_SHOWNORMAL || showCmd == SW_SHOW)) return SW_SHOWMINIMIZED;
    return showCmd;
}

bool CreateMainWindow(HINSTANCE instance, int showCmd) {
    WNDCLASS wc{};
    wc.style = 0;
    wc.lpfnWndProc = MainWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = LoadIcon(instance, "mainIcon");
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kServerClassName;
    if (!RegisterClass(&wc)) return false;

    HWND hwnd = CreateWindow(kServerClassName, kServerCaption, MainWindowStyle(), CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
    ShowWindow(hwnd, FirstShowState(showCmd));
    return true;
}

LRESULT MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            // Runs inside CreateWindow, before that call returns, so the handle is stored here for
            // code that needs it at once.
            MainWindow = hwnd;
            CreateProgressList(hwnd);
            PostMessage(hwnd, WM_STARTUP_STEP, 0, 0);
            return 0;
        case WM_SIZE:
            SetWindowPos(ProgressList, 0, 0, 0, LOWORD(lParam), HIWORD(lParam), SWP_NOZORDER);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_CLOSE:
            HandleClose();
            return 0;
        case WM_QUIT:
            MessageBox(0, "WM_QUIT", "", MB_ICONINFORMATION);
            return 0;
        case WM_START_SERVICE:
            RunService();
            return 0;
        case WM_END_SERVICE:
            EndService();
            return 0;
        case WM_CONNECT_BACK:
            ConnectBack();
            return 0;
        case WM_STARTUP_STEP:
            // Posting once more puts the ready lines behind messages that are already queued.
            PostMessage(MainWindow, WM_ANNOUNCE_READY, 0, 0);
            return 0;
        case WM_ANNOUNCE_READY:
            AnnounceReady();
            return 0;
        default:
            return DefWindowProc(hwnd, message, wParam, lParam);
    }
}
