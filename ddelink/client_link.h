// The conversation with the mail client: the DDE names the server registers, the clipboard format of
// the message records, the DDE callback, the connect back to the client's sink, the start of a service
// (liveness check, the twelve configuration requests, network start, one SMTP session) and its end.
//
// Two conversations exist while a client is attached, both on the topic "Dorvane_SMTP": the client's
// IncomingConversation and the server's OutgoingConversation. They, the string handles and the
// configuration answers are the service state (state/service_state.h), which this module fills;
// StartDde installs this module's end of a service as the routine EndService runs.
//
// Pumping: ServerDdeCallback runs inside message dispatch; RunService and the connect back wait in
// synchronous DDE transactions and status lines, so the callback and the window procedure re-enter
// during them. The callback never runs a service itself: it posts WM_START_SERVICE / WM_END_SERVICE.
// The item and name handles are owned by this module (created by StartDde, freed by EndDde).
#pragma once

#include <string>

#include "dde/dde_names.h"
#include "dde/ddeml.h"
#include "state/service_state.h"

extern bool DdeStarted;

// Registers the clipboard format, initialises DDEML with the callback, makes the string handles and
// registers the service; first of all it installs the end of a service that EndService runs. False
// when DDEML could not be initialised.
bool StartDde(PFNCALLBACK callback, const std::string& serviceName, const std::string& sinkName,
              const std::string& topicName);
// Frees the handles, unregisters, writes "* Ending DDE" and the outcome to the log; UninitDde's result.
bool EndDde();

HDDEDATA ServerDdeCallback(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1,
                           DWORD data2);

// WM_CONNECT_BACK: connect OutgoingConversation to the client's sink; on failure the error line
// "Connect back to client failed!" and EndService.
void ConnectBack();
// WM_START_SERVICE: one whole service. A server kept after its last service (option I) serves again:
// the service starts with ClearQuitForNewService.
void RunService();
// Clears the QuitRequested that the end of the last service left, so that the pumps and socket steps
// of a new service work again, unless a close is under way (a WM_CLOSE waits for the main window, or
// the window is gone): a close requested meanwhile still wins. True when the flag is clear afterwards.
bool ClearQuitForNewService();

// Rules for the configuration answers.
// "dir;work" -> dir and work (split at the first ';'); without ';' the whole text and "".
void SplitWinSockDir(const std::string& answer, std::string& dir, std::string& workDir);
// The second "Dorvane_REQ_LogOn" answer: on when its first character, after trimming spaces and in
// upper case, is 'Y'.
bool SocketLoggingAnswer(const std::string& answer);
// The spool directory, a backslash when needed, and "~dvprecv.dat".
std::string HandOverFileName(const std::string& spoolDir);
// An empty send host takes the mail host; else an empty mail host takes the send host.
void CombineMailHosts(std::string& mailHost, std::string& sendHost);
