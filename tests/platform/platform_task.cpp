// A small task on the platform for the process tests. It reports what happens to it on standard
// output, one line per event.
//
//   platform_task first CLASS       the single-instance start: shows the running owner of CLASS and
//                                   ends ("second", "shown"), or registers CLASS, creates a hidden
//                                   window ("first <hwnd>") and runs until its window is closed
//   platform_task broadcast NAME N  posts the registered message NAME with wParam N to every
//                                   top-level window ("sent <number>")
//   platform_task post CLASS NAME N posts NAME with wParam N to the window of CLASS ("posted <number>")
//   platform_task idle              runs a message loop without any window
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win16.h"

namespace {

constexpr const char* kPingName = "PlatformTaskPing";
UINT g_ping = 0;

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Hex(HWND hwnd) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hwnd));
    return text;
}

LRESULT TaskProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != 0 && message == g_ping) {
        Say("ping " + std::to_string(message) + " " + std::to_string(wParam));
        return 0;
    }
    switch (message) {
        case WM_SHOWWINDOW:
            Say("showwindow " + std::to_string(wParam));
            return 0;
        case WM_CLOSE:
            Say("close");
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

int RunLoop() {
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    Say("quit");
    return static_cast<int>(msg.wParam);
}

int First(HINSTANCE instance, const char* className, int showCmd) {
    if (HWND running = FindWindow(className, nullptr)) {
        Say("second");
        ShowWindow(running, SW_SHOWNORMAL);
        Say("shown");
        return 0;
    }
    WNDCLASS wc{};
    wc.lpfnWndProc = TaskProc;
    wc.hInstance = instance;
    wc.lpszClassName = className;
    if (!RegisterClass(&wc)) {
        Say("refused");
        return 3;
    }
    g_ping = RegisterWindowMessage(kPingName);
    const HWND hwnd = CreateWindow(className, "Platform Task", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
    Say("first " + Hex(hwnd));
    (void)showCmd;
    return RunLoop();
}

int TaskMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int showCmd) {
    if (cmdLine == nullptr) return 2;
    char mode[32] = {}, a[256] = {}, b[256] = {};
    unsigned long n = 0;
    const int fields = std::sscanf(cmdLine, "%31s %255s %255s %lu", mode, a, b, &n);
    const std::string m = mode;
    if (m == "first" && fields >= 2) return First(instance, a, showCmd);
    if (m == "broadcast" && fields >= 3) {
        const UINT number = RegisterWindowMessage(a);
        const BOOL ok = PostMessage(HWND_BROADCAST, number, std::strtoul(b, nullptr, 10), 0);
        Say("sent " + std::to_string(ok ? number : 0));
        return ok ? 0 : 1;
    }
    if (m == "post" && fields >= 4) {
        const UINT number = RegisterWindowMessage(b);
        const HWND target = FindWindow(a, nullptr);
        const BOOL ok = target != 0 && PostMessage(target, number, n, 0);
        Say("posted " + std::to_string(ok ? number : 0));
        return ok ? 0 : 1;
    }
    if (m == "idle") {
        Say("idle");
        return RunLoop();
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return RunWinMain(TaskMain, argc, argv);
}
