// The transport of the DDE management library: the epoll set behind the task source, reading the
// sockets into each conversation's input and writing its queued frames, the flush of queued frames
// before the task next polls, wake-ups for deferred work, the engine's start and stop, and the modal
// wait of synchronous calls. What the frames mean is ddeml_protocol.cpp's. Everything here runs on
// the task's thread, from message retrieval (the handler) or from the calls of ddeml.cpp.
//
// Pumping: ModalWait pumps the task's messages. The handler hands received frames and the deferred
// work to the protocol, whose callbacks may pump; nothing else here pumps.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ddeml_internal.h"
#include "platform/task_sources.h"
#include "platform/user_internal.h"

namespace ddeml {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kReadRounds = 4;  // reads per conversation and handler call, for fairness
constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;  // data this large is written from the caller's buffer
constexpr std::size_t kPauseReading = 2 * static_cast<std::size_t>(DDE_MAX_ASYNC_BYTES);
constexpr int kAcceptsPerCall = 16;

enum class TokenKind : std::uint64_t { kWake = 1, kListener = 2, kConversation = 3 };

TokenKind KindOf(std::uint64_t token) {
    return static_cast<TokenKind>(token >> 56);
}

void OnLibraryEvents(const epoll_event* events, int count, void* context);

// ---- the epoll set ----

void SetInterest(Conversation& conv) {
    if (conv.state == ConvState::kDead || conv.fd < 0) return;
    std::uint32_t want = (conv.readPaused ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                         (conv.out.Empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (want == conv.events) return;
    epoll_event event{};
    event.events = want;
    event.data.u64 = ConversationToken(conv.handle);
    if (::epoll_ctl(DdemlState().epollFd, EPOLL_CTL_MOD, conv.fd, &event) == 0) conv.events = want;
}

}  // namespace

void CloseSocket(Conversation& conv) {
    if (conv.fd >= 0) {
        Unwatch(conv.fd);
        ::close(conv.fd);
    }
    conv.fd = -1;
    conv.state = ConvState::kDead;
    conv.in.Clear();
    conv.out.Clear();
}

namespace {

// ---- reading ----

void ReadConversation(const std::shared_ptr<Conversation>& conv) {
    for (int round = 0; round < kReadRounds; ++round) {
        if (conv->state == ConvState::kDead || conv->readPaused) return;
        const std::size_t missing = conv->needed > conv->in.Size() ? conv->needed - conv->in.Size() : 0;
        std::uint8_t* room = conv->in.Reserve(std::max(kReadChunk, missing));
        const std::size_t space = conv->in.Room();
        const ssize_t got = ::recvfrom(conv->fd, room, space, MSG_DONTWAIT, nullptr, nullptr);
        if (got > 0) {
            conv->in.Commit(static_cast<std::size_t>(got));
            ProcessFrames(conv);
            if (static_cast<std::size_t>(got) < space) break;  // the socket is drained
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        BreakConversation(conv, DMLERR_NO_ERROR);  // end of stream or a broken socket: the partner is gone
        return;
    }
    if (conv->state == ConvState::kDead) return;
    // A partner that does not read its replies is read no more until it has taken most of them.
    // Replies to it go out one frame each (ReplyJoin::kSingle), so these bytes count its answers.
    if (!conv->client && conv->out.Size() > kPauseReading) conv->readPaused = true;
    Flush(*conv);
    conv->in.Trim();
}

void AcceptOn(const std::shared_ptr<Instance>& instance, std::uint32_t registrationId) {
    for (int n = 0; n < kAcceptsPerCall && instance->alive; ++n) {
        const Registration* registration = nullptr;
        for (const Registration& r : instance->names)
            if (r.id == registrationId) registration = &r;
        if (registration == nullptr) return;
        const int fd = ::accept4(registration->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!PeerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto conv = std::make_shared<Conversation>();
        conv->handle = NewConversationHandle(*instance);
        conv->instance = instance;
        conv->fd = fd;
        conv->expectedService = registration->folded;
        if (!Watch(fd, ConversationToken(conv->handle), EPOLLIN)) {
            ::close(fd);
            continue;
        }
        conv->events = EPOLLIN;
        instance->conversations.emplace(conv->handle, conv);
    }
}

// ---- deferred work: queued frames and wake-ups ----

// Writes the frames queued since the sources were last polled (run before every poll, so nothing
// queued waits while the task sleeps): what a socket does not take now stays queued, and its
// conversation waits for writability in the epoll set.
void FlushQueued() {
    TDdemlState& lib = DdemlState();
    if (lib.toFlush.empty()) return;
    std::vector<HCONV> handles;
    handles.swap(lib.toFlush);
    for (const HCONV handle : handles) {
        std::shared_ptr<Instance> owner = lib.slots[handle >> 24];
        if (!owner || !owner->alive) continue;
        auto found = owner->conversations.find(handle);
        if (found == owner->conversations.end()) continue;
        std::shared_ptr<Conversation> conv = found->second;
        conv->flushQueued = false;
        if (!conv->out.Empty()) Flush(*conv);
    }
    if (lib.toFlush.empty()) {
        handles.clear();
        lib.toFlush.swap(handles);  // keeps the capacity for the next burst
    }
}

void OnWake() {
    TDdemlState& lib = DdemlState();
    std::uint64_t count = 0;
    if (::read(lib.wakeFd, &count, sizeof count) < 0) {
    }
    lib.wakePending = false;
    DeliverNotices();
    DeliverAdvise();
}

void OnConversationEvent(std::uint64_t token, std::uint32_t events) {
    const auto handle = static_cast<HCONV>(token & 0xFFFFFFFF);
    std::shared_ptr<Instance> owner = DdemlState().slots[handle >> 24];
    if (!owner || !owner->alive) return;
    auto found = owner->conversations.find(handle);
    if (found == owner->conversations.end()) return;
    std::shared_ptr<Conversation> conv = found->second;
    try {
        if ((events & EPOLLOUT) != 0) Flush(*conv);
        if (conv->closeAfterFlush && (conv->out.Empty() || conv->writeFailed)) {
            CloseSocket(*conv);
            ReleaseConversationNames(*conv);
            owner->conversations.erase(handle);
            return;
        }
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) conv->readPaused = false;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadConversation(conv);
    } catch (const std::bad_alloc&) {
        BreakConversation(conv, DMLERR_MEMORY_ERROR);
    }
}

// The events of the epoll set that the task's look took (the task waits on the set itself, its event
// set): each is handled in turn. A callback that pumps looks again and may take an event again that
// this call still holds; handling it twice reads nothing the second time.
void OnLibraryEvents(const epoll_event* events, int count, void*) {
    TDdemlState& lib = DdemlState();
    const int fd = lib.epollFd;
    for (int i = 0; i < count; ++i) {
        if (lib.epollFd != fd) return;  // the last instance went away inside a callback
        const std::uint64_t token = events[i].data.u64;
        switch (KindOf(token)) {
            case TokenKind::kWake:
                OnWake();
                break;
            case TokenKind::kListener: {
                const std::uint32_t slot = (token >> 32) & 0xFF;
                std::shared_ptr<Instance> instance = lib.slots[slot];
                if (instance && instance->alive) AcceptOn(instance, static_cast<std::uint32_t>(token));
                break;
            }
            case TokenKind::kConversation:
                OnConversationEvent(token, events[i].events);
                break;
        }
    }
}

}  // namespace

std::uint64_t ConversationToken(HCONV handle) {
    return (static_cast<std::uint64_t>(TokenKind::kConversation) << 56) | handle;
}

std::uint64_t ListenerToken(std::uint32_t slot, std::uint32_t registration) {
    return (static_cast<std::uint64_t>(TokenKind::kListener) << 56) |
           (static_cast<std::uint64_t>(slot) << 32) | registration;
}

bool Watch(int fd, std::uint64_t token, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(DdemlState().epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Unwatch(int fd) {
    ::epoll_ctl(DdemlState().epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void WakeLibrary() {
    TDdemlState& lib = DdemlState();
    if (lib.wakePending || lib.wakeFd < 0) return;
    const std::uint64_t one = 1;
    if (::write(lib.wakeFd, &one, sizeof one) == sizeof one) lib.wakePending = true;
    // The task's last look at its sources saw no wake-up: it must look again, not carry that look.
    platform::WakeTask();
}

namespace {

// At exit, the socket files of names still registered go (a task that ends without DdeUninitialize
// would leave them for the next connector to find stale).
void RemoveRegistrationsAtExit() {
    TDdemlState& lib = DdemlState();
    for (const auto& instance : lib.slots)
        if (instance)
            for (const Registration& registration : instance->names)
                lib.rendezvous.Remove(registration.fileName);
}

}  // namespace

bool StartEngine(std::string* problem) {
    TDdemlState& lib = DdemlState();
    if (lib.epollFd >= 0) return true;
    static const bool cleanupRegistered = std::atexit(RemoveRegistrationsAtExit) == 0;
    (void)cleanupRegistered;
    static const bool flushHooked = (platform::AddPollPreparer(FlushQueued), true);
    (void)flushHooked;
    if (!lib.rendezvous.Open(problem)) return false;
    lib.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    lib.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (lib.epollFd < 0 || lib.wakeFd < 0 ||
        !Watch(lib.wakeFd, static_cast<std::uint64_t>(TokenKind::kWake) << 56, EPOLLIN) ||
        !platform::AddTaskEventSet(lib.epollFd, OnLibraryEvents, nullptr)) {
        *problem = std::string("DDE: cannot set up the event set: ") + std::strerror(errno);
        if (lib.epollFd >= 0) ::close(lib.epollFd);
        if (lib.wakeFd >= 0) ::close(lib.wakeFd);
        lib.epollFd = lib.wakeFd = -1;
        lib.rendezvous.Close();
        return false;
    }
    lib.wakePending = false;
    return true;
}

void StopEngineIfIdle() {
    TDdemlState& lib = DdemlState();
    for (const auto& instance : lib.slots)
        if (instance) return;
    if (lib.epollFd < 0) return;
    platform::RemoveTaskSource(lib.epollFd);
    ::close(lib.epollFd);
    ::close(lib.wakeFd);
    lib.epollFd = lib.wakeFd = -1;
    lib.wakePending = false;
    lib.advisePending = false;
    lib.notices.clear();
    lib.rendezvous.Close();
}

HCONV NewConversationHandle(Instance& instance) {
    HCONV handle;
    do {
        handle = (instance.slot << 24) | instance.nextConversation;
        instance.nextConversation = (instance.nextConversation + 1) & 0x00FFFFFF;
        if (instance.nextConversation == 0) instance.nextConversation = 1;
    } while (instance.conversations.count(handle) != 0);
    return handle;
}

namespace {

// The end of queueing a frame: written now when asked or when much waits, else listed for the write
// before the task next polls its sources.
void FlushOrList(Conversation& conv, bool flushNow) {
    if (flushNow || conv.out.Size() >= kFlushThreshold) {
        Flush(conv);
    } else if (!conv.flushQueued) {
        conv.flushQueued = true;
        DdemlState().toFlush.push_back(conv.handle);
    }
}

}  // namespace

void QueueFrame(Conversation& conv, const FrameHeader& header, std::string_view name, const void* data,
                std::size_t size, bool flushNow) {
    if (conv.replyJoin == ReplyJoin::kJoin)
        conv.replyJoin = ReplyJoin::kNewFrame;  // no reply joins a run now
    if (conv.state == ConvState::kDead || conv.writeFailed) return;
    const auto nameLength = static_cast<std::uint16_t>(name.size());
    const auto dataLength = static_cast<std::uint32_t>(size);
    if (conv.out.Empty() && size >= kDirectWrite) {
        std::uint8_t head[kHeaderSize];
        EncodeHeader(header, nameLength, dataLength, head);
        // A large block goes to the socket straight from the caller's buffer; only what does not fit
        // now is copied into the queue.
        iovec parts[3] = {{head, kHeaderSize},
                          {const_cast<char*>(name.data()), name.size()},
                          {const_cast<void*>(data), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        ssize_t sent = ::sendmsg(conv.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) sent = 0;
        std::size_t skip = static_cast<std::size_t>(sent);
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            conv.out.Append(static_cast<const std::uint8_t*>(part.iov_base) + skip, part.iov_len - skip);
            skip = 0;
        }
    } else {
        // The whole frame in one piece of the queue: one check for room instead of one per part; the
        // header is written in place.
        const std::size_t total = kHeaderSize + name.size() + size;
        std::uint8_t* at = conv.out.Reserve(total);
        EncodeHeader(header, nameLength, dataLength, at);
        if (!name.empty()) std::memcpy(at + kHeaderSize, name.data(), name.size());
        if (size > 0) std::memcpy(at + kHeaderSize + name.size(), data, size);
        conv.out.Commit(total);
    }
    FlushOrList(conv, flushNow);
}

void QueueShortFrame(Conversation& conv, const void* data, std::size_t size, bool flushNow) {
    if (conv.replyJoin == ReplyJoin::kJoin) conv.replyJoin = ReplyJoin::kNewFrame;
    if (conv.state == ConvState::kDead || conv.writeFailed) return;
    const std::size_t total = kShortHeaderSize + size;
    std::uint8_t* at = conv.out.Reserve(total);
    EncodeShortHeader(static_cast<std::uint32_t>(size), at);
    if (size > 0) std::memcpy(at + kShortHeaderSize, data, size);
    conv.out.Commit(total);
    FlushOrList(conv, flushNow);
}

void Flush(Conversation& conv) {
    if (conv.state == ConvState::kDead) return;
    while (!conv.out.Empty()) {
        const ssize_t sent =
            ::sendto(conv.fd, conv.out.Data(), conv.out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
        if (sent > 0) {
            conv.out.Consume(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        conv.out.Clear();  // the partner is gone: its end is reported by the read side
        conv.writeFailed = true;
        conv.readPaused = false;
        break;
    }
    if (conv.out.Size() <= DDE_MAX_ASYNC_BYTES) {
        conv.readPaused = false;
        if (!conv.links.empty()) {
            for (const AdviseLink& link : conv.links)
                if (link.changed) {
                    DdemlState().advisePending = true;
                    WakeLibrary();
                    break;
                }
        }
    }
    if (conv.out.Empty()) {
        conv.out.Trim();
        conv.replyJoin = ReplyJoin::kNewFrame;  // the partner took all: the next reply may start a run
    }
    SetInterest(conv);
}

namespace {

// The spin for an awaited answer: true when done() became true within it. It waits in the processor
// (a look at the sources is a system call, the clock is read without one) for a share of the time
// the answers took so far, then looks at the sources, and again now and then (platform::PacedSpin).
bool SpinForAnswer(AwaitedAnswer& awaited, const std::function<bool()>& done) {
    if (!platform::SpinIsWorthwhile()) return false;
    const platform::TLookResult seen = platform::PacedSpin(*awaited.pace, awaited.sentAt, kAnswerSpin, [&] {
        platform::LookAtTaskSources();
        return done() ? platform::TLookResult::kAnswer : platform::TLookResult::kNothing;
    });
    awaited.seenInSpin = seen == platform::TLookResult::kAnswer;
    return awaited.seenInSpin;
}

}  // namespace

bool ModalWait(DWORD timeoutMs, const std::function<bool()>& done, AwaitedAnswer* awaited) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool quit = false;
    WPARAM quitCode = 0;
    // The wait itself looks at the sources: messages already posted are taken without a look of their
    // own, and only a dispatch (which may be what the sources' input waits for) is followed by one.
    bool looked = true;
    bool spun = false;
    for (;;) {
        if (done()) break;
        MSG msg;
        if (!quit &&
            (looked ? platform::detail::TakePostedMessage(&msg) : PeekMessage(&msg, 0, 0, 0, PM_REMOVE))) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = msg.wParam;
            } else {
                TranslateMessage(&msg);
                DispatchMessage(&msg);
            }
            looked = false;
            if (Clock::now() >= deadline) break;
            continue;
        }
        if (done()) break;
        looked = true;
        // A partner on the same machine usually answers within microseconds: look again for a
        // moment before sleeping, which saves the wake-up of this task on the round trip. The spin
        // pace leaves it out on a single processor, and for a while after spins that saw nothing or
        // lost the processor (the machine is busy, and spinning only delays the partner).
        if (!spun) {
            spun = true;
            if (awaited != nullptr ? SpinForAnswer(*awaited, done)
                                   : platform::SpinTaskSources(kSpinBeforeSleep))
                continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const long long ms = (left + 999) / 1000;
        platform::ServiceTaskSources(ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
    }
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    const bool answered = done();
    if (answered && awaited != nullptr && !awaited->seenInSpin) {
        // An answer that came after the spin, but within the longest one, teaches the next spins.
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - awaited->sentAt);
        platform::LearnLateAnswer(*awaited->pace, took, kAnswerSpin);
    }
    return answered;
}

}  // namespace ddeml
