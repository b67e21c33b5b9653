// The main window of the server task: its class, the progress list, the private messages through which
// the DDE callback starts and ends services, and the close handling that keeps the window alive while a
// nested message pump is on the stack.
//
// MainWndProc runs inside message dispatch; the service messages it handles pump messages and so
// re-enter it. The task-wide state it sets (flags, handles, the log file) is declared in
// state/task_state.h, which this header includes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win16.h"
#include "state/task_state.h"

extern std::int16_t LastReportedBusyDepth;

LRESULT MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Reads the option letters M, H and I of a non-empty command line (anywhere, any case), reports each
// one found as a status line and lets I cancel H.
void ScanOptionLetters(const std::string& commandLine);
// The window style that the option flags ask for.
DWORD MainWindowStyle();
// Registers the class and creates the main window, shown with showCmd. False when the class cannot be
// registered.
bool CreateMainWindow(HINSTANCE instance, int showCmd);
