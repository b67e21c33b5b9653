// The DDE trace log: the file in which the DDE layer records every failed DDEML call. It is named
// after the program's executable with its extension replaced by ".dde" (smtprv.dde beside smtprv.exe),
// truncated at start, and begins with the line "Version 1.0". Records are written by ReportDdeError.
//
// One program-wide instance, DdeLog, is constructed during static start-up and closed at exit. An open
// failure shows a message box and the program runs on; writes to the failed stream are lost. The stream
// is not flushed after each record. Nothing here pumps messages.
#pragma once

#include <fstream>
#include <string>

class TLogDDE : public std::ofstream {
  public:
    TLogDDE();
    // Opens the trace for an explicit executable path (tests).
    explicit TLogDDE(const std::string& modulePath);
    ~TLogDDE() override;

    const std::string& FileName() const { return fileName_; }

  private:
    void Open(const std::string& modulePath);
    std::string fileName_;
};

// The trace file name for an executable path: the path without its last 4 characters + ".dde", or
// "dde.dde" for a path of 3 characters or fewer.
std::string DdeLogFileName(const std::string& modulePath);

extern TLogDDE DdeLog;
