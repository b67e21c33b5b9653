/*
 * Writes status lines to the log and the progress list and pokes them to the client over
 * OutgoingConversation. Progress lines are listed before the client is told; the other kinds poke
 * first and then pass through Report.
 */
#include "state/status.h"

#include "state/quit_signal.h"
#include "state/service_state.h"
#include "state/task_state.h"

bool Report(std::string text, bool notify) {
    TQuitSignal guard;
    if (!SocketLogging) LogFile << "-- " << text << "\r\n";
    LogFile.flush();
    // Until the list window exists a line gets no further than the log: no notice is sent and no
    // messages are pumped.
    if (ProgressList == 0) return false;

    LRESULT index = SendMessage(ProgressList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // Moving the caret to the new entry scrolls it into view.
    SendMessage(ProgressList, LB_SETCARETINDEX, static_cast<WPARAM>(index), FALSE);
    // Paints now, since the synchronous notice below may wait long.
    RedrawWindow(ProgressList, nullptr, 0, RDW_INTERNALPAINT | RDW_UPDATENOW);

    bool result = true;
    if (notify) result = NotifyClient(text, HszProgress.Handle());
    PumpMessages();
    return result;
}

// Error, warning and finished lines tell the client first and are listed and logged after.
static bool NotifyThenReport(std::string text, bool notify, HSZ item) {
    bool result = true;
    if (notify) result = NotifyClient(text, item);
    // The text is moved away here, so the notice has to come first; false keeps Report from
    // sending a second one.
    Report(std::move(text), false);
    return result;
}

bool ReportError(std::string text, bool notify) {
    return NotifyThenReport(std::move(text), notify, HszError.Handle());
}

bool ReportWarning(std::string text, bool notify) {
    return NotifyThenReport(std::move(text), notify, HszWarn.Handle());
}

bool ReportFinished(std::string text) {
    return NotifyThenReport(std::move(text), true, HszFinished.Handle());
}

bool NotifyClient(const std::string& text, HSZ item) {
    return OutgoingConversation.PokeText(text, item, CF_TEXT, kClientTimeout, nullptr) != 0;
}

bool NotifyProgressAsync(const std::string& text) {
    return OutgoingConversation.PokeText(text, HszProgress.Handle(), CF_TEXT, TIMEOUT_ASYNC, nullptr) != 0;
}
