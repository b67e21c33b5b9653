// Regular files opened without following a link, handed out as KERNEL handles, streams or descriptors.
#include "platform/no_follow_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>

#include "platform/file_handles.h"
#include "platform/regular_files.h"

namespace platform {

namespace {

int OpenNoFollow(const std::string& path) {
    const int fd = detail::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) detail::SetLastFileError(errno);
    return fd;
}

class TDescriptorStream : public std::istream {
  public:
    explicit TDescriptorStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

  private:
    detail::TDescriptorInputBuf buf_;  // owns the descriptor; large reads go straight to the caller
};

}  // namespace

HFILE OpenRegularNoFollow(const std::string& path) {
    const int fd = OpenNoFollow(path);
    if (fd < 0) return HFILE_ERROR;
    if (!detail::RegisterFileHandle(fd, false)) {
        ::close(fd);
        detail::SetLastFileError(EMFILE);
        return HFILE_ERROR;
    }
    return fd;
}

std::unique_ptr<std::istream> OpenRegularInputNoFollow(const std::string& path, std::uint64_t* size) {
    const int fd = OpenNoFollow(path);
    if (fd < 0) return nullptr;
    struct stat st;
    if (size != nullptr && ::fstat(fd, &st) != 0) {
        detail::SetLastFileError(errno);
        ::close(fd);
        return nullptr;
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return std::make_unique<TDescriptorStream>(fd);
}

bool HandleFileSize(HFILE file, std::uint64_t& size) {
    struct stat st;
    if (!detail::IsFileHandle(file) || ::fstat(file, &st) != 0) {
        detail::SetLastFileError(detail::IsFileHandle(file) ? errno : EBADF);
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

int OpenRegularDescriptor(const std::string& path, int flags, mode_t mode) {
    const int fd = detail::OpenRegularFile(path, flags, mode);
    if (fd < 0) detail::SetLastFileError(errno);
    return fd;
}

void SetLastFileError(int error) {
    detail::SetLastFileError(error);
}

bool LastFileErrorWasExisting() {
    return detail::LastFileError() == EEXIST;
}

}  // namespace platform
