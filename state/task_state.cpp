/*
 * Defines the task-wide flags, handles and log stream, initially false, zero and unopened.
 */
#include "state/task_state.h"

bool MinimizeAtStart = false;
bool HideAtStart = false;
bool IgnoreQuit = false;
HINSTANCE AppInstance = 0;
HWND MainWindow = 0;
HWND ProgressList = 0;
std::ofstream LogFile;
