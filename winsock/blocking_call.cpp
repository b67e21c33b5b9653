#include "winsock/blocking_call.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/task_sources.h"

namespace wsock {
namespace {

struct ThreadState {
    BlockingHook hook = &TBlockingCall::DefaultHook;
    bool inProgress = false;
    bool cancelled = false;
    unsigned spinMisses = 0;  // spins in a row that did not see their socket ready
    unsigned spinSkip = 0;    // calls still to sleep at once after the last miss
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

TBlockingCall::TBlockingCall() {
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

// Looks without sleeping for up to spin: the result of the first look that is not 0. A look that
// finds nothing within the spin, or a pause between two looks that shows the thread lost its
// processor (the machine is busy, and spinning there only delays the peer), makes the next 2, 4, ...
// 64 calls of the thread sleep at once; one that finds something lets the next one spin too.
template <typename Look>
int SpinOn(Look look, std::chrono::microseconds spin) {
    constexpr std::chrono::microseconds kLostProcessor{50};
    constexpr unsigned kMaxBackOff = 6;
    if (state.spinSkip > 0) {
        --state.spinSkip;
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    const Clock::time_point until = last + spin;
    for (;;) {
        const int r = look();
        if (r != 0) {
            state.spinMisses = 0;
            return r;
        }
        const Clock::time_point now = Clock::now();
        if (now >= until || now - last > kLostProcessor) break;
        last = now;
    }
    if (state.spinMisses < kMaxBackOff) ++state.spinMisses;
    state.spinSkip = 1u << state.spinMisses;
    return 0;
}

// The platform's wait for a socket and the task's input together, when the program runs on it.
PFN_TaskWait PlatformWait() {
    static const PFN_TaskWait wait = reinterpret_cast<PFN_TaskWait>(::dlsym(RTLD_DEFAULT, kTaskWaitSymbol));
    return wait;
}

// The wait of a program not on the platform: the hook, then the socket alone, in short poll steps.
int WaitAlone(int fd, bsd::Wait wait, const TIdleLimit* limit) {
    bool spun = !SpinIsWorthwhile();
    for (;;) {
        if (state.cancelled) return 0;
        if (limit != nullptr && limit->Passed()) return -ETIMEDOUT;
        const int busy = state.hook();
        if (state.cancelled) return 0;
        const int step = busy ? 0 : TBlockingCall::kStepMs;
        if (step > 0 && !spun) {
            spun = true;
            if (const int r = SpinOn([&] { return bsd::Poll(fd, wait, 0); }, TBlockingCall::kSpin); r != 0)
                return r;
        }
        const int r = bsd::Poll(fd, wait, limit != nullptr ? limit->StepMs(step) : step);
        if (r != 0) return r;
    }
}

// The wait on the platform: one wait for the socket and the task's input together. The hook is called
// when the task has input (messages, DDE traffic), when a step passes without anything, and again at
// once after a call that did some work, with the socket checked before each further call; a socket
// found ready together with the task's input is taken after the hook has run.
int WaitWithTask(PFN_TaskWait taskWait, int fd, bsd::Wait wait, const TIdleLimit* limit) {
    const int forWriting = wait == bsd::Wait::Writable ? 1 : 0;
    bool spun = !SpinIsWorthwhile();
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
                if (const int r = bsd::Poll(fd, wait, 0); r != 0) return r;
                continue;
            }
            hookDue = false;
        }
        int found = 0;
        if (!spun) {
            spun = true;
            found = SpinOn([&] { return taskWait(fd, forWriting, 0); }, TBlockingCall::kSpin);
        }
        if (found == 0)
            found =
                taskWait(fd, forWriting,
                         limit != nullptr ? limit->StepMs(TBlockingCall::kStepMs) : TBlockingCall::kStepMs);
        if (found < 0) return found;
        socketSeen = (found & kTaskWaitDescriptor) != 0;
        if (socketSeen && (found & kTaskWaitInput) == 0) return 1;
        hookDue = true;  // the task's input, or a step that passed
    }
}

}  // namespace

int TBlockingCall::Wait(int fd, bsd::Wait wait, const TIdleLimit* limit) {
    if (const PFN_TaskWait taskWait = PlatformWait()) return WaitWithTask(taskWait, fd, wait, limit);
    return WaitAlone(fd, wait, limit);
}

}  // namespace wsock
