/*
 * Defines the shared state of a service and passes the end of one to a routine held in a function
 * pointer.
 */
#include "state/service_state.h"

bool ServiceRunning = false;
bool ServiceStartPending = false;
UINT MessageDataFormat = 0;
std::string MailHost;
std::string SendHost;
bool SocketLogging = false;
std::string SpoolDir;
std::string HandOverFile;

TDDEML IncomingConversation;
TDDEML OutgoingConversation;

THSZ HszService(false);
THSZ HszSink(false);
THSZ HszTopic(false);
THSZ HszProgress(false);
THSZ HszWarn(false);
THSZ HszError(false);
THSZ HszFinished(false);
THSZ HszRecvMessage(false);
THSZ HszQueueMessage(false);
THSZ HszReqLogOn(false);
THSZ HszReqWinSockDir(false);
THSZ HszReqGetMailServer(false);
THSZ HszReqSendMailServer(false);
THSZ HszReqTimeZone(false);
THSZ HszReqUserName(false);
THSZ HszReqPassword(false);
THSZ HszReqDelMessages(false);
THSZ HszReqDownloadDir(false);
THSZ HszReqMessageCheckSize(false);
THSZ HszReqSpoolDrive(false);

namespace {

// Private to this file, so it changes only through SetServiceEnd.
TServiceEnd InstalledServiceEnd = nullptr;

}  // namespace

// Replaces the routine installed before; nullptr removes it.
void SetServiceEnd(TServiceEnd end) {
    InstalledServiceEnd = end;
}

void EndService() {
    // The pointer stays installed after the call, so a second EndService runs the routine again.
    if (InstalledServiceEnd != nullptr) InstalledServiceEnd();
}
