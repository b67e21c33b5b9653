// The Maildir of dvrecv: the tmp/ to new/ hand-over of one message, through its journal or by syncs.
#include "client/maildir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <system_error>

#include "client/journal_client.h"
#include "client/local_journal.h"
#include "client/maildir_names.h"
#include "client/maildir_recovery.h"
#include "platform/files.h"

namespace {

constexpr const char* kSyncedOneByOne = "each message is synced on its own (slower; nothing is lost)";

}  // namespace

TMaildir::TMaildir(std::string directory, bool sync, TJournalSettings journal)
    : Dir(std::move(directory)), Sync(sync), JournalSettings(std::move(journal)) {}

bool TMaildir::Prepare(std::string& error) {
    if (!MakeMaildirFolders(Dir, error)) return false;
    if (!Spares) Spares = std::make_unique<TSpareFiles>(Dir + "/tmp");
    // A journal that was refused or failed stays off; one in use follows the folder.
    if (Sync && (!JournalTried || Journal)) OpenJournal();
    return true;
}

// A folder found missing (or otherwise unusable) is prepared once more and the step tried again once,
// so the folders are not made or checked for every message.
// A file made ahead (without a name, see TSpareFiles) is taken when one is ready and tmp/ stands; its
// planned path in tmp/ gives it the name it gets in new/. When tmp/ went away the file is dropped, and
// making one the usual way finds that and prepares the folders again.
bool TMaildir::Begin(platform::TDurableFile& message, std::string& error) {
    const std::string tmp = Dir + "/tmp/" + MaildirUniqueName();
    bool created = Spares && Spares->Take(message);
    std::error_code ec;
    if (created && !std::filesystem::is_directory(Dir + "/tmp", ec)) {
        message.Discard();
        created = false;
    }
    if (created)
        message.Plan(tmp);
    else
        created = message.Create(tmp);
    if (!created && !Retry([&] { return message.Create(tmp); }, created, error)) return false;
    if (!created) {
        error = "cannot create " + tmp + ": " + platform::LastFileErrorText();
        return false;
    }
    // With sync on, the bytes of a message the journal can take are kept for its record.
    if (Sync) message.KeepCopy(TMaildirJournal::kMaxData);
    return true;
}

// A step that failed on its folder is tried once more after the folders are prepared again; false
// (with Prepare's reason in error) when they cannot be.
bool TMaildir::Retry(const std::function<bool()>& step, bool& done, std::string& error) {
    done = false;
    if (!platform::LastFileErrorInFolder()) return true;
    if (!Prepare(error)) return false;
    done = step();
    return true;
}

// The message's bytes as one journal record; false (and the journal turned off) when that fails.
bool TMaildir::Journalize(const platform::TDurableFile& message, const std::string& name) {
    const TRecordResult made = Journal->Make(name, *message.Copy());
    if (made.durable) return true;
    StopJournal("failed", made.error);
    return false;
}

void TMaildir::StopJournal(const std::string& what, const std::string& error) {
    Notes.push_back("the Maildir journal " + Journal->Where() + " " + what + " (" + error +
                    "): " + kSyncedOneByOne);
    Journal.reset();  // checkpointed when it can be; otherwise its records wait for the next start
}

// Closes the written message and makes it durable before it is linked: one journal record, or (no
// journal, a large message, a journal that failed) a sync of the file.
TMaildir::TSecured TMaildir::Secure(platform::TDurableFile& message, std::string& error) {
    if (Journal && Journal->Lost()) OpenJournal();
    // The record is written from the copy of the message's bytes that Begin asked for.
    const bool toJournal = Sync && Journal && TMaildirJournal::Takes(message.Size()) && message.Copy();
    if (!message.Finish(Sync && !toJournal)) {
        error = "cannot write " + message.Path() + ": " + platform::LastFileErrorText();
        return TSecured::Failed;
    }
    if (!toJournal) return TSecured::ByItself;
    if (Journalize(message, MaildirFileName(message.Path()))) return TSecured::Journaled;
    // A file without a name is still open, and synced through its descriptor.
    if (message.Unnamed() ? message.Finish(true) : platform::SyncFile(message.Path()))
        return TSecured::ByItself;
    error = "cannot sync " + message.Path() + ": " + platform::LastFileErrorText();
    return TSecured::Failed;
}

bool TMaildir::Commit(platform::TDurableFile& message, std::string& file, std::string& error) {
    const std::string name = MaildirFileName(message.Path());
    const std::string target = Dir + "/new/" + name;
    const unsigned long opens = JournalOpens;
    const TSecured secured = Secure(message, error);
    if (secured == TSecured::Failed) {
        message.Discard();
        return false;
    }
    const bool journaled = secured == TSecured::Journaled;
    // The journal holding the record hears once the message is in new/ or given up: until then it
    // keeps the record out of a checkpoint.
    TDurableRecords* const holder = journaled ? Journal.get() : nullptr;
    const auto placed = [&] {
        if (holder != nullptr && Journal.get() == holder) holder->Placed(name);
    };
    // A link never replaces a file that is already there.
    const auto link = [&] {
        return message.Unnamed() ? message.LinkTo(target) : platform::LinkFile(message.Path(), target);
    };
    bool linked = link();
    if (!linked && !Retry(link, linked, error)) {
        message.Discard();
        placed();
        return false;
    }
    if (!linked) {
        error = "cannot move the message into " + target + ": " + platform::LastFileErrorText();
        message.Discard();
        placed();
        return false;
    }
    message.Discard();
    placed();
    // A journal that held the message and was given up for a new folder's meanwhile holds it no more:
    // then the file, and otherwise with sync on the link, must hold by itself.
    const bool given = journaled && JournalOpens != opens;
    if (Sync && (!journaled || given)) {
        const bool held = (!given || platform::SyncFile(target)) && platform::SyncFolder(Dir + "/new");
        if (!held) {
            error = "cannot sync " + target + ": " + platform::LastFileErrorText();
            platform::RemoveFileName(target);
            return false;
        }
    }
    if (journaled && !given) LastStore = std::chrono::steady_clock::now();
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
    if (!Journal) return;
    // A failure of a checkpoint under way is found here too, and gives the journal up.
    const TRecordResult tidied = Journal->Tidy(std::chrono::steady_clock::now() - LastStore >= quiet);
    if (!tidied.durable) StopJournal("cannot be emptied", tidied.error);
}

std::vector<std::string> TMaildir::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(Notes);
    return notes;
}

// ---- the journal: opening it and finishing what it holds ------------------------------------------

// The journal of DIR, opened (or made) anew; a journal in use before is checkpointed first.
void TMaildir::OpenJournal() {
    if (JournalSettings.service >= 0) {
        // The supervisor's service: its journal follows the folder itself; the socket is taken once.
        if (!JournalTried)
            Journal = std::make_unique<TJournalClient>(
                JournalSettings.service, Dir + "/" + TMaildirJournal::kFileName + " (the supervisor's)");
        JournalTried = true;
        return;
    }
    JournalTried = true;
    Journal.reset();
    auto journal = std::make_unique<TMaildirJournal>(JournalSettings);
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
    ++JournalOpens;
}
