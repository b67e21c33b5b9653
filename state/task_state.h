// The task-wide state of the server: the fixed texts of the shell, the private window messages through
// which the DDE callback starts and ends services, the option flags of the command line, the instance
// and window handles, and the log file "smtprv.log". Every layer of the server reads these; only the
// shell sets them (the entry point, the command line scan and the creation of the main window).
//
// LogFile belongs to the shell (opened by the entry point, closed at exit); other parts write their
// direct log lines to it with explicit CR LF and flush it. Nothing here pumps messages.
#pragma once

#include <fstream>

#include "platform/win16.h"

// Fixed texts of the shell.
inline constexpr const char* kServerCaption = "Dorvane SMTP Receive Server 1.1.1.2";
inline constexpr const char* kServerVersionLine = "Dorvane SMTP Receive Server vs 1.1.1.2";
inline constexpr const char* kQueueFailureCaption = "Dorvane SMTP Receive Server 1.1.1.2 SetMessageQueue";
inline constexpr const char* kLogFileName = "smtprv.log";

// Private window messages, all posted with wParam 0 and lParam 0.
constexpr UINT WM_START_SERVICE = WM_USER + 100;   // RunService
constexpr UINT WM_END_SERVICE = WM_USER + 101;     // EndService
constexpr UINT WM_STARTUP_STEP = WM_USER + 103;    // posts WM_ANNOUNCE_READY
constexpr UINT WM_ANNOUNCE_READY = WM_USER + 104;  // ready lines and broadcast
constexpr UINT WM_CONNECT_BACK = WM_USER + 105;    // connect back to the client

// Option letters of the command line.
extern bool MinimizeAtStart;  // M
extern bool HideAtStart;      // H (cancelled by I)
extern bool IgnoreQuit;       // I: the end of a service does not close the server

extern HINSTANCE AppInstance;
extern HWND MainWindow;    // 0 until WM_CREATE of the main window
extern HWND ProgressList;  // 0 until the main window has been created
extern std::ofstream LogFile;
