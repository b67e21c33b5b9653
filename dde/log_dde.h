// The DDE trace log: the file in which the DDE layer records every failed DDEML call. It is named
// after the program's executable with its extension replaced by ".dde" (smtprv.dde beside smtprv.exe),
// truncated when it is opened, and begins with the line "Version 1.0". Records are written by
// ReportDdeError.
//
// One program-wide instance, DdeLog, is constructed during static start-up without opening the file; the
// program opens it with Open once it knows it will run: a second instance that only shows the first one's
// window never opens it, so it cannot truncate the file under the running instance's stream (which would go
// on writing at its old offset and leave a hole of NUL bytes). What is written before the open is lost. An
// open failure shows a message box and the program runs on; writes to the failed stream are lost. The stream
// is not flushed after each record; it is closed at exit. Nothing here pumps messages.
#pragma once

#include <fstream>
#include <string>

class TLogDDE : public std::ofstream {
  public:
    // Not open until Open.
    TLogDDE();
    // Opens the trace for an explicit executable path at once (tests).
    explicit TLogDDE(const std::string& modulePath);
    ~TLogDDE() override;

    // Opens the trace of the running program and writes its header; nothing when it is open already.
    void Open();
    const std::string& FileName() const { return fileName_; }

  private:
    void Open(const std::string& modulePath);
    std::string fileName_;
};

// The trace file name for an executable path: the path without its last 4 characters + ".dde", or
// "dde.dde" for a path of 3 characters or fewer.
std::string DdeLogFileName(const std::string& modulePath);

extern TLogDDE DdeLog;
