// The task's posted-message queue and message retrieval: PostMessage, PostQuitMessage, PeekMessage,
// GetMessage, TranslateMessage, DispatchMessage and SetMessageQueue, and the wait that winsock.dll
// uses for its blocking calls (platform/task_sources.h).
#include <poll.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/task_sources.h"
#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

constexpr std::size_t kDefaultQueueSize = 8;
constexpr int kLargestQueue = 120;

// State shared by all the calls below. Entries keep arrival order and never number more than
// limit; the quit flag takes no slot, so a full queue cannot lose it.
struct Queue {
    std::deque<MSG> posted;
    std::size_t limit = kDefaultQueueSize;
    bool quit = false;  // PostQuitMessage sets a flag; WM_QUIT comes once the queue holds no match
    int quitCode = 0;
};

Queue& TheQueue() {
    static Queue queue;
    return queue;
}

// Run by Service, after the task sources, on every PeekMessage and every round of GetMessage, even
// when a message is already waiting.
std::vector<RetrievalHook>& RetrievalHooks() {
    static std::vector<RetrievalHook> hooks;
    return hooks;
}

// Run only by GetMessage, once it has found nothing to return and is about to sleep.
std::vector<RetrievalHook>& IdleHooks() {
    static std::vector<RetrievalHook> hooks;
    return hooks;
}

// The largest queue SetMessageQueue grants: 120, or less when DORVANE_MESSAGE_QUEUE_MAX says so.
int LargestQueue() {
    const char* value = std::getenv("DORVANE_MESSAGE_QUEUE_MAX");
    if (value == nullptr || *value == '\0') return kLargestQueue;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // Text that is not wholly a number ("12x") or is out of range ("121", "-1") falls back to 120.
    // "0" is accepted, and SetMessageQueue then grants no size at all.
    if (*end != '\0' || n < 0 || n > kLargestQueue) return kLargestQueue;
    return static_cast<int>(n);
}

// Window 0 accepts every entry, including task messages without a window. A range of 0 to 0
// accepts every message; otherwise both ends are included.
bool Matches(const MSG& m, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (hwnd != 0 && m.hwnd != hwnd) return false;
    if (filterMin == 0 && filterMax == 0) return true;
    return m.message >= filterMin && m.message <= filterMax;
}

// The quit flag belongs to no window, so only the message range can hold it back.
bool AdmitsQuit(UINT filterMin, UINT filterMax) {
    return (filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax);
}

// Runs every hook registered when the call began; by index, since a hook may register another (which
// may move the list) and retrieval runs them on every call.
void RunHooks(const std::vector<RetrievalHook>& hooks) {
    const std::size_t count = hooks.size();
    for (std::size_t i = 0; i < count; ++i) hooks[i]();
}

// A timeout of 0 only polls, -1 sleeps. Source handlers and hooks may both post, so callers look
// at the queue after this, not before.
void Service(int timeoutMs) {
    ServiceTaskSources(timeoutMs);
    RunHooks(RetrievalHooks());
}

// A message taken from the queue ends the look carried at the sources: the retrieval after its
// dispatch polls them again, so a stream of posted messages cannot starve them.
bool Take(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove) {
    Queue& q = TheQueue();
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, hwnd, filterMin, filterMax)) continue;
        *msg = *it;
        if (remove) {
            q.posted.erase(it);
            ForgetTaskLook();
        }
        return true;
    }
    if (q.quit && AdmitsQuit(filterMin, filterMax)) {
        *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), POINT{0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

}  // namespace

// Whether count more entries fit: with a limit of 8 and 6 queued, 2 do and 3 do not.
bool QueueHasRoom(std::size_t count) {
    const Queue& q = TheQueue();
    return q.posted.size() + count <= q.limit;
}

// Does not check the handle; callers do that first. False means the queue is full and nothing was
// added.
bool EnqueueMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!QueueHasRoom(1)) return false;
    TheQueue().posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
    WakeTask();
    return true;
}

void AddRetrievalHook(RetrievalHook hook) {
    RetrievalHooks().push_back(hook);
}

void AddIdleHook(RetrievalHook hook) {
    IdleHooks().push_back(hook);
}

}  // namespace platform::detail

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace platform::detail;
    if (hwnd == HWND_BROADCAST) {
        const std::vector<HWND> windows = LocalTopLevelWindows();
        // Room for all the windows is checked first, so a broadcast reaches every local window or
        // none; when refused here it is not sent to other tasks either.
        if (!QueueHasRoom(windows.size())) return FALSE;
        for (HWND top : windows) EnqueueMessage(top, message, wParam, lParam);
        BroadcastToOtherTasks(message, wParam, lParam);
        return TRUE;
    }
    if (hwnd == 0) return EnqueueMessage(0, message, wParam, lParam) ? TRUE : FALSE;  // for the task
    if (IsLocalHandle(hwnd)) {
        if (FindWindowRecord(hwnd) == nullptr) return FALSE;
        return EnqueueMessage(hwnd, message, wParam, lParam) ? TRUE : FALSE;
    }
    // TRUE here means that the packet was sent, not that the other task has queued it.
    return PostRemoteMessage(hwnd, message, wParam, lParam) ? TRUE : FALSE;
}

// A second call before the quit is retrieved replaces the exit code; there is still just one
// WM_QUIT.
void PostQuitMessage(int exitCode) {
    auto& q = platform::detail::TheQueue();
    q.quit = true;
    q.quitCode = exitCode;
    platform::WakeTask();
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) return FALSE;
    platform::detail::Service(0);
    return platform::detail::Take(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE
                                                                                                   : FALSE;
}

namespace platform::detail {

bool TakePostedMessage(MSG* msg) {
    RunHooks(RetrievalHooks());
    return Take(msg, 0, 0, 0, true);
}

}  // namespace platform::detail

// Returns 1 for a message, 0 for WM_QUIT (from the flag or posted as an entry) and -1 for a null
// msg or an unknown window.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    using namespace platform::detail;
    if (msg == nullptr || (hwnd != 0 && FindWindowRecord(hwnd) == nullptr)) return -1;
    Service(0);
    for (;;) {
        if (Take(msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? 0 : 1;
        // An idle hook may itself post or quit, as QuitWithoutWindow does, so the queue is tried
        // once more before sleeping.
        RunHooks(IdleHooks());
        if (Take(msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? 0 : 1;
        Service(-1);  // sleeps in poll until a source is ready or a message was posted
    }
}

extern "C" __attribute__((visibility("default"))) int DorvaneWaitForSocketOrTask(int fd, int forWriting,
                                                                                 int timeoutMs) {
    const auto& q = platform::detail::TheQueue();
    const platform::TTaskWait w = platform::WaitForDescriptorOrTask(fd, forWriting ? POLLOUT : POLLIN,
                                                                    !q.posted.empty() || q.quit, timeoutMs);
    if (w.error < 0) return w.error;
    return (w.descriptorReady ? kTaskWaitDescriptor : 0) | (w.taskInput ? kTaskWaitInput : 0);
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;  // there is no keyboard, so there are no key messages to translate
}

// Calls the window procedure through SendMessage. Task messages and handles of other tasks yield 0
// without a call.
LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == 0 || !platform::detail::IsLocalHandle(msg->hwnd)) return 0;
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL SetMessageQueue(int size) {
    auto& q = platform::detail::TheQueue();
    // The maximum is read from the environment on each call. A refused size leaves the old limit
    // in force.
    if (size < 1 || size > platform::detail::LargestQueue()) return FALSE;
    if (q.posted.size() > static_cast<std::size_t>(size)) return FALSE;  // nothing queued is dropped
    q.limit = static_cast<std::size_t>(size);
    return TRUE;
}
