// The conversation with the mail client: the DDE names the server registers, the clipboard format of
// the message records, the DDE callback, the connect back to the client's sink, the start of a service
// (liveness check, the twelve configuration requests, network start, one SMTP session) and its end.
//
// Two conversations exist while a client is attached: IncomingConversation, opened by the client to
// "Dorvane_MailRecvServer" (it sends its commands there), and OutgoingConversation, opened by the
// server back to "Dorvane_RecvSink" (everything the server asks or tells goes there). Both use the
// topic "Dorvane_SMTP" and live as long as the process.
//
// Pumping: ServerDdeCallback runs inside message dispatch; RunService and the connect back wait in
// synchronous DDE transactions and status lines, so the callback and the window procedure re-enter
// during them. The callback never runs a service itself: it posts WM_START_SERVICE / WM_END_SERVICE.
// The item and name handles below are owned by this module (created by StartDde, freed by EndDde).
#pragma once

#include <string>

#include "ddelink/ddeml.h"

// Names and items of the contract.
inline constexpr const char* kServiceName = "Dorvane_MailRecvServer";
inline constexpr const char* kSinkName = "Dorvane_RecvSink";
inline constexpr const char* kTopicName = "Dorvane_SMTP";
inline constexpr const char* kMessageDataFormatName = "cfDVMessData";
inline constexpr const char* kHandOverFileName = "~dvprecv.dat";
inline constexpr DWORD kClientTimeout = 30000;  // ms, every synchronous transaction with the client

extern bool DdeStarted;
extern bool ServiceRunning;  // an SMTP session is in progress (set and cleared by RunSmtpSession)
// A service start has been accepted and its RunService has not ended yet (from the moment
// WM_START_SERVICE is posted); a further start request is refused meanwhile, so services never nest.
extern bool ServiceStartPending;
extern UINT MessageDataFormat;
extern std::string MailHost;
extern std::string SendHost;
extern bool SocketLogging;
extern std::string SpoolDir;
extern std::string HandOverFile;

extern TDDEML IncomingConversation;
extern TDDEML OutgoingConversation;

// String handles made by StartDde.
extern THSZ HszService;              // "Dorvane_MailRecvServer"
extern THSZ HszSink;                 // "Dorvane_RecvSink"
extern THSZ HszTopic;                // "Dorvane_SMTP"
extern THSZ HszProgress;             // "Dorvane_Progress"
extern THSZ HszWarn;                 // "Dorvane_Warn"
extern THSZ HszError;                // "Dorvane_Error"
extern THSZ HszFinished;             // "Dorvane_Finished"
extern THSZ HszRecvMessage;          // "Dorvane_RecvMessage"
extern THSZ HszQueueMessage;         // "Dorvane_QueueMessage"
extern THSZ HszReqLogOn;             // "Dorvane_REQ_LogOn"
extern THSZ HszReqWinSockDir;        // "Dorvane_REQ_WinSock_Dir"
extern THSZ HszReqGetMailServer;     // "Dorvane_REQ_Get_MailServer"
extern THSZ HszReqSendMailServer;    // "Dorvane_REQ_Send_MailServer"
extern THSZ HszReqTimeZone;          // "Dorvane_REQ_TimeZone"
extern THSZ HszReqUserName;          // "Dorvane_REQ_UserName"
extern THSZ HszReqPassword;          // "Dorvane_REQ_Password"
extern THSZ HszReqDelMessages;       // "Dorvane_REQ_DelMessages"
extern THSZ HszReqDownloadDir;       // "Dorvane_REQ_Download_Dir"
extern THSZ HszReqMessageCheckSize;  // "Dorvane_REQ_Message_Check_Size"
extern THSZ HszReqSpoolDrive;        // "Dorvane_REQ_Spool_Drive"

// Registers the clipboard format, initialises DDEML with the callback, makes the string handles and
// registers the service. False when DDEML could not be initialised.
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
// Disconnects both conversations, sets QuitRequested, closes the server unless IgnoreQuit, and cleans
// up the sockets. Safe to call more than once.
void EndService();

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
