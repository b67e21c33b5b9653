// Opening only regular files, never waiting in the open.
#include "platform/regular_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::detail {
namespace {

PathKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return PathKind::Regular;
    if (S_ISDIR(mode)) return PathKind::Directory;
    return PathKind::Other;
}

int RefusalError(PathKind kind) {
    return kind == PathKind::Directory ? EISDIR : EACCES;
}

// Opens without waiting, then checks what was opened with accept; the descriptor goes back to
// blocking mode for the stream or handle that takes it.
template <class Accept>
int OpenChecked(const std::string& path, int flags, mode_t mode, Accept accept) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!accept(st.st_mode)) {
        ::close(fd);
        errno = RefusalError(KindOfMode(st.st_mode));
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

bool Readable(mode_t mode) {
    return S_ISREG(mode) || S_ISFIFO(mode) || S_ISCHR(mode);
}

}  // namespace

PathKind KindOfPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return KindOfMode(st.st_mode);
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
    // Something that is not a file is refused before it is opened at all: opening a device may
    // already act on it.
    const PathKind kind = KindOfPath(path);
    if (kind == PathKind::Directory || kind == PathKind::Other) {
        errno = RefusalError(kind);
        return -1;
    }
    return OpenChecked(path, flags, mode, [](mode_t m) { return S_ISREG(m); });
}

int OpenReadableFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !Readable(st.st_mode)) {
        errno = RefusalError(KindOfMode(st.st_mode));
        return -1;
    }
    return OpenChecked(path, O_RDONLY, 0, &Readable);
}

}  // namespace platform::detail
