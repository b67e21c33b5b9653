// The data handle slab of a DDEML instance.
#include "platform/ddeml_data.h"

namespace ddeml {

namespace {

// Keeps byte blocks in a slab and hands out 32-bit handles to them. Create takes the most recently
// freed index, or grows the slab when none is free, and Free puts the index back. Both rely on
// Find's owner and generation checks to reject stale handles.
constexpr std::size_t kKeepBytes = 64 * 1024;  // buffers up to this size stay for reuse

}  // namespace

std::uint32_t DataTable::Create(const void* bytes, std::size_t size, std::uint32_t item, std::uint32_t format,
                                DataOwner owner) {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (blocks_.size() >= kMaxHandles) return 0;
        index = static_cast<std::uint32_t>(blocks_.size());
        blocks_.emplace_back();
    }
    DataBlock& block = blocks_[index];
    try {
        if (bytes != nullptr)
            block.bytes.assign(static_cast<const std::uint8_t*>(bytes),
                               static_cast<const std::uint8_t*>(bytes) + size);
        else
            block.bytes.assign(size, 0);
    } catch (...) {
        // The owner is still kFree here, so returning the index leaves the slot unused and Find
        // keeps rejecting it.
        free_.push_back(index);
        throw;
    }
    block.item = item;
    block.format = format;
    block.owner = owner;
    // Slot 2, generation 1 and index 5 give 0x02100005; after Free the next handle there is
    // 0x02200005.
    return (slot_ << 24) | (static_cast<std::uint32_t>(block.generation & 0xF) << kGenerationShift) | index;
}

bool DataTable::Free(std::uint32_t handle) {
    DataBlock* block = Find(handle);
    if (block == nullptr) return false;
    block->owner = DataOwner::kFree;
    if (block->bytes.capacity() > kKeepBytes)
        std::vector<std::uint8_t>().swap(block->bytes);
    else
        block->bytes.clear();
    block->generation = static_cast<std::uint8_t>((block->generation + 1) & 0xF);
    free_.push_back(handle & kIndexMask);
    return true;
}

}  // namespace ddeml
