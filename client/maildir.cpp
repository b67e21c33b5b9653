// The Maildir of dvrecv: the tmp/ to new/ hand-over of one message, through its journal or by syncs.
#include "client/maildir.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "client/maildir_names.h"
#include "platform/files.h"

TMaildir::TMaildir(std::string directory, bool sync, TJournalSettings journal)
    : dir_(std::move(directory)),
      sync_(sync),
      records_(dir_, std::move(journal)),
      retry_([this](std::string& error) { return Prepare(error); }) {}

bool TMaildir::Prepare(std::string& error) {
    if (!MakeMaildirFolders(dir_, error)) return false;
    if (!spares_) spares_ = std::make_unique<TSpareFiles>(dir_ + "/tmp");
    if (sync_) records_.Follow();
    return true;
}

// A file made ahead (without a name, see TSpareFiles) is taken when one is ready and tmp/ stands; its
// planned path in tmp/ gives it the name it gets in new/. When tmp/ went away the file is dropped
// (it could still be linked into new/, and tmp/ would not be made again), and making one the usual
// way finds that and prepares the folders again.
bool TMaildir::Begin(durable::TDurableFile& message, std::string& error) {
    const std::string tmp = dir_ + "/tmp/" + MaildirUniqueName();
    bool taken = spares_ && spares_->Take(message);
    std::error_code ec;
    if (taken && !std::filesystem::is_directory(dir_ + "/tmp", ec)) {
        message.Discard();
        taken = false;
    }
    if (taken) {
        message.Plan(tmp);
    } else {
        const TMaildirRetry::TRun created = retry_.Run([&] { return message.Create(tmp); }, error);
        if (created == TMaildirRetry::TRun::Unprepared) return false;
        if (created == TMaildirRetry::TRun::Failed) {
            error = "cannot create " + tmp + ": " + platform::LastFileErrorText();
            return false;
        }
    }
    // With sync on, the bytes of a message the journal can take are kept for its record.
    if (sync_) message.KeepCopy(TMaildirJournal::kMaxData);
    return true;
}

// Closes the written message and makes it durable before it is linked: one journal record, or (no
// journal, a large message, a journal that failed) a sync of the file.
TMaildir::TSecuring TMaildir::Secure(durable::TDurableFile& message, std::string& error) {
    // The record is written from the copy of the message's bytes that Begin asked for.
    const bool toJournal =
        sync_ && records_.InUse() && TMaildirJournal::Takes(message.Size()) && message.Copy();
    if (!message.Finish(sync_ && !toJournal)) {
        error = "cannot write " + message.Path() + ": " + platform::LastFileErrorText();
        return {TSecured::Failed, {}};
    }
    if (!toJournal) return {TSecured::ByItself, {}};
    const TMaildirRecords::TTicket ticket = records_.Record(MaildirFileName(message.Path()), *message.Copy());
    if (ticket.Taken()) return {TSecured::Journaled, ticket};
    // A file without a name is still open, and synced through its descriptor.
    if (message.Unnamed() ? message.Finish(true) : durable::SyncFile(message.Path()))
        return {TSecured::ByItself, {}};
    error = "cannot sync " + message.Path() + ": " + platform::LastFileErrorText();
    return {TSecured::Failed, {}};
}

// A record that guards the message no more (its journal was given up or opened anew since) leaves the
// file to hold by itself; a message synced by itself needs its link in new/ synced too.
bool TMaildir::Hold(const TSecuring& secured, const std::string& name, const std::string& target,
                    std::string& error) {
    const bool journaled = secured.how == TSecured::Journaled;
    if (journaled && records_.Placed(secured.ticket, name) == TMaildirRecords::THeld::ByRecord) return true;
    if (!sync_) return true;
    if ((!journaled || durable::SyncFile(target)) && durable::SyncFolder(dir_ + "/new")) return true;
    error = "cannot sync " + target + ": " + platform::LastFileErrorText();
    durable::RemoveFileName(target);
    return false;
}

bool TMaildir::Commit(durable::TDurableFile& message, std::string& file, std::string& error) {
    const std::string name = MaildirFileName(message.Path());
    const std::string target = dir_ + "/new/" + name;
    const TSecuring secured = Secure(message, error);
    if (secured.how == TSecured::Failed) {
        message.Discard();
        return false;
    }
    // A link never replaces a file that is already there.
    const TMaildirRetry::TRun linked = retry_.Run(
        [&] {
            return message.Unnamed() ? message.LinkTo(target) : durable::LinkFile(message.Path(), target);
        },
        error);
    message.Discard();
    if (linked != TMaildirRetry::TRun::Done) {
        if (linked == TMaildirRetry::TRun::Failed)
            error = "cannot move the message into " + target + ": " + platform::LastFileErrorText();
        // The journal holding the record hears that the message was given up: until then it keeps
        // the record out of a checkpoint.
        records_.GivenUp(secured.ticket, name);
        return false;
    }
    if (!Hold(secured, name, target, error)) return false;
    file = target;
    return true;
}

bool TMaildir::Deliver(const std::string& text, std::string& file, std::string& error) {
    durable::TDurableFile message;
    if (!Begin(message, error)) return false;
    message.Write(text.data(), text.size());
    return Commit(message, file, error);
}

void TMaildir::Tidy(std::chrono::milliseconds quiet) {
    records_.Tidy(quiet);
}

std::vector<std::string> TMaildir::TakeNotes() {
    return records_.TakeNotes();
}
