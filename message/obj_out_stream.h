// The output side of the object stream: TObjOutStream writes the stream's primitives (little-endian
// integers, length-prefixed strings), object references with their frames and indices, and base
// parts; TMemObjOutStream collects the bytes in a growable memory buffer.
//
// Layout: the stream header (byte 0x3A, word32 version 0x0101) is written when a stream is attached
// to its buffer or file. An object reference is 0x00 (null), 0x01 + word32 index (an object already
// written in this stream) or 0x02 + frame: "[", class name, word32 class version, the class's data,
// "]". Framed objects take the indices 1, 2, ... in the order their class names are written.
//
// Failure: a write that cannot be completed (the buffer cannot grow, the file is full, an object of an
// unregistered class, objects nested deeper than MaxObjectDepth) puts the stream in the failed state
// with a reason in ErrorText; every later write does nothing. Callers check Good() after writing.
// Nothing here pumps messages; nothing throws except std::bad_alloc for the stream's own bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "message/streamable.h"

// Objects nested deeper than this fail the stream, on writing and on reading alike.
constexpr int MaxObjectDepth = 256;

class TObjOutStream {
  public:
    static constexpr std::uint8_t HeaderMark = 0x3A;
    static constexpr std::uint32_t StreamVersion = 0x0101;

    TObjOutStream(const TObjOutStream&) = delete;
    TObjOutStream& operator=(const TObjOutStream&) = delete;
    virtual ~TObjOutStream() = default;

    void WriteByte(std::uint8_t v) {
        if (Pos != End) {
            *Pos++ = v;
        } else {
            WriteBytes(&v, 1);
        }
    }
    void WriteWord16(std::uint16_t v);
    void WriteWord32(std::uint32_t v);
    void WriteBytes(const void* data, std::size_t size);
    // A string: word32 length and the bytes. A null array is the length 0xFFFFFFFF and no bytes.
    void WriteString(const char* text);
    void WriteString(std::string_view text);

    // An object reference to obj (null allowed), with its frame the first time obj is written.
    void WriteObject(const TStreamableBase* obj);
    // The data of a base class: its class version, then what its streamer writes.
    void WriteBase(const TStreamer& base);

    bool Good() const { return !Failed; }
    // The reason of the first failure; empty while the stream is good.
    const std::string& ErrorText() const { return Error; }
    // Puts the stream in the failed state (keeps the first reason).
    void SetFailed(std::string reason);

  protected:
    TObjOutStream() = default;
    // Writes the stream header; derived classes call it once their sink is ready.
    void WriteHeader();
    // Takes the buffered bytes [Begin, Pos) and the size bytes at data that did not fit, and leaves
    // Begin/Pos/End describing a buffer with free room. False when the bytes could not be taken.
    virtual bool Overflow(const void* data, std::size_t size) = 0;

    std::uint8_t* Begin = nullptr;
    std::uint8_t* Pos = nullptr;
    std::uint8_t* End = nullptr;

  private:
    bool Failed = false;
    std::string Error;
    std::unordered_map<const void*, std::uint32_t> Written;  // object address -> index
    std::uint32_t NextIndex = 1;
    int Depth = 0;
};

// An object stream into a growable memory buffer, which starts at initialSize bytes (the header
// included) and doubles as needed up to maxSize bytes (at most 0xFFFFFFFF). The bytes belong to the
// stream. A stream that would pass maxSize fails with PassedLimit() set, so a caller can find out
// whether a stream fits a size without holding more than that size in memory.
class TMemObjOutStream : public TObjOutStream {
  public:
    static constexpr std::size_t MaxSize = 0xFFFFFFFF;

    explicit TMemObjOutStream(std::size_t initialSize = 256, std::size_t maxSize = MaxSize);

    const std::uint8_t* Data() const { return Buffer.get(); }
    std::size_t Size() const { return static_cast<std::size_t>(Pos - Begin); }
    // True when the stream failed because its bytes would have passed maxSize.
    bool PassedLimit() const { return LimitPassed; }

  protected:
    bool Overflow(const void* data, std::size_t size) override;

  private:
    std::unique_ptr<std::uint8_t[]> Buffer;
    std::size_t Limit;
    bool LimitPassed = false;
};
