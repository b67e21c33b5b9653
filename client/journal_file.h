// TJournalFile: the file of a Maildir journal (layout: journal_format.h). Open opens it, or makes
// it, without following a symbolic link and without waiting on a FIFO or a device, and locks it
// (flock, exclusive; the lock goes with the descriptor): another opener is refused with
// TOpen::Locked. ReadContents reads back what both halves hold in their current epochs, stopping in
// each at the first record that is not the next good one (a torn tail). WriteAt and Sync write
// bytes where the journal's object says and make them durable (fdatasync); MakeZeros gives the file
// its length in written zeros, so that a later record overwrites allocated blocks and fdatasync
// commits no metadata.
//
// Results: false (or TOpen::Failed) on a failure of the file system, with "<what> <path>: <reason>"
// in error. Writes at different offsets may come from two threads at once. Nothing here pumps
// messages or throws but memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/journal_format.h"

// What one half (region) of a journal's file holds: its current epoch and slot, and that epoch's
// records.
struct TRegionContents {
    int slot = 0;
    std::uint64_t epoch = 0;  // 0: no valid header
    journal_format::TBootId boot{};
    std::uint64_t end = 0;  // where the next record goes
    std::vector<TJournalRecord> records;
};

// What a journal's file holds: the layout it was written in and its regions (one in the earlier
// layout).
struct TJournalContents {
    bool old = false;
    TRegionContents regions[2];
    bool Valid() const { return regions[0].epoch != 0 || regions[1].epoch != 0; }
};

// A descriptor of the regular file at path (never through a symbolic link, never waiting on a FIFO or
// a device), or -1 with errno set.
int OpenRegularFileNoFollow(const std::string& path, int flags);

class TJournalFile {
  public:
    enum class TOpen { Opened, Locked, Failed };

    TJournalFile() = default;
    ~TJournalFile() { Close(); }
    TJournalFile(const TJournalFile&) = delete;
    TJournalFile& operator=(const TJournalFile&) = delete;

    // Opens (or makes, empty) and locks the file at path; its length is read at once.
    TOpen Open(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The file's length as opened or as MakeZeros left it.
    std::uint64_t Size() const { return length_; }
    const std::string& Path() const { return filePath_; }

    // The file's contents in either layout.
    TJournalContents ReadContents() const;
    // Empties the file and writes size zeros, synced (fsync).
    bool MakeZeros(std::uint64_t size, std::string& error);
    bool WriteAt(const void* data, std::size_t size, std::uint64_t at, std::string& error) const;
    // fdatasync of what was written.
    bool Sync(std::string& error) const;
    // True when the file lost its name (removed, or its folder removed): it must not be written on.
    bool Unlinked() const;

    // "<what> <path>: <errno's text>" into error; false.
    bool Fail(const std::string& what, std::string& error) const;

    // Reads what the journal file at path holds without opening it for writing or locking it.
    static bool Peek(const std::string& path, std::vector<TJournalRecord>& records, std::string& error);
    // Writes bootId into every valid header slot of the journal file at path, with its checksum.
    static bool RewriteBootId(const std::string& path, const std::string& bootId, std::string& error);

  private:
    int fd_ = -1;
    std::string filePath_;
    std::uint64_t length_ = 0;
};
