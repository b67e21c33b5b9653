// The registry of the user's tasks: which top-level windows each task has, and the inbox through
// which other tasks post to them.
//
// In the private directory each task has, named by its process id:
//   task-<pid>.lock  held locked (flock) by the task for its whole life; an unlocked one is dead
//   task-<pid>.sock  its inbox, a Unix datagram socket serviced as a task source
//   task-<pid>.wins  its top-level windows, one line each, rewritten whole (rename) on every change
// and one class-<name>.lock per registered class name, held by the task that owns the name (those are
// made and read by window_classes.cpp).
// Entries of tasks whose lock is free are removed when met; what a file says is never trusted
// beyond its syntax (every handle must name the task whose file it is in).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/task_registry.h"
#include "platform/task_sources.h"
#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

constexpr std::size_t kMaxWindowsFile = 64 * 1024;
constexpr std::size_t kMaxPublishedText = 1024;
constexpr int kPacketsPerService = 64;
// FindWindow waits this long for the window of a task that owns the class but has none yet.

constexpr std::uint32_t kPacketMagic = 0x44575031;  // "DWP1"

enum class PacketKind : std::uint32_t { Post = 1, Broadcast = 2, Show = 3 };

struct Packet {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint64_t hwnd;
    std::uint32_t message;
    std::int32_t showCommand;
    std::uint64_t wParam;
    std::int64_t lParam;
};

struct Registry {
    bool checked = false;
    std::string dir;  // empty: unusable
    int dirFd = -1;
    bool present = false;
    int ownerPid = 0;
    int lockFd = -1;
    int inboxFd = -1;
    int sendFd = -1;
    bool pendingFull = false;
    Packet pending{};
    InboxDelivery deliver = nullptr;  // installed by the first EnsurePresence

    ~Registry() {
        // Leave the directory as a dead task would have left it, cleaned. A child that forked from
        // the task and exits without exec must not remove its parent's entry.
        if (!present || ::getpid() != ownerPid) return;
        Unlink("wins");
        Unlink("sock");
        Unlink("lock");
    }
    std::string TaskFile(int pid, const char* kind) const {
        return dir + "/task-" + std::to_string(pid) + "." + kind;
    }
    void Unlink(const char* kind) const { ::unlink(TaskFile(ownerPid, kind).c_str()); }
};

Registry& Reg() {
    static Registry registry;
    return registry;
}

bool UsableDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unhex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A Unix socket address for a file of the directory; a long directory is reached through the
// descriptor the registry keeps open on it.
bool SocketAddress(const std::string& name, sockaddr_un& address) {
    const Registry& r = Reg();
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = r.dir + "/" + name;
    if (path.size() >= sizeof address.sun_path)
        path = "/proc/self/fd/" + std::to_string(r.dirFd) + "/" + name;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string SocketName(int pid) {
    return "task-" + std::to_string(pid) + ".sock";
}

// Hands a packet to the delivery its installer gave (the queue and the windows sit above the registry).
bool DeliverPacket(const Packet& p) {
    const PacketKind kind = static_cast<PacketKind>(p.kind);
    if (kind != PacketKind::Post && kind != PacketKind::Broadcast && kind != PacketKind::Show)
        return true;  // an unknown kind is dropped
    const TInboxKind asked = kind == PacketKind::Post        ? TInboxKind::Post
                             : kind == PacketKind::Broadcast ? TInboxKind::Broadcast
                                                             : TInboxKind::Show;
    return Reg().deliver(TInboxRequest{asked, static_cast<HWND>(p.hwnd), p.message, p.showCommand,
                                       static_cast<WPARAM>(p.wParam), static_cast<LPARAM>(p.lParam)});
}

// A packet that found the queue full waits here, and the inbox is not read meanwhile, so the
// senders see their sockets fill instead of messages being lost.
bool DeliverPending() {
    Registry& r = Reg();
    if (!r.pendingFull) return true;
    const Packet p = r.pending;
    r.pendingFull = false;
    if (DeliverPacket(p)) {
        SetTaskSourcePaused(r.inboxFd, false);
        return true;
    }
    r.pending = p;
    r.pendingFull = true;
    SetTaskSourcePaused(r.inboxFd, true);
    return false;
}

// Re-entrant: a delivery may run window procedures that pump messages and come back here.
void ReadInbox(int fd, void*) {
    for (int i = 0; i < kPacketsPerService; ++i) {
        if (!DeliverPending()) return;
        Packet p;
        const ssize_t n = ::recv(fd, &p, sizeof p, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n != static_cast<ssize_t>(sizeof p) || p.magic != kPacketMagic) continue;
        if (!DeliverPacket(p)) {
            Registry& r = Reg();
            r.pending = p;
            r.pendingFull = true;
            SetTaskSourcePaused(fd, true);
            return;
        }
    }
}

int LockTaskFile(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            return -1;
        }
        // The file may have been removed by a task that cleaned up after a dead one of this pid.
        struct stat locked, named;
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
            locked.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    return -1;
}

// Removes the entry of a task whose lock nobody holds. Returns whether the task is alive.
bool TaskAlive(int pid) {
    const Registry& r = Reg();
    const std::string lockPath = r.TaskFile(pid, "lock");
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return errno == EWOULDBLOCK;
    }
    struct stat locked, named;
    if (::fstat(fd, &locked) == 0 && ::stat(lockPath.c_str(), &named) == 0 && locked.st_ino == named.st_ino) {
        ::unlink(r.TaskFile(pid, "wins").c_str());
        ::unlink(r.TaskFile(pid, "sock").c_str());
        ::unlink(lockPath.c_str());
    }
    ::close(fd);
    return false;
}

std::vector<int> OtherTaskPids() {
    std::vector<int> pids;
    const Registry& r = Reg();
    DIR* d = ::opendir(r.dir.c_str());
    if (d == nullptr) return pids;
    while (dirent* e = ::readdir(d)) {
        int pid = 0;
        char rest[8] = {};
        if (std::sscanf(e->d_name, "task-%d.%7s", &pid, rest) == 2 && std::strcmp(rest, "lock") == 0 &&
            pid > 0 && pid != TaskPid())
            pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
}

std::vector<RemoteWindow> ReadTaskWindows(int pid) {
    std::vector<RemoteWindow> windows;
    const int fd = ::open(Reg().TaskFile(pid, "wins").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return windows;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < kMaxWindowsFile && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished line is not an entry
        char hexClass[600] = {}, hexText[2100] = {};
        unsigned long long hwnd = 0;
        unsigned long style = 0;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > 2700) continue;
        RemoteWindow w;
        if (std::sscanf(line.c_str(), "%llx %lx %599s %2099s", &hwnd, &style, hexClass, hexText) != 4)
            continue;
        if (HandlePid(hwnd) != pid || !Unhex(hexClass, w.className) || !Unhex(hexText, w.text)) continue;
        w.hwnd = hwnd;
        w.style = static_cast<DWORD>(style);
        windows.push_back(std::move(w));
    }
    return windows;
}

bool SendPacket(int pid, const Packet& p) {
    Registry& r = Reg();
    if (r.sendFd < 0) r.sendFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (r.sendFd < 0 || !SocketAddress(SocketName(pid), address)) return false;
    ssize_t n;
    do {
        n = ::sendto(r.sendFd, &p, sizeof p, MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT)) TaskAlive(pid);  // cleans up after a dead one
    return n == static_cast<ssize_t>(sizeof p);
}

Packet MakePacket(PacketKind kind, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, int showCommand) {
    return Packet{kPacketMagic,
                  static_cast<std::uint32_t>(kind),
                  hwnd,
                  message,
                  showCommand,
                  static_cast<std::uint64_t>(wParam),
                  static_cast<std::int64_t>(lParam)};
}

}  // namespace

std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void RetryInbox() {
    DeliverPending();
}

bool Present() {
    return Reg().present;
}

bool EnsurePresence(InboxDelivery deliver) {
    Registry& r = Reg();
    if (r.present) return true;
    r.deliver = deliver;
    std::string dir;
    if (!RegistryDirectory(dir)) return false;
    r.ownerPid = TaskPid();
    r.lockFd = LockTaskFile(r.TaskFile(r.ownerPid, "lock"));
    if (r.lockFd < 0) return false;
    r.inboxFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (r.inboxFd < 0 || !SocketAddress(SocketName(r.ownerPid), address)) return false;
    ::unlink(r.TaskFile(r.ownerPid, "sock").c_str());  // left by a dead task of the same pid
    if (::bind(r.inboxFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(r.inboxFd);
        r.inboxFd = -1;
        return false;
    }
    AddTaskSource(r.inboxFd, ReadInbox, nullptr);
    r.present = true;
    return true;
}

HWND SearchOtherTasks(const char* className, const char* windowName) {
    for (int pid : OtherTaskPids()) {
        if (!TaskAlive(pid)) continue;
        for (const RemoteWindow& w : ReadTaskWindows(pid)) {
            if ((className == nullptr || SameName(w.className, className)) &&
                (windowName == nullptr || SameName(w.text, windowName)))
                return w.hwnd;
        }
    }
    return 0;
}

bool RegistryDirectory(std::string& dir) {
    Registry& r = Reg();
    if (!r.checked) {
        r.checked = true;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string path = (runtime != nullptr && runtime[0] == '/')
                               ? std::string(runtime) + "/dorvane-win"
                               : "/tmp/dorvane-win-" + std::to_string(::geteuid());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) path.clear();
        if (!path.empty() && UsableDirectory(path)) {
            r.dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (r.dirFd >= 0) r.dir = path;
        }
    }
    dir = r.dir;
    return !r.dir.empty();
}

void WriteWindowsEntry() {
    if (!Reg().present) return;
    const Registry& r = Reg();
    std::string text;
    for (HWND hwnd : LocalTopLevelWindows()) {
        const Window* w = FindWindowRecord(hwnd);
        const std::string caption = w->text.substr(0, kMaxPublishedText);
        char head[64];
        std::snprintf(head, sizeof head, "%llx %lx ", static_cast<unsigned long long>(hwnd),
                      static_cast<unsigned long>(w->style));
        text += head;
        text += w->className.empty() ? "-" : Hex(w->className);
        text += ' ';
        text += caption.empty() ? "-" : Hex(caption);
        text += '\n';
    }
    const std::string path = r.TaskFile(r.ownerPid, "wins");
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

bool FindRemoteWindow(HWND hwnd, RemoteWindow& out) {
    std::string dir;
    const int pid = HandlePid(hwnd);
    if (pid <= 0 || pid == TaskPid() || !RegistryDirectory(dir) || !TaskAlive(pid)) return false;
    for (const RemoteWindow& w : ReadTaskWindows(pid)) {
        if (w.hwnd == hwnd) {
            out = w;
            return true;
        }
    }
    return false;
}

bool PostRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    RemoteWindow w;
    if (!FindRemoteWindow(hwnd, w)) return false;
    return SendPacket(HandlePid(hwnd), MakePacket(PacketKind::Post, hwnd, message, wParam, lParam, 0));
}

bool ShowRemoteWindow(HWND hwnd, int showCommand) {
    RemoteWindow w;
    if (!FindRemoteWindow(hwnd, w)) return false;
    const bool wasVisible = (w.style & WS_VISIBLE) != 0;
    SendPacket(HandlePid(hwnd), MakePacket(PacketKind::Show, hwnd, 0, 0, 0, showCommand));
    return wasVisible;
}

void BroadcastToOtherTasks(UINT message, WPARAM wParam, LPARAM lParam) {
    std::string dir;
    if (!RegistryDirectory(dir)) return;
    for (int pid : OtherTaskPids())
        if (TaskAlive(pid)) SendPacket(pid, MakePacket(PacketKind::Broadcast, 0, message, wParam, lParam, 0));
}

}  // namespace platform::detail
