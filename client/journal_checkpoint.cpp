// When a Maildir journal's region is due for its checkpoint, and the syncs of the messages it covers.
#include "client/journal_checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/message_places.h"

namespace {

// Files opened at once by a checkpoint: each is given to the disk first, then all are waited for.
constexpr std::size_t kSyncBatch = 64;

// Waits for the data of the files fds (given to the disk before) and closes them; false with errno
// of the first failure.
bool SyncAndClose(std::vector<int>& fds) {
    bool good = true;
    int error = 0;
    for (int fd : fds) {
        if (good && ::fdatasync(fd) != 0) {
            good = false;
            error = errno;
        }
        ::close(fd);
    }
    fds.clear();
    errno = error;
    return good;
}

// A descriptor to sync the regular file at path (never through a symbolic link, never waiting on a
// FIFO or a device), or -1 with errno set. Reading and syncing need no other flags, so O_NONBLOCK,
// which does nothing on a regular file, stays set.
int OpenToSync(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
}

// The message's file opened to sync: in new/, else with flags in cur/; -1 with errno ENOENT when it
// is in neither (a reader removed it), -1 with another errno when it cannot be opened.
int OpenMessage(TMessagePlaces& places, const std::string& name) {
    const std::string fresh = places.InNew(name);
    if (fresh.empty()) {
        errno = ENOENT;
        return -1;
    }
    const int fd = OpenToSync(fresh);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    const std::string flagged = places.FlaggedInCur(name);
    if (flagged.empty()) {
        errno = ENOENT;
        return -1;
    }
    return OpenToSync(flagged);
}

bool SyncFolderFd(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

}  // namespace

TRegionStep TCheckpointPolicy::NextStep(const TRegionLoad& load) const {
    const bool due = !load.empty && (!load.fits || load.bytes >= bytes ||
                                     std::chrono::steady_clock::now() - load.first >= age);
    if (!due) return TRegionStep::Append;
    // Not handed on while messages it guards are not placed; it is still due at the next record.
    if (load.waiting) return load.fits ? TRegionStep::Append : TRegionStep::Full;
    return TRegionStep::Hand;
}

bool SyncMessages(const std::string& dir, const std::vector<std::string>& names) {
    TMessagePlaces places(dir);
    std::vector<int> fds;
    for (const std::string& name : names) {
        // Opened straight away: a name looked up first would cost one more call for every message.
        const int fd = OpenMessage(places, name);
        if (fd < 0 && errno == ENOENT) continue;  // removed by a reader: nothing of it to keep
        if (fd < 0) {
            const int error = errno;
            SyncAndClose(fds);
            errno = error;
            return false;
        }
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(fd);
        if (fds.size() == kSyncBatch && !SyncAndClose(fds)) return false;
    }
    return SyncAndClose(fds) && SyncFolderFd(dir + "/new") &&
           (!places.FoundInCur() || SyncFolderFd(dir + "/cur"));
}
