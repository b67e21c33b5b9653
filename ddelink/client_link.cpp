#include "ddelink/client_link.h"

#include <cctype>

#include "dde/dde_names.h"
#include "message/strip_spaces.h"
#include "mime/mime_object.h"
#include "net/winsock_dll.h"
#include "smtp/smtp_session.h"
#include "state/quit_signal.h"
#include "state/status.h"
#include "state/task_state.h"

// True from a successful InitDde in StartDde until EndDde has run; EndDde clears it even when
// UninitDde reports failure.
bool DdeStarted = false;

namespace {

// The end of a service, installed as the routine of EndService.
void EndLinkedService() {
    OutgoingConversation.Disconnect();
    QuitRequested = true;
    // The incoming side may be gone already: OnDisconnect sets its conversation to 0 before coming
    // here, and a dead handle must not be disconnected again.
    if (IncomingConversation.Conversation() != 0) IncomingConversation.Disconnect();
    // Posted, not sent, so this routine goes on to the socket cleanup without waiting for the
    // close handling. With IgnoreQuit set no close is asked for and the server stays for another
    // service.
    if (!IgnoreQuit) PostMessage(MainWindow, WM_CLOSE, 0, 0);
    CleanupSockets();
}

// The item handles StartDde makes, with their names (the service, sink and topic come from the caller).
struct ItemName {
    THSZ* handle;
    const char* name;
};

const ItemName kItemNames[] = {
    {&HszProgress, kProgressItem},
    {&HszWarn, kWarnItem},
    {&HszError, kErrorItem},
    {&HszFinished, kFinishedItem},
    {&HszRecvMessage, kRecvMessageItem},
    {&HszQueueMessage, kQueueMessageItem},
    {&HszReqLogOn, kReqLogOnItem},
    {&HszReqWinSockDir, kReqWinSockDirItem},
    {&HszReqGetMailServer, kReqGetMailServerItem},
    {&HszReqSendMailServer, kReqSendMailServerItem},
    {&HszReqTimeZone, kReqTimeZoneItem},
    {&HszReqUserName, kReqUserNameItem},
    {&HszReqPassword, kReqPasswordItem},
    {&HszReqDelMessages, kReqDelMessagesItem},
    {&HszReqDownloadDir, kReqDownloadDirItem},
    {&HszReqMessageCheckSize, kReqMessageCheckSizeItem},
    {&HszReqSpoolDrive, kReqSpoolDriveItem},
};

// The texts of these three are parameters of StartDde and cannot stand in kItemNames, so EndDde
// frees them from this list.
THSZ* const kOwnNames[] = {&HszService, &HszSink, &HszTopic};

// Items on which the client may start an advise loop; the server accepts it and never sends data.
THSZ* const kAdviseItems[] = {
    &HszQueueMessage,      &HszProgress,    &HszWarn,          &HszError,
    &HszFinished,          &HszReqLogOn,    &HszReqWinSockDir, &HszReqGetMailServer,
    &HszReqSendMailServer, &HszReqTimeZone,
};

// ---- commands --------------------------------------------------------------------------------------

void CommandAlive() {
    Report("Recieved Test Alive from client", false);
}

// A start is refused while a session runs and also from the moment an earlier start was accepted until
// its RunService has ended, so that services never nest.
void CommandServiceStart() {
    if (ServiceRunning || ServiceStartPending) {
        ReportError("DDE::Service requested - already in progress", false);
        return;
    }
    // The flag takes the result of the post: if the message cannot be queued it stays false, and
    // the next start command is not refused for a service that will never run.
    ServiceStartPending = PostMessage(MainWindow, WM_START_SERVICE, 0, 0) != FALSE;
}

void CommandServiceCancel() {
    if (ServiceRunning)
        PostMessage(MainWindow, WM_END_SERVICE, 0, 0);
    else
        ReportWarning("DDE::Service Cancel requested - not started anyway", false);
}

// Differs from cancel when no service runs: cancel just warns, whereas a shutdown then ends the
// link at once, inside the callback.
void CommandServiceShutDown() {
    if (ServiceRunning)
        PostMessage(MainWindow, WM_END_SERVICE, 0, 0);
    else
        EndLinkedService();
}

// Asks for the end without testing ServiceRunning. RunCommand still acknowledges the command,
// since DDE_FACK tells the client that the name was known, not that the wish was met.
void CommandSetHeaderScan() {
    ReportError("SMTP Cannot scan for mail headers", true);
    PostMessage(MainWindow, WM_END_SERVICE, 0, 0);
}

void CommandSetMessageRetr() {
    Report("Set to Message Retrieval", false);
}

struct Command {
    const char* name;
    void (*handle)();
};

const Command kInnerCommands[] = {
    {kAliveCommand, CommandAlive},
    {kServiceStartCommand, CommandServiceStart},
    {kServiceCancelCommand, CommandServiceCancel},
    {kServiceShutDownCommand, CommandServiceShutDown},
};

const Command kOuterCommands[] = {
    {kSetHeaderScanCommand, CommandSetHeaderScan},
    {kSetMessageRetrCommand, CommandSetMessageRetr},
};

// Compares the text exactly, case included, and runs the first match. N is deduced from the array,
// so tables of different length share this code. Dorvane_SetMessageRETR, for example, misses the
// four inner entries, which gives 0, and is then found as the second outer entry.
template <std::size_t N>
HDDEDATA RunCommand(const Command (&table)[N], HDDEDATA data) {
    std::string text = THDDEDATA(data).Text();
    for (const Command& command : table) {
        if (text != command.name) continue;
        command.handle();
        return DDE_FACK;
    }
    // 0 equals DDE_FNOTPROCESSED, the DDEML answer for a command that was not taken.
    return 0;
}

// ---- the two layers of the callback -----------------------------------------------------------------

bool IsAdviseItem(HSZ item) {
    for (THSZ* advise : kAdviseItems)
        if (advise->Handle() != 0 && advise->Equals(item)) return true;
    return false;
}

// DDEML passes the topic before the service here. A nonzero sameInstance means that the client is
// this same DDEML instance; refusing it keeps the server from talking to itself.
HDDEDATA OnConnect(HSZ topic, HSZ service, DWORD sameInstance) {
    bool accept = HszTopic.Equals(topic) && HszService.Equals(service) && sameInstance == 0;
    return accept ? TRUE : FALSE;
}

HDDEDATA OnConnectConfirm(HCONV conv) {
    IncomingConversation.SetConversation(conv);
    Report("DDE connection confirmed.", false);
    // Posted so that ConnectBack makes its connection outside the callback. An existing outgoing
    // conversation is kept, and no second one is asked for.
    if (OutgoingConversation.Conversation() == 0) PostMessage(MainWindow, WM_CONNECT_BACK, 0, 0);
    return 1;
}

// The handle of the conversation that ended is forgotten (it is dead and DDEML may reuse the number);
// EndService then disconnects the other one.
HDDEDATA OnDisconnect(HCONV conv) {
    // Without the test for 0, a zero conv would equal an unconnected OutgoingConversation; such a
    // call goes to the incoming side instead.
    if (conv != 0 && conv == OutgoingConversation.Conversation())
        OutgoingConversation.SetConversation(0);
    else
        IncomingConversation.SetConversation(0);
    Report("The client has disconnected.", false);
    EndLinkedService();
    return 0;
}

// A result of 0 means refusal for a connect or an advise start and not processed for an execute.
// ServerDdeCallback tries its second table on 0 for an execute alone.
HDDEDATA InnerCallback(UINT type, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data2) {
    TQuitSignal guard;
    switch (type) {
        case XTYP_CONNECT:
            return OnConnect(hsz1, hsz2, data2);
        case XTYP_CONNECT_CONFIRM:
            return OnConnectConfirm(conv);
        case XTYP_DISCONNECT:
            return OnDisconnect(conv);
        case XTYP_ADVSTART:
            return IsAdviseItem(hsz2) ? TRUE : FALSE;
        case XTYP_EXECUTE:
            return RunCommand(kInnerCommands, data);
        case XTYP_ERROR:
            ReportWarning("General DDE Error", true);
            return 0;
        default:
            return 0;
    }
}

// ---- the configuration requests ---------------------------------------------------------------------

void Ignore(const std::string&) {}

void TakeWinSockDir(const std::string& answer) {
    SplitWinSockDir(answer, WinSockDir, WinSockWorkDir);
}

void TakeMailServer(const std::string& answer) {
    MailHost = answer;
}

// Needs MailHost to be answered already, which the request order ensures: with mx stored and an
// empty answer here, both hosts become mx. Asked the other way round, the fallback would use a
// host left from an earlier service.
void TakeSendServer(const std::string& answer) {
    SendHost = answer;
    CombineMailHosts(MailHost, SendHost);
}

void ClearSocketLogging() {
    SocketLogging = false;
}

// Can switch logging on but not off; ClearSocketLogging does that before the request, so an empty
// answer leaves logging off.
void TakeSocketLogging(const std::string& answer) {
    if (!SocketLoggingAnswer(answer)) return;
    SocketLogging = true;
    Report("Logging sockets", true);
}

void TakeDownloadDir(const std::string& answer) {
    TMimeObject::SetDownloadDir(answer);
}

void TakeSpoolDir(const std::string& answer) {
    SpoolDir = answer;
    HandOverFile = HandOverFileName(SpoolDir);
}

// One configuration step. RequestConfiguration tests before for null but calls take without a
// test, so an answer that is not used still needs Ignore.
struct ConfigurationRequest {
    THSZ* item;
    void (*before)();  // may be null
    void (*take)(const std::string& answer);
};

// In the order the client expects them.
const ConfigurationRequest kConfigurationRequests[] = {
    {&HszReqLogOn, nullptr, Ignore},
    {&HszReqWinSockDir, nullptr, TakeWinSockDir},
    {&HszReqGetMailServer, nullptr, TakeMailServer},
    {&HszReqSendMailServer, nullptr, TakeSendServer},
    {&HszReqTimeZone, nullptr, Ignore},
    {&HszReqUserName, nullptr, Ignore},
    {&HszReqPassword, nullptr, Ignore},
    {&HszReqDelMessages, nullptr, Ignore},
    {&HszReqLogOn, ClearSocketLogging, TakeSocketLogging},
    {&HszReqDownloadDir, nullptr, TakeDownloadDir},
    {&HszReqMessageCheckSize, nullptr, Ignore},
    {&HszReqSpoolDrive, nullptr, TakeSpoolDir},
};

// Asks one item after another, each with a timeout of kClientTimeout. Dorvane_REQ_LogOn occurs
// twice: the first answer is dropped and the second decides socket logging, so the two entries
// must not be merged.
void RequestConfiguration() {
    for (const ConfigurationRequest& request : kConfigurationRequests) {
        if (request.before) request.before();
        std::string answer =
            OutgoingConversation.RequestText(request.item->Handle(), CF_TEXT, kClientTimeout, nullptr);
        request.take(answer);
    }
}

// A close is under way while a WM_CLOSE waits for the main window (the close handling posts itself
// again until the window can go) or the window is already gone.
bool CloseUnderWay() {
    MSG msg;
    // The null test has to come first, because PeekMessage with a null window looks at the
    // messages of the whole thread. PM_NOREMOVE leaves the WM_CLOSE queued for its real handling.
    return MainWindow == 0 || !IsWindow(MainWindow) ||
           PeekMessage(&msg, MainWindow, WM_CLOSE, WM_CLOSE, PM_NOREMOVE) != FALSE;
}

// Clears the pending start when RunService ends, however it ends.
struct ServiceStartScope {
    // A destructor covers the early return in RunService as well as its normal end; a flag left
    // set would make CommandServiceStart refuse later starts.
    ~ServiceStartScope() { ServiceStartPending = false; }
};

}  // namespace

// ---- module operations ------------------------------------------------------------------------------

bool StartDde(PFNCALLBACK callback, const std::string& serviceName, const std::string& sinkName,
              const std::string& topicName) {
    SetServiceEnd(EndLinkedService);
    MessageDataFormat = RegisterClipboardFormat(kMessageDataFormatName);
    DdeStarted = InitDde(callback, 0) == DMLERR_NO_ERROR;
    if (!DdeStarted) return false;
    HszService.Assign(serviceName);
    HszSink.Assign(sinkName);
    HszTopic.Assign(topicName);
    for (const ItemName& item : kItemNames) item.handle->Assign(item.name);
    // Registered last: from here on a client can connect, and OnConnect needs the service and
    // topic handles in place.
    NameService(HszService.Handle(), DNS_REGISTER);
    return true;
}

bool EndDde() {
    for (THSZ* name : kOwnNames) name->Free();
    for (const ItemName& item : kItemNames) item.handle->Free();
    NameService(HszService.Handle(), DNS_UNREGISTER);
    LogFile << "* Ending DDE"
            << "\r\n";
    // Flushed before UninitDde, so the line is written out even if that call does not come back.
    LogFile.flush();
    bool ok = UninitDde();
    LogFile << (ok ? "  - Ended Ok" : "  - End failed") << "\r\n";
    LogFile.flush();
    DdeStarted = false;
    return ok;
}

HDDEDATA ServerDdeCallback(UINT type, UINT /*format*/, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                           DWORD /*data1*/, DWORD data2) {
    // The completion of a progress notice comes for every line of a message and asks for nothing.
    if (type == XTYP_XACT_COMPLETE) return 0;
    TQuitSignal guard;
    HDDEDATA result = InnerCallback(type, conv, hsz1, hsz2, data, data2);
    if (result != 0) return result;
    if (type == XTYP_EXECUTE) return RunCommand(kOuterCommands, data);
    return 0;
}

void ConnectBack() {
    if (OutgoingConversation.Connect(HszSink, HszTopic)) return;
    ReportError("Connect back to client failed!", false);
    EndLinkedService();
}

bool ClearQuitForNewService() {
    if (QuitRequested && !CloseUnderWay()) QuitRequested = false;
    return !QuitRequested;
}

void RunService() {
    TQuitSignal guard;
    ServiceStartScope pending;
    ClearQuitForNewService();
    Report(kServerCaption, true);
    if (OutgoingConversation.ExecuteText(kAliveCommand, kClientTimeout, nullptr) == 0) {
        ReportError("Mail Client not responding", true);
        EndLinkedService();
        return;
    }
    Report("Connected back to client OK", false);
    RequestConfiguration();
    if (InitSockets()) RunSmtpSession();
    EndLinkedService();
}

// ---- answer rules -------------------------------------------------------------------------------

void SplitWinSockDir(const std::string& answer, std::string& dir, std::string& workDir) {
    std::string::size_type semicolon = answer.find(';');
    if (semicolon == std::string::npos) {
        dir = answer;
        workDir.clear();
        return;
    }
    dir = answer.substr(0, semicolon);
    workDir = answer.substr(semicolon + 1);
}

bool SocketLoggingAnswer(const std::string& answer) {
    std::string trimmed = StripSpaces(answer);
    // The empty test guards trimmed[0], and the cast is needed because toupper is undefined for
    // negative char values.
    return !trimmed.empty() && std::toupper(static_cast<unsigned char>(trimmed[0])) == 'Y';
}

std::string HandOverFileName(const std::string& spoolDir) {
    std::string name = spoolDir;
    // The empty test guards back() and keeps an empty directory from becoming a path at the root
    // of the drive.
    if (!name.empty() && name.back() != '\\') name += '\\';
    return name + kHandOverFileName;
}

void CombineMailHosts(std::string& mailHost, std::string& sendHost) {
    if (sendHost.empty())
        sendHost = mailHost;
    else if (mailHost.empty())
        mailHost = sendHost;
}
