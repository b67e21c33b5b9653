// The bytes of a Maildir journal's file (see maildir_journal.h for what the journal does with them):
// its layout, its header slots, its records, and the CRC-32C that guards both. Integers are
// little-endian. The file is two regions of equal size (RegionSize), each a journal of its own:
//   +0 and +512  two header slots: magic "DVRJHDR2", epoch (u64), boot id (16 bytes), CRC-32C of the
//                three (kSlotBytes in all);
//   +4096 on     records, each beginning on a sector of its own: magic "DVRR", name length (u32),
//                epoch (u64), sequence number (u64), data length (u32), CRC-32C (of those fields, the
//                name and the data), the name, the data; padded with zeros to the next sector.
// The earlier layout ("DVRJHDR1") is one region: slots of magic, epoch and CRC-32C, records padded
// to 8 bytes.
//
// Everything here works on bytes in memory; reading and writing the file is journal_file.h's. A
// decoder of bytes from the file checks every length before it reads. Nothing here pumps messages
// or throws but memory exhaustion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One message the journal holds: its file name in the Maildir and its bytes, and whether it was
// written on the machine's current boot (then the page cache holds every file linked since).
struct TJournalRecord {
    std::string name;
    std::string data;
    bool thisBoot = false;
};

// One record to append: the message's Maildir name and bytes; placedLater: see
// TMaildirJournal::AppendAll.
struct TJournalEntry {
    const std::string* name = nullptr;
    const std::string* data = nullptr;
    bool placedLater = false;
};

// CRC-32C (Castagnoli, reflected) of size bytes, continuing from crc (0 to start).
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);

namespace journal_format {

// Larger messages are not journaled: their own data dominates the cost of a sync anyway.
constexpr std::size_t kMaxData = 1u << 20;
constexpr std::size_t kMaxName = 255;
constexpr std::uint64_t kSlotOffsets[2] = {0, 512};  // within a region
constexpr std::uint64_t kFirstRecord = 4096;         // within a region
constexpr std::size_t kRecordHeader = 32;
constexpr std::size_t kSector = 512;
constexpr std::size_t kSlotBytes = 36;     // magic, epoch, boot id, checksum
constexpr std::size_t kOldSlotBytes = 20;  // magic, epoch, checksum
constexpr std::size_t kOldAlignment = 8;   // of a record in the earlier layout

using TBootId = std::array<unsigned char, 16>;

// The 16 bytes of a boot id text ("0f1e...-..."), all zero when it is no such text.
TBootId ParseBootId(const std::string& text);
// setting's boot id, or (setting empty) the machine's (/proc/sys/kernel/random/boot_id).
TBootId BootIdOf(const std::string& setting);

// One header slot as read: its epoch (0: not a valid slot of that layout) and boot id.
struct TSlot {
    std::uint64_t epoch = 0;
    TBootId boot{};
};

// Fills the kSlotBytes of slot with a header of epoch and boot.
void MakeSlot(unsigned char* slot, std::uint64_t epoch, const TBootId& boot);
// The slot in the kSlotBytes at bytes.
TSlot ParseSlot(const unsigned char* bytes);
// The epoch of the earlier layout's slot in the kOldSlotBytes at bytes (0: not valid).
std::uint64_t ParseOldSlot(const unsigned char* bytes);

std::uint64_t PaddedTo(std::uint64_t n, std::uint64_t alignment);
// The size of each region of a file of size bytes (a whole number of sectors).
std::uint64_t RegionSize(std::uint64_t size);
// The size a record of a name and data of these lengths takes in the file.
std::uint64_t RecordSize(std::size_t name, std::size_t data);

// Writes the record of name and data, number seq of epoch, into the RecordSize bytes at record
// (zeros, so the padding stays zero).
void EncodeRecord(unsigned char* record, const std::string& name, const std::string& data,
                  std::uint64_t epoch, std::uint64_t seq);

// The lengths a record header gives, when it is the header of record seq of epoch with lengths
// within bounds (valid false otherwise).
struct TRecordHead {
    bool valid = false;
    std::uint32_t nameLength = 0;
    std::uint32_t dataLength = 0;
};
TRecordHead ParseRecordHead(const unsigned char* head, std::uint64_t epoch, std::uint64_t seq);
// True when body (the name and data a valid head announced) matches head's checksum.
bool RecordChecksumGood(const unsigned char* head, const std::string& body);

}  // namespace journal_format
