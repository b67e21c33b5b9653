// The task's event sources and the one place where the task sleeps: poll over every registered
// descriptor.
#include "platform/task_sources.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

struct Source {
    int fd;
    SourceHandler handler;
    void* context;
    bool paused;
    std::uint64_t serial;  // tells a re-registered descriptor from the one that was polled
};

std::vector<Source>& Sources() {
    static std::vector<Source> sources;
    return sources;
}

std::uint64_t g_nextSerial = 1;
bool g_wakePending = false;

Source* Find(int fd) {
    for (Source& s : Sources())
        if (s.fd == fd) return &s;
    return nullptr;
}

}  // namespace

bool AddTaskSource(int fd, SourceHandler handler, void* context) {
    if (fd < 0 || handler == nullptr || Find(fd) != nullptr) return false;
    Sources().push_back(Source{fd, handler, context, false, g_nextSerial++});
    return true;
}

void RemoveTaskSource(int fd) {
    auto& sources = Sources();
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (it->fd == fd) {
            sources.erase(it);
            return;
        }
    }
}

void SetTaskSourcePaused(int fd, bool paused) {
    if (Source* s = Find(fd)) s->paused = paused;
}

void WakeTask() {
    g_wakePending = true;
}

bool ServiceTaskSources(int timeoutMs) {
    if (g_wakePending) {
        g_wakePending = false;
        timeoutMs = 0;
    }
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    for (const Source& s : Sources()) {
        if (s.paused) continue;
        fds.push_back(pollfd{s.fd, POLLIN, 0});
        serials.push_back(s.serial);
    }
    if (fds.empty() && timeoutMs == 0) return false;
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    if (ready <= 0) return false;  // time-out, or a signal (its self-pipe is a source of its own)
    bool ran = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & POLLNVAL) {  // closed without being removed: it would wake us for ever
            RemoveTaskSource(fds[i].fd);
            continue;
        }
        // Handlers may add or remove sources: look the descriptor up again before each call.
        const Source* s = Find(fds[i].fd);
        if (s == nullptr || s->serial != serials[i] || s->paused) continue;
        const SourceHandler handler = s->handler;
        void* const context = s->context;
        handler(fds[i].fd, context);
        ran = true;
    }
    return ran;
}

}  // namespace platform
