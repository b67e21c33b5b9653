// The write-ahead journal of a Maildir: its two regions, appending, and checkpoints in a thread of
// its own. The bytes are journal_format.h's, the file journal_file.h's, the checkpoint policy
// journal_checkpoint.h's.
#include "client/maildir_journal.h"

#include <unistd.h>

#include <algorithm>

#include "client/durable_files.h"
#include "client/helper_thread.h"

using namespace journal_format;

TMaildirJournal::TMaildirJournal(TJournalSettings settings)
    : settings_(std::move(settings)),
      policy_{settings_.checkpointAge, settings_.checkpointBytes},
      boot_(BootIdOf(settings_.bootId)) {}

TMaildirJournal::TMaildirJournal(std::uint64_t size)
    : TMaildirJournal([size] {
          TJournalSettings settings;
          settings.size = size;
          return settings;
      }()) {}

// An error has nobody to go to here and is dropped; records of a region whose messages could not
// be synced stay in the file for the next opener.
TMaildirJournal::~TMaildirJournal() {
    std::string error;
    if (file_.IsOpen()) Checkpoint(error);  // cheap when nothing is in it
    Close();
}

void TMaildirJournal::StopHelper() {
    if (!helper_.joinable()) return;
    {
        // The flag changes under the lock, or the thread could test its condition, miss the
        // notification and sleep on while join waits for it.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();  // after the checkpoint it was given
    stopping_ = false;
}

// The thread writes headers through file_, so it has to end before the file is closed.
void TMaildirJournal::Close() {
    StopHelper();
    file_.Close();
}

// Both regions come out empty and not fresh. For a file of 16 MiB they start at 0 and 8 MiB, and
// their first records go 4096 bytes further on.
void TMaildirJournal::LayOut(std::uint64_t size) {
    const std::uint64_t regionSize = RegionSize(size);
    for (int r = 0; r < 2; ++r) {
        TRegion& region = Regions[r];
        region = TRegion{};
        region.start = regionSize * static_cast<std::uint64_t>(r);
        region.limit = region.start + regionSize;
        region.end = region.start + kFirstRecord;
    }
    active_ = 0;
}

TMaildirJournal::TOpen TMaildirJournal::Open(const std::string& maildir, std::string& error) {
    Close();
    dir_ = maildir;
    filePath_ = maildir + "/" + settings_.fileName;
    // Close has joined the thread, so the shared fields are reset without the lock; a failure from
    // an earlier opening does not carry over.
    helperFailed_ = false;
    handed_ = -1;
    const TOpen opened = file_.Open(filePath_, error);
    if (opened != TOpen::Opened) return opened;
    TJournalContents contents = file_.ReadContents();
    found_.clear();
    oldLayout_ = contents.old;
    if (!contents.Valid()) {
        // Never made whole (or not ours): nothing in it was ever reported stored.
        if (!Initialize(error)) {
            ::unlink(filePath_.c_str());
            // Closing gives up the lock, so the name is removed first and a later opener does not
            // find the half-made file.
            Close();
            return TOpen::Failed;
        }
    } else {
        // A file of the earlier layout gets regions of the size it will be remade with; nothing is
        // appended to them before Initialize lays them out again. The regions stay not fresh,
        // which makes the first AppendAll run a checkpoint.
        LayOut(contents.old ? settings_.size : file_.Size());
        const TBootId unknown{};
        for (int r = 0; r < (contents.old ? 1 : 2); ++r) {
            TRegionContents& read = contents.regions[r];
            TRegion& region = Regions[r];
            region.slot = read.slot;
            region.epoch = read.epoch;
            region.end = read.end;
            // Two ids that both equal the unknown one do not count as the same boot.
            const bool thisBoot = !contents.old && read.boot == boot_ && boot_ != unknown;
            for (TJournalRecord& record : read.records) {
                record.thisBoot = thisBoot;
                // The name is copied before the record is moved away; the checkpoint later needs
                // it to find the message.
                region.names.push_back(record.name);
                found_.push_back(std::move(record));
            }
        }
    }
    if (settings_.helperThread) helper_ = StartHelperThread([this] { RunHelper(); });
    return TOpen::Opened;
}

// Writes the whole file in zeros, syncs it, writes the first header of each region and syncs the
// Maildir folder.
bool TMaildirJournal::Initialize(std::string& error) {
    if (!file_.MakeZeros(settings_.size, error)) return false;
    LayOut(file_.Size());
    oldLayout_ = false;
    found_.clear();
    // Each region begins with epoch 1 in slot 0, so its first checkpoint writes epoch 2 into slot
    // 1.
    for (TRegion& region : Regions) {
        if (!WriteHeader(region, 0, 1, error)) return false;
        region.fresh = true;
    }
    if (!durable::SyncFolder(dir_)) return file_.Fail("cannot sync the folder of", error);
    return true;
}

bool TMaildirJournal::WriteHeader(TRegion& region, int slot, std::uint64_t epoch, std::string& error) {
    unsigned char header[kSlotBytes];
    MakeSlot(header, epoch, boot_);
    if (!file_.WriteAt(header, sizeof header, region.start + kSlotOffsets[slot], error) || !file_.Sync(error))
        return false;
    // Slot and epoch change in memory only after the sync, so after a failure they still name the
    // last header known to be durable.
    region.slot = slot;
    region.epoch = epoch;
    return true;
}

// Makes what the region's records name durable in the Maildir, then empties it with a new epoch.
bool TMaildirJournal::CheckpointRegion(TRegion& region, std::string& error) {
    // An empty region that is not fresh goes on to get a new epoch, because a torn record of the
    // old one may still lie in it.
    if (region.names.empty() && region.fresh) return true;
    if (!region.names.empty() && !SyncMessages(dir_, region.names))
        return file_.Fail("cannot sync the Maildir of", error);
    // Comes after the messages are synced, since the new epoch voids the records that guard them.
    // From slot 0 with epoch 5 it writes epoch 6 into slot 1; if that write is torn, slot 0 and
    // its records still count.
    if (!WriteHeader(region, 1 - region.slot, region.epoch + 1, error)) return false;
    region.end = region.start + kFirstRecord;
    region.names.clear();
    region.bytes = 0;
    region.fresh = true;
    return true;
}

void TMaildirJournal::RunHelper() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || handed_ >= 0; });
        // A region already handed over is checkpointed even when stopping; the thread ends only
        // with none left.
        if (handed_ < 0) return;
        TRegion& region = Regions[handed_];
        // The region is worked on without the lock: while handed_ names it, appends go to the
        // other one, and the lock is free for callers to look at the result.
        hold.unlock();
        std::string error;
        const bool done = CheckpointRegion(region, error);
        hold.lock();
        // The failure is stored in the same locked stretch that clears handed_, so a caller
        // waiting for the end of the checkpoint cannot miss it.
        if (!done) {
            helperFailed_ = true;
            helperError_ = error;
        }
        handed_ = -1;
        changed_.notify_all();
    }
}

// What the journal's thread found (after its checkpoint under way, when wait is set).
bool TMaildirJournal::HelperResult(bool wait, std::string& error) {
    std::unique_lock<std::mutex> hold(lock_);
    if (wait) changed_.wait(hold, [this] { return handed_ < 0; });
    // A failure stays set until the next Open, so every later call that asks here is refused too.
    if (!helperFailed_) return true;
    error = helperError_;
    return false;
}

// Hands the region in use to the checkpoint and makes the other one (emptied by its own checkpoint)
// the one in use; with one under way the region stays in use, unless wait is set. Without the
// journal's thread the checkpoint runs here.
bool TMaildirJournal::Rotate(bool wait, std::string& error) {
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (wait) changed_.wait(hold, [this] { return handed_ < 0; });
        // Looked at after the wait, so it includes the checkpoint just waited for. If that failed,
        // the other region was not emptied and must not be switched to.
        if (helperFailed_) {
            error = helperError_;
            return false;
        }
        // True here means that nothing was switched: the caller goes on in the same region, which
        // works only if its record fits there.
        if (handed_ >= 0) return true;
        if (helper_.joinable()) {
            handed_ = active_;
            active_ = 1 - active_;
            changed_.notify_all();
            return true;
        }
    }
    if (!CheckpointRegion(Regions[active_], error)) return false;
    active_ = 1 - active_;
    return true;
}

bool TMaildirJournal::Append(const std::string& name, const std::string& data, std::string& error) {
    return AppendAll({TJournalEntry{&name, &data, false}}, error);
}

bool TMaildirJournal::AppendAll(const std::vector<TJournalEntry>& entries, std::string& error) {
    if (!file_.IsOpen()) {
        error = "the journal is not open";
        return false;
    }
    // All entries are checked before anything is written, so one unsuitable entry refuses the
    // whole batch and leaves the file as it was.
    for (const TJournalEntry& entry : entries) {
        const std::string& name = *entry.name;
        const std::size_t size = entry.data->size();
        if (name.empty() || name.size() > kMaxName || size > kMaxData) {
            error = "a message of " + std::to_string(size) + " bytes named " + name + " is not journaled";
            return false;
        }
        if (kFirstRecord + RecordSize(name.size(), size) > Regions[0].limit - Regions[0].start) {
            error = "the journal " + filePath_ + " is too small for a message of " + std::to_string(size) +
                    " bytes";
            return false;
        }
    }
    // After opening a file with earlier contents this starts new epochs, which also empties
    // Recovered. Later calls find both regions fresh and skip it.
    if (oldLayout_ || !Regions[0].fresh || !Regions[1].fresh) {
        if (!Checkpoint(error)) return false;
    }
    if (!HelperResult(false, error)) return false;
    // The records go out together; before a region is handed on, what it was given is written.
    std::string batch;
    // Where the pending batch begins in the file. It differs from the region's end, which moves on
    // with each record encoded below.
    std::uint64_t batchAt = Regions[active_].end;
    const auto flush = [&] {
        if (batch.empty()) return true;
        if (!file_.WriteAt(batch.data(), batch.size(), batchAt, error) || !file_.Sync(error)) return false;
        ++syncs_;
        batch.clear();
        return true;
    };
    for (const TJournalEntry& entry : entries) {
        const std::string& name = *entry.name;
        const std::string& data = *entry.data;
        const std::uint64_t total = RecordSize(name.size(), data.size());
        const TRegion& current = Regions[active_];
        const TRegionLoad load{current.names.empty(), current.end + total <= current.limit,
                               !current.waiting.empty(), current.bytes, current.first};
        const TRegionStep step = policy_.NextStep(load);
        if (step == TRegionStep::Full) {
            error = "the journal " + filePath_ + " is full of records whose messages are not placed yet";
            return false;
        }
        if (step == TRegionStep::Hand) {
            // Waits only if the record does not fit. When the third of three records does not fit,
            // the first two are written and synced, and the third opens a new batch in the other
            // region, making two syncs in all. A region that is merely due may remain in use.
            if (!flush() || !Rotate(!load.fits, error)) return false;
            batchAt = Regions[active_].end;
        }
        // Taken anew, because Rotate may have changed active_ since current was bound.
        TRegion& region = Regions[active_];
        const std::size_t at = batch.size();
        batch.resize(at + static_cast<std::size_t>(total), '\0');
        // The sequence number follows from the names held: with three records in the region this
        // one is number 4, and an emptied region starts again at 1. Reading stops at a gap, so
        // names must grow by exactly one per record.
        EncodeRecord(reinterpret_cast<unsigned char*>(batch.data() + at), name, data, region.epoch,
                     region.names.size() + 1);
        if (region.names.empty()) region.first = std::chrono::steady_clock::now();
        region.names.push_back(name);
        if (entry.placedLater) region.waiting.push_back(name);
        region.bytes += total;
        region.end += total;
    }
    if (!flush()) return false;
    // Counted only when the whole batch is durable, whereas syncs_ has already counted a part
    // flushed before a later failure.
    written_ += entries.size();
    return true;
}

// Removes one entry per call and ignores an unknown name. It needs no lock, since the journal's
// thread does not touch the waiting lists.
void TMaildirJournal::Placed(const std::string& name) {
    for (TRegion& region : Regions) {
        const auto at = std::find(region.waiting.begin(), region.waiting.end(), name);
        if (at == region.waiting.end()) continue;
        region.waiting.erase(at);
        return;
    }
}

bool TMaildirJournal::MakeRoom(std::uint64_t bytes, std::string& error) {
    if (Room() >= bytes) return HelperResult(false, error);
    if (kFirstRecord + bytes > Regions[0].limit - Regions[0].start) {
        error =
            "the journal " + filePath_ + " is too small for a record of " + std::to_string(bytes) + " bytes";
        return false;
    }
    // A checkpoint now would skip files that are not yet in new/ and then drop the records
    // guarding them.
    if (Waiting()) {
        error = "the journal " + filePath_ + " waits for messages to be placed";
        return false;
    }
    return Rotate(true, error);
}

bool TMaildirJournal::CheckpointSoon(std::string& error) {
    if (!file_.IsOpen()) return true;
    if (Regions[active_].names.empty() || Waiting()) return HelperResult(false, error);
    // Does not wait: true may mean that a checkpoint has only begun, or that one under way left
    // this region in use.
    return Rotate(false, error);
}

bool TMaildirJournal::Checkpoint(std::string& error) {
    if (!file_.IsOpen()) return true;
    // Once this wait is over the thread is idle, so both regions can be handled here.
    if (!HelperResult(true, error)) return false;
    if (oldLayout_) {
        // Records of the earlier layout: what they name is made durable, then the file made anew.
        std::vector<std::string> names;
        for (const TJournalRecord& record : found_) names.push_back(record.name);
        // Has to come before Initialize, which overwrites these records with zeros.
        if (!names.empty() && !SyncMessages(dir_, names))
            return file_.Fail("cannot sync the Maildir of", error);
        return Initialize(error);
    }
    // Messages not placed by now never will be (their writers ended): a checkpoint covers what is there.
    for (TRegion& region : Regions) {
        region.waiting.clear();
        if (!CheckpointRegion(region, error)) return false;
    }
    // Reached only when both regions were emptied; after a failure the recovered records stay
    // listed.
    found_.clear();
    return true;
}

std::uint64_t TMaildirJournal::Records() const {
    // A region still being checkpointed is not counted, so 0 does not mean that the file holds no
    // records.
    return Regions[active_].names.size();
}

bool TMaildirJournal::Peek(const std::string& maildir, std::vector<TJournalRecord>& records,
                           std::string& error, const std::string& fileName) {
    return TJournalFile::Peek(maildir + "/" + fileName, records, error);
}

bool TMaildirJournal::RewriteBootId(const std::string& path, const std::string& bootId, std::string& error) {
    return TJournalFile::RewriteBootId(path, bootId, error);
}
