// TReceiverFolders: the folders one dvrecv writes, claimed at its start, before any server runs: the
// Maildir is made when missing (with tmp/, new/ and cur/ when its journals are to be recovered), the lock of
// every folder taken (see folder_lock.h: the server's work or spool folder, the download folder, the Maildir,
// each with its numbered subfolders for several servers), what a killed run of dvrecv left in them removed
// (see leftovers.h; downloads only without keepDownloads), and every journal file of the Maildir recovered
// (see maildir_recovery.h), so that the journals opened for storing start empty. A supervisor of several
// servers claims its folders once, for all of them; the locks are held until Release or the destructor (a
// normal end removes the lock files).
//
// Results: Claim is false with a reason for a person (the Maildir cannot be made; a folder held by
// another dvrecv, named with that dvrecv's pid; a lock file that cannot be made). What was done
// (leftovers removed, messages put back) waits in TakeNotes. Nothing here pumps messages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/folder_lock.h"

struct TFolderPlan {
    std::string work;   // absolute POSIX paths
    std::string spool;  // empty: the server hands large records over in its work folder
    std::string downloads;
    std::string maildir;
    bool keepDownloads = false;
    bool sync = true;  // false: no journal to recover
};

class TReceiverFolders {
  public:
    bool Claim(const TFolderPlan& plan, std::string& error);
    void Release() { locks_.ReleaseAll(); }
    std::vector<std::string> TakeNotes();
    // Messages put back into the Maildir from its journals.
    std::size_t Recovered() const { return recoveredCount_; }

  private:
    void RemoveLeftovers(const TFolderPlan& plan);

    TFolderLocks locks_;
    std::vector<std::string> notes_;
    std::size_t recoveredCount_ = 0;
};
