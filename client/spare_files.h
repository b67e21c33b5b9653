// TSpareFiles: files without a name (TDurableFile::CreateUnnamed) made ahead in one folder by threads
// of their own, so that a message takes a file that is already there. Making a file can take a file
// system long - ext4 without a journal, after many files were removed, searches its inode tables for
// up to a millisecond - and the threads do that while dvrecv waits for the next message. A file taken
// is made again only a moment later (kSettle), once the message that took it had the time to be synced:
// making files beside a sync slows the sync. A file not taken leaves nothing behind: the destructor
// ends the threads and the files vanish with their descriptors (as they do when the process ends).
//
// At the start one thread makes one file and names it in the folder (then removes the name) to see
// that this file system can make and name such files; where it cannot, Take never gives a file and
// the caller makes its own, as it does when not even one thread can be made (the others are done
// without). Take never waits: when no file is ready it is false, and the threads make
// the next ones meanwhile. The threads block every signal, so a signal is always taken by dvrecv's
// own thread. Nothing here pumps messages.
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
    explicit TSpareFiles(std::string folder, std::size_t count = 8, std::size_t threads = 2);
    ~TSpareFiles();
    TSpareFiles(const TSpareFiles&) = delete;
    TSpareFiles& operator=(const TSpareFiles&) = delete;

    // Moves a ready file into file; false when none is ready (or none can be made here).
    bool Take(platform::TDurableFile& file);
    // False once the folder's file system was found unable to make or name such files.
    bool Usable() const;

  private:
    void Run(bool probes);
    bool Probe();

    const std::string Folder;
    const std::size_t Count;
    mutable std::mutex Lock;
    std::condition_variable Wanted;  // a file was taken, or the thread is to end
    std::deque<platform::TDurableFile> Ready;
    unsigned long Takes = 0;  // calls of Take so far
    std::size_t Making = 0;   // files the threads are making now
    static constexpr std::chrono::microseconds kSettle{400};
    std::chrono::steady_clock::time_point LastTake;
    bool Probed = false;
    bool Stopping = false;
    bool Unusable = false;
    std::vector<std::thread> Workers;
};
