// Finishing what the journals of a Maildir hold, at the start: what a run that ended without
// emptying its journal (killed, or the machine stopped) left there.
//
// A record written on the machine's current boot names a message whose file and link the page cache
// holds (every message was linked before the process could end, or its sender never heard "250"):
// those files that are still there and new/ are synced, and nothing is put back, so a message a
// reader removed, moved or changed meanwhile stays as the reader left it. A record of another boot
// (the machine stopped: the files may have lost what was not written out) is put back: the Maildir
// is made to hold exactly those bytes under that name - new/NAME, or the cur/ file named NAME
// followed by ":" (a reader moved it and added flags). Equal bytes are left alone; other bytes are
// written anew through tmp/ (synced) and renamed over the file; a message in neither place is
// delivered into new/ again. A leftover tmp/NAME of a record is removed. Then the journal is
// emptied. When a record cannot be put back, or the journal cannot be emptied, the journal is closed
// with its records kept for the next start.
//
// Journal files of a Maildir: ".dvrecv-journal" (one server) and ".dvrecv-journal.K" (K: 1, 2, ...,
// one for each of several servers). RecoverAllJournals recovers every one of them, so a run with
// fewer servers still finishes what a run with more left; call it once at the start, before the
// journals are opened for storing, and while this process holds the Maildir's folder lock.
//
// Results: what was done, with lines for a person. Nothing here pumps messages or throws but memory
// exhaustion.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/maildir_journal.h"

struct TJournalRecovery {
    std::size_t putBack = 0;   // messages written into the Maildir again (records of another boot)
    std::size_t synced = 0;    // records of this boot whose messages were made durable where they are
    std::size_t journals = 0;  // journal files recovered
    bool kept = false;         // a journal keeps its records for the next start
    std::vector<std::string> notes;
};

// Recovers the journal just opened (see above); on kept the journal is closed.
TJournalRecovery RecoverJournal(const std::string& maildir, TMaildirJournal& journal);

// The names of the journal files in maildir, sorted.
std::vector<std::string> JournalFileNames(const std::string& maildir);

// Opens, recovers and closes every journal file of maildir. settings: as TMaildirJournal's (its
// fileName is replaced by each file's name); a journal another process holds is told and left alone.
TJournalRecovery RecoverAllJournals(const std::string& maildir, TJournalSettings settings = {});
