// TBlocksAhead: a producer of blocks run in a thread of its own, one block ahead of the caller, so
// that making the next block (reading and encoding an attachment) and using the last one (writing it
// into a message file) overlap. Two areas of blockBytes each are used in turn: the producer fills one
// while the caller holds the other.
//
// The producer fills the area it is given and returns the length of the block (0: there is none, and
// it is not called again). Next gives the blocks in order, each valid until the next call; an empty
// view at the end. When no thread can be made (see helper_thread.h) Next makes each block itself,
// without the overlap. The destructor waits for a block being made and ends the thread. Nothing here pumps
// messages; the producer must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

class TBlocksAhead {
  public:
    using TProducer = std::function<std::size_t(char* area)>;

    TBlocksAhead(TProducer producer, std::size_t blockBytes);
    ~TBlocksAhead();
    TBlocksAhead(const TBlocksAhead&) = delete;
    TBlocksAhead& operator=(const TBlocksAhead&) = delete;

    std::string_view Next();

  private:
    void Run();
    std::string_view NextInline();

    TProducer producer_;
    std::unique_ptr<char[]> Areas[2];
    std::size_t Lengths[2] = {0, 0};
    bool Full[2] = {false, false};  // made and not yet taken back by the caller
    int taken_ = -1;                 // the area the caller holds
    int nextArea_ = 0;               // the area the caller gets next
    bool ended_ = false;             // the producer had no more
    bool stopping_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread worker_;
};
