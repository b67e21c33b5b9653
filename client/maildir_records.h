// TMaildirRecords: which records a Maildir's messages are made durable through before their link -
// the Maildir's own journal (TLocalJournal), the supervisor's journal service (TJournalClient), or
// none (each message synced on its own) - and what follows from that choice: opening the journal
// and finishing what it holds (maildir_recovery.h), following a folder that went away (the old
// journal is checkpointed when it can be and the one in DIR opened again), giving the journal up
// when it fails, and its checkpoints in the pauses between messages.
//
// Record makes one message's record durable and returns a ticket; Placed, told once the message is
// linked into new/, says whether that record still guards it. It does not when the
// journal was given up or opened anew meanwhile: then the message must hold by itself.
//
// Results: as above. What a person should hear (the journal unusable, messages put back) waits in
// TakeNotes. Nothing here pumps messages or throws but memory exhaustion.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/durable_records.h"
#include "client/maildir_journal.h"

class TMaildirRecords {
  public:
    // A message's record: taken by the journal of generation (0: not taken, sync the message itself).
    struct TTicket {
        unsigned long generation = 0;
        bool Taken() const { return generation != 0; }
    };
    // What became of a record once its message was placed.
    enum class THeld { ByRecord, ByItself };

    TMaildirRecords(std::string dir, TJournalSettings settings);

    // The first call looks for the journal (opens it, or takes the service, and finishes what it
    // holds); later ones open a journal in use again in DIR. One refused or given up stays off.
    void Follow();
    // True while messages go through a journal.
    bool InUse() const { return journal_ != nullptr; }
    // Makes the message name's bytes durable as one record; a ticket that is not Taken when there is
    // no journal or it failed (then it is given up).
    TTicket Record(const std::string& name, const std::string& data);
    // The message of ticket is in new/: the journal may checkpoint past it.
    THeld Placed(const TTicket& ticket, const std::string& name);
    // The message of ticket was given up (not linked): its record need not be kept out of a checkpoint.
    void GivenUp(const TTicket& ticket, const std::string& name);
    // Hands the journal to its checkpoint when it holds messages and none was stored for quiet;
    // gives it up when a checkpoint failed.
    void Tidy(std::chrono::milliseconds quiet);

    std::vector<std::string> TakeNotes();
    // Messages put back from journals so far.
    std::size_t Recovered() const { return recoveredCount_; }

  private:
    void Open();
    void Stop(const std::string& what, const std::string& error);

    std::string dir_;
    TJournalSettings settings_;
    std::unique_ptr<TDurableRecords> journal_;  // null: each message synced on its own
    bool tried_ = false;                        // the first Follow looked for the journal
    unsigned long generation_ = 0;              // of the journal in use; grows with every one opened
    std::size_t recoveredCount_ = 0;
    std::vector<std::string> notes_;
    std::chrono::steady_clock::time_point lastStore_;
};
