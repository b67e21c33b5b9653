// Internal to the platform: the USER state of the task (its windows, classes and posted-message
// queue) shared by the USER sources, and the seams between them and the registry of the user's tasks.
//
// Window records are owned by the table and looked up by handle on every use: a window procedure may
// destroy any window, so no caller keeps a record across a call into a procedure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/win16.h"

namespace platform::detail {

// ---- the task ------------------------------------------------------------------------------------
int TaskPid();
// Handles carry the task's process id in their upper half: (pid << 32) | serial.
HWND NewWindowHandle();
inline int HandlePid(HWND hwnd) {
    return static_cast<int>(hwnd >> 32);
}
bool IsLocalHandle(HWND hwnd);

// ---- classes -------------------------------------------------------------------------------------
struct WindowClass {
    std::string name;
    WNDCLASS wc;
    int lockFd;  // the user-wide ownership lock of the name (-1 for system classes)
};
const WindowClass* FindClass(const std::string& name);  // this task's classes, then system classes

// ---- windows -------------------------------------------------------------------------------------
struct ListBoxData {
    std::vector<std::string> items;
    std::size_t textBytes = 0;  // characters held by all items together
    int caret = 0;
};

struct Window {
    HWND hwnd = 0;
    std::string className;
    WNDPROC proc = nullptr;
    std::string text;
    DWORD style = 0;
    HWND parent = 0;
    HMENU id = 0;
    HINSTANCE instance = 0;
    RECT rect{};  // restored position and size, relative to the parent for a child
    std::uint64_t order = 0;
    std::vector<HWND> children;
    bool destroying = false;
    std::unique_ptr<ListBoxData> listBox;
};

Window* FindWindowRecord(HWND hwnd);
Window* InsertWindowRecord(std::unique_ptr<Window> window);
void EraseWindowRecord(HWND hwnd);
bool ClassHasWindows(const std::string& className);
std::vector<HWND> LocalTopLevelWindows();  // in creation order
HWND LocalMainWindow();                    // the first top-level window still alive, or 0
LRESULT ListBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The screen: a top-level window that shows its list boxes' lines (visible and not minimized).
bool ScreenShowsLines(HWND hwnd);
void ScreenShowCaption(HWND topLevel);  // when the main window turns into a visible icon
// Applies a show state to a window of this task and returns the previous visibility.
BOOL ShowLocalWindow(HWND hwnd, int showCommand);

// ---- the posted-message queue --------------------------------------------------------------------
bool QueueHasRoom(std::size_t count);
bool EnqueueMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Called at the start of every message retrieval, after the sources were serviced: deliveries that
// had to wait for room in the queue (messages from other tasks, signals).
using RetrievalHook = void (*)();
void AddRetrievalHook(RetrievalHook hook);
// Called when GetMessage is about to sleep.
void AddIdleHook(RetrievalHook hook);
// PeekMessage with PM_REMOVE and no filter that takes a posted message (or WM_QUIT) without looking
// at the sources: for a wait that looks at them itself right after.
bool TakePostedMessage(MSG* msg);

// ---- the user's other tasks (task_registry.cpp) ------------------------------------------------
// The user's private directory of window registrations, created 0700 and checked to be the user's
// own ($XDG_RUNTIME_DIR/dorvane-win, else /tmp/dorvane-win-<uid>). False when it cannot be used.
bool RegistryDirectory(std::string& dir);
struct RemoteWindow {
    HWND hwnd = 0;
    DWORD style = 0;
    std::string className;
    std::string text;
};
// Makes this task present in the registry (once), delivering what other tasks send into the queue
// and the windows (task_presence.cpp); false when the registry cannot be used.
bool JoinTaskRegistry();
// Rewrites this task's entry of top-level windows, joining the registry first; called whenever one
// is created, destroyed, shown or renamed.
void PublishWindows();
bool FindRemoteWindow(HWND hwnd, RemoteWindow& out);
// Searches other tasks; waits briefly for a task that owns the class but has no window yet.
HWND FindRemoteWindowByName(const char* className, const char* windowName);
bool PostRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool ShowRemoteWindow(HWND hwnd, int showCommand);
void BroadcastToOtherTasks(UINT message, WPARAM wParam, LPARAM lParam);
// The user-wide ownership of a class name: false when another live task holds it.
bool AcquireClassName(const std::string& name, int& lockFd);
void ReleaseClassName(int lockFd);

}  // namespace platform::detail
