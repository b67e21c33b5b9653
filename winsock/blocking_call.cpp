#include "winsock/blocking_call.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/paced_spin.h"
#include "platform/task_sources.h"

namespace wsock {
namespace {

struct ThreadState {
    BlockingHook hook = &TBlockingCall::DefaultHook;
    bool inProgress = false;
    bool cancelled = false;
    platform::TAnswerPace paces[kCallKinds];  // per TCallKind: how its sockets became ready
};

thread_local ThreadState state;

}  // namespace

TIdleLimit::TIdleLimit(long long limitMs) : limitMs_(std::max(limitMs, 0LL)) {
    Progress();
}

void TIdleLimit::Progress() {
    deadline_ = Clock::now() + std::chrono::milliseconds(limitMs_);
}

bool TIdleLimit::Passed() const {
    return limitMs_ > 0 && Clock::now() >= deadline_;
}

int TIdleLimit::StepMs(int stepMs) const {
    if (limitMs_ == 0) return stepMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, stepMs));
}

int TBlockingCall::DefaultHook() {
    return 0;
}

BlockingHook TBlockingCall::SetHook(BlockingHook hook) {
    BlockingHook previous = state.hook;
    state.hook = hook;
    return previous;
}

void TBlockingCall::ResetHook() {
    state.hook = &DefaultHook;
}

bool TBlockingCall::InProgress() {
    return state.inProgress;
}

bool TBlockingCall::Cancel() {
    if (!state.inProgress) return false;
    state.cancelled = true;
    return true;
}

TBlockingCall::TBlockingCall(TCallKind kind) : kind_(kind) {
    state.inProgress = true;
    state.cancelled = false;
}

TBlockingCall::~TBlockingCall() {
    state.inProgress = false;
    state.cancelled = false;
}

namespace {

bool SpinIsWorthwhile() {
    static const bool worthwhile = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return worthwhile;
}

using Clock = std::chrono::steady_clock;
using platform::TLookResult;

constexpr platform::TSpinWindow kSpinWindow{TBlockingCall::kSpin, TBlockingCall::kLongestSpin};

// One blocking wait's use of the pace of its kind: the spin before the first sleeping step, and
// what the wait learns when its socket is found ready after the spin.
class TWaitPace {
  public:
    explicit TWaitPace(platform::TAnswerPace& learnt) : learnt_(learnt), start_(Clock::now()) {}

    // The paced spin with look (which returns a TLookResult): what its last look saw, kNothing without
    // a look (one processor, or the pace sits this wait out).
    template <typename Look>
    TLookResult Spin(Look look) {
        if (!SpinIsWorthwhile()) return TLookResult::kNothing;
        const TLookResult seen = platform::PacedSpin(learnt_, start_, kSpinWindow, look);
        seenInSpin_ = seen == TLookResult::kAnswer;
        return seen;
    }
    // The socket was found ready by a sleeping step: a time within the longest spin teaches the next.
    void Ready() {
        if (!seenInSpin_) platform::LearnLateAnswer(learnt_, Clock::now() - start_, kSpinWindow);
    }

  private:
    platform::TAnswerPace& learnt_;
    Clock::time_point start_;
    bool seenInSpin_ = false;
};

// The platform's wait for a socket and the task's input together, when the program runs on it.
PFN_TaskWait PlatformWait() {
    static const PFN_TaskWait wait = reinterpret_cast<PFN_TaskWait>(::dlsym(RTLD_DEFAULT, kTaskWaitSymbol));
    return wait;
}

// The wait of a program not on the platform: the hook, then the socket alone, in short poll steps.
int WaitAlone(TWaitPace& pace, int fd, bsd::Wait wait, const TIdleLimit* limit) {
    bool spun = false;
    for (;;) {
        if (state.cancelled) return 0;
        if (limit != nullptr && limit->Passed()) return -ETIMEDOUT;
        const int busy = state.hook();
        if (state.cancelled) return 0;
        const int step = busy ? 0 : TBlockingCall::kStepMs;
        if (step > 0 && !spun) {
            spun = true;
            int found = 0;
            pace.Spin([&] {
                found = bsd::Poll(fd, wait, 0);
                return found > 0   ? TLookResult::kAnswer
                       : found < 0 ? TLookResult::kOther
                                   : TLookResult::kNothing;
            });
            if (found != 0) return found;
        }
        const int r = bsd::Poll(fd, wait, limit != nullptr ? limit->StepMs(step) : step);
        if (r > 0) pace.Ready();
        if (r != 0) return r;
    }
}

// The wait on the platform: one wait for the socket and the task's input together. The hook is called
// when the task has input (messages, DDE traffic), when a step passes without anything, and again at
// once after a call that did some work, with the socket checked before each further call; a socket
// found ready together with the task's input is taken after the hook has run.
int WaitWithTask(PFN_TaskWait taskWait, TWaitPace& pace, int fd, bsd::Wait wait, const TIdleLimit* limit) {
    const int forWriting = wait == bsd::Wait::Writable ? 1 : 0;
    bool spun = false;
    bool hookDue = false;
    bool socketSeen = false;
    for (;;) {
        if (state.cancelled) return 0;
        if (limit != nullptr && limit->Passed()) return -ETIMEDOUT;
        if (hookDue) {
            const int busy = state.hook();
            if (state.cancelled) return 0;
            if (socketSeen) return 1;
            if (busy) {
                if (const int r = bsd::Poll(fd, wait, 0); r != 0) {
                    if (r > 0) pace.Ready();
                    return r;
                }
                continue;
            }
            hookDue = false;
        }
        int found = 0;
        if (!spun) {
            spun = true;
            // The socket teaches the pace; the task's input alone ends the spin for the hook.
            pace.Spin([&] {
                found = taskWait(fd, forWriting, 0);
                if (found < 0) return TLookResult::kOther;
                if ((found & kTaskWaitDescriptor) != 0) return TLookResult::kAnswer;
                return found != 0 ? TLookResult::kOther : TLookResult::kNothing;
            });
        }
        if (found == 0)
            found =
                taskWait(fd, forWriting,
                         limit != nullptr ? limit->StepMs(TBlockingCall::kStepMs) : TBlockingCall::kStepMs);
        if (found < 0) return found;
        socketSeen = (found & kTaskWaitDescriptor) != 0;
        if (socketSeen) pace.Ready();
        if (socketSeen && (found & kTaskWaitInput) == 0) return 1;
        hookDue = true;  // the task's input, or a step that passed
    }
}

}  // namespace

int TBlockingCall::Wait(int fd, bsd::Wait wait, const TIdleLimit* limit) {
    TWaitPace pace(state.paces[static_cast<int>(kind_)]);
    if (const PFN_TaskWait taskWait = PlatformWait()) return WaitWithTask(taskWait, pace, fd, wait, limit);
    return WaitAlone(pace, fd, wait, limit);
}

}  // namespace wsock
