// The table of file handles of the KERNEL file calls and streams, and the last file error.
#include "platform/file_handles.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/files.h"

namespace platform::detail {
namespace {

std::map<int, bool>& Handles() {
    static std::map<int, bool> handles;  // descriptor -> owned by a stream
    return handles;
}

// Kept per thread, as a task's own last error: a helper thread that makes files never changes it.
thread_local int g_lastFileError = 0;

struct DosError {
    int error;
    std::uint16_t code;
};

// errno values and the DOS error codes that OpenFile reports for them.
constexpr DosError kDosErrors[] = {
    {ENOENT, 2}, {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4},  {ENFILE, 4},   {EACCES, 5},
    {EPERM, 5},  {EROFS, 5},   {EISDIR, 5},       {ELOOP, 5},   {ETXTBSY, 5},  {EBADF, 6},
    {ENOMEM, 8}, {EXDEV, 17},  {EEXIST, 80},      {EINVAL, 87}, {ENOSPC, 112},
};

}  // namespace

bool RegisterFileHandle(int fd, bool ownedByStream) {
    if (fd < 0) return false;
    return Handles().emplace(fd, ownedByStream).second;
}

void ForgetFileHandle(int fd) {
    Handles().erase(fd);
}

bool IsFileHandle(int fd) {
    return Handles().count(fd) != 0;
}

bool IsStreamHandle(int fd) {
    auto it = Handles().find(fd);
    return it != Handles().end() && it->second;
}

void SetLastFileError(int error) {
    g_lastFileError = error;
}

int LastFileError() {
    return g_lastFileError;
}

std::uint16_t DosErrorCode(int error) {
    for (const DosError& e : kDosErrors)
        if (e.error == error) return e.code;
    return 31;  // general failure
}

}  // namespace platform::detail

namespace platform {

std::string LastFileErrorText() {
    const int error = detail::LastFileError();
    if (error == 0) return "No error";
    return std::strerror(error);
}

bool LastFileErrorInFolder() {
    // The folder is missing or no folder, cannot be written, sits on a read-only or full file system
    // or behind a loop of links, or the path is too long.
    static constexpr int kFolderErrors[] = {ENOENT, ENOTDIR, EACCES, EPERM,       EROFS,
                                            ENOSPC, EDQUOT,  ELOOP,  ENAMETOOLONG};
    const int error = detail::LastFileError();
    for (int e : kFolderErrors)
        if (e == error) return true;
    return false;
}

}  // namespace platform
