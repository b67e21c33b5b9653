// The socket channel of a service: waits for exactly one inbound TCP connection on the mail host's
// address and a port, reads the peer's bytes as lines ending in a line feed, and sends byte strings
// and lines back. Every call goes through the WinSock table (net/winsock_dll.h) and blocks; while it
// blocks, the blocking hook keeps the task's messages flowing, and after every successful receive or
// send the channel drains the message queue itself. Every routine watches QuitRequested, so a close or
// the end of the service stops the channel at its next step.
//
// Pumping: AcceptConnection, ReadLine, SendBytes and SendLine dispatch messages (and so may re-enter
// the window procedure and the DDE callback); ExtractLine and ResolveHost do not.
//
// Lines: bytes after a line feed stay in ReceiveBuffer for the next ReadLine, so several lines of one
// packet are served in order and a line split over packets is joined. A line holds at most
// kMaxLineLength bytes: the rest of a longer line, up to its line feed, is read and dropped, and
// LineTooLong() tells the caller, so a peer that never sends a line feed cannot make memory grow.
//
// Time-outs: the library fails a receive or send that made no progress for its idle time-out with
// WSAETIMEDOUT. A receive that timed out sends "421 Timeout, closing transmission channel" without
// waiting (skipped when it would block) before ReadLine returns false; after a time-out of either kind,
// every ReadLine and send routine of the connection fails at once with WSAETIMEDOUT and sends nothing,
// so a peer that stops reading cannot hold the service for one more time-out per reply.
//
// Socket log: with SocketLogging on, every line read and every send that went out whole (the 421
// included) is written to the log as it went; a send cut short (a quit request, a failure) logs nothing.
//
// Results: true on success. AcceptConnection reports its own failures as error lines with a notice
// ("accept::" + the error text, ...). ReadLine and the send routines report nothing; their callers do,
// with the error number LastSocketError() gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win16.h"
#include "winsock/winsock.h"

// The longest line the channel keeps: 1 MiB. Longer command and data lines are cut to this length.
constexpr std::size_t kMaxLineLength = 1024 * 1024;

// The unread part of ReceiveBuffer: BufferCount valid bytes, the next one at BufferPos; both are 0
// when everything has been taken.
extern std::int16_t BufferCount;
extern std::int16_t BufferPos;

// Resolves host and fills address (family AF_INET, port in network order, the first address of the
// host). False when the name does not resolve or has no address.
bool ResolveHost(sockaddr_in& address, const std::string& host, WORD port);

// Listens on host:port with a backlog of one, accepts one connection into CurrentSocket and closes the
// listening socket again. False, after an error line with a notice, when any step fails.
bool AcceptConnection(const std::string& host, WORD port);

// Reads the next line into line, without its line feed and without trailing carriage returns. False
// when the peer closed the connection, a receive failed, QuitRequested is set or the layer is down.
bool ReadLine(std::string& line);

// Moves the bytes from BufferPos up to and including the next line feed out of ReceiveBuffer,
// appending all but the line feed to line (up to kMaxLineLength bytes in all). True when a line feed
// was taken (the line is complete; trailing carriage returns are removed); false when the buffer ran
// out first, keeping the partial line for the next receive.
bool ExtractLine(std::string& line);

// True when the line of the last ReadLine (or the one being assembled by ExtractLine) was longer than
// kMaxLineLength and has been cut.
bool LineTooLong();

// True when the last complete line ended in carriage return and line feed (a CR right before its line
// feed); false when it ended in a bare line feed.
bool LineEndedWithCrLf();
// The carriage returns the last complete line lost at its end: 0 for a bare line feed, 1 for CR LF,
// 2 for CR CR LF and so on. The end of message data is exactly "." CR LF, so ".", CR, CR, LF is none.
std::size_t LineEndCarriageReturns();

// Sends count bytes on CurrentSocket. False when a send failed or QuitRequested is set.
bool SendBytes(const char* bytes, std::size_t count);
// SendBytes of the text followed by carriage return and line feed, in one send; true when it succeeded.
bool SendLine(const std::string& text);

// The WinSock error number of the last failed step of ReadLine or SendBytes: the library's own number
// for a failed call, WSAENOTCONN when the peer closed the connection, WSAEINTR when QuitRequested
// stopped the step, WSAETIMEDOUT on a connection given up after a time-out. Taken right after the failing
// call, so it holds even when the layer has been cleaned up since.
int LastSocketError();
