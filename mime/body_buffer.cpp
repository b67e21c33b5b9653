// The memory buffers of an entity's body: growth of the collecting buffer and its stream interface.
#include "mime/body_buffer.h"

#include <algorithm>
#include <cstring>

bool TBodyBuffer::Append(const char* data, std::size_t size) {
    if (size > MaxMemoryBody - Used) return false;
    Put(data, size);
    return true;
}

void TBodyBuffer::AppendZero() {
    const char zero = 0;
    Put(&zero, 1);
}

void TBodyBuffer::Put(const char* data, std::size_t size) {
    while (size > 0) {
        if (Chunks.empty() || Chunks.back().Used == Chunks.back().Capacity) AddChunk();
        TChunk& chunk = Chunks.back();
        const std::size_t n = std::min(size, chunk.Capacity - chunk.Used);
        std::memcpy(chunk.Data.get() + chunk.Used, data, n);
        chunk.Used += n;
        Used += n;
        data += n;
        size -= n;
    }
}

void TBodyBuffer::AddChunk() {
    const std::size_t capacity = std::clamp(Used, MinBodyChunk, MaxBodyChunk);
    Chunks.reserve(Chunks.size() + 1);
    // Left uninitialised: the bytes are written before they are read, and pages never written cost
    // no memory.
    Chunks.push_back(TChunk{std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
}

void TBodyBuffer::Truncate(std::size_t size) {
    while (Used > size) {
        TChunk& chunk = Chunks.back();
        const std::size_t n = std::min(chunk.Used, Used - size);
        chunk.Used -= n;
        Used -= n;
        if (chunk.Used == 0) Chunks.pop_back();
    }
}

std::unique_ptr<char[]> TBodyBuffer::Release() {
    std::unique_ptr<char[]> block;
    if (Chunks.size() == 1) {
        block = std::move(Chunks.front().Data);
    } else if (Used > 0) {
        // Each block goes as soon as its bytes are copied, so the memory taken falls as the joined
        // block fills. The last blocks go first: they were taken last, so the allocator can give
        // their memory back at once rather than keep it for later use.
        block.reset(new char[Used]);
        std::size_t at = Used;
        for (auto chunk = Chunks.rbegin(); chunk != Chunks.rend(); ++chunk) {
            at -= chunk->Used;
            std::memcpy(block.get() + at, chunk->Data.get(), chunk->Used);
            chunk->Data.reset();
        }
    }
    Chunks.clear();
    Used = 0;
    return block;
}

TBodyBuffer::int_type TBodyBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return Append(&byte, 1) ? c : traits_type::eof();
}

std::streamsize TBodyBuffer::xsputn(const char* data, std::streamsize size) {
    return Append(data, static_cast<std::size_t>(size)) ? size : 0;
}
