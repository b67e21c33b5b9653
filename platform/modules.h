// Libraries beyond the KERNEL calls: why the last LoadLibrary failed, and a hold on the current
// directory that can always be gone back to.
//
// LoadLibrary keeps its KERNEL results (a number below 32); LastLibraryErrorText adds the loader's own
// reason for the last failure, for messages that must say why a library cannot be used. Restoring the
// current directory through a name fails when the name is too long or holds a backslash (the DOS path
// mapping turns it into a slash); a TCurrentDirectory holds the directory itself (an open descriptor of
// it), so going back works whatever its name.
//
// Nothing here pumps messages or runs window procedures.
#pragma once

#include <string>

namespace platform {

// The reason the last failed LoadLibrary of this process gave ("No such file or directory", the
// dynamic loader's text for a file that is not a loadable library, ...); empty when no LoadLibrary
// has failed yet. A successful LoadLibrary leaves the text of an earlier failure as it is.
std::string LastLibraryErrorText();

// The current directory, held open from construction on. Valid() is false when it could not be
// opened (then Restore fails too). Restore makes it the current directory again; false when that
// failed. The holder owns the descriptor and closes it on destruction; it does not restore by itself.
class TCurrentDirectory {
  public:
    TCurrentDirectory();
    ~TCurrentDirectory();
    TCurrentDirectory(const TCurrentDirectory&) = delete;
    TCurrentDirectory& operator=(const TCurrentDirectory&) = delete;

    bool Valid() const { return fd_ >= 0; }
    bool Restore() const;

  private:
    int fd_;
};

}  // namespace platform
