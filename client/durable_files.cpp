// Durable new files, folder syncs and links, over POSIX descriptors.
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

#include "platform/no_follow_files.h"

namespace durable {

using platform::SetLastFileError;

namespace {

// Records errno of the call that just failed; the result for the caller's return statement.
bool FailWithErrno() {
    SetLastFileError(errno);
    return false;
}

}  // namespace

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
    return SyncAndClose(platform::OpenRegularDescriptor(path, O_RDONLY | O_NOFOLLOW, 0));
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
    if (fd_ >= 0) ::close(fd_);
}

TDurableFile::TDurableFile(TDurableFile&& other) noexcept {
    *this = std::move(other);
}

TDurableFile& TDurableFile::operator=(TDurableFile&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    failed_ = std::exchange(other.failed_, false);
    created_ = std::exchange(other.created_, false);
    named_ = std::exchange(other.named_, true);
    filePath_ = std::move(other.filePath_);
    written_ = std::exchange(other.written_, 0);
    used_ = std::exchange(other.used_, 0);
    buffer_ = std::move(other.buffer_);
    copying_ = std::exchange(other.copying_, false);
    copyLimit_ = other.copyLimit_;
    copied_ = std::move(other.copied_);
    return *this;
}

// Takes the descriptor that Create or CreateUnnamed opened for path (-1: it failed, with errno set).
bool TDurableFile::Open(int fd, const std::string& path, bool named) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    filePath_ = path;
    failed_ = fd < 0;
    created_ = named && fd >= 0;
    named_ = named || fd < 0;
    written_ = 0;
    used_ = 0;
    copying_ = false;
    copied_.clear();
    if (fd < 0) {
        SetLastFileError(error);
        return false;
    }
    return true;
}

bool TDurableFile::Create(const std::string& path) {
    return Open(platform::OpenRegularDescriptor(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), path,
                true);
}

bool TDurableFile::CreateUnnamed(const std::string& folder) {
    // Read and write: a file made without a name must be open for writing, and LinkTo may name it
    // through its descriptor.
    return Open(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), folder, false);
}

void TDurableFile::KeepCopy(std::size_t limit) {
    copying_ = Size() == 0;
    copyLimit_ = limit;
    copied_.clear();
}

bool TDurableFile::WriteAll(const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            failed_ = true;
            return FailWithErrno();
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += size;
    return true;
}

bool TDurableFile::Drain() {
    if (!WriteAll(buffer_.get(), used_)) return false;
    used_ = 0;
    return true;
}

bool TDurableFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    const char* bytes = static_cast<const char*>(data);
    if (copying_) {
        if (size <= copyLimit_ - copied_.size()) {
            copied_.append(bytes, size);
        } else {
            copying_ = false;
            std::string().swap(copied_);
        }
    }
    // A piece of a buffer's size or more goes out as it is, after what is buffered.
    if (size >= BufferSize) return Drain() && WriteAll(bytes, size);
    // The buffer comes with the first small piece: a file made ahead holds no memory while it waits.
    if (!buffer_) buffer_.reset(new char[BufferSize]);
    while (size > 0) {
        if (used_ == BufferSize && !Drain()) return false;
        const std::size_t piece = std::min(size, BufferSize - used_);
        std::copy(bytes, bytes + piece, buffer_.get() + used_);
        used_ += piece;
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool TDurableFile::Finish(bool sync) {
    if (fd_ < 0) return false;
    bool good = !failed_ && Drain();
    if (good && sync && ::fsync(fd_) != 0) good = FailWithErrno();
    if (!named_) {
        failed_ = !good;
        return good;
    }
    if (::close(fd_) != 0 && errno != EINTR && good) good = FailWithErrno();
    fd_ = -1;
    return good;
}

bool TDurableFile::LinkTo(const std::string& path) {
    if (named_ || fd_ < 0 || failed_) {
        SetLastFileError(EBADF);
        return false;
    }
    // Naming a descriptor directly takes a privilege; its entry under /proc does not.
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno != ENOENT && errno != EPERM) return FailWithErrno();
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return FailWithErrno();
    }
    ::close(fd_);
    fd_ = -1;
    named_ = true;
    filePath_ = path;
    return true;
}

void TDurableFile::Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(filePath_.c_str());
    created_ = false;
}

}  // namespace durable
