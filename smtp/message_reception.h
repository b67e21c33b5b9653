// The reception of one message behind DATA: the invitation "354", the data lines up to the end of
// the data (dot-unstuffed, given to a new TMessData one by one, with an asynchronous progress notice
// "Mess %d (%ld Bytes)" for each), the completion of the record, its hand-over to the client
// (DeliverMessage) and the final reply to the peer. The record is destroyed afterwards; the server
// keeps nothing of the message.
//
// The end of the data is exactly "." CR LF after a line that ended in CR LF (before the first data
// line, the DATA command's own line). A peer that has ended every line with a bare LF since its DATA
// line ends its data with "." LF. Any other full-stop line that a reader of lines by any line end
// would take for the end (<LF>.<LF> amid CR LF lines, <CR><LF>.<CR><CR><LF>, ...) is ambiguous: a
// relay may have passed it on as data, with commands its sender did not mean behind it. Such a message
// is refused with "554 Expected <CRLF>.<CRLF>, closing Transmission channel" and the session ends
// without reading on, so the peer hears at once and nothing behind the full stop is taken.
//
// Replies beyond "354": "250 Ok, Message Processed" only for a message the client took whole;
// "451 Error sending message to client, try again later" when it did not take the record, when an
// attachment did not reach its file whole, or when memory ran out, so the sender keeps the message;
// "552 Message line too long" when a data line was longer than the channel's line limit, and
// "552 Message too big" when the message passed one of the bounds below. After a line that was too
// long or a bound, no more lines go to the record (memory stays bounded) but the data is read to its
// end, and the session goes on. A message that is not delivered leaves no attachment files behind.
// A message the server refuses itself (a bound, a line too long, memory, an attachment not stored,
// an ambiguous end) is reported as the status line "Mess <n> Refused (<reason>)" with a notice, before
// the reply; every message whose data ended is counted, so the next one has the next number.
//
// Bounds of one message: the plain body and the header as TMessData bounds them (MaxPlainBodySize,
// MaxHeaderSize, 65,535 fields); the entity tree as the MIME entities bound it (65,535 parts of a
// multipart, 65,535 fields and 64 KiB unfolded lines of a part header); MaxHeldTextSize bytes of text
// held in memory (header, plain body and the text of the MIME entities together); MaxMessageSize
// bytes of data in all (each line counted with a CR LF, attachments included).
//
// Progress: one notice per line while the client takes them; after a refused notice the next lines
// send none for a while (doubling with each refusal in a row, up to 65,536 lines), so a flood of
// lines cannot fill the DDE trace; a total held back is tried once more at the end of the message.
//
// Pumping: every routine here reads or sends on the socket channel and reports, so it dispatches
// messages and may be re-entered; QuitRequested makes the next socket step fail.
#pragma once

#include <cstdint>
#include <string>

class TMessData;

// The text one message may hold in memory, and the data of one message in all.
constexpr std::uint64_t MaxHeldTextSize = 64ull * 1024 * 1024;
constexpr std::uint64_t MaxMessageSize = 1024ull * 1024 * 1024;

// Messages whose data ended since the server started, taken or refused (a count that does not wrap).
extern std::int64_t MessageCount;

// The progress text for message number and byte total, written over text (whose memory is reused,
// so a notice per line allocates nothing).
void WriteMessageProgressText(std::string& text, std::int64_t number, std::int32_t bytes);
// The status text of a message the server refused: "Mess <number> Refused (<reason>)".
std::string RefusedMessageText(std::int64_t number, const std::string& reason);

// How the data of a message ended.
enum class TDataOutcome {
    Complete,     // the record holds every line and has been completed
    LineTooLong,  // a line was cut at the channel's limit
    TooBig,       // the message passed a bound
    OutOfMemory,  // memory ran out while the record grew, or a line of an entity was lost to it
    BadDataEnd,   // a full stop that only a reader by any line end takes for the end ended the data
};

// Reads the data lines into record up to the end of the data and completes the record. False when a
// read failed. outcome (when given) tells whether the record is whole: unless it is Complete, the
// record is not the message that was sent (the lines from the fault on were not given to it) and
// must not be handed on. Every message whose data ended is counted, whatever its outcome.
bool ReceiveMessageData(TMessData& record, TDataOutcome* outcome = nullptr);

// The DATA branch of the command loop once sender and recipient are given: true to go on with the next
// command, false to end the loop with false (a reply could not be sent, the data could not be read, or
// the data ended ambiguously).
bool ReceiveMessage();
