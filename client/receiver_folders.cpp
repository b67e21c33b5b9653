// Claiming the folders of one dvrecv at its start.
#include "client/receiver_folders.h"

#include "client/durable_files.h"
#include "client/leftovers.h"
#include "client/maildir_names.h"
#include "client/maildir_recovery.h"
#include "platform/files.h"

namespace {

std::string Amount(const TLeftovers& removed) {
    return std::to_string(removed.files) + (removed.files == 1 ? " file" : " files") + " (" +
           std::to_string(removed.bytes) + " bytes)";
}

std::string KilledRunText(const TFolderLock::TKilledRun& run) {
    return "a dvrecv that was ended without its clean-up (pid " + std::to_string(run.pid) + ")";
}

}  // namespace

bool TReceiverFolders::Claim(const TFolderPlan& plan, std::string& error) {
    if (!durable::MakePrivateFolder(plan.maildir)) {
        error =
            "messages cannot be stored: cannot create " + plan.maildir + ": " + platform::LastFileErrorText();
        return false;
    }
    const std::vector<std::string> folders = {plan.spool.empty() ? plan.work : plan.spool, plan.work,
                                              plan.downloads, plan.maildir};
    if (!locks_.TakeAll(folders, error)) return false;
    RemoveLeftovers(plan);
    if (!plan.sync) return true;
    // A message put back is written through tmp/ and into new/: a Maildir that lost one of them while
    // no dvrecv ran has it made again first (TMaildir would make it too, but only after this).
    std::string missing;
    if (!MakeMaildirFolders(plan.maildir, missing)) {
        error = "messages cannot be stored: " + missing;
        return false;
    }
    TJournalRecovery recovery = RecoverAllJournals(plan.maildir);
    recoveredCount_ += recovery.putBack;
    for (std::string& note : recovery.notes) notes_.push_back(std::move(note));
    return true;
}

void TReceiverFolders::RemoveLeftovers(const TFolderPlan& plan) {
    const std::string handOver = plan.spool.empty() ? plan.work : plan.spool;
    const TLeftovers spooled = RemoveHandOverFiles(handOver);
    if (spooled.files > 0)
        notes_.push_back("removed " + Amount(spooled) + " of hand-over files a server left in " + handOver);
    const TFolderLock* downloads = locks_.Find(plan.downloads);
    if (plan.keepDownloads || downloads == nullptr || !downloads->KilledRun().found) return;
    // A download folder that is also another folder of dvrecv's holds more than attachments.
    for (const std::string& other : {plan.work, plan.spool, plan.maildir})
        if (!other.empty() && locks_.Find(other) == downloads) return;
    const TLeftovers partial = RemovePartialDownloads(plan.downloads, downloads->KilledRun());
    if (partial.files > 0)
        notes_.push_back("removed " + Amount(partial) + " of attachments " +
                        KilledRunText(downloads->KilledRun()) + " left in " + plan.downloads);
}

std::vector<std::string> TReceiverFolders::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}
