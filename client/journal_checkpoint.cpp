// When a Maildir journal's region is due for its checkpoint, and the syncs of the messages it covers.
#include "client/journal_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/journal_file.h"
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
        const std::string path = places.Find(name);
        if (path.empty()) continue;  // removed by a reader: nothing of it to keep
        const int fd = OpenRegularFileNoFollow(path, O_RDONLY);
        if (fd < 0 && errno == ENOENT) continue;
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
