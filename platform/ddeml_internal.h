// The inner state of the DDE management library, shared by the calls (ddeml.cpp) and the engine that
// moves frames between the sockets and the callbacks: its transport (ddeml_transport.cpp: the epoll
// set, the sockets, queued frames, wake-ups and the modal wait) and its protocol (ddeml_protocol.cpp:
// what each frame means, the callbacks, registration notices and advise data).
//
// One process-wide TDdemlState holds up to 255 instances (an instance id is its slot and a generation;
// every handle carries its instance's slot in the top byte), the rendezvous directory, and one epoll
// set over every DDE socket. The epoll descriptor is the task's event set (platform::AddTaskEventSet):
// the task waits on it directly, with its other sources in it, and message retrieval hands the
// library the events of its sockets in one handler call. Frames queued without an immediate
// write go out together before the task next polls its sources (so a burst of asynchronous
// transactions leaves in one write); a conversation asks for writability in the epoll set only while
// its socket cannot take what waits, so the interest set does not change on every frame.
//
// Instances and conversations are shared_ptr-held: a handler keeps the ones it works on alive across
// callbacks, which may disconnect, uninitialise or pump (and so re-enter the handler).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ddeml.h"
#include "platform/ddeml_atoms.h"
#include "platform/ddeml_data.h"
#include "platform/ddeml_frame.h"
#include "platform/ddeml_rendezvous.h"
#include "platform/paced_spin.h"
#include "platform/task_sources.h"

namespace ddeml {

struct Instance;

// The one synchronous transaction that a conversation waits for.
struct SyncWait {
    DWORD transaction = 0;
    UINT type = 0;
    HSZ item = 0;
    bool done = false;
    UINT error = DMLERR_NO_ERROR;
    DWORD status = 0;
    HDDEDATA result = 0;  // a request's data, owned by the requester
};

// One asynchronous transaction in flight, in 16 bytes (a server that sends a notice per line keeps
// thousands of them, and each is written once and read once more at its completion).
struct PendingAsync {
    DWORD transaction = 0;
    HSZ item = 0;  // a reference held until the completion
    UINT format = 0;
    std::uint16_t type = 0;  // an XTYP_ value (they fit 16 bits)
    bool finished = false;   // completed or abandoned
};
static_assert(sizeof(PendingAsync) == 16);

// The asynchronous transactions of a conversation in the order they were started: a ring of records
// that grows to the most ever in flight and is then reused, so starting and completing one allocates
// nothing. Index 0 is the oldest.
class PendingQueue {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    PendingAsync& operator[](std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    PendingAsync& front() { return ring_[head_]; }
    void push_back(const PendingAsync& pending) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) & (ring_.size() - 1)] = pending;
        ++count_;
    }
    // A new newest record, written field by field in its place (a record built first and copied
    // would be read back as a whole right after its fields were stored, which stalls).
    void emplace_back(DWORD transaction, HSZ item, UINT format, std::uint16_t type) {
        if (count_ == ring_.size()) Grow();
        PendingAsync& pending = ring_[(head_ + count_) & (ring_.size() - 1)];
        pending.transaction = transaction;
        pending.item = item;
        pending.format = format;
        pending.type = type;
        pending.finished = false;
        ++count_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (ring_.size() - 1);
        if (--count_ == 0) head_ = 0;
    }
    void clear() { head_ = count_ = 0; }
    // Removes the records for which drop is true, keeping the others in their order.
    template <typename Predicate>
    void erase_if(Predicate drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i)
            if (!drop((*this)[i])) (*this)[kept++] = (*this)[i];
        count_ = kept;
        if (count_ == 0) head_ = 0;
    }

  private:
    // Doubles the ring (a power of two), the oldest record first.
    void Grow() {
        std::vector<PendingAsync> grown(ring_.empty() ? 16 : ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) grown[i] = (*this)[i];
        ring_.swap(grown);
        head_ = 0;
    }
    std::vector<PendingAsync> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Client side: the transactions that one reply frame answers as a run, in the order they complete;
// those before `next` are answered. A completion callback that pumps re-enters the handler, which
// finishes the run before it decodes another frame of the conversation, so completions keep the
// order of the frames and each comes once.
struct ReplyRun {
    FrameHeader header;  // the reply: its status and format answer every one
    std::vector<DWORD> transactions;
    std::size_t next = 0;
    bool Unfinished() const { return next < transactions.size(); }
    void Clear() {
        transactions.clear();
        next = 0;
    }
};

struct AdviseLink {
    HSZ item = 0;  // a reference held while the loop lives
    UINT format = 0;
    UINT flags = 0;  // XTYPF_NODATA, XTYPF_ACKREQ
    bool changed = false;
};

enum class ConvState { kConnecting, kConnected, kDead };

// Client side: the synchronous answers for one item, as the waits for them learnt them (the time
// from the transaction's frame to its answer, what a look at the sources costs, and the spin's pace).
struct AnswerPace : platform::TAnswerPace {
    HSZ item = 0;
};

// Server side: what the next reply without data does. A run of them, answered alike, goes back in
// one frame (ExtendReply); the frame is written once it answers kRepliesPerFlush transactions, so
// the partner's window of transactions in flight keeps moving.
enum class ReplyJoin : std::uint8_t {
    kNewFrame,  // it is queued as a frame of its own, which the next ones may join
    kJoin,      // the last frame queued is such a reply, still whole in `out`: it joins that frame
    // A run's frame could not be written whole at its last answer: the partner does not read what it
    // is sent. Each reply is a frame of its own again, so the bytes waiting for the partner (which
    // the read pause counts) grow with every answer, until `out` is empty again.
    kSingle,
};
constexpr std::uint32_t kRepliesPerFlush = 256;

struct Conversation {
    HCONV handle = 0;
    std::shared_ptr<Instance> instance;
    bool client = false;  // this side opened it with DdeConnect
    ConvState state = ConvState::kConnecting;
    int fd = -1;
    std::uint32_t events = 0;  // the interest registered with epoll
    HSZ service = 0;           // references of the conversation
    HSZ topic = 0;
    bool sameInstance = false;
    std::string expectedService;  // server side: the folded name the socket was registered for

    ByteQueue in;
    std::size_t needed = kHeaderSize;  // bytes of the frame being received
    ByteQueue out;
    bool writeFailed = false;  // the peer is gone; output is dropped, the read side ends it
    bool readPaused = false;   // server side: replies pile up, the client does not read them
    bool closeAfterFlush = false;
    bool flushQueued = false;                    // listed in TDdemlState::toFlush
    ReplyJoin replyJoin = ReplyJoin::kNewFrame;  // server side
    std::uint32_t replyRunLength = 0;            // the transactions the frame being joined answers

    // The item named last by a transaction frame, sent (client side) or received (server side):
    // a frame on the same item carries kFlagSameItem instead of the name.
    std::string lastItem;
    // Its string handle in the instance, with a reference of the conversation's own (so the handle
    // names that item for as long as it is remembered): a frame on the same item is known, and given
    // to the callback, without comparing or looking up names. 0 before the first one.
    HSZ lastItemHandle = 0;
    // The last transaction frame sent (client side) or received (server side), which a kXactNext
    // frame follows: its id, format and type word, and whether it named an item (by name or by
    // kFlagSameItem: lastItem then is its item). valid is false before the first one.
    struct LastTransaction {
        bool valid = false;
        bool named = false;
        DWORD transaction = 0;
        UINT format = 0;
        UINT type = 0;
    } lastTransaction;

    // Client side.
    DWORD nextTransaction = 1;
    PendingQueue async;
    ReplyRun replyRun;
    SyncWait* sync = nullptr;
    bool helloAnswered = false;
    // How long the synchronous answers of a few items took, as the waits for them learnt it (the
    // item used longest ago is forgotten first).
    std::vector<AnswerPace> answerPaces;

    // Server side.
    std::vector<AdviseLink> links;
};

// The conversations of an instance by handle. The one found last is remembered (the map's nodes stay
// put until erased, and every erasure goes through here and forgets it), so a stream of
// transactions on one conversation does not hash its handle each time.
class ConversationTable {
  public:
    using Map = std::unordered_map<HCONV, std::shared_ptr<Conversation>>;
    using iterator = Map::iterator;

    ConversationTable() = default;
    ConversationTable(ConversationTable&& other) noexcept : map_(std::move(other.map_)) { other.Forget(); }
    ConversationTable& operator=(ConversationTable&&) = delete;
    ConversationTable(const ConversationTable&) = delete;

    // The conversation of handle, or nullptr.
    Conversation* Lookup(HCONV handle) {
        if (handle == lastHandle_ && handle != 0) return lastConv_;
        auto found = map_.find(handle);
        if (found == map_.end() || !found->second) return nullptr;
        lastHandle_ = handle;
        lastConv_ = found->second.get();
        return lastConv_;
    }
    iterator find(HCONV handle) { return map_.find(handle); }
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    std::size_t count(HCONV handle) const { return map_.count(handle); }
    bool empty() const { return map_.empty(); }
    void emplace(HCONV handle, std::shared_ptr<Conversation> conv) { map_.emplace(handle, std::move(conv)); }
    void erase(iterator at) {
        Forget();
        map_.erase(at);
    }
    void erase(HCONV handle) {
        Forget();
        map_.erase(handle);
    }
    void clear() {
        Forget();
        map_.clear();
    }

  private:
    void Forget() {
        lastHandle_ = 0;
        lastConv_ = nullptr;
    }
    Map map_;
    HCONV lastHandle_ = 0;
    Conversation* lastConv_ = nullptr;
};

struct Registration {
    std::uint32_t id = 0;
    HSZ service = 0;  // a reference held while registered
    std::string folded;
    std::string fileName;
    int fd = -1;
};

struct Instance {
    DWORD id = 0;
    std::uint32_t slot = 0;
    PFNCALLBACK callback = nullptr;
    DWORD flags = 0;
    UINT ddemlLastError = DMLERR_NO_ERROR;
    bool alive = true;
    bool inSyncWait = false;
    AtomTable atoms;
    DataTable data;
    ConversationTable conversations;
    std::vector<Registration> names;
    std::uint32_t nextConversation = 1;

    Instance(DWORD instanceId, std::uint32_t instanceSlot)
        : id(instanceId), slot(instanceSlot), atoms(instanceSlot), data(instanceSlot) {}
};

// A registration notice for the other instances of the task, delivered from message retrieval.
struct Notice {
    UINT type = 0;  // XTYP_REGISTER or XTYP_UNREGISTER
    DWORD from = 0;
    std::string name;
};

struct TDdemlState {
    std::array<std::shared_ptr<Instance>, 256> slots;
    std::uint32_t nextSlot = 1;
    std::uint32_t generation = 1;
    std::uint32_t nextRegistration = 1;
    Rendezvous rendezvous;
    int epollFd = -1;
    int wakeFd = -1;  // an eventfd in the epoll set: deferred work is waiting
    bool wakePending = false;
    bool advisePending = false;
    std::deque<Notice> notices;
    std::vector<HCONV> toFlush;  // conversations with frames queued since the last poll
};

// The one library of the process (made at its first use).
inline TDdemlState& DdemlState() {
    static TDdemlState library;
    return library;
}

// ---- lookups and errors (ddeml.cpp) ----
inline Instance* FindInstance(DWORD id) {
    const std::shared_ptr<Instance>& instance = DdemlState().slots[id & 0xFF];
    return instance && instance->alive && instance->id == id ? instance.get() : nullptr;
}
// The live instance a handle (of a conversation, string or data) names by its top byte.
inline Instance* InstanceOfHandle(std::uint32_t handle) {
    const std::shared_ptr<Instance>& instance = DdemlState().slots[handle >> 24];
    return instance && instance->alive ? instance.get() : nullptr;
}
// Sets the error on the instance, or on every live instance when it is null.
void SetError(Instance* instance, UINT error);

// ---- the engine's transport (ddeml_transport.cpp) ----
// Opens the rendezvous, the epoll set and the task source for the first instance.
bool StartEngine(std::string* problem);
// Closes them again once no instance is left.
void StopEngineIfIdle();
bool Watch(int fd, std::uint64_t token, std::uint32_t events);
void Unwatch(int fd);
std::uint64_t ConversationToken(HCONV handle);
std::uint64_t ListenerToken(std::uint32_t slot, std::uint32_t registration);
void WakeLibrary();

HCONV NewConversationHandle(Instance& instance);
// Queues a frame; flushNow writes at once (else before the task next polls its sources, at the end
// of the handler that read the frame it answers, or when much has piled up).
void QueueFrame(Conversation& conv, const FrameHeader& header, std::string_view name, const void* data,
                std::size_t size, bool flushNow);
// Queues a kXactNext frame with size (at most kMaxShortData) bytes of data, as QueueFrame does.
void QueueShortFrame(Conversation& conv, const void* data, std::size_t size, bool flushNow);
void Flush(Conversation& conv);
// Takes the socket out of the epoll set and closes it; the conversation is dead, its buffers empty.
void CloseSocket(Conversation& conv);

// How long a synchronous wait keeps looking for its answer before it sleeps: a partner on the same
// machine answers after its own wake-up (tens of microseconds on a busy machine) and a little work
// of its callback. A wait whose answers took longer (AnswerPace) spins up to twice their time, at
// most kLongestSpin.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};
constexpr std::chrono::microseconds kLongestSpin{1000};
constexpr platform::TSpinWindow kAnswerSpin{kSpinBeforeSleep, kLongestSpin};

// What a synchronous transaction's wait looks for: an answer, at the pace learnt for its item.
// sentAt is when its frame went out.
struct AwaitedAnswer {
    AnswerPace* pace = nullptr;
    std::chrono::steady_clock::time_point sentAt{};
    bool seenInSpin = false;  // set by the wait: the spin saw the answer
};

// Pumps the task's messages and services the sources until done() or the time-out; WM_QUIT taken
// meanwhile is posted again at the end. Before it first sleeps it spins (none on a single
// processor, where the partner cannot answer meanwhile): without an awaited answer it looks at the
// sources again and again for kSpinBeforeSleep; for an awaited answer it waits in the processor for
// most of the time such answers took before it looks, and then looks now and then until the answer
// is there or the spin is over. True when done() became true.
bool ModalWait(DWORD timeoutMs, const std::function<bool()>& done, AwaitedAnswer* awaited = nullptr);

// ---- the engine's protocol (ddeml_protocol.cpp) ----
// Handles the whole frames received so far, each as a callback or an answer; a malformed frame, or
// one this side may not receive now, breaks the conversation.
void ProcessFrames(const std::shared_ptr<Conversation>& conv);
// Ends a conversation that broke and tells this side's callback (XTYP_ERROR with error when not 0,
// then XTYP_DISCONNECT).
void BreakConversation(const std::shared_ptr<Conversation>& conv, UINT error);
// The deferred work of a wake-up: registration notices for the other instances of the task, and the
// advise data of changed links on every server conversation.
void DeliverNotices();
void DeliverAdvise();

// Ends a conversation without telling this side's callback (DdeDisconnect, DdeUninitialize); a
// transaction waiting on it fails with waitError.
void CloseConversation(Conversation& conv, UINT waitError);
// Drops the references a conversation holds in its instance.
void ReleaseConversationNames(Conversation& conv);
// Makes item (a handle of the conversation's instance, or 0) the item named last, with the
// conversation's reference; the one before is released.
void RememberLastItem(Conversation& conv, HSZ item);

// Calls the instance's callback (0 when the instance is gone).
HDDEDATA Invoke(Instance& instance, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                DWORD data1, DWORD data2);

}  // namespace ddeml
