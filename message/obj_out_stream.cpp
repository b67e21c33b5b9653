// Writing object streams: primitives, references, frames and base parts; the memory form.
#include "message/obj_out_stream.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Encodes objects into the window between Pos and End and calls the virtual Overflow when a write
// does not fit. WriteObject chooses between a null tag, the index of an object already written and
// a full frame, whose streamer may call WriteObject again for nested objects. Written and
// NextIndex number objects in the order their frames start, the same order in which TObjInStream
// counts them. The tag and bracket values must stay equal to the reader's. After the first failure
// later writes are dropped, so callers need to check only once, at the end.
constexpr std::uint8_t RefNull = 0x00;
constexpr std::uint8_t RefIndex = 0x01;
constexpr std::uint8_t RefObject = 0x02;
constexpr std::uint8_t FrameOpen = 0x5B;   // "["
constexpr std::uint8_t FrameClose = 0x5D;  // "]"
constexpr std::uint32_t NullLength = 0xFFFFFFFF;

// The source name of a class, for the error text of an unregistered one.
std::string ClassNameOf(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // The name is copied into the string before the demangler's malloc'ed buffer is freed; if
    // demangling fails, the raw type name is used.
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

void TObjOutStream::WriteHeader() {
    WriteByte(HeaderMark);
    WriteWord32(StreamVersion);
}

void TObjOutStream::WriteWord16(std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    WriteBytes(b, sizeof b);
}

void TObjOutStream::WriteWord32(std::uint32_t v) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    WriteBytes(b, sizeof b);
}

void TObjOutStream::WriteBytes(const void* data, std::size_t size) {
    if (Failed || size == 0) return;
    // A block that does not fit goes to Overflow whole, without filling the remaining room first.
    if (static_cast<std::size_t>(End - Pos) >= size) {
        std::memcpy(Pos, data, size);
        Pos += size;
        return;
    }
    if (!Overflow(data, size)) SetFailed("The stream could not take more data");
}

void TObjOutStream::WriteString(const char* text) {
    if (text == nullptr) {
        // Null becomes FF FF FF FF and an empty string 00 00 00 00, so ReadCString can tell them
        // apart.
        WriteWord32(NullLength);
        return;
    }
    WriteString(std::string_view(text));
}

void TObjOutStream::WriteString(std::string_view text) {
    // 0xFFFFFFFF itself means null, so the longest string that can be written has 0xFFFFFFFE
    // bytes.
    if (text.size() >= NullLength) {
        SetFailed("A string is too long for the stream");
        return;
    }
    WriteWord32(static_cast<std::uint32_t>(text.size()));
    WriteBytes(text.data(), text.size());
}

void TObjOutStream::WriteObject(const TStreamableBase* obj) {
    if (Failed) return;
    if (obj == nullptr) {
        WriteByte(RefNull);
        return;
    }
    // Gives the address of the complete object, so one object reached through different base
    // pointers is still recognised as the same. An object must stay alive while the stream is in
    // use, or a new one at its address would be written as a reference to the old one.
    const void* address = dynamic_cast<const void*>(obj);
    auto it = Written.find(address);
    if (it != Written.end()) {
        WriteByte(RefIndex);
        WriteWord32(it->second);
        return;
    }
    const TStreamableClass* cls = FindStreamableClass(typeid(*obj));
    if (cls == nullptr) {
        SetFailed("Attempt to stream unregistered type '" + ClassNameOf(typeid(*obj)) + "'");
        return;
    }
    if (Depth >= MaxObjectDepth) {
        SetFailed("Objects are nested too deeply to be streamed");
        return;
    }
    WriteByte(RefObject);
    WriteByte(FrameOpen);
    WriteString(cls->Name);
    // Registered before its data is written, so a pointer back to obj from inside it becomes an
    // index and not an endless recursion. The reader refuses such an index, because the object is
    // still being read then.
    Written.emplace(address, NextIndex++);
    // The streamer only reads the object while writing.
    std::unique_ptr<TStreamer> streamer = cls->MakeStreamer(const_cast<TStreamableBase&>(*obj));
    WriteWord32(streamer->ClassVersion());
    ++Depth;
    streamer->Write(*this);
    --Depth;
    WriteByte(FrameClose);
}

void TObjOutStream::WriteBase(const TStreamer& base) {
    WriteWord32(base.ClassVersion());
    // The data follows without a frame, so the object gets no index from this call.
    if (!Failed) base.Write(*this);
}

void TObjOutStream::SetFailed(std::string reason) {
    if (Failed) return;
    Failed = true;
    Error = std::move(reason);
    End = Pos;  // no room: every later write reaches WriteBytes, which drops it
}

TMemObjOutStream::TMemObjOutStream(std::size_t initialSize, std::size_t maxSize)
    : Limit(std::min(maxSize, MaxSize)) {
    // The room in use never passes the limit, so Overflow sees every byte beyond it.
    initialSize = std::min(initialSize, Limit);
    // At least 16 bytes are allocated, but End honours the requested size. If the allocation
    // fails, the three pointers stay null and WriteHeader's first byte makes Overflow try again.
    Buffer.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(initialSize, 16)]);
    if (Buffer) {
        Begin = Pos = Buffer.get();
        End = Begin + initialSize;
    }
    WriteHeader();
}

bool TMemObjOutStream::Overflow(const void* data, std::size_t size) {
    std::size_t used = static_cast<std::size_t>(Pos - Begin);
    // Comparing with Limit - used avoids a sum that could wrap, and the first test keeps that
    // difference from going below zero.
    if (used > Limit || size > Limit - used) {
        LimitPassed = true;
        return false;
    }
    std::size_t capacity = static_cast<std::size_t>(End - Begin);
    // Doubling needs a start above zero. With 256 bytes of room, 250 used and 300 to add, 550 are
    // needed, so the size goes to 512 and then to 1024.
    std::size_t wanted = capacity < 16 ? 16 : capacity;
    while (wanted < used + size) wanted = wanted > Limit / 2 ? Limit : wanted * 2;
    wanted = std::min(wanted, Limit);
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[wanted]);
    // The old buffer is still in place here, so the bytes written so far survive, and LimitPassed
    // stays false to tell this from reaching the limit.
    if (!grown) return false;
    if (used != 0) std::memcpy(grown.get(), Begin, used);
    std::memcpy(grown.get() + used, data, size);
    // Frees the old buffer, so pointers obtained from Data() before a write may no longer be valid
    // after it. The new bytes are copied before this, while the old buffer still exists.
    Buffer = std::move(grown);
    Begin = Buffer.get();
    Pos = Begin + used + size;
    End = Begin + wanted;
    return true;
}
