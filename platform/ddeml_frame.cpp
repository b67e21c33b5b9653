// Frame encoding and the byte queue of the DDE sockets.
#include "platform/ddeml_frame.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ddeml {

namespace {

// Little-endian words. On a little-endian machine each is one store of the whole word: a header is
// written for every frame and copied or sent right after, and a copy that reads a word written byte
// by byte waits for the bytes to reach the cache instead of taking them from the pending stores.
void Put16(std::uint8_t* p, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }
}

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
    // Each byte is widened before shifting, because a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool KnownKind(std::uint8_t kind) {
    return kind >= static_cast<std::uint8_t>(FrameKind::kHello) &&
           kind <= static_cast<std::uint8_t>(FrameKind::kXactNext);
}

}  // namespace

void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
    EncodeHeader(header, header.nameLength, header.dataLength, out);
}

void EncodeHeader(const FrameHeader& header, std::uint16_t nameLength, std::uint32_t dataLength,
                  std::uint8_t* out) {
    Put16(out, static_cast<std::uint16_t>(static_cast<std::uint8_t>(header.kind) | (header.flags << 8)));
    Put16(out + 2, nameLength);
    Put32(out + 4, header.transaction);
    Put32(out + 8, header.format);
    Put32(out + 12, dataLength);
    Put32(out + 16, header.arg1);
    Put32(out + 20, header.arg2);
}

void EncodeShortHeader(std::uint32_t dataLength, std::uint8_t* out) {
    Put32(out, static_cast<std::uint32_t>(FrameKind::kXactNext) | (dataLength << 16));
}

bool ExtendReply(std::uint8_t* head, std::uint32_t transaction, std::uint32_t status, std::uint32_t format) {
    if (head[0] != static_cast<std::uint8_t>(FrameKind::kReply) || head[1] != 0 || Get16(head + 2) != 0 ||
        Get32(head + 8) != format || Get32(head + 12) != 0 || Get32(head + 16) != status)
        return false;
    // A stored 0 counts as one. A reply for transaction 7 with count 0 accepts 8 and stores 2,
    // then accepts 9 and stores 3.
    const std::uint32_t count = std::max<std::uint32_t>(Get32(head + 20), 1);
    if (count == UINT32_MAX || Get32(head + 4) + count != transaction) return false;
    Put32(head + 20, count + 1);
    return true;
}

DecodeResult DecodeFrame(const std::uint8_t* bytes, std::size_t length, FrameView* frame,
                         std::size_t* needed) {
    *needed = kHeaderSize;
    if (length == 0) return DecodeResult::kNeedMore;
    if (!KnownKind(bytes[0])) return DecodeResult::kBad;
    FrameHeader& h = frame->header;
    if (bytes[0] == static_cast<std::uint8_t>(FrameKind::kXactNext)) {
        // A short frame may be shorter than a full header: it is decoded by its own length.
        *needed = kShortHeaderSize;
        if (length < kShortHeaderSize) return DecodeResult::kNeedMore;
        if (bytes[1] != 0) return DecodeResult::kBad;
        h = FrameHeader{};
        h.kind = FrameKind::kXactNext;
        h.dataLength = Get16(bytes + 2);
        const std::size_t total = kShortHeaderSize + h.dataLength;
        *needed = total;
        if (length < total) return DecodeResult::kNeedMore;
        frame->name = {};
        frame->data = bytes + kShortHeaderSize;
        frame->size = total;
        return DecodeResult::kFrame;
    }
    if (length < kHeaderSize) return DecodeResult::kNeedMore;
    h.kind = static_cast<FrameKind>(bytes[0]);
    h.flags = bytes[1];
    h.nameLength = Get16(bytes + 2);
    h.transaction = Get32(bytes + 4);
    h.format = Get32(bytes + 8);
    h.dataLength = Get32(bytes + 12);
    h.arg1 = Get32(bytes + 16);
    h.arg2 = Get32(bytes + 20);
    if (h.nameLength > kMaxFrameName || h.dataLength > kMaxFrameData) return DecodeResult::kBad;
    const std::size_t total = kHeaderSize + h.nameLength + static_cast<std::size_t>(h.dataLength);
    *needed = total;
    if (length < total) return DecodeResult::kNeedMore;
    frame->name = std::string_view(reinterpret_cast<const char*>(bytes + kHeaderSize), h.nameLength);
    frame->data = bytes + kHeaderSize + h.nameLength;
    frame->size = total;
    return DecodeResult::kFrame;
}

ByteQueue::~ByteQueue() {
    std::free(data_);
}

std::uint8_t* ByteQueue::Reserve(std::size_t length) {
    if (capacity_ - end_ >= length) return data_ + end_;
    const std::size_t used = end_ - start_;
    // Bytes are moved only when at most half the capacity is unread, which limits copying. With
    // capacity 4096, start 3000 and end 4000, a request for 2000 moves 1000 bytes instead of
    // allocating.
    if (start_ > 0 && capacity_ - used >= length && used <= capacity_ / 2) {
        std::memmove(data_, data_ + start_, used);
        start_ = 0;
        end_ = used;
        return data_ + end_;
    }
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - used < length) capacity *= 2;
    auto* grown = static_cast<std::uint8_t*>(std::malloc(capacity));
    // Thrown before any member changes, so the queued bytes survive a failed allocation.
    if (grown == nullptr) throw std::bad_alloc();
    if (used > 0) std::memcpy(grown, data_ + start_, used);
    std::free(data_);
    data_ = grown;
    capacity_ = capacity;
    start_ = 0;
    end_ = used;
    return data_ + end_;
}

void ByteQueue::Append(const void* bytes, std::size_t length) {
    if (length == 0) return;
    std::memcpy(Reserve(length), bytes, length);
    end_ += length;
}

void ByteQueue::Consume(std::size_t length) {
    start_ += length;
    // Rewinding once drained makes the whole buffer available again without a move.
    if (start_ >= end_) start_ = end_ = 0;
}

void ByteQueue::Trim() {
    constexpr std::size_t kKeep = 256 * 1024;
    if (Empty() && capacity_ > kKeep) Clear();
}

void ByteQueue::Clear() {
    std::free(data_);
    data_ = nullptr;
    start_ = end_ = capacity_ = 0;
}

}  // namespace ddeml
