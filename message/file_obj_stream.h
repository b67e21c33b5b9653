// Object streams over files, on the platform's KERNEL file calls: TFileObjOutStream writes a stream
// into a file (or any open HFILE), TStdObjOutStream into a C++ output stream (such as one the
// platform opened without following symbolic links), and TFileObjInStream reads a stream from a file
// and offers TPStreamPos, so that a reader can leave a large block in the file and skip it (a message
// record's plain body only when LeavePlainBody asked for it).
//
// Ownership: a stream opened by path owns its handle and closes it when it is closed or destroyed; a
// stream given an open handle or C++ stream leaves it open. TFileObjInStream reads through its own
// buffer and positions the file before every read, so other users of the handle (a block reader over
// a window of the same file) may move the file position between its reads. Handles reported through
// TPStreamPos stay valid only while the handle is open.
//
// Failure: an open, read, seek or write that fails puts the stream in the failed state with a reason;
// writes are buffered, so a write error can show only at Flush or Close, which return Good(). Nothing
// here pumps messages.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "platform/win16.h"

// An object output stream that collects its bytes in a buffer of its own and hands them on in blocks
// through WriteOut; a write larger than the buffer goes on at once.
class TBufferedObjOutStream : public TObjOutStream {
  protected:
    TBufferedObjOutStream();
    bool Overflow(const void* data, std::size_t size) override;
    // Hands the buffered bytes on; false (with the bytes kept) when they could not be written.
    bool WriteBuffered();
    virtual bool WriteOut(const void* data, std::size_t size) = 0;

    static constexpr std::size_t BufferSize = 8192;

  private:
    std::uint8_t Buffer[BufferSize];
};

class TFileObjOutStream : public TBufferedObjOutStream {
  public:
    // Creates the file (or truncates it) and writes the stream header.
    explicit TFileObjOutStream(const std::string& path);
    // Writes at the current position of file, which stays open.
    explicit TFileObjOutStream(HFILE file);
    ~TFileObjOutStream() override;

    // Writes the buffered bytes to the file.
    bool Flush();
    // Flushes, and closes the file when the stream opened it.
    bool Close();

  private:
    bool WriteOut(const void* data, std::size_t size) override;

    HFILE File = HFILE_ERROR;
    bool OwnsFile = false;
};

class TStdObjOutStream : public TBufferedObjOutStream {
  public:
    explicit TStdObjOutStream(std::ostream& out);
    ~TStdObjOutStream() override;

    // Hands the buffered bytes to the C++ stream and flushes it.
    bool Flush();

  private:
    bool WriteOut(const void* data, std::size_t size) override;

    std::ostream& Out;
};

class TFileObjInStream : public TObjInStream, public TPStreamPos {
  public:
    // Opens the file for reading and reads the stream header.
    explicit TFileObjInStream(const std::string& path);
    // Reads file from its current position to its end; file stays open.
    explicit TFileObjInStream(HFILE file);
    ~TFileObjInStream() override;

    std::int16_t StreamHandle() override;
    std::int32_t StreamPosition() override;
    bool LeavesPlainBody() override { return LeavePlain; }
    // Asks a message record read from this stream to leave its plain body in the file too (off by
    // default), so that a large body is copied out of the file instead of being held in memory.
    void LeavePlainBody(bool leave) { LeavePlain = leave; }

  protected:
    bool Underflow() override;
    std::uint64_t Unbuffered() const override;
    void SkipUnbuffered(std::uint64_t size) override;

  private:
    void Attach();
    // The file offset of the next byte the stream delivers.
    std::int64_t Position() const { return BufferStart + (Pos - Buffer); }

    static constexpr std::size_t BufferSize = 8192;
    HFILE File = HFILE_ERROR;
    bool OwnsFile = false;
    bool LeavePlain = false;
    std::int64_t BufferStart = 0;  // file offset of Buffer[0]
    std::int64_t FileEnd = 0;
    std::uint8_t Buffer[BufferSize];
};
