// The reception's view of the entity tree: held text, stored attachments, removal of their files.
#include "mime/mime_store.h"

#include "mime/mime_object.h"

namespace {

std::uint64_t heldTextBytes = 0;

}  // namespace

std::uint64_t MimeHeldTextBytes() {
    return heldTextBytes;
}

void ResetMimeHeldText() {
    heldTextBytes = 0;
}

bool MimeTreeStored(TMimeObject& /*root*/) {
    return true;
}

void RemoveMimeFiles(TMimeObject& /*root*/) {}
