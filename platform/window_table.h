// The task's own table of window classes, beside the lookups of platform/user_internal.h: what the
// registration of a class (window_classes.cpp) changes in it. Names compare without regard to ASCII
// letter case. Nothing here pumps messages or touches other tasks.
#pragma once

#include <string>

#include "platform/user_internal.h"

namespace platform::detail {

// A class this task registered (never a system class), or nullptr.
WindowClass* FindOwnClass(const std::string& name);
// Enters a class under its name; the caller has checked that the name is free.
void InsertClass(WindowClass entry);
// Removes the task's class of that name, if there is one.
void EraseClass(const std::string& name);

}  // namespace platform::detail
