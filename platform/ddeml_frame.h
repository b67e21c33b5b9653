// The frames that carry DDE conversations over a stream socket, and the byte queues that buffer them.
//
// A frame is a fixed 24-byte header (kind, flags, name length, transaction id, format, data length,
// two argument words; little-endian) followed by the name (an item or topic, at most 255 bytes) and
// the data bytes (at most DDE_MAX_DATA_BYTES). A stream of transactions on one item names it once:
// the frames after the first carry kFlagSameItem instead of the name. A transaction like the one
// before it on the conversation (the next id, the same item, format and type: a stream of notices)
// goes in a 4-byte header instead (kXactNext); its decoded header has only kind and data length, the
// receiver takes the rest from the transaction before. DecodeFrame checks every length before
// it trusts it: a truncated frame asks for more bytes, a malformed one is reported as bad and breaks the
// conversation that sent it, never the process.
//
// Nothing here pumps messages or touches sockets. ByteQueue owns its memory; a FrameView points into
// the queue it was decoded from and is valid until the queue changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ddeml {

enum class FrameKind : std::uint8_t {
    kHello = 1,     // client -> server: name = topic, data = service; arg1 = pid, arg2 = instance
    kHelloAck = 2,  // server -> client: arg1 = 1 accepted, 0 refused
    kXact = 3,      // client -> server: a transaction; arg1 = transaction type
    kReply = 4,     // server -> client: arg1 = status flags; kHasData when a request returns data;
                    // arg2 = how many transactions it answers, from `transaction` on (0: one)
    kAdvData = 5,   // server -> client: advise data of an item (kHasData unless a notice loop)
    // client -> server, in a short header: a transaction like the last one of the conversation (its
    // id + 1, the same item, format and type), with data of its own. The last one must have named an
    // item; without a last one the frame is a protocol error.
    kXactNext = 6,
};

constexpr std::uint8_t kFlagHasData = 0x01;
// A transaction frame on the item of the last transaction frame that named one: it carries no
// name, the receiver takes the one it was given last on the conversation.
constexpr std::uint8_t kFlagSameItem = 0x04;
constexpr std::uint8_t kProtocolVersion = 4;  // the flags of a hello frame

constexpr std::size_t kHeaderSize = 24;
// The short header of kXactNext: kind, a zero byte, the data length in 16 bits.
constexpr std::size_t kShortHeaderSize = 4;
constexpr std::uint32_t kMaxShortData = 0xFFFF;
constexpr std::size_t kMaxFrameName = 255;
constexpr std::uint32_t kMaxFrameData = 256u << 20;

struct FrameHeader {
    FrameKind kind = FrameKind::kHello;
    std::uint8_t flags = 0;
    std::uint16_t nameLength = 0;
    std::uint32_t transaction = 0;
    std::uint32_t format = 0;
    std::uint32_t dataLength = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t arg2 = 0;
};

// Writes the header in its wire form (kHeaderSize bytes).
void EncodeHeader(const FrameHeader& header, std::uint8_t* out);
// The same with the lengths given apart (the header's own are not looked at).
void EncodeHeader(const FrameHeader& header, std::uint16_t nameLength, std::uint32_t dataLength,
                  std::uint8_t* out);

// Writes the short header of a kXactNext frame with dataLength (at most kMaxShortData) bytes of data.
void EncodeShortHeader(std::uint32_t dataLength, std::uint8_t* out);

// A run of transactions answered alike and without data goes back in one reply frame: makes the reply
// frame whose header (without name or data) is at head answer transaction too, with status and
// format, when it is the answer to the transactions just before; false, with head unchanged, when not.
bool ExtendReply(std::uint8_t* head, std::uint32_t transaction, std::uint32_t status, std::uint32_t format);

struct FrameView {
    FrameHeader header;
    std::string_view name;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // the whole frame: header, name and data
};

enum class DecodeResult { kNeedMore, kFrame, kBad };

// Decodes the frame at the start of bytes. kNeedMore leaves *needed at the size of the whole frame
// when the header is complete (so the reader can make room), else at the size of its header
// (kHeaderSize, kShortHeaderSize for a short frame).
DecodeResult DecodeFrame(const std::uint8_t* bytes, std::size_t length, FrameView* frame,
                         std::size_t* needed);

// A growable FIFO of bytes with a read position; appending moves unread bytes to the front before it
// grows. Allocation failure raises std::bad_alloc, the one exception of the library.
class ByteQueue {
  public:
    ByteQueue() = default;
    ~ByteQueue();
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;

    const std::uint8_t* Data() const { return data_ + start_; }
    std::size_t Size() const { return end_ - start_; }
    bool Empty() const { return end_ == start_; }

    void Append(const void* bytes, std::size_t length);
    void Consume(std::size_t length);
    // Room for at least length more bytes at the end; returns where they go (then Commit them).
    std::uint8_t* Reserve(std::size_t length);
    void Commit(std::size_t length) { end_ += length; }
    // The last length bytes queued, to change in place; null when fewer are queued.
    std::uint8_t* Tail(std::size_t length) { return Size() >= length ? data_ + end_ - length : nullptr; }
    std::size_t Room() const { return capacity_ - end_; }
    // Frees the memory of an empty queue that grew large, so one big transfer does not pin it.
    void Trim();
    void Clear();

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ddeml
