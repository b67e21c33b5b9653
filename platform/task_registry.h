// What the registry of the user's tasks (task_registry.cpp) offers the layers above it beside the
// operations of platform/user_internal.h: making this task present in the registry (task_presence.cpp
// does, with the delivery into the queue and the windows), the search of the other tasks' windows,
// and the hex form the registry's file names use. The registry calls nothing of the queue or the
// windows: what comes in goes through the delivery its installer gave.
//
// Nothing here pumps messages; the search reads the other tasks' files and removes the entries of
// dead tasks it meets.
#pragma once

#include <string>

#include "platform/win16.h"

namespace platform::detail {

// What a packet of another task asks of this one: a message posted to one of its top-level windows
// or broadcast to all of them, or a show state for one.
enum class TInboxKind { Post, Broadcast, Show };
struct TInboxRequest {
    TInboxKind kind;
    HWND hwnd;  // 0 for a broadcast
    UINT message;
    int showCommand;
    WPARAM wParam;
    LPARAM lParam;
};
// Carries out a request; false when the queue has no room for it: the registry then keeps it and
// stops reading its inbox until RetryInbox delivers it.
using InboxDelivery = bool (*)(const TInboxRequest& request);

// Makes this task's lock file and inbox (once), delivering what comes in through deliver; false when
// the registry cannot be used. The caller makes RetryInbox run at every message retrieval.
bool EnsurePresence(InboxDelivery deliver);
bool Present();
// Delivers a request that waited for room in the queue.
void RetryInbox();
// Rewrites this task's entry of top-level windows (nothing before the task is present).
void WriteWindowsEntry();
// A top-level window of a live other task with that class and caption (nullptr matches any), or 0.
HWND SearchOtherTasks(const char* className, const char* windowName);
// Two lower-case hex digits per byte.
std::string Hex(const std::string& text);

}  // namespace platform::detail
