// TMaildir: a Maildir that dvrecv stores received messages in. A message is written to
// DIR/tmp/<unique> (created exclusively, never through a symbolic link, readable by the user only),
// then linked into DIR/new/<unique> (never over an existing file) and removed from tmp/, so a reader
// of new/ only ever sees complete messages. DIR, DIR/tmp, DIR/new and DIR/cur are created (mode 0700)
// by Prepare, and again when a message cannot be created in tmp/ or linked into new/ because a folder
// went away (then that step is tried once more); a message itself makes no folder call while they
// stand.
//
// What is durable when (sync on): Commit returns true only once the message survives a crash of the
// process and of the machine. With the Maildir's journal (DIR/.dvrecv-journal, or the file name the
// settings give; see maildir_journal.h; opened by the first Prepare) a message of up to 1 MiB is
// closed in tmp/ without a sync, its bytes are appended to the journal with one fdatasync - from
// then on it is durable - and it is linked into new/ without syncing new/. The journal checkpoints
// itself in a thread of its own at least every second and every few MiB while messages come, and
// Tidy hands it the rest once no message was stored for a while; the destructor checkpoints what is
// left, so a normal end leaves the journal empty. Without the journal (another dvrecv holds its
// lock, it cannot be made, or it failed), and for larger messages, the tmp/ file is synced before the
// link and new/ after it. A folder that goes away, or a journal file that loses its name, makes the
// journal follow: the old one is checkpointed and the one in DIR opened (or made) again. With sync
// off there is no journal and no sync at all.
//
// With the settings' service (a worker of a supervisor of several servers) the records go to the
// supervisor's journal service instead (see journal_service.h, journal_client.h), which writes the
// records of messages that wait at once in several workers with one sync; a message whose record the
// service refuses or cannot take (the supervisor gone) is synced on its own, and so is every later one.
//
// Finishing what a journal holds (the first Prepare, and whenever a journal is opened): see
// maildir_recovery.h - records of this boot are synced where their messages are, records of another
// boot put back. When a record cannot be put back the journal is kept as it is for the next start and
// each message is synced on its own.
//
// Message files are made ahead, without a name, by threads of their own (see spare_files.h), where
// the file system can: such a file is seen first in new/, complete, and a crash leaves nothing of it
// in tmp/. Otherwise a message is written into a named file of tmp/ as above.
//
// Unique names and the folders: see maildir_names.h. Which journal the records go through, and what
// follows from it: maildir_records.h. A step that fails on a folder that went away: maildir_retry.h.
//
// Results: Commit and Deliver are true when the message is durable in new/ (as above); false with a
// reason in error otherwise (nothing is left in tmp/ then). What the caller should tell a person (the
// journal unusable, messages put back) waits in TakeNotes. Nothing here pumps messages or throws for a
// failing file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/durable_files.h"
#include "client/durable_records.h"
#include "client/maildir_journal.h"
#include "client/maildir_records.h"
#include "client/maildir_retry.h"
#include "client/spare_files.h"

class TMaildir {
  public:
    // journal: the file name, size, boot and thread of the Maildir's journal.
    explicit TMaildir(std::string directory, bool sync = true, TJournalSettings journal = {});
    // Stays where it is made: its retries call back into it.
    TMaildir(const TMaildir&) = delete;
    TMaildir& operator=(const TMaildir&) = delete;

    // Creates the directory and its three folders when missing; with sync on, the first call opens the
    // journal and puts back what it holds (later calls follow a journal in use to DIR again).
    bool Prepare(std::string& error);
    // Creates a new message file in tmp/ for the caller to write into.
    bool Begin(durable::TDurableFile& message, std::string& error);
    // Makes the written message durable in new/; file receives its path there. The tmp/ file is
    // removed whether or not this succeeds.
    bool Commit(durable::TDurableFile& message, std::string& file, std::string& error);
    // Stores text as one message; file receives the path of the message in new/.
    bool Deliver(const std::string& text, std::string& file, std::string& error);
    // Hands the journal to its checkpoint when it holds messages and none was stored for quiet (and
    // gives the journal up when a checkpoint failed).
    void Tidy(std::chrono::milliseconds quiet);

    // Lines for a person, each given once: the journal cannot be used, messages were put back.
    std::vector<std::string> TakeNotes();
    // Messages put back from journals so far.
    std::size_t Recovered() const { return records_.Recovered(); }
    // True while messages go through the journal.
    bool Journaling() const { return records_.InUse(); }
    const std::string& Directory() const { return dir_; }

  private:
    // How a message was made durable before its link: by a record (its ticket), by syncs of its own,
    // or not.
    enum class TSecured { Journaled, ByItself, Failed };
    struct TSecuring {
        TSecured how = TSecured::Failed;
        TMaildirRecords::TTicket ticket;
    };
    TSecuring Secure(durable::TDurableFile& message, std::string& error);
    // After the link: the message holds by its record, or is synced in new/ now.
    bool Hold(const TSecuring& secured, const std::string& name, const std::string& target,
              std::string& error);

    std::string dir_;
    bool sync_;
    TMaildirRecords records_;
    TMaildirRetry retry_;
    std::unique_ptr<TSpareFiles> spares_;  // files made ahead in tmp/, from the first Prepare on
};
