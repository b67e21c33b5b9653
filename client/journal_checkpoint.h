// The checkpoint policy of a Maildir journal (see maildir_journal.h): when a region in use is handed
// to its checkpoint, and what a checkpoint makes durable in the Maildir before the region is emptied.
//
// A region is due once its first record is checkpointAge old or it holds checkpointBytes, or when the
// next record does not fit. A due region whose messages are not all placed yet (another process
// links them into new/ after the answer) is not handed on while the record still fits; when it does
// not, the append fails.
//
// SyncMessages: fdatasync of each file named (DIR/new/NAME, else DIR/cur/NAME:...; a file no longer
// there is skipped), its writeback started for a batch of files at once so the file system commits
// their allocations together, then fsync of DIR/new, and of DIR/cur when a file was found there.
//
// Results: NextStep is what the journal does with the next record; SyncMessages is false with errno
// set. Nothing here pumps messages or throws but memory exhaustion.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What the policy looks at in the region in use, for the next record.
struct TRegionLoad {
    bool empty = true;     // no record in its current epoch
    bool fits = true;      // the next record fits in it
    bool waiting = false;  // it holds records whose messages are not placed yet
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point first;  // when its first record was written
};

// Append: into the region in use. Hand: hand it to the checkpoint, then append into the other one.
// Full: due, not placed, and the record does not fit: the append fails.
enum class TRegionStep { Append, Hand, Full };

struct TCheckpointPolicy {
    std::chrono::milliseconds age{1000};
    std::uint64_t bytes = 4u << 20;

    TRegionStep NextStep(const TRegionLoad& load) const;
};

// Makes the messages named durable in the Maildir dir (see above).
bool SyncMessages(const std::string& dir, const std::vector<std::string>& names);
