// The memory buffers of an entity's body: growth of the collecting buffer and its stream interface.
#include "mime/body_buffer.h"

#include <algorithm>
#include <cstring>

bool TBodyBuffer::Append(const char* data, std::size_t size) {
    if (size > MaxMemoryBody - Used) return false;
    Reserve(Used + size);
    std::memcpy(Data.get() + Used, data, size);
    Used += size;
    return true;
}

void TBodyBuffer::AppendZero() {
    Reserve(Used + 1);
    Data[Used++] = 0;
}

void TBodyBuffer::Truncate(std::size_t size) {
    Used = std::min(Used, size);
}

std::unique_ptr<char[]> TBodyBuffer::Release() {
    Used = Capacity = 0;
    return std::move(Data);
}

TBodyBuffer::int_type TBodyBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return Append(&byte, 1) ? c : traits_type::eof();
}

std::streamsize TBodyBuffer::xsputn(const char* data, std::streamsize size) {
    return Append(data, static_cast<std::size_t>(size)) ? size : 0;
}

void TBodyBuffer::Reserve(std::size_t needed) {
    if (needed <= Capacity) return;
    std::size_t grown = std::max<std::size_t>(Capacity < 256 ? 256 : Capacity * 2, needed);
    auto block = std::make_unique<char[]>(grown);
    if (Used > 0) std::memcpy(block.get(), Data.get(), Used);
    Data = std::move(block);
    Capacity = grown;
}
