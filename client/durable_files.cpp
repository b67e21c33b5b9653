// Durable new files, folder syncs and links, and reading only what is a regular file, over POSIX
// descriptors.
#include "client/durable_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/file_handles.h"
#include "platform/regular_files.h"

namespace platform {

namespace {

using detail::SetLastFileError;

// Records errno of the call that just failed; the result for the caller's return statement.
bool FailWithErrno() {
    SetLastFileError(errno);
    return false;
}

int OpenNoFollow(const std::string& path) {
    const int fd = detail::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) SetLastFileError(errno);
    return fd;
}

class TDescriptorStream : public std::istream {
  public:
    explicit TDescriptorStream(int fd) : std::istream(nullptr), Buf(fd) { rdbuf(&Buf); }

  private:
    detail::TDescriptorInputBuf Buf;  // owns the descriptor; large reads go straight to the caller
};

}  // namespace

HFILE OpenRegularNoFollow(const std::string& path) {
    const int fd = OpenNoFollow(path);
    if (fd < 0) return HFILE_ERROR;
    if (!detail::RegisterFileHandle(fd, false)) {
        ::close(fd);
        SetLastFileError(EMFILE);
        return HFILE_ERROR;
    }
    return fd;
}

std::unique_ptr<std::istream> OpenRegularInputNoFollow(const std::string& path, std::uint64_t* size) {
    const int fd = OpenNoFollow(path);
    if (fd < 0) return nullptr;
    struct stat st;
    if (size != nullptr && ::fstat(fd, &st) != 0) {
        SetLastFileError(errno);
        ::close(fd);
        return nullptr;
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return std::make_unique<TDescriptorStream>(fd);
}

bool HandleFileSize(HFILE file, std::uint64_t& size) {
    struct stat st;
    if (!detail::IsFileHandle(file) || ::fstat(file, &st) != 0) {
        SetLastFileError(detail::IsFileHandle(file) ? errno : EBADF);
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool MakePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    const int error = errno;
    struct stat st;
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    SetLastFileError(error == EEXIST ? ENOTDIR : error);
    return false;
}

namespace {

// Syncs what fd names and closes it; false with the file error set when the open (fd < 0) or the
// sync failed.
bool SyncAndClose(int fd) {
    if (fd < 0) return FailWithErrno();
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) SetLastFileError(error);
    return synced;
}

}  // namespace

bool SyncFolder(const std::string& path) {
    return SyncAndClose(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SyncFile(const std::string& path) {
    return SyncAndClose(detail::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0));
}

bool RenameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 || FailWithErrno();
}

bool LinkFile(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str()) == 0 || FailWithErrno();
}

bool RemoveFileName(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || FailWithErrno();
}

bool LastFileErrorWasExisting() {
    return detail::LastFileError() == EEXIST;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

// ---- TDurableFile ------------------------------------------------------------------------------------

TDurableFile::TDurableFile() = default;

TDurableFile::~TDurableFile() {
    if (Fd >= 0) ::close(Fd);
}

TDurableFile::TDurableFile(TDurableFile&& other) noexcept {
    *this = std::move(other);
}

TDurableFile& TDurableFile::operator=(TDurableFile&& other) noexcept {
    if (this == &other) return *this;
    if (Fd >= 0) ::close(Fd);
    Fd = std::exchange(other.Fd, -1);
    Failed = std::exchange(other.Failed, false);
    Created = std::exchange(other.Created, false);
    Named = std::exchange(other.Named, true);
    FilePath = std::move(other.FilePath);
    Written = std::exchange(other.Written, 0);
    Used = std::exchange(other.Used, 0);
    Buffer = std::move(other.Buffer);
    Copying = std::exchange(other.Copying, false);
    CopyLimit = other.CopyLimit;
    Copied = std::move(other.Copied);
    return *this;
}

// Takes the descriptor that Create or CreateUnnamed opened for path (-1: it failed, with errno set).
bool TDurableFile::Open(int fd, const std::string& path, bool named) {
    const int error = errno;
    if (Fd >= 0) ::close(Fd);
    Fd = fd;
    FilePath = path;
    Failed = fd < 0;
    Created = named && fd >= 0;
    Named = named || fd < 0;
    Written = 0;
    Used = 0;
    Copying = false;
    Copied.clear();
    if (fd < 0) {
        SetLastFileError(error);
        return false;
    }
    return true;
}

bool TDurableFile::Create(const std::string& path) {
    return Open(detail::OpenRegularFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), path, true);
}

bool TDurableFile::CreateUnnamed(const std::string& folder) {
    // Read and write: a file made without a name must be open for writing, and LinkTo may name it
    // through its descriptor.
    return Open(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), folder, false);
}

void TDurableFile::KeepCopy(std::size_t limit) {
    Copying = Size() == 0;
    CopyLimit = limit;
    Copied.clear();
}

bool TDurableFile::WriteAll(const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(Fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            Failed = true;
            return FailWithErrno();
        }
        done += static_cast<std::size_t>(n);
    }
    Written += size;
    return true;
}

bool TDurableFile::Drain() {
    if (!WriteAll(Buffer.get(), Used)) return false;
    Used = 0;
    return true;
}

bool TDurableFile::Write(const void* data, std::size_t size) {
    if (Fd < 0 || Failed) return false;
    const char* bytes = static_cast<const char*>(data);
    if (Copying) {
        if (size <= CopyLimit - Copied.size()) {
            Copied.append(bytes, size);
        } else {
            Copying = false;
            std::string().swap(Copied);
        }
    }
    // A piece of a buffer's size or more goes out as it is, after what is buffered.
    if (size >= BufferSize) return Drain() && WriteAll(bytes, size);
    // The buffer comes with the first small piece: a file made ahead holds no memory while it waits.
    if (!Buffer) Buffer.reset(new char[BufferSize]);
    while (size > 0) {
        if (Used == BufferSize && !Drain()) return false;
        const std::size_t piece = std::min(size, BufferSize - Used);
        std::copy(bytes, bytes + piece, Buffer.get() + Used);
        Used += piece;
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool TDurableFile::Finish(bool sync) {
    if (Fd < 0) return false;
    bool good = !Failed && Drain();
    if (good && sync && ::fsync(Fd) != 0) good = FailWithErrno();
    if (!Named) {
        Failed = !good;
        return good;
    }
    if (::close(Fd) != 0 && errno != EINTR && good) good = FailWithErrno();
    Fd = -1;
    return good;
}

bool TDurableFile::LinkTo(const std::string& path) {
    if (Named || Fd < 0 || Failed) {
        SetLastFileError(EBADF);
        return false;
    }
    // Naming a descriptor directly takes a privilege; its entry under /proc does not.
    if (::linkat(Fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno != ENOENT && errno != EPERM) return FailWithErrno();
        const std::string self = "/proc/self/fd/" + std::to_string(Fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return FailWithErrno();
    }
    ::close(Fd);
    Fd = -1;
    Named = true;
    FilePath = path;
    return true;
}

void TDurableFile::Discard() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    if (Created) ::unlink(FilePath.c_str());
    Created = false;
}

}  // namespace platform
