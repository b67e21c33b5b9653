#include "net/socket_channel.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/socket_errors.h"
#include "net/winsock_dll.h"
#include "state/quit_signal.h"
#include "state/service_state.h"
#include "state/status.h"
#include "state/task_state.h"

std::int16_t BufferCount = 0;
std::int16_t BufferPos = 0;

namespace {

using W = TWinSockDLL;

constexpr int kAddressLength = static_cast<int>(sizeof(sockaddr_in));
constexpr int kTextSize = 1024;  // the most wsprintf writes

// What the peer is told when the connection is given up because it went silent.
constexpr char kTimeoutReply[] = "421 Timeout, closing transmission channel\r\n";

bool lineTooLong = false;
int lastSocketError = 0;
// The carriage returns that ended the last complete line before its line feed, and those at the end
// of the bytes taken so far of the line being assembled (its line feed may come in the next packet).
std::size_t lineEndCarriageReturns = 0;
std::size_t trailingCarriageReturns = 0;
// A receive or send of the connection timed out: the peer is gone or stopped reading, and no further
// step waits on it.
bool timedOut = false;

// Reports "prefix" + the text of error as an error line with a notice; always false.
bool ReportFailure(const char* prefix, int error) {
    ReportError(prefix + SocketErrorText(error), true);
    return false;
}

bool ReportFailure(const char* prefix) {
    return ReportFailure(prefix, W::WSAGetLastError());
}

// Opens, binds and starts the listening socket; false after reporting the failed step. A socket that
// fails after its creation stays open until WSACleanup at the end of the service.
bool Listen(const sockaddr_in& address, SOCKET& listener) {
    listener = W::socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) return ReportFailure("socket::");
    const std::int16_t reuse = 1;  // a 16-bit option value
    if (W::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), 2) ==
        SOCKET_ERROR)
        return ReportFailure("setsockopt::");
    if (W::bind(listener, reinterpret_cast<const sockaddr*>(&address), kAddressLength) == SOCKET_ERROR)
        return ReportFailure("bind::");

    sockaddr_in local{};
    int localLength = kAddressLength;
    W::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localLength);
    const char* localText = W::inet_ntoa(local.sin_addr);
    char text[kTextSize];
    wsprintf(text, "Bound Address = %s", localText != nullptr ? localText : "");
    Report(text, true);

    if (W::listen(listener, 1) == SOCKET_ERROR) return ReportFailure("listen::");
    DWORD nonBlocking = 0;
    W::ioctlsocket(listener, FIONBIO, &nonBlocking);
    return true;
}

void LogSent(const char* bytes, std::size_t count) {
    if (SocketLogging && count > 0) LogFile.write(bytes, static_cast<std::streamsize>(count));
}

// A step on a connection given up after a time-out fails at once, as the step that timed out did.
bool FailTimedOut() {
    lastSocketError = WSAETIMEDOUT;
    return false;
}

// The peer sent nothing for the library's idle time-out: tell it so, once and without waiting (it
// may not be reading either), and give the connection up. The error stays the time-out's.
void GiveUpSilentPeer() {
    timedOut = true;
    DWORD nonBlocking = 1;
    if (W::ioctlsocket(CurrentSocket, FIONBIO, &nonBlocking) == SOCKET_ERROR) return;
    const int n = W::send(CurrentSocket, kTimeoutReply, static_cast<int>(sizeof kTimeoutReply - 1), 0);
    if (n == static_cast<int>(sizeof kTimeoutReply - 1)) LogSent(kTimeoutReply, sizeof kTimeoutReply - 1);
}

}  // namespace

bool ResolveHost(sockaddr_in& address, const std::string& host, WORD port) {
    const std::string name = host;  // a zero-terminated copy for the library
    hostent* entry = W::gethostbyname(name.c_str());
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return false;
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = W::htons(port);
    std::size_t length = std::min<std::size_t>(std::max<short>(entry->h_length, 0), sizeof address.sin_addr);
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], length);
    return true;
}

bool AcceptConnection(const std::string& host, WORD port) {
    // A new connection starts with nothing left over from an earlier one.
    BufferCount = 0;
    BufferPos = 0;
    lineTooLong = false;
    lineEndCarriageReturns = 0;
    timedOut = false;

    char accepting[kTextSize];
    wsprintf(accepting, "Accepting on Host %s, Port %d ...", host.c_str(), static_cast<int>(port));
    sockaddr_in address{};
    if (!ResolveHost(address, host, port)) return ReportFailure("GetHostByName::");
    Report(accepting, true);

    SOCKET listener = INVALID_SOCKET;
    if (!Listen(address, listener)) return false;
    Report("Waiting ..", true);

    int acceptError = 0;
    {
        TBlockingSocketCall call;
        sockaddr_in peer{};
        int peerLength = kAddressLength;
        CurrentSocket = W::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (CurrentSocket == INVALID_SOCKET) acceptError = W::WSAGetLastError();
        // One connection per service: no further ones are taken.
        W::closesocket(listener);
    }
    if (CurrentSocket == INVALID_SOCKET) return ReportFailure("accept::", acceptError);
    Report("Accepted connection ..", true);
    return true;
}

bool ExtractLine(std::string& line) {
    if (line.empty()) {
        lineTooLong = false;
        trailingCarriageReturns = 0;
    }
    if (BufferCount == 0 || ReceiveBuffer == nullptr) return false;

    const char* start = ReceiveBuffer + BufferPos;
    const std::size_t available = static_cast<std::size_t>(BufferCount - BufferPos);
    const char* feed = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t length = feed != nullptr ? static_cast<std::size_t>(feed - start) : available;
    const std::size_t room = kMaxLineLength - std::min(line.size(), kMaxLineLength);
    const std::size_t kept = std::min(length, room);
    line.append(start, kept);
    // Carriage returns past the limit are no loss when they end the line: only other bytes make it
    // too long.
    const char* dropped = start + kept;
    if (std::find_if(dropped, start + length, [](char c) { return c != '\r'; }) != start + length)
        lineTooLong = true;

    const std::size_t taken = feed != nullptr ? length + 1 : available;
    BufferPos = static_cast<std::int16_t>(BufferPos + taken);
    if (BufferPos >= BufferCount) {
        BufferCount = 0;
        BufferPos = 0;
    }
    // The carriage returns at the end of the line so far: those of this piece, and when the piece is
    // nothing but carriage returns, those before it too.
    const char* lastOther = start + length;
    while (lastOther != start && lastOther[-1] == '\r') --lastOther;
    const std::size_t ending = static_cast<std::size_t>(start + length - lastOther);
    trailingCarriageReturns = lastOther == start ? trailingCarriageReturns + ending : ending;
    if (feed == nullptr) return false;
    lineEndCarriageReturns = trailingCarriageReturns;
    std::string::size_type end = line.find_last_not_of('\r');
    line.erase(end == std::string::npos ? 0 : end + 1);
    return true;
}

bool LineTooLong() {
    return lineTooLong;
}

bool LineEndedWithCrLf() {
    return lineEndCarriageReturns > 0;
}

std::size_t LineEndCarriageReturns() {
    return lineEndCarriageReturns;
}

namespace {

// Receives blocks until ExtractLine completes the line or QuitRequested is set (true), pumping
// messages after each block; false when a receive failed or the peer closed the connection.
bool ReceiveRestOfLine(std::string& line) {
    TQuitSignal guard;
    while (!QuitRequested) {
        if (ReceiveBuffer == nullptr) {
            LogFile << "*** Attempt to read to NULL lineBuffer\r\n";
            return false;
        }
        int received;
        {
            TBlockingSocketCall call;
            received = W::recv(CurrentSocket, ReceiveBuffer, kReceiveBlock, 0);
            if (received == SOCKET_ERROR) lastSocketError = W::WSAGetLastError();
        }
        if (received == SOCKET_ERROR) {
            if (lastSocketError == WSAETIMEDOUT) GiveUpSilentPeer();
            return false;
        }
        if (QuitRequested) {
            lastSocketError = WSAEINTR;
            return false;
        }
        // The peer closed the connection: no more lines will come.
        if (received == 0) {
            lastSocketError = WSAENOTCONN;
            return false;
        }
        PumpMessages();
        BufferCount = static_cast<std::int16_t>(received);
        BufferPos = 0;
        if (ExtractLine(line)) return true;
    }
    return true;
}

}  // namespace

bool ReadLine(std::string& line) {
    line.clear();
    if (timedOut) return FailTimedOut();
    // A line that is whole in the buffer already is taken without a receive, so nothing pumps (and
    // no guard is needed) on the path most lines of a message take.
    if (!ExtractLine(line) && !ReceiveRestOfLine(line)) return false;
    if (SocketLogging) LogFile << line << "\r\n";
    if (QuitRequested) {
        lastSocketError = WSAEINTR;
        return false;
    }
    return true;
}

bool SendBytes(const char* bytes, std::size_t count) {
    TQuitSignal guard;
    if (timedOut) return FailTimedOut();
    std::size_t sent = 0;
    while (sent < count && !QuitRequested) {
        const int chunk = static_cast<int>(std::min<std::size_t>(count - sent, INT_MAX));
        int n;
        {
            TBlockingSocketCall call;
            n = W::send(CurrentSocket, bytes + sent, chunk, 0);
            if (n == SOCKET_ERROR) lastSocketError = W::WSAGetLastError();
        }
        if (n == SOCKET_ERROR) {
            // A peer that stopped reading: nothing more is sent to it, the time-out reply included.
            if (lastSocketError == WSAETIMEDOUT) timedOut = true;
            return false;
        }
        if (n == 0) {
            lastSocketError = WSAENOTCONN;
            return false;
        }
        if (QuitRequested) {
            lastSocketError = WSAEINTR;
            return false;
        }
        PumpMessages();
        sent += static_cast<std::size_t>(n);
    }
    // The log shows the sends that went out whole; one cut short by a quit request or a failure is
    // not logged (nor are the bytes a quit during the pump kept from going out).
    if (sent == count) LogSent(bytes, count);
    if (QuitRequested) {
        lastSocketError = WSAEINTR;
        return false;
    }
    return true;
}

bool SendLine(const std::string& text) {
    // The text and its line end, in one send: a line end sent on its own would wait, with the Nagle
    // algorithm, for the peer's delayed acknowledgement of the text (some 40 ms per reply). The bytes
    // on the wire and in the socket log are the same as those of two sends.
    const std::string line = text + "\r\n";
    return SendBytes(line.data(), line.size());
}

int LastSocketError() {
    return lastSocketError;
}
