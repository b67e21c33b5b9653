// A thread of dvrecv's own for work beside its message loop (files made ahead, blocks encoded ahead,
// journal checkpoints). It starts with every signal blocked, so that a signal is always taken by the
// main thread, whose handlers and self-pipe are made for it; the caller's own mask is restored on
// every path, also when the thread cannot be made.
//
// Results: StartHelperThread gives a thread that is not joinable when none can be made (the process
// or user ran out of threads or memory); the caller then does the work itself. It never throws.
// THelperThreadsFail makes every start fail while it lives (for tests of that path). Nothing here
// pumps messages.
#pragma once

#include <functional>
#include <thread>

std::thread StartHelperThread(std::function<void()> body);

// While an object of this lives, StartHelperThread makes no thread (in any thread of the process).
class THelperThreadsFail {
  public:
    THelperThreadsFail();
    ~THelperThreadsFail();
    THelperThreadsFail(const THelperThreadsFail&) = delete;
    THelperThreadsFail& operator=(const THelperThreadsFail&) = delete;
};
