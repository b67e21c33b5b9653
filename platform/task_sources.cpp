// The task's event sources and the places where the task sleeps: poll over every registered
// descriptor (or, with an event set, over that set alone), alone or together with the descriptor of a
// blocking call; with an event set the look that runs handlers is one epoll_wait on it.
#include "platform/task_sources.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

struct Source {
    int fd;
    SourceHandler handler;  // null for the event set
    void* context;
    bool paused;
    std::uint64_t serial;                  // tells a re-registered descriptor from the one that was polled
    EventSetHandler setHandler = nullptr;  // the event set's
};

// A source that is a member of the event set, as it was added to it.
struct Member {
    int fd;
    std::uint64_t serial;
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
    // The event set while it is registered and not paused (-1: none), with its serial, and the
    // sources added to it.
    int setFd = -1;
    std::uint64_t setSerial = 0;
    std::vector<Member> members;
};

Sources& TheSources() {
    static Sources sources;
    return sources;
}

std::uint64_t g_nextSerial = 1;
bool g_wakePending = false;

// The last look at the sources, for the next retrievals to take instead of looking again for up to
// kCarriedLook: when it was taken, and whether the poll set's readiness then (revents) still waits for
// its handlers (the look of a WaitForDescriptorOrTask, which runs none). Without pending readiness
// the look found nothing new: its poll found no source ready, or the handlers of the ready ones took
// what was there without any of them servicing the sources again. A message posted to the task
// (WakeTask), a change of the poll set and a retrieval that took a posted message end it.
struct CarriedLook {
    bool valid = false;
    bool pending = false;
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

// Makes the members of the event set the sources that are not paused; a descriptor the set does
// not take (closed without being removed) is forgotten, as poll's POLLNVAL makes it.
void SyncMembers(Sources& sources, int setFd, std::vector<int>* refused) {
    std::vector<Member> kept;
    for (const Member& m : sources.members) {
        const Source* s = nullptr;
        for (const Source& candidate : sources.list)
            if (candidate.serial == m.serial) s = &candidate;
        if (s != nullptr && !s->paused && s->setHandler == nullptr && setFd == sources.setFd)
            kept.push_back(m);
        else if (sources.setFd >= 0)
            ::epoll_ctl(sources.setFd, EPOLL_CTL_DEL, m.fd, nullptr);
    }
    sources.members.swap(kept);
    if (setFd < 0) return;
    for (const Source& s : sources.list) {
        if (s.paused || s.setHandler != nullptr) continue;
        bool member = false;
        for (const Member& m : sources.members) member = member || m.serial == s.serial;
        if (member) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kTaskSourceTokenTag | s.serial;
        if (::epoll_ctl(setFd, EPOLL_CTL_ADD, s.fd, &event) == 0 ||
            (errno == EEXIST && ::epoll_ctl(setFd, EPOLL_CTL_MOD, s.fd, &event) == 0))
            sources.members.push_back(Member{s.fd, s.serial});
        else
            refused->push_back(s.fd);
    }
}

void RebuildPollSet(Sources& sources) {
    g_carried.valid = false;  // its readiness belongs to the old set
    sources.fds.clear();
    sources.serials.clear();
    const Source* set = nullptr;
    for (const Source& s : sources.list)
        if (s.setHandler != nullptr && !s.paused) set = &s;
    std::vector<int> refused;
    SyncMembers(sources, set != nullptr ? set->fd : -1, &refused);
    sources.setFd = set != nullptr ? set->fd : -1;
    sources.setSerial = set != nullptr ? set->serial : 0;
    for (const Source& s : sources.list) {
        if (s.paused || (set != nullptr && s.setHandler == nullptr)) continue;
        sources.fds.push_back(pollfd{s.fd, POLLIN, 0});
        sources.serials.push_back(s.serial);
    }
    sources.stale = false;
    for (const int fd : refused) RemoveTaskSource(fd);  // rebuilt again at the next look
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

bool AddTaskEventSet(int fd, EventSetHandler handler, void* context) {
    if (fd < 0 || handler == nullptr || Find(fd) != nullptr) return false;
    Sources& sources = TheSources();
    for (const Source& s : sources.list)
        if (s.setHandler != nullptr) return false;
    sources.list.push_back(Source{fd, nullptr, context, false, g_nextSerial++, handler});
    sources.stale = true;
    return true;
}

void RemoveTaskSource(int fd) {
    Sources& sources = TheSources();
    for (auto it = sources.list.begin(); it != sources.list.end(); ++it) {
        if (it->fd != fd) continue;
        // Out of the event set now, while the descriptor is still open: one closed later whose file
        // lives on elsewhere (a copy in a child) would stay in the set and wake it for ever. The set
        // itself lets go of all its members.
        const bool isSet = it->setHandler != nullptr;
        const std::uint64_t serial = it->serial;
        std::vector<Member>& members = sources.members;
        for (auto m = members.begin(); m != members.end();) {
            if (isSet || m->serial == serial) {
                if (sources.setFd >= 0) ::epoll_ctl(sources.setFd, EPOLL_CTL_DEL, m->fd, nullptr);
                m = members.erase(m);
            } else {
                ++m;
            }
        }
        if (isSet) sources.setFd = -1;
        sources.list.erase(it);
        sources.stale = true;
        return;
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
    g_carried.valid = false;
}

void AddPollPreparer(PollPreparer prepare) {
    if (prepare != nullptr) Preparers().push_back(prepare);
}

void AddSleepPreparer(PollPreparer prepare) {
    if (prepare != nullptr) SleepPreparers().push_back(prepare);
}

namespace {

// True when the carried look is there, fresh and for this poll set; a stale one is dropped.
bool FreshLook(const Sources& sources) {
    if (!g_carried.valid) return false;
    if (!sources.stale && std::chrono::steady_clock::now() - g_carried.at <= kCarriedLook) return true;
    g_carried.valid = false;
    return false;
}

void NoteQuietLook(std::chrono::steady_clock::time_point at) {
    g_carried.valid = true;
    g_carried.pending = false;
    g_carried.at = at;
}

// The look of Service with an event set: one epoll_wait on the set (a carried look that saw the set
// ready only tells that there is something to take: the events are taken now without waiting). The
// members' handlers run in the order of their events, then the set's owner gets its events.
bool ServiceEventSet(Sources& sources, int timeoutMs, bool carried) {
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    if (!carried && timeoutMs != 0) PrepareToSleep();
    const int setFd = sources.setFd;
    const std::uint64_t setSerial = sources.setSerial;
    const int ready = ::epoll_wait(setFd, events, kMaxEvents, carried ? 0 : (timeoutMs < 0 ? -1 : timeoutMs));
    const auto polledAt = carried ? g_carried.at : std::chrono::steady_clock::now();
    if (ready < 0) g_carried.valid = false;  // a signal (its self-pipe is a source of its own)
    if (ready == 0) NoteQuietLook(polledAt);
    if (ready <= 0) return false;
    const std::uint64_t serial = ++g_services;
    g_carried.valid = false;
    // The members' events become Ready records, the owner's move to the front of events.
    Ready members[kMaxEvents];
    int memberCount = 0;
    int ownerCount = 0;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t token = events[i].data.u64;
        if ((token & kTaskSourceTokenTag) != kTaskSourceTokenTag) {
            events[ownerCount++] = events[i];
            continue;
        }
        const std::uint64_t memberSerial = token & ~kTaskSourceTokenTag;
        for (const Member& m : sources.members)
            if (m.serial == memberSerial)
                members[memberCount++] = Ready{m.fd, static_cast<short>(POLLIN), memberSerial};
    }
    bool ran = false;
    for (int i = 0; i < memberCount; ++i) ran = RunHandler(members[i]) || ran;
    if (ownerCount > 0) {
        // The set may have gone or been paused in a member's handler.
        const Source* set = Find(setFd);
        if (set != nullptr && set->serial == setSerial && !set->paused && set->setHandler != nullptr) {
            const EventSetHandler handler = set->setHandler;
            void* const context = set->context;
            handler(events, ownerCount, context);
            ran = true;
        }
    }
    if (g_services == serial && !sources.stale && !g_wakePending) NoteQuietLook(polledAt);
    return ran;
}

// Services the sources: with timeoutMs 0 and fresh false a fresh carried look stands in for a poll.
bool Service(int timeoutMs, bool fresh) {
    g_inputReported = false;
    for (const PollPreparer prepare : Preparers()) prepare();
    if (g_wakePending) {
        g_wakePending = false;
        g_carried.valid = false;
        timeoutMs = 0;
    }
    Sources& sources = TheSources();
    if (sources.stale) RebuildPollSet(sources);
    if (sources.fds.empty() && timeoutMs == 0) return false;
    bool carried = false;
    if (timeoutMs == 0 && !fresh && FreshLook(sources)) {
        if (!g_carried.pending) return false;  // nothing new since that look
        carried = true;
        g_carried.pending = false;
    }
    if (sources.setFd >= 0) return ServiceEventSet(sources, timeoutMs, carried);
    if (!carried) {
        if (timeoutMs != 0) PrepareToSleep();
        const int ready = ::poll(sources.fds.data(), sources.fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
        if (ready < 0) g_carried.valid = false;  // a signal (its self-pipe is a source of its own)
        if (ready == 0) NoteQuietLook(std::chrono::steady_clock::now());
        if (ready <= 0) return false;
    }
    const std::uint64_t serial = ++g_services;
    const auto polledAt = carried ? g_carried.at : std::chrono::steady_clock::now();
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
    g_carried.valid = false;
    bool ran = false;
    for (std::size_t i = 0; i < count; ++i)
        ran = RunHandler(i < kInline ? inlineReady[i] : moreReady[i - kInline]) || ran;
    // The handlers took what the look found and none serviced the sources again: the retrievals
    // right after have nothing new to find.
    if (g_services == serial && !sources.stale && !g_wakePending) NoteQuietLook(polledAt);
    return ran;
}

}  // namespace

bool ServiceTaskSources(int timeoutMs) {
    return Service(timeoutMs, false);
}

bool LookAtTaskSources() {
    return Service(0, true);
}

void ForgetTaskLook() {
    g_carried.valid = false;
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
    g_carried.pending = result.taskInput;
    g_carried.at = std::chrono::steady_clock::now();
    if (result.taskInput) g_inputReported = true;
    return result;
}

bool SpinIsWorthwhile() {
    static const bool worthwhile = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return worthwhile;
}

bool SpinTaskSources(std::chrono::microseconds spin) {
    static TSpinPace pace;
    if (!SpinIsWorthwhile() || !pace.Admit()) return false;
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    const Clock::time_point until = last + spin;
    for (;;) {
        if (LookAtTaskSources()) {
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
