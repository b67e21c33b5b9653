// C++ streams over files opened through the DOS path mapping, file deletion and size, and the
// temporary-name generator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/regular_files.h"

namespace platform {
namespace {

using detail::SetLastFileError;

constexpr std::size_t kBufferSize = 64 * 1024;

// A stream buffer over one descriptor, for reading or for writing. It owns the descriptor. Reads go
// to the buffer's own file offset (pread), so a caller that moves the descriptor through the KERNEL
// calls does not disturb the stream.
class FileStreamBuf : public detail::TLargeReadBuf {
  public:
    FileStreamBuf(int fd, bool output)
        : TLargeReadBuf(kBufferSize), fd_(fd), output_(output), buffer_(kBufferSize) {
        seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
        if (output_)
            setp(buffer_.data(), buffer_.data() + buffer_.size());
        else
            setg(buffer_.data(), buffer_.data(), buffer_.data());
        detail::RegisterFileHandle(fd_, true);
    }
    ~FileStreamBuf() override { Close(); }
    FileStreamBuf(const FileStreamBuf&) = delete;
    FileStreamBuf& operator=(const FileStreamBuf&) = delete;

    int Handle() const { return fd_; }

    // Writes what is buffered and closes the descriptor; false when a byte did not reach the file
    // or the close itself failed (a file system may report a lost write only there).
    bool Close() {
        if (fd_ < 0) return true;
        bool ok = !output_ || Flush();
        detail::ForgetFileHandle(fd_);
        if (::close(fd_) != 0 && errno != EINTR) {
            SetLastFileError(errno);
            ok = false;
        }
        fd_ = -1;
        return ok;
    }

  protected:
    int_type underflow() override {
        if (output_ || fd_ < 0) return traits_type::eof();
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        base_ += egptr() - eback();
        const ssize_t n = ReadAt(buffer_.data(), buffer_.size());
        setg(buffer_.data(), buffer_.data(), buffer_.data() + (n > 0 ? n : 0));
        return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    // A request at least as large as the buffer is read straight into the caller's area, after
    // what the buffer still holds; a smaller one (or a short rest) through the buffer.
    // (xsgetn is TLargeReadBuf's.) The file offset moves past the used-up buffer, then past what
    // is read straight into the caller's area.
    bool Readable() const override { return !output_ && fd_ >= 0; }
    ssize_t ReadDirect(char* data, std::size_t size) override {
        base_ += egptr() - eback();
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        const ssize_t got = ReadAt(data, size);
        if (got > 0) base_ += got;
        return got;
    }

    int_type overflow(int_type c) override {
        if (!output_ || !Flush()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!output_) return 0;
        if (n <= epptr() - pptr()) {
            traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        if (!Flush() || !WriteAll(s, static_cast<std::size_t>(n))) return 0;
        return n;
    }

    int sync() override { return (!output_ || Flush()) ? 0 : -1; }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (!seekable_) return pos_type(off_type(-1));
        if (output_) {
            if (!Flush()) return pos_type(off_type(-1));
            static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            const off_t position = ::lseek(fd_, offset, kWhence[dir]);
            return pos_type(off_type(position));
        }
        off_type target = offset;
        if (dir == std::ios_base::cur) {
            target += base_ + (gptr() - eback());
        } else if (dir == std::ios_base::end) {
            struct stat st;
            if (::fstat(fd_, &st) != 0) return pos_type(off_type(-1));
            target += st.st_size;
        }
        if (target < 0) return pos_type(off_type(-1));
        if (target >= base_ && target <= base_ + (egptr() - eback())) {
            setg(eback(), eback() + (target - base_), egptr());
        } else {
            base_ = target;
            setg(buffer_.data(), buffer_.data(), buffer_.data());
        }
        return pos_type(target);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

  private:
    // Reads up to size bytes at the file offset base_ (or on from where a pipe is); the count, 0 at
    // the end, -1 with the error recorded.
    ssize_t ReadAt(char* data, std::size_t size) {
        ssize_t n;
        do {
            n = seekable_ ? ::pread(fd_, data, size, base_) : ::read(fd_, data, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) SetLastFileError(errno);
        return n;
    }

    bool WriteAll(const char* data, std::size_t size) {
        if (fd_ < 0 && size > 0) {
            SetLastFileError(EBADF);
            return false;
        }
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                SetLastFileError(n < 0 ? errno : ENOSPC);
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Flush() {
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        const bool ok = WriteAll(pbase(), pending);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok;
    }

    int fd_;
    bool output_;
    bool seekable_ = false;
    off_type base_ = 0;  // file offset of the get area's first byte
    std::vector<char> buffer_;
};

class FileIStream : public std::istream {
  public:
    explicit FileIStream(int fd) : std::istream(nullptr), buf_(fd, false) { rdbuf(&buf_); }

  private:
    FileStreamBuf buf_;
};

class FileOStream : public std::ostream {
  public:
    explicit FileOStream(int fd) : std::ostream(nullptr), buf_(fd, true) { rdbuf(&buf_); }

  private:
    FileStreamBuf buf_;
};

struct ModeFlags {
    OutputMode mode;
    int flags;
};

constexpr ModeFlags kOutputFlags[] = {
    {OutputMode::Truncate, O_WRONLY | O_CREAT | O_TRUNC},
    {OutputMode::TruncateNoFollow, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW},
    {OutputMode::Exclusive, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW},
    {OutputMode::Append, O_WRONLY | O_CREAT | O_APPEND},
};

// Opens a mapped path: for output only a regular file (or a new one), for input anything that can
// be read as a stream of bytes but a directory. No open waits for a partner of a FIFO.
int OpenMapped(const std::string& dosPath, int flags, bool output) {
    std::string path;
    if (!DosToPosixPath(dosPath, path)) {
        SetLastFileError(ENOENT);
        return -1;
    }
    const int fd = output ? detail::OpenRegularFile(path, flags, 0666) : detail::OpenReadableFile(path);
    if (fd < 0) SetLastFileError(errno);
    return fd;
}

}  // namespace

std::unique_ptr<std::ostream> OpenOutputFile(const std::string& dosPath, OutputMode mode) {
    int flags = -1;
    for (const ModeFlags& m : kOutputFlags)
        if (m.mode == mode) flags = m.flags;
    if (flags < 0) {
        SetLastFileError(EINVAL);
        return nullptr;
    }
    const int fd = OpenMapped(dosPath, flags, true);
    if (fd < 0) return nullptr;
    return std::make_unique<FileOStream>(fd);
}

std::unique_ptr<std::istream> OpenInputFile(const std::string& dosPath) {
    const int fd = OpenMapped(dosPath, O_RDONLY, false);
    if (fd < 0) return nullptr;
    return std::make_unique<FileIStream>(fd);
}

int StreamFileHandle(const std::ios& stream) {
    auto* buf = dynamic_cast<FileStreamBuf*>(stream.rdbuf());
    return buf != nullptr ? buf->Handle() : -1;
}

bool CloseOutputFile(std::unique_ptr<std::ostream> stream) {
    if (!stream) return false;
    stream->flush();
    bool ok = stream->good();
    if (auto* buf = dynamic_cast<FileStreamBuf*>(stream->rdbuf())) ok = buf->Close() && ok;
    return ok;
}

bool StreamFileIdentity(const std::ios& stream, FileIdentity& identity) {
    const int fd = StreamFileHandle(stream);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    identity.Device = static_cast<unsigned long long>(st.st_dev);
    identity.Inode = static_cast<unsigned long long>(st.st_ino);
    return true;
}

bool DeleteFileIfSame(const std::string& dosPath, const FileIdentity& identity) {
    std::string path;
    if (!DosToPosixPath(dosPath, path)) {
        SetLastFileError(ENOENT);
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        SetLastFileError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_dev) != identity.Device ||
        static_cast<unsigned long long>(st.st_ino) != identity.Inode) {
        SetLastFileError(EEXIST);  // another file has taken the name
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastFileError(errno);
        return false;
    }
    return true;
}

bool DeleteFile(const std::string& dosPath) {
    std::string path;
    if (!DosToPosixPath(dosPath, path)) {
        SetLastFileError(ENOENT);
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastFileError(errno);
        return false;
    }
    return true;
}

bool PathTaken(const std::string& dosPath) {
    std::string path;
    struct stat st;
    return DosToPosixPath(dosPath, path) && ::lstat(path.c_str(), &st) == 0;
}

bool FileSize(const std::string& dosPath, unsigned long long& size) {
    std::string path;
    if (!DosToPosixPath(dosPath, path)) {
        SetLastFileError(ENOENT);
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        SetLastFileError(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastFileError(EISDIR);
        return false;
    }
    size = static_cast<unsigned long long>(st.st_size);
    return true;
}

std::string TempFileName() {
    // A random start per task and a counter: unique within the task for 2^20 names.
    static unsigned next = [] {
        std::random_device device;
        return static_cast<unsigned>(device()) ^ static_cast<unsigned>(::getpid());
    }();
    char name[16];
    std::snprintf(name, sizeof name, "TMP%05X.TMP", next & 0xFFFFFu);
    ++next;
    return name;
}

}  // namespace platform
