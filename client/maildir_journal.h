// TMaildirJournal: a write-ahead journal of one Maildir, the file DIR/.dvrecv-journal (or another
// name of the settings, e.g. ".dvrecv-journal.3" for one of several servers), which makes a stored
// message durable with one cheap sync. The file has a fixed size, written out in zeros when it is
// made, so that a record overwrites blocks that are already allocated and fdatasync commits no
// metadata. It is opened without following a symbolic link and locked (flock, exclusive): one
// object at a time writes a journal; another one is refused with TOpen::Locked.
//
// The journal is four units, as a write-ahead log keeps them apart: the bytes (journal_format.h), the
// file (journal_file.h), the checkpoint policy (journal_checkpoint.h), and this class, which keeps
// the regions, appends and hands regions to its checkpoint thread.
//
// Layout (integers little-endian): the file is two regions of equal size (a multiple of 4096), and
// each region is a journal of its own:
//   +0 and +512  two header slots: magic "DVRJHDR2", epoch (u64), boot id (16 bytes, the machine's
//                /proc/sys/kernel/random/boot_id when the epoch began), CRC-32C of the three; the
//                valid slot with the higher epoch is the current one, so a torn header write never
//                loses the region (the other slot still holds the previous epoch).
//   +4096 on     records, each beginning on a sector (512 bytes) of its own: magic "DVRR", name
//                length (u32), epoch (u64), sequence number (u64, from 1 in each epoch), data length
//                (u32), CRC-32C (of those fields, the name and the data), the message's Maildir name,
//                its bytes. A new record so never rewrites a sector that holds an acknowledged one.
// A record counts only with its region's current epoch, the next sequence number, lengths within
// bounds and a good checksum; reading stops at the first one that does not (a torn tail: that
// message was never reported stored). A file of the earlier layout ("DVRJHDR1": one region, records
// on 8 bytes) is read as one from another boot, and made anew in this layout by its first checkpoint.
//
// Append writes one record into the region in use with pwrite and fdatasync: when it returns true
// the message's name and bytes survive a crash of the process and of the machine. A checkpoint of a
// region makes what its records name durable in the Maildir itself - fdatasync of each file named
// (DIR/new/NAME, else DIR/cur/NAME:...; a file no longer there is skipped), then fsync of DIR/new
// (and DIR/cur when a file was found there) - and then starts its next epoch (the other header slot,
// fdatasync), which empties the region. A region is due once its first record is a second old (the
// settings' checkpointAge) or it holds 4 MiB (checkpointBytes), or when the next record does not fit: then
// Append (or CheckpointSoon) hands it to the journal's own thread and writes into the other region, so the
// message that finds it due does not wait for the checkpoint. Append waits only when a record fits in neither
// region, the other one still being checkpointed. Without that thread (it could not be made, or the settings
// say so) a checkpoint runs in the caller's thread.
//
// AppendAll writes several records (of several messages that wait at once) with one pwrite and one
// fdatasync: a group commit. A record appended with placedLater names a message that another process
// links into new/ after the answer: until Placed is told its name, its region is not handed to a
// checkpoint (which would skip a file not yet there and so lose what the record guards). Room, Waiting
// and MakeRoom let such a caller keep a batch within the region in use; AppendAll fails rather than
// hand a region that still waits.
//
// A journal opened with records of an earlier run is never appended to in their epoch: the first
// Append (or Checkpoint) begins a new one, so deal with what Recovered holds before (see
// maildir_recovery.h). The destructor checkpoints a journal that holds records; Close leaves them
// for the next opener (it waits for a checkpoint under way).
//
// Results: Open says whether the journal can be used (with the reason in error otherwise); Append,
// CheckpointSoon and Checkpoint are false on a failure of the file system (error says why; a
// failure of the journal's thread is told by the next call), and a journal that failed once should
// not be written again. Nothing here pumps messages or throws but memory exhaustion. One thread
// calls the object; the journal's own thread touches only the region handed to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/journal_checkpoint.h"
#include "client/journal_file.h"
#include "client/journal_format.h"

struct TJournalSettings {
    std::string fileName = ".dvrecv-journal";  // in the Maildir's folder
    std::uint64_t size = 16u << 20;            // the length of a journal made (an existing one keeps its own)
    std::string bootId;                        // empty: this machine's boot; a text as in boot_id
    bool helperThread = true;                  // checkpoints in a thread of the journal's own
    // A region is due for its checkpoint once its first record is this old, or it holds this much.
    std::chrono::milliseconds checkpointAge{1000};
    std::uint64_t checkpointBytes = 4u << 20;
    // The supervisor's journal service this process makes its records durable through (a connected
    // socket; -1: a journal of its own). See journal_service.h.
    int service = -1;
};

class TMaildirJournal {
  public:
    static constexpr const char* kFileName = ".dvrecv-journal";
    static constexpr std::uint64_t kDefaultSize = 16u << 20;
    // The layout's bounds (journal_format.h).
    static constexpr std::size_t kMaxData = journal_format::kMaxData;
    static constexpr std::size_t kMaxName = journal_format::kMaxName;
    static constexpr const std::uint64_t (&kSlotOffsets)[2] = journal_format::kSlotOffsets;
    static constexpr std::uint64_t kFirstRecord = journal_format::kFirstRecord;
    static constexpr std::size_t kRecordHeader = journal_format::kRecordHeader;
    static constexpr std::size_t kSector = journal_format::kSector;

    using TOpen = TJournalFile::TOpen;

    explicit TMaildirJournal(TJournalSettings settings = {});
    explicit TMaildirJournal(std::uint64_t size);
    ~TMaildirJournal();
    TMaildirJournal(const TMaildirJournal&) = delete;
    TMaildirJournal& operator=(const TMaildirJournal&) = delete;

    // Opens (or makes, synced with the Maildir folder) the journal of the Maildir maildir and reads
    // the records of both regions' current epochs.
    TOpen Open(const std::string& maildir, std::string& error);
    // Closes the file, leaving its records where they are.
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

    // The records read at Open that no checkpoint has covered yet (emptied by Checkpoint).
    const std::vector<TJournalRecord>& Recovered() const { return found_; }
    // True when a message of size bytes is journaled at all.
    static bool Takes(std::uint64_t size) { return size <= kMaxData; }

    // Appends one record; a region that is due is handed to the checkpoint first (see above).
    bool Append(const std::string& name, const std::string& data, std::string& error);
    // Appends the records in order with one write and one sync (two when the region in use is due
    // or full on the way, see above).
    bool AppendAll(const std::vector<TJournalEntry>& entries, std::string& error);
    // The message of a record appended with placedLater is in new/ (or was given up).
    void Placed(const std::string& name);
    // True when the region in use holds records whose messages are not placed yet.
    bool Waiting() const { return !Regions[active_].waiting.empty(); }
    // Bytes a batch may still take in the region in use without handing it to the checkpoint.
    std::uint64_t Room() const { return Regions[active_].limit - Regions[active_].end; }
    // Makes Room at least bytes: the region in use is handed to the checkpoint (after one under way)
    // and the other one used. False when the journal failed, a region is too small, or it still waits.
    bool MakeRoom(std::uint64_t bytes, std::string& error);
    // The size a record of a name and data of these lengths takes in the file.
    static std::uint64_t RecordSize(std::size_t name, std::size_t data) {
        return journal_format::RecordSize(name, data);
    }
    // Syncs that made records durable so far, and the records they made durable.
    std::uint64_t RecordSyncs() const { return syncs_; }
    std::uint64_t RecordsWritten() const { return written_; }
    // Hands the region in use to the checkpoint when it holds records and none is under way.
    bool CheckpointSoon(std::string& error);
    // False (error says why) once a checkpoint in the journal's thread failed.
    bool CheckpointsGood(std::string& error) { return HelperResult(false, error); }
    // Makes everything the journal covers durable in the Maildir and empties both regions, waiting
    // for it; cheap when it holds nothing.
    bool Checkpoint(std::string& error);

    // Records in the region appends go to (none: nothing waits for CheckpointSoon).
    std::uint64_t Records() const;
    // True when the file lost its name (removed, or its folder removed): it must not be written on.
    bool Unlinked() const { return file_.Unlinked(); }
    const std::string& Path() const { return filePath_; }

    // Reads the current records of the journal fileName of maildir without opening it for writing
    // or locking it.
    static bool Peek(const std::string& maildir, std::vector<TJournalRecord>& records, std::string& error,
                     const std::string& fileName = kFileName);
    // Writes bootId into every valid header slot of the journal file at path, with its checksum (what
    // a journal written before a restart of the machine looks like, for tests).
    static bool RewriteBootId(const std::string& path, const std::string& bootId, std::string& error);

  private:
    using TBootId = journal_format::TBootId;

    struct TRegion {
        std::uint64_t start = 0;  // its offset in the file
        std::uint64_t limit = 0;  // where it ends
        std::uint64_t end = 0;    // where its next record goes
        int slot = 0;             // the header slot of its current epoch
        std::uint64_t epoch = 0;
        std::vector<std::string> names;               // of its records in the current epoch
        std::uint64_t bytes = 0;                      // of its records in the current epoch
        std::chrono::steady_clock::time_point first;  // when its first record was written
        bool fresh = false;  // its current epoch was begun by this object: nothing stale lies in it
        std::vector<std::string> waiting;  // names of its records whose messages are not placed yet
    };

    bool Initialize(std::string& error);
    void LayOut(std::uint64_t size);
    bool WriteHeader(TRegion& region, int slot, std::uint64_t epoch, std::string& error);
    bool CheckpointRegion(TRegion& region, std::string& error);
    bool Rotate(bool wait, std::string& error);
    bool HelperResult(bool wait, std::string& error);
    void RunHelper();
    void StopHelper();

    TJournalSettings settings_;
    TCheckpointPolicy policy_;
    TBootId boot_{};
    TJournalFile file_;
    std::string dir_;
    std::string filePath_;
    bool oldLayout_ = false;  // made in the earlier layout: made anew at the first checkpoint
    TRegion Regions[2];
    int active_ = 0;  // the region appends go to
    std::vector<TJournalRecord> found_;
    std::uint64_t syncs_ = 0;
    std::uint64_t written_ = 0;

    // Shared with the journal's thread, under lock_.
    std::mutex lock_;
    std::condition_variable changed_;
    int handed_ = -1;  // the region being checkpointed by the thread
    bool stopping_ = false;
    bool helperFailed_ = false;
    std::string helperError_;
    std::thread helper_;
};
