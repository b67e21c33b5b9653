#include "client/recv_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "client/maildir.h"
#include "client/record_store.h"
#include "client/server_start.h"
#include "platform/files.h"
#include "platform/task_sources.h"

namespace {

constexpr const char* kClientClassName = "Dorvane_RecvClient";
constexpr const char* kServerClassName = "Dorvane_SMTP_RV_Server";
constexpr const char* kReadyMessageName = "WmDorvaneServerReady";
constexpr const char* kServiceName = "Dorvane_MailRecvServer";
constexpr const char* kSinkName = "Dorvane_RecvSink";
constexpr const char* kTopicName = "Dorvane_SMTP";
constexpr DWORD kTransactionTimeout = 30000;
constexpr DWORD kMaxWaitStep = 250;       // ms between checks of the client's own deadlines
constexpr DWORD kMaxNoticeBytes = 65536;  // longer notices are cut when printed
constexpr DWORD kForever = 0xFFFFFFFF;

const char* const kNoticeItems[] = {"Dorvane_Progress", "Dorvane_Warn", "Dorvane_Error", "Dorvane_Finished"};

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Lines are written out whenever the client is about to wait or sleep (FlushOutput), not one by one:
// a busy session sends a progress notice for every line of message data.
void PrintLine(const std::string& line) {
    std::cout << line << '\n';
}

void FlushOutput() {
    std::cout.flush();
}

void Complain(const std::string& text) {
    FlushOutput();
    std::cerr << "dvrecv: " << text << std::endl;
}

std::string ModuleDirectory() {
    char path[1024] = {};
    int length = GetModuleFileName(0, path, sizeof path);
    std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string::size_type slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char separator = dir.find('\\') != std::string::npos ? '\\' : '/';
    return dir + separator + name;
}

}  // namespace

TRecvClient* TRecvClient::active_ = nullptr;

TRecvClient::TRecvClient(const TClientOptions& options) : options_(options) {
    std::string here = ModuleDirectory();
    if (options_.serverPath.empty()) options_.serverPath = JoinPath(here, "smtprv.exe");
    if (options_.winsockDir.empty()) options_.winsockDir = here;
    active_ = this;
}

TRecvClient::~TRecvClient() {
    Cleanup();
    if (active_ == this) active_ = nullptr;
}

int TRecvClient::Run(HINSTANCE instance) {
    if (!ReadPassword() || !Prepare(instance) || !ReachServer()) {
        Cleanup();
        return 1;
    }
    StartAdviseLoops();
    for (const std::string& command : options_.commands)
        if (!ended_) SendCommand(command);
    if (options_.startService && !ended_) SendCommand("Dorvane_ServiceStart");
    RunUntilDisconnected();
    Cleanup();
    return finished_ ? 0 : 1;
}

// The poke is acknowledged only once the message is safely in the Maildir's new/.
bool TRecvClient::ReceiveMessage(const unsigned char* data, DWORD size) {
    TMaildir maildir(options_.maildir);
    std::string file;
    std::string error;
    std::size_t bytes = 0;
    if (!StoreRecord(data, size, maildir, file, bytes, error)) {
        Complain("message not stored: " + error);
        return false;
    }
    ++messages_;
    PrintLine("RecvMessage: " + std::to_string(bytes) + " bytes -> " + file);
    return true;
}

// ---- setting up ---------------------------------------------------------------------------------

bool TRecvClient::ReadPassword() {
    if (options_.passwordFile.empty()) return true;
    if (options_.passwordFile == "-") {
        std::getline(std::cin, password_);
    } else {
        std::unique_ptr<std::istream> in = platform::OpenInputFile(options_.passwordFile);
        if (!in) {
            Complain("cannot read the password file " + options_.passwordFile + ": " +
                     platform::LastFileErrorText());
            return false;
        }
        std::getline(*in, password_);
    }
    if (!password_.empty() && password_.back() == '\r') password_.pop_back();
    return true;
}

bool TRecvClient::Prepare(HINSTANCE instance) {
    if (DdeInitialize(&dde_, Callback, 0, 0) != DMLERR_NO_ERROR) {
        Complain("DDE could not be initialised");
        return false;
    }
    hszSink_ = DdeCreateStringHandle(dde_, kSinkName, CP_WINANSI);
    hszServer_ = DdeCreateStringHandle(dde_, kServiceName, CP_WINANSI);
    hszTopic_ = DdeCreateStringHandle(dde_, kTopicName, CP_WINANSI);
    if (!hszSink_ || !hszServer_ || !hszTopic_ || !DdeNameService(dde_, hszSink_, 0, DNS_REGISTER)) {
        Complain("the service " + std::string(kSinkName) + " could not be registered");
        return false;
    }
    WNDCLASS wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClientClassName;
    RegisterClass(&wc);
    window_ = CreateWindow(kClientClassName, "dvrecv", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
    readyMessage_ = RegisterWindowMessage(kReadyMessageName);
    if (window_ == 0) {
        Complain("the client window could not be created");
        return false;
    }
    return true;
}

bool TRecvClient::ReachServer() {
    DWORD timeout = static_cast<DWORD>(options_.startTimeout) * 1000;
    if (FindWindow(kServerClassName, nullptr) == 0) {
        std::string error;
        if (!StartServerProgram(options_.serverPath, options_.serverOptions, options_.workDir,
                                options_.serverLog, error)) {
            Complain(error);
            return false;
        }
        if (!WaitFor(serverReady_, timeout)) {
            Complain("the server did not announce itself");
            return false;
        }
    }
    clientConv_ = DdeConnect(dde_, hszServer_, hszTopic_, nullptr);
    if (clientConv_ == 0) {
        Complain("no conversation with " + std::string(kServiceName) + " (DDE error " +
                 std::to_string(DdeGetLastError(dde_)) + ")");
        return false;
    }
    everConnected_ = true;
    if (!WaitFor(connectedBack_, timeout)) {
        Complain("the server did not connect back");
        return false;
    }
    SendCommand("Dorvane_Alive");
    return !ended_;
}

void TRecvClient::StartAdviseLoops() {
    for (const std::string& item : options_.adviseItems) {
        HSZ hsz = DdeCreateStringHandle(dde_, item.c_str(), CP_WINANSI);
        FlushOutput();
        HDDEDATA ok = DdeClientTransaction(nullptr, 0, clientConv_, hsz, CF_TEXT, XTYP_ADVSTART,
                                           kTransactionTimeout, nullptr);
        PrintLine("Advise: " + ShortItemName(item) + (ok ? " accepted" : " refused"));
        DdeFreeStringHandle(dde_, hsz);
    }
}

void TRecvClient::SendCommand(const std::string& command) {
    if (clientConv_ == 0) return;
    FlushOutput();
    HDDEDATA ok = DdeClientTransaction(command.c_str(), static_cast<DWORD>(command.size() + 1), clientConv_,
                                       0, 0, XTYP_EXECUTE, kTransactionTimeout, nullptr);
    // A server that ends the conversation while it carries out the command (a shut-down without a
    // session) has taken it; only a refusal from a server that is still there is worth a word.
    if (!ok && !ended_)
        Complain(command + " was not accepted (DDE error " + std::to_string(DdeGetLastError(dde_)) + ")");
}

// From inside the callback only an asynchronous transaction may be started.
void TRecvClient::SendCommandAsync(const std::string& command) {
    if (clientConv_ == 0) return;
    DWORD id = 0;
    HDDEDATA ok = DdeClientTransaction(command.c_str(), static_cast<DWORD>(command.size() + 1), clientConv_,
                                       0, 0, XTYP_EXECUTE, TIMEOUT_ASYNC, &id);
    if (!ok)
        Complain(command + " could not be sent (DDE error " + std::to_string(DdeGetLastError(dde_)) + ")");
}

// ---- the message loop -------------------------------------------------------------------------------

void TRecvClient::DrainMessages() {
    MSG msg;
    while (!quit_ && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit_ = true;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}

bool TRecvClient::WaitFor(const bool& flag, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        DrainMessages();
        if (flag || ended_ || quit_) return flag;
        DWORD elapsed = GetTickCount() - start;
        if (timeoutMs != kForever && elapsed >= timeoutMs) return false;
        DWORD step = timeoutMs == kForever ? kMaxWaitStep : std::min(kMaxWaitStep, timeoutMs - elapsed);
        FlushOutput();
        platform::ServiceTaskSources(static_cast<int>(step));
    }
}

// Runs until the server ends the conversation, sending the cancel and shut-down commands when due and
// leaving the server's conversation to the sink when asked to (a null command).
void TRecvClient::RunUntilDisconnected() {
    struct Due {
        int seconds;
        const char* command;
        bool done;
    } due[] = {{options_.cancelAfter, "Dorvane_ServiceCancel", false},
               {options_.shutdownAfter, "Dorvane_ServiceShutDown", false},
               {options_.dropSinkAfter, nullptr, false}};
    DWORD start = GetTickCount();
    while (!ended_ && !quit_) {
        DrainMessages();
        DWORD elapsed = GetTickCount() - start;
        for (Due& d : due) {
            if (d.done || d.seconds < 0 || elapsed < static_cast<DWORD>(d.seconds) * 1000) continue;
            d.done = true;
            if (d.command) {
                SendCommand(d.command);
            } else if (sinkConv_) {
                DdeDisconnect(sinkConv_);
                sinkConv_ = 0;
            }
        }
        if (ended_ || quit_) break;
        FlushOutput();
        platform::ServiceTaskSources(static_cast<int>(kMaxWaitStep));
    }
    FlushOutput();
}

void TRecvClient::Cleanup() {
    if (dde_ == 0) return;
    if (clientConv_) DdeDisconnect(clientConv_);
    clientConv_ = 0;
    DdeUninitialize(dde_);
    dde_ = 0;
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
    window_ = 0;
}

// ---- window and DDE callbacks ------------------------------------------------------------------

LRESULT TRecvClient::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    TRecvClient* self = active_;
    if (self && message == self->readyMessage_ && self->readyMessage_ != 0) {
        self->serverReady_ = true;
        return 0;
    }
    if (message == WM_CLOSE && self) {
        // Asked to stop (a signal, another program): leave the conversation, which ends the service.
        Complain("stopping");
        self->quit_ = true;
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

HDDEDATA TRecvClient::Callback(UINT type, UINT /*format*/, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                               DWORD /*data1*/, DWORD /*data2*/) {
    TRecvClient* self = active_;
    if (!self) return 0;
    switch (type) {
        case XTYP_CONNECT:
            return self->OnConnect(hsz1, hsz2);
        case XTYP_CONNECT_CONFIRM:
            self->sinkConv_ = conv;
            self->connectedBack_ = true;
            return 0;
        case XTYP_REQUEST:
            return self->OnRequest(hsz2);
        case XTYP_POKE:
            return self->OnPoke(hsz2, data);
        case XTYP_EXECUTE:
            return self->OnExecute(data);
        case XTYP_DISCONNECT:
            self->OnDisconnect(conv);
            return 0;
        default:
            return 0;
    }
}

HDDEDATA TRecvClient::OnConnect(HSZ topic, HSZ service) {
    bool ours = DdeCmpStringHandles(topic, hszTopic_) == 0 && DdeCmpStringHandles(service, hszSink_) == 0;
    return ours ? TRUE : FALSE;
}

HDDEDATA TRecvClient::OnExecute(HDDEDATA data) {
    std::string command = DataText(data);
    if (command != "Dorvane_Alive") return DDE_FNOTPROCESSED;
    if (options_.printRequests) PrintLine("Execute: Alive");
    FirstRequestHooks(command);
    return DDE_FACK;
}

HDDEDATA TRecvClient::OnRequest(HSZ item) {
    std::string name = ItemText(item);
    if (options_.printRequests) PrintLine("Request: " + ShortItemName(name));
    FirstRequestHooks(name);
    std::string answer = AnswerFor(name);
    return DdeCreateDataHandle(dde_, answer.c_str(), static_cast<DWORD>(answer.size() + 1), 0, item, CF_TEXT,
                               0);
}

// The test hooks that act on the first request of an item: a delayed answer, a command sent meanwhile.
void TRecvClient::FirstRequestHooks(const std::string& item) {
    if (!seenItems_.insert(item).second) return;
    for (const auto& [name, command] : options_.executeWhen)
        if (SameName(name, item)) SendCommandAsync(command);
    for (const auto& [name, seconds] : options_.delays)
        if (SameName(name, item)) {
            FlushOutput();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
}

std::string TRecvClient::AnswerFor(const std::string& item) {
    for (const auto& [name, text] : options_.answers)
        if (SameName(name, item)) return text;
    if (SameName(item, "Dorvane_REQ_LogOn"))
        return ++logOnRequests_ == 1 ? options_.logOn : options_.socketLogging;

    struct Default {
        const char* item;
        std::string value;
    };
    const Default defaults[] = {
        {"Dorvane_REQ_WinSock_Dir", options_.winsockDir},
        {"Dorvane_REQ_Get_MailServer", options_.mailHost},
        {"Dorvane_REQ_Send_MailServer", options_.sendHost},
        {"Dorvane_REQ_TimeZone", "+0000"},
        {"Dorvane_REQ_UserName", options_.userName},
        {"Dorvane_REQ_Password", password_},
        {"Dorvane_REQ_DelMessages", "N"},
        {"Dorvane_REQ_Download_Dir", options_.downloadDir},
        {"Dorvane_REQ_Message_Check_Size", "0"},
        {"Dorvane_REQ_Spool_Drive", options_.spoolDir},
    };
    for (const Default& d : defaults)
        if (SameName(item, d.item)) return d.value;
    return std::string();
}

HDDEDATA TRecvClient::OnPoke(HSZ item, HDDEDATA data) {
    std::string name = ItemText(item);
    if (SameName(name, "Dorvane_RecvMessage")) {
        DWORD size = DdeGetData(data, nullptr, 0, 0);
        std::vector<unsigned char> bytes(size);
        if (size) DdeGetData(data, bytes.data(), size, 0);
        return ReceiveMessage(bytes.data(), size) ? DDE_FACK : DDE_FNOTPROCESSED;
    }
    for (const char* notice : kNoticeItems) {
        if (!SameName(name, notice)) continue;
        PrintLine(ShortItemName(notice) + ": " + DataText(data));
        if (SameName(name, "Dorvane_Finished")) finished_ = true;
        return DDE_FACK;
    }
    return DDE_FNOTPROCESSED;
}

void TRecvClient::OnDisconnect(HCONV conv) {
    if (conv == sinkConv_) {
        sinkConv_ = 0;
        connectedBack_ = false;
    }
    if (conv == clientConv_) {
        clientConv_ = 0;
        ended_ = true;
    }
}

std::string TRecvClient::ItemText(HSZ item) const {
    char text[256] = {};
    DdeQueryString(dde_, item, text, sizeof text, CP_WINANSI);
    return text;
}

std::string TRecvClient::DataText(HDDEDATA data) const {
    DWORD size = std::min(DdeGetData(data, nullptr, 0, 0), kMaxNoticeBytes);
    std::vector<char> bytes(size + 1, '\0');
    if (size) DdeGetData(data, bytes.data(), size, 0);
    return std::string(bytes.data());
}
