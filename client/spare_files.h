// TSpareFiles: files without a name (TDurableFile::CreateUnnamed) made ahead in one folder by threads
// of their own, so that a message takes a file that is already there. Making a file can take a file
// system long - ext4 without a journal, after many files were removed, searches its inode tables for
// up to a millisecond - and the threads do that while dvrecv waits for the next message. A file taken
// is made again only a moment later (kSettle), once the message that took it had the time to be synced:
// making files beside a sync slows the sync. A file not taken leaves nothing behind: the destructor
// ends the threads and the files vanish with their descriptors (as they do when the process ends).
//
// The threads are woken only when the files ready (and being made) drop to a quarter of count, and
// then make files until count are there again: a message's Take wakes no thread, the hand-offs come
// once every dozen messages.
//
// At the start one thread makes one file and names it in the folder (then removes the name) to see
// that this file system can make and name such files; where it cannot, Take never gives a file and
// the caller makes its own, as it does when not even one thread can be made (the others are done
// without). Take never waits for a thread: when no file is ready it is false, and the threads make
// the next ones meanwhile. Made with no threads (threads 0, the default where dvrecv has one
// processor) the probe is made at once and each Take makes its file itself, in the caller's thread.
// The threads block every signal, so a signal is always taken by dvrecv's own thread. Nothing here
// pumps messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/durable_files.h"

class TSpareFiles {
  public:
    // Keeps up to count files ready in folder, made by threads threads (on a file system that is slow
    // to make them, one thread falls behind a steady stream of messages).
    explicit TSpareFiles(std::string folder, std::size_t count = 16, std::size_t threads = DefaultThreads());
    ~TSpareFiles();
    TSpareFiles(const TSpareFiles&) = delete;
    TSpareFiles& operator=(const TSpareFiles&) = delete;

    // The threads made by default: 2, or none where dvrecv may run on one processor only (there the
    // threads would only take their time from the server and the sender, and files are made as they
    // are needed).
    static std::size_t DefaultThreads();

    // Moves a ready file into file; false when none is ready (or none can be made here).
    bool Take(durable::TDurableFile& file);
    // False once the folder's file system was found unable to make or name such files.
    bool Usable() const;

  private:
    void Run(bool probes);
    bool Probe();
    // The threads are woken when no more than this many files are ready or being made.
    std::size_t LowMark() const { return count_ / 4; }

    const std::string folder_;
    const std::size_t count_;
    const bool inline_;  // no threads: Take makes the file in the caller's thread
    mutable std::mutex lock_;
    std::condition_variable Wanted;  // files are wanted (down to the low mark), or the threads are to end
    std::deque<durable::TDurableFile> ready_;
    unsigned long takes_ = 0;   // calls of Take so far
    std::size_t making_ = 0;    // files the threads are making now
    std::size_t idle_ = 0;      // threads that wait for the files to drop to the low mark
    std::size_t retrying_ = 0;  // threads that wait for the next Take after a file could not be made
    static constexpr std::chrono::microseconds kSettle{400};
    std::chrono::steady_clock::time_point lastTake_;
    bool probed_ = false;
    bool stopping_ = false;
    bool unusable_ = false;
    std::vector<std::thread> workers_;
};
