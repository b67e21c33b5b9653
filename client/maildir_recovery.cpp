// Making a Maildir hold what its journals hold, by the boot they were written on.
#include "client/maildir_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <memory>
#include <system_error>

#include "client/durable_files.h"
#include "client/maildir_names.h"
#include "client/message_places.h"
#include "platform/files.h"
#include "platform/no_follow_files.h"

namespace {

// What PutBack did: Intact left a matching message alone, Rewritten replaced a differing one, and
// Delivered linked a missing one into new/.
enum class TPutBack { Intact, Rewritten, Delivered, Failed };

// True when the regular file at path holds exactly data.
bool HoldsBytes(const std::string& path, const std::string& data) {
    std::uint64_t size = 0;
    std::unique_ptr<std::istream> in = platform::OpenRegularInputNoFollow(path, &size);
    // A file that cannot be opened counts as different, and the size check spares reading one that
    // cannot match.
    if (!in || size != data.size()) return false;
    std::string bytes(data.size(), '\0');
    return in->read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == data;
}

// Writes data into a new file of dir/tmp/ and syncs it; tmp receives its path.
bool WriteSynced(const std::string& dir, const std::string& data, std::string& tmp, std::string& error) {
    durable::TDurableFile file;
    if (!file.Create(dir + "/tmp/" + MaildirUniqueName()) || !file.Write(data.data(), data.size()) ||
        !file.Finish(true)) {
        // The error text is taken before Discard, whose own file calls could replace the last
        // error.
        error = "cannot write " + file.Path() + ": " + platform::LastFileErrorText();
        file.Discard();
        return false;
    }
    tmp = file.Path();
    return true;
}

// Looks the message up by its record's name and leaves it alone when its bytes match. Otherwise
// the bytes go to a synced file in tmp/ first, so the final name never points to a half-written
// message.
TPutBack PutBack(const std::string& dir, const TJournalRecord& record, TMessagePlaces& places,
                 std::string& error) {
    std::string target = places.Find(record.name);
    if (!target.empty() && HoldsBytes(target, record.data)) return TPutBack::Intact;
    std::string tmp;
    if (!WriteSynced(dir, record.data, tmp, error)) return TPutBack::Failed;
    // Kept before target is filled in, since it later chooses between link and rename and between
    // Delivered and Rewritten.
    const bool missing = target.empty();
    if (missing) target = dir + "/new/" + record.name;
    const std::string folder = target.substr(0, target.rfind('/'));
    // A message in neither place is linked in (never over anything); one that differs is replaced.
    const bool placed = missing ? durable::LinkFile(tmp, target) && durable::RemoveFileName(tmp)
                                : durable::RenameFile(tmp, target);
    // The new name lasts through a crash only once its folder is synced, so a failed sync counts
    // as Failed even though the message is in place.
    if (!placed || !durable::SyncFolder(folder)) {
        error = "cannot put back " + target + ": " + platform::LastFileErrorText();
        durable::RemoveFileName(tmp);
        return TPutBack::Failed;
    }
    return missing ? TPutBack::Delivered : TPutBack::Rewritten;
}

// Accepts the base name alone or followed by "." and at least one digit: with base "j", "j" and
// "j.12" pass, while "j." and "j.1a" do not.
bool JournalFileName(const std::string& name) {
    const std::string base = TMaildirJournal::kFileName;
    if (name == base) return true;
    if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + ".") != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size() + 1), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Counts add up, and kept stays true once one journal has set it.
void Merge(TJournalRecovery& into, TJournalRecovery&& from) {
    into.putBack += from.putBack;
    into.synced += from.synced;
    into.journals += from.journals;
    into.kept = into.kept || from.kept;
    for (std::string& note : from.notes) into.notes.push_back(std::move(note));
}

}  // namespace

// Expects an open journal. Records of an earlier boot are compared with the Maildir and put back
// where needed; those of the running boot are left to the checkpoint, as the system still holds
// what was written. The checkpoint runs only when no record failed, because it lets go of records
// that a later start would need.
TJournalRecovery RecoverJournal(const std::string& maildir, TMaildirJournal& journal) {
    TJournalRecovery result;
    result.journals = 1;
    TMessagePlaces places(maildir);
    std::size_t failed = 0;
    std::string error, firstError;
    for (const TJournalRecord& record : journal.Recovered()) {
        if (!PlainMessageName(record.name)) continue;  // not a name of ours: nothing to put back
        TPutBack done = TPutBack::Intact;
        if (record.thisBoot)
            ++result.synced;  // made durable where it is by the checkpoint below
        else
            done = PutBack(maildir, record, places, error);
        // failed grows only for a Failed record, and the first reason is the one reported.
        if (done == TPutBack::Failed && failed++ == 0) firstError = error;
        if (done == TPutBack::Rewritten || done == TPutBack::Delivered) ++result.putBack;
        // The message is in place or left to the checkpoint, so a leftover under its name in tmp/
        // is no longer needed.
        if (done != TPutBack::Failed) durable::RemoveFileName(maildir + "/tmp/" + record.name);
    }
    if (result.putBack > 0)
        result.notes.push_back(std::to_string(result.putBack) +
                               (result.putBack == 1 ? " message" : " messages") + " put back into " +
                               maildir + " from its journal");
    // Both regions begin a new epoch here, so the first message stored after the start does not.
    if (failed == 0 && journal.Checkpoint(firstError)) return result;
    // Reached when a record failed or when the checkpoint did; in the second case failed is 0 and
    // firstError holds the checkpoint's reason.
    result.kept = true;
    result.notes.push_back(
        "the Maildir journal " + journal.Path() + " is kept for the next start: " +
        (failed > 0 ? std::to_string(failed) + " of its messages cannot be put back (" : "(") + firstError +
        ")");
    // The caller gets the journal back closed and must look at kept before storing through it.
    journal.Close();
    return result;
}

// A folder that cannot be read gives an empty list, and an error midway ends the walk with the
// names found so far.
std::vector<std::string> JournalFileNames(const std::string& maildir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(maildir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (JournalFileName(name)) names.push_back(std::move(name));
    }
    // Directory order is arbitrary, so sorting makes the recovery order repeatable. It goes by
    // text: "j.10" comes before "j.2".
    std::sort(names.begin(), names.end());
    return names;
}

TJournalRecovery RecoverAllJournals(const std::string& maildir, TJournalSettings settings) {
    TJournalRecovery all;
    // settings is a copy, so this and the file name set below do not reach the caller.
    settings.helperThread = false;
    for (const std::string& name : JournalFileNames(maildir)) {
        settings.fileName = name;
        TMaildirJournal journal(settings);
        std::string error;
        const TMaildirJournal::TOpen opened = journal.Open(maildir, error);
        // One journal that cannot be opened does not stop the others; it is noted and marks the
        // whole result as kept.
        if (opened != TMaildirJournal::TOpen::Opened) {
            all.kept = true;
            all.notes.push_back("the Maildir journal " + journal.Path() + " cannot be recovered now (" +
                                error + ")");
            continue;
        }
        Merge(all, RecoverJournal(maildir, journal));
    }
    return all;
}
