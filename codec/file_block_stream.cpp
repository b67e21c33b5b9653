// The block file stream. The stream's position is the handle's own file position: every refill asks
// the handle where it stands and reads from there, never more than the bytes left in the window.
#include "codec/file_block_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

fileblockbuf::fileblockbuf() = default;

fileblockbuf::fileblockbuf(HFILE file, LONG start, LONG length)
    : File(file), Start(start), Length(length), Opened(true), Buffer(new (std::nothrow) char[kBufferSize]) {
    // A window that the handle cannot be moved to (a bad handle, a negative start) has nothing to
    // read: reading from wherever the handle stood would give bytes from outside the window.
    if (_llseek(File, Start, FILE_BEGIN) == HFILE_ERROR) Opened = false;
}

fileblockbuf::~fileblockbuf() = default;

std::size_t fileblockbuf::PutBackSize() const {
    return kBufferSize > 8 ? kPutBack : 1;
}

long long fileblockbuf::BytesLeft() const {
    const LONG position = _llseek(File, 0, FILE_CURRENT);
    if (position == HFILE_ERROR) return -1;
    return std::max(0LL, static_cast<long long>(Start) + Length - position);
}

void fileblockbuf::EmptyAreas() {
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
}

fileblockbuf::int_type fileblockbuf::underflow() {
    if (!Opened || !(Mode & std::ios_base::in)) return traits_type::eof();
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());

    if (!Buffer) {
        // No buffer: one byte at a time through the one-byte area.
        const long long left = BytesLeft();
        if (left <= 0 || _lread(File, &OneByte, 1) != 1) return traits_type::eof();
        setg(&OneByte, &OneByte, &OneByte + 1);
        return traits_type::to_int_type(OneByte);
    }

    if (sync() != 0) return traits_type::eof();
    const std::size_t putBack = PutBackSize();
    const long long left = BytesLeft();
    if (left < 0) return traits_type::eof();
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(kBufferSize - putBack, left));

    // The last bytes consumed move into the put-back area, so a byte put back is the byte read.
    std::size_t keep = 0;
    if (eback() != nullptr) {
        keep = std::min<std::size_t>(putBack, static_cast<std::size_t>(gptr() - eback()));
        std::memmove(Buffer.get() + putBack - keep, gptr() - keep, keep);
    }
    char* const data = Buffer.get() + putBack;
    const UINT got = want > 0 ? _lread(File, data, static_cast<UINT>(want)) : 0;
    setp(nullptr, nullptr);
    if (got == HFILE_ERROR_UINT) {
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    setg(data - keep, data, data + got);
    if (got == 0) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

fileblockbuf::int_type fileblockbuf::overflow(int_type) {
    return traits_type::eof();
}

int fileblockbuf::sync() {
    if (!Opened || pptr() > pbase()) return -1;
    const std::ptrdiff_t unread = egptr() - gptr();
    if (unread > 0) {
        // The handle stands after the buffered bytes; move it back to the first unread one.
        const LONG position = _llseek(File, -static_cast<LONG>(unread), FILE_CURRENT);
        if (position == HFILE_ERROR) return -1;
        Position = position - Start;
        setg(eback(), gptr(), gptr());
        setp(nullptr, nullptr);
    }
    return InWindow(Position) ? 0 : -1;
}

fileblockbuf::pos_type fileblockbuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                             std::ios_base::openmode) {
    const pos_type failed(off_type(-1));
    if (!Opened || pptr() > pbase()) return failed;

    // The target as an absolute file offset. The logical position is behind the handle's position by
    // the unread bytes of the get area. Relative to the end means relative to the window's end.
    long long target = 0;
    if (direction == std::ios_base::beg) {
        target = static_cast<long long>(Start) + offset;
    } else if (direction == std::ios_base::cur) {
        const LONG current = _llseek(File, 0, FILE_CURRENT);
        if (current == HFILE_ERROR) return failed;
        target = static_cast<long long>(current) + offset - (egptr() - gptr());
    } else {
        target = static_cast<long long>(Start) + Length + offset;
    }
    if (target < 0 || target > LONG_MAX) return failed;

    const LONG position = _llseek(File, static_cast<LONG>(target), FILE_BEGIN);
    if (position == HFILE_ERROR) return failed;
    Position = position - Start;
    EmptyAreas();
    return InWindow(Position) ? pos_type(off_type(Position)) : failed;
}

fileblockbuf::pos_type fileblockbuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

fileblockstreambase::fileblockstreambase() {
    init(&Buf);
}

fileblockstreambase::fileblockstreambase(HFILE file, LONG start, LONG length) : Buf(file, start, length) {
    init(&Buf);
}

fileblockstreambase::~fileblockstreambase() = default;

ifileblockstream::ifileblockstream() : fileblockstreambase(), std::istream(fileblockstreambase::rdbuf()) {}

ifileblockstream::ifileblockstream(HFILE file, LONG start, LONG length)
    : fileblockstreambase(file, start, length), std::istream(fileblockstreambase::rdbuf()) {}

ifileblockstream::~ifileblockstream() = default;
