// The entry point of the server task smtprv.exe: single-instance rule, the DDE trace (opened only
// past that rule, so a refused instance leaves the running one's trace alone), message queue, the log
// file, the DDE start, the option letters, the main window and the message loop, then the DDE end.
// Everything the server does after start-up happens inside the dispatch of that loop; the call
// returns only when the loop has ended. It owns the log file and the DDE instance for its whole run.
//
// Returns the task's exit code: 0 after a normal run and when another instance was found (its window is
// shown instead), -1 when no message queue of more than 8 messages could be had.
#pragma once

#include "platform/win16.h"

int SmtprvMain(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int showCmd);
