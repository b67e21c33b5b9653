// The calls of the DDE management library: instances, name service, string and data handles,
// conversations and client transactions. The engine that carries the frames is ddeml_transport.cpp
// (sockets, queued frames, the modal wait) with ddeml_protocol.cpp (what the frames mean).
#include "platform/ddeml.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/ddeml_internal.h"

using ddeml::AnswerPace;
using ddeml::Conversation;
using ddeml::ConvState;
using ddeml::DataBlock;
using ddeml::DataOwner;
using ddeml::DdemlState;
using ddeml::FrameHeader;
using ddeml::FrameKind;
using ddeml::Instance;
using ddeml::SetError;
using ddeml::TDdemlState;

namespace ddeml {

// A null instance means the caller's handle led to no instance, so the error goes to every live
// instance: whichever id the application then passes to DdeGetLastError, it finds the error there.
void SetError(Instance* instance, UINT error) {
    if (instance != nullptr) {
        instance->ddemlLastError = error;
        return;
    }
    for (const auto& each : DdemlState().slots)
        if (each && each->alive) each->ddemlLastError = error;
}

}  // namespace ddeml

namespace {

// The client transactions: what each needs and which error its time-out gives.
struct ClientTransaction {
    UINT type;
    // Reported by RunSync when its wait ends with no answer while the instance is still alive.
    UINT timeoutError;
    // Prepare refuses the transaction when this is set and the item has no name. Execute alone
    // goes without an item.
    bool needsItem;
    // Only when this is set does Prepare look at the caller's data and size; for the other kinds
    // both are ignored.
    bool carriesData;
};

constexpr ClientTransaction kClientTransactions[] = {
    {XTYP_POKE, DMLERR_POKEACKTIMEOUT, true, true},      {XTYP_EXECUTE, DMLERR_EXECACKTIMEOUT, false, true},
    {XTYP_REQUEST, DMLERR_DATAACKTIMEOUT, true, false},  {XTYP_ADVSTART, DMLERR_ADVACKTIMEOUT, true, false},
    {XTYP_ADVSTOP, DMLERR_UNADVACKTIMEOUT, true, false},
};

// The match is exact, so the caller strips XTYPF_NODATA and XTYPF_ACKREQ first: XTYP_ADVSTART with
// XTYPF_NODATA still set would find nothing. Null means the type is no client transaction.
const ClientTransaction* FindClientTransaction(UINT type) {
    for (const ClientTransaction& entry : kClientTransactions)
        if (entry.type == type) return &entry;
    return nullptr;
}

// The slot table holds the shared owner. DdeUninitialize empties the slot, so a caller that will
// pump messages must take this copy beforehand to keep the instance's memory valid. Null gives
// null.
std::shared_ptr<Instance> SharedInstance(Instance* instance) {
    return instance != nullptr ? DdemlState().slots[instance->slot] : nullptr;
}

// Returns a shared owner rather than a plain pointer, so the conversation outlives its removal
// from the instance's map while the caller still works on it.
std::shared_ptr<Conversation> FindConversation(Instance& instance, HCONV handle) {
    auto found = instance.conversations.find(handle);
    return found == instance.conversations.end() ? nullptr : found->second;
}

// Closes a registration's socket, removes its file and tells the other instances.
void Unregister(Instance& instance, std::size_t index) {
    TDdemlState& lib = DdemlState();
    // A copy, because the entry is erased next while its descriptor, file name and service handle
    // are still needed.
    ddeml::Registration registration = instance.names[index];
    instance.names.erase(instance.names.begin() + static_cast<std::ptrdiff_t>(index));
    // The descriptor leaves the watch before it is closed, as its number may be given to another
    // file straight after the close.
    ddeml::Unwatch(registration.fd);
    ::close(registration.fd);
    lib.rendezvous.Remove(registration.fileName);
    const std::string* text = instance.atoms.Text(registration.service);
    if (text != nullptr) {
        lib.notices.push_back(ddeml::Notice{XTYP_UNREGISTER, instance.id, *text});
        ddeml::WakeLibrary();
    }
    // This comes last because text points into the atom table, and the reference given up here,
    // taken by Register, may be the last one on the name.
    instance.atoms.Release(registration.service);
}

// Registering a name the instance already has succeeds without a second socket, notice or
// reference. The folded forms are compared, so names that differ only in case count as one. Each
// failure sets the instance's last error and undoes what was done before it.
bool Register(Instance& instance, HSZ service) {
    TDdemlState& lib = DdemlState();
    const std::string* folded = instance.atoms.Folded(service);
    const std::string* text = instance.atoms.Text(service);
    if (folded == nullptr) {
        SetError(&instance, DMLERR_INVALIDPARAMETER);
        return false;
    }
    for (const ddeml::Registration& existing : instance.names)
        if (existing.folded == *folded) return true;
    ddeml::Registration registration;
    std::string problem;
    registration.fd = lib.rendezvous.Listen(*folded, instance.id, &registration.fileName, &problem);
    if (registration.fd < 0) {
        SetError(&instance, DMLERR_SYS_ERROR);
        return false;
    }
    registration.id = lib.nextRegistration++;
    registration.folded = *folded;
    registration.service = service;
    if (!ddeml::Watch(registration.fd, ddeml::ListenerToken(instance.slot, registration.id), EPOLLIN)) {
        ::close(registration.fd);
        lib.rendezvous.Remove(registration.fileName);
        SetError(&instance, DMLERR_SYS_ERROR);
        return false;
    }
    // The registration's own reference is taken only after everything that can be refused, so the
    // failure paths above have no reference to give back. Unregister releases it.
    instance.atoms.Keep(service);
    lib.notices.push_back(ddeml::Notice{XTYP_REGISTER, instance.id, *text});
    ddeml::WakeLibrary();
    instance.names.push_back(std::move(registration));
    return true;
}

// The bytes a poke or execute sends: the caller's buffer, or a data handle (size 0xFFFFFFFF).
struct OutgoingData {
    // Borrowed, not copied: it points into the caller's buffer or into the data block, which must
    // therefore stay until the frame has been queued.
    const void* bytes = nullptr;
    std::size_t size = 0;
    HDDEDATA handle = 0;  // freed after sending unless the application owns it
    bool valid = true;
};

OutgoingData TakeOutgoing(Instance& instance, const void* data, DWORD size) {
    OutgoingData out;
    if (size == 0xFFFFFFFF) {
        // With this size the data argument is not an address but the handle itself, cast to a
        // pointer. An unknown handle makes the result invalid, and Prepare then clears it.
        out.handle = static_cast<HDDEDATA>(reinterpret_cast<std::uintptr_t>(data));
        DataBlock* block = instance.data.Find(out.handle);
        if (block == nullptr) {
            out.valid = false;
            return out;
        }
        out.bytes = block->bytes.data();
        out.size = block->bytes.size();
        return out;
    }
    // A null buffer is accepted with size 0, as a transaction with no bytes; null with any other
    // size is refused.
    if (data == nullptr && size > 0) out.valid = false;
    out.bytes = data;
    out.size = data == nullptr ? 0 : size;
    return out;
}

// Call this after the frame is queued, since out.bytes may point into the block freed here. Handle
// 0 stands for a plain buffer or a handle that was not taken, and leaves nothing to free. The
// block is looked up again by its handle, so one that has gone meanwhile is skipped.
void ReleaseOutgoing(Instance& instance, const OutgoingData& out) {
    if (out.handle == 0) return;
    DataBlock* block = instance.data.Find(out.handle);
    if (block != nullptr && block->owner != DataOwner::kAppOwned) instance.data.Free(out.handle);
}

// A client transaction on its way: what DdeClientTransaction checked and will send. Prepare sets
// every member before it can fail (the record is not zeroed first: it is made for every notice).
struct Transaction {
    Instance* instance;
    Conversation* conv;
    const ClientTransaction* kind;
    UINT baseType;
    HSZ item;
    // The item's name in the instance's atom table: the table does not change before the frame
    // is queued, and the frame takes a copy of the name.
    std::string_view itemName;
    OutgoingData out;
};

// Checks a transaction; DMLERR_NO_ERROR, or the error it fails with. The conversation is found by
// the instance's remembered lookup, so a stream of notices on one conversation hashes nothing.
UINT Prepare(const void* data, DWORD size, HCONV handle, HSZ item, UINT type, bool async, Transaction* t) {
    // All members get a value before the first return because DdeClientTransaction reads the
    // instance and the outgoing data even after a failure, to release the handle and to set the
    // error.
    t->instance = ddeml::InstanceOfHandle(handle);
    t->conv = nullptr;
    t->kind = nullptr;
    t->baseType = 0;
    t->item = item;
    t->itemName = {};
    t->out = OutgoingData{};
    if (handle == 0 || t->instance == nullptr) return DMLERR_INVALIDPARAMETER;
    Instance& instance = *t->instance;
    t->conv = instance.conversations.Lookup(handle);
    if (t->conv == nullptr) return DMLERR_NO_CONV_ESTABLISHED;
    if (t->conv->state != ConvState::kConnected) return DMLERR_NO_CONV_ESTABLISHED;
    // The two flags are split off so that the table lookup sees the bare type. Any other extra bit
    // stays in baseType, finds no entry and so fails the check below.
    const UINT typeFlags = type & (XTYPF_NODATA | XTYPF_ACKREQ);
    t->baseType = type & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    t->kind = FindClientTransaction(t->baseType);
    const std::string* itemName = item != 0 ? instance.atoms.Text(item) : nullptr;
    if (itemName != nullptr) t->itemName = *itemName;
    if (t->kind != nullptr && t->kind->carriesData) t->out = TakeOutgoing(instance, data, size);
    // Refused here: an unknown type, a call from the server side of the conversation, flags on
    // anything but an advise start, a missing item where one is needed, and a handle that names no
    // item, even for an execute, where the item is optional.
    if (t->kind == nullptr || !t->conv->client || (typeFlags != 0 && t->baseType != XTYP_ADVSTART) ||
        (t->kind->needsItem && itemName == nullptr) || (item != 0 && itemName == nullptr) || !t->out.valid) {
        t->out.handle = 0;  // a handle that was not taken stays the application's
        return DMLERR_INVALIDPARAMETER;
    }
    // From here on a failure leaves out.handle set, so DdeClientTransaction frees the block unless
    // the application owns it. The failures above leave the handle with the application.
    if (t->out.size > DDE_MAX_DATA_BYTES) return DMLERR_MEMORY_ERROR;
    const Conversation& conv = *t->conv;
    // The byte bound counts only when something is already queued. With an empty queue a single
    // transaction larger than the bound still goes through; otherwise it could never be sent,
    // however often the application tried again.
    if (async && (conv.async.size() >= DDE_MAX_ASYNC_IN_FLIGHT ||
                  (!conv.out.Empty() && conv.out.Size() + t->out.size > DDE_MAX_ASYNC_BYTES)))
        return DMLERR_POSTMSG_FAILED;
    // An instance has one synchronous wait at a time. A callback that runs during the wait and
    // starts a second one gets this error, while asynchronous transactions stay allowed.
    if (!async && instance.inSyncWait) return DMLERR_REENTRANCY;
    return DMLERR_NO_ERROR;
}

// Queues the frame of a transaction. An item named as by the conversation's last transaction
// frame is not sent again: the frame says so with kFlagSameItem (set in header, which is changed in
// place rather than copied: the caller has just written its fields).
void QueueTransaction(Transaction& t, FrameHeader& header, bool flushNow) {
    Conversation& conv = *t.conv;
    const std::string_view name = t.itemName;
    Conversation::LastTransaction& last = conv.lastTransaction;
    // The item named last is known by its handle, which the conversation holds (one handle per name).
    if (!name.empty() && t.item == conv.lastItemHandle) {
        // Like the transaction before (a stream of notices): the short frame says so in 4 bytes.
        if (last.valid && last.named && header.transaction == last.transaction + 1 &&
            header.format == last.format && header.arg1 == last.type && t.out.size <= ddeml::kMaxShortData) {
            // The short form needs the number to follow on directly. After transaction 41, number
            // 42 with the same item, format and type and little data goes short; number 43 sent
            // straight after 41 would go as a full frame with kFlagSameItem. Only the number in
            // the record moves, as the other fields were just found equal.
            ddeml::QueueShortFrame(conv, t.out.bytes, t.out.size, flushNow);
            last.transaction = header.transaction;
            return;
        }
        header.flags |= ddeml::kFlagSameItem;
        ddeml::QueueFrame(conv, header, {}, t.out.bytes, t.out.size, flushNow);
    } else {
        // The name is remembered once its frame is queued: a frame that could not be queued named none.
        if (!name.empty()) {
            conv.lastItem.clear();
            ddeml::RememberLastItem(conv, 0);
        }
        ddeml::QueueFrame(conv, header, name, t.out.bytes, t.out.size, flushNow);
        if (!name.empty()) {
            conv.lastItem.assign(name.data(), name.size());
            ddeml::RememberLastItem(conv, t.item);
        }
    }
    // A frame without an item sets named to false but leaves the remembered item alone. After a
    // poke of item A, an execute without item and another poke of A, the last one cannot go short,
    // yet it still leaves out the name through kFlagSameItem.
    last = Conversation::LastTransaction{true, !name.empty(), header.transaction, header.format, header.arg1};
}

// Queues an asynchronous transaction; its completion comes as XTYP_XACT_COMPLETE. It pumps nothing,
// so it holds neither instance nor conversation.
HDDEDATA StartAsync(Transaction& t, FrameHeader& header, HSZ item, DWORD* result) {
    // The pending entry holds its own reference on the item, so the application may free its
    // string handle before the answer comes. DdeAbandonTransaction gives this reference back when
    // it drops the entry.
    if (item != 0) t.instance->atoms.Keep(item);
    t.conv->async.emplace_back(header.transaction, item, header.format,
                               static_cast<std::uint16_t>(t.baseType));
    QueueTransaction(t, header, false);
    ReleaseOutgoing(*t.instance, t.out);
    // For an asynchronous call the result is the transaction's number, the one
    // DdeAbandonTransaction takes. RunSync puts the answer's status flags in the same place.
    if (result != nullptr) *result = header.transaction;
    return TRUE;
}

// The list is kept in order of last use, the oldest first, and never grows past this through
// KeepPace.
constexpr std::size_t kPacesKept = 8;

// The pace learnt for item's answers (a fresh one for an item not seen lately).
AnswerPace PaceOf(const Conversation& conv, HSZ item) {
    // The caller gets a copy, so what a wait changes in it reaches the conversation only through
    // KeepPace, which RunSync calls after a wait that ended without error.
    for (const AnswerPace& pace : conv.answerPaces)
        if (pace.item == item) return pace;
    AnswerPace fresh;
    fresh.item = item;
    return fresh;
}

// Keeps what a wait learnt of its item's answers, as the item used last.
void KeepPace(Conversation& conv, const AnswerPace& learnt) {
    auto& paces = conv.answerPaces;
    // Erasing and appending moves the item to the end. With items 1 to 8 kept, learning 3 again
    // gives 1, 2, 4, 5, 6, 7, 8, 3; learning a ninth item then drops 1.
    paces.erase(std::remove_if(paces.begin(), paces.end(),
                               [&](const AnswerPace& pace) { return pace.item == learnt.item; }),
                paces.end());
    if (paces.size() >= kPacesKept) paces.erase(paces.begin());
    paces.push_back(learnt);
}

// Sends a synchronous transaction and waits for its answer in the modal loop, which may end the
// instance (keep holds it) or the conversation (held by the caller).
HDDEDATA RunSync(Transaction& t, FrameHeader& header, HSZ item, DWORD timeoutMs, DWORD* result,
                 const std::shared_ptr<Instance>& keep) {
    Instance& instance = *t.instance;
    ddeml::SyncWait wait;
    wait.transaction = header.transaction;
    wait.type = t.baseType;
    wait.item = item;
    // The wait record lives on this stack frame and the conversation only points to it, so the
    // pointer must be taken back before this function returns. It is set before the frame is
    // queued so that the answer finds it.
    t.conv->sync = &wait;
    instance.inSyncWait = true;
    QueueTransaction(t, header, true);
    ReleaseOutgoing(instance, t.out);
    AnswerPace pace = PaceOf(*t.conv, item);
    ddeml::AwaitedAnswer awaited{&pace, std::chrono::steady_clock::now()};
    // The loop ends on the answer, on the time-out, or when the instance is uninitialized by
    // something that ran meanwhile. The test reads alive through keep, which holds the instance's
    // memory even after its slot was emptied.
    ddeml::ModalWait(
        timeoutMs, [&] { return wait.done || !keep->alive; }, &awaited);
    if (wait.done && wait.error == DMLERR_NO_ERROR) KeepPace(*t.conv, pace);
    if (t.conv->sync == &wait) t.conv->sync = nullptr;
    // The instance was uninitialized during the wait: there is no last error left to report to, so
    // the call just gives 0.
    if (!instance.alive) return 0;
    instance.inSyncWait = false;
    UINT error = wait.error;
    if (!wait.done) error = t.kind->timeoutError;
    if (error == DMLERR_NO_ERROR) {
        if (result != nullptr) *result = wait.status;
        // A request gives the data handle of the answer. One answered without data falls through
        // to the status flags, like a refused poke, and ends as busy or not processed.
        if (t.baseType == XTYP_REQUEST && wait.result != 0) return wait.result;
        if (t.baseType != XTYP_REQUEST && (wait.status & DDE_FACK) != 0) return TRUE;
        // With DDE_FACK clear, DDE_FBUSY set gives DMLERR_BUSY, so that the application can tell a
        // server to be tried again later from one that refused.
        error = (wait.status & DDE_FBUSY) != 0 ? DMLERR_BUSY : DMLERR_NOTPROCESSED;
    }
    SetError(&instance, error);
    return 0;
}

}  // namespace

// An id of 0 asks for a new instance. An id already in use only replaces that instance's callback
// and flags; its names, handles and conversations stay as they are.
UINT DdeInitialize(DWORD* instanceId, PFNCALLBACK callback, DWORD commandFlags, DWORD reserved) {
    if (instanceId == nullptr || callback == nullptr || reserved != 0) return DMLERR_INVALIDPARAMETER;
    TDdemlState& lib = DdemlState();
    if (*instanceId != 0) {
        Instance* existing = ddeml::FindInstance(*instanceId);
        if (existing == nullptr) return DMLERR_INVALIDPARAMETER;
        existing->callback = callback;
        existing->flags = commandFlags;
        return DMLERR_NO_ERROR;
    }
    std::uint32_t slot = 0;
    for (std::uint32_t tries = 0; tries < 255 && slot == 0; ++tries) {
        const std::uint32_t candidate = lib.nextSlot;
        // Steps through 1 to 255 and back to 1: 254 gives 255, and 255 gives 1. It never yields 0,
        // so slot 0 can mean that none was free. Going round, instead of taking the lowest free
        // slot, delays the reuse of one just given up.
        lib.nextSlot = lib.nextSlot % 255 + 1;
        if (!lib.slots[candidate]) slot = candidate;
    }
    if (slot == 0) return DMLERR_MEMORY_ERROR;
    std::string problem;
    if (!ddeml::StartEngine(&problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return DMLERR_SYS_ERROR;
    }
    // The slot fills the low 8 bits and the generation the 24 above: generation 3 in slot 5 gives
    // 0x305. An old id of a reused slot therefore differs from the new one. The generation skips 0
    // when it wraps.
    const DWORD id = (lib.generation << 8) | slot;
    lib.generation = (lib.generation + 1) & 0x00FFFFFF;
    if (lib.generation == 0) lib.generation = 1;
    auto instance = std::make_shared<Instance>(id, slot);
    instance->callback = callback;
    instance->flags = commandFlags;
    lib.slots[slot] = instance;
    *instanceId = id;
    return DMLERR_NO_ERROR;
}

BOOL DdeUninitialize(DWORD instanceId) {
    Instance* found = ddeml::FindInstance(instanceId);
    if (found == nullptr) return FALSE;
    // Holds the instance to the end of this function, since emptying its slot below may drop the
    // last other owner.
    std::shared_ptr<Instance> instance = SharedInstance(found);
    while (!instance->names.empty()) Unregister(*instance, instance->names.size() - 1);
    // The conversations are moved out first, so the loop runs over a local container that nothing
    // reached through the instance can change while it closes them one after another.
    auto conversations = std::move(instance->conversations);
    instance->conversations.clear();
    for (auto& entry : conversations) {
        ddeml::CloseConversation(*entry.second, DMLERR_DLL_NOT_INITIALIZED);
        ddeml::ReleaseConversationNames(*entry.second);
    }
    // This is what the waits in RunSync and DdeConnect test: a call still waiting further up the
    // stack sees it and returns 0.
    instance->alive = false;
    instance->callback = nullptr;
    DdemlState().slots[instance->slot].reset();
    ddeml::StopEngineIfIdle();
    return TRUE;
}

UINT DdeGetLastError(DWORD instanceId) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return DMLERR_DLL_NOT_INITIALIZED;
    const UINT error = instance->ddemlLastError;
    // Reading the error clears it, so a second call gives DMLERR_NO_ERROR until something else
    // fails.
    instance->ddemlLastError = DMLERR_NO_ERROR;
    return error;
}

// Registration is tested first, so it wins when both bits are set. A command with neither bit is
// refused. Service 0 is accepted only for unregistering, where it means all names of the instance.
HDDEDATA DdeNameService(DWORD instanceId, HSZ service, HSZ reserved, UINT command) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return 0;
    if ((command & DNS_REGISTER) != 0) {
        if ((instance->flags & APPCMD_CLIENTONLY) != 0) {
            SetError(instance, DMLERR_DLL_USAGE);
            return 0;
        }
        return Register(*instance, service) ? TRUE : 0;
    }
    if ((command & DNS_UNREGISTER) != 0) {
        if (service == 0) {
            while (!instance->names.empty()) Unregister(*instance, instance->names.size() - 1);
            return TRUE;
        }
        const std::string* folded = instance->atoms.Folded(service);
        for (std::size_t i = 0; folded != nullptr && i < instance->names.size(); ++i)
            if (instance->names[i].folded == *folded) {
                // Unregister erases the entry and shifts the later ones, so the loop must not go
                // on with its index; a name is registered only once, so there is nothing more to
                // find.
                Unregister(*instance, i);
                return TRUE;
            }
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    SetError(instance, DMLERR_INVALIDPARAMETER);
    return 0;
}

HSZ DdeCreateStringHandle(DWORD instanceId, LPCSTR text, int codePage) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return 0;
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    if (text == nullptr || (codePage != CP_WINANSI && codePage != 0) || length == 0 ||
        length > DDE_MAX_NAME_CHARS) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    try {
        return instance->atoms.Add(std::string_view(text, length));
    } catch (const std::bad_alloc&) {
        SetError(instance, DMLERR_MEMORY_ERROR);
        return 0;
    }
}

BOOL DdeFreeStringHandle(DWORD instanceId, HSZ hsz) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return FALSE;
    if (instance->atoms.Release(hsz)) return TRUE;
    SetError(instance, DMLERR_INVALIDPARAMETER);
    return FALSE;
}

BOOL DdeKeepStringHandle(DWORD instanceId, HSZ hsz) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return FALSE;
    if (instance->atoms.Keep(hsz)) return TRUE;
    SetError(instance, DMLERR_INVALIDPARAMETER);
    return FALSE;
}

DWORD DdeQueryString(DWORD instanceId, HSZ hsz, LPSTR buffer, DWORD maxChars, int codePage) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return 0;
    const std::string* text = instance->atoms.Text(hsz);
    if (text == nullptr || (codePage != CP_WINANSI && codePage != 0)) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // Without a buffer the call gives the length, which does not count the terminating zero: the
    // caller must allocate one more.
    if (buffer == nullptr) return static_cast<DWORD>(text->size());
    if (maxChars == 0) return 0;
    // maxChars includes the terminating zero. A name of 6 characters with maxChars 4 gives 3
    // characters, the zero and the result 3. Zero was handled above because maxChars - 1 would
    // wrap to the largest DWORD.
    const std::size_t count = text->size() < maxChars - 1 ? text->size() : maxChars - 1;
    std::memcpy(buffer, text->data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2) {
    if (hsz1 == hsz2) return 0;
    // Each handle is looked up in its own instance, so two handles of different instances can
    // compare equal when they stand for the same name.
    Instance* first = ddeml::InstanceOfHandle(hsz1);
    Instance* second = ddeml::InstanceOfHandle(hsz2);
    // The folded forms compare byte by byte (as unsigned bytes) as the texts do without regard to case.
    const std::string* a = first != nullptr ? first->atoms.Folded(hsz1) : nullptr;
    const std::string* b = second != nullptr ? second->atoms.Folded(hsz2) : nullptr;
    if (a != nullptr && b != nullptr) {
        const int order = a->compare(*b);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    // A handle without a name is ordered by its number. The result is never 0 here, because equal
    // handles returned at the top.
    return hsz1 < hsz2 ? -1 : 1;
}

HDDEDATA DdeCreateDataHandle(DWORD instanceId, const void* source, DWORD size, DWORD offset, HSZ item,
                             UINT format, UINT command) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return 0;
    if ((command & ~HDATA_APPOWNED) != 0 || (item != 0 && instance->atoms.Text(item) == nullptr)) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if (size > DDE_MAX_DATA_BYTES) {
        SetError(instance, DMLERR_MEMORY_ERROR);
        return 0;
    }
    // The offset applies to the source, not to the new block: size 10 with offset 4 takes source
    // bytes 4 to 13. So the source must hold offset plus size bytes.
    const auto* bytes = source == nullptr ? nullptr : static_cast<const std::uint8_t*>(source) + offset;
    // The owner decides who frees the block: ReleaseOutgoing frees a kApplication block once its
    // transaction has been queued, while a kAppOwned one stays for reuse until the application
    // frees it.
    const DataOwner owner = (command & HDATA_APPOWNED) != 0 ? DataOwner::kAppOwned : DataOwner::kApplication;
    HDDEDATA handle = 0;
    try {
        handle = instance->data.Create(bytes, size, item, format, owner);
    } catch (const std::bad_alloc&) {
        handle = 0;
    }
    if (handle == 0) SetError(instance, DMLERR_MEMORY_ERROR);
    return handle;
}

DWORD DdeGetData(HDDEDATA data, void* destination, DWORD maxSize, DWORD offset) {
    Instance* instance = ddeml::InstanceOfHandle(data);
    DataBlock* block = instance != nullptr ? instance->data.Find(data) : nullptr;
    // An offset equal to the size is allowed and copies nothing; a larger one is refused, which
    // also keeps the subtraction below from wrapping. For a block of 100 bytes, offset 90 and
    // maxSize 20 copy 10.
    if (block == nullptr || offset > block->bytes.size()) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // Asking for the size gives that of the whole block, whatever the offset.
    if (destination == nullptr) return static_cast<DWORD>(block->bytes.size());
    const std::size_t available = block->bytes.size() - offset;
    const std::size_t count = available < maxSize ? available : maxSize;
    if (count > 0) std::memcpy(destination, block->bytes.data() + offset, count);
    return static_cast<DWORD>(count);
}

BYTE* DdeAccessData(HDDEDATA data, DWORD* size) {
    // The address given for an empty block, whose vector may have a null data pointer; the caller
    // would take that for a failure. The size of 0 tells it that there is nothing to read.
    static BYTE empty = 0;
    Instance* instance = ddeml::InstanceOfHandle(data);
    DataBlock* block = instance != nullptr ? instance->data.Find(data) : nullptr;
    if (block == nullptr) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    if (size != nullptr) *size = static_cast<DWORD>(block->bytes.size());
    return block->bytes.empty() ? &empty : block->bytes.data();
}

// No count of accesses is kept, so this only checks that the handle is still valid.
BOOL DdeUnaccessData(HDDEDATA data) {
    Instance* instance = ddeml::InstanceOfHandle(data);
    if (instance != nullptr && instance->data.Find(data) != nullptr) return TRUE;
    SetError(instance, DMLERR_INVALIDPARAMETER);
    return FALSE;
}

BOOL DdeFreeDataHandle(HDDEDATA data) {
    Instance* instance = ddeml::InstanceOfHandle(data);
    if (instance != nullptr && instance->data.Free(data)) return TRUE;
    SetError(instance, DMLERR_INVALIDPARAMETER);
    return FALSE;
}

HCONV DdeConnect(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT* context) {
    // Held for the whole call, because the wait for the server's answer pumps and may end the
    // instance.
    std::shared_ptr<Instance> instance = SharedInstance(ddeml::FindInstance(instanceId));
    if (!instance) return 0;
    const std::string* serviceName = instance->atoms.Text(service);
    const std::string* serviceFolded = instance->atoms.Folded(service);
    const std::string* topicName = instance->atoms.Text(topic);
    if (serviceName == nullptr || topicName == nullptr || context != nullptr) {
        SetError(instance.get(), DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // Copies, because the pointers lead into the atom table, which may change during the wait for
    // one candidate while the next one still needs both names.
    const std::string serviceText = *serviceName;
    const std::string topicText = *topicName;
    TDdemlState& lib = DdemlState();
    for (const std::string& candidate : lib.rendezvous.Candidates(*serviceFolded)) {
        std::string problem;
        const int fd = lib.rendezvous.Connect(candidate, &problem);
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        if (fd < 0) continue;
        auto conv = std::make_shared<Conversation>();
        conv->handle = ddeml::NewConversationHandle(*instance);
        conv->instance = instance;
        conv->client = true;
        conv->fd = fd;
        if (!ddeml::Watch(fd, ddeml::ConversationToken(conv->handle), EPOLLIN)) {
            ::close(fd);
            continue;
        }
        conv->events = EPOLLIN;
        conv->service = service;
        conv->topic = topic;
        instance->atoms.Keep(service);
        instance->atoms.Keep(topic);
        // The conversation enters the map before the hello is sent: its watch token carries only
        // the handle, so this is where an arriving answer can be matched to it.
        instance->conversations.emplace(conv->handle, conv);
        // The hello uses the general frame fields in its own way: the flags carry the protocol
        // version, the name carries the topic and the data bytes carry the service.
        FrameHeader hello;
        hello.kind = FrameKind::kHello;
        hello.flags = ddeml::kProtocolVersion;
        hello.arg1 = static_cast<std::uint32_t>(::getpid());
        hello.arg2 = instance->id;
        try {
            ddeml::QueueFrame(*conv, hello, topicText, serviceText.data(), serviceText.size(), true);
        } catch (const std::bad_alloc&) {
            SetError(instance.get(), DMLERR_MEMORY_ERROR);
        }
        ddeml::ModalWait(DDE_CONNECT_TIMEOUT_MS, [&] { return conv->helloAnswered || !instance->alive; });
        if (!instance->alive) return 0;
        if (conv->state == ConvState::kConnected) return conv->handle;
        ddeml::CloseConversation(*conv, DMLERR_NO_CONV_ESTABLISHED);
        auto found = instance->conversations.find(conv->handle);
        // Something that ran during the wait may have called DdeDisconnect, which already released
        // the names and erased the entry. Only a conversation still in the map has them released
        // here, so they are not released twice.
        if (found != instance->conversations.end() && found->second == conv) {
            ddeml::ReleaseConversationNames(*conv);
            instance->conversations.erase(found);
        }
    }
    SetError(instance.get(), DMLERR_NO_CONV_ESTABLISHED);
    return 0;
}

BOOL DdeDisconnect(HCONV handle) {
    Instance* instance = ddeml::InstanceOfHandle(handle);
    if (handle == 0 || instance == nullptr) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    // The shared owner keeps the conversation valid until the return, also when a synchronous wait
    // on it is still running further up the stack.
    std::shared_ptr<Conversation> conv = FindConversation(*instance, handle);
    if (!conv) {
        SetError(instance, DMLERR_NO_CONV_ESTABLISHED);
        return FALSE;
    }
    ddeml::CloseConversation(*conv, DMLERR_NO_CONV_ESTABLISHED);
    ddeml::ReleaseConversationNames(*conv);
    instance->conversations.erase(handle);
    return TRUE;
}

HDDEDATA DdeClientTransaction(const void* data, DWORD size, HCONV handle, HSZ item, UINT format, UINT type,
                              DWORD timeoutMs, DWORD* result) {
    if (result != nullptr) *result = 0;
    Transaction t;
    const UINT error = Prepare(data, size, handle, item, type, timeoutMs == TIMEOUT_ASYNC, &t);
    if (error != DMLERR_NO_ERROR) {
        // A handle that Prepare took is used up even when the transaction is refused, unless the
        // application owns it. The caller must not free it again.
        if (t.instance != nullptr) ReleaseOutgoing(*t.instance, t.out);
        SetError(t.instance, error);
        return 0;
    }
    // A synchronous transaction holds its instance and conversation across the modal wait, which
    // may end either (also when it fails with memory exhaustion afterwards); an asynchronous one
    // pumps nothing and leaves their counts alone on the path every notice takes.
    std::shared_ptr<Instance> keepInstance;
    std::shared_ptr<Conversation> keepConv;
    if (timeoutMs != TIMEOUT_ASYNC) {
        keepInstance = SharedInstance(t.instance);
        keepConv = FindConversation(*t.instance, handle);
    }
    FrameHeader header;
    header.kind = FrameKind::kXact;
    header.transaction = t.conv->nextTransaction++;
    // The numbers wrap past 0 because DdeAbandonTransaction reads 0 as all transactions.
    if (t.conv->nextTransaction == 0) t.conv->nextTransaction = 1;
    header.format = format;
    // The full type goes out, flags included, so the server learns of XTYPF_NODATA and
    // XTYPF_ACKREQ; only the checks on this side use the bare type.
    header.arg1 = type;
    try {
        return timeoutMs == TIMEOUT_ASYNC ? StartAsync(t, header, item, result)
                                          : RunSync(t, header, item, timeoutMs, result, keepInstance);
    } catch (const std::bad_alloc&) {
        if (t.conv->sync != nullptr && t.conv->sync->transaction == header.transaction)
            t.conv->sync = nullptr;
        t.instance->inSyncWait = false;
        SetError(t.instance, DMLERR_MEMORY_ERROR);
        return 0;
    }
}

BOOL DdeAbandonTransaction(DWORD instanceId, HCONV handle, DWORD transaction) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return FALSE;
    // Abandoning all transactions succeeds even when none is pending; a given number must be
    // found.
    bool found = transaction == 0;
    for (auto& entry : instance->conversations) {
        Conversation& conv = *entry.second;
        // Handle 0 stands for every conversation of the instance. Numbers are counted per
        // conversation, so number 5 with handle 0 abandons transaction 5 in each one that has it
        // pending.
        if (handle != 0 && conv.handle != handle) continue;
        for (std::size_t i = 0; i < conv.async.size(); ++i) {
            ddeml::PendingAsync& pending = conv.async[i];
            if (pending.finished || (transaction != 0 && pending.transaction != transaction)) continue;
            pending.finished = true;
            if (pending.item != 0) instance->atoms.Release(pending.item);
            found = true;
        }
        // An abandoned transaction waits for nothing: it no longer counts against the bound.
        conv.async.erase_if([](const ddeml::PendingAsync& pending) { return pending.finished; });
    }
    if (found) return TRUE;
    SetError(instance, DMLERR_UNFOUND_QUEUE_ID);
    return FALSE;
}

BOOL DdePostAdvise(DWORD instanceId, HSZ topic, HSZ item) {
    Instance* instance = ddeml::FindInstance(instanceId);
    if (instance == nullptr) return FALSE;
    if (instance->atoms.Text(topic) == nullptr || instance->atoms.Text(item) == nullptr) {
        SetError(instance, DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    bool any = false;
    for (auto& entry : instance->conversations) {
        Conversation& conv = *entry.second;
        // Only connected conversations where this instance is the server count. Topics and items
        // are compared by handle, which is enough as a name has one handle within an instance.
        if (conv.client || conv.state != ConvState::kConnected || conv.topic != topic) continue;
        for (ddeml::AdviseLink& link : conv.links)
            if (link.item == item) link.changed = any = true;
    }
    // Nothing is sent here: the links are only marked and the library is woken. Posting twice
    // before it gets to them leaves the same single mark. Having no link for the item is no error,
    // and the call still gives TRUE.
    if (any) {
        DdemlState().advisePending = true;
        ddeml::WakeLibrary();
    }
    return TRUE;
}
