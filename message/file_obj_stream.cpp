// Object streams over files and C++ output streams.
#include "message/file_obj_stream.h"

#include <cstring>
#include <ostream>

#include "platform/files.h"

namespace {

// The KERNEL calls take at most this many bytes at once here.
constexpr std::size_t MaxChunk = 1 << 20;

}  // namespace

// ---- TBufferedObjOutStream -------------------------------------------------------------------------

TBufferedObjOutStream::TBufferedObjOutStream() {
    Begin = Pos = Buffer;
    End = Buffer + BufferSize;
}

// On failure Pos stays where it is, so the bytes still count as buffered.
bool TBufferedObjOutStream::WriteBuffered() {
    if (!WriteOut(Begin, static_cast<std::size_t>(Pos - Begin))) return false;
    Pos = Begin;
    return true;
}

// The buffer is emptied first so that the bytes reach the target in the order they were written. A
// block of BufferSize or more then bypasses the buffer; a smaller one is sure to fit in it.
bool TBufferedObjOutStream::Overflow(const void* data, std::size_t size) {
    if (!WriteBuffered()) return false;
    End = Begin + BufferSize;
    if (size >= BufferSize) return WriteOut(data, size);
    std::memcpy(Pos, data, size);
    Pos += size;
    return true;
}

// ---- TFileObjOutStream -----------------------------------------------------------------------------

TFileObjOutStream::TFileObjOutStream(const std::string& path) {
    OFSTRUCT of{};
    File = OpenFile(path.c_str(), &of, OF_CREATE);
    OwnsFile = File != HFILE_ERROR;
    if (File == HFILE_ERROR) {
        SetFailed("Cannot create " + path + ": " + platform::LastFileErrorText());
        return;
    }
    WriteHeader();
}

TFileObjOutStream::TFileObjOutStream(HFILE file) : File(file) {
    if (File == HFILE_ERROR) {
        SetFailed("No file to write the stream to");
        return;
    }
    WriteHeader();
}

// Close has to run here: once the base destructor is reached, this class's WriteOut can no longer
// be called.
TFileObjOutStream::~TFileObjOutStream() {
    Close();
}

// Sends the data in pieces of at most MaxChunk: 2,500,000 bytes go out as 1,048,576, 1,048,576 and
// 402,848. A short write counts as failure, and size 0 succeeds without a KERNEL call.
bool TFileObjOutStream::WriteOut(const void* data, std::size_t size) {
    if (File == HFILE_ERROR) return false;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        UINT chunk = static_cast<UINT>(size < MaxChunk ? size : MaxChunk);
        if (_lwrite(File, bytes, chunk) != chunk) return false;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

bool TFileObjOutStream::Flush() {
    // After Close there is no handle left, so this only reports the state; that makes a second
    // Close, such as the destructor's, a no-op.
    if (!Good() || File == HFILE_ERROR) return Good();
    if (!WriteBuffered()) {
        SetFailed("Cannot write the stream: " + platform::LastFileErrorText());
        return false;
    }
    return true;
}

bool TFileObjOutStream::Close() {
    bool ok = Flush();
    if (OwnsFile && File != HFILE_ERROR) {
        // The handle is closed even when the flush failed, but the flush's error text is then
        // kept.
        if (_lclose(File) != 0 && ok) {
            SetFailed("Cannot close the stream's file: " + platform::LastFileErrorText());
            ok = false;
        }
    }
    File = HFILE_ERROR;
    OwnsFile = false;
    if (ok) End = Pos;  // nothing more can go to the file
    return ok;
}

// ---- TStdObjOutStream ------------------------------------------------------------------------------

TStdObjOutStream::TStdObjOutStream(std::ostream& out) : Out(out) {
    WriteHeader();
}

// Out is held by reference, so it must outlive this object.
TStdObjOutStream::~TStdObjOutStream() {
    Flush();
}

bool TStdObjOutStream::WriteOut(const void* data, std::size_t size) {
    Out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(Out);
}

bool TStdObjOutStream::Flush() {
    if (!Good()) return false;
    if (!WriteBuffered() || !Out.flush()) {
        SetFailed("Cannot write the stream");
        return false;
    }
    return true;
}

// ---- TFileObjInStream ------------------------------------------------------------------------------

TFileObjInStream::TFileObjInStream(const std::string& path) {
    Pos = End = Buffer;
    OFSTRUCT of{};
    File = OpenFile(path.c_str(), &of, OF_READ);
    if (File == HFILE_ERROR) {
        SetFailed("Cannot open " + path + ": " + platform::LastFileErrorText());
        return;
    }
    // Set before Attach, so the destructor closes the file even when Attach fails.
    OwnsFile = true;
    Attach();
}

TFileObjInStream::TFileObjInStream(HFILE file) : File(file) {
    Pos = End = Buffer;
    if (File == HFILE_ERROR) {
        SetFailed("No file to read the stream from");
        return;
    }
    Attach();
}

TFileObjInStream::~TFileObjInStream() {
    if (OwnsFile) _lclose(File);
}

// The stream begins at the handle's current position, not at the start of the file. The size is
// taken once, by seeking to the end and back.
void TFileObjInStream::Attach() {
    LONG start = _llseek(File, 0, FILE_CURRENT);
    LONG end = start == HFILE_ERROR ? HFILE_ERROR : _llseek(File, 0, FILE_END);
    if (start == HFILE_ERROR || end == HFILE_ERROR || _llseek(File, start, FILE_BEGIN) != start) {
        SetFailed("Cannot find the size of the stream's file: " + platform::LastFileErrorText());
        return;
    }
    BufferStart = start;
    // A position beyond the end gives an empty stream: at 120 in a file of 100 bytes, FileEnd
    // becomes 120.
    FileEnd = end < start ? start : end;
    ReadHeader();
}

// Refills the whole buffer, so anything unread between Pos and End would be lost. BufferStart is
// the file offset of Buffer's first byte: with 1000 there and 512 bytes held, the next read starts
// at 1512.
bool TFileObjInStream::Underflow() {
    if (!Good() || File == HFILE_ERROR) return false;
    std::int64_t next = BufferStart + (End - Buffer);
    if (next >= FileEnd) return false;
    std::int64_t left = FileEnd - next;
    UINT want = static_cast<UINT>(left < static_cast<std::int64_t>(BufferSize) ? left : BufferSize);
    // The seek is needed because SkipUnbuffered moves only BufferStart, not the file's own
    // position.
    if (_llseek(File, static_cast<LONG>(next), FILE_BEGIN) != next) return false;
    UINT got = _lread(File, Buffer, want);
    if (got == HFILE_ERROR_UINT || got == 0) return false;
    BufferStart = next;
    Pos = Buffer;
    End = Buffer + got;
    return true;
}

std::uint64_t TFileObjInStream::Unbuffered() const {
    std::int64_t next = BufferStart + (End - Buffer);
    return next < FileEnd ? static_cast<std::uint64_t>(FileEnd - next) : 0;
}

// The skip counts from the end of the buffer, not from Pos: with BufferStart 1000, 512 bytes held
// and size 200, the next Underflow reads at 1712.
void TFileObjInStream::SkipUnbuffered(std::uint64_t size) {
    BufferStart = BufferStart + (End - Buffer) + static_cast<std::int64_t>(size);
    Pos = End = Buffer;
}

std::int16_t TFileObjInStream::StreamHandle() {
    return File >= 0 && File <= 0x7FFF ? static_cast<std::int16_t>(File) : -1;
}

std::int32_t TFileObjInStream::StreamPosition() {
    std::int64_t p = Position();
    // A larger position would not fit the 32-bit result, so it is given as -1.
    return p <= 0x7FFFFFFF ? static_cast<std::int32_t>(p) : -1;
}
