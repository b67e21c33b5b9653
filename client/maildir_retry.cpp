// A step of a message tried once more after the Maildir's folders were made again.
#include "client/maildir_retry.h"

#include "platform/files.h"

TMaildirRetry::TRun TMaildirRetry::Run(const std::function<bool()>& step, std::string& error) const {
    if (step()) return TRun::Done;
    if (!platform::LastFileErrorInFolder()) return TRun::Failed;
    if (!Prepare(error)) return TRun::Unprepared;
    return step() ? TRun::Done : TRun::Failed;
}
