// Opening only regular files, never waiting in the open.
#include "platform/regular_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_handles.h"

namespace platform::detail {
namespace {

// FIFOs, sockets and both kinds of device all come out as Other.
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
        // O_NONBLOCK keeps the open of a FIFO from waiting for a partner; an open interrupted by a
        // signal is tried again.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    // The check is made on the descriptor, since the name may have come to mean something else
    // after the caller's stat.
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the error of fstat is kept across it.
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
    // Clears just this one flag, so others such as O_APPEND stay set.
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
    // Missing goes on to the open, which either creates the file or sets the errno that the caller
    // sees.
    if (kind == PathKind::Directory || kind == PathKind::Other) {
        errno = RefusalError(kind);
        return -1;
    }
    return OpenChecked(path, flags, mode, [](mode_t m) { return S_ISREG(m); });
}

int OpenReadableFile(const std::string& path) {
    struct stat st;
    // A failed stat is not reported here; the open below fails with its own error.
    if (::stat(path.c_str(), &st) == 0 && !Readable(st.st_mode)) {
        errno = RefusalError(KindOfMode(st.st_mode));
        return -1;
    }
    return OpenChecked(path, O_RDONLY, 0, &Readable);
}

TDescriptorInputBuf::TDescriptorInputBuf(int fd)
    : TLargeReadBuf(BufferSize), Fd(fd), Data(new char[BufferSize]) {}

TDescriptorInputBuf::~TDescriptorInputBuf() {
    if (Fd >= 0) ::close(Fd);
}

ssize_t TDescriptorInputBuf::ReadSome(char* data, std::size_t size) {
    ssize_t got;
    do got = ::read(Fd, data, size);
    while (got < 0 && errno == EINTR);
    if (got < 0) SetLastFileError(errno);
    return got;
}

// Returns the next character without consuming it, refilling only when the buffer is used up. End
// of input and a failed read both give eof; only the failure is recorded.
TDescriptorInputBuf::int_type TDescriptorInputBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t got = ReadSome(Data.get(), BufferSize);
    if (got <= 0) return traits_type::eof();
    setg(Data.get(), Data.get(), Data.get() + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize TLargeReadBuf::xsgetn(char* s, std::streamsize n) {
    if (!Readable() || n <= 0) return 0;
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    traits_type::copy(s, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
    while (n - done >= static_cast<std::streamsize>(DirectSize)) {
        const ssize_t got = ReadDirect(s + done, static_cast<std::size_t>(n - done));
        if (got <= 0) return done;
        done += got;
    }
    while (done < n && !traits_type::eq_int_type(underflow(), traits_type::eof())) {
        const std::streamsize piece = std::min<std::streamsize>(n - done, egptr() - gptr());
        traits_type::copy(s + done, gptr(), static_cast<std::size_t>(piece));
        gbump(static_cast<int>(piece));
        done += piece;
    }
    return done;
}

}  // namespace platform::detail
