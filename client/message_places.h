// TMessagePlaces: where a message that dvrecv stored under a name is in its Maildir now - DIR/new/NAME,
// or, once a reader moved it and added flags, the file of DIR/cur/ named NAME followed by ":". The
// names of cur/ are read once, at the first name not found in new/, so a lookup of many names reads
// the folder at most once. PlainMessageName tells a name that can be a file name of the Maildir at
// all (a record's name comes from a file, and is checked before it is used in a path).
//
// Results: Find gives the path, or "" when the message is in neither place. Nothing here pumps
// messages or throws but memory exhaustion.
#pragma once

#include <string>
#include <vector>

bool PlainMessageName(const std::string& name);

class TMessagePlaces {
  public:
    explicit TMessagePlaces(std::string maildir);

    std::string Find(const std::string& name);
    // True once a message was found in cur/.
    bool FoundInCur() const { return InCur; }

  private:
    std::string Dir;
    bool Scanned = false;
    bool InCur = false;
    std::vector<std::string> Flagged;  // the sorted names of cur/ that carry flags
};
