// The WinSock 1.1 blocking model: a blocking call waits for its socket in short steps and calls the
// thread's blocking hook between them, so that the caller's messages keep flowing while it waits.
// The hook is called, then the socket is checked, then the hook is called again; a hook that did
// some work (returned non-zero) is called again as soon as the socket has been checked, an idle one
// after a step of kStepMs. Before its first sleeping step a call spins (on a machine with more than
// one processor): a peer on the same machine usually answers within a few tens of microseconds, and
// the wake-up of a sleeping task would cost as much again on every round trip. The spin is paced
// (platform/paced_spin.h) by what the thread's earlier calls of the same kind (TCallKind) learnt:
// it waits in the processor for most of the time their sockets took to become ready, then looks at
// the socket, and after that looks only now and then, for up to twice that time (at least kSpin, at
// most kLongestSpin). A spin that sees nothing, or loses its processor to a busy machine, makes the
// thread's next calls of that kind sleep at once for a while (2, 4, ... 64 calls). The hook is not
// called during the spin.
// WSACancelBlockingCall (Cancel) ends the wait at the next check. A wait given a TIdleLimit also ends once
// the limit has passed without progress.
//
// In a program on our platform (which offers DorvaneWaitForSocketOrTask, platform/task_sources.h) a
// step is one wait for the socket and the task's input together, and the spin looks at both (task input
// ends it, but teaches nothing of the socket's time): the hook
// is called when messages or DDE traffic arrive, when a step passes without anything, and at once
// again after a call that did some work, with the socket checked before every further call; a socket
// ready without task input ends the wait with no hook call at all. Elsewhere the hook is called first
// and the socket alone is polled between its calls.
//
// State is per thread: the hook, whether a blocking call is in progress and whether it was
// cancelled, and the paces learnt. One blocking call at a time per thread: the caller refuses a second one
// while InProgress() (the hook runs inside the first). The hook is the caller's code: Wait pumps messages
// through it, and anything may happen inside it except a further blocking call of this thread.
#pragma once

#include <chrono>

#include "winsock/bsd_socket.h"

namespace wsock {

using BlockingHook = int (*)();

// What a blocking call waits for; each kind learns its own pace, as a peer answers a command
// (receive) far later than a socket buffer drains (send).
enum class TCallKind { kAccept, kConnect, kReceive, kSend };
inline constexpr int kCallKinds = 4;

// How long a blocking call may go on without progress, counted from its construction or the last
// Progress(). A limit of 0 ms never passes.
class TIdleLimit {
  public:
    explicit TIdleLimit(long long limitMs);
    // The call made progress (bytes moved): the period starts again.
    void Progress();
    bool Passed() const;
    // The time left, in milliseconds, but no more than stepMs (all of stepMs without a limit).
    int StepMs(int stepMs) const;

  private:
    using Clock = std::chrono::steady_clock;
    long long limitMs_;
    Clock::time_point deadline_;
};

class TBlockingCall {
  public:
    static constexpr int kStepMs = 20;
    static constexpr std::chrono::microseconds kSpin{200};
    static constexpr std::chrono::microseconds kLongestSpin{1000};

    // The default hook: does nothing and reports that it did nothing.
    static int DefaultHook();
    // Installs a hook for this thread and returns the previous one (DefaultHook when none was set).
    static BlockingHook SetHook(BlockingHook hook);
    static void ResetHook();
    static bool InProgress();
    // Marks the blocking call of this thread as cancelled; false when none is in progress.
    static bool Cancel();

    // Marks a blocking call of this thread, of kind, as in progress until destroyed. The caller checks
    // InProgress() first.
    explicit TBlockingCall(TCallKind kind);
    ~TBlockingCall();
    TBlockingCall(const TBlockingCall&) = delete;
    TBlockingCall& operator=(const TBlockingCall&) = delete;

    // 1 when fd is ready, 0 when the call was cancelled, -ETIMEDOUT when limit (if any) has passed,
    // -errno when the wait itself failed.
    int Wait(int fd, bsd::Wait wait, const TIdleLimit* limit = nullptr);

  private:
    TCallKind kind_;
};

}  // namespace wsock
