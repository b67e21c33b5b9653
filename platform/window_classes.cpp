// The registration of window classes and the user-wide ownership of their names. A task that
// registers a class holds class-<name>.lock in the registry directory locked (flock) until it
// unregisters the class or ends, so a second task of the user cannot register the same name; a task
// that looks for a window of a class whose owner has no window yet waits a moment for it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/task_registry.h"
#include "platform/user_internal.h"
#include "platform/win16.h"
#include "platform/window_table.h"

namespace platform::detail {
namespace {

// Windows atoms hold at most 255 characters; class names are atoms.
constexpr std::size_t kMaxClassName = 255;
constexpr ATOM kFirstClassAtom = 0xC000;
// How long a search waits for the owner of a class to create its window.
constexpr int kOwnerWindowWaitMs = 2000;
constexpr int kOwnerWindowPollMs = 10;

ATOM g_nextClassAtom = kFirstClassAtom;

std::string ClassLockPath(const std::string& name) {
    const std::string lower = LowerName(name);
    std::string key;
    if (lower.size() <= 100) {
        key = Hex(lower);
    } else {  // too long for a file name: its FNV-1a hash stands for it
        std::uint64_t hash = 1469598103934665603ULL;
        for (unsigned char c : lower) hash = (hash ^ c) * 1099511628211ULL;
        char text[20];
        std::snprintf(text, sizeof text, "h%016llx", static_cast<unsigned long long>(hash));
        key = text;
    }
    std::string dir;
    RegistryDirectory(dir);
    return dir + "/class-" + key + ".lock";
}

bool ClassOwnedElsewhere(const char* className) {
    if (className == nullptr || FindClass(className) != nullptr) return false;
    const int fd = ::open(ClassLockPath(className).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

bool AcquireClassName(const std::string& name, int& lockFd) {
    if (!JoinTaskRegistry()) return false;
    const int fd = ::open(ClassLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd = fd;
    return true;
}

void ReleaseClassName(int lockFd) {
    if (lockFd >= 0) ::close(lockFd);
}

HWND FindRemoteWindowByName(const char* className, const char* windowName) {
    std::string dir;
    if (!RegistryDirectory(dir)) return 0;
    for (int waited = 0;; waited += kOwnerWindowPollMs) {
        if (HWND found = SearchOtherTasks(className, windowName)) return found;
        // The owner of the class may be between RegisterClass and CreateWindow: give it a moment.
        if (waited >= kOwnerWindowWaitMs || !ClassOwnedElsewhere(className)) return 0;
        ::poll(nullptr, 0, kOwnerWindowPollMs);
    }
}

}  // namespace platform::detail

ATOM RegisterClass(const WNDCLASS* wc) {
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) return 0;
    const std::string name = wc->lpszClassName;
    if (name.empty() || name.size() > platform::detail::kMaxClassName) return 0;
    if (platform::detail::FindClass(name) != nullptr) return 0;  // registered already, or a system class
    int lockFd = -1;
    if (!platform::detail::AcquireClassName(name, lockFd)) return 0;  // another task of the user owns it
    platform::detail::WindowClass entry{name, *wc, lockFd};
    entry.wc.lpszClassName = nullptr;  // the caller's text need not outlive the call
    entry.wc.lpszMenuName = nullptr;
    platform::detail::InsertClass(std::move(entry));
    return platform::detail::g_nextClassAtom++;
}

BOOL UnregisterClass(LPCSTR className, HINSTANCE) {
    if (className == nullptr) return FALSE;
    platform::detail::WindowClass* own = platform::detail::FindOwnClass(className);
    if (own == nullptr || platform::detail::ClassHasWindows(className)) return FALSE;
    platform::detail::ReleaseClassName(own->lockFd);
    platform::detail::EraseClass(className);
    return TRUE;
}
