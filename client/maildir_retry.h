// TMaildirRetry: a step of a message (making its file in tmp/, linking it into new/) that failed on
// its folder - one that went away, or that is no folder now - is tried once more after the Maildir's
// folders are prepared again, so the folders are neither made nor checked for every message.
//
// Results: Run says what happened - Done (the step succeeded, at once or the second time), Failed
// (it failed, and not on its folder, or again after the folders were made; the file error says why)
// or Unprepared (the folders cannot be made: error holds prepare's reason). Nothing here pumps
// messages or throws but memory exhaustion.
#pragma once

#include <functional>
#include <string>

class TMaildirRetry {
  public:
    enum class TRun { Done, Failed, Unprepared };

    // prepare makes the folders again; false with the reason in its argument.
    explicit TMaildirRetry(std::function<bool(std::string&)> prepare) : Prepare(std::move(prepare)) {}

    TRun Run(const std::function<bool()>& step, std::string& error) const;

  private:
    std::function<bool(std::string&)> Prepare;
};
