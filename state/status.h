// Status reporting: every part of the server tells the user and the mail client what it does through
// these routines. A line goes to the log "smtprv.log" as "-- " + text + CR LF (left out while socket
// logging is on), to the progress list of the main window, and, when asked, to the client as a text
// poke on one of the notice items "Dorvane_Progress", "Dorvane_Warn", "Dorvane_Error" and
// "Dorvane_Finished" over the outgoing conversation.
//
// Results: true when the client notice, if one was asked for, was accepted; a failed notice has left a
// record in the DDE trace log and the line is still logged and listed.
//
// Every routine but NotifyProgressAsync can pump messages (Report pumps after listing the line; a
// synchronous notice waits up to 30 s in DDEML, which dispatches), so callers may be re-entered.
#pragma once

#include <string>

#include "platform/ddeml.h"

// A progress line; with notify also a notice on "Dorvane_Progress" (after listing and logging).
bool Report(std::string text, bool notify);
// An error line; with notify the client hears of it on "Dorvane_Error" before it is listed.
bool ReportError(std::string text, bool notify);
// A warning line; with notify the client hears of it on "Dorvane_Warn" before it is listed.
bool ReportWarning(std::string text, bool notify);
// The end-of-work line; the client is always told, on "Dorvane_Finished".
bool ReportFinished(std::string text);
// A notice alone, synchronous (30,000 ms), on the given item handle.
bool NotifyClient(const std::string& text, HSZ item);
// A progress notice alone, asynchronous; nothing is listed or logged. True when DDEML accepted it.
bool NotifyProgressAsync(const std::string& text);
