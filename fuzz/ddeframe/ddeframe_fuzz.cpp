// libFuzzer target: the frame decoder of the DDE sockets on arbitrary bytes. The first byte is the
// size of the pieces in which the rest arrives (0: all at once); the rest is the byte stream of one
// conversation.
//
// Two readers take the stream. One decodes straight from the input, whose end is the end of the
// fuzzer's allocation, so the address sanitizer sees any read past the bytes given. The other reads
// it the way a conversation reads its socket: pieces appended to a byte queue (room reserved for the
// frame under way), frames decoded and consumed from its front, the queue trimmed when empty. Both
// must see the same frames and stop at the same place, and every answer of the decoder must be
// consistent: a frame lies within the bytes and its header encodes back to the same bytes, a
// truncated frame asks for exactly its whole size, and only unknown kinds, lengths over the limits
// or a short frame's second byte other than zero are refused. A short frame (kXactNext) has a 4-byte
// header and may be shorter than a full header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ddeml_frame.h"

namespace {

using ddeml::DecodeFrame;
using ddeml::DecodeResult;
using ddeml::FrameView;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What the decoder must answer for the bytes, from the wire layout alone.
struct Expected {
    DecodeResult result;
    std::size_t needed;
};

Expected Expect(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return {DecodeResult::kNeedMore, ddeml::kHeaderSize};
    const bool known = bytes[0] >= static_cast<std::uint8_t>(ddeml::FrameKind::kHello) &&
                       bytes[0] <= static_cast<std::uint8_t>(ddeml::FrameKind::kXactNext);
    if (!known) return {DecodeResult::kBad, ddeml::kHeaderSize};
    if (bytes[0] == static_cast<std::uint8_t>(ddeml::FrameKind::kXactNext)) {
        // The short header: kind, a zero byte, 16 bits of data length.
        if (length < ddeml::kShortHeaderSize) return {DecodeResult::kNeedMore, ddeml::kShortHeaderSize};
        if (bytes[1] != 0) return {DecodeResult::kBad, ddeml::kShortHeaderSize};
        const std::size_t total =
            ddeml::kShortHeaderSize + static_cast<std::size_t>(bytes[2] | (bytes[3] << 8));
        return {length < total ? DecodeResult::kNeedMore : DecodeResult::kFrame, total};
    }
    if (length < ddeml::kHeaderSize) return {DecodeResult::kNeedMore, ddeml::kHeaderSize};
    const std::size_t name = static_cast<std::size_t>(bytes[2] | (bytes[3] << 8));
    const std::uint32_t data = Get32(bytes + 12);
    if (name > ddeml::kMaxFrameName || data > ddeml::kMaxFrameData)
        return {DecodeResult::kBad, ddeml::kHeaderSize};
    const std::size_t total = ddeml::kHeaderSize + name + data;
    return {length < total ? DecodeResult::kNeedMore : DecodeResult::kFrame, total};
}

// Decodes once and checks the answer against the layout; returns it.
DecodeResult CheckedDecode(const std::uint8_t* bytes, std::size_t length, FrameView* frame) {
    std::size_t needed = 0;
    const DecodeResult result = DecodeFrame(bytes, length, frame, &needed);
    const Expected expected = Expect(bytes, length);
    Check(result == expected.result);
    if (result == DecodeResult::kNeedMore) Check(needed == expected.needed && needed > length);
    if (result != DecodeResult::kFrame) return result;
    const ddeml::FrameHeader& h = frame->header;
    const bool isShort = h.kind == ddeml::FrameKind::kXactNext;
    const std::size_t head = isShort ? ddeml::kShortHeaderSize : ddeml::kHeaderSize;
    Check(needed == frame->size && frame->size <= length);
    Check(frame->size == head + h.nameLength + h.dataLength);
    Check(frame->name.size() == h.nameLength);
    if (!isShort) Check(reinterpret_cast<const std::uint8_t*>(frame->name.data()) == bytes + head);
    Check(frame->data == bytes + head + h.nameLength);
    std::uint8_t again[ddeml::kHeaderSize];
    if (isShort)
        ddeml::EncodeShortHeader(h.dataLength, again);
    else
        ddeml::EncodeHeader(h, again);
    Check(std::memcmp(again, bytes, head) == 0);
    // Every shorter prefix of the frame is incomplete and asks for the whole of it (its header
    // first; nothing at all asks for a full header).
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, head - 1, head, frame->size - 1}) {
        if (cut >= frame->size) continue;
        FrameView partial;
        std::size_t want = 0;
        Check(DecodeFrame(bytes, cut, &partial, &want) == DecodeResult::kNeedMore);
        Check(want == (cut == 0 ? ddeml::kHeaderSize : cut < head ? head : frame->size));
    }
    return result;
}

struct Seen {
    std::size_t offset;  // where the frame starts in the stream
    std::size_t size;
};

// The frames of the stream read straight from the input, and the offset where reading stopped.
std::vector<Seen> DecodeDirect(const std::uint8_t* stream, std::size_t length, std::size_t* stopped) {
    std::vector<Seen> frames;
    std::size_t offset = 0;
    for (;;) {
        FrameView frame;
        if (CheckedDecode(stream + offset, length - offset, &frame) != DecodeResult::kFrame) break;
        frames.push_back({offset, frame.size});
        offset += frame.size;
    }
    *stopped = offset;
    return frames;
}

// The same stream arriving in pieces through a byte queue, as a conversation reads its socket.
void DecodeQueued(const std::uint8_t* stream, std::size_t length, std::size_t piece,
                  const std::vector<Seen>& direct, std::size_t stopped) {
    ddeml::ByteQueue in;
    std::size_t needed = ddeml::kHeaderSize;
    std::size_t given = 0;
    std::size_t consumed = 0;
    std::size_t next = 0;
    bool bad = false;
    while (given < length && !bad) {
        const std::size_t count = std::min(piece, length - given);
        const std::size_t missing = needed > in.Size() ? needed - in.Size() : 0;
        // Room for the frame under way, as far as the input can still fill it (a header may claim
        // far more data than the input holds).
        std::uint8_t* room = in.Reserve(std::max(count, std::min(missing, length - given)));
        Check(in.Room() >= count);
        std::memcpy(room, stream + given, count);
        in.Commit(count);
        given += count;
        for (;;) {
            FrameView frame;
            const DecodeResult result = CheckedDecode(in.Data(), in.Size(), &frame);
            if (result == DecodeResult::kBad) {
                bad = true;
                break;
            }
            if (result == DecodeResult::kNeedMore) {
                needed = Expect(in.Data(), in.Size()).needed;
                break;
            }
            Check(next < direct.size());
            Check(direct[next].offset == consumed && direct[next].size == frame.size);
            Check(std::memcmp(in.Data(), stream + consumed, frame.size) == 0);
            ++next;
            consumed += frame.size;
            in.Consume(frame.size);
            needed = ddeml::kHeaderSize;
        }
        if (in.Empty()) in.Trim();
    }
    Check(next == direct.size());
    Check(consumed == stopped);
    Check(in.Size() == given - consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;
    std::size_t stopped = 0;
    const std::vector<Seen> direct = DecodeDirect(stream, length, &stopped);
    DecodeQueued(stream, length, piece, direct, stopped);
    return 0;
}
