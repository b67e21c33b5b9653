// Input streams over a window of an already open file: a file handle, the absolute offset of the
// window's first byte and its length. Reading starts at the window's first byte and reports end of
// data after its last byte, whatever follows in the file; a window that reaches past the end of the
// file ends with the file.
//
// The handle is not owned: it is neither opened nor closed here and stays open after the stream is
// destroyed, positioned after the last byte read into the buffer (up to 512 bytes past what the
// caller consumed). The stream reads from wherever the handle stands, so the caller must not move the
// handle while reading through the stream, and two streams over one handle interleave their reads.
//
// Failures (a bad handle, a start the handle cannot be moved to, a read error, the end of the window)
// are reported through the ordinary stream state, as end of data. The streams cannot be written.
// Nothing here pumps messages.
#pragma once

#include <ios>
#include <istream>
#include <memory>
#include <streambuf>

#include "platform/win16.h"

// The stream buffer: a 4-byte put-back area and 512 bytes of data, owned by the buffer.
class fileblockbuf : public std::streambuf {
  public:
    // A buffer with no file: every read reports end of data.
    fileblockbuf();
    // A buffer over length bytes of file from the absolute offset start; moves the handle to start.
    fileblockbuf(HFILE file, LONG start, LONG length);
    ~fileblockbuf() override;

    fileblockbuf(const fileblockbuf&) = delete;
    fileblockbuf& operator=(const fileblockbuf&) = delete;

    bool is_open() const { return Opened; }

  protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    int sync() override;

  private:
    static constexpr std::size_t kPutBack = 4;
    static constexpr std::size_t kData = 512;
    static constexpr std::size_t kBufferSize = kPutBack + kData;

    std::size_t PutBackSize() const;
    // Empties the get and put areas, keeping up to the put-back size of the bytes last read before
    // the next refill's data.
    void EmptyAreas();
    // Bytes of the window from the handle's current position on; -1 when the position is unknown.
    long long BytesLeft() const;
    // Whether a position relative to the window start lies inside the window.
    bool InWindow(long long position) const { return position >= 0 && position < Length; }

    HFILE File = HFILE_ERROR;
    LONG Start = 0;
    LONG Length = 0;
    std::ios_base::openmode Mode = std::ios_base::in | std::ios_base::binary;
    bool Opened = false;
    LONG Position = 0;
    char OneByte = 0;
    std::unique_ptr<char[]> Buffer;
};

// The stream state with its fileblockbuf installed as the stream's buffer.
class fileblockstreambase : virtual public std::ios {
  public:
    fileblockstreambase();
    fileblockstreambase(HFILE file, LONG start, LONG length);
    ~fileblockstreambase() override;

    fileblockbuf* rdbuf() { return &Buf; }

  protected:
    fileblockbuf Buf;
};

// The input stream over a window of an open file.
class ifileblockstream : public fileblockstreambase, public std::istream {
  public:
    // A stream with no file: the first read reports end of data.
    ifileblockstream();
    // A stream over length bytes of file from the absolute offset start.
    ifileblockstream(HFILE file, LONG start, LONG length);
    ~ifileblockstream() override;

    using fileblockstreambase::rdbuf;
};
