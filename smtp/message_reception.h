// The reception of one message behind DATA: the invitation "354", the data lines up to the end of
// the data (dot-unstuffed, given to a new TMessData one by one, with an asynchronous progress notice
// "Mess %d (%ld Bytes)" for each), the completion of the record, its hand-over to the client
// (DeliverMessage) and the final reply to the peer. The record is destroyed afterwards; the server
// keeps nothing of the message.
//
// The end of the data is a line of a single full stop that ended in CR LF after a line that ended in
// CR LF (before the first data line, the DATA command's own line). Any other line of a full stop is
// data, so a peer's <LF>.<LF> can never end a message early and start commands its sender did not mean.
//
// Replies beyond "354": "250 Ok, Message Processed" only for a message the client took whole;
// "451 Error sending message to client, try again later" when it did not take the record, when an
// attachment did not reach its file whole, or when memory ran out, so the sender keeps the message;
// "552 Message line too long" when a data line was longer than the channel's line limit, and
// "552 Message too big" when the message passed one of the bounds below. After a line that was too
// long or a bound, no more lines go to the record (memory stays bounded) but the data is read to its
// end, and the session goes on. A message that is not delivered leaves no attachment files behind.
//
// Bounds of one message: the plain body and the header as TMessData bounds them (MaxPlainBodySize,
// MaxHeaderSize, 65,535 fields); MaxHeldTextSize bytes of text held in memory (header, plain body and
// the text of the MIME entities together); MaxMessageSize bytes of data in all (each line counted with
// a CR LF, attachments included).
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

// Messages whose data arrived completely since the server started (a count that does not wrap).
extern std::int64_t MessageCount;

// The progress text for message number and byte total.
std::string MessageProgressText(std::int64_t number, std::int32_t bytes);
// The same text written over text (whose memory is reused, so a notice per line allocates nothing).
void WriteMessageProgressText(std::string& text, std::int64_t number, std::int32_t bytes);

// How the data of a message ended.
enum class TDataOutcome {
    Complete,     // the record holds every line and has been completed
    LineTooLong,  // a line was cut at the channel's limit
    TooBig,       // the message passed a bound
    OutOfMemory,  // memory ran out while the record grew
};

// Reads the data lines into record up to the end of the data and completes the record. False when a
// read failed. outcome (when given) tells whether the record is whole: unless it is Complete, the
// record is not the message that was sent (the lines from the fault on were not given to it) and
// must not be handed on; only a Complete message is counted.
bool ReceiveMessageData(TMessData& record, TDataOutcome* outcome = nullptr);

// The DATA branch of the command loop once sender and recipient are given: true to go on with the next
// command, false to end the loop with false (a reply could not be sent or the data could not be read).
bool ReceiveMessage();
