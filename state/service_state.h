// The state of a service and of the link to the mail client that every layer of the server reads: the
// two conversations with the client, the string handles of its items, the clipboard format of the
// message records, and the configuration a service start fills from the client's answers. The client
// link (ddelink/client_link.h) sets all of it; the SMTP session, the hand-over, the socket channel
// and the status lines read it.
//
// IncomingConversation is opened by the client to "Dorvane_MailRecvServer" (it sends its commands
// there); OutgoingConversation is opened by the server back to "Dorvane_RecvSink" (everything the
// server asks or tells goes there). Both live as long as the process; the handles are owned by the
// client link (made by StartDde, freed by EndDde).
//
// EndService is the one call from the lower layers back up to the client link: it runs the routine
// the client link installs at start-up (SetServiceEnd), and does nothing before one is installed.
// Pumping: EndService pumps as the installed end does (it disconnects both conversations and cleans
// up the sockets); nothing else here pumps.
#pragma once

#include <string>

#include "dde/ddeml.h"

inline constexpr DWORD kClientTimeout = 30000;  // ms, every synchronous transaction with the client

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

// The routine that ends a service: it disconnects both conversations, sets QuitRequested, closes the
// server unless IgnoreQuit, and cleans up the sockets; safe to call more than once.
using TServiceEnd = void (*)();
void SetServiceEnd(TServiceEnd end);
// Ends the service through the installed routine.
void EndService();
