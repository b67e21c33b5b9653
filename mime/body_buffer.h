// The memory buffers of an entity's body: TBodyBuffer collects the decoded bytes of a body between
// BeginBody and EndBody and hands them over as one block, the body; TBodyWriter is the output stream
// over it (an entity's Writer); TBodyReader reads a body the entity keeps in memory (an entity's
// Reader over Body).
//
// Ownership: a TBodyBuffer owns its blocks until Release gives the bytes away; a TBodyReader reads
// bytes it does not own, which must outlive it. Results: Append is false when the bytes would make
// the body larger than MaxMemoryBody (nothing is added then); memory exhaustion throws
// std::bad_alloc. Nothing here pumps messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

// A body in memory may not grow beyond this, so that BodySize and a few bytes more fit 31 bits.
constexpr std::size_t MaxMemoryBody = INT32_MAX - 16;
// The sizes of the blocks a body gathers in: the first is small, each next one as large as the body
// so far, up to the largest.
constexpr std::size_t MinBodyChunk = 256;
constexpr std::size_t MaxBodyChunk = 1024 * 1024;

// The growable memory buffer that collects a body; Release hands its bytes over as the body. The
// bytes gather in blocks of their own (each at most MaxBodyChunk) and are joined into one block only
// by Release, so growth never copies what is held and never holds an old and a new block together:
// what the buffer takes tracks the bytes it holds (a body refused at a bound of held bytes costs no
// more than that bound). A buffer of one block hands it over as it is.
class TBodyBuffer : public std::streambuf {
  public:
    // False when the bytes would make the body too large (nothing is added then); throws
    // std::bad_alloc when memory runs out (the bytes copied before stay, Truncate takes them back).
    bool Append(const char* data, std::size_t size);
    // The terminating zero byte always fits: the limit keeps room for it.
    void AppendZero();
    std::size_t Size() const { return Used; }
    // Drops the bytes past size (and the blocks left empty).
    void Truncate(std::size_t size);
    // One block holding the Size() bytes (null when there are none); the buffer is empty afterwards.
    std::unique_ptr<char[]> Release();

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

  private:
    struct TChunk {
        std::unique_ptr<char[]> Data;
        std::size_t Capacity = 0;
        std::size_t Used = 0;
    };
    void Put(const char* data, std::size_t size);
    void AddChunk();

    std::vector<TChunk> Chunks;
    std::size_t Used = 0;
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
