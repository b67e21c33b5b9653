// Removing what a killed run left in its own folders.
#include "client/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "dde/dde_names.h"

namespace {

// The folder and those of its numbered subfolders that are folders (never through a link).
std::vector<std::string> FolderAndNumbered(const std::string& folder) {
    // The folder itself goes in unchecked; if it is missing, the later lstat or opendir on it
    // fails and nothing is removed.
    std::vector<std::string> folders = {folder};
    for (int n = 1; n <= kMaxNumberedFolders; ++n) {
        const std::string sub = folder + "/" + std::to_string(n);
        struct stat st;
        // A missing number is skipped and does not end the search, so with only DIR/1 and DIR/3
        // present both are still found.
        if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(sub);
    }
    return folders;
}

// Removes the name path when it is a regular file that keep says is a leftover.
void RemoveIf(const std::string& path, const std::function<bool(const struct stat&)>& leftover,
              TLeftovers& removed) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !leftover(st)) return;
    // A file counts only once its name is really gone; a failed unlink is passed over silently and
    // the next file is still tried.
    if (::unlink(path.c_str()) != 0) return;
    ++removed.files;
    removed.bytes += static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

TLeftovers RemoveHandOverFiles(const std::string& folder) {
    TLeftovers removed;
    for (const std::string& dir : FolderAndNumbered(folder))
        RemoveIf(
            dir + "/" + kHandOverFileName, [](const struct stat&) { return true; }, removed);
    return removed;
}

TLeftovers RemovePartialDownloads(const std::string& folder, const TFolderLock::TKilledRun& run) {
    TLeftovers removed;
    // Without a killed run there is no start time to compare with, so every file stays.
    if (!run.found) return removed;
    const uid_t user = ::geteuid();
    const auto afterStart = [&](const struct stat& st) {
        if (st.st_uid != user) return false;
        // Nanoseconds decide only within the same second. For a start at 100 s 500 ns, a change at
        // 100 s 499 ns stays, while 100 s 500 ns and 101 s 0 ns are removed.
        if (st.st_ctim.tv_sec != run.startSeconds) return st.st_ctim.tv_sec > run.startSeconds;
        return st.st_ctim.tv_nsec >= run.startNanoseconds;
    };
    for (const std::string& dir : FolderAndNumbered(folder)) {
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        // The names are gathered and the listing closed before anything is unlinked, so removals
        // cannot disturb readdir.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(listing);
        for (const std::string& name : names) RemoveIf(dir + "/" + name, afterStart, removed);
    }
    return removed;
}
