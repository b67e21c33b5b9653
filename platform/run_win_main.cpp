// RunWinMain: the task's start. SIGTERM and SIGINT become a close "from another program": the signal
// handler only writes a byte to a pipe; the pipe is a task source whose handler posts WM_CLOSE to the
// task's main window, on the task's thread, inside message retrieval.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/kernel_internal.h"
#include "platform/task_sources.h"
#include "platform/user_internal.h"
#include "platform/win16.h"

namespace {

int g_signalPipe[2] = {-1, -1};
int g_pendingCloses = 0;

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (::write(g_signalPipe[1], &byte, 1) < 0) {
        // the pipe is full: enough closes are on their way already
    }
    errno = saved;
}

// A close waits while the task has no main window yet or its queue is full.
void DeliverCloses() {
    while (g_pendingCloses > 0) {
        const HWND main = platform::detail::LocalMainWindow();
        if (main == 0 || !PostMessage(main, WM_CLOSE, 0, 0)) return;
        --g_pendingCloses;
    }
}

void ReadSignals(int fd, void*) {
    char bytes[64];
    ssize_t n;
    while ((n = ::read(fd, bytes, sizeof bytes)) > 0) g_pendingCloses += static_cast<int>(n);
    DeliverCloses();
}

// A task that waits for messages without any window to close is asked to quit instead.
void QuitWithoutWindow() {
    if (g_pendingCloses > 0 && platform::detail::LocalMainWindow() == 0) {
        g_pendingCloses = 0;
        PostQuitMessage(0);
    }
}

bool InstallSignals() {
    if (::pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    platform::AddTaskSource(g_signalPipe[0], ReadSignals, nullptr);
    platform::detail::AddRetrievalHook(DeliverCloses);
    platform::detail::AddIdleHook(QuitWithoutWindow);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Windows has no broken-pipe signal: a write to a closed pipe or socket fails instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

}  // namespace

int RunWinMain(WINMAINPROC winMain, int argc, char** argv) {
    if (winMain == nullptr) return -1;
    InstallSignals();
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    const int result =
        winMain(platform::detail::kTaskInstance, 0, argc > 1 ? commandLine.data() : nullptr, SW_SHOWNORMAL);
    std::fflush(stdout);
    return result;
}
