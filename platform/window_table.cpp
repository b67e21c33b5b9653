// The task's identity, its table of window classes and its window records. Registering a class, with
// its user-wide ownership, is in window_classes.cpp.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "platform/user_internal.h"
#include "platform/win16.h"
#include "platform/window_table.h"

namespace platform::detail {
namespace {

// Each row pairs a built-in class name with its window procedure. FindClass turns the rows into
// WindowClass entries the first time a name is not among the task's own classes.
struct SystemClass {
    const char* name;
    WNDPROC proc;
};

const SystemClass kSystemClasses[] = {
    {"LISTBOX", ListBoxProc},
};

// A std::map never moves its entries, so the pointers FindClass and FindOwnClass hand out last
// until EraseClass removes that entry.
std::map<std::string, WindowClass>& Classes() {  // keyed by the lower-case name
    static std::map<std::string, WindowClass> classes;
    return classes;
}

std::map<HWND, std::unique_ptr<Window>>& Windows() {
    static std::map<HWND, std::unique_ptr<Window>> windows;
    return windows;
}

}  // namespace

int TaskPid() {
    static const int pid = static_cast<int>(::getpid());
    return pid;
}

HWND NewWindowHandle() {
    // The serial starts at a random point, so that a handle of a task that died is unlikely to name a
    // window of a later task that got the same process id.
    static std::uint32_t serial = [] {
        std::random_device device;
        return static_cast<std::uint32_t>(device());
    }();
    // The low half of a handle is never 0 or 0xFFFF. After 0xFFFFFFFF the unsigned serial wraps to
    // 0 and the loop steps on to 1.
    do {
        ++serial;
    } while (serial == 0 || serial == 0xFFFF);
    // The process id fills the upper 32 bits: pid 5 with serial 7 gives 0x0000000500000007. The
    // cast to HWND comes before the shift so that the id is widened first.
    return (static_cast<HWND>(static_cast<std::uint32_t>(TaskPid())) << 32) | serial;
}

// Only the process id is compared, so the handle of a window already destroyed still counts as
// local.
bool IsLocalHandle(HWND hwnd) {
    return hwnd != 0 && HandlePid(hwnd) == TaskPid();
}

const WindowClass* FindClass(const std::string& name) {
    const std::string key = LowerName(name);
    if (auto it = Classes().find(key); it != Classes().end()) return &it->second;
    static std::map<std::string, WindowClass> systemClasses = [] {
        std::map<std::string, WindowClass> table;
        for (const SystemClass& s : kSystemClasses) {
            WNDCLASS wc{};
            wc.lpfnWndProc = s.proc;
            wc.lpszClassName = s.name;
            table.emplace(LowerName(s.name), WindowClass{s.name, wc, -1});
        }
        return table;
    }();
    if (auto it = systemClasses.find(key); it != systemClasses.end()) return &it->second;
    return nullptr;
}

WindowClass* FindOwnClass(const std::string& name) {
    auto it = Classes().find(LowerName(name));
    return it == Classes().end() ? nullptr : &it->second;
}

void InsertClass(WindowClass entry) {
    // The key is built before the entry is moved from. If the key exists already, emplace keeps
    // the old entry.
    std::string key = LowerName(entry.name);
    Classes().emplace(std::move(key), std::move(entry));
}

void EraseClass(const std::string& name) {
    Classes().erase(LowerName(name));
}

Window* FindWindowRecord(HWND hwnd) {
    auto it = Windows().find(hwnd);
    return it == Windows().end() ? nullptr : it->second.get();
}

Window* InsertWindowRecord(std::unique_ptr<Window> window) {
    // The plain pointer is taken before the move empties window; it is valid until
    // EraseWindowRecord frees the record.
    Window* raw = window.get();
    Windows().emplace(raw->hwnd, std::move(window));
    return raw;
}

void EraseWindowRecord(HWND hwnd) {
    Windows().erase(hwnd);
}

bool ClassHasWindows(const std::string& name) {
    for (const auto& [hwnd, window] : Windows())
        if (SameName(window->className, name)) return true;
    return false;
}

// The map is ordered by handle, so the windows are sorted by their creation number instead. The
// result is a copy, which callers can walk while message handlers destroy windows.
std::vector<HWND> LocalTopLevelWindows() {
    std::vector<std::pair<std::uint64_t, HWND>> ordered;
    for (const auto& [hwnd, window] : Windows())
        if (!(window->style & WS_CHILD) && !window->destroying) ordered.emplace_back(window->order, hwnd);
    std::sort(ordered.begin(), ordered.end());
    std::vector<HWND> out;
    for (const auto& entry : ordered) out.push_back(entry.second);
    return out;
}

HWND LocalMainWindow() {
    const std::vector<HWND> windows = LocalTopLevelWindows();
    return windows.empty() ? 0 : windows.front();
}

}  // namespace platform::detail
