// TLocalJournal: TDurableRecords through a journal this process holds itself (see
// maildir_journal.h): one record and one fdatasync per message, checkpoints in the journal's thread
// while messages come and on Tidy once they pause. Used without a supervisor, and by the one worker
// of a supervisor of one server.
//
// Results: as TDurableRecords'. Nothing here pumps messages.
#pragma once

#include <memory>

#include "client/durable_records.h"
#include "client/maildir_journal.h"

class TLocalJournal : public TDurableRecords {
  public:
    // journal: opened and recovered.
    explicit TLocalJournal(std::unique_ptr<TMaildirJournal> journal) : journal_(std::move(journal)) {}

    TRecordResult Make(const std::string& name, const std::string& data) override;
    void Placed(const std::string&) override {}
    TRecordResult Tidy(bool quiet) override;
    bool Lost() const override { return journal_->Unlinked(); }
    std::string Where() const override { return journal_->Path(); }

  private:
    std::unique_ptr<TMaildirJournal> journal_;
};
