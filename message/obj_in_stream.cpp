// Reading object streams: primitives, strings, references and frames with their checks; the memory
// form.
#include "message/obj_in_stream.h"

#include <cstring>

namespace {

// Decodes an object stream from the byte window between Pos and End, which Underflow refills. The
// header has to be read first, because StreamVer decides the width of lengths and indices and
// whether class versions are present. References go through ReadReference to ReadFrame, which runs
// the class's streamer; that streamer may call back in for nested objects, so the two recurse.
// Objects keeps an entry per frame for later back-references.
constexpr std::uint8_t RefNull = 0x00;
constexpr std::uint8_t RefIndex = 0x01;
constexpr std::uint8_t RefObject = 0x02;
constexpr std::uint8_t FrameOpen = 0x5B;
constexpr std::uint8_t FrameClose = 0x5D;
constexpr std::uint32_t WideLengthsAbove = 0x100;  // versions above it have word32 string lengths

}  // namespace

void TObjInStream::ReadHeader() {
    if (Pos == End && !Underflow()) return;  // no data: version 0, the first read fails
    if (*Pos != TObjOutStream::HeaderMark) return;
    ++Pos;
    StreamVer = ReadWord32();
}

std::uint16_t TObjInStream::ReadWord16() {
    std::uint8_t b[2];
    if (!ReadBytes(b, sizeof b)) return 0;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t TObjInStream::ReadWord32() {
    std::uint8_t b[4];
    if (!ReadBytes(b, sizeof b)) return 0;
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would
    // overflow int.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

bool TObjInStream::ReadBytes(void* out, std::size_t size) {
    std::uint8_t* dest = static_cast<std::uint8_t*>(out);
    if (!Failed) {
        std::size_t done = 0;
        // One read may span refills: with 10 bytes wanted and 4 buffered, it copies 4, refills,
        // then copies up to 6 more.
        while (done < size) {
            if (Pos == End && !Underflow()) break;
            std::size_t n = static_cast<std::size_t>(End - Pos);
            if (n > size - done) n = size - done;
            std::memcpy(dest + done, Pos, n);
            Pos += n;
            done += n;
        }
        if (done == size) return true;
        SetFailed("The stream ends before its data");
    }
    // Also wipes what a short read had already copied, so callers never see half a value.
    if (size != 0) std::memset(dest, 0, size);
    return false;
}

bool TObjInStream::SkipBytes(std::uint64_t size) {
    if (Failed || !Require(size)) return false;
    std::uint64_t buffered = static_cast<std::uint64_t>(End - Pos);
    if (size <= buffered) {
        Pos += size;
        return true;
    }
    // SkipUnbuffered expects an empty buffer. Skipping 100 bytes with 30 buffered passes it 70.
    Pos = End;
    SkipUnbuffered(size - buffered);
    return true;
}

bool TObjInStream::Require(std::uint64_t size) {
    if (Failed) return false;
    if (Remaining() >= size) return true;
    SetFailed("The stream ends before its data");
    return false;
}

std::uint32_t TObjInStream::ReadLength(bool& isNull) {
    if (StreamVer > WideLengthsAbove) {
        std::uint32_t n = ReadWord32();
        isNull = n == 0xFFFFFFFF;
        return isNull ? 0 : n;
    }
    std::uint8_t n = ReadByte();
    isNull = n == 0xFF;
    return isNull ? 0 : n;
}

std::string TObjInStream::ReadString() {
    bool isNull = false;
    std::uint32_t n = ReadLength(isNull);
    if (Failed || n == 0 || !Require(n)) return std::string();
    std::string s(n, '\0');
    ReadBytes(s.data(), n);
    return s;
}

std::uint32_t TObjInStream::ReadStringLength() {
    bool isNull = false;
    const std::uint32_t n = ReadLength(isNull);
    return Failed || !Require(n) ? 0 : n;
}

std::unique_ptr<char[]> TObjInStream::ReadCString() {
    bool isNull = false;
    std::uint32_t n = ReadLength(isNull);
    // Null gives no array, while an empty string gives a one-byte array holding the terminator;
    // ReadString does not keep that difference.
    if (Failed || isNull || !Require(n)) return nullptr;
    std::unique_ptr<char[]> s(new char[static_cast<std::size_t>(n) + 1]);
    if (!ReadBytes(s.get(), n)) return nullptr;
    s[n] = '\0';
    return s;
}

TObjRef TObjInStream::ReadReference() {
    if (Failed) return {};
    std::uint8_t tag = ReadByte();
    if (Failed) return {};
    switch (tag) {
        case RefNull:
            return {};
        case RefIndex: {
            std::uint32_t index = StreamVer > 0 ? ReadWord32() : ReadWord16();
            if (Failed) return {};
            // Slot 0 is Gone from the start, so index 0 fails here too. After one object the table
            // has size 2, and index 2 is refused.
            if (index >= Objects.size() || Objects[index].State == TSlot::Gone) {
                SetFailed("The stream refers to object " + std::to_string(index) +
                          ", which it does not hold");
                return {};
            }
            if (Objects[index].State == TSlot::Reading) {
                SetFailed("The stream refers to object " + std::to_string(index) + " from inside it");
                return {};
            }
            return {Objects[index].Object, false};
        }
        case RefObject: {
            std::unique_ptr<TStreamableBase> obj = ReadFrame();
            return {obj.release(), !Failed};
        }
        default:
            SetFailed("Unexpected byte " + std::to_string(tag) + " where an object reference belongs");
            return {};
    }
}

std::unique_ptr<TStreamableBase> TObjInStream::ReadObject() {
    TObjRef ref = ReadReference();
    // A back-reference is refused before the pointer is wrapped, since a second unique_ptr would
    // delete the object twice.
    if (ref.Object != nullptr && !ref.IsNew) {
        SetFailed("The stream gives an object a second owner");
        return nullptr;
    }
    return std::unique_ptr<TStreamableBase>(ref.Object);
}

std::unique_ptr<TStreamableBase> TObjInStream::ReadFrame() {
    // Bounds the recursion: the outermost frame enters at Depth 0, so 256 nested frames pass and
    // the 257th fails.
    if (Depth >= MaxObjectDepth) {
        SetFailed("Objects are nested too deeply in the stream");
        return nullptr;
    }
    if (ReadByte() != FrameOpen) {
        SetFailed("An object frame does not open with '['");
        return nullptr;
    }
    bool isNull = false;
    std::uint32_t n = ReadLength(isNull);
    if (Failed) return nullptr;
    // Keeps the name within the fixed array below, which gets no terminator.
    if (isNull || n > MaxClassName) {
        SetFailed("A class name in the stream is missing or too long");
        return nullptr;
    }
    char name[MaxClassName];
    if (!ReadBytes(name, n)) return nullptr;
    const TStreamableClass* cls = FindStreamableClass(std::string_view(name, n));
    if (cls == nullptr) {
        SetFailed("Attempt to stream unregistered type '" + std::string(name, n) + "'");
        return nullptr;
    }
    std::unique_ptr<TStreamableBase> obj(cls->Build());
    std::size_t slot = Objects.size();
    // The slot is taken before the data is read, so nested objects get higher indices, as in
    // writing, and a reference back to this object is found in state Reading.
    Objects.push_back(TEntry{obj.get(), TSlot::Reading});
    {
        std::unique_ptr<TStreamer> streamer = cls->MakeStreamer(*obj);
        std::uint32_t version = StreamVer > 0 ? ReadWord32() : 0;
        ++Depth;
        if (!Failed) streamer->Read(*this, version);
        --Depth;
    }
    if (!Failed && ReadByte() != FrameClose) SetFailed("An object frame does not close with ']'");
    if (Failed) {
        // Must precede the deletion of obj, or the table would keep dangling pointers to it and to
        // objects it owns.
        DiscardFrom(slot);
        return nullptr;  // obj goes, and with it what it took while reading
    }
    Objects[slot].State = TSlot::Complete;
    // Set after nested frames have set theirs, so it names the outer object just finished, which
    // ReadObjectAs may discard.
    LastFrameSlot = slot;
    return obj;
}

void TObjInStream::DiscardFrom(std::size_t slot) {
    // Entries are marked, not erased, so numbering still matches the writer's: after discarding 3
    // to 5, the next object is 6.
    for (std::size_t i = slot; i < Objects.size(); ++i) Objects[i] = TEntry{nullptr, TSlot::Gone};
}

void TObjInStream::ReadBase(TStreamer& base) {
    std::uint32_t version = StreamVer > 0 ? ReadWord32() : 0;
    if (!Failed) base.Read(*this, version);
}

void TObjInStream::SetFailed(std::string reason) {
    if (Failed) return;
    Failed = true;
    Error = std::move(reason);
    // Emptying the window sends the inline ReadByte into ReadBytes, which checks Failed; otherwise
    // it would go on delivering buffered bytes.
    Pos = End;
}

TMemObjInStream::TMemObjInStream(const void* data, std::size_t size) {
    Pos = static_cast<const std::uint8_t*>(data);
    // Null data counts as empty whatever the size says.
    End = Pos + (data == nullptr ? 0 : size);
    ReadHeader();
}
