// The Maildir of dvrecv: the tmp/ to new/ hand-over of one message, through its journal or by syncs.
#include "client/maildir.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "client/maildir_names.h"
#include "platform/files.h"

TMaildir::TMaildir(std::string directory, bool sync, TJournalSettings journal)
    : Dir(std::move(directory)),
      Sync(sync),
      Records(Dir, std::move(journal)),
      Retry([this](std::string& error) { return Prepare(error); }) {}

bool TMaildir::Prepare(std::string& error) {
    if (!MakeMaildirFolders(Dir, error)) return false;
    if (!Spares) Spares = std::make_unique<TSpareFiles>(Dir + "/tmp");
    if (Sync) Records.Follow();
    return true;
}

// A file made ahead (without a name, see TSpareFiles) is taken when one is ready and tmp/ stands; its
// planned path in tmp/ gives it the name it gets in new/. When tmp/ went away the file is dropped
// (it could still be linked into new/, and tmp/ would not be made again), and making one the usual
// way finds that and prepares the folders again.
bool TMaildir::Begin(platform::TDurableFile& message, std::string& error) {
    const std::string tmp = Dir + "/tmp/" + MaildirUniqueName();
    bool taken = Spares && Spares->Take(message);
    std::error_code ec;
    if (taken && !std::filesystem::is_directory(Dir + "/tmp", ec)) {
        message.Discard();
        taken = false;
    }
    if (taken) {
        message.Plan(tmp);
    } else {
        const TMaildirRetry::TRun created = Retry.Run([&] { return message.Create(tmp); }, error);
        if (created == TMaildirRetry::TRun::Unprepared) return false;
        if (created == TMaildirRetry::TRun::Failed) {
            error = "cannot create " + tmp + ": " + platform::LastFileErrorText();
            return false;
        }
    }
    // With sync on, the bytes of a message the journal can take are kept for its record.
    if (Sync) message.KeepCopy(TMaildirJournal::kMaxData);
    return true;
}

// Closes the written message and makes it durable before it is linked: one journal record, or (no
// journal, a large message, a journal that failed) a sync of the file.
TMaildir::TSecuring TMaildir::Secure(platform::TDurableFile& message, std::string& error) {
    // The record is written from the copy of the message's bytes that Begin asked for.
    const bool toJournal =
        Sync && Records.InUse() && TMaildirJournal::Takes(message.Size()) && message.Copy();
    if (!message.Finish(Sync && !toJournal)) {
        error = "cannot write " + message.Path() + ": " + platform::LastFileErrorText();
        return {TSecured::Failed, {}};
    }
    if (!toJournal) return {TSecured::ByItself, {}};
    const TMaildirRecords::TTicket ticket = Records.Record(MaildirFileName(message.Path()), *message.Copy());
    if (ticket.Taken()) return {TSecured::Journaled, ticket};
    // A file without a name is still open, and synced through its descriptor.
    if (message.Unnamed() ? message.Finish(true) : platform::SyncFile(message.Path()))
        return {TSecured::ByItself, {}};
    error = "cannot sync " + message.Path() + ": " + platform::LastFileErrorText();
    return {TSecured::Failed, {}};
}

// A record that guards the message no more (its journal was given up or opened anew since) leaves the
// file to hold by itself; a message synced by itself needs its link in new/ synced too.
bool TMaildir::Hold(const TSecuring& secured, const std::string& name, const std::string& target,
                    std::string& error) {
    const bool journaled = secured.how == TSecured::Journaled;
    if (journaled && Records.Placed(secured.ticket, name) == TMaildirRecords::THeld::ByRecord) return true;
    if (!Sync) return true;
    if ((!journaled || platform::SyncFile(target)) && platform::SyncFolder(Dir + "/new")) return true;
    error = "cannot sync " + target + ": " + platform::LastFileErrorText();
    platform::RemoveFileName(target);
    return false;
}

bool TMaildir::Commit(platform::TDurableFile& message, std::string& file, std::string& error) {
    const std::string name = MaildirFileName(message.Path());
    const std::string target = Dir + "/new/" + name;
    const TSecuring secured = Secure(message, error);
    if (secured.how == TSecured::Failed) {
        message.Discard();
        return false;
    }
    // A link never replaces a file that is already there.
    const TMaildirRetry::TRun linked = Retry.Run(
        [&] {
            return message.Unnamed() ? message.LinkTo(target) : platform::LinkFile(message.Path(), target);
        },
        error);
    message.Discard();
    if (linked != TMaildirRetry::TRun::Done) {
        if (linked == TMaildirRetry::TRun::Failed)
            error = "cannot move the message into " + target + ": " + platform::LastFileErrorText();
        // The journal holding the record hears that the message was given up: until then it keeps
        // the record out of a checkpoint.
        Records.GivenUp(secured.ticket, name);
        return false;
    }
    if (!Hold(secured, name, target, error)) return false;
    file = target;
    return true;
}

bool TMaildir::Deliver(const std::string& text, std::string& file, std::string& error) {
    platform::TDurableFile message;
    if (!Begin(message, error)) return false;
    message.Write(text.data(), text.size());
    return Commit(message, file, error);
}

void TMaildir::Tidy(std::chrono::milliseconds quiet) {
    Records.Tidy(quiet);
}

std::vector<std::string> TMaildir::TakeNotes() {
    return Records.TakeNotes();
}
