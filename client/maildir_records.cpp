// The choice of the journal a Maildir's messages go through, and what follows from it.
#include "client/maildir_records.h"

#include <utility>

#include "client/journal_client.h"
#include "client/local_journal.h"
#include "client/maildir_recovery.h"

namespace {

constexpr const char* kSyncedOneByOne = "each message is synced on its own (slower; nothing is lost)";

}  // namespace

TMaildirRecords::TMaildirRecords(std::string dir, TJournalSettings settings)
    : Dir(std::move(dir)), Settings(std::move(settings)) {}

void TMaildirRecords::Follow() {
    // A journal that was refused or failed stays off; one in use follows the folder.
    if (!Tried || Journal) Open();
}

// The journal of DIR, opened (or made) anew; a journal in use before is checkpointed first.
void TMaildirRecords::Open() {
    if (Settings.service >= 0) {
        // The supervisor's service: its journal follows the folder itself; the socket is taken once.
        if (!Tried) {
            Journal = std::make_unique<TJournalClient>(
                Settings.service, Dir + "/" + TMaildirJournal::kFileName + " (the supervisor's)");
            ++Generation;
        }
        Tried = true;
        return;
    }
    Tried = true;
    Journal.reset();
    auto journal = std::make_unique<TMaildirJournal>(Settings);
    std::string error;
    const TMaildirJournal::TOpen opened = journal->Open(Dir, error);
    if (opened != TMaildirJournal::TOpen::Opened) {
        Notes.push_back("the Maildir journal " + journal->Path() +
                        (opened == TMaildirJournal::TOpen::Locked ? " is held by another dvrecv: "
                                                                  : " cannot be used (" + error + "): ") +
                        kSyncedOneByOne);
        return;
    }
    TJournalRecovery recovery = RecoverJournal(Dir, *journal);
    RecoveredCount += recovery.putBack;
    for (std::string& note : recovery.notes)
        Notes.push_back(recovery.kept && &note == &recovery.notes.back() ? note + "; " + kSyncedOneByOne
                                                                         : std::move(note));
    if (recovery.kept) return;
    Journal = std::make_unique<TLocalJournal>(std::move(journal));
    ++Generation;
}

void TMaildirRecords::Stop(const std::string& what, const std::string& error) {
    Notes.push_back("the Maildir journal " + Journal->Where() + " " + what + " (" + error +
                    "): " + kSyncedOneByOne);
    Journal.reset();  // checkpointed when it can be; otherwise its records wait for the next start
}

TMaildirRecords::TTicket TMaildirRecords::Record(const std::string& name, const std::string& data) {
    // A journal file that lost its name holds nothing after a crash: the one in DIR is opened first.
    if (Journal && Journal->Lost()) Open();
    if (!Journal) return {};
    const TRecordResult made = Journal->Make(name, data);
    if (made.durable) return {Generation};
    Stop("failed", made.error);
    return {};
}

TMaildirRecords::THeld TMaildirRecords::Placed(const TTicket& ticket, const std::string& name) {
    if (!ticket.Taken() || !Journal || ticket.generation != Generation) return THeld::ByItself;
    Journal->Placed(name);
    LastStore = std::chrono::steady_clock::now();
    return THeld::ByRecord;
}

void TMaildirRecords::GivenUp(const TTicket& ticket, const std::string& name) {
    if (ticket.Taken() && Journal && ticket.generation == Generation) Journal->Placed(name);
}

void TMaildirRecords::Tidy(std::chrono::milliseconds quiet) {
    if (!Journal) return;
    // A failure of a checkpoint under way is found here too, and gives the journal up.
    const TRecordResult tidied = Journal->Tidy(std::chrono::steady_clock::now() - LastStore >= quiet);
    if (!tidied.durable) Stop("cannot be emptied", tidied.error);
}

std::vector<std::string> TMaildirRecords::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(Notes);
    return notes;
}
