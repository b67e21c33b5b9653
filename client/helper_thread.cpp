// Starting a helper thread with the signals blocked.
#include "client/helper_thread.h"

#include <signal.h>

#include <utility>

std::thread StartHelperThread(std::function<void()> body) {
    // The new thread inherits the mask in force when it is made.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}
