// The re-entrancy guard of the server task and the nested message pump.
//
// The task has one thread; re-entrancy comes from nested message dispatch (status lines, socket waits,
// synchronous DDE transactions). Every routine that pumps messages, or is entered from a pump and may
// pump itself, holds a TQuitSignal for its whole run, so BusyDepth is above 0 exactly while such a
// routine is on the stack. The close handling keeps the main window alive until it is back at 0.
//
// QuitRequested is set by a close and by the end of a service. Once it is set PumpMessages does nothing,
// socket steps give up and the WinSock blocking hook cancels instead of waiting, so nested routines
// unwind quickly. It is cleared in one place only: when a server kept after its service starts a new
// one while no close is under way (ClearQuitForNewService of the client link), so that a kept server
// can receive mail again; a close is never forgotten.
//
// PumpMessages dispatches messages and so re-enters window procedures and the DDE callback.
#pragma once

#include <cstdint>

extern bool QuitRequested;
extern std::int16_t BusyDepth;

// Counts BusyDepth up for its lifetime (also while an exception unwinds). Holds no data.
class TQuitSignal {
  public:
    TQuitSignal();
    virtual ~TQuitSignal();
    TQuitSignal(const TQuitSignal&) = delete;
    TQuitSignal& operator=(const TQuitSignal&) = delete;
};

// Drains the task's message queue without waiting, unless QuitRequested is set. A quit message taken
// from the queue is posted again and ends the draining, so the main loop still sees it.
void PumpMessages();
