// TJournalClient: TDurableRecords through the journal service of the supervisor (see
// journal_service.h), reached over a connected Unix stream socket the worker inherited: Make sends the
// record and waits for the answer, Placed tells the service that the message is linked. Records
// that wait at once in several workers so share one sync of the one journal.
//
// Results: Make is durable only on the service's answer 'D'; a failure it answers, a socket that
// fails or ends (the supervisor gone) or an answer out of bounds is not durable, with the reason, and
// the caller then syncs its messages on its own. Nothing here pumps messages; Make blocks until the
// answer.
#pragma once

#include <chrono>
#include <string>

#include "client/durable_records.h"

class TJournalClient : public TDurableRecords {
  public:
    // fd: the socket, owned from now on; where: the service's journal, for a person.
    TJournalClient(int fd, std::string where);
    ~TJournalClient() override;
    TJournalClient(const TJournalClient&) = delete;
    TJournalClient& operator=(const TJournalClient&) = delete;

    TRecordResult Make(const std::string& name, const std::string& data) override;
    void Placed(const std::string& name) override;
    TRecordResult Tidy(bool) override { return TRecordResult::Durable(); }
    bool Lost() const override { return false; }
    std::string Where() const override { return path_; }

  private:
    static constexpr std::chrono::microseconds kAnswerSpin{400};
    void AwaitAnswer() const;

    int fd_;
    std::string path_;
};
