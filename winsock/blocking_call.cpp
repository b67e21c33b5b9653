#include "winsock/blocking_call.h"

namespace wsock {
namespace {

struct ThreadState {
    BlockingHook hook = &TBlockingCall::DefaultHook;
    bool inProgress = false;
    bool cancelled = false;
};

thread_local ThreadState state;

}  // namespace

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

int TBlockingCall::Wait(int fd, bsd::Wait wait) {
    for (;;) {
        if (state.cancelled) return 0;
        const int busy = state.hook();
        if (state.cancelled) return 0;
        const int r = bsd::Poll(fd, wait, busy ? 0 : kStepMs);
        if (r != 0) return r;
    }
}

}  // namespace wsock
