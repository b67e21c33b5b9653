#include "client/recv_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include "client/password_file.h"
#include "client/server_program.h"
#include "client/start_checks.h"
#include "dde/dde_names.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/paced_spin.h"
#include "platform/task_sources.h"
#include "winsock/port_map.h"

namespace {

constexpr const char* kClientClassName = "Dorvane_RecvClient";
constexpr const char* kWaitingNotice = "Waiting ..";
constexpr DWORD kTransactionTimeout = 30000;
constexpr DWORD kMaxWaitStep = 250;  // ms between checks of the client's own deadlines
// After a step that serviced something, dvrecv looks again for a while before it sleeps: the
// server's next notice usually follows within it, and a sleeping task pays a wake-up (tens of
// microseconds) on every one of a message's round trips. After a notice the next one comes within
// kSpinAfterWork; after a stored message the sender's whole round trip lies between, and dvrecv
// spins up to twice as long as those answers took, at most kLongestSpin.
constexpr std::chrono::microseconds kSpinAfterWork{200};
constexpr std::chrono::microseconds kLongestSpin{1000};
// A look at the sources is a system call: the spin waits in the processor (the clock is read without
// one) and looks first after kFirstLookShare of the time the answers took so far, then again and
// again with gaps of 1/kLookGapShare of the time spun, at least kLeastLookGap: an answer is seen
// within about an eighth of its time, for a few looks per spin.
constexpr double kFirstLookShare = 0.6;
constexpr std::chrono::nanoseconds kLeastLookGap{1000};
constexpr int kLookGapShare = 8;
constexpr int kAnswerWeight = 8;       // the time of the answers is learnt as a running mean of this weight
constexpr int kEarlierAfterFirst = 4;  // an answer seen at the first look takes this share off the time
constexpr DWORD kHoldSleepMs = 1;      // how long dvrecv sleeps before it writes out lines it holds
constexpr DWORD kMaxNoticeBytes = 65536;  // longer notices are cut when printed
constexpr DWORD kForever = 0xFFFFFFFF;
constexpr int kServerCloseMs = 30000;     // how long a closing server may take to end
constexpr int kServerSelfCloseMs = 2000;  // how long a server may take to close itself after its service
constexpr int kMaxFailedStarts = 5;       // failed service starts in a row before dvrecv gives up
constexpr int kFirstRetryMs = 500;        // the pause before the first retry, doubled for each further one
constexpr DWORD kServerCheckMs = 250;     // the least time between two looks at whether the server ended
constexpr int kLostServerWaitMs =
    200;  // how long a conversation's end without a finish may take to be a loss

// A worker's descriptors, as its supervisor placed them (client_options.h).
constexpr int kWorkerListenFd = 3;
constexpr int kWorkerEventFd = 4;

constexpr const char* kMessageItem = kRecvMessageItem;
const char* const kNoticeItems[] = {kProgressItem, kWarnItem, kErrorItem, kFinishedItem};
// The names the console shows them by.
constexpr std::string_view kNoticeNames[] = {"Progress", "Warn", "Error", "Finished"};
static_assert(std::size(kNoticeItems) == TRecvClient::kNoticeCount);
static_assert(std::size(kNoticeNames) == TRecvClient::kNoticeCount);
// How the progress notice of a message's byte count begins ("Mess N (B Bytes)"); the server sends
// one for every line of a message.
constexpr std::string_view kByteCountStart = "Mess ";

// The reason of the server's status line of a message it refused itself, "Mess N Refused (reason)";
// empty for any other text.
std::string_view ServerRefusal(std::string_view text) {
    constexpr std::string_view kRefused = " Refused (";
    const std::size_t digits = text.find_first_not_of("0123456789", kByteCountStart.size());
    if (!text.starts_with(kByteCountStart) || digits == kByteCountStart.size() ||
        digits == std::string_view::npos || text.substr(digits, kRefused.size()) != kRefused ||
        !text.ends_with(')'))
        return {};
    return text.substr(digits + kRefused.size(), text.size() - digits - kRefused.size() - 1);
}

// The server's warnings of a record it could not write for the hand-over: the message is not delivered.
bool IsHandOverFailure(std::string_view text) {
    constexpr std::string_view kFailures[] = {"Error creating spool file for message <",
                                              "Error writing spool file for message <",
                                              "Error writing message <"};
    for (const std::string_view failure : kFailures)
        if (text.starts_with(failure)) return true;
    return false;
}

using platform::SameName;

std::string ModuleDirectory() {
    char path[1024] = {};
    int length = GetModuleFileName(0, path, sizeof path);
    std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string::size_type slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// Whether address is one of this machine's: a socket can be bound to it.
bool IsLocalAddress(const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return true;  // the server's say
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 || errno != EADDRNOTAVAIL;
    ::close(fd);
    return bound;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char separator = dir.find('\\') != std::string::npos ? '\\' : '/';
    return dir + separator + name;
}

// The server's command line with option I, so that it stays after each service.
std::string WithKeepOption(const std::string& commandLine) {
    for (char c : commandLine)
        if (std::toupper(static_cast<unsigned char>(c)) == 'I') return commandLine;
    return commandLine.empty() ? "-i" : commandLine + " -i";
}

}  // namespace

TRecvClient* TRecvClient::active_ = nullptr;

TRecvClient::TRecvClient(const TClientOptions& options)
    : options_(options), console_(TConsole::ModeFor(options.output, ::isatty(1) == 1)) {
    if (options_.worker > 0) {
        // One server of a supervisor's: it says where to connect, and counts and shows what this
        // worker stores; this worker's server takes its connections from the supervisor's socket.
        console_.Relay(kWorkerEventFd, ServerCount(options_) > 1 ? ServerLabel() + ": " : std::string());
        toldWhere_ = true;
        serverStart_.inherit = {kWorkerListenFd};
        serverStart_.socketActivation = true;
    }
    std::string here = ModuleDirectory();
    if (options_.serverPath.empty()) options_.serverPath = JoinPath(here, "smtprv.exe");
    if (options_.winsockDir.empty()) options_.winsockDir = here;
    if (options_.keepServing && options_.startService)
        options_.serverOptions = WithKeepOption(options_.serverOptions);
    else
        options_.keepServing = false;
    active_ = this;
}

TRecvClient::~TRecvClient() {
    Cleanup();
    if (active_ == this) active_ = nullptr;
}

int TRecvClient::Run(HINSTANCE instance) {
    if (!ReadPassword() || !CheckSetUp() || !Prepare(instance)) {
        console_.End();
        Cleanup();
        return kExitError;
    }
    const int status = options_.keepServing ? RunServing() : RunSingle();
    Cleanup();
    console_.End();
    return status;
}

int TRecvClient::ExitStatus(bool serviceOk) const {
    if (refused_ > 0) return kExitRefused;
    return serviceOk ? kExitOk : kExitError;
}

// One service, as a script or a person who wants one connection uses it.
int TRecvClient::RunSingle() {
    const TServiceEnd end = RunOneService();
    if (end == TServiceEnd::FailedToStart && !reachError_.empty()) {
        console_.Error(reachError_);
        return kExitError;
    }
    if (end == TServiceEnd::Stopped) console_.Error("cancelled: stopped by a signal or another program");
    // The server closes itself after its one service; it ends with dvrecv, so dvrecv waits for it to
    // finish its clean-up (and closes one that stays, e.g. started with option I).
    AwaitServerEnd();
    console_.Summary(stored_, refused_, storedBytes_);
    return ExitStatus(end == TServiceEnd::Served && finished_);
}

// Services one after another until a signal; a run of failed starts ends dvrecv with the reason.
int TRecvClient::RunServing() {
    int failures = 0;
    bool gaveUp = false;
    while (!stopping_) {
        const TServiceEnd end = RunOneService();
        if (end == TServiceEnd::Stopped || stopping_) break;
        if (end == TServiceEnd::Served) {
            failures = 0;
            continue;
        }
        if (end == TServiceEnd::Lost) {
            // Started again after the same growing pause as a failed start, for as long as it takes.
            console_.Error(ServerLabel() + " lost: " + lostHow_ + "; starting it again");
            if (!PauseBeforeRetry(++failures)) break;
            continue;
        }
        const std::string reason = !reachError_.empty() ? reachError_ : lastError_;
        if (++failures >= kMaxFailedStarts) {
            console_.Error("the service failed to start " + std::to_string(failures) +
                           " times in a row; giving up: " + reason);
            gaveUp = true;
            break;
        }
        console_.Error("the service failed to start (" + reason + "); trying again");
        if (!PauseBeforeRetry(failures)) break;
    }
    CloseServer();
    if (stopping_ && options_.worker == 0)
        console_.Note(startedServer_ ? "stopped by a signal: the service was ended and the server closed"
                                     : "stopped by a signal: the service was ended; the server runs on");
    console_.Summary(stored_, refused_, storedBytes_);
    return gaveUp ? kExitError : ExitStatus(true);
}

// Waits 0.5 s, 1 s, 2 s ... before the next try; false when a signal came meanwhile.
bool TRecvClient::PauseBeforeRetry(int failures) {
    const DWORD pause = static_cast<DWORD>(kFirstRetryMs) << std::min(failures - 1, 6);
    const DWORD start = GetTickCount();
    for (DWORD elapsed = 0; elapsed < pause && !stopping_; elapsed = GetTickCount() - start) {
        DrainMessages();
        console_.Flush();
        platform::ServiceTaskSources(static_cast<int>(std::min(kMaxWaitStep, pause - elapsed)));
    }
    return !stopping_;
}

// Gives a server that closes itself up to kServerSelfCloseMs to end, then closes it as below.
void TRecvClient::AwaitServerEnd() {
    if (!startedServer_ || !server_.Running()) return;
    const DWORD start = GetTickCount();
    std::string how;
    while (!server_.Exited(how) && !quit_ &&
           GetTickCount() - start < static_cast<DWORD>(kServerSelfCloseMs)) {
        DrainMessages();
        console_.Flush();
        platform::ServiceTaskSources(5);  // nothing wakes dvrecv when the server exits: look often
    }
    CloseServer();
}

// The server dvrecv started is closed (as a close from another program), and dvrecv waits for it to
// end, taking what it still sends meanwhile (a message under way is stored). A server that was
// running before dvrecv stays.
void TRecvClient::CloseServer() {
    if (!startedServer_ || !server_.Running()) return;
    Enter(TPhase::Closing);
    const DWORD start = GetTickCount();
    std::string how;
    while (!server_.Exited(how)) {
        DrainMessages();
        if (quit_ || GetTickCount() - start >= static_cast<DWORD>(kServerCloseMs)) {
            console_.Error("the server did not end; it is left running (pid " +
                           std::to_string(server_.Pid()) + ")");
            return;
        }
        console_.Flush();
        platform::ServiceTaskSources(static_cast<int>(kMaxWaitStep));
    }
}

// ---- one service --------------------------------------------------------------------------------

// The one place the phase changes. Each phase is entered only from the ones in its row of kFrom; an
// event that comes in any other phase (a notice after the first, a late ready broadcast or connection
// back, our conversation's end while the server is being closed) changes nothing.
void TRecvClient::Enter(TPhase phase) {
    using enum TPhase;
    constexpr auto bit = [](TPhase p) { return 1u << static_cast<unsigned>(p); };
    constexpr unsigned kAny = ~0u;
    static constexpr unsigned kFrom[] = {
        kAny,                                   // Starting: every service begins so
        bit(Starting),                          // WaitingForServer: dvrecv started the server
        bit(Starting) | bit(WaitingForServer),  // Connecting: a server ran already, or its ready broadcast
        bit(Connecting),                        // Connected: the server's connection back
        bit(Connecting) | bit(Connected),       // Serving: the service's first notice
        kAny & ~bit(Closing),                   // Ended: the end of our conversation
        kAny,                                   // Closing: at the end of the run
    };
    static_assert(std::size(kFrom) == static_cast<std::size_t>(Closing) + 1);
    if ((kFrom[static_cast<std::size_t>(phase)] & bit(phase_)) == 0) return;
    switch (phase) {
        case Starting:
            if (clientConv_) DdeDisconnect(clientConv_);
            clientConv_ = 0;
            sinkConv_ = 0;  // a connection back of the last service is none of this one's
            finished_ = false;
            listened_ = false;
            lastError_.clear();
            reachError_.clear();
            lostHow_.clear();
            logOnRequests_ = 0;
            seenItems_.clear();
            envelope_.Reset(options_.mailHost);
            break;
        case WaitingForServer:
            startedServer_ = true;
            break;
        case Closing: {
            // As a close from another program; a second close ends the wait for the server's end.
            HWND window = FindWindow(kServerClassName, nullptr);
            if (window != 0)
                PostMessage(window, WM_CLOSE, 0, 0);
            else
                ::kill(server_.Pid(), SIGTERM);
            quit_ = false;
            break;
        }
        case Connecting:
        case Connected:
        case Serving:
        case Ended:
            break;
    }
    phase_ = phase;
}

TRecvClient::TServiceEnd TRecvClient::RunOneService() {
    Enter(TPhase::Starting);
    console_.NewService(++services_);
    if (!ReachServer()) return stopping_ ? TServiceEnd::Stopped : TServiceEnd::FailedToStart;
    StartAdviseLoops();
    for (const std::string& command : options_.commands)
        if (phase_ != TPhase::Ended) SendCommand(command);
    if (options_.startService && phase_ != TPhase::Ended) SendCommand(kServiceStartCommand);
    RunUntilDisconnected();
    if (stopping_) return TServiceEnd::Stopped;
    // A conversation that ended without the service's end may be a server that died: its socket
    // closes as it dies, a moment before it can be reaped.
    if (lostHow_.empty() && options_.keepServing && startedServer_)
        server_.WaitExit(finished_ ? 0 : kLostServerWaitMs, lostHow_);
    if (!lostHow_.empty() && options_.keepServing) return TServiceEnd::Lost;
    if (!reachError_.empty()) return TServiceEnd::FailedToStart;
    if (!listened_ && options_.startService) {
        if (lastError_.empty()) lastError_ = "the service ended before the server listened";
        if (std::string how; startedServer_ && server_.Exited(how))
            lastError_ += " (the server ended with " + how + ")";
        return TServiceEnd::FailedToStart;
    }
    return TServiceEnd::Served;
}

// ---- setting up ---------------------------------------------------------------------------------

bool TRecvClient::ReadPassword() {
    if (options_.passwordFile.empty()) return true;
    std::string error;
    if (ReadPasswordLine(options_.passwordFile, password_, error)) return true;
    console_.Error(error);
    return false;
}

// A folder the server writes to: made when missing, refused when it cannot take files.
bool TRecvClient::CheckFolder(const std::string& given, const char* what, std::string& answer,
                              std::string& posix) {
    TResolvedPath path;
    std::string error;
    bool made = false;
    if (!ResolvePath(given, path, error) || !EnsureFolder(path.posix, made, error)) {
        console_.Error("the " + std::string(what) + " cannot be used: " + error + " (choose another with --" +
                       what + ")");
        return false;
    }
    if (made) console_.Note("made the " + std::string(what) + " " + path.posix);
    answer = path.answer;
    posix = path.posix;
    return true;
}

// Everything that can be told before the server starts: folders, paths, the port map, the library.
bool TRecvClient::CheckSetUp() {
    if (AnotherClientRuns()) return false;
    TFolderPlan folders;
    if (!CheckFolder(options_.downloadDir, "download-dir", options_.downloadDir, folders.downloads))
        return false;
    if (!options_.spoolDir.empty() &&
        !CheckFolder(options_.spoolDir, "spool-dir", options_.spoolDir, folders.spool))
        return false;
    // A worker's folders are claimed by its supervisor, for all of its servers.
    if ((!LocksHeld(options_) && !ClaimFolders(folders)) || !PrepareStore() || !PlanServerPorts())
        return false;
    // A supervisor's first worker tells what the library's loader says; the others would repeat it.
    if (options_.worker <= 1) CheckWinSock();
    serverStart_.commandLine = options_.serverOptions;
    serverStart_.outputFile = options_.serverLog;
    return PlaceProgram();
}

// The server runs from a link or copy of its program in its working folder, so that its DDE trace,
// written beside the program, lies beside its log (server_program.h).
bool TRecvClient::PlaceProgram() {
    TResolvedPath program, work;
    std::string error;
    if (!ResolvePath(options_.serverPath, program, error) ||
        !ResolvePath(options_.workDir.empty() ? "." : options_.workDir, work, error) ||
        !PlaceServerProgram(program.posix, work.posix, serverStart_.program, error)) {
        console_.Error(error);
        return false;
    }
    serverStart_.workDir = work.posix;
    return true;
}

std::string TRecvClient::ServerLabel() const {
    return "server " + std::to_string(options_.worker > 0 ? options_.worker : 1);
}

// The folders this dvrecv writes: locked against another dvrecv, cleared of what a killed run left,
// the Maildir's journals recovered (see receiver_folders.h).
bool TRecvClient::ClaimFolders(TFolderPlan& folders) {
    TResolvedPath work, maildir;
    std::string error;
    const bool resolved = ResolvePath(options_.workDir.empty() ? "." : options_.workDir, work, error) &&
                          ResolvePath(options_.maildir, maildir, error);
    folders.work = work.posix;
    folders.maildir = maildir.posix;
    folders.keepDownloads = options_.keepDownloads;
    folders.sync = options_.sync;
    if (!resolved || !folders_.Claim(folders, error)) {
        console_.Error(error);
        return false;
    }
    for (const std::string& note : folders_.TakeNotes()) console_.Note(note);
    return true;
}

// The record store with absolute paths. A Maildir that cannot be made stops dvrecv before a server
// starts: every message would be refused.
bool TRecvClient::PrepareStore() {
    TStoreOptions store;
    struct {
        const char* option;
        std::string given;
        std::string* posix;
    } paths[] = {
        {"maildir", options_.maildir, &store.maildir},
        {"raw-dir", options_.rawDir, &store.rawDir},
        {"work-dir", options_.workDir.empty() ? "." : options_.workDir, &store.serverWorkDir},
        {"spool-dir", options_.spoolDir, &store.spoolDir},
    };
    std::string error;
    for (const auto& path : paths) {
        TResolvedPath resolved;
        if (path.given.empty()) continue;
        if (!ResolvePath(path.given, resolved, error)) {
            console_.Error("the " + std::string(path.option) + " cannot be used: " + error);
            return false;
        }
        *path.posix = resolved.posix;
    }
    store.downloadDir = options_.downloadDir;
    store.sync = options_.sync;
    store.keepDownloads = options_.keepDownloads;
    if (!options_.journalName.empty()) store.journalName = options_.journalName;
    if (options_.journalSocket > 0) store.journalService = options_.journalSocket;
    store_ = std::make_unique<TRecordStore>(store);
    if (!store_->Prepare(error)) {
        console_.Error("messages cannot be stored: " + error + " (choose another with --maildir)");
        return false;
    }
    ShowStoreNotes();
    return true;
}

// What the store has to tell once (its journal given up or held by another dvrecv, messages put
// back after a crash).
void TRecvClient::ShowStoreNotes() {
    for (const std::string& note : store_->TakeNotes()) console_.Note(note);
}

// The port map the server gets, and the port a peer really connects to.
bool TRecvClient::PlanServerPorts() {
    TPortPlan ports;
    std::string error;
    if (!PlanPorts(options_.port, std::getenv(wsock::TPortMap::kVariable), ::geteuid() == 0, ports, error)) {
        console_.Error(error);
        return false;
    }
    realPort_ = ports.realPort;
    if (ports.set) serverStart_.environment.emplace_back(wsock::TPortMap::kVariable, ports.mapText);
    if (ports.chosen)
        console_.Note("not root: SMTP port 25 is mapped to " + std::to_string(realPort_) +
                      " (--port N chooses another)");
    return true;
}

// The server only says "Load WinSock Failed"; the loader's own reason is told here. The server is
// started all the same: its refusal ends the service as it always did.
void TRecvClient::CheckWinSock() {
    TResolvedPath path;
    std::string error;
    if (!ResolvePath(options_.winsockDir, path, error)) return;
    if (!ProbeWinSock(path.posix, error)) console_.Error(error);
    options_.winsockDir = path.answer;
}

// Told before the folders are claimed: a second dvrecv on the same rendezvous is the likelier fault.
bool TRecvClient::AnotherClientRuns() {
    if (FindWindow(kClientClassName, nullptr) == 0) return false;
    console_.Error(
        "another dvrecv of this user runs already; only one may receive at a time (a second one needs a "
        "separate XDG_RUNTIME_DIR, and with it a server of its own)");
    return true;
}

bool TRecvClient::Prepare(HINSTANCE instance) {
    if (DdeInitialize(&dde_, Callback, 0, 0) != DMLERR_NO_ERROR) {
        console_.Error("DDE could not be initialised");
        return false;
    }
    hszSink_ = DdeCreateStringHandle(dde_, kSinkName, CP_WINANSI);
    hszServer_ = DdeCreateStringHandle(dde_, kServiceName, CP_WINANSI);
    hszTopic_ = DdeCreateStringHandle(dde_, kTopicName, CP_WINANSI);
    hszMessage_ = DdeCreateStringHandle(dde_, kMessageItem, CP_WINANSI);
    for (std::size_t i = 0; i < kNoticeCount; ++i)
        hszNotices_[i] = DdeCreateStringHandle(dde_, kNoticeItems[i], CP_WINANSI);
    const bool noticeHandles =
        std::find(std::begin(hszNotices_), std::end(hszNotices_), HSZ(0)) == std::end(hszNotices_);
    if (!hszSink_ || !hszServer_ || !hszTopic_ || !hszMessage_ || !noticeHandles ||
        !DdeNameService(dde_, hszSink_, 0, DNS_REGISTER)) {
        console_.Error("the service " + std::string(kSinkName) +
                       " could not be registered (does another dvrecv of this user run? a second one needs a "
                       "separate XDG_RUNTIME_DIR)");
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
        console_.Error("the client window could not be created");
        return false;
    }
    return true;
}

bool TRecvClient::StartServer() {
    std::string error;
    if (!server_.Start(serverStart_, error)) {
        reachError_ = error;
        return false;
    }
    Enter(TPhase::WaitingForServer);
    if (WaitFor(&TRecvClient::ServerAnnounced, static_cast<DWORD>(options_.startTimeout) * 1000)) return true;
    if (reachError_.empty() && !stopping_) reachError_ = "the server did not announce itself";
    return false;
}

// True (with how) when the server dvrecv started has been seen to end. A busy session passes here for
// every notice, so the process is looked at only every kServerCheckMs; an end is still noticed
// within a wait step.
bool TRecvClient::ServerExitSeen(std::string& how) {
    if (!startedServer_) return false;
    const DWORD now = GetTickCount();
    if (server_.Running() && checkedServer_ && now - lastServerCheck_ < kServerCheckMs) return false;
    checkedServer_ = true;
    lastServerCheck_ = now;
    return server_.Exited(how);
}

// True (with the reason kept) when the server dvrecv started has ended.
bool TRecvClient::ServerEndedEarly() {
    std::string how;
    if (!ServerExitSeen(how)) return false;
    if (reachError_.empty())
        reachError_ = "the server ended early, with " + how + "; its log is smtprv.log in its working folder";
    return true;
}

bool TRecvClient::ReachServer() {
    DWORD timeout = static_cast<DWORD>(options_.startTimeout) * 1000;
    if (FindWindow(kServerClassName, nullptr) == 0) {
        if (!StartServer()) return false;  // its ready broadcast entered Connecting
    } else {
        if (!startedServer_ && services_ == 1)
            console_.Note(
                "a server runs already; dvrecv uses it as it is (its port and options are its own)");
        Enter(TPhase::Connecting);
    }
    clientConv_ = DdeConnect(dde_, hszServer_, hszTopic_, nullptr);
    if (clientConv_ == 0) {
        reachError_ = "no conversation with " + std::string(kServiceName) + " (DDE error " +
                      std::to_string(DdeGetLastError(dde_)) + ")";
        return false;
    }
    if (!WaitFor(&TRecvClient::ConnectedBack, timeout)) {
        if (reachError_.empty() && !stopping_) reachError_ = "the server did not connect back";
        return false;
    }
    SendCommand(kAliveCommand);
    return phase_ != TPhase::Ended;
}

void TRecvClient::StartAdviseLoops() {
    for (const std::string& item : options_.adviseItems) {
        HSZ hsz = DdeCreateStringHandle(dde_, item.c_str(), CP_WINANSI);
        console_.Flush();
        HDDEDATA ok = DdeClientTransaction(nullptr, 0, clientConv_, hsz, CF_TEXT, XTYP_ADVSTART,
                                           kTransactionTimeout, nullptr);
        console_.ScriptLine("Advise: " + ShortItemName(item) + (ok ? " accepted" : " refused"));
        DdeFreeStringHandle(dde_, hsz);
    }
}

void TRecvClient::SendCommand(const std::string& command) {
    if (clientConv_ == 0) return;
    console_.Flush();
    HDDEDATA ok = DdeClientTransaction(command.c_str(), static_cast<DWORD>(command.size() + 1), clientConv_,
                                       0, 0, XTYP_EXECUTE, kTransactionTimeout, nullptr);
    // A server that ends the conversation while it carries out the command (a shut-down without a
    // session) has taken it; only a refusal from a server that is still there is worth a word.
    if (!ok && phase_ != TPhase::Ended)
        console_.Error(command + " was not accepted (DDE error " + std::to_string(DdeGetLastError(dde_)) +
                       ")");
}

// From inside the callback only an asynchronous transaction may be started.
void TRecvClient::SendCommandAsync(const std::string& command) {
    if (clientConv_ == 0) return;
    DWORD id = 0;
    HDDEDATA ok = DdeClientTransaction(command.c_str(), static_cast<DWORD>(command.size() + 1), clientConv_,
                                       0, 0, XTYP_EXECUTE, TIMEOUT_ASYNC, &id);
    if (!ok)
        console_.Error(command + " could not be sent (DDE error " + std::to_string(DdeGetLastError(dde_)) +
                       ")");
}

// ---- the message loop -------------------------------------------------------------------------------

// Services what is ready now; only when nothing is, and nothing came within a short spin after
// work, the console is written out and the task waits up to stepMs. A busy session so writes its
// lines in batches, never one write per message, and nothing shown waits in the buffer while dvrecv
// sleeps longer than kHoldSleepMs.
void TRecvClient::WaitStep(DWORD stepMs) {
    if (platform::ServiceTaskSources(0) || (busy_ && SpinForInput())) {
        busy_ = true;
        return;
    }
    if (store_) {
        store_->Tidy();  // after the answer to a stored message has gone out
        ShowStoreNotes();
    }
    // Lines gathered a moment ago wait while the next input comes within kHoldSleepMs (in a busy
    // session it does: the lines go out together, at most TConsole::kHold late).
    if (console_.Holding() && stepMs > kHoldSleepMs) {
        busy_ = platform::ServiceTaskSources(static_cast<int>(kHoldSleepMs));
        if (busy_) return;
        stepMs -= kHoldSleepMs;
    }
    console_.Flush();
    busy_ = platform::ServiceTaskSources(static_cast<int>(stepMs));
}

// Looks at the sources for a while, as platform::SpinTaskSources does, but only now and then (see
// kLeastLookGap): true as soon as a look serviced something. What follows a notice and what follows
// a stored message are learnt apart (spins_), each as that spin learns: after a spin that saw nothing,
// or that lost its processor (a pause of more than TSpinPace::kLostProcessor between two readings of
// the clock), the next waits of that kind sleep at once.
bool TRecvClient::SpinForInput() {
    TSpinLearning& learnt = spins_[afterMessage_ ? 1 : 0];
    if (!platform::SpinIsWorthwhile() || !learnt.pace.Admit()) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::chrono::nanoseconds spin =
        afterMessage_
            ? std::clamp<std::chrono::nanoseconds>(learnt.answerTime * 2, kSpinAfterWork, kLongestSpin)
            : std::chrono::nanoseconds(kSpinAfterWork);
    const Clock::time_point until = start + spin;
    Clock::time_point now = start;
    Clock::time_point last = start;
    Clock::time_point look =
        start + std::chrono::duration_cast<std::chrono::nanoseconds>(learnt.answerTime * kFirstLookShare);
    bool first = true;
    for (;;) {
        if (now >= look) {
            if (platform::LookAtTaskSources()) {
                // An answer found by the first look may have come much earlier: the next spins look
                // earlier (a mean of the times found would only learn how late dvrecv looked).
                const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
                if (first)
                    learnt.answerTime -= learnt.answerTime / kEarlierAfterFirst;
                else
                    learnt.answerTime += (took - learnt.answerTime) / kAnswerWeight;
                learnt.pace.Answered();
                return true;
            }
            first = false;
            now = Clock::now();
            if (now >= until) break;
            look = std::min(now + std::max(kLeastLookGap, (now - start) / kLookGapShare), until);
        } else {
            platform::CpuRelax();
            now = Clock::now();
        }
        if (now - last > platform::TSpinPace::kLostProcessor) break;
        last = now;
    }
    learnt.pace.Missed();
    return false;
}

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

// Waits until arrived is true (or the end of the conversation, or a close) up to timeoutMs, noticing
// within a wait step when the server dvrecv started has ended.
bool TRecvClient::WaitFor(bool (TRecvClient::*arrived)() const, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        DrainMessages();
        if ((this->*arrived)() || phase_ == TPhase::Ended || quit_) return (this->*arrived)();
        if (ServerEndedEarly()) return false;
        DWORD elapsed = GetTickCount() - start;
        if (timeoutMs != kForever && elapsed >= timeoutMs) return false;
        DWORD step = timeoutMs == kForever ? kMaxWaitStep : std::min(kMaxWaitStep, timeoutMs - elapsed);
        WaitStep(step);
    }
}

// The server dvrecv started broadcast that it is ready.
bool TRecvClient::ServerAnnounced() const {
    return phase_ != TPhase::WaitingForServer;
}

// The server's conversation to our sink is up (it may end again before the wait looks: then the wait
// goes on).
bool TRecvClient::ConnectedBack() const {
    return sinkConv_ != 0;
}

// Runs until the server ends the conversation, sending the cancel and shut-down commands when due and
// leaving the server's conversation to the sink when asked to (a null command).
void TRecvClient::RunUntilDisconnected() {
    struct Due {
        int seconds;
        const char* command;
        bool done;
    } due[] = {{options_.cancelAfter, kServiceCancelCommand, false},
               {options_.shutdownAfter, kServiceShutDownCommand, false},
               {options_.dropSinkAfter, nullptr, false}};
    DWORD start = GetTickCount();
    while (phase_ != TPhase::Ended && !quit_) {
        DrainMessages();
        DWORD elapsed = GetTickCount() - start;
        for (Due& d : due) {
            if (d.done || d.seconds < 0 || elapsed < static_cast<DWORD>(d.seconds) * 1000) continue;
            d.done = true;
            if (d.command) {
                console_.Note(std::string("sending ") + d.command + ": the service is cancelled");
                SendCommand(d.command);
            } else if (sinkConv_) {
                DdeDisconnect(sinkConv_);
                sinkConv_ = 0;
            }
        }
        if (phase_ == TPhase::Ended || quit_) break;
        // A start the server did not take (it was still ending the last service) would wait forever.
        if (options_.keepServing && phase_ != TPhase::Serving &&
            elapsed >= static_cast<DWORD>(options_.startTimeout) * 1000) {
            reachError_ = "the server did not begin the service";
            break;
        }
        if (std::string how; ServerExitSeen(how)) {
            lostHow_ = how;
            if (!options_.keepServing) console_.Error("the server ended during the service, with " + how);
            break;
        }
        WaitStep(kMaxWaitStep);
    }
    console_.Flush();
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
        self->Enter(TPhase::Connecting);
        return 0;
    }
    if (message == WM_CLOSE && self) {
        // Asked to stop (a signal, another program): the waits end, the service with them.
        if (!self->stopping_ && self->options_.worker == 0) self->console_.Note("stopping");
        self->stopping_ = true;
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
            self->Enter(TPhase::Connected);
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
    if (command != kAliveCommand) return DDE_FNOTPROCESSED;
    if (options_.printRequests) console_.ScriptLine("Execute: Alive");
    FirstRequestHooks(command);
    return DDE_FACK;
}

HDDEDATA TRecvClient::OnRequest(HSZ item) {
    std::string name = ItemText(item);
    if (options_.printRequests) console_.ScriptLine("Request: " + ShortItemName(name));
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
            console_.Flush();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
}

std::string TRecvClient::AnswerFor(const std::string& item) {
    for (const auto& [name, text] : options_.answers)
        if (SameName(name, item)) return text;
    if (SameName(item, kReqLogOnItem)) return ++logOnRequests_ == 1 ? options_.logOn : options_.socketLogging;

    struct Default {
        const char* item;
        std::string value;
    };
    const Default defaults[] = {
        {kReqWinSockDirItem, options_.winsockDir},
        {kReqGetMailServerItem, options_.mailHost},
        {kReqSendMailServerItem, options_.sendHost},
        {kReqTimeZoneItem, "+0000"},
        {kReqUserNameItem, options_.userName},
        {kReqPasswordItem, password_},
        {kReqDelMessagesItem, "N"},
        {kReqDownloadDirItem, options_.downloadDir},
        {kReqMessageCheckSizeItem, "0"},
        {kReqSpoolDriveItem, options_.spoolDir},
    };
    for (const Default& d : defaults)
        if (SameName(item, d.item)) return d.value;
    return std::string();
}

// The poke is acknowledged only once the message is safely in the Maildir's new/.
bool TRecvClient::ReceiveMessage(const unsigned char* data, DWORD size) {
    std::string error = "refused (--refuse-messages)";
    TStoredMessage stored;
    if (options_.refuseMessages || !store_->Store(data, size, envelope_.ForMessage(), stored, error)) {
        ++refused_;
        console_.Refused();
        console_.Error("message not stored: " + error);
        return false;
    }
    ++stored_;
    storedBytes_ += stored.messageBytes;
    console_.Stored(stored_, stored.messageBytes, stored.streamBytes, stored.subject, stored.file);
    return true;
}

// A notice of the server: shown, followed for the envelope, and watched for what the user must know
// (where to connect, a port that cannot be bound). A byte count, the notice of every line, is only
// shown: it is no command, no error and no wait; a message the server refused is counted as refused.
void TRecvClient::OnNotice(TNotice item, std::string_view text) {
    Enter(TPhase::Serving);
    // Without --verbose and off a terminal the progress and finished notices show nothing: they are
    // not handed to the console at all.
    const bool shown = console_.ShowsProgress() || item == kWarn || item == kError;
    if (item == kProgress && text.starts_with(kByteCountStart)) {
        if (shown) console_.Notice(kNoticeNames[item], text);
        // A message the server refused never reaches the Maildir: it is counted as refused.
        if (const std::string_view reason = ServerRefusal(text); !reason.empty()) {
            ++refused_;
            console_.Refused();
            console_.Error("message not stored: refused by the server: " + std::string(reason));
            if (store_) store_->KeepDownloadFolder();  // an attachment may have found it gone
        }
        return;
    }
    // A large record the server could not write into its hand-over file never reaches the Maildir (the
    // sender is told to try again): it is counted as refused, and a spool folder that went away is made
    // again for the next one.
    if (item == kWarn && IsHandOverFailure(text)) {
        ++refused_;
        console_.Refused();
        console_.Error("message not stored: the server could not hand it over");
        if (store_) store_->KeepSpoolFolder();
    }
    // The server's errors of a service that dvrecv itself is ending (the cancelled accept) are no news
    // to a person; the notice lines keep them.
    if (shown && (!stopping_ || item != kError || console_.Mode() == TConsole::TMode::Lines))
        console_.Notice(kNoticeNames[item], text);
    if (item == kProgress) envelope_.Notice(text);
    if (item == kFinished) finished_ = true;
    if (item == kError) lastError_ = text;
    if (item == kError && store_) store_->KeepDownloadFolder();  // an attachment may have found it gone
    if (item == kError && text.starts_with("bind::"))
        console_.Error(IsLocalAddress(options_.mailHost)
                           ? "port " + std::to_string(realPort_) + " of " + options_.mailHost +
                                 " cannot be used; choose another with --port N"
                           : options_.mailHost +
                                 " is not an address of this machine (choose another with --mail-host)");
    if (item != kProgress || text != kWaitingNotice) return;
    listened_ = true;
    const std::string where = options_.mailHost + " port " + std::to_string(realPort_);
    console_.State("waiting on " + where);
    if (!toldWhere_) console_.Note("receiving mail: point an SMTP client at " + where);
    toldWhere_ = true;
}

// The notice item a poke names, or -1 (also for the message item). Items are matched by their
// string handles: within the instance the same name in any case has the same handle, so the handles
// themselves are looked at first and their names only when none is the same.
int TRecvClient::NoticeOf(HSZ item) const {
    for (std::size_t i = 0; i < kNoticeCount; ++i)
        if (item == hszNotices_[i]) return static_cast<int>(i);
    if (item == hszMessage_) return -1;
    for (std::size_t i = 0; i < kNoticeCount; ++i)
        if (DdeCmpStringHandles(item, hszNotices_[i]) == 0) return static_cast<int>(i);
    return -1;
}

// A notice's text runs up to its first zero byte, at most kMaxNoticeBytes. It is looked at where the
// data handle holds it (OnNotice pumps no messages, so the handle stays as it is meanwhile), never
// copied: a byte count comes for every line of a message.
void TRecvClient::TakeNotice(TNotice item, HDDEDATA data) {
    DWORD size = 0;
    const BYTE* bytes = DdeAccessData(data, &size);
    std::string_view text(reinterpret_cast<const char*>(bytes),
                          bytes != nullptr ? std::min(size, kMaxNoticeBytes) : 0);
    if (const void* zero = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size()); zero != nullptr)
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
    OnNotice(item, text);
    if (bytes != nullptr) DdeUnaccessData(data);
}

HDDEDATA TRecvClient::OnPoke(HSZ item, HDDEDATA data) {
    const int notice = NoticeOf(item);
    if (notice >= 0) {
        afterMessage_ = false;
        TakeNotice(static_cast<TNotice>(notice), data);
        return DDE_FACK;
    }
    if (DdeCmpStringHandles(item, hszMessage_) != 0) return DDE_FNOTPROCESSED;
    // The record is read where the handle holds it; storing it pumps no messages, so the handle
    // stays as it is meanwhile.
    DWORD size = 0;
    const BYTE* bytes = DdeAccessData(data, &size);
    afterMessage_ = true;
    const bool stored = ReceiveMessage(bytes, bytes != nullptr ? size : 0);
    if (bytes != nullptr) DdeUnaccessData(data);
    return stored ? DDE_FACK : DDE_FNOTPROCESSED;
}

void TRecvClient::OnDisconnect(HCONV conv) {
    if (conv == sinkConv_) sinkConv_ = 0;
    if (conv == clientConv_) {
        clientConv_ = 0;
        Enter(TPhase::Ended);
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
