// Starting a helper thread with the signals blocked, and giving no thread when none can be made.
#include "client/helper_thread.h"

#include <signal.h>

#include <atomic>
#include <new>
#include <system_error>
#include <utility>

namespace {

std::atomic<int> FailingStarts{0};

}  // namespace

THelperThreadsFail::THelperThreadsFail() {
    ++FailingStarts;
}

THelperThreadsFail::~THelperThreadsFail() {
    --FailingStarts;
}

std::thread StartHelperThread(std::function<void()> body) {
    if (FailingStarts.load() > 0) return std::thread();
    // The new thread inherits the mask in force when it is made.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread (EAGAIN: the process or user limit, or no memory for its stack).
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}
