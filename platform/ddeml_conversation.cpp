// The engine of the DDE management library: the epoll set behind the task source, reading and
// writing frames, and turning them into callbacks. Everything here runs on the task's thread, from
// message retrieval (the handler) or from the calls of ddeml.cpp.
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

namespace ddeml {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Data left over after the last round makes the level-triggered epoll set report the socket again,
// so nothing is lost by stopping.
constexpr int kReadRounds = 4;  // reads per conversation and handler call, for fairness
constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;  // data this large is written from the caller's buffer
// Reading stops above 128 MB of unsent output and Flush resumes it at 64 MB or less. The gap keeps
// a conversation from switching back and forth around a single bound.
constexpr std::size_t kPauseReading = 2 * static_cast<std::size_t>(DDE_MAX_ASYNC_BYTES);
constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerCall = 16;

// Stored in the top byte of the 64-bit epoll token; the bits below it say which listener or
// conversation is meant.
enum class TokenKind : std::uint64_t { kWake = 1, kListener = 2, kConversation = 3 };

TokenKind KindOf(std::uint64_t token) {
    return static_cast<TokenKind>(token >> 56);
}

void OnLibraryEvents(int fd, void* context);

// ---- references held for the length of a callback ----

// A name of an incoming frame as a string handle of the instance, with a reference of its own.
class TempName {
  public:
    // An empty name becomes handle 0, which takes no reference and which the destructor skips.
    // Otherwise the reference taken here keeps the handle alive while the callback uses it.
    TempName(Instance& instance, std::string_view text)
        : instance_(instance), handle_(text.empty() ? 0 : instance.atoms.Add(text)) {}
    ~TempName() {
        if (handle_ != 0) instance_.atoms.Release(handle_);
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    HSZ get() const { return handle_; }

  private:
    Instance& instance_;
    HSZ handle_;
};

// Data of an incoming frame as a data handle that DDEML frees when the callback has returned.
class TempData {
  public:
    TempData(Instance& instance, const void* bytes, std::size_t size, HSZ item, UINT format)
        : instance_(instance),
          handle_(instance.data.Create(bytes, size, item, format, DataOwner::kLibrary)) {}
    ~TempData() {
        // The handle is looked up again because the callback may have freed it already. A block is
        // freed here only while the library still owns it.
        DataBlock* block = instance_.data.Find(handle_);
        if (block != nullptr && block->owner == DataOwner::kLibrary) instance_.data.Free(handle_);
    }
    TempData(const TempData&) = delete;
    TempData& operator=(const TempData&) = delete;
    HDDEDATA get() const { return handle_; }

  private:
    Instance& instance_;
    HDDEDATA handle_;
};

// ---- the epoll set ----

void SetInterest(Conversation& conv) {
    if (conv.state == ConvState::kDead || conv.fd < 0) return;
    // EPOLLOUT is asked for only while output waits; a socket with room would otherwise wake the
    // task without end.
    std::uint32_t want = (conv.readPaused ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                         (conv.out.Empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (want == conv.events) return;
    epoll_event event{};
    event.events = want;
    event.data.u64 = ConversationToken(conv.handle);
    // The recorded interest changes only on success, so after a failure the next call sees the
    // difference and tries again.
    if (::epoll_ctl(Lib().epollFd, EPOLL_CTL_MOD, conv.fd, &event) == 0) conv.events = want;
}

void ReleasePending(Conversation& conv) {
    Instance& instance = *conv.instance;
    // A finished entry is skipped because OnReply releases its item itself after the callback.
    // Releasing it here too, when that callback ends the conversation, would drop a reference
    // twice.
    for (PendingAsync& pending : conv.async)
        if (!pending.finished && pending.item != 0) instance.atoms.Release(pending.item);
    conv.async.clear();
}

void CloseSocket(Conversation& conv) {
    if (conv.fd >= 0) {
        // Leaves the epoll set while the descriptor is still open, since its number can be reused
        // as soon as it is closed.
        Unwatch(conv.fd);
        ::close(conv.fd);
    }
    conv.fd = -1;
    // From here on SetInterest, QueueFrame, Flush and ProcessFrames do nothing for this
    // conversation, which makes it harmless for callers further up the stack to go on after a
    // callback.
    conv.state = ConvState::kDead;
    conv.in.Clear();
    conv.out.Clear();
}

// Ends a conversation that broke (the partner exited, closed, or sent a malformed frame) and tells
// this side's callback. error, when not 0, is reported as XTYP_ERROR first.
void BreakConversation(const std::shared_ptr<Conversation>& conv, UINT error) {
    if (conv->state == ConvState::kDead) return;
    // Must be read before CloseSocket overwrites the state. A conversation that never got past the
    // handshake ends without a callback.
    const bool wasConnected = conv->state == ConvState::kConnected;
    // The callbacks below may end the instance; this reference keeps the object in place until the
    // function returns.
    std::shared_ptr<Instance> instance = conv->instance;
    CloseSocket(*conv);
    // A synchronous transaction further up the stack is waiting on this record; marking it done
    // ends the wait with an error instead of letting it run to its time-out.
    if (conv->sync != nullptr) {
        conv->sync->error = DMLERR_SERVER_DIED;
        conv->sync->done = true;
    }
    conv->helloAnswered = true;
    ReleasePending(*conv);
    if (instance->alive && wasConnected) {
        if (error != DMLERR_NO_ERROR) Invoke(*instance, XTYP_ERROR, 0, conv->handle, 0, 0, 0, error, 0);
        if (instance->alive && (instance->flags & CBF_SKIP_DISCONNECTS) == 0)
            Invoke(*instance, XTYP_DISCONNECT, 0, conv->handle, 0, 0, 0, 0, conv->sameInstance ? 1 : 0);
    }
    if (instance->alive) {
        // Looked up afresh, since the callback may have removed the conversation. The pointer is
        // compared as well because the handle could by then name a newer one.
        auto found = instance->conversations.find(conv->handle);
        if (found != instance->conversations.end() && found->second == conv) {
            ReleaseConversationNames(*conv);
            instance->conversations.erase(found);
        }
    }
}

// Echoes the transaction number, by which OnReply on the other side finds what is being answered.
// The frame is queued without an immediate flush, so the replies to a burst of transactions can
// leave in one write.
void Reply(Conversation& conv, DWORD transaction, DWORD status, UINT format, const void* data,
           std::size_t size, bool hasData) {
    FrameHeader header;
    header.kind = FrameKind::kReply;
    header.flags = hasData ? kFlagHasData : 0;
    header.transaction = transaction;
    header.format = format;
    header.dataLength = static_cast<std::uint32_t>(size);
    header.arg1 = status;
    QueueFrame(conv, header, {}, data, size, false);
}

// The data of a handle that a server callback returned, sent and then freed unless the application
// keeps it.
bool SendReturnedData(Instance& instance, HDDEDATA returned, FrameHeader header, Conversation& conv) {
    DataBlock* block = instance.data.Find(returned);
    // Results such as 0 that name no data block are left to the caller, which turns them into a
    // plain status reply.
    if (block == nullptr) return false;
    // A format set on the returned handle takes precedence over the one the partner asked for.
    if (block->format != 0) header.format = block->format;
    header.flags = kFlagHasData;
    header.dataLength = static_cast<std::uint32_t>(block->bytes.size());
    QueueFrame(conv, header, {}, block->bytes.data(), block->bytes.size(), false);
    // QueueFrame has by now written the bytes or copied them into the queue, so the block is no
    // longer needed.
    if (block->owner != DataOwner::kAppOwned) instance.data.Free(returned);
    return true;
}

// A handle that a server callback returned for a conversation that ended meanwhile: nothing will
// send it, so it is freed as if sent (the application keeps only what it owns).
void DropReturnedData(Instance& instance, HDDEDATA returned) {
    DataBlock* block = instance.data.Find(returned);
    if (block != nullptr && block->owner != DataOwner::kAppOwned) instance.data.Free(returned);
}

// Reduces a callback result to one status flag, with DDE_FACK winning: 0xC000 gives 0x8000, 0x4000
// stays 0x4000, and 1 gives 0.
DWORD StatusOf(HDDEDATA result) {
    if ((result & DDE_FACK) != 0) return DDE_FACK;
    if ((result & DDE_FBUSY) != 0) return DDE_FBUSY;
    return DDE_FNOTPROCESSED;
}

// ---- server side ----

void OnHello(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    Instance& instance = *conv->instance;
    // Topic and service are copied out because the frame is consumed before the callback runs. A
    // wait inside the callback can process the same input buffer, and would meet this frame a
    // second time if it were still there.
    const std::string topicText(frame.name);
    const std::string serviceText(reinterpret_cast<const char*>(frame.data), frame.header.dataLength);
    // Both the process and the instance must match: two instances of one task talking to each
    // other do not count as a self-connection.
    const bool same =
        frame.header.arg1 == static_cast<std::uint32_t>(::getpid()) && frame.header.arg2 == instance.id;
    // The flags field of a hello carries the protocol version. The service must be the one whose
    // listener accepted the socket, without regard to case.
    const bool valid = frame.header.flags == kProtocolVersion && !topicText.empty() &&
                       serviceText.size() <= kMaxFrameName &&
                       CompareFolded(serviceText, conv->expectedService) == 0;
    conv->in.Consume(frame.size);
    conv->sameInstance = same;
    bool accept = valid && (instance.flags & CBF_FAIL_CONNECTIONS) == 0 &&
                  !(same && (instance.flags & CBF_FAIL_SELFCONNECTIONS) != 0);
    if (accept) {
        // These two references belong to the conversation and are given back by
        // ReleaseConversationNames.
        conv->topic = instance.atoms.Add(topicText);
        conv->service = instance.atoms.Add(serviceText);
        // The conversation handle passed is 0 because nothing is established yet. Any non-zero
        // result accepts.
        accept = Invoke(instance, XTYP_CONNECT, 0, 0, conv->topic, conv->service, 0, 0, same ? 1 : 0) != 0;
    }
    // The callback may have closed this conversation or ended the instance, and then there is
    // nobody left to answer.
    if (conv->state == ConvState::kDead || !instance.alive) return;
    FrameHeader ack;
    ack.kind = FrameKind::kHelloAck;
    ack.arg1 = accept ? 1 : 0;
    // Flushed at once, because the partner is waiting for this answer.
    QueueFrame(*conv, ack, {}, nullptr, 0, true);
    if (!accept) {
        // The refusal has to reach the partner before the socket closes. If it did not fit now,
        // OnConversationEvent closes the conversation once the queue is empty or writing has
        // failed.
        conv->closeAfterFlush = true;
        conv->readPaused = true;  // nothing more is read from a refused partner
        if (conv->out.Empty() || conv->writeFailed) {
            CloseSocket(*conv);
            ReleaseConversationNames(*conv);
            instance.conversations.erase(conv->handle);
        }
        return;
    }
    // Set before the confirmation, so that the callback already finds a connected conversation.
    conv->state = ConvState::kConnected;
    if ((instance.flags & CBF_SKIP_CONNECT_CONFIRMS) == 0)
        Invoke(instance, XTYP_CONNECT_CONFIRM, 0, conv->handle, conv->topic, conv->service, 0, 0,
               same ? 1 : 0);
}

struct ServerTransaction {
    UINT type;
    DWORD failFlag;  // CBF_FAIL_... that refuses it without a callback
    bool carriesData;
};

// A type that is not listed here is answered as not processed. XTYP_ADVSTOP has no fail flag, so a
// partner can end its loops whatever the instance refuses.
constexpr ServerTransaction kServerTransactions[] = {
    {XTYP_POKE, CBF_FAIL_POKES, true},
    {XTYP_EXECUTE, CBF_FAIL_EXECUTES, true},
    {XTYP_REQUEST, CBF_FAIL_REQUESTS, false},
    {XTYP_ADVSTART, CBF_FAIL_ADVISES, false},
    {XTYP_ADVSTOP, 0, false},
};

// Item and format together identify a loop. Starting the same one again only replaces its flags,
// so the partner does not receive each change twice.
void AddLink(Instance& instance, Conversation& conv, HSZ item, UINT format, UINT flags) {
    for (AdviseLink& link : conv.links)
        if (link.item == item && link.format == format) {
            link.flags = flags;
            return;
        }
    // The link needs its own reference, since the one held by the caller's TempName ends with the
    // transaction.
    instance.atoms.Keep(item);
    conv.links.push_back(AdviseLink{item, format, flags, false});
}

void RemoveLinks(Instance& instance, Conversation& conv, HSZ item, UINT format) {
    for (auto it = conv.links.begin(); it != conv.links.end();) {
        // Format 0 stops the item's loops in every format; any other value stops just the loop in
        // that format.
        if (it->item == item && (format == 0 || it->format == format)) {
            instance.atoms.Release(it->item);
            it = conv.links.erase(it);
        } else {
            ++it;
        }
    }
}

void OnTransaction(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    // Declared first and so destroyed last: the destructors of item and data below still use the
    // instance, even if the callback has uninitialized it.
    std::shared_ptr<Instance> keep = conv->instance;
    Instance& instance = *keep;
    const FrameHeader header = frame.header;
    // Splits the advise modifiers from the type: 0x1034 gives the flag 0x0004 (XTYPF_NODATA) and
    // the type 0x1030 (XTYP_ADVSTART).
    const UINT typeFlags = header.arg1 & (XTYPF_NODATA | XTYPF_ACKREQ);
    const UINT type = header.arg1 & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    const ServerTransaction* kind = nullptr;
    for (const ServerTransaction& entry : kServerTransactions)
        if (entry.type == type) kind = &entry;

    TempName item(instance, frame.name);
    std::unique_ptr<TempData> data;
    if (kind != nullptr && kind->carriesData)
        data = std::make_unique<TempData>(instance, frame.data, header.dataLength, item.get(), header.format);
    // Name and data have been copied into handles above, so the frame can go before the callback,
    // which may wait and process further frames of this conversation.
    conv->in.Consume(frame.size);

    // A refused transaction still gets a reply; without one the partner would wait until its
    // time-out.
    if (kind == nullptr || (instance.flags & kind->failFlag) != 0) {
        Reply(*conv, header.transaction, DDE_FNOTPROCESSED, header.format, nullptr, 0, false);
        return;
    }
    const HSZ topic = conv->topic;
    DWORD status = DDE_FNOTPROCESSED;
    if (type == XTYP_POKE) {
        status = StatusOf(
            Invoke(instance, XTYP_POKE, header.format, conv->handle, topic, item.get(), data->get(), 0, 0));
    } else if (type == XTYP_EXECUTE) {
        status = StatusOf(Invoke(instance, XTYP_EXECUTE, 0, conv->handle, topic, 0, data->get(), 0, 0));
    } else if (type == XTYP_REQUEST) {
        const HDDEDATA result =
            Invoke(instance, XTYP_REQUEST, header.format, conv->handle, topic, item.get(), 0, 0, 0);
        // The conversation ended inside the callback. The returned handle has passed to the
        // library all the same, so it must be freed here.
        if (conv->state != ConvState::kConnected) {
            DropReturnedData(instance, result);
            return;
        }
        FrameHeader reply;
        reply.kind = FrameKind::kReply;
        reply.transaction = header.transaction;
        reply.format = header.format;
        reply.arg1 = DDE_FACK;
        if (SendReturnedData(instance, result, reply, *conv)) return;
        // No data came back. Only the exact value DDE_FBUSY is reported as busy; 0 and other
        // unknown handles mean not processed.
        status = result == DDE_FBUSY ? DDE_FBUSY : DDE_FNOTPROCESSED;
    } else if (type == XTYP_ADVSTART) {
        const HDDEDATA result =
            Invoke(instance, XTYP_ADVSTART, header.format, conv->handle, topic, item.get(), 0, 0, 0);
        // A loop is recorded only if the callback agreed, the item has a name and the conversation
        // outlived the callback. A link added to a dead conversation would keep its item
        // reference.
        if (result != 0 && item.get() != 0 && conv->state == ConvState::kConnected) {
            AddLink(instance, *conv, item.get(), header.format, typeFlags);
            status = DDE_FACK;
        }
    } else if (type == XTYP_ADVSTOP) {
        // The links go first, so a change posted from within the callback no longer reaches this
        // loop. The partner gets DDE_FACK whatever the callback returns.
        RemoveLinks(instance, *conv, item.get(), header.format);
        Invoke(instance, XTYP_ADVSTOP, header.format, conv->handle, topic, item.get(), 0, 0, 0);
        status = DDE_FACK;
    }
    // Covers the types above that ran a callback and have no check of their own.
    if (conv->state != ConvState::kConnected) return;
    Reply(*conv, header.transaction, status, header.format, nullptr, 0, false);
}

// ---- client side ----

void OnHelloAck(Conversation& conv, const FrameView& frame) {
    conv.in.Consume(frame.size);
    // Set for a refusal too. The two outcomes differ in the state: only an arg1 of 1 moves it to
    // kConnected, a refusal leaves it at kConnecting.
    conv.helloAnswered = true;
    if (frame.header.arg1 == 1) conv.state = ConvState::kConnected;
}

void OnReply(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    std::shared_ptr<Instance> keep = conv->instance;
    Instance& instance = *keep;
    const FrameHeader header = frame.header;
    const bool hasData = (header.flags & kFlagHasData) != 0;
    SyncWait* wait = conv->sync;
    // The synchronous wait is checked before the asynchronous queue. Once it is done, a second
    // reply with the same number no longer touches its result.
    if (wait != nullptr && wait->transaction == header.transaction && !wait->done) {
        wait->status = header.arg1;
        if (wait->type == XTYP_REQUEST && hasData) {
            // Created for the requester instead of as a TempData, because the handle has to
            // outlive this function and is returned by the waiting call.
            wait->result = instance.data.Create(frame.data, header.dataLength, wait->item, header.format,
                                                DataOwner::kRequester);
            if (wait->result == 0) wait->error = DMLERR_MEMORY_ERROR;
        }
        wait->done = true;
        conv->in.Consume(frame.size);
        return;
    }
    auto pending = conv->async.begin();
    while (pending != conv->async.end() && pending->transaction != header.transaction) ++pending;
    if (pending == conv->async.end() || pending->finished) {
        conv->in.Consume(frame.size);  // a late reply: its transaction timed out or was abandoned
    } else {
        // Copied, because the callback may start transactions or end the conversation, and both
        // change the queue behind the iterator.
        const PendingAsync done = *pending;
        // Marked before the callback, so a nested pass neither completes it again nor releases its
        // item. Finished entries leave only from the front: if 6 completes before 5, both stay
        // queued until 5 is done.
        pending->finished = true;
        std::unique_ptr<TempData> data;
        if (done.type == XTYP_REQUEST && hasData)
            data =
                std::make_unique<TempData>(instance, frame.data, header.dataLength, done.item, header.format);
        conv->in.Consume(frame.size);
        // The callback sees the data handle of a request, else TRUE for an acknowledged
        // transaction and 0 for a refused one. The full status goes along as the last argument.
        const HDDEDATA result = data ? data->get() : ((header.arg1 & DDE_FACK) != 0 ? TRUE : 0);
        Invoke(instance, XTYP_XACT_COMPLETE, done.format, conv->handle, conv->topic, done.item, result,
               done.transaction, header.arg1);
        if (done.item != 0 && instance.alive) instance.atoms.Release(done.item);
    }
    while (!conv->async.empty() && conv->async.front().finished) conv->async.pop_front();
}

void OnAdviseData(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    std::shared_ptr<Instance> keep = conv->instance;
    Instance& instance = *keep;
    const FrameHeader header = frame.header;
    TempName item(instance, frame.name);
    std::unique_ptr<TempData> data;
    if ((header.flags & kFlagHasData) != 0)
        data = std::make_unique<TempData>(instance, frame.data, header.dataLength, item.get(), header.format);
    // Consumed only after the name and data have been copied into handles, and before the
    // callback, which may process more frames.
    conv->in.Consume(frame.size);
    // A notice of a loop without data arrives with data handle 0. The callback's result is not
    // used.
    Invoke(instance, XTYP_ADVDATA, header.format, conv->handle, conv->topic, item.get(),
           data ? data->get() : 0, 0, 0);
}

// ---- reading ----

// The frames each side may receive in each state; anything else is a protocol violation.
bool Acceptable(const Conversation& conv, FrameKind kind) {
    // During the handshake each side accepts a single kind of frame: the client an answer, the
    // server a hello. Once connected, a second hello is a violation like any other misplaced
    // frame.
    if (conv.state == ConvState::kConnecting)
        return kind == (conv.client ? FrameKind::kHelloAck : FrameKind::kHello);
    if (conv.client) return kind == FrameKind::kReply || kind == FrameKind::kAdvData;
    return kind == FrameKind::kXact;
}

void ProcessFrames(const std::shared_ptr<Conversation>& conv) {
    // Both conditions are tested again for each frame, since any handler may have run a callback
    // that ended the conversation or the instance. Each handler consumes its own frame, which is
    // what moves the loop forward.
    while (conv->state != ConvState::kDead && conv->instance->alive) {
        FrameView frame;
        std::size_t needed = 0;
        const DecodeResult result = DecodeFrame(conv->in.Data(), conv->in.Size(), &frame, &needed);
        // Remembered for ReadConversation, which makes room for the whole frame at once when it is
        // larger than a normal read.
        conv->needed = needed;
        // The incomplete frame stays in the buffer until more bytes arrive.
        if (result == DecodeResult::kNeedMore) return;
        if (result == DecodeResult::kBad || !Acceptable(*conv, frame.header.kind)) {
            BreakConversation(conv, DMLERR_SYS_ERROR);
            return;
        }
        switch (frame.header.kind) {
            case FrameKind::kHello:
                OnHello(conv, frame);
                break;
            case FrameKind::kHelloAck:
                OnHelloAck(*conv, frame);
                break;
            case FrameKind::kXact:
                OnTransaction(conv, frame);
                break;
            case FrameKind::kReply:
                OnReply(conv, frame);
                break;
            case FrameKind::kAdvData:
                OnAdviseData(conv, frame);
                break;
        }
        if (!conv->instance->alive) return;
    }
}

void ReadConversation(const std::shared_ptr<Conversation>& conv) {
    for (int round = 0; round < kReadRounds; ++round) {
        if (conv->state == ConvState::kDead || conv->readPaused) return;
        // With 1,000,000 bytes needed and 262,144 present, 737,856 are missing. That is more than
        // kReadChunk, so the buffer grows once by that amount instead of in several steps.
        const std::size_t missing = conv->needed > conv->in.Size() ? conv->needed - conv->in.Size() : 0;
        std::uint8_t* room = conv->in.Reserve(std::max(kReadChunk, missing));
        const std::size_t space = conv->in.Room();
        const ssize_t got = ::recv(conv->fd, room, space, MSG_DONTWAIT);
        if (got > 0) {
            conv->in.Commit(static_cast<std::size_t>(got));
            ProcessFrames(conv);
            // A short read saves the extra call that would only report that nothing is left.
            if (static_cast<std::size_t>(got) < space) break;  // the socket is drained
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        BreakConversation(conv, DMLERR_NO_ERROR);  // end of stream or a broken socket: the partner is gone
        return;
    }
    if (conv->state == ConvState::kDead) return;
    // A partner that keeps sending transactions without reading the replies would make the output
    // grow without bound; leaving its requests unread holds it back.
    if (!conv->client && conv->out.Size() > kPauseReading) conv->readPaused = true;
    // Sends the replies queued by the frames just handled, lifts the pause if the output is small
    // enough, and brings the epoll interest up to date.
    Flush(*conv);
    conv->in.Trim();
}

void AcceptOn(const std::shared_ptr<Instance>& instance, std::uint32_t registrationId) {
    for (int n = 0; n < kAcceptsPerCall && instance->alive; ++n) {
        const Registration* registration = nullptr;
        // Found by id, because a callback run for an earlier event of the same batch may have
        // unregistered the name.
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
        // OnHello compares the service named by the partner with this one.
        conv->expectedService = registration->folded;
        if (!Watch(fd, ConversationToken(conv->handle), EPOLLIN)) {
            ::close(fd);
            continue;
        }
        // Records what Watch has just registered, so that SetInterest can tell when a change is
        // needed.
        conv->events = EPOLLIN;
        // The application does not know of the conversation yet; its callback first runs when the
        // hello arrives.
        instance->conversations.emplace(conv->handle, conv);
    }
}

// ---- deferred work: queued frames, registration notices and advise data ----

// Writes the frames queued since the sources were last polled (run before every poll, so nothing
// queued waits while the task sleeps): what a socket does not take now stays queued, and its
// conversation waits for writability in the epoll set.
void FlushQueued() {
    Library& lib = Lib();
    if (lib.toFlush.empty()) return;
    std::vector<HCONV> handles;
    // Taken out in one step, so the loop works on a list that cannot change under it. The entries
    // are handles, not pointers: a conversation that ended since it was queued is simply not
    // found.
    handles.swap(lib.toFlush);
    for (const HCONV handle : handles) {
        std::shared_ptr<Instance> owner = lib.slots[handle >> 24];
        if (!owner || !owner->alive) continue;
        auto found = owner->conversations.find(handle);
        if (found == owner->conversations.end()) continue;
        std::shared_ptr<Conversation> conv = found->second;
        // Cleared first, so that a later QueueFrame puts the conversation on the list again.
        conv->flushQueued = false;
        if (!conv->out.Empty()) Flush(*conv);
    }
    if (lib.toFlush.empty()) {
        handles.clear();
        lib.toFlush.swap(handles);  // keeps the capacity for the next burst
    }
}

void DeliverNotices() {
    Library& lib = Lib();
    while (!lib.notices.empty()) {
        // Copied and removed before any callback runs, since a callback may add notices or pump
        // and enter this function again.
        const Notice notice = lib.notices.front();
        lib.notices.pop_front();
        const DWORD skip = notice.type == XTYP_REGISTER ? CBF_SKIP_REGISTRATIONS : CBF_SKIP_UNREGISTRATIONS;
        // The pointer is copied on purpose: it keeps the instance in existence if its own callback
        // uninitializes it.
        for (std::shared_ptr<Instance> instance : lib.slots) {
            if (!instance || !instance->alive || instance->id == notice.from || (instance->flags & skip) != 0)
                continue;
            TempName name(*instance, notice.name);
            Invoke(*instance, notice.type, 0, 0, name.get(), name.get(), 0, 0, 0);
        }
    }
}

void SendAdvise(const std::shared_ptr<Conversation>& conv, const std::shared_ptr<Instance>& instance) {
    // Counts the changed links for the XTYP_ADVREQ callback, which is told how many are still to
    // come: with three changed links it sees 2, 1 and 0.
    std::size_t remaining = 0;
    for (const AdviseLink& link : conv->links) remaining += link.changed ? 1 : 0;
    // Walks by index and reads the size each time, because the callback may add or remove links.
    for (std::size_t i = 0; i < conv->links.size(); ++i) {
        if (conv->state != ConvState::kConnected || !instance->alive) return;
        // The remaining links stay marked as changed. Several changes to an item meanwhile
        // collapse into that one mark, so the partner later gets one frame with the newest data.
        if (conv->out.Size() > DDE_MAX_ASYNC_BYTES) {
            Lib().advisePending = true;  // sent once the partner has read what waits
            return;
        }
        // A copy, since the vector may move its elements during the callback.
        AdviseLink link = conv->links[i];
        if (!link.changed) continue;
        // Cleared before the callback is asked. A change posted while it runs sets the mark again
        // and is sent in a later pass; clearing afterwards would lose it.
        conv->links[i].changed = false;
        --remaining;
        const std::string* name = instance->atoms.Text(link.item);
        FrameHeader header;
        header.kind = FrameKind::kAdvData;
        header.format = link.format;
        // The text is copied because a pointer into the atom table is valid only until the table
        // next changes, which the callback can cause.
        const std::string itemName = name != nullptr ? *name : std::string();
        header.nameLength = static_cast<std::uint16_t>(itemName.size());
        if ((link.flags & XTYPF_NODATA) != 0) {
            QueueFrame(*conv, header, itemName, nullptr, 0, false);
            continue;
        }
        const HDDEDATA data = Invoke(*instance, XTYP_ADVREQ, link.format, conv->handle, conv->topic,
                                     link.item, 0, static_cast<DWORD>(remaining), 0);
        if (conv->state != ConvState::kConnected || !instance->alive) {
            DropReturnedData(*instance, data);
            return;
        }
        DataBlock* block = instance->data.Find(data);
        // The callback supplied no data, so the partner hears nothing of this change.
        if (block == nullptr) continue;
        if (block->format != 0) header.format = block->format;
        header.flags = kFlagHasData;
        header.dataLength = static_cast<std::uint32_t>(block->bytes.size());
        QueueFrame(*conv, header, itemName, block->bytes.data(), block->bytes.size(), false);
        if (block->owner != DataOwner::kAppOwned) instance->data.Free(data);
    }
    Flush(*conv);
}

void DeliverAdvise() {
    Library& lib = Lib();
    if (!lib.advisePending) return;
    // Reset before the loop, because SendAdvise sets it again for a conversation whose output is
    // too full.
    lib.advisePending = false;
    for (std::shared_ptr<Instance> instance : lib.slots) {
        if (!instance || !instance->alive) continue;
        // The conversations are gathered first: a callback may connect or disconnect, which would
        // invalidate an iterator into the map. The shared pointers keep each one in existence
        // until its turn.
        std::vector<std::shared_ptr<Conversation>> convs;
        for (auto& entry : instance->conversations)
            if (!entry.second->client && !entry.second->links.empty()) convs.push_back(entry.second);
        for (auto& conv : convs) SendAdvise(conv, instance);
    }
}

void OnWake() {
    Library& lib = Lib();
    std::uint64_t count = 0;
    // Reading resets the event counter, so the descriptor stops being readable. The value itself
    // does not matter.
    if (::read(lib.wakeFd, &count, sizeof count) < 0) {
    }
    // Cleared before the deliveries, so that a callback which registers a name or posts a change
    // can wake the library again.
    lib.wakePending = false;
    DeliverNotices();
    DeliverAdvise();
}

void OnConversationEvent(std::uint64_t token, std::uint32_t events) {
    const auto handle = static_cast<HCONV>(token & 0xFFFFFFFF);
    std::shared_ptr<Instance> owner = Lib().slots[handle >> 24];
    // An earlier event of the same batch may have ended the instance or the conversation. The
    // token holds a handle, so a stale event finds nothing instead of following a dangling
    // pointer.
    if (!owner || !owner->alive) return;
    auto found = owner->conversations.find(handle);
    if (found == owner->conversations.end()) return;
    std::shared_ptr<Conversation> conv = found->second;
    // Running out of memory for one partner's frames ends that conversation alone; it does not
    // unwind through the task's message loop.
    try {
        if ((events & EPOLLOUT) != 0) Flush(*conv);
        if (conv->closeAfterFlush && (conv->out.Empty() || conv->writeFailed)) {
            CloseSocket(*conv);
            ReleaseConversationNames(*conv);
            owner->conversations.erase(handle);
            return;
        }
        // epoll reports hang-ups and errors even when reading is not asked for. A paused
        // conversation would be woken over and over, so reading is allowed again to let it find
        // the end of the stream.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) conv->readPaused = false;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadConversation(conv);
    } catch (const std::bad_alloc&) {
        BreakConversation(conv, DMLERR_MEMORY_ERROR);
    }
}

void OnLibraryEvents(int fd, void*) {
    Library& lib = Lib();
    if (fd != lib.epollFd) return;
    epoll_event events[kMaxEvents];
    // The time-out of 0 keeps this from blocking: the task's own poll has done the waiting.
    const int count = ::epoll_wait(fd, events, kMaxEvents, 0);
    for (int i = 0; i < count; ++i) {
        if (lib.epollFd != fd) return;  // the last instance went away inside a callback
        const std::uint64_t token = events[i].data.u64;
        switch (KindOf(token)) {
            case TokenKind::kWake:
                OnWake();
                break;
            case TokenKind::kListener: {
                // Bits 32 to 39 hold the slot and the low 32 bits the registration id, as packed
                // by ListenerToken.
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

Library& Lib() {
    static Library library;
    return library;
}

std::uint64_t ConversationToken(HCONV handle) {
    // Handle 0x02000005 becomes 0x0300000002000005. The handle's own top byte, here slot 2, leads
    // back to its instance.
    return (static_cast<std::uint64_t>(TokenKind::kConversation) << 56) | handle;
}

std::uint64_t ListenerToken(std::uint32_t slot, std::uint32_t registration) {
    // Slot 2 with registration 7 gives 0x0200000200000007.
    return (static_cast<std::uint64_t>(TokenKind::kListener) << 56) |
           (static_cast<std::uint64_t>(slot) << 32) | registration;
}

bool Watch(int fd, std::uint64_t token, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(Lib().epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Unwatch(int fd) {
    ::epoll_ctl(Lib().epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void WakeLibrary() {
    Library& lib = Lib();
    // One pending wake serves all work added before OnWake runs, so a burst of posted changes
    // costs a single write.
    if (lib.wakePending || lib.wakeFd < 0) return;
    const std::uint64_t one = 1;
    if (::write(lib.wakeFd, &one, sizeof one) == sizeof one) lib.wakePending = true;
}

namespace {

// At exit, the socket files of names still registered go (a task that ends without DdeUninitialize
// would leave them for the next connector to find stale).
void RemoveRegistrationsAtExit() {
    Library& lib = Lib();
    for (const auto& instance : lib.slots)
        if (instance)
            for (const Registration& registration : instance->names)
                lib.rendezvous.Remove(registration.fileName);
}

}  // namespace

bool StartEngine(std::string* problem) {
    Library& lib = Lib();
    // Later instances share the engine that the first one set up.
    if (lib.epollFd >= 0) return true;
    // The two static initializers run once per process, although the engine can stop and start
    // again with the instances; a second registration would run the hooks twice.
    static const bool cleanupRegistered = std::atexit(RemoveRegistrationsAtExit) == 0;
    (void)cleanupRegistered;
    static const bool flushHooked = (platform::AddPollPreparer(FlushQueued), true);
    (void)flushHooked;
    if (!lib.rendezvous.Open(problem)) return false;
    lib.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    lib.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (lib.epollFd < 0 || lib.wakeFd < 0 ||
        !Watch(lib.wakeFd, static_cast<std::uint64_t>(TokenKind::kWake) << 56, EPOLLIN) ||
        !platform::AddTaskSource(lib.epollFd, OnLibraryEvents, nullptr)) {
        *problem = std::string("DDE: cannot set up the event set: ") + std::strerror(errno);
        // Gives back whatever was obtained before the failing step. With epollFd at -1 again, a
        // later call starts from the beginning.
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
    Library& lib = Lib();
    // One occupied slot is enough to keep the engine running.
    for (const auto& instance : lib.slots)
        if (instance) return;
    if (lib.epollFd < 0) return;
    // The task must stop polling the descriptor before it is closed.
    platform::RemoveTaskSource(lib.epollFd);
    ::close(lib.epollFd);
    ::close(lib.wakeFd);
    lib.epollFd = lib.wakeFd = -1;
    // Work left over from the last instance is dropped, so that a later start does not deliver old
    // notices or believe a wake is already under way.
    lib.wakePending = false;
    lib.advisePending = false;
    lib.notices.clear();
    lib.rendezvous.Close();
}

HCONV NewConversationHandle(Instance& instance) {
    HCONV handle;
    do {
        // The slot in the top byte lets a bare handle find its instance. After 0x00FFFFFF the
        // counter goes on at 1, and handles still in use are passed over.
        handle = (instance.slot << 24) | instance.nextConversation;
        instance.nextConversation = (instance.nextConversation + 1) & 0x00FFFFFF;
        if (instance.nextConversation == 0) instance.nextConversation = 1;
    } while (instance.conversations.count(handle) != 0);
    return handle;
}

void QueueFrame(Conversation& conv, const FrameHeader& header, std::string_view name, const void* data,
                std::size_t size, bool flushNow) {
    // Frames for a conversation that has ended or can no longer write are dropped without an
    // error.
    if (conv.state == ConvState::kDead || conv.writeFailed) return;
    FrameHeader h = header;
    // The lengths are taken from the arguments, so the header always agrees with the bytes that
    // follow it.
    h.nameLength = static_cast<std::uint16_t>(name.size());
    h.dataLength = static_cast<std::uint32_t>(size);
    std::uint8_t head[kHeaderSize];
    EncodeHeader(h, head);
    // Direct writing needs an empty queue; otherwise this frame would overtake the ones waiting
    // there.
    if (conv.out.Empty() && size >= kDirectWrite) {
        // A large block goes to the socket straight from the caller's buffer; only what does not fit
        // now is copied into the queue.
        iovec parts[3] = {{head, kHeaderSize},
                          {const_cast<char*>(name.data()), name.size()},
                          {const_cast<void*>(data), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        ssize_t sent = ::sendmsg(conv.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A failed write counts as nothing sent. The whole frame is then queued, and the next
        // Flush meets the error and sorts it out.
        if (sent < 0) sent = 0;
        // Walks the three parts past the bytes already sent. With kHeaderSize + 4 bytes sent and a
        // name of 10, the header is skipped, the last 6 bytes of the name are queued, and then all
        // of the data.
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
        conv.out.Append(head, kHeaderSize);
        conv.out.Append(name.data(), name.size());
        conv.out.Append(data, size);
    }
    if (flushNow || conv.out.Size() >= kFlushThreshold) {
        Flush(conv);
    } else if (!conv.flushQueued) {
        // The flag keeps the conversation on the list once, however many frames are queued before
        // the next poll.
        conv.flushQueued = true;  // written before the task next polls its sources
        Lib().toFlush.push_back(conv.handle);
    }
}

void Flush(Conversation& conv) {
    if (conv.state == ConvState::kDead) return;
    while (!conv.out.Empty()) {
        // MSG_NOSIGNAL turns a write to a closed partner into an error return; otherwise SIGPIPE
        // could end the task.
        const ssize_t sent = ::send(conv.fd, conv.out.Data(), conv.out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            conv.out.Consume(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        conv.out.Clear();  // the partner is gone: its end is reported by the read side
        // Makes QueueFrame drop later frames, and lets OnHello and OnConversationEvent close a
        // refused conversation although its answer never got out.
        conv.writeFailed = true;
        conv.readPaused = false;
        break;
    }
    // Now that enough output has drained, reading resumes. Links that SendAdvise left marked are
    // taken up again through a wake-up, because no other event would bring them back.
    if (conv.out.Size() <= DDE_MAX_ASYNC_BYTES) {
        conv.readPaused = false;
        if (!conv.links.empty()) {
            for (const AdviseLink& link : conv.links)
                if (link.changed) {
                    Lib().advisePending = true;
                    WakeLibrary();
                    break;
                }
        }
    }
    if (conv.out.Empty()) conv.out.Trim();
    // Run on each pass, so EPOLLOUT is requested exactly while something is left over.
    SetInterest(conv);
}

void CloseConversation(Conversation& conv, UINT waitError) {
    if (conv.state == ConvState::kDead) return;
    // Has to come before CloseSocket, which discards the queue. There is only this one attempt; it
    // does not wait for a slow partner.
    Flush(conv);  // what is queued goes out if the socket takes it now
    CloseSocket(conv);
    if (conv.sync != nullptr) {
        // The caller chooses the error that an interrupted synchronous transaction reports. Unlike
        // BreakConversation, this path runs no callback and leaves the names and the map entry to
        // the caller.
        conv.sync->error = waitError;
        conv.sync->done = true;
    }
    conv.helloAnswered = true;
    ReleasePending(conv);
}

void ReleaseConversationNames(Conversation& conv) {
    Instance& instance = *conv.instance;
    if (conv.service != 0) instance.atoms.Release(conv.service);
    if (conv.topic != 0) instance.atoms.Release(conv.topic);
    // Zeroed, as the links are cleared below, so that a second call releases nothing twice.
    conv.service = conv.topic = 0;
    for (const AdviseLink& link : conv.links) instance.atoms.Release(link.item);
    conv.links.clear();
}

HDDEDATA Invoke(Instance& instance, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                DWORD data1, DWORD data2) {
    // An instance that has ended answers 0, which the callers here take as a refusal, as not
    // processed or as no data. They need no check of their own before calling, only after it.
    if (!instance.alive || instance.callback == nullptr) return 0;
    return instance.callback(type, format, conv, hsz1, hsz2, data, data1, data2);
}

namespace {

bool SpinIsWorthwhile() {
    static const bool worthwhile = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return worthwhile;
}

}  // namespace

bool ModalWait(DWORD timeoutMs, const std::function<bool()>& done, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    // Fixed once at the start, so messages handled during the wait do not extend it.
    const Clock::time_point deadline = started + std::chrono::milliseconds(timeoutMs);
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
        if (done()) break;
        MSG msg;
        // After WM_QUIT no further message is taken from the queue; the wait goes on through the
        // task sources alone.
        if (!quit && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = msg.wParam;
            } else {
                TranslateMessage(&msg);
                DispatchMessage(&msg);
            }
            // Checked after each message as well, or a steady stream of them could hold the wait
            // past its deadline.
            if (Clock::now() >= deadline) break;
            continue;
        }
        // Looking for a message also services the sources, so the reply may have come in since the
        // test at the top.
        if (done()) break;
        const Clock::time_point now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        if (left <= 0) break;
        // A partner on the same machine usually answers within microseconds: look again for a
        // moment before sleeping, which saves the wake-up of this task on the round trip. With a
        // single processor the partner cannot answer while this task looks, so it sleeps at once.
        if (SpinIsWorthwhile() && now - started < spin) continue;  // PeekMessage services the sources again
        // Rounded up: 1500 microseconds become 2 ms, and 1 microsecond becomes 1 ms. Rounding down
        // would give 0 near the deadline and make the loop spin.
        const long long ms = (left + 999) / 1000;
        platform::ServiceTaskSources(ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
    }
    // The quit message was taken from the queue during the wait, so it is posted again for the
    // task's own message loop to see.
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    // Tested one last time, so an answer that arrived just as the time ran out still counts.
    return done();
}

}  // namespace ddeml
