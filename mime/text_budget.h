// The text budget of one message: TTextBudget counts the decoded text that the MIME entities of one
// message take into memory (text entities, inline parts, a kept preamble, part header lines) as each
// line arrives, and keeps the first thing they lost of the message: a bound of the entity tree passed
// (a part beyond the count a multipart holds, a part header field beyond the count or the length a
// part header takes) or a line of text lost to a memory failure. A message with a fault is not the
// message that was sent.
//
// Ownership: the message record owns the budget of its entities and gives it to its root entity,
// which gives it to every part it makes; an entity without a budget (read from a stream, made by a
// test or the client) counts nothing. The count only grows. Nothing here pumps messages or throws.
#pragma once

#include <cstddef>
#include <cstdint>

// What the entities of a message lost, the first time they lost something.
enum class TMimeFault {
    None,
    TooBig,       // a bound of the entity tree was passed: parts, part header fields or their length
    OutOfMemory,  // a line of an entity kept in memory could not be stored
};

class TTextBudget {
  public:
    // Bytes taken into memory.
    void Hold(std::size_t bytes) { Held += bytes; }
    // Something of the message was lost; the first fault is kept.
    void Lose(TMimeFault fault) {
        if (First == TMimeFault::None) First = fault;
    }
    // Bytes of decoded text taken into memory so far.
    std::uint64_t HeldBytes() const { return Held; }
    // The first fault (None while the entities kept everything they were given).
    TMimeFault Fault() const { return First; }

  private:
    std::uint64_t Held = 0;
    TMimeFault First = TMimeFault::None;
};
