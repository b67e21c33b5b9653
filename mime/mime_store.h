// What the entities of the message being received keep, seen from the reception: the decoded text
// they hold in memory (so the reception can bound a message's memory), whether every attachment of
// an entity tree reached its file whole, and the removal of the files a tree wrote (for a message
// that is not delivered).
//
// One message is received at a time: ResetMimeHeldText at its start, MimeHeldTextBytes while its
// lines arrive. Nothing here pumps messages or throws.
#pragma once

#include <cstdint>

class TMimeObject;

// Bytes of decoded text that entities took into memory since the last reset.
std::uint64_t MimeHeldTextBytes();
void ResetMimeHeldText();

// True when every attachment of the tree rooted at root was written whole to its file.
bool MimeTreeStored(TMimeObject& root);

// Removes every attachment file the entities of the tree wrote; the entities forget them.
void RemoveMimeFiles(TMimeObject& root);
