// TMaildir: a Maildir that dvrecv stores received messages in. A message is written to
// DIR/tmp/<unique> (created exclusively, never through a symbolic link), then linked into
// DIR/new/<unique> (never over an existing file) and removed from tmp/, so a reader of new/ only ever
// sees complete messages. DIR, DIR/tmp, DIR/new and DIR/cur are created (mode 0700) when missing.
// Unique names are "<seconds>.<pid>_<counter>.<host>", the counter running through the process; a
// "/" or ":" of the host name is written as "\057" or "\072".
//
// Results: Deliver is true when the message is in new/; false with a reason in error otherwise
// (nothing is left in tmp/ then). Nothing here pumps messages or throws for a failing file system.
#pragma once

#include <string>

class TMaildir {
  public:
    explicit TMaildir(std::string directory);

    // Creates the directory and its three folders when missing.
    bool Prepare(std::string& error);
    // Stores text as one message; file receives the path of the message in new/.
    bool Deliver(const std::string& text, std::string& file, std::string& error);

    const std::string& Directory() const { return Dir; }

  private:
    std::string UniqueName();

    std::string Dir;
};
