#include "winsock/blocking_call.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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

bool TBlockingCall::Cancelled() const {
    return state.cancelled;
}

namespace {

bool SpinIsWorthwhile() {
    static const bool worthwhile = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return worthwhile;
}

// Looks at fd without sleeping for up to spin: the result of the first look that is not 0. A look
// that finds nothing within the spin, or a pause between two looks that shows the thread lost its
// processor (the machine is busy, and spinning there only delays the peer), makes the next 2, 4, ...
// 64 calls of the thread sleep at once; one that finds its socket ready lets the next one spin too.
int SpinOn(int fd, bsd::Wait wait, std::chrono::microseconds spin) {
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
        const int r = bsd::Poll(fd, wait, 0);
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

}  // namespace

int TBlockingCall::Wait(int fd, bsd::Wait wait, const TIdleLimit* limit) {
    bool spun = !SpinIsWorthwhile();
    for (;;) {
        if (state.cancelled) return 0;
        if (limit != nullptr && limit->Passed()) return -ETIMEDOUT;
        const int busy = state.hook();
        if (state.cancelled) return 0;
        const int step = busy ? 0 : kStepMs;
        if (step > 0 && !spun) {
            spun = true;
            if (const int r = SpinOn(fd, wait, kSpin); r != 0) return r;
        }
        const int r = bsd::Poll(fd, wait, limit != nullptr ? limit->StepMs(step) : step);
        if (r != 0) return r;
    }
}

}  // namespace wsock
