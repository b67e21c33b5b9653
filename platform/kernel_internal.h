// Internal to the platform: the task's own instance handle, which RunWinMain hands to the entry point
// and GetModuleFileName resolves to the running program.
#pragma once

#include "platform/win16.h"

namespace platform::detail {

constexpr HINSTANCE kTaskInstance = 0x1000;

}  // namespace platform::detail
