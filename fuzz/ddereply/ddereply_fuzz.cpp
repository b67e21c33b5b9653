// libFuzzer target: the client side of a DDE conversation taking reply and advise frames from a
// hostile partner, in-process. A conversation of a real instance is given transactions waiting for
// their answers (asynchronous ones, some completed out of order already, and perhaps one
// synchronous); the input's frames reach it in pieces, some of them from inside completion callbacks
// that pump (a nested read of the same conversation), and the callbacks abandon or start transactions
// meanwhile. A model that takes the frames one after the other says what must happen: each
// completion names a waiting transaction, with its item, format and the reply's status, each
// completes once, in the order of the frames and, within a run, of the transactions; a run's count
// (0, 1, 255, 256, 2^31-1, 2^32-1 ...) answers only those waiting. Any other callback, or one missing
// at the end, aborts. Nothing may leak: string and data handles return to what they were.
//
// Input: a prologue, then the frame stream (frames as on the wire; their transaction words are taken
// as offsets from the first waiting transaction, so ids near and far of those waiting are both a few
// bytes away; from the first frame a connected client must refuse on, the bytes go as they are: a
// transaction frame of either header, the short one of kXactNext included, breaks the conversation).
//   byte 0      waiting transactions (mod 65)
//   bytes 1-4   the id of the first one (little-endian)
//   byte 5      size of the pieces in which the stream arrives (0: at once)
//   byte 6      0: no synchronous transaction; else one, that many ids after the last waiting one
//               (a request when odd, else a poke)
//   byte 7      the number of callback actions that follow (mod 33), then one byte each
//   then one byte per waiting transaction: bits 0-1 its id after the one before (0: the next;
//               1: 2 + bits 4-7 on; 2: 1 + the four bytes that follow on; 3: the next, completed
//               already and left in the queue behind an older one), bits 2-3 its type, bit 6 its
//               format (CF_TEXT, else 0), bit 7 an item
//   the rest    the frame stream
// A callback action byte: its value mod 6 is what the callback does (Action), the rest its argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/ddeml_frame.h"
#include "platform/ddeml_internal.h"

namespace {

// Aborts with the line of the broken promise.
void Fail(int line) {
    std::fprintf(stderr, "ddereply_fuzz: check failed at line %d\n", line);
    std::abort();
}
#define CHECK(condition)                  \
    do {                                  \
        if (!(condition)) Fail(__LINE__); \
    } while (false)

constexpr UINT kTypes[] = {XTYP_POKE, XTYP_REQUEST, XTYP_EXECUTE, XTYP_ADVSTART};

// Reads the prologue; bytes past the end read as 0.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Word() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    const std::uint8_t* Rest() const { return data_ + std::min(at_, size_); }
    std::size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A transaction the model knows of.
struct Known {
    DWORD id = 0;
    UINT type = 0;
    UINT format = 0;
    HSZ item = 0;
    bool waiting = true;
};

enum class EventKind { kComplete, kAdvise, kError, kDisconnect, kEnd };

struct Event {
    EventKind kind = EventKind::kEnd;
    DWORD id = 0;
    DWORD status = 0;
    UINT format = 0;
    HSZ item = 0;
    bool data = false;  // a request answered with its data
    std::size_t dataSize = 0;
};

// The frames taken one after the other, each to its end: the callbacks that must come, in order.
// Transactions abandoned or started meanwhile change what waits, as they do for the library.
class Model {
  public:
    std::vector<Known> known;  // asynchronous ones
    std::optional<Known> sync;
    DWORD syncStatus = 0;
    bool syncAnswered = false;
    bool syncData = false;
    bool syncBroken = false;  // the conversation broke while it waited

    void SetFrames(std::vector<ddeml::FrameView> frames, bool broken) {
        frames_ = std::move(frames);
        brokenAtEnd_ = broken;
    }
    Known* Find(DWORD id) {
        for (Known& k : known)
            if (k.id == id) return &k;
        return nullptr;
    }

    Event Next() {
        for (;;) {
            while (runNext_ < run_.size()) {
                const DWORD id = run_[runNext_++];
                Event e;
                if (Answer(id, runHeader_, false, 0, &e)) return e;
            }
            if (frame_ == frames_.size()) {
                if (brokenAtEnd_ && !broke_) {
                    broke_ = true;
                    if (sync && sync->waiting) {
                        sync->waiting = false;  // it ends with the conversation
                        syncBroken = true;
                    }
                    pendingDisconnect_ = true;
                    return Event{EventKind::kError};
                }
                if (pendingDisconnect_) {
                    pendingDisconnect_ = false;
                    return Event{EventKind::kDisconnect};
                }
                return Event{};
            }
            const ddeml::FrameView& f = frames_[frame_++];
            const ddeml::FrameHeader& h = f.header;
            if (h.kind == ddeml::FrameKind::kAdvData) {
                Event e;
                e.kind = EventKind::kAdvise;
                e.format = h.format;
                return e;
            }
            const bool hasData = (h.flags & ddeml::kFlagHasData) != 0;
            if (h.arg2 <= 1 || hasData) {
                Event e;
                if (Answer(h.transaction, h, hasData, h.dataLength, &e)) return e;
                continue;
            }
            run_.clear();
            runNext_ = 0;
            runHeader_ = h;
            const auto offset = [&](DWORD id) { return static_cast<std::uint32_t>(id - h.transaction); };
            for (const Known& k : known)
                if (k.waiting && offset(k.id) < h.arg2) run_.push_back(k.id);
            if (sync && sync->waiting && offset(sync->id) < h.arg2) run_.push_back(sync->id);
            std::sort(run_.begin(), run_.end(), [&](DWORD a, DWORD b) { return offset(a) < offset(b); });
        }
    }

  private:
    // The answer to id: true with the completion it gives; a synchronous one completes silently.
    bool Answer(DWORD id, const ddeml::FrameHeader& h, bool hasData, std::size_t size, Event* e) {
        if (sync && sync->waiting && sync->id == id) {
            sync->waiting = false;
            syncAnswered = true;
            syncStatus = h.arg1;
            syncData = sync->type == XTYP_REQUEST && hasData;
            return false;
        }
        Known* k = Find(id);
        if (k == nullptr || !k->waiting) return false;
        k->waiting = false;
        e->kind = EventKind::kComplete;
        e->id = id;
        e->status = h.arg1;
        e->format = k->format;
        e->item = k->item;
        e->data = k->type == XTYP_REQUEST && hasData;
        e->dataSize = size;
        return true;
    }

    std::vector<ddeml::FrameView> frames_;
    bool brokenAtEnd_ = false;
    bool broke_ = false;
    bool pendingDisconnect_ = false;
    std::size_t frame_ = 0;
    std::vector<DWORD> run_;
    std::size_t runNext_ = 0;
    ddeml::FrameHeader runHeader_;
};

// What a callback does besides being checked.
enum class Action : std::uint8_t {
    kNothing,
    kReadPiece,  // the next piece arrives and the conversation is read again (a nested read)
    kReadAgain,  // the conversation is read again with nothing new
    kAbandon,    // abandons a known transaction
    kStart,      // starts a transaction
    kReadAll,    // every piece left arrives, read from inside the callback
};

struct Run {
    DWORD instance = 0;
    std::shared_ptr<ddeml::Conversation> conv;
    Model model;
    std::string stream;
    std::size_t piece = 0;
    std::size_t delivered = 0;
    std::vector<std::uint8_t> actions;
    std::size_t nextAction = 0;
    std::set<std::uint32_t> usedOffsets;  // of the ids from the first one
    DWORD firstId = 0;
    std::uint32_t nextOffset = 0;
    int depth = 0;
    int itemsMade = 0;
};

Run* g_run = nullptr;
DWORD g_instance = 0;

bool Deliver(Run& run, std::size_t bytes) {
    const std::size_t count = std::min(bytes, run.stream.size() - run.delivered);
    if (count == 0 || run.conv->state == ddeml::ConvState::kDead) return false;
    run.conv->in.Append(run.stream.data() + run.delivered, count);
    run.delivered += count;
    return true;
}

HSZ NewItem(Run& run) {
    ddeml::Instance* instance = ddeml::FindInstance(run.instance);
    const std::string name = "Item" + std::to_string(run.itemsMade++ % 5);
    return instance->atoms.Add(name);  // the reference the transaction holds
}

void Act(Run& run, std::uint8_t byte) {
    const auto action = static_cast<Action>(byte % 6);
    const std::uint32_t arg = byte / 6;
    ddeml::Conversation& conv = *run.conv;
    switch (action) {
        case Action::kNothing:
            return;
        case Action::kReadPiece:
            if (Deliver(run, run.piece)) ddeml::ProcessFrames(run.conv);
            return;
        case Action::kReadAgain:
            ddeml::ProcessFrames(run.conv);
            return;
        case Action::kReadAll:
            if (Deliver(run, run.stream.size())) ddeml::ProcessFrames(run.conv);
            return;
        case Action::kAbandon: {
            if (run.model.known.empty()) return;
            Known& k = run.model.known[arg % run.model.known.size()];
            const bool was = k.waiting;
            const BOOL done = DdeAbandonTransaction(run.instance, conv.handle, k.id);
            if (k.id == 0) {  // the id 0 abandons them all
                CHECK(done != FALSE);
                for (Known& each : run.model.known) each.waiting = false;
                return;
            }
            CHECK((done != FALSE) == was || conv.state == ddeml::ConvState::kDead);
            k.waiting = false;
            return;
        }
        case Action::kStart: {
            if (conv.state == ddeml::ConvState::kDead || run.model.known.size() >= 200) return;
            std::uint32_t offset = run.nextOffset + arg;
            while (run.usedOffsets.count(offset) != 0) ++offset;
            run.usedOffsets.insert(offset);
            run.nextOffset = offset + 1;
            Known k;
            k.id = run.firstId + offset;
            k.type = kTypes[arg % 4];
            k.format = CF_TEXT;
            k.item = arg % 3 == 0 ? 0 : NewItem(run);
            conv.async.push_back(
                ddeml::PendingAsync{k.id, k.item, k.format, static_cast<std::uint16_t>(k.type), false});
            run.model.known.push_back(k);
            return;
        }
    }
}

HDDEDATA Callback(UINT type, UINT format, HCONV handle, HSZ, HSZ item, HDDEDATA data, DWORD data1,
                  DWORD data2) {
    Run* run = g_run;
    if (run == nullptr || handle != run->conv->handle) return 0;
    const Event e = run->model.Next();
    switch (type) {
        case XTYP_XACT_COMPLETE: {
            CHECK(e.kind == EventKind::kComplete);
            CHECK(data1 == e.id && data2 == e.status && format == e.format && item == e.item);
            if (e.data) {
                CHECK(data != 0 && data != TRUE);
                CHECK(DdeGetData(data, nullptr, 0, 0) == e.dataSize);
            } else {
                CHECK(data == ((e.status & DDE_FACK) != 0 ? static_cast<HDDEDATA>(TRUE) : 0));
            }
            break;
        }
        case XTYP_ADVDATA:
            CHECK(e.kind == EventKind::kAdvise && format == e.format);
            break;
        case XTYP_ERROR:
            CHECK(e.kind == EventKind::kError && data1 == DMLERR_SYS_ERROR);
            return 0;
        case XTYP_DISCONNECT:
            CHECK(e.kind == EventKind::kDisconnect);
            return 0;
        default:
            CHECK(false);
    }
    if (run->nextAction < run->actions.size() && run->depth < 16) {
        ++run->depth;
        Act(*run, run->actions[run->nextAction++]);
        --run->depth;
    }
    return 0;
}

// The stream with its transaction words made ids (offset + the first id), and the frames a
// connected client takes from it before one it must refuse; broken when there is such a one.
std::string Rewrite(const std::uint8_t* bytes, std::size_t length, DWORD firstId,
                    std::vector<ddeml::FrameHeader>* headers, bool* broken) {
    std::string stream(reinterpret_cast<const char*>(bytes), length);
    auto* at = reinterpret_cast<std::uint8_t*>(stream.data());
    std::size_t offset = 0;
    *broken = false;
    for (;;) {
        ddeml::FrameView frame;
        std::size_t needed = 0;
        const ddeml::DecodeResult result = ddeml::DecodeFrame(at + offset, length - offset, &frame, &needed);
        if (result == ddeml::DecodeResult::kNeedMore) break;
        const ddeml::FrameKind kind = frame.header.kind;
        if (result == ddeml::DecodeResult::kBad ||
            (kind != ddeml::FrameKind::kReply && kind != ddeml::FrameKind::kAdvData)) {
            *broken = true;
            break;
        }
        frame.header.transaction += firstId;
        ddeml::EncodeHeader(frame.header, at + offset);
        headers->push_back(frame.header);
        offset += frame.size;
    }
    return stream;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    ddeml::Instance* instance = ddeml::FindInstance(g_instance);
    CHECK(instance != nullptr);
    const std::size_t atomsBefore = instance->atoms.Count();
    const std::size_t dataBefore = instance->data.Live();

    Run run;
    run.instance = g_instance;
    Reader reader(data, size);
    const int waiting = reader.Byte() % 65;
    run.firstId = reader.Word();
    run.piece = reader.Byte();
    const std::uint8_t syncSpec = reader.Byte();
    const int actions = reader.Byte() % 33;
    for (int i = 0; i < actions; ++i) run.actions.push_back(reader.Byte());

    auto conv = std::make_shared<ddeml::Conversation>();
    conv->handle = ddeml::NewConversationHandle(*instance);
    conv->instance = ddeml::DdemlState().slots[instance->slot];
    conv->client = true;
    conv->state = ddeml::ConvState::kConnected;
    conv->helloAnswered = true;
    instance->conversations.emplace(conv->handle, conv);
    run.conv = conv;

    // The waiting transactions: ids one after the other, a little apart or far apart (never twice
    // the same). Transactions in flight are started one after the other, so their ids lie less than
    // half the 32-bit range apart, with room left for those the callbacks start: the walk of a run
    // stops at the first one past it.
    constexpr std::uint64_t kSpan = 0x7FFF0000u;
    std::uint64_t offset = 0;
    for (int i = 0; i < waiting; ++i) {
        const std::uint8_t shape = reader.Byte();
        std::uint64_t gap = 1;
        if ((shape & 3) == 1) gap = 2 + (shape >> 4);
        if ((shape & 3) == 2) gap = 1 + static_cast<std::uint64_t>(reader.Word());
        if (i > 0 && offset + gap > kSpan) break;  // the last one taken stays the last
        if (i > 0) offset += gap;
        Known k;
        k.id = run.firstId + static_cast<std::uint32_t>(offset);
        k.type = kTypes[(shape >> 2) & 3];
        k.format = (shape & 0x40) != 0 ? CF_TEXT : 0;
        k.item = (shape & 0x80) != 0 ? NewItem(run) : 0;
        // bit 0-1 == 3: completed already, still in the queue behind an older one
        k.waiting = (shape & 3) != 3;
        if (!k.waiting && k.item != 0) {
            instance->atoms.Release(k.item);
            k.item = 0;
        }
        conv->async.push_back(
            ddeml::PendingAsync{k.id, k.item, k.format, static_cast<std::uint16_t>(k.type), !k.waiting});
        run.usedOffsets.insert(static_cast<std::uint32_t>(offset));
        run.model.known.push_back(k);
    }
    run.nextOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset + 1, 0xFFFFFFFFu));
    ddeml::SyncWait wait;
    if (syncSpec != 0 && offset + syncSpec <= 0xFFFFFFFFu) {
        const auto syncOffset = static_cast<std::uint32_t>(offset + syncSpec);
        if (run.usedOffsets.insert(syncOffset).second) {
            Known k;
            k.id = run.firstId + syncOffset;
            k.type = (syncSpec & 1) != 0 ? XTYP_REQUEST : XTYP_POKE;
            wait.transaction = k.id;
            wait.type = k.type;
            conv->sync = &wait;
            run.model.sync = k;
        }
    }

    std::vector<ddeml::FrameHeader> headers;
    bool broken = false;
    run.stream = Rewrite(reader.Rest(), reader.Left(), run.firstId, &headers, &broken);
    std::vector<ddeml::FrameView> frames;
    for (const ddeml::FrameHeader& h : headers) {
        ddeml::FrameView f;
        f.header = h;
        frames.push_back(f);
    }
    run.model.SetFrames(std::move(frames), broken);
    if (run.piece == 0) run.piece = run.stream.size();

    g_run = &run;
    while (run.delivered < run.stream.size() && conv->state != ddeml::ConvState::kDead) {
        Deliver(run, run.piece);
        ddeml::ProcessFrames(conv);
    }
    // Whatever the model still expects must be a synchronous answer: a callback missing aborts.
    const Event last = run.model.Next();
    CHECK(last.kind == EventKind::kEnd);
    CHECK(!conv->replyRun.Unfinished());
    CHECK(wait.done == (run.model.syncAnswered || run.model.syncBroken));
    CHECK(wait.error == (run.model.syncBroken ? DMLERR_SERVER_DIED : DMLERR_NO_ERROR));
    if (run.model.syncAnswered) {
        CHECK(wait.status == run.model.syncStatus);
        CHECK((wait.result != 0) == run.model.syncData);
        if (wait.result != 0) CHECK(DdeFreeDataHandle(wait.result) != FALSE);
    }
    CHECK((conv->state == ddeml::ConvState::kDead) == broken);
    for (std::size_t i = 0; i < conv->async.size(); ++i) {
        const ddeml::PendingAsync& p = conv->async[i];
        const Known* k = run.model.Find(p.transaction);
        CHECK(k != nullptr && (p.finished || k->waiting));
    }
    g_run = nullptr;
    conv->sync = nullptr;
    if (conv->state != ddeml::ConvState::kDead) {
        ddeml::CloseConversation(*conv, DMLERR_DLL_NOT_INITIALIZED);
        ddeml::ReleaseConversationNames(*conv);
        instance->conversations.erase(conv->handle);
    }
    CHECK(instance->conversations.empty());
    CHECK(instance->atoms.Count() == atomsBefore);
    CHECK(instance->data.Live() == dataBefore);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private rendezvous for the one instance of the run.
    static char dir[] = "/tmp/ddereply-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    const DWORD flags = APPCMD_CLIENTONLY | CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS;
    if (DdeInitialize(&g_instance, Callback, flags, 0) != DMLERR_NO_ERROR) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
