// What the registry of the user's tasks (task_registry.cpp) offers the registration of window classes
// beside the operations of platform/user_internal.h: making this task present in the registry, the
// search of the other tasks' windows, and the hex form the registry's file names use.
//
// Nothing here pumps messages; the search reads the other tasks' files and removes the entries of
// dead tasks it meets.
#pragma once

#include <string>

#include "platform/win16.h"

namespace platform::detail {

// Makes this task's lock file and inbox (once); false when the registry cannot be used.
bool EnsurePresence();
// A top-level window of a live other task with that class and caption (nullptr matches any), or 0.
HWND SearchOtherTasks(const char* className, const char* windowName);
// Two lower-case hex digits per byte.
std::string Hex(const std::string& text);

}  // namespace platform::detail
