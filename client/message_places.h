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
    // The path the message has in new/ ("" for a name that is no file name of the Maildir), without
    // looking whether it is there.
    std::string InNew(const std::string& name) const;
    // The message's file in cur/ (with flags), or "": for a message found missing in new/.
    std::string FlaggedInCur(const std::string& name);
    // True once a message was found in cur/.
    bool FoundInCur() const { return inCur_; }

  private:
    std::string dir_;
    bool scanned_ = false;
    bool inCur_ = false;
    std::vector<std::string> flagged_;  // the sorted names of cur/ that carry flags
};
