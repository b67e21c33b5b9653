// The memory buffers of an entity's body: TBodyBuffer collects the decoded bytes of a body between
// BeginBody and EndBody and hands its block over as the body without copying it; TBodyWriter is the
// output stream over it (an entity's Writer); TBodyReader reads a body the entity keeps in memory
// (an entity's Reader over Body).
//
// Ownership: a TBodyBuffer owns its block until Release gives it away; a TBodyReader reads bytes it
// does not own, which must outlive it. Results: Append is false when the bytes would make the body
// larger than MaxMemoryBody (nothing is added then); memory exhaustion throws std::bad_alloc. Nothing
// here pumps messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>

// A body in memory may not grow beyond this, so that BodySize and a few bytes more fit 31 bits.
constexpr std::size_t MaxMemoryBody = INT32_MAX - 16;

// The growable memory buffer that collects a body; Release hands its block over as the body.
class TBodyBuffer : public std::streambuf {
  public:
    // False when the bytes would make the body too large; throws std::bad_alloc when memory runs out.
    bool Append(const char* data, std::size_t size);
    // The terminating zero byte always fits: the limit keeps room for it.
    void AppendZero();
    std::size_t Size() const { return Used; }
    void Truncate(std::size_t size);
    // The block, Size() bytes of it in use; the buffer is empty afterwards.
    std::unique_ptr<char[]> Release();

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

  private:
    void Reserve(std::size_t needed);

    std::unique_ptr<char[]> Data;
    std::size_t Used = 0;
    std::size_t Capacity = 0;
};

// The output stream that collects a body in memory.
class TBodyWriter : public std::ostream {
  public:
    TBodyWriter() : std::ostream(nullptr) { rdbuf(&Buf); }
    TBodyBuffer Buf;
};

// An input stream over size bytes at data, which the caller keeps alive while the stream reads them.
class TBodyReader : public std::istream {
  public:
    TBodyReader(const char* data, std::size_t size) : std::istream(nullptr), Buf(data, size) { rdbuf(&Buf); }

  private:
    class TSpanBuffer : public std::streambuf {
      public:
        TSpanBuffer(const char* data, std::size_t size) {
            char* begin = const_cast<char*>(data);
            setg(begin, begin, begin + size);
        }
    };
    TSpanBuffer Buf;
};
