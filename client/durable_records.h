// TDurableRecords: what TMaildir makes a message's record durable through before it links the
// message into new/: a journal of the process's own (TLocalJournal) or the journal service of the
// supervisor that several workers share (TJournalClient). Both read alike to TMaildir: Make makes one
// record durable and says what happened, Placed tells that its message is linked (or given up).
//
// Results: Make is durable, or not with the reason (then the caller syncs the message on its own and
// gives these records up). Tidy is false with the reason once the records can no longer be trusted
// (a checkpoint failed). Nothing here pumps messages or throws but memory exhaustion.
#pragma once

#include <string>

struct TRecordResult {
    bool durable = false;
    std::string error;  // why not

    static TRecordResult Durable() { return {true, {}}; }
    static TRecordResult Failed(std::string why) { return {false, std::move(why)}; }
};

class TDurableRecords {
  public:
    virtual ~TDurableRecords() = default;

    // Makes the message named name (its Maildir file name) with these bytes durable.
    virtual TRecordResult Make(const std::string& name, const std::string& data) = 0;
    // The message of the record name made durable is in new/, or was given up.
    virtual void Placed(const std::string& name) = 0;
    // Work for a pause between messages; quiet: no message was stored for a while.
    virtual TRecordResult Tidy(bool quiet) = 0;
    // True when the records' file lost its name (the Maildir's folder went away): open it again.
    virtual bool Lost() const = 0;
    // Where the records go, for a person.
    virtual std::string Where() const = 0;
};
