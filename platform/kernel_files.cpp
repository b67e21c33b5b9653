// KERNEL file calls over POSIX descriptors: OpenFile, _lopen, _lcreat, _lclose, _llseek, _lread,
// _lwrite. Every path goes through DosToPosixPath. Only regular files are opened, and no open waits:
// a FIFO or device at a path is refused (OF_EXIST reports it as existing, without opening it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/regular_files.h"
#include "platform/win16.h"

namespace {

using platform::detail::SetLastFileError;

constexpr UINT kAccessMask = 0x0003;  // OF_READ, OF_WRITE, OF_READWRITE

int AccessFlags(UINT style) {
    switch (style & kAccessMask) {
        case OF_WRITE:
            return O_WRONLY;
        case OF_READWRITE:
            return O_RDWR;
        default:
            return O_RDONLY;
    }
}

void FillReOpen(OFSTRUCT* reOpen, LPCSTR fileName, int error) {
    if (reOpen == nullptr) return;
    reOpen->cBytes = static_cast<BYTE>(sizeof(OFSTRUCT));
    reOpen->fFixedDisk = 1;
    reOpen->nErrCode = error == 0 ? 0 : platform::detail::DosErrorCode(error);
    std::memset(reOpen->reserved, 0, sizeof reOpen->reserved);
    std::memset(reOpen->szPathName, 0, sizeof reOpen->szPathName);
    if (fileName != nullptr) std::strncpy(reOpen->szPathName, fileName, OFS_MAXPATHNAME - 1);
}

HFILE Fail(OFSTRUCT* reOpen, LPCSTR fileName, int error) {
    SetLastFileError(error);
    FillReOpen(reOpen, fileName, error);
    return HFILE_ERROR;
}

// DOS tells a missing directory (path not found, 3) from a missing file (2).
HFILE FailOpen(OFSTRUCT* reOpen, LPCSTR fileName, const std::string& path, int error) {
    const HFILE result = Fail(reOpen, fileName, error);
    if (error == ENOENT && reOpen != nullptr) {
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) reOpen->nErrCode = 3;
    }
    return result;
}

// Opens a mapped path that holds a regular file. Directories are not files and are refused as DOS
// refuses them; a FIFO, device or socket is refused too, without waiting in the open.
int OpenDescriptor(const std::string& path, int flags, mode_t mode) {
    const int fd = platform::detail::OpenRegularFile(path, flags, mode);
    if (fd < 0 && errno == EISDIR) errno = EACCES;
    return fd;
}

// The existence probe looks at the path without opening it: true for anything but a directory.
bool ExistsForProbe(const std::string& path) {
    switch (platform::detail::KindOfPath(path)) {
        case platform::detail::PathKind::Missing:
            return false;
        case platform::detail::PathKind::Directory:
            errno = EACCES;
            return false;
        default:
            return true;
    }
}

// Creates a file, or truncates the file that is there. A new file is never made through a symbolic
// link: a link whose target is missing would otherwise have the file appear wherever it points.
int CreateDescriptor(const std::string& path, mode_t mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        fd = OpenDescriptor(path, O_RDWR | O_TRUNC, 0);
        // ENOENT here: a dangling link, or the file went away between the two opens.
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return -1;
}

bool MapPath(LPCSTR fileName, std::string& path) {
    if (fileName == nullptr || !platform::DosToPosixPath(fileName, path)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

HFILE Adopt(int fd) {
    if (!platform::detail::RegisterFileHandle(fd, false)) {
        ::close(fd);
        SetLastFileError(EMFILE);
        return HFILE_ERROR;
    }
    return fd;
}

}  // namespace

HFILE OpenFile(LPCSTR fileName, OFSTRUCT* reOpen, UINT style) {
    if (style & OF_PARSE) {
        FillReOpen(reOpen, fileName, 0);
        return 0;
    }
    std::string path;
    if (!MapPath(fileName, path)) {
        Fail(reOpen, fileName, ENOENT);
        if (reOpen != nullptr) reOpen->nErrCode = 3;  // no such drive or path
        return HFILE_ERROR;
    }

    if (style & OF_DELETE) {
        if (::unlink(path.c_str()) != 0) return FailOpen(reOpen, fileName, path, errno);
        FillReOpen(reOpen, fileName, 0);
        return 1;
    }

    if ((style & OF_EXIST) && !(style & OF_CREATE)) {  // a probe: nothing is opened
        if (!ExistsForProbe(path)) return FailOpen(reOpen, fileName, path, errno);
        FillReOpen(reOpen, fileName, 0);
        return 1;
    }
    const int fd =
        (style & OF_CREATE) ? CreateDescriptor(path, 0666) : OpenDescriptor(path, AccessFlags(style), 0);
    if (fd < 0) return FailOpen(reOpen, fileName, path, errno);
    FillReOpen(reOpen, fileName, 0);

    if (style & OF_EXIST) {  // a created probe: the file is closed again at once
        ::close(fd);
        return 1;
    }
    return Adopt(fd);
}

HFILE _lopen(LPCSTR path, int readWrite) {
    std::string posix;
    if (!MapPath(path, posix)) return Fail(nullptr, nullptr, errno);
    const int fd = OpenDescriptor(posix, AccessFlags(static_cast<UINT>(readWrite)), 0);
    if (fd < 0) return Fail(nullptr, nullptr, errno);
    return Adopt(fd);
}

HFILE _lcreat(LPCSTR path, int attribute) {
    std::string posix;
    if (!MapPath(path, posix)) return Fail(nullptr, nullptr, errno);
    const mode_t mode = (attribute & 1) ? 0444 : 0666;  // attribute bit 0: read-only
    const int fd = CreateDescriptor(posix, mode);
    if (fd < 0) return Fail(nullptr, nullptr, errno);
    return Adopt(fd);
}

HFILE _lclose(HFILE file) {
    if (!platform::detail::IsFileHandle(file) || platform::detail::IsStreamHandle(file)) {
        SetLastFileError(EBADF);
        return HFILE_ERROR;
    }
    platform::detail::ForgetFileHandle(file);
    if (::close(file) != 0 && errno != EINTR) {
        SetLastFileError(errno);
        return HFILE_ERROR;
    }
    return 0;
}

LONG _llseek(HFILE file, LONG offset, int origin) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (!platform::detail::IsFileHandle(file) || origin < FILE_BEGIN || origin > FILE_END) {
        SetLastFileError(EBADF);
        return HFILE_ERROR;
    }
    const off_t before = ::lseek(file, 0, SEEK_CUR);
    const off_t position = ::lseek(file, offset, kWhence[origin]);
    if (position < 0) {
        SetLastFileError(errno);
        return HFILE_ERROR;
    }
    if (position > static_cast<off_t>(INT32_MAX)) {  // beyond what a LONG can tell
        if (before >= 0) ::lseek(file, before, SEEK_SET);
        SetLastFileError(EOVERFLOW);
        return HFILE_ERROR;
    }
    return static_cast<LONG>(position);
}

UINT _lread(HFILE file, void* buffer, UINT count) {
    if (!platform::detail::IsFileHandle(file) || (buffer == nullptr && count != 0)) {
        SetLastFileError(EBADF);
        return HFILE_ERROR_UINT;
    }
    if (count > static_cast<UINT>(INT32_MAX)) count = INT32_MAX;
    auto* bytes = static_cast<char*>(buffer);
    UINT done = 0;
    while (done < count) {
        const ssize_t n = ::read(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastFileError(errno);
            return done != 0 ? done : HFILE_ERROR_UINT;
        }
        if (n == 0) break;
        done += static_cast<UINT>(n);
    }
    return done;
}

UINT _lwrite(HFILE file, const void* buffer, UINT count) {
    if (!platform::detail::IsFileHandle(file) || (buffer == nullptr && count != 0)) {
        SetLastFileError(EBADF);
        return HFILE_ERROR_UINT;
    }
    if (count == 0) {  // as on DOS: a write of no bytes sets the end of the file at the position
        const off_t position = ::lseek(file, 0, SEEK_CUR);
        if (position < 0 || ::ftruncate(file, position) != 0) {
            SetLastFileError(errno);
            return HFILE_ERROR_UINT;
        }
        return 0;
    }
    if (count > static_cast<UINT>(INT32_MAX)) count = INT32_MAX;
    const auto* bytes = static_cast<const char*>(buffer);
    UINT done = 0;
    while (done < count) {
        const ssize_t n = ::write(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastFileError(n < 0 ? errno : ENOSPC);
            return HFILE_ERROR_UINT;
        }
        done += static_cast<UINT>(n);
    }
    return done;
}
