// TRecvClient: the mail client's side of the server's DDE contract. It checks its folders, the WinSock
// library and the port map, registers the sink service "Dorvane_RecvSink", starts the server unless
// one is running (and waits for its ready broadcast, watching the server it started), connects to
// "Dorvane_MailRecvServer" on "Dorvane_SMTP", waits for the server to connect back, answers the
// liveness check and every configuration request from its options, starts the service and shows
// every notice through its console. Each record poked to it is stored through TRecordStore with the
// envelope followed from the notices, and the poke is acknowledged only once the message is stored.
//
// A worker (--worker K, client_options.h) is one server of a supervisor's (supervisor.h): it serves
// on as with --keep-serving, hands the supervisor's listening socket to its server by the convention
// of socket activation, and relays what it shows to the supervisor. The server runs from a link or
// copy of its program in its working folder (server_program.h), so its DDE trace lies beside its log.
// A server dvrecv started ends when dvrecv ends (server_start.h); one that ends during a service is
// told as lost ("server 1 lost: signal 9; starting it again") and, serving on, started again.
//
// With --keep-serving the server is started with option I and, whenever a service ends, the next one
// is started on the same server, until SIGINT or SIGTERM (a close of the client's window), which ends
// the running service and closes the server dvrecv started. A service that fails to start is tried
// again after a growing pause, and after a few failures in a row dvrecv ends with the reason.
//
// One instance per task (the DDE callback and the window procedure find it through a static pointer).
// Pumping: Run pumps messages until the work is done, and the DDE callback and the window procedure
// run inside it (a record is stored from inside the callback). Its result is the exit status of
// client_options.h:
// 0 when every service ended well and every message accepted was stored (a single service must end
// with "Dorvane_Finished"), 3 when a message was refused, 1 otherwise; failures are told on standard
// error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "client/client_options.h"
#include "client/console.h"
#include "client/receiver_folders.h"
#include "client/record_store.h"
#include "client/server_start.h"
#include "client/session_envelope.h"
#include "platform/ddeml.h"
#include "platform/task_sources.h"

class TRecvClient {
  public:
    explicit TRecvClient(const TClientOptions& options);
    TRecvClient(const TRecvClient&) = delete;
    TRecvClient& operator=(const TRecvClient&) = delete;
    virtual ~TRecvClient();

    int Run(HINSTANCE instance);

    // The seam for received messages: every "Dorvane_RecvMessage" poke lands here.
    virtual bool ReceiveMessage(const unsigned char* data, DWORD size);

    // The notice items, in the order of their handles.
    enum TNotice : std::size_t { kProgress, kWarn, kError, kFinished, kNoticeCount };

  private:
    // How one service went (Lost: the server ended during it; serving on, it is started again).
    enum class TServiceEnd { Served, FailedToStart, Lost, Stopped };

    // Where dvrecv is in a service; every change goes through Enter.
    //   Starting: a service begins; what the last one left is cleared.
    //   WaitingForServer: the server dvrecv started is to broadcast that it is ready.
    //   Connecting: our conversation to the server's service is opened; its connection back to our
    //     sink is awaited.
    //   Connected: the server connected back: Alive, the advise loops, the commands and the start go
    //     out; no notice came yet.
    //   Serving: a notice came: the server works on the service.
    //   Ended: the server ended our conversation (the service's end, or the server's).
    //   Closing: the server dvrecv started is told to close, and dvrecv waits for it to end.
    enum class TPhase { Starting, WaitingForServer, Connecting, Connected, Serving, Ended, Closing };

    static HDDEDATA Callback(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                             DWORD data1, DWORD data2);
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    bool CheckSetUp();
    bool AnotherClientRuns();
    bool ClaimFolders(TFolderPlan& folders);
    bool CheckFolder(const std::string& given, const char* what, std::string& answer, std::string& posix);
    bool PrepareStore();
    bool PlanServerPorts();
    bool PlaceProgram();
    std::string ServerLabel() const;
    void CheckWinSock();
    bool Prepare(HINSTANCE instance);
    bool StartServer();
    bool ReachServer();
    TServiceEnd RunOneService();
    int RunSingle();
    int RunServing();
    bool PauseBeforeRetry(int failures);
    void AwaitServerEnd();
    void CloseServer();
    void Enter(TPhase phase);
    void StartAdviseLoops();
    void SendCommand(const std::string& command);
    void SendCommandAsync(const std::string& command);
    void RunUntilDisconnected();
    bool WaitFor(bool (TRecvClient::*arrived)() const, DWORD timeoutMs);
    bool ServerAnnounced() const;
    bool ConnectedBack() const;
    bool ServerEndedEarly();
    bool ServerExitSeen(std::string& how);
    void WaitStep(DWORD stepMs);
    bool SpinForInput();
    void ShowStoreNotes();
    void DrainMessages();
    void Cleanup();
    int ExitStatus(bool serviceOk) const;

    HDDEDATA OnConnect(HSZ topic, HSZ service);
    HDDEDATA OnRequest(HSZ item);
    HDDEDATA OnPoke(HSZ item, HDDEDATA data);
    HDDEDATA OnExecute(HDDEDATA data);
    void OnNotice(TNotice item, std::string_view text);
    int NoticeOf(HSZ item) const;
    void TakeNotice(TNotice item, HDDEDATA data);
    void OnDisconnect(HCONV conv);
    std::string AnswerFor(const std::string& item);
    void FirstRequestHooks(const std::string& item);

    std::string ItemText(HSZ item) const;
    std::string DataText(HDDEDATA data) const;
    bool ReadPassword();

    static TRecvClient* active_;

    TClientOptions options_;
    TConsole console_;
    TReceiverFolders folders_;  // locked until the end
    std::unique_ptr<TRecordStore> store_;
    TSessionEnvelope envelope_;
    TServerProcess server_;
    TServerStart serverStart_;
    std::string mailHostAnswer_;
    int realPort_ = 25;
    std::string password_;
    DWORD dde_ = 0;
    HSZ hszSink_ = 0;
    HSZ hszServer_ = 0;
    HSZ hszTopic_ = 0;
    HSZ hszMessage_ = 0;
    HSZ hszNotices_[kNoticeCount] = {};
    HWND window_ = 0;
    UINT readyMessage_ = 0;
    DWORD lastServerCheck_ = 0;
    HCONV clientConv_ = 0;  // ours, to the server's service
    HCONV sinkConv_ = 0;    // the server's, to our sink (0 until it connected back in this service)
    TPhase phase_ = TPhase::Starting;
    // Kept beside the phase, each for its reason:
    bool startedServer_ = false;  // dvrecv started the server: it closes it at the end (for the whole run)
    bool stopping_ = false;  // a close from a signal or another program: stop serving (for the whole run)
    bool quit_ = false;      // a close of our window (or WM_QUIT): the wait under way ends, in any phase
    bool busy_ = false;      // the last wait step serviced something: spin before the next sleep
    bool checkedServer_ = false;  // the server's process was looked at: the next look waits kServerCheckMs
    // What the spins learnt: whether the next one may spin, and how long the answers took (a running
    // mean); [0] of the spins after a notice, [1] of those after a stored message.
    struct TSpinLearning {
        platform::TSpinPace pace;
        std::chrono::nanoseconds answerTime{0};
    };
    TSpinLearning spins_[2];
    bool afterMessage_ = false;  // the last poke taken was a message (not a notice): which spin to learn
    // What the server's notices told of this service: read once it ended, and a notice on the
    // server's conversation may still be taken after ours ended, so neither is a phase.
    bool finished_ = false;   // "Dorvane_Finished"
    bool listened_ = false;   // "Waiting ..": the server listened for a connection
    bool toldWhere_ = false;  // the address to connect to was told (once a run)
    std::string lastError_;   // the last error notice of this service
    std::string reachError_;  // why the server could not be reached
    std::string lostHow_;     // how the server ended during this service (empty: it did not)
    int logOnRequests_ = 0;
    unsigned long services_ = 0;
    unsigned long stored_ = 0;
    unsigned long refused_ = 0;
    std::uint64_t storedBytes_ = 0;
    std::set<std::string> seenItems_;
};
