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
            const std::size_t step = std::min(sent, left[i]);
            parts[i] += step;
            left[i] -= step;
            sent -= step;
        }
    }
}

TJournalService::TJournalService(std::string maildir, TJournalSettings settings,
                                 std::chrono::milliseconds quiet)
    : Dir(std::move(maildir)), Settings(std::move(settings)), Quiet(quiet) {
    Settings.fileName = TMaildirJournal::kFileName;
    Settings.service = -1;
    JournalPath = Dir + "/" + Settings.fileName;
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TJournalService::~TJournalService() {
    Stop();
    if (Wake >= 0) ::close(Wake);
    for (int fd : Joining) ::close(fd);
}

std::string TJournalService::Path() const {
    return JournalPath;
}

bool TJournalService::Start(std::string& error) {
    auto journal = std::make_unique<TMaildirJournal>(Settings);
    const TMaildirJournal::TOpen opened = journal->Open(Dir, error);
    if (opened != TMaildirJournal::TOpen::Opened) {
        if (opened == TMaildirJournal::TOpen::Locked) error = "it is held by another dvrecv";
        return false;
    }
    TJournalRecovery recovery = RecoverJournal(Dir, *journal);
    for (std::string& note : recovery.notes) Note(note);
    if (recovery.kept) {
        error = "it keeps records that could not be put back";
        return false;
    }
    if (Wake < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return false;
    }
    Journal = std::move(journal);
    LastRecord = std::chrono::steady_clock::now();
    Thread = StartHelperThread([this] { Run(); });
    if (!Thread.joinable()) {
        error = "no thread can be made for it";
        Journal.reset();
        return false;
    }
    return true;
}

int TJournalService::Connect() {
    int pair[2];
    if (Wake < 0) {
        errno = EMFILE;
        return -1;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::lock_guard<std::mutex> hold(Lock);
    Joining.push_back(pair[0]);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(Wake, &one, sizeof one);
    return pair[1];
}

void TJournalService::Stop() {
    if (Thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(Lock);
            Stopping = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(Wake, &one, sizeof one);
        Thread.join();
    }
    for (const auto& client : Clients) ::close(client->fd);
    Clients.clear();
    if (Journal) {
        std::string error;
        if (!Journal->Checkpoint(error)) {
            Note("the Maildir journal " + JournalPath + " cannot be emptied (" + error +
                 "): its records wait for the next start");
            Journal->Close();
        }
        Journal.reset();
    }
}

std::vector<std::string> TJournalService::TakeNotes() {
    std::lock_guard<std::mutex> hold(Lock);
    std::vector<std::string> notes;
    notes.swap(Notes);
    return notes;
}

void TJournalService::Note(const std::string& text) {
    std::lock_guard<std::mutex> hold(Lock);
    Notes.push_back(text);
}

// ---- the service's thread -----------------------------------------------------------------------

void TJournalService::Run() {
    for (;;) {
        int timeout = -1;
        if (Journal && Journal->Records() > 0) {
            const auto left = Quiet - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - LastRecord);
            timeout = static_cast<int>(std::max<long long>(left.count(), 1));
        }
        std::vector<pollfd> fds;
        const bool stop = ReadClients(fds, timeout);
        if (!Pending.empty()) CommitPending();
        if (Journal && std::chrono::steady_clock::now() - LastRecord >= Quiet) {
            std::string error;
            if (!Journal->CheckpointSoon(error)) {
                Note("the Maildir journal " + JournalPath + " cannot be emptied (" + error +
                     "): each message is synced on its own (slower; nothing is lost)");
                Failure = error;
                Journal->Close();  // its records wait for the next start
                Journal.reset();
            }
        }
        if (stop && Pending.empty()) return;
    }
}

// Waits up to timeout for frames, new connections or the stop, reads what came and takes its frames;
// true once Stop was asked for.
bool TJournalService::ReadClients(std::vector<pollfd>& fds, int timeout) {
    fds.clear();
    fds.push_back({Wake, POLLIN, 0});
    for (const auto& client : Clients) fds.push_back({client->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) fds.clear();
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(Wake, &count, sizeof count);
    bool stop = false;
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (int fd : Joining) {
            auto client = std::make_unique<TClient>();
            client->fd = fd;
            Clients.push_back(std::move(client));
        }
        Joining.clear();
        stop = Stopping;
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) ReadClient(*Clients[i - 1]);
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
            if (Journal) Journal->Placed(name);
            const auto found = std::find(client.unplaced.begin(), client.unplaced.end(), name);
            if (found != client.unplaced.end()) client.unplaced.erase(found);
        } else {
            Pending.push_back({&client, std::move(name),
                               client.input.substr(at + journal_wire::kHeader + nameLength, dataLength)});
        }
        at += total;
    }
    client.input.erase(0, at);
}

// Connections that ended: their messages not told placed never will be, their records are dropped.
void TJournalService::DropGone() {
    for (auto it = Clients.begin(); it != Clients.end();) {
        TClient& client = **it;
        if (!client.gone) {
            ++it;
            continue;
        }
        if (Journal)
            for (const std::string& name : client.unplaced) Journal->Placed(name);
        Pending.erase(std::remove_if(Pending.begin(), Pending.end(),
                                     [&](const TPending& pending) { return pending.client == &client; }),
                      Pending.end());
        ::close(client.fd);
        it = Clients.erase(it);
    }
}

// The journal is not written again: what it answered durable before waits for the next start, and
// every record from now on is answered with the reason.
void TJournalService::GiveUp(const std::string& error) {
    Failure = error;
    Note("the Maildir journal " + JournalPath + " failed (" + error +
         "): each message is synced on its own (slower; nothing is lost)");
    Journal->Close();
    Journal.reset();
}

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
    while (!Pending.empty()) {
        if (!Journal) {
            for (TPending& pending : Pending) Answer(*pending.client, Failure);
            Pending.clear();
            break;
        }
        if (Journal->Unlinked()) {
            // Its file lost its name (removed, or the Maildir's folder went away): a record there would
            // not survive a crash. What it holds is made durable in the Maildir once placed, and the
            // workers sync on their own from now on.
            if (Journal->Waiting() && !Clients.empty()) {
                ReadClients(fds, kPlacedWaitMs);
                continue;
            }
            std::string error;
            Journal->Checkpoint(error);
            GiveUp("its file was removed");
            continue;
        }
        const TPending& front = Pending.front();
        const std::uint64_t first = TMaildirJournal::RecordSize(front.name.size(), front.data.size());
        std::string error;
        if (first > Journal->Room()) {
            // The half in use is full: it is handed on once every message it guards is placed.
            if (Journal->Waiting() && !Clients.empty()) {
                ReadClients(fds, kPlacedWaitMs);
                continue;
            }
            if (!Journal->MakeRoom(first, error)) {
                GiveUp(error);
                continue;
            }
        }
        std::vector<TJournalEntry> entries;
        std::uint64_t bytes = 0;
        for (const TPending& pending : Pending) {
            const std::uint64_t size = TMaildirJournal::RecordSize(pending.name.size(), pending.data.size());
            if (pending.name.empty() || (!entries.empty() && bytes + size > Journal->Room())) break;
            entries.push_back({&pending.name, &pending.data, true});
            bytes += size;
        }
        if (entries.empty()) {  // a record without a name is no message of ours
            Answer(*Pending.front().client, "a record without a name is not journaled");
            Pending.pop_front();
            continue;
        }
        const bool durable = Journal->AppendAll(entries, error);
        if (durable) {
            Records += entries.size();
            Syncs = Journal->RecordSyncs();
            LastRecord = std::chrono::steady_clock::now();
        } else {
            GiveUp(error);
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            TPending& pending = Pending.front();
            if (durable) pending.client->unplaced.push_back(pending.name);
            Answer(*pending.client, durable ? std::string() : error);
            Pending.pop_front();
        }
        DropGone();
    }
}
