// A thread of dvrecv's own for work beside its message loop (files made ahead, blocks encoded ahead).
// It starts with every signal blocked, so that a signal is always taken by the main thread, whose
// handlers and self-pipe are made for it; the caller's own mask is left as it was.
#pragma once

#include <functional>
#include <thread>

std::thread StartHelperThread(std::function<void()> body);
