// TSupervisor: dvrecv --keep-serving. It owns the listening SMTP socket (made on the mail host's
// address and the real port, or taken from systemd when dvrecv was socket-activated) and runs N
// workers (--servers, default 4): each is dvrecv started again with --worker K, which drives one
// server through its own DDE conversation, in a rendezvous of its own (XDG_RUNTIME_DIR set to folder
// K of the supervisor's runtime folder), with download, spool, raw and working folders of its own
// (DIR/K of the ones given; with one server the folders as given), all accepting on the one socket
// and storing into the one Maildir. The socket reaches each worker as descriptor 3 and its server by
// socket activation, so the kernel queues connections between two services and none is refused.
//
// A worker's events (worker_events.h) come through a pipe of its own: the supervisor counts the
// messages stored and refused and, on a terminal, draws one status line for every server and a line
// per stored message that names its server. A worker ends when the supervisor does (server_start.h),
// and its server with it. A worker that ends by a signal is told ("server 2 lost: ...; starting it
// again") and started again after a growing pause; one that gives up (its service failed to start
// again and again) ends the whole run with status 1. SIGINT and SIGTERM end every worker in order
// (each ends its service and closes its server) and then the supervisor, with the summary.
//
// With several servers (and sync on) the supervisor keeps the Maildir's one journal for all workers
// in a thread of its own (journal_service.h): messages that wait at once in several workers share one
// sync. Each worker reaches it over a socket of its own, inherited as descriptor 5 (the password file
// then follows at 6); the summary tells how many messages took how many syncs.
//
// The supervisor claims the folders of all its servers at once (receiver_folders.h: locks, leftovers,
// the Maildir's journals recovered); its workers never claim them again. One supervisor per runtime folder:
// $XDG_RUNTIME_DIR/dorvane-dvrecv (else /tmp/dorvane-dvrecv-UID), mode 0700 and the user's own, locked while
// it runs. Runs without a task of the platform: Run does not pump messages; it waits with poll on its signals
// and the workers' pipes. Its result is the exit status of client_options.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/console.h"
#include "client/journal_service.h"
#include "client/listen_socket.h"
#include "client/receiver_folders.h"
#include "client/server_start.h"
#include "client/worker_events.h"

class TSupervisor {
  public:
    // arguments: dvrecv's own arguments as given (argv[1..]), passed on to every worker.
    TSupervisor(const TClientOptions& options, std::vector<std::string> arguments);
    TSupervisor(const TSupervisor&) = delete;
    TSupervisor& operator=(const TSupervisor&) = delete;
    ~TSupervisor();

    int Run();

  private:
    using TClock = std::chrono::steady_clock;

    // A worker's phase. Waiting: to be started at due; Running: its process runs; Stopping: told to
    // end; Ended: gone for good. Every change goes through Enter.
    enum class TPhase { Waiting, Running, Stopping, Ended };

    struct TWorker {
        int number = 0;
        TPhase phase = TPhase::Waiting;
        TClock::time_point due{};      // Waiting: when to start it
        TClock::time_point started{};  // Running: since when
        int losses = 0;                // ends by a signal in a row, for the pause before the next start
        TServerProcess process;
        int events = -1;  // the read end of its pipe
        std::string input;
        // What its server does, for the status line.
        std::string state = "starting";
        std::string message, bytes;
        std::vector<std::string> folders;  // argv pairs that give the worker its own folders
    };

    bool Prepare();
    bool TakeRuntimeFolder();
    bool PrepareFolders();
    bool TakeSocket();
    bool ClaimFolders();
    bool StartJournal();
    void ShowJournalNotes();
    void RemoveEmptiedJournals();
    void StopJournal();
    bool TakePassword();
    void Enter(TWorker& worker, TPhase phase);
    bool StartWorker(TWorker& worker);
    void BeginStop();
    void Loop();
    int PollTimeout() const;
    void ReadEvents(TWorker& worker);
    void OnEvent(TWorker& worker, const TWorkerEvent& event);
    void Reap(TWorker& worker);
    void DrawStatus();
    std::string WorkerFolder(int number) const;

    TClientOptions options_;
    std::vector<std::string> arguments_;
    TConsole console_;
    int servers_ = 1;
    std::string self_;     // dvrecv's own program
    std::string runtime_;  // the supervisor's runtime folder
    int lock_ = -1;
    int signals_ = -1;   // signalfd of SIGINT, SIGTERM, SIGCHLD
    int password_ = -1;  // a memory file with the password, handed to every worker
    TListenSocket socket_;
    bool activated_ = false;
    std::string address_;
    int port_ = 0;
    std::string portMapNote_;
    std::vector<std::unique_ptr<TWorker>> workers_;
    bool stopping_ = false;
    bool byRequest_ = false;  // the stop came from a signal
    bool gaveUp_ = false;
    TClock::time_point stopBegan_{};
    unsigned long stored_ = 0;
    unsigned long refused_ = 0;
    std::uint64_t storedBytes_ = 0;
    // Folders as the workers get them: (option, top folder) pairs, resolved to POSIX.
    std::vector<std::pair<std::string, std::string>> folders_;
    std::string maildir_;
    std::string winsockDir_;
    std::string serverPath_;
    TReceiverFolders claimed_;                  // the locks of every server's folders, held until the end
    std::unique_ptr<TJournalService> journal_;  // the workers' shared journal; null: one each
};
