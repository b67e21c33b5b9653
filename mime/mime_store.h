// What the entities of the message being received keep, seen from the reception: whether every
// attachment of an entity tree reached its file whole, and the removal of the files a tree wrote (for
// a message that is not delivered). The text the entities hold and what they lost is counted in the
// message's text budget (mime/text_budget.h). Nothing here pumps messages or throws.
#pragma once

class TMimeObject;

// True when every attachment of the tree rooted at root was written whole to its file: false when a
// file could not be created (no free name, a missing or read-only folder, a loop of links) or a
// write to it failed or was short (a full disk). Parts that store nothing (inline parts, a tree whose
// storing is disabled) count as stored.
bool MimeTreeStored(TMimeObject& root);

// Removes every attachment file the entities of the tree created themselves (and closes the ones
// still open); the entities forget them, so a second call removes nothing. A file whose name has
// since been taken by another file is left alone.
void RemoveMimeFiles(TMimeObject& root);
