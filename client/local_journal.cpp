#include "client/local_journal.h"

TRecordResult TLocalJournal::Make(const std::string& name, const std::string& data) {
    std::string error;
    if (journal_->Append(name, data, error)) return TRecordResult::Durable();
    return TRecordResult::Failed(error);
}

// A failure of a checkpoint under way is found here too.
TRecordResult TLocalJournal::Tidy(bool quiet) {
    std::string error;
    const bool due = quiet && journal_->Records() > 0;
    if (due ? journal_->CheckpointSoon(error) : journal_->CheckpointsGood(error))
        return TRecordResult::Durable();
    return TRecordResult::Failed(error);
}
