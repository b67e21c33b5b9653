// The task's event sources and the places where the task sleeps: poll over every registered
// descriptor, alone or together with the descriptor of a blocking call.
#include "platform/task_sources.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// A descriptor that poll found ready, copied out of the poll set before any handler runs: a handler
// may service the sources again (a nested PeekMessage), which polls the same set anew.
struct Ready {
    int fd;
    short revents;
    std::uint64_t serial;
};

struct Sources {
    std::vector<Source> list;
    // The poll set of the sources that are not paused, with their serials; rebuilt only when a
    // source is added, removed, paused or resumed, since retrieval polls on every call.
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    bool stale = true;
};

Sources& TheSources() {
    static Sources sources;
    return sources;
}

std::uint64_t g_nextSerial = 1;
bool g_wakePending = false;

// The look of the last wait at the sources, for the next retrieval to take instead of looking again:
// the poll set's readiness then (revents; or none left, after a ServiceTaskSources that slept and
// serviced what it found) and when it was taken.
struct CarriedLook {
    bool valid = false;
    bool serviced = false;  // taken by a sleeping ServiceTaskSources, which ran the ready sources' handlers
    std::chrono::steady_clock::time_point at{};
};
CarriedLook g_carried;
// Task input was reported by WaitForDescriptorOrTask and the sources were not serviced since.
bool g_inputReported = false;
// ServiceTaskSources calls that serviced sources, to tell whether a handler serviced them again.
std::uint64_t g_services = 0;

std::vector<PollPreparer>& Preparers() {
    static std::vector<PollPreparer> preparers;
    return preparers;
}

std::vector<PollPreparer>& SleepPreparers() {
    static std::vector<PollPreparer> preparers;
    return preparers;
}

void PrepareToSleep() {
    for (const PollPreparer prepare : SleepPreparers()) prepare();
}

Source* Find(int fd) {
    for (Source& s : TheSources().list)
        if (s.fd == fd) return &s;
    return nullptr;
}

void RebuildPollSet(Sources& sources) {
    g_carried.valid = false;  // its readiness belongs to the old set
    sources.fds.clear();
    sources.serials.clear();
    for (const Source& s : sources.list) {
        if (s.paused) continue;
        sources.fds.push_back(pollfd{s.fd, POLLIN, 0});
        sources.serials.push_back(s.serial);
    }
    sources.stale = false;
}

// Runs the handler of a ready source; false when the source went away or was paused meanwhile.
bool RunHandler(const Ready& ready) {
    if (ready.revents & POLLNVAL) {  // closed without being removed: it would wake us for ever
        RemoveTaskSource(ready.fd);
        return false;
    }
    // Handlers may add or remove sources: look the descriptor up again before each call.
    const Source* s = Find(ready.fd);
    if (s == nullptr || s->serial != ready.serial || s->paused) return false;
    const SourceHandler handler = s->handler;
    void* const context = s->context;
    handler(ready.fd, context);
    return true;
}

}  // namespace

bool AddTaskSource(int fd, SourceHandler handler, void* context) {
    if (fd < 0 || handler == nullptr || Find(fd) != nullptr) return false;
    Sources& sources = TheSources();
    sources.list.push_back(Source{fd, handler, context, false, g_nextSerial++});
    sources.stale = true;
    return true;
}

void RemoveTaskSource(int fd) {
    Sources& sources = TheSources();
    for (auto it = sources.list.begin(); it != sources.list.end(); ++it) {
        if (it->fd == fd) {
            sources.list.erase(it);
            sources.stale = true;
            return;
        }
    }
}

void SetTaskSourcePaused(int fd, bool paused) {
    Source* s = Find(fd);
    if (s == nullptr || s->paused == paused) return;
    s->paused = paused;
    TheSources().stale = true;
}

void WakeTask() {
    g_wakePending = true;
}

void AddPollPreparer(PollPreparer prepare) {
    if (prepare != nullptr) Preparers().push_back(prepare);
}

void AddSleepPreparer(PollPreparer prepare) {
    if (prepare != nullptr) SleepPreparers().push_back(prepare);
}

namespace {

// True when the look a wait carried over is there, fresh and for this poll set: sources.fds holds its
// readiness then. Taking it uses it up.
bool TakeCarriedLook(const Sources& sources) {
    if (!g_carried.valid) return false;
    g_carried.valid = false;
    return !sources.stale && std::chrono::steady_clock::now() - g_carried.at <= kCarriedLook;
}

}  // namespace

bool ServiceTaskSources(int timeoutMs) {
    g_inputReported = false;
    for (const PollPreparer prepare : Preparers()) prepare();
    if (g_wakePending) {
        g_wakePending = false;
        timeoutMs = 0;
    }
    Sources& sources = TheSources();
    const bool serviced = g_carried.serviced;
    const bool carried = TakeCarriedLook(sources) && timeoutMs == 0;
    if (carried && serviced) return false;
    if (sources.stale) RebuildPollSet(sources);
    if (sources.fds.empty() && timeoutMs == 0) return false;
    if (!carried) {
        if (timeoutMs != 0) PrepareToSleep();
        const int ready = ::poll(sources.fds.data(), sources.fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
        if (ready <= 0) return false;  // time-out, or a signal (its self-pipe is a source of its own)
    }
    const std::uint64_t serial = ++g_services;
    const auto polledAt = std::chrono::steady_clock::now();
    constexpr std::size_t kInline = 8;
    Ready inlineReady[kInline];
    std::vector<Ready> moreReady;
    std::size_t count = 0;
    for (std::size_t i = 0; i < sources.fds.size(); ++i) {
        if (sources.fds[i].revents == 0) continue;
        const Ready r{sources.fds[i].fd, sources.fds[i].revents, sources.serials[i]};
        if (count < kInline)
            inlineReady[count] = r;
        else
            moreReady.push_back(r);
        ++count;
    }
    bool ran = false;
    for (std::size_t i = 0; i < count; ++i)
        ran = RunHandler(i < kInline ? inlineReady[i] : moreReady[i - kInline]) || ran;
    if (!carried && timeoutMs != 0 && g_services == serial) {
        // The task slept until input came and its handlers took it (none serviced the sources again):
        // the next retrieval, right after, has nothing new to find.
        g_carried.valid = true;
        g_carried.serviced = true;
        g_carried.at = polledAt;
    }
    return ran;
}

TTaskWait WaitForDescriptorOrTask(int fd, short events, bool postedInput, int timeoutMs) {
    TTaskWait result;
    for (const PollPreparer prepare : Preparers()) prepare();
    Sources& sources = TheSources();
    const bool withTask = !g_inputReported;
    if (withTask && (postedInput || g_wakePending)) {
        g_inputReported = true;
        result.taskInput = true;
        return result;
    }
    if (sources.stale) RebuildPollSet(sources);
    // The sources and fd in one set: fd last, in a slot kept after the sources' entries.
    const std::size_t count = withTask ? sources.fds.size() : 0;
    if (timeoutMs != 0) PrepareToSleep();
    sources.fds.push_back(pollfd{fd, events, 0});
    const int ready = ::poll(sources.fds.data() + (withTask ? 0 : sources.fds.size() - 1), count + 1,
                             timeoutMs < 0 ? -1 : timeoutMs);
    const pollfd mine = sources.fds.back();
    sources.fds.pop_back();
    if (ready < 0) {
        if (errno != EINTR) result.error = -errno;
        return result;
    }
    result.descriptorReady = ready > 0 && mine.revents != 0;
    if (!withTask) return result;
    for (std::size_t i = 0; i < count && !result.taskInput; ++i)
        result.taskInput = ready > 0 && sources.fds[i].revents != 0;
    g_carried.valid = true;
    g_carried.serviced = false;
    g_carried.at = std::chrono::steady_clock::now();
    if (result.taskInput) g_inputReported = true;
    return result;
}

bool SpinIsWorthwhile() {
    static const bool worthwhile = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return worthwhile;
}

bool TSpinPace::Admit() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
}

void TSpinPace::Missed() {
    if (misses_ < kMaxBackOff) ++misses_;
    skip_ = 1u << misses_;
}

bool SpinTaskSources(std::chrono::microseconds spin) {
    static TSpinPace pace;
    if (!SpinIsWorthwhile() || !pace.Admit()) return false;
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    const Clock::time_point until = last + spin;
    for (;;) {
        if (ServiceTaskSources(0)) {
            pace.Answered();
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= until || now - last > TSpinPace::kLostProcessor) {
            pace.Missed();
            return false;
        }
        last = now;
    }
}

}  // namespace platform
