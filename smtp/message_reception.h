// The reception of one message behind DATA: the invitation "354", the data lines up to the lone full
// stop (dot-unstuffed, given to a new TMessData one by one, with an asynchronous progress notice
// "Mess %d (%ld Bytes)" for each), the completion of the record, its hand-over to the client
// (DeliverMessage) and the final reply to the peer. The record is destroyed afterwards; the server
// keeps nothing of the message.
//
// Replies beyond "354": "250 Ok, Message Processed" when the client took the record; "451 Error sending
// message to client, try again later" when it did not, so the sender keeps the message; "552 Message
// line too long" when a data line was longer than the channel's line limit (the rest of the message is
// read and dropped, so memory does not grow).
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

// Messages whose data arrived completely since the server started.
extern std::int16_t MessageCount;

// The progress text for message number and byte total.
std::string MessageProgressText(int number, std::int32_t bytes);

// Reads the data lines into record up to the terminating line and completes the record. False when a
// read failed. lineTooLong (when given) tells that a line was cut: the lines from then on were not
// given to the record, and the record was not completed.
bool ReceiveMessageData(TMessData& record, bool* lineTooLong = nullptr);

// The DATA branch of the command loop once sender and recipient are given: true to go on with the next
// command, false to end the loop with false (a reply could not be sent or the data could not be read).
bool ReceiveMessage();
