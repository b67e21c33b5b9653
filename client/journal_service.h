// TJournalService: the one journal of a Maildir (DIR/.dvrecv-journal) that a supervisor of several
// servers keeps for all its workers, so that messages which wait for durability at once share one
// sync (a group commit). Each worker reaches it over a Unix stream socket of its own (Connect; the
// worker's end is inherited, see journal_client.h). The service runs in a thread of its own: it takes
// every record that arrived while the previous sync ran, appends them all with one pwrite and one
// fdatasync (TMaildirJournal::AppendAll) and then answers each worker, in the order the records lie in
// the file. The journal's rules stay as they are (maildir_journal.h): its halves, its checkpoint
// thread, the boot id. A record's message is linked by its worker after the answer; the worker then
// tells the service ("placed"), and until it has, the half that holds the record is not checkpointed
// (a worker that goes away counts as having placed its messages: it linked none of them after that).
// Once no record came for the quiet time the journal is handed to its checkpoint; Stop (and the
// destructor) checkpoints what is left, so a normal end leaves the journal empty.
//
// Frames on a worker's socket (integers little-endian): kind (one byte), name length (u32), data
// length (u32), the name, the data. A worker sends 'R' (a record: the message's Maildir file name and
// its bytes, at most TMaildirJournal::kMaxData) and 'P' (placed: the name, no data); the service
// answers each 'R' with 'D' (durable) or 'F' (not: the data says why). A frame out of these bounds
// ends that worker's connection.
//
// Results: Start is false with a reason (the journal cannot be opened, is held by another dvrecv, or
// keeps records it could not put back); then no worker should be given a socket. Once the journal
// fails (or its file loses its name: what it holds is then checkpointed) every record is answered
// 'F', and each worker syncs its messages on its own. Counts tells
// the records made durable and the syncs that did it. Nothing here pumps messages; the service's
// thread starts with every signal blocked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/maildir_journal.h"

namespace journal_wire {
constexpr char kRecord = 'R';
constexpr char kPlaced = 'P';
constexpr char kDurable = 'D';
constexpr char kFailed = 'F';
constexpr std::size_t kHeader = 9;
constexpr std::size_t kMaxText = 4096;  // of a failure's reason
// Sends one frame on a blocking socket; false when the peer is gone.
bool Send(int fd, char kind, const std::string& name, const std::string& data);
}  // namespace journal_wire

class TJournalService {
  public:
    struct TCounts {
        std::uint64_t records = 0;  // made durable through the journal
        std::uint64_t syncs = 0;    // that did it
    };

    // settings: the journal's; fileName and service are ignored (the journal is DIR/.dvrecv-journal).
    TJournalService(std::string maildir, TJournalSettings settings = {},
                    std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    ~TJournalService();
    TJournalService(const TJournalService&) = delete;
    TJournalService& operator=(const TJournalService&) = delete;

    // Opens the journal (finishing what it holds) and starts the service's thread.
    bool Start(std::string& error);
    // A new connection: the worker's end (close-on-exec, blocking), or -1 with errno set. Connections
    // made before Start are served from its start on.
    int Connect();
    // Ends the thread after the records that arrived are answered, and checkpoints the journal.
    void Stop();
    TCounts Counts() const { return {records_.load(), syncs_.load()}; }
    // Lines for a person (the journal failed, messages put back), each given once.
    std::vector<std::string> TakeNotes();
    std::string Path() const;

  private:
    struct TClient {
        int fd = -1;
        std::string input;
        std::vector<std::string> unplaced;  // names answered durable, not yet told placed
        bool gone = false;
    };
    struct TPending {
        TClient* client;
        std::string name;
        std::string data;
    };

    void Run();
    bool ReadClients(std::vector<struct pollfd>& fds, int timeout);
    void ReadClient(TClient& client);
    void TakeFrames(TClient& client);
    void DropGone();
    void CommitPending();
    void Answer(TClient& client, const std::string& failure);
    void GiveUp(const std::string& error);
    void Note(const std::string& text);

    std::string dir_;
    TJournalSettings settings_;
    std::chrono::milliseconds quiet_;
    std::unique_ptr<TMaildirJournal> journal_;  // null once it failed
    std::string journalPath_;
    std::string failure_;  // why the journal failed
    std::vector<std::unique_ptr<TClient>> clients_;
    std::deque<TPending> pending_;
    std::chrono::steady_clock::time_point lastRecord_;
    std::atomic<std::uint64_t> records_{0};
    std::atomic<std::uint64_t> syncs_{0};
    int wake_ = -1;  // eventfd: a new connection or Stop

    // Shared with the caller, under lock_.
    std::mutex lock_;
    std::vector<int> joining_;  // the service's ends of new connections
    bool stopping_ = false;
    std::vector<std::string> notes_;
    std::thread thread_;
};
