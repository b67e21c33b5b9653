// What the entities of the message being received keep, seen from the reception: the decoded text
// they hold in memory (so the reception can bound a message's memory), whether every attachment of
// an entity tree reached its file whole, and the removal of the files a tree wrote (for a message
// that is not delivered).
//
// One message is received at a time: ResetMimeHeldText at its start, MimeHeldTextBytes and MimeFault
// while its lines arrive. Held text counts what text entities (and inline parts, a kept preamble, part
// header lines) take into memory as each line arrives; it only grows until the reset. The fault is the
// first thing the entities lost of the message: a bound of the tree passed (a part beyond the count a
// multipart holds, a part header field beyond the count or the length a part header takes) or a line
// of text lost to a memory failure. A message with a fault is not the message that was sent. Nothing
// here pumps messages or throws.
#pragma once

#include <cstddef>
#include <cstdint>

class TMimeObject;

// What the entities of the message being received lost, the first time they lost something.
enum class TMimeFault {
    None,
    TooBig,       // a bound of the entity tree was passed: parts, part header fields or their length
    OutOfMemory,  // a line of an entity kept in memory could not be stored
};

// Bytes of decoded text that entities took into memory since the last reset.
std::uint64_t MimeHeldTextBytes();
// The first fault since the last reset (None when the entities kept everything they were given).
TMimeFault MimeFault();
// Empties the held text and the fault: a new message begins.
void ResetMimeHeldText();

// True when every attachment of the tree rooted at root was written whole to its file: false when a
// file could not be created (no free name, a missing or read-only folder, a loop of links) or a
// write to it failed or was short (a full disk). Parts that store nothing (inline parts, a tree whose
// storing is disabled) count as stored.
bool MimeTreeStored(TMimeObject& root);

// Removes every attachment file the entities of the tree created themselves (and closes the ones
// still open); the entities forget them, so a second call removes nothing. A file whose name has
// since been taken by another file is left alone.
void RemoveMimeFiles(TMimeObject& root);

// For the entities: counts bytes taken into memory for the message being received.
void NoteMimeHeldText(std::size_t bytes);
// For the entities: something of the message being received was lost (the first fault is kept).
void NoteMimeFault(TMimeFault fault);
