// The events a worker of dvrecv (one server of several, see supervisor.h) sends its supervisor
// through a pipe, one line each: "KIND<TAB>FIELD<TAB>FIELD...<LF>". A field never holds a tab or a
// line end (they become spaces), and a line is cut to kMaxLine bytes, so a single write of it is
// atomic. Kinds:
//   stored   BYTES SUBJECT FILE   a message is stored (every mode: the supervisor's summary counts them)
//   refused                       a message was refused
//   status   MESSAGE BYTES STATE  what the server does now (only when the supervisor draws a status line)
//   note     TEXT                 a line for the user
//   error    TEXT                 an error
// Nothing here pumps messages or blocks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct TWorkerEvent {
    std::string kind;
    std::vector<std::string> fields;
};

inline constexpr std::size_t kMaxEventLine = 2048;

std::string EncodeEvent(std::string_view kind, std::initializer_list<std::string_view> fields);
// Splits one line (without its LF); false for an empty one.
bool DecodeEvent(std::string_view line, TWorkerEvent& event);
