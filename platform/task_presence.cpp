// Joining the registry of the user's tasks: the task's presence with the delivery of what other
// tasks send, into the posted-message queue and the windows, and the retry of a delivery that waited
// for room in the queue. The registry (task_registry.cpp) sits below the queue and the windows and
// calls neither; this is where the two meet.
#include <vector>

#include "platform/task_registry.h"
#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

bool IsOwnTopLevel(HWND hwnd) {
    const Window* w = FindWindowRecord(hwnd);
    return w != nullptr && !(w->style & WS_CHILD);
}

// A post to a window that is gone or a child is dropped; a broadcast needs room for every window.
bool DeliverRequest(const TInboxRequest& request) {
    switch (request.kind) {
        case TInboxKind::Post:
            if (!IsOwnTopLevel(request.hwnd)) return true;
            return EnqueueMessage(request.hwnd, request.message, request.wParam, request.lParam);
        case TInboxKind::Broadcast: {
            const std::vector<HWND> windows = LocalTopLevelWindows();
            if (!QueueHasRoom(windows.size())) return false;
            for (HWND hwnd : windows) EnqueueMessage(hwnd, request.message, request.wParam, request.lParam);
            return true;
        }
        case TInboxKind::Show:
            if (IsOwnTopLevel(request.hwnd)) ShowLocalWindow(request.hwnd, request.showCommand);
            return true;
    }
    return true;
}

}  // namespace

bool JoinTaskRegistry() {
    if (Present()) return true;
    if (!EnsurePresence(DeliverRequest)) return false;
    AddRetrievalHook(RetryInbox);
    return true;
}

void PublishWindows() {
    if (JoinTaskRegistry()) WriteWindowsEntry();
}

}  // namespace platform::detail
