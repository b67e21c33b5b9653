#include "client/journal_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/journal_service.h"
#include "platform/task_sources.h"

namespace {

bool ReceiveAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t Get32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace

// An inherited socket is kept from the programs this process starts.
TJournalClient::TJournalClient(int fd, std::string where) : fd_(fd), path_(std::move(where)) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

TJournalClient::~TJournalClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The answer comes after one sync of the journal (about a tenth of a millisecond here): looking
// for it for a moment spares the wake-up of a sleeping process on every message, where another
// processor can run the service meanwhile. A slow answer is then waited for asleep.
void TJournalClient::AwaitAnswer() const {
    if (!platform::SpinIsWorthwhile()) return;
    const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
    pollfd look{fd_, POLLIN, 0};
    while (::poll(&look, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
}

TRecordResult TJournalClient::Make(const std::string& name, const std::string& data) {
    const std::string gone = "the journal service of the supervisor cannot be reached";
    if (fd_ < 0) return TRecordResult::Failed(gone);
    if (!journal_wire::Send(fd_, journal_wire::kRecord, name, data))
        return TRecordResult::Failed(gone + ": " + std::strerror(errno));
    AwaitAnswer();
    unsigned char head[journal_wire::kHeader];
    if (!ReceiveAll(fd_, head, sizeof head)) return TRecordResult::Failed(gone);
    const std::uint32_t nameLength = Get32(head + 1);
    const std::uint32_t textLength = Get32(head + 5);
    if (nameLength != 0 || textLength > journal_wire::kMaxText)
        return TRecordResult::Failed("the journal service gave an answer out of bounds");
    std::string text(textLength, '\0');
    if (!ReceiveAll(fd_, text.data(), text.size())) return TRecordResult::Failed(gone);
    if (head[0] == journal_wire::kDurable) return TRecordResult::Durable();
    if (head[0] == journal_wire::kFailed) return TRecordResult::Failed(text);
    return TRecordResult::Failed("the journal service gave an answer out of bounds");
}

void TJournalClient::Placed(const std::string& name) {
    if (fd_ >= 0) journal_wire::Send(fd_, journal_wire::kPlaced, name, {});
}
