// The names of the contract between the server and its mail client, spelled once for both programs:
// the DDE service, sink and topic, the clipboard format of the message records, the items the server
// pokes and requests, the commands the client executes, and the window class and registered message
// by which the client finds the server and hears that it is ready. The client's side of a name is the
// same text (DDE string handles compare them without regard to case).
//
// Texts only: nothing here owns, allocates or pumps messages.
#pragma once

// The conversations: the client connects to the service on the topic; the server connects back to the
// client's sink on the same topic.
inline constexpr const char* kServiceName = "Dorvane_MailRecvServer";
inline constexpr const char* kSinkName = "Dorvane_RecvSink";
inline constexpr const char* kTopicName = "Dorvane_SMTP";

// The clipboard format of a message record poked as "Dorvane_RecvMessage", and the file in the spool
// directory that carries a record too large to poke.
inline constexpr const char* kMessageDataFormatName = "cfDVMessData";
inline constexpr const char* kHandOverFileName = "~dvprecv.dat";

// Items the server pokes to the client.
inline constexpr const char* kProgressItem = "Dorvane_Progress";
inline constexpr const char* kWarnItem = "Dorvane_Warn";
inline constexpr const char* kErrorItem = "Dorvane_Error";
inline constexpr const char* kFinishedItem = "Dorvane_Finished";
inline constexpr const char* kRecvMessageItem = "Dorvane_RecvMessage";
inline constexpr const char* kQueueMessageItem = "Dorvane_QueueMessage";

// The configuration requests the server sends the client at the start of a service.
inline constexpr const char* kReqLogOnItem = "Dorvane_REQ_LogOn";
inline constexpr const char* kReqWinSockDirItem = "Dorvane_REQ_WinSock_Dir";
inline constexpr const char* kReqGetMailServerItem = "Dorvane_REQ_Get_MailServer";
inline constexpr const char* kReqSendMailServerItem = "Dorvane_REQ_Send_MailServer";
inline constexpr const char* kReqTimeZoneItem = "Dorvane_REQ_TimeZone";
inline constexpr const char* kReqUserNameItem = "Dorvane_REQ_UserName";
inline constexpr const char* kReqPasswordItem = "Dorvane_REQ_Password";
inline constexpr const char* kReqDelMessagesItem = "Dorvane_REQ_DelMessages";
inline constexpr const char* kReqDownloadDirItem = "Dorvane_REQ_Download_Dir";
inline constexpr const char* kReqMessageCheckSizeItem = "Dorvane_REQ_Message_Check_Size";
inline constexpr const char* kReqSpoolDriveItem = "Dorvane_REQ_Spool_Drive";

// Commands: executed by the client on the service's conversation ("Dorvane_Alive" also by the server
// on the connection back, to see that the client lives).
inline constexpr const char* kAliveCommand = "Dorvane_Alive";
inline constexpr const char* kServiceStartCommand = "Dorvane_ServiceStart";
inline constexpr const char* kServiceCancelCommand = "Dorvane_ServiceCancel";
inline constexpr const char* kServiceShutDownCommand = "Dorvane_ServiceShutDown";
inline constexpr const char* kSetHeaderScanCommand = "Dorvane_SetHeaderScan";
inline constexpr const char* kSetMessageRetrCommand = "Dorvane_SetMessageRETR";

// Outside DDE: the class of the server's main window (FindWindow) and the message it broadcasts when
// it is ready (RegisterWindowMessage).
inline constexpr const char* kServerClassName = "Dorvane_SMTP_RV_Server";
inline constexpr const char* kReadyMessageName = "WmDorvaneServerReady";
