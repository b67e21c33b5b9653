// The protocol of the DDE management library: what each frame means on either side of a
// conversation and the callbacks it gives. The server side answers the hello, keeps the advise links
// and runs the transactions; the client side takes the hello's answer, the replies of its
// transactions and the advise data. It decides which frames each side may receive, and does the
// deferred work: registration notices and advise data. The sockets, the epoll set and the queued
// frames are ddeml_transport.cpp's. Everything here runs on the task's thread, from message retrieval
// (the handler) or from the calls of ddeml.cpp.
//
// Pumping: every callback may pump (and so re-enter the handler); the conversations and instances
// worked on are held by shared_ptr across them (a frame's handler takes the conversation held, and
// the conversation holds its instance for its whole life). Nothing here pumps by itself. A reply
// that answers a run of transactions keeps what it has not yet completed in the conversation, so a
// pumping completion callback that reads the conversation again finishes the run before it decodes
// the next frame.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ddeml_internal.h"

namespace ddeml {

namespace {

// ---- references held for the length of a callback ----

// A name of an incoming frame as a string handle of the instance, with a reference of its own.
class TempName {
  public:
    TempName(Instance& instance, std::string_view text)
        : instance_(instance), handle_(text.empty() ? 0 : instance.atoms.Add(text)) {}
    // A handle of the instance that something else holds now: one more reference to it.
    TempName(Instance& instance, HSZ handle) : instance_(instance), handle_(handle) {
        if (handle_ != 0 && !instance.atoms.Keep(handle_)) handle_ = 0;
    }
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

void ReleasePending(Conversation& conv) {
    Instance& instance = *conv.instance;
    for (std::size_t i = 0; i < conv.async.size(); ++i) {
        const PendingAsync& pending = conv.async[i];
        if (!pending.finished && pending.item != 0) instance.atoms.Release(pending.item);
    }
    conv.async.clear();
    conv.replyRun.Clear();
}

}  // namespace

// Ends a conversation that broke (the partner exited, closed, or sent a malformed frame) and tells
// this side's callback. error, when not 0, is reported as XTYP_ERROR first.
void BreakConversation(const std::shared_ptr<Conversation>& conv, UINT error) {
    if (conv->state == ConvState::kDead) return;
    const bool wasConnected = conv->state == ConvState::kConnected;
    std::shared_ptr<Instance> instance = conv->instance;
    CloseSocket(*conv);
    if (conv->sync != nullptr && !conv->sync->done) {  // an answer already taken stands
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
        auto found = instance->conversations.find(conv->handle);
        if (found != instance->conversations.end() && found->second == conv) {
            ReleaseConversationNames(*conv);
            instance->conversations.erase(found);
        }
    }
}

namespace {

// Queues a reply. One without data joins the run of the frame queued last, if it is such a reply
// answered alike and still whole (ReplyJoin::kJoin); the frame goes out once it answers
// kRepliesPerFlush transactions. When the partner has not taken it then, it does not read: later
// replies go out one frame each until it has taken all that waits (Flush ends kSingle), so what
// waits for a partner that does not read grows by a frame per answer and the read pause meets it
// as it did before runs. A partner that reads keeps getting runs: the answers to its window of
// transactions in flight fit its socket.
void Reply(Conversation& conv, DWORD transaction, DWORD status, UINT format, const void* data,
           std::size_t size, bool hasData) {
    const bool bare = !hasData && size == 0;
    if (bare && conv.replyJoin == ReplyJoin::kJoin) {
        std::uint8_t* last = conv.out.Tail(kHeaderSize);
        if (last != nullptr && ExtendReply(last, transaction, status, format)) {
            if (++conv.replyRunLength >= kRepliesPerFlush) {
                Flush(conv);  // an empty queue starts the next run afresh
                if (!conv.out.Empty()) conv.replyJoin = ReplyJoin::kSingle;
            }
            return;
        }
    }
    FrameHeader header;
    header.kind = FrameKind::kReply;
    header.flags = hasData ? kFlagHasData : 0;
    header.transaction = transaction;
    header.format = format;
    header.dataLength = static_cast<std::uint32_t>(size);
    header.arg1 = status;
    QueueFrame(conv, header, {}, data, size, false);  // ends a run being joined
    if (bare && conv.replyJoin == ReplyJoin::kNewFrame && conv.state != ConvState::kDead &&
        !conv.writeFailed) {
        conv.replyJoin = ReplyJoin::kJoin;
        conv.replyRunLength = 1;
    }
}

// The data of a handle that a server callback returned, sent and then freed unless the application
// keeps it.
bool SendReturnedData(Instance& instance, HDDEDATA returned, FrameHeader header, Conversation& conv) {
    DataBlock* block = instance.data.Find(returned);
    if (block == nullptr) return false;
    if (block->format != 0) header.format = block->format;
    header.flags = kFlagHasData;
    header.dataLength = static_cast<std::uint32_t>(block->bytes.size());
    QueueFrame(conv, header, {}, block->bytes.data(), block->bytes.size(), false);
    if (block->owner != DataOwner::kAppOwned) instance.data.Free(returned);
    return true;
}

// A handle that a server callback returned for a conversation that ended meanwhile: nothing will
// send it, so it is freed as if sent (the application keeps only what it owns).
void DropReturnedData(Instance& instance, HDDEDATA returned) {
    DataBlock* block = instance.data.Find(returned);
    if (block != nullptr && block->owner != DataOwner::kAppOwned) instance.data.Free(returned);
}

DWORD StatusOf(HDDEDATA result) {
    if ((result & DDE_FACK) != 0) return DDE_FACK;
    if ((result & DDE_FBUSY) != 0) return DDE_FBUSY;
    return DDE_FNOTPROCESSED;
}

// ---- server side ----

void OnHello(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    Instance& instance = *conv->instance;
    const std::string topicText(frame.name);
    const std::string serviceText(reinterpret_cast<const char*>(frame.data), frame.header.dataLength);
    const bool same =
        frame.header.arg1 == static_cast<std::uint32_t>(::getpid()) && frame.header.arg2 == instance.id;
    const bool valid = frame.header.flags == kProtocolVersion && !topicText.empty() &&
                       serviceText.size() <= kMaxFrameName &&
                       CompareFolded(serviceText, conv->expectedService) == 0;
    conv->in.Consume(frame.size);
    conv->sameInstance = same;
    bool accepted = valid && (instance.flags & CBF_FAIL_CONNECTIONS) == 0 &&
                    !(same && (instance.flags & CBF_FAIL_SELFCONNECTIONS) != 0);
    if (accepted) {
        conv->topic = instance.atoms.Add(topicText);
        conv->service = instance.atoms.Add(serviceText);
        accepted = Invoke(instance, XTYP_CONNECT, 0, 0, conv->topic, conv->service, 0, 0, same ? 1 : 0) != 0;
    }
    if (conv->state == ConvState::kDead || !instance.alive) return;
    FrameHeader ack;
    ack.kind = FrameKind::kHelloAck;
    ack.arg1 = accepted ? 1 : 0;
    QueueFrame(*conv, ack, {}, nullptr, 0, true);
    if (!accepted) {
        conv->closeAfterFlush = true;
        conv->readPaused = true;  // nothing more is read from a refused partner
        if (conv->out.Empty() || conv->writeFailed) {
            CloseSocket(*conv);
            ReleaseConversationNames(*conv);
            instance.conversations.erase(conv->handle);
        }
        return;
    }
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

constexpr ServerTransaction kServerTransactions[] = {
    {XTYP_POKE, CBF_FAIL_POKES, true},
    {XTYP_EXECUTE, CBF_FAIL_EXECUTES, true},
    {XTYP_REQUEST, CBF_FAIL_REQUESTS, false},
    {XTYP_ADVSTART, CBF_FAIL_ADVISES, false},
    {XTYP_ADVSTOP, 0, false},
};

void AddLink(Instance& instance, Conversation& conv, HSZ item, UINT format, UINT flags) {
    for (AdviseLink& link : conv.links)
        if (link.item == item && link.format == format) {
            link.flags = flags;
            return;
        }
    instance.atoms.Keep(item);
    conv.links.push_back(AdviseLink{item, format, flags, false});
}

void RemoveLinks(Instance& instance, Conversation& conv, HSZ item, UINT format) {
    for (auto it = conv.links.begin(); it != conv.links.end();) {
        if (it->item == item && (format == 0 || it->format == format)) {
            instance.atoms.Release(it->item);
            it = conv.links.erase(it);
        } else {
            ++it;
        }
    }
}

// A transaction frame; a kXactNext frame is the transaction after the last one (Acceptable checked
// that there is one, on an item).
void OnTransaction(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    Instance& instance = *conv->instance;  // held by the conversation, which the caller holds
    Conversation::LastTransaction& last = conv->lastTransaction;
    FrameHeader header = frame.header;
    if (header.kind == FrameKind::kXactNext) {
        header.kind = FrameKind::kXact;
        header.flags = kFlagSameItem;
        header.transaction = last.transaction + 1;
        header.format = last.format;
        header.arg1 = last.type;
        last.transaction = header.transaction;
    } else {
        const bool named = (header.flags & kFlagSameItem) != 0 || !frame.name.empty();
        last = Conversation::LastTransaction{true, named, header.transaction, header.format, header.arg1};
    }
    const UINT typeFlags = header.arg1 & (XTYPF_NODATA | XTYPF_ACKREQ);
    const UINT type = header.arg1 & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    const ServerTransaction* kind = nullptr;
    for (const ServerTransaction& entry : kServerTransactions)
        if (entry.type == type) kind = &entry;

    // A frame on the item of the last one names none (kFlagSameItem; checked by Acceptable): its
    // item is the handle the conversation keeps of that name.
    if ((header.flags & kFlagSameItem) == 0 && !frame.name.empty()) {
        conv->lastItem.assign(frame.name);
        const HSZ named = instance.atoms.Add(frame.name);
        RememberLastItem(*conv, named);
        instance.atoms.Release(named);  // the conversation's reference stays
    }
    TempName item(instance,
                  (header.flags & kFlagSameItem) != 0 || !frame.name.empty() ? conv->lastItemHandle : 0);
    std::optional<TempData> data;  // in place: a poke per notice allocates no holder
    if (kind != nullptr && kind->carriesData)
        data.emplace(instance, frame.data, header.dataLength, item.get(), header.format);
    conv->in.Consume(frame.size);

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
        status = result == DDE_FBUSY ? DDE_FBUSY : DDE_FNOTPROCESSED;
    } else if (type == XTYP_ADVSTART) {
        const HDDEDATA result =
            Invoke(instance, XTYP_ADVSTART, header.format, conv->handle, topic, item.get(), 0, 0, 0);
        if (result != 0 && item.get() != 0 && conv->state == ConvState::kConnected) {
            AddLink(instance, *conv, item.get(), header.format, typeFlags);
            status = DDE_FACK;
        }
    } else if (type == XTYP_ADVSTOP) {
        RemoveLinks(instance, *conv, item.get(), header.format);
        Invoke(instance, XTYP_ADVSTOP, header.format, conv->handle, topic, item.get(), 0, 0, 0);
        status = DDE_FACK;
    }
    if (conv->state != ConvState::kConnected) return;
    Reply(*conv, header.transaction, status, header.format, nullptr, 0, false);
}

// ---- client side ----

void OnHelloAck(Conversation& conv, const FrameView& frame) {
    conv.in.Consume(frame.size);
    conv.helloAnswered = true;
    if (frame.header.arg1 == 1) conv.state = ConvState::kConnected;
}

// The answer to one transaction: a synchronous wait ends, an asynchronous transaction completes with
// its callback. frame is the reply frame still in the queue (consumed here before any callback), or
// null when the caller consumed it (the answer then carries no data).
void Answer(const std::shared_ptr<Conversation>& conv, DWORD transaction, const FrameHeader& header,
            const FrameView* frame) {
    Instance& instance = *conv->instance;  // held by the conversation, which the caller holds
    const bool hasData = frame != nullptr && (header.flags & kFlagHasData) != 0;
    const auto consume = [&] {
        if (frame != nullptr) conv->in.Consume(frame->size);
    };
    SyncWait* wait = conv->sync;
    if (wait != nullptr && wait->transaction == transaction && !wait->done) {
        wait->status = header.arg1;
        if (wait->type == XTYP_REQUEST && hasData) {
            wait->result = instance.data.Create(frame->data, header.dataLength, wait->item, header.format,
                                                DataOwner::kRequester);
            if (wait->result == 0) wait->error = DMLERR_MEMORY_ERROR;
        }
        wait->done = true;
        consume();
        return;
    }
    // Replies come in the order of the transactions, so the one answered is almost always the oldest.
    PendingAsync* pending = nullptr;
    if (!conv->async.empty() && conv->async.front().transaction == transaction)
        pending = &conv->async.front();
    for (std::size_t i = 1; i < conv->async.size() && pending == nullptr; ++i)
        if (conv->async[i].transaction == transaction) pending = &conv->async[i];
    if (pending == nullptr || pending->finished) {
        consume();  // a late reply: its transaction timed out or was abandoned
    } else {
        const PendingAsync done = *pending;
        pending->finished = true;
        std::optional<TempData> data;
        if (done.type == XTYP_REQUEST && hasData)
            data.emplace(instance, frame->data, header.dataLength, done.item, header.format);
        consume();
        const HDDEDATA result = data ? data->get() : ((header.arg1 & DDE_FACK) != 0 ? TRUE : 0);
        Invoke(instance, XTYP_XACT_COMPLETE, done.format, conv->handle, conv->topic, done.item, result,
               done.transaction, header.arg1);
        if (done.item != 0 && instance.alive) instance.atoms.Release(done.item);
    }
    while (!conv->async.empty() && conv->async.front().finished) conv->async.pop_front();
}

// Completes the transactions of the conversation's reply run that are still unanswered, one at a
// time: a completion callback that pumps re-enters the handler, which comes here before it decodes
// another frame and goes on with the next of the run, so each completes once and in order.
void FinishReplyRun(const std::shared_ptr<Conversation>& conv) {
    ReplyRun& run = conv->replyRun;  // the conversation is held by the caller
    while (run.Unfinished()) {
        if (conv->state == ConvState::kDead || !conv->instance->alive) return;
        const FrameHeader header = run.header;
        const DWORD transaction = run.transactions[run.next++];
        Answer(conv, transaction, header, nullptr);
    }
    run.Clear();
}

// A reply answers one transaction, or a run of them answered alike without data (arg2 of them).
void OnReply(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    const FrameHeader header = frame.header;
    if (header.arg2 <= 1 || (header.flags & kFlagHasData) != 0) {
        Answer(conv, header.transaction, header, &frame);
        return;
    }
    conv->in.Consume(frame.size);
    // Only the transactions still waiting are looked at, in the order they were made: a count from the
    // partner is never walked through number by number. The run answers those waiting now; one
    // started by a callback meanwhile was sent after the reply was.
    const auto offset = [&](DWORD id) { return static_cast<std::uint32_t>(id - header.transaction); };
    ReplyRun& run = conv->replyRun;  // finished before this frame was decoded
    run.Clear();
    run.header = header;
    // The records are in the order they were started, with ids that rise by one (0 is skipped): once
    // one lies past the run, so do all after it, and the walk stops there instead of going through
    // every transaction in flight for each run. One started before the run (an offset in the upper
    // half) is passed over.
    constexpr std::uint32_t kEarlier = 0x80000000u;
    for (std::size_t i = 0; i < conv->async.size(); ++i) {
        const PendingAsync& pending = conv->async[i];
        const std::uint32_t at = offset(pending.transaction);
        if (at >= header.arg2 && at < kEarlier) break;
        if (!pending.finished && at < header.arg2) run.transactions.push_back(pending.transaction);
    }
    if (conv->sync != nullptr && !conv->sync->done && offset(conv->sync->transaction) < header.arg2)
        run.transactions.push_back(conv->sync->transaction);
    // The waiting transactions are almost always in the order of their ids already (they were started
    // in that order and the ids have not wrapped within the run): no sort then.
    const auto earlier = [&](DWORD a, DWORD b) { return offset(a) < offset(b); };
    if (!std::is_sorted(run.transactions.begin(), run.transactions.end(), earlier))
        std::sort(run.transactions.begin(), run.transactions.end(), earlier);
    FinishReplyRun(conv);
}

void OnAdviseData(const std::shared_ptr<Conversation>& conv, const FrameView& frame) {
    Instance& instance = *conv->instance;  // held by the conversation, which the caller holds
    const FrameHeader header = frame.header;
    TempName item(instance, frame.name);
    std::optional<TempData> data;
    if ((header.flags & kFlagHasData) != 0)
        data.emplace(instance, frame.data, header.dataLength, item.get(), header.format);
    conv->in.Consume(frame.size);
    Invoke(instance, XTYP_ADVDATA, header.format, conv->handle, conv->topic, item.get(),
           data ? data->get() : 0, 0, 0);
}

// ---- incoming frames ----

// The frames each side may receive in each state; anything else is a protocol violation. A
// transaction on the same item as the last one names none, and needs a last one.
bool Acceptable(const Conversation& conv, const FrameView& frame) {
    const FrameKind kind = frame.header.kind;
    if (conv.state == ConvState::kConnecting)
        return kind == (conv.client ? FrameKind::kHelloAck : FrameKind::kHello);
    if (conv.client) return kind == FrameKind::kReply || kind == FrameKind::kAdvData;
    if ((frame.header.flags & kFlagSameItem) != 0 && (!frame.name.empty() || conv.lastItem.empty()))
        return false;
    if (kind == FrameKind::kXactNext) {
        const Conversation::LastTransaction& last = conv.lastTransaction;
        return last.valid && last.named && last.transaction + 1 != 0;
    }
    return kind == FrameKind::kXact;
}

}  // namespace

void ProcessFrames(const std::shared_ptr<Conversation>& conv) {
    while (conv->state != ConvState::kDead && conv->instance->alive) {
        // A run that a pumping completion callback left unfinished comes before any later frame.
        if (conv->replyRun.Unfinished()) {
            FinishReplyRun(conv);
            continue;
        }
        FrameView frame;
        std::size_t needed = 0;
        const DecodeResult result = DecodeFrame(conv->in.Data(), conv->in.Size(), &frame, &needed);
        conv->needed = needed;
        if (result == DecodeResult::kNeedMore) return;
        if (result == DecodeResult::kBad || !Acceptable(*conv, frame)) {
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
            case FrameKind::kXactNext:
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

// ---- deferred work: registration notices and advise data ----

void DeliverNotices() {
    TDdemlState& lib = DdemlState();
    while (!lib.notices.empty()) {
        const Notice notice = lib.notices.front();
        lib.notices.pop_front();
        const DWORD skip = notice.type == XTYP_REGISTER ? CBF_SKIP_REGISTRATIONS : CBF_SKIP_UNREGISTRATIONS;
        for (std::shared_ptr<Instance> instance : lib.slots) {
            if (!instance || !instance->alive || instance->id == notice.from || (instance->flags & skip) != 0)
                continue;
            TempName name(*instance, notice.name);
            Invoke(*instance, notice.type, 0, 0, name.get(), name.get(), 0, 0, 0);
        }
    }
}

namespace {

void SendAdvise(const std::shared_ptr<Conversation>& conv, const std::shared_ptr<Instance>& instance) {
    std::size_t remaining = 0;
    for (const AdviseLink& link : conv->links) remaining += link.changed ? 1 : 0;
    for (std::size_t i = 0; i < conv->links.size(); ++i) {
        if (conv->state != ConvState::kConnected || !instance->alive) return;
        if (conv->out.Size() > DDE_MAX_ASYNC_BYTES) {
            DdemlState().advisePending = true;  // sent once the partner has read what waits
            return;
        }
        AdviseLink link = conv->links[i];
        if (!link.changed) continue;
        conv->links[i].changed = false;
        --remaining;
        const std::string* name = instance->atoms.Text(link.item);
        FrameHeader header;
        header.kind = FrameKind::kAdvData;
        header.format = link.format;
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
        if (block == nullptr) continue;
        if (block->format != 0) header.format = block->format;
        header.flags = kFlagHasData;
        header.dataLength = static_cast<std::uint32_t>(block->bytes.size());
        QueueFrame(*conv, header, itemName, block->bytes.data(), block->bytes.size(), false);
        if (block->owner != DataOwner::kAppOwned) instance->data.Free(data);
    }
    Flush(*conv);
}

}  // namespace

void DeliverAdvise() {
    TDdemlState& lib = DdemlState();
    if (!lib.advisePending) return;
    lib.advisePending = false;
    for (std::shared_ptr<Instance> instance : lib.slots) {
        if (!instance || !instance->alive) continue;
        std::vector<std::shared_ptr<Conversation>> convs;
        for (auto& entry : instance->conversations)
            if (!entry.second->client && !entry.second->links.empty()) convs.push_back(entry.second);
        for (auto& conv : convs) SendAdvise(conv, instance);
    }
}

void CloseConversation(Conversation& conv, UINT waitError) {
    if (conv.state == ConvState::kDead) return;
    Flush(conv);  // what is queued goes out if the socket takes it now
    CloseSocket(conv);
    if (conv.sync != nullptr && !conv.sync->done) {  // an answer already taken stands
        conv.sync->error = waitError;
        conv.sync->done = true;
    }
    conv.helloAnswered = true;
    ReleasePending(conv);
}

void RememberLastItem(Conversation& conv, HSZ item) {
    if (item == conv.lastItemHandle) return;
    Instance& instance = *conv.instance;
    if (item != 0) instance.atoms.Keep(item);
    if (conv.lastItemHandle != 0) instance.atoms.Release(conv.lastItemHandle);
    conv.lastItemHandle = item;
}

void ReleaseConversationNames(Conversation& conv) {
    Instance& instance = *conv.instance;
    RememberLastItem(conv, 0);
    if (conv.service != 0) instance.atoms.Release(conv.service);
    if (conv.topic != 0) instance.atoms.Release(conv.topic);
    conv.service = conv.topic = 0;
    for (const AdviseLink& link : conv.links) instance.atoms.Release(link.item);
    conv.links.clear();
}

HDDEDATA Invoke(Instance& instance, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                DWORD data1, DWORD data2) {
    if (!instance.alive || instance.callback == nullptr) return 0;
    return instance.callback(type, format, conv, hsz1, hsz2, data, data1, data2);
}

}  // namespace ddeml
