// The hand-over of a completed message record to the mail client: the record is written as an object
// stream into memory; a stream of at most HandOverPokeLimit bytes is poked to the client on
// "Dorvane_RecvMessage" in MessageDataFormat as it is, a larger one is written to HandOverFile (opened
// without following a symbolic link, truncated) and the poke carries that file's path and a zero byte.
// Memory holds at most HandOverPokeLimit bytes of a stream: writing into memory stops there, and a
// larger stream is written from its start into the file, so the record's text is never copied whole.
//
// Ownership: the record stays the caller's. TDelivery owns the bytes to poke.
//
// Pumping: DeliverMessage pokes synchronously (up to 30 s) and reports warnings with a notice, so it
// dispatches messages and may be re-entered; PrepareDelivery does neither poke nor report.
//
// Results: DeliverMessage is true only when the client accepted the poke. A hand-over file that cannot
// be created or written has been reported as a warning with a notice; a refused poke has left a record
// in the DDE trace log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TMessData;

// The largest stream that is poked directly.
constexpr std::size_t HandOverPokeLimit = 30000;

// What is to be poked for one record.
struct TDelivery {
    enum class TFailure { None, Stream, Create, Write };
    TFailure Failure = TFailure::None;
    bool ThroughFile = false;
    std::vector<char> Data;  // the stream itself, or the hand-over file's path and a zero byte
    std::string ErrorText;   // why the stream or the file failed
};

// Writes the record's stream, and the hand-over file when the stream is too large for a direct poke.
TDelivery PrepareDelivery(TMessData& record, const std::string& handOverFile);

bool DeliverMessage(TMessData& record);
