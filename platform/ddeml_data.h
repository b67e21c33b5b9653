// The data handles of one DDEML instance: a slab of byte blocks with item, format and owner.
//
// A handle is the instance's slot (top byte), a 4-bit generation and a 20-bit index, so it is never
// 0 or 1 (TRUE, the result of a successful poke) and a freed handle is recognised until its slot has
// been reused sixteen times. Freed blocks keep small buffers for reuse, so the steady stream of
// callback data does not allocate.
//
// The table owns the blocks; a pointer it returns is valid until the handle is freed. Nothing pumps.
#pragma once

#include <cstdint>
#include <vector>

namespace ddeml {

enum class DataOwner : std::uint8_t {
    kFree,
    kApplication,  // created by the application; DDEML frees it once it has been used
    kAppOwned,     // HDATA_APPOWNED: lives until the application frees it
    kLibrary,      // passed to a callback; freed when the callback returns
    kRequester,    // the result of a synchronous request; the application frees it
};

struct DataBlock {
    std::vector<std::uint8_t> bytes;
    std::uint32_t item = 0;
    std::uint32_t format = 0;
    DataOwner owner = DataOwner::kFree;
    std::uint8_t generation = 1;
};

class DataTable {
  public:
    static constexpr std::uint32_t kMaxHandles = 1u << 20;
    static constexpr std::uint32_t kIndexMask = kMaxHandles - 1;
    static constexpr std::uint32_t kGenerationShift = 20;

    explicit DataTable(std::uint32_t slot) : slot_(slot) {}

    // A new handle holding a copy of size bytes (zeros when bytes is null); 0 when the table is full.
    std::uint32_t Create(const void* bytes, std::size_t size, std::uint32_t item, std::uint32_t format,
                         DataOwner owner);
    DataBlock* Find(std::uint32_t handle) {
        if ((handle >> 24) != slot_) return nullptr;
        const std::uint32_t index = handle & kIndexMask;
        if (index >= blocks_.size()) return nullptr;
        DataBlock& block = blocks_[index];
        if (block.owner == DataOwner::kFree) return nullptr;
        if ((block.generation & 0xF) != ((handle >> kGenerationShift) & 0xF)) return nullptr;
        return &block;
    }
    bool Free(std::uint32_t handle);
    std::size_t Live() const { return blocks_.size() - free_.size(); }

  private:
    std::uint32_t slot_;
    std::vector<DataBlock> blocks_;
    std::vector<std::uint32_t> free_;
};

}  // namespace ddeml
