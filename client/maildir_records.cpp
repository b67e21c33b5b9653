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
    : dir_(std::move(dir)), settings_(std::move(settings)) {}

void TMaildirRecords::Follow() {
    // A journal that was refused or failed stays off; one in use follows the folder.
    if (!tried_ || journal_) Open();
}

// The journal of DIR, opened (or made) anew; a journal in use before is checkpointed first.
void TMaildirRecords::Open() {
    if (settings_.service >= 0) {
        // The supervisor's service: its journal follows the folder itself; the socket is taken once.
        if (!tried_) {
            journal_ = std::make_unique<TJournalClient>(
                settings_.service, dir_ + "/" + TMaildirJournal::kFileName + " (the supervisor's)");
            ++generation_;
        }
        tried_ = true;
        return;
    }
    tried_ = true;
    journal_.reset();
    auto journal = std::make_unique<TMaildirJournal>(settings_);
    std::string error;
    const TMaildirJournal::TOpen opened = journal->Open(dir_, error);
    if (opened != TMaildirJournal::TOpen::Opened) {
        notes_.push_back("the Maildir journal " + journal->Path() +
                        (opened == TMaildirJournal::TOpen::Locked ? " is held by another dvrecv: "
                                                                  : " cannot be used (" + error + "): ") +
                        kSyncedOneByOne);
        return;
    }
    TJournalRecovery recovery = RecoverJournal(dir_, *journal);
    recoveredCount_ += recovery.putBack;
    for (std::string& note : recovery.notes)
        notes_.push_back(recovery.kept && &note == &recovery.notes.back() ? note + "; " + kSyncedOneByOne
                                                                         : std::move(note));
    if (recovery.kept) return;
    journal_ = std::make_unique<TLocalJournal>(std::move(journal));
    ++generation_;
}

void TMaildirRecords::Stop(const std::string& what, const std::string& error) {
    notes_.push_back("the Maildir journal " + journal_->Where() + " " + what + " (" + error +
                    "): " + kSyncedOneByOne);
    journal_.reset();  // checkpointed when it can be; otherwise its records wait for the next start
}

TMaildirRecords::TTicket TMaildirRecords::Record(const std::string& name, const std::string& data) {
    // A journal file that lost its name holds nothing after a crash: the one in DIR is opened first.
    if (journal_ && journal_->Lost()) Open();
    if (!journal_) return {};
    const TRecordResult made = journal_->Make(name, data);
    if (made.durable) return {generation_};
    Stop("failed", made.error);
    return {};
}

TMaildirRecords::THeld TMaildirRecords::Placed(const TTicket& ticket, const std::string& name) {
    if (!ticket.Taken() || !journal_ || ticket.generation != generation_) return THeld::ByItself;
    journal_->Placed(name);
    lastStore_ = std::chrono::steady_clock::now();
    return THeld::ByRecord;
}

void TMaildirRecords::GivenUp(const TTicket& ticket, const std::string& name) {
    if (ticket.Taken() && journal_ && ticket.generation == generation_) journal_->Placed(name);
}

void TMaildirRecords::Tidy(std::chrono::milliseconds quiet) {
    if (!journal_) return;
    // A failure of a checkpoint under way is found here too, and gives the journal up.
    const TRecordResult tidied = journal_->Tidy(std::chrono::steady_clock::now() - lastStore_ >= quiet);
    if (!tidied.durable) Stop("cannot be emptied", tidied.error);
}

std::vector<std::string> TMaildirRecords::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}
