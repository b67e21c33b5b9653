// Internal to the platform (programs use platform/no_follow_files.h): opening only what is a file. A FIFO, a
// device or a socket can sit at any name in a folder the system writes to; opening one for reading or writing
// may wait for a partner that never comes (a FIFO without a reader or writer) or act on a device. These calls
// never open such a thing and never wait: existence is looked at with stat, and every open is non-blocking
// and checked on its descriptor before the descriptor is handed out (in blocking mode again).
//
// Results: a descriptor (close-on-exec) or -1 with errno set: EISDIR for a directory, EACCES for a
// FIFO, device or socket, otherwise the error of the open itself.
//
// TDescriptorInputBuf is the input stream buffer for such a descriptor: it owns the descriptor and
// closes it, reads through a buffer of its own, and reads a request at least as large as that buffer
// straight into the caller's area (a whole attachment is so read in large blocks without a copy). A
// failed read ends the input and is recorded as the last file error. Nothing here pumps messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>

namespace platform::detail {

// What a POSIX path names, looked at without opening it (links followed, as an open follows them).
enum class PathKind { Missing, Regular, Directory, Other };
// Missing also when the path cannot be looked at (errno tells why).
PathKind KindOfPath(const std::string& path);

// Opens path with flags (O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW, ... as the caller needs) when what is
// there is a regular file, or nothing yet and flags create it.
int OpenRegularFile(const std::string& path, int flags, mode_t mode);

// The same for reading, but a FIFO or a character device is opened too (a pipe given as an input
// file); the open itself still never waits. Directories and sockets are refused.
int OpenReadableFile(const std::string& path);

// An input stream buffer whose large reads go straight into the caller's area: xsgetn takes what the
// get area still holds, then reads each request of at least directSize bytes with ReadDirect, and a
// smaller rest through underflow. The platform's file streams and TDescriptorInputBuf share it.
class TLargeReadBuf : public std::streambuf {
  protected:
    explicit TLargeReadBuf(std::size_t directSize) : DirectSize(directSize) {}
    // Up to size bytes past the get area, which is used up: the count, 0 at the end, -1 after an error.
    virtual ssize_t ReadDirect(char* data, std::size_t size) = 0;
    // False when the buffer cannot read at all (then xsgetn takes nothing).
    virtual bool Readable() const { return true; }
    std::streamsize xsgetn(char* s, std::streamsize n) override;

  private:
    std::size_t DirectSize;
};

class TDescriptorInputBuf : public TLargeReadBuf {
  public:
    explicit TDescriptorInputBuf(int fd);
    ~TDescriptorInputBuf() override;
    TDescriptorInputBuf(const TDescriptorInputBuf&) = delete;
    TDescriptorInputBuf& operator=(const TDescriptorInputBuf&) = delete;

    static constexpr std::size_t BufferSize = 65536;

  protected:
    int_type underflow() override;
    ssize_t ReadDirect(char* data, std::size_t size) override { return ReadSome(data, size); }

  private:
    // Up to size bytes from the descriptor: the count, 0 at the end, -1 after a recorded error.
    ssize_t ReadSome(char* data, std::size_t size);

    int Fd;
    std::unique_ptr<char[]> Data;
};

}  // namespace platform::detail
