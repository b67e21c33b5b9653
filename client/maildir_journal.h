// TMaildirJournal: the write-ahead journal of one Maildir, the file DIR/.dvrecv-journal, which makes a
// stored message durable with one cheap sync. The file has a fixed size, written out in zeros when it
// is made, so that a record overwrites blocks that are already allocated and fdatasync commits no
// metadata. It is opened without following a symbolic link and locked (flock, exclusive): one dvrecv
// at a time writes a Maildir's journal; another one is refused with TOpen::Locked.
//
// Layout (integers little-endian):
//   0 and 512    two header slots: magic "DVRJHDR1", epoch (u64), CRC-32C of the two; the valid slot
//                with the higher epoch is the current one, so a torn header write never loses the
//                journal (the other slot still holds the previous epoch).
//   4096 on      records, one after the other, each padded to 8 bytes: magic "DVRR", name length (u32),
//                epoch (u64), sequence number (u64, from 1 in each epoch), data length (u32), CRC-32C
//                (of those fields, the name and the data), the message's Maildir name, its bytes.
// A record counts only with the current epoch, the next sequence number, lengths within bounds and a
// good checksum; reading stops at the first one that does not (a torn tail: that message was never
// reported stored).
//
// Append writes one record at the end with pwrite and fdatasync: when it returns true the message's
// name and bytes survive a crash of the process and of the machine. Checkpoint makes everything the
// journal covers durable in the Maildir itself (syncfs on DIR/new, then an fsync of DIR/new) and then
// starts a new epoch (the other header slot, fdatasync), which empties the journal. A journal opened
// with records of an earlier run is never appended to in their epoch: the first Append (or
// Checkpoint) begins a new one, so put back what Recovered holds before. The destructor
// checkpoints a journal that holds records; Close leaves them for the next opener.
//
// Results: Open says whether the journal can be used (with the reason in error otherwise); Append and
// Checkpoint are false on a failure of the file system (error says why), and a journal that failed
// once should not be written again. Nothing here pumps messages or throws but memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One message the journal holds: its file name in the Maildir and its bytes.
struct TJournalRecord {
    std::string name;
    std::string data;
};

class TMaildirJournal {
  public:
    static constexpr const char* kFileName = ".dvrecv-journal";
    static constexpr std::uint64_t kDefaultSize = 16u << 20;
    // Larger messages are not journaled: their own data dominates the cost of a sync anyway.
    static constexpr std::size_t kMaxData = 1u << 20;
    static constexpr std::size_t kMaxName = 255;
    static constexpr std::uint64_t kSlotOffsets[2] = {0, 512};
    static constexpr std::uint64_t kFirstRecord = 4096;
    static constexpr std::size_t kRecordHeader = 32;

    enum class TOpen { Opened, Locked, Failed };

    // size: the length of a journal this object makes (an existing one keeps its own).
    explicit TMaildirJournal(std::uint64_t size = kDefaultSize);
    ~TMaildirJournal();
    TMaildirJournal(const TMaildirJournal&) = delete;
    TMaildirJournal& operator=(const TMaildirJournal&) = delete;

    // Opens (or makes, synced with the Maildir folder) the journal of the Maildir maildir and reads
    // the records of its current epoch.
    TOpen Open(const std::string& maildir, std::string& error);
    // Closes the file, leaving its records where they are.
    void Close();
    bool IsOpen() const { return Fd >= 0; }

    // The records read at Open that no checkpoint has covered yet (emptied by Checkpoint).
    const std::vector<TJournalRecord>& Recovered() const { return Found; }
    // True when a message of size bytes is journaled at all.
    static bool Takes(std::uint64_t size) { return size <= kMaxData; }

    // Appends one record, checkpointing first when it does not fit in what is left.
    bool Append(const std::string& name, const std::string& data, std::string& error);
    // Makes the Maildir durable and empties the journal; cheap when it holds nothing.
    bool Checkpoint(std::string& error);

    // Records written in the current epoch.
    std::uint64_t Records() const { return Count; }
    // True when the file lost its name (removed, or its folder removed): it must not be written on.
    bool Unlinked() const;
    const std::string& Path() const { return FilePath; }

    // Reads the current records of maildir's journal without opening it for writing or locking it.
    static bool Peek(const std::string& maildir, std::vector<TJournalRecord>& records, std::string& error);

  private:
    bool Initialize(std::string& error);
    bool WriteHeader(int slot, std::uint64_t epoch, std::string& error);
    bool Fail(const std::string& what, std::string& error);

    std::uint64_t NewSize;
    int Fd = -1;
    std::string Dir;
    std::string FilePath;
    std::uint64_t Size = 0;  // the file's length: records end before it
    int Slot = 0;            // the header slot of the current epoch
    std::uint64_t Epoch = 0;
    std::uint64_t End = kFirstRecord;  // where the next record goes
    std::uint64_t Count = 0;           // records of the current epoch
    std::vector<TJournalRecord> Found;
    bool Fresh = false;  // the current epoch was begun by this object: nothing stale lies in it
};

// CRC-32C (Castagnoli, reflected) of size bytes, continuing from crc (0 to start).
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);
