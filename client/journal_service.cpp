// The supervisor's journal service: one journal for every worker, records that wait at once written
// with one sync.
#include "client/journal_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/helper_thread.h"
#include "client/maildir_recovery.h"

namespace {

void Put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t Get32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

constexpr std::size_t kReadChunk = 1u << 16;
constexpr int kPlacedWaitMs = 1000;  // a look at the stop request while waiting for placed messages

}  // namespace

// Sends head, name and data as one frame without joining them in a buffer; true means the kernel
// took every byte, not that the other end has read them.
bool journal_wire::Send(int fd, char kind, const std::string& name, const std::string& data) {
    unsigned char head[kHeader];
    head[0] = static_cast<unsigned char>(kind);
    Put32(head + 1, static_cast<std::uint32_t>(name.size()));
    Put32(head + 5, static_cast<std::uint32_t>(data.size()));
    const char* parts[3] = {reinterpret_cast<const char*>(head), name.data(), data.data()};
    std::size_t left[3] = {kHeader, name.size(), data.size()};
    for (;;) {
        iovec iov[3];
        int count = 0;
        // Rebuilt on every turn from what is left; parts sent whole or empty from the start are
        // passed over, and an empty list means the frame is done.
        for (int i = 0; i < 3; ++i)
            if (left[i] > 0) iov[count++] = {const_cast<char*>(parts[i]), left[i]};
        if (count == 0) return true;
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, kPlacedWaitMs);
            continue;
        }
        if (n < 0) return false;
        std::size_t sent = static_cast<std::size_t>(n);
        for (int i = 0; i < 3; ++i) {
            // A short send is taken off the parts in order: with 9, 20 and 100 bytes left and 50
            // sent, head and name drop to 0 and data to 79.
            const std::size_t step = std::min(sent, left[i]);
            parts[i] += step;
            left[i] -= step;
            sent -= step;
        }
    }
}

TJournalService::TJournalService(std::string maildir, TJournalSettings settings,
                                 std::chrono::milliseconds quiet)
    : dir_(std::move(maildir)), settings_(std::move(settings)), quiet_(quiet) {
    settings_.fileName = TMaildirJournal::kFileName;
    settings_.service = -1;
    journalPath_ = dir_ + "/" + settings_.fileName;
    // Non-blocking, since ReadClients reads it on every pass, whether or not it was signalled. A
    // failure shows in Start and Connect, which look for a negative value.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TJournalService::~TJournalService() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
    for (int fd : joining_) ::close(fd);
}

std::string TJournalService::Path() const {
    return journalPath_;
}

bool TJournalService::Start(std::string& error) {
    auto journal = std::make_unique<TMaildirJournal>(settings_);
    const TMaildirJournal::TOpen opened = journal->Open(dir_, error);
    if (opened != TMaildirJournal::TOpen::Opened) {
        if (opened == TMaildirJournal::TOpen::Locked) error = "it is held by another dvrecv";
        return false;
    }
    // Done on this thread, before the service's own exists and before journal_ is set, so no
    // worker's record is appended while the old ones are being put back.
    TJournalRecovery recovery = RecoverJournal(dir_, *journal);
    for (std::string& note : recovery.notes) Note(note);
    if (recovery.kept) {
        error = "it keeps records that could not be put back";
        return false;
    }
    if (wake_ < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return false;
    }
    // Set before the thread starts: Run uses journal_ and lastRecord_ without the lock.
    journal_ = std::move(journal);
    lastRecord_ = std::chrono::steady_clock::now();
    thread_ = StartHelperThread([this] { Run(); });
    if (!thread_.joinable()) {
        error = "no thread can be made for it";
        journal_.reset();
        return false;
    }
    return true;
}

int TJournalService::Connect() {
    int pair[2];
    if (wake_ < 0) {
        errno = EMFILE;
        return -1;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::lock_guard<std::mutex> hold(lock_);
    // pair[0] now belongs to the service; pair[1] goes to the caller, who has to close it.
    // Anything sent before the thread takes the connection over waits in the socket.
    joining_.push_back(pair[0]);
    const std::uint64_t one = 1;
    // Ends the thread's poll, which may be waiting without a time limit and does not know the new
    // socket yet.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    return pair[1];
}

void TJournalService::Stop() {
    if (thread_.joinable()) {
        {
            // Released before the join: the thread takes lock_ in ReadClients and Note, and could
            // never finish while it was held here.
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // The thread is joined, so its clients and journal can be used here without the lock. A second
    // Stop finds them gone and does nothing.
    for (const auto& client : clients_) ::close(client->fd);
    clients_.clear();
    if (journal_) {
        std::string error;
        if (!journal_->Checkpoint(error)) {
            Note("the Maildir journal " + journalPath_ + " cannot be emptied (" + error +
                 "): its records wait for the next start");
            journal_->Close();
        }
        journal_.reset();
    }
}

std::vector<std::string> TJournalService::TakeNotes() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

void TJournalService::Note(const std::string& text) {
    // Takes lock_ itself, so a caller must not hold it: a std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard<std::mutex> hold(lock_);
    notes_.push_back(text);
}

// ---- the service's thread -----------------------------------------------------------------------

void TJournalService::Run() {
    for (;;) {
        int timeout = -1;
        if (journal_ && journal_->Records() > 0) {
            const auto left = quiet_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - lastRecord_);
            // At least 1, as a negative timeout makes poll wait forever. With quiet_ at 5000 ms
            // and the last record 1200 ms ago it waits up to 3800 ms; 20 ms past due it waits 1.
            timeout = static_cast<int>(std::max<long long>(left.count(), 1));
        }
        std::vector<pollfd> fds;
        const bool stop = ReadClients(fds, timeout);
        if (!pending_.empty()) CommitPending();
        if (journal_ && std::chrono::steady_clock::now() - lastRecord_ >= quiet_) {
            std::string error;
            if (!journal_->CheckpointSoon(error)) {
                Note("the Maildir journal " + journalPath_ + " cannot be emptied (" + error +
                     "): each message is synced on its own (slower; nothing is lost)");
                failure_ = error;
                journal_->Close();  // its records wait for the next start
                journal_.reset();
            }
        }
        // Tested after CommitPending, so records read in the same pass as the stop are still
        // answered.
        if (stop && pending_.empty()) return;
    }
}

// Waits up to timeout for frames, new connections or the stop, reads what came and takes its frames;
// true once Stop was asked for.
bool TJournalService::ReadClients(std::vector<pollfd>& fds, int timeout) {
    fds.clear();
    // Entry 0 is the eventfd and entry i belongs to clients_[i - 1]; the reading loop below relies
    // on this order.
    fds.push_back({wake_, POLLIN, 0});
    for (const auto& client : clients_) fds.push_back({client->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) fds.clear();
    std::uint64_t count = 0;
    // Sets the counter back to 0; left standing, it would make every later poll return at once.
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    bool stop = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (int fd : joining_) {
            auto client = std::make_unique<TClient>();
            client->fd = fd;
            // Added at the end, after fds was built, so the indexes of the older clients still
            // match; a new one is first polled on the next pass.
            clients_.push_back(std::move(client));
        }
        joining_.clear();
        stop = stopping_;
    }
    // Any event counts, POLLHUP and POLLERR too: the read then finds the end and marks the client.
    for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) ReadClient(*clients_[i - 1]);
    // Only after the loop, since erasing a client would shift the indexes.
    DropGone();
    return stop;
}

void TJournalService::ReadClient(TClient& client) {
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            client.gone = true;
            break;
        }
        client.input.append(buffer, static_cast<std::size_t>(n));
        TakeFrames(client);
        if (client.gone) return;
    }
}

// The whole frames of client's input: records to the pending ones, placed messages to the journal.
void TJournalService::TakeFrames(TClient& client) {
    std::size_t at = 0;
    while (client.input.size() - at >= journal_wire::kHeader) {
        const auto* head = reinterpret_cast<const unsigned char*>(client.input.data() + at);
        const char kind = static_cast<char>(head[0]);
        const std::uint32_t nameLength = Get32(head + 1);
        const std::uint32_t dataLength = Get32(head + 5);
        // Judged from the head alone, before the body is waited for, so a client's input need not
        // hold more than one frame of bounded size and a chunk.
        const bool known = (kind == journal_wire::kRecord || kind == journal_wire::kPlaced) &&
                           nameLength <= TMaildirJournal::kMaxName &&
                           dataLength <= TMaildirJournal::kMaxData &&
                           (kind == journal_wire::kRecord || dataLength == 0);
        if (!known) {
            client.gone = true;  // not a worker of ours: its connection ends
            return;
        }
        const std::size_t total = journal_wire::kHeader + nameLength + dataLength;
        if (client.input.size() - at < total) break;
        std::string name = client.input.substr(at + journal_wire::kHeader, nameLength);
        if (kind == journal_wire::kPlaced) {
            if (journal_) journal_->Placed(name);
            const auto found = std::find(client.unplaced.begin(), client.unplaced.end(), name);
            if (found != client.unplaced.end()) client.unplaced.erase(found);
        } else {
            // The pointer stays good while clients_ grows, because the vector moves only the
            // unique_ptrs; DropGone removes such entries before it destroys their client.
            pending_.push_back({&client, std::move(name),
                               client.input.substr(at + journal_wire::kHeader + nameLength, dataLength)});
        }
        at += total;
    }
    client.input.erase(0, at);
}

// Connections that ended: their messages not told placed never will be, their records are dropped.
void TJournalService::DropGone() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        TClient& client = **it;
        if (!client.gone) {
            ++it;
            continue;
        }
        if (journal_)
            for (const std::string& name : client.unplaced) journal_->Placed(name);
        // Has to come before the erase below: these entries point to the client.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                     [&](const TPending& pending) { return pending.client == &client; }),
                      pending_.end());
        ::close(client.fd);
        it = clients_.erase(it);
    }
}

// The journal is not written again: what it answered durable before waits for the next start, and
// every record from now on is answered with the reason.
void TJournalService::GiveUp(const std::string& error) {
    failure_ = error;
    Note("the Maildir journal " + journalPath_ + " failed (" + error +
         "): each message is synced on its own (slower; nothing is lost)");
    journal_->Close();
    journal_.reset();
}

// An empty failure means durable, so a caller with a failure must pass a text. A failed send only
// marks the client, since callers still hold references to it; DropGone removes it later.
void TJournalService::Answer(TClient& client, const std::string& failure) {
    const bool sent = failure.empty() ? journal_wire::Send(client.fd, journal_wire::kDurable, {}, {})
                                      : journal_wire::Send(client.fd, journal_wire::kFailed, {},
                                                           failure.substr(0, journal_wire::kMaxText));
    if (!sent) client.gone = true;
}

// Every pending record, in batches as large as the half of the journal in use takes: one write and
// one sync for each batch, then the answers.
void TJournalService::CommitPending() {
    std::vector<pollfd> fds;
    while (!pending_.empty()) {
        if (!journal_) {
            for (TPending& pending : pending_) Answer(*pending.client, failure_);
            pending_.clear();
            break;
        }
        if (journal_->Unlinked()) {
            // Its file lost its name (removed, or the Maildir's folder went away): a record there would
            // not survive a crash. What it holds is made durable in the Maildir once placed, and the
            // workers sync on their own from now on.
            if (journal_->Waiting() && !clients_.empty()) {
                // Reads placed messages, but may also add to pending_ or drop entries from it, so
                // the loop starts again and looks at the front anew.
                ReadClients(fds, kPlacedWaitMs);
                continue;
            }
            std::string error;
            journal_->Checkpoint(error);
            GiveUp("its file was removed");
            continue;
        }
        const TPending& front = pending_.front();
        const std::uint64_t first = TMaildirJournal::RecordSize(front.name.size(), front.data.size());
        std::string error;
        if (first > journal_->Room()) {
            // The half in use is full: it is handed on once every message it guards is placed.
            if (journal_->Waiting() && !clients_.empty()) {
                ReadClients(fds, kPlacedWaitMs);
                continue;
            }
            if (!journal_->MakeRoom(first, error)) {
                GiveUp(error);
                continue;
            }
        }
        std::vector<TJournalEntry> entries;
        std::uint64_t bytes = 0;
        for (const TPending& pending : pending_) {
            const std::uint64_t size = TMaildirJournal::RecordSize(pending.name.size(), pending.data.size());
            // The first named record always goes in, as room for it was seen to above; later ones
            // only while the sum fits. With 4096 bytes of room and three records of 2048, two go
            // now and the third on a later turn.
            if (pending.name.empty() || (!entries.empty() && bytes + size > journal_->Room())) break;
            // The entries point into pending_, which must not change until AppendAll is back.
            entries.push_back({&pending.name, &pending.data, true});
            bytes += size;
        }
        if (entries.empty()) {  // a record without a name is no message of ours
            Answer(*pending_.front().client, "a record without a name is not journaled");
            pending_.pop_front();
            continue;
        }
        const bool durable = journal_->AppendAll(entries, error);
        if (durable) {
            records_ += entries.size();
            syncs_ = journal_->RecordSyncs();
            lastRecord_ = std::chrono::steady_clock::now();
        } else {
            // Only this batch gets error below; the rest are answered with failure_ on the next
            // turn, which finds no journal.
            GiveUp(error);
        }
        // The batch is the first entries.size() of pending_, so that many are taken off the front.
        // Nothing else may remove entries meanwhile, so DropGone has to wait until the loop is
        // over.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            TPending& pending = pending_.front();
            // Kept until the placed frame comes; if the client ends before that, DropGone reports
            // the name in its place.
            if (durable) pending.client->unplaced.push_back(pending.name);
            Answer(*pending.client, durable ? std::string() : error);
            pending_.pop_front();
        }
        DropGone();
    }
}
