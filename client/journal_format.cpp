// The bytes of a Maildir journal's file: header slots, records and their CRC-32C.
#include "client/journal_format.h"

#include <cstring>
#include <fstream>

namespace journal_format {
namespace {

constexpr char kHeaderMagic[8] = {'D', 'V', 'R', 'J', 'H', 'D', 'R', '2'};
constexpr char kOldHeaderMagic[8] = {'D', 'V', 'R', 'J', 'H', 'D', 'R', '1'};
constexpr char kRecordMagic[4] = {'D', 'V', 'R', 'R'};
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

void Put32(unsigned char* at, std::uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 0x00000102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t Get32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
std::uint64_t Get64(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace

TBootId ParseBootId(const std::string& text) {
    TBootId id{};
    std::size_t digits = 0;
    for (char c : text) {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        // Dashes and other characters are passed over, and only the count of hex digits decides:
        // 32 make an id, 31 or 33 give all zeros.
        if (value < 0) continue;
        if (digits == 32) return TBootId{};
        // The even digit is the high half of its byte, so the text 0f becomes 0x0F.
        id[digits / 2] = static_cast<unsigned char>(id[digits / 2] | (digits % 2 == 0 ? value << 4 : value));
        ++digits;
    }
    return digits == 32 ? id : TBootId{};
}

TBootId BootIdOf(const std::string& setting) {
    if (!setting.empty()) return ParseBootId(setting);
    std::string text;
    std::getline(std::ifstream(kBootIdFile), text);
    return ParseBootId(text);
}

void MakeSlot(unsigned char* slot, std::uint64_t epoch, const TBootId& boot) {
    std::memcpy(slot, kHeaderMagic, 8);
    Put64(slot + 8, epoch);
    std::memcpy(slot + 16, boot.data(), 16);
    Put32(slot + 32, Crc32c(slot, 32));
}

TSlot ParseSlot(const unsigned char* bytes) {
    TSlot read;
    if (std::memcmp(bytes, kHeaderMagic, 8) != 0) return read;
    if (Crc32c(bytes, 32) != Get32(bytes + 32)) return read;
    read.epoch = Get64(bytes + 8);
    std::memcpy(read.boot.data(), bytes + 16, 16);
    return read;
}

std::uint64_t ParseOldSlot(const unsigned char* bytes) {
    if (std::memcmp(bytes, kOldHeaderMagic, 8) != 0) return 0;
    if (Crc32c(bytes, 16) != Get32(bytes + 16)) return 0;
    return Get64(bytes + 8);
}

std::uint64_t PaddedTo(std::uint64_t n, std::uint64_t alignment) {
    // Rounds up and leaves an exact multiple alone: with alignment 512, 1052 becomes 1536 and 512
    // stays 512.
    return (n + alignment - 1) / alignment * alignment;
}

std::uint64_t RegionSize(std::uint64_t size) {
    // Halved first and then cut down to whole sectors: 10000 gives 5000, then 9 * 512 = 4608, and
    // the bytes left over belong to neither region.
    return size / 2 / kSector * kSector;
}

std::uint64_t RecordSize(std::size_t name, std::size_t data) {
    return PaddedTo(kRecordHeader + name + data, kSector);
}

void EncodeRecord(unsigned char* record, const std::string& name, const std::string& data,
                  std::uint64_t epoch, std::uint64_t seq) {
    std::memcpy(record, kRecordMagic, 4);
    Put32(record + 4, static_cast<std::uint32_t>(name.size()));
    Put64(record + 8, epoch);
    Put64(record + 16, seq);
    Put32(record + 24, static_cast<std::uint32_t>(data.size()));
    std::memcpy(record + kRecordHeader, name.data(), name.size());
    std::memcpy(record + kRecordHeader + name.size(), data.data(), data.size());
    // The checksum runs over the first 28 bytes and then over name and data, leaving out its own
    // four bytes at 28. It comes last because it reads what was written above, and
    // RecordChecksumGood has to take the same ranges.
    Put32(record + 28, Crc32c(record + kRecordHeader, name.size() + data.size(), Crc32c(record, 28)));
}

TRecordHead ParseRecordHead(const unsigned char* head, std::uint64_t epoch, std::uint64_t seq) {
    TRecordHead read;
    read.nameLength = Get32(head + 4);
    read.dataLength = Get32(head + 24);
    // The epoch and sequence number tell the wanted record from an intact one left at the same
    // place by an earlier epoch. The lengths are bounded here because ReadRecord sizes its buffer
    // by them before the checksum can be tested.
    read.valid = std::memcmp(head, kRecordMagic, 4) == 0 && Get64(head + 8) == epoch &&
                 Get64(head + 16) == seq && read.nameLength != 0 && read.nameLength <= kMaxName &&
                 read.dataLength <= kMaxData;
    return read;
}

bool RecordChecksumGood(const unsigned char* head, const std::string& body) {
    return Crc32c(body.data(), body.size(), Crc32c(head, 28)) == Get32(head + 28);
}

}  // namespace journal_format

namespace {

std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // An entry is what eight single-bit steps with the reflected polynomial make of its index:
        // 128 shifts down to 1 in seven steps, and the eighth gives table[128] = 0x82F63B78.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

std::uint32_t Crc32cTable(const unsigned char* bytes, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// The processor's own CRC-32C instruction, eight bytes at a time (a record of a megabyte in a
// fraction of a millisecond instead of one byte a step).
__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const unsigned char* bytes, std::size_t size,
                                                            std::uint32_t crc) {
    std::uint64_t wide = crc;
    for (; size >= 8; bytes += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    crc = static_cast<std::uint32_t>(wide);
    // The up to seven bytes left after the words go one at a time, so the result matches the
    // table's for every size.
    for (; size > 0; ++bytes, --size) crc = __builtin_ia32_crc32qi(crc, *bytes);
    return crc;
}
#endif

}  // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    // Asked once and kept. The SSE4.2 function may run only where the processor has the
    // instruction.
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    // Inverted on the way in and again on the way out, so the two cancel between calls: the
    // checksum of A handed on as crc with B gives that of A followed by B. The records' checksums
    // are built this way.
    if (sse42) return ~Crc32cSse42(bytes, size, ~crc);
#endif
    return ~Crc32cTable(bytes, size, ~crc);
}
