// The input side of the object stream: TObjInStream reads the primitives, strings, object references
// and base parts that TObjOutStream writes, under every rule of the format's versions, and
// TMemObjInStream reads them from bytes in memory. TPStreamPos is the interface of an input stream
// that reads a file and can tell its handle and position (TFileObjInStream offers it), so that a
// reader can leave a large block of data in the file and skip it.
//
// Versions: a stream that starts with 0x3A carries its version in the word32 after it; any other
// first byte means version 0, and nothing is consumed. Above 0x100 string lengths are word32
// (0xFFFFFFFF: null), otherwise one byte (0xFF: null). Above 0 back-reference indices are word32 and
// class versions precede object data and base parts; in version 0 indices are word16 and class
// versions are absent (0 is passed to the streamer).
//
// Ownership: an object read with a new frame belongs to the caller (ReadObject, ReadObjectAs, or
// ReadReference with IsNew set). A back-reference names an object read earlier, which belongs to
// whoever took it then; ReadObject, used for owning pointers, therefore refuses back-references. The
// stream never deletes objects that it handed out; a reader that deletes one while the stream goes on
// (other than through ReadObjectAs, which tells the stream) must not resolve back-references after it.
//
// Failure: bad or hostile bytes fail the stream, never the process: a short read, an unexpected
// reference byte, a missing "[" or "]", a class name longer than 127 characters or not registered, an
// index that names no object or an object still being read (a cycle), a length larger than what is
// left of the data (so nothing large is allocated on a length's word alone), objects nested deeper
// than MaxObjectDepth. An object whose frame fails is deleted with what it read, and null is returned.
// After a failure every read does nothing and returns zero, empty or null. Nothing here pumps
// messages; nothing throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/obj_out_stream.h"
#include "message/streamable.h"

class TPStreamPos {
  public:
    // The handle of the file the stream reads (-1 when it does not fit 16 bits).
    virtual std::int16_t StreamHandle() = 0;
    // The position in that file of the next byte the stream will deliver (-1 beyond 31 bits).
    virtual std::int32_t StreamPosition() = 0;
    // True when the stream's user asked for a message record's plain body to be left in the file as
    // well (an entity's body always is); false leaves it to be read into memory.
    virtual bool LeavesPlainBody() = 0;

  protected:
    ~TPStreamPos() = default;
};

// One object reference as read: Object is null for a null reference or a failure. IsNew says that
// the object came with its frame and now belongs to the caller.
struct TObjRef {
    TStreamableBase* Object = nullptr;
    bool IsNew = false;
};

class TObjInStream {
  public:
    static constexpr std::size_t MaxClassName = 127;

    TObjInStream(const TObjInStream&) = delete;
    TObjInStream& operator=(const TObjInStream&) = delete;
    virtual ~TObjInStream() = default;

    // The version from the stream header (0 for a stream without one).
    std::uint32_t Version() const { return StreamVer; }

    std::uint8_t ReadByte() {
        if (Pos != End) return *Pos++;
        std::uint8_t b = 0;
        ReadBytes(&b, 1);
        return b;
    }
    std::uint16_t ReadWord16();
    std::uint32_t ReadWord32();
    // False (and the stream failed, out zeroed) when fewer than size bytes are left.
    bool ReadBytes(void* out, std::size_t size);
    bool SkipBytes(std::uint64_t size);

    // A string; null reads as the empty string.
    std::string ReadString();
    // The length of a string (0 for null), which the caller then reads or skips; the stream fails
    // when fewer bytes than that are left.
    std::uint32_t ReadStringLength();
    // A string as a new zero-terminated array; null (or a failure) gives no array.
    std::unique_ptr<char[]> ReadCString();

    TObjRef ReadReference();
    // An object reference for an owning pointer: null, or a new object that the caller owns.
    std::unique_ptr<TStreamableBase> ReadObject();
    // As ReadObject, for a pointer to T: an object of another class is deleted and null returned
    // (the stream stays good).
    template <class T>
    std::unique_ptr<T> ReadObjectAs() {
        std::unique_ptr<TStreamableBase> obj = ReadObject();
        if (!obj) return nullptr;
        if (T* typed = dynamic_cast<T*>(obj.get())) {
            obj.release();
            return std::unique_ptr<T>(typed);
        }
        DiscardFrom(LastFrameSlot);
        return nullptr;
    }
    // The data of a base class: its class version (version > 0 only), then its streamer reads.
    void ReadBase(TStreamer& base);

    bool Good() const { return !Failed; }
    const std::string& ErrorText() const { return Error; }
    void SetFailed(std::string reason);

    // Bytes left in the data.
    std::uint64_t Remaining() const { return static_cast<std::uint64_t>(End - Pos) + Unbuffered(); }
    // True when at least size bytes are left; otherwise fails the stream. Readers check a length
    // with it before they allocate for it.
    bool Require(std::uint64_t size);

  protected:
    TObjInStream() = default;
    // Reads the stream header; derived classes call it once their source is ready.
    void ReadHeader();
    // Refills [Pos, End) from the source with the bytes that follow; false at the end of the data.
    virtual bool Underflow() { return false; }
    // Bytes of the source after End.
    virtual std::uint64_t Unbuffered() const { return 0; }
    // Skips size bytes after End (the buffer is empty; size is at most Unbuffered()).
    virtual void SkipUnbuffered(std::uint64_t size) {}

    const std::uint8_t* Pos = nullptr;
    const std::uint8_t* End = nullptr;

  private:
    enum class TSlot : std::uint8_t { Reading, Complete, Gone };
    struct TEntry {
        TStreamableBase* Object;
        TSlot State;
    };

    std::uint32_t ReadLength(bool& isNull);
    std::unique_ptr<TStreamableBase> ReadFrame();
    // Forgets the objects from slot on (an object discarded with everything read inside it).
    void DiscardFrom(std::size_t slot);

    bool Failed = false;
    std::string Error;
    std::uint32_t StreamVer = 0;
    std::vector<TEntry> Objects{TEntry{nullptr, TSlot::Gone}};  // index 0 names no object
    std::size_t LastFrameSlot = 0;
    int Depth = 0;
};

// An object stream over bytes in memory, which the caller keeps alive while the stream reads them.
class TMemObjInStream : public TObjInStream {
  public:
    TMemObjInStream(const void* data, std::size_t size);
};
