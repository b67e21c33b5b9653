// TFolderLock: one dvrecv's claim on a folder it writes (the server's work or spool folder, the
// download folder, the Maildir), so that two receivers never share one: the lock file
// DIR/.dvrecv-lock, opened without following a symbolic link (only a regular file), locked with
// flock (exclusive, never waiting) and holding "dvrecv PID SECONDS.NANOSECONDS\n", the process and
// the wall-clock time its lock was taken. A normal end (Release, the destructor) removes the file;
// a run that was killed leaves it unlocked, and the next Take tells that run (KilledRun), whose
// start says which files of the folder it may have left. The lock goes with the descriptor, which
// no program dvrecv starts inherits, so it ends with the process however it ends.
//
// TFolderLocks takes the locks of several folders at once (each folder once, however it is named):
// a supervisor of several servers takes them for all of its servers' folders, whose numbered
// subfolders (DIR/1 ... DIR/64) the lock of DIR covers.
//
// Results: Take is TTake::Held when another process holds the lock (error names the folder and that
// process's pid), Failed when the lock file cannot be made or locked (error says why). TakeAll is
// false with the first such error, the locks taken before it released. Nothing here pumps messages
// or throws but memory exhaustion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TFolderLock {
  public:
    static constexpr const char* kFileName = ".dvrecv-lock";

    // A run of dvrecv that held the folder and ended without releasing it.
    struct TKilledRun {
        bool found = false;
        unsigned long pid = 0;
        std::int64_t startSeconds = 0;  // when it took its lock (wall clock)
        long startNanoseconds = 0;
    };
    enum class TTake { Taken, Held, Failed };

    TFolderLock() = default;
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // folder: an absolute POSIX path of a folder that exists.
    TTake Take(const std::string& folder, std::string& error);
    // Removes the lock file and lets go of the lock.
    void Release();

    bool Held() const { return fd_ >= 0; }
    const std::string& Folder() const { return dir_; }
    // What the lock file said when Take found it left behind.
    const TKilledRun& KilledRun() const { return killed_; }

  private:
    int fd_ = -1;
    std::string dir_;
    std::string filePath_;
    TKilledRun killed_;
};

class TFolderLocks {
  public:
    // Takes the lock of each folder not taken yet; false as above.
    bool TakeAll(const std::vector<std::string>& folders, std::string& error);
    // The lock of folder (named as it was given to TakeAll, or another way to the same folder), or null.
    const TFolderLock* Find(const std::string& folder) const;
    void ReleaseAll() { locks_.clear(); }

  private:
    std::vector<std::unique_ptr<TFolderLock>> locks_;
    std::vector<std::string> identities_;  // device and inode of each folder locked, in the same order
};
