// TMaildir: a Maildir that dvrecv stores received messages in. A message is written to
// DIR/tmp/<unique> (created exclusively, never through a symbolic link, readable by the user only),
// synced, then linked into DIR/new/<unique> (never over an existing file) and removed from tmp/, and
// new/ is synced, so a reader of new/ only ever sees complete messages and a message reported stored
// survives a crash. With sync off the two syncs are left out. DIR, DIR/tmp, DIR/new and DIR/cur are
// created (mode 0700) by Prepare, and again when a message cannot be created in tmp/ or linked into
// new/ because a folder went away (then that step is tried once more); a message itself makes no
// folder call while they stand.
//
// Unique names are "<seconds>.M<microseconds>P<pid>Q<counter>.<host>", the counter running through
// the process; a "/" or ":" of the host name is written as "\057" or "\072".
//
// Results: Commit and Deliver are true when the message is in new/; false with a reason in error
// otherwise (nothing is left in tmp/ then). Nothing here pumps messages or throws for a failing file
// system.
#pragma once

#include <functional>
#include <string>

#include "platform/durable_files.h"

class TMaildir {
  public:
    explicit TMaildir(std::string directory, bool sync = true);

    // Creates the directory and its three folders when missing.
    bool Prepare(std::string& error);
    // Creates a new message file in tmp/ for the caller to write into.
    bool Begin(platform::TDurableFile& message, std::string& error);
    // Makes the written message durable in new/; file receives its path there. The tmp/ file is
    // removed whether or not this succeeds.
    bool Commit(platform::TDurableFile& message, std::string& file, std::string& error);
    // Stores text as one message; file receives the path of the message in new/.
    bool Deliver(const std::string& text, std::string& file, std::string& error);

    const std::string& Directory() const { return Dir; }

  private:
    std::string UniqueName();
    bool Retry(const std::function<bool()>& step, bool& done, std::string& error);

    std::string Dir;
    bool Sync;
};
