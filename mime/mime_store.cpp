// The reception's view of the entity tree: stored attachments, removal of their files.
#include "mime/mime_store.h"

#include <vector>

#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"

namespace {

// Visits every entity of the tree, the parts still being received included, without recursion
// (the tree's depth comes from the sender). visit returns false to stop the walk.
template <class Visit>
bool EveryEntity(TMimeObject& root, Visit visit) {
    std::vector<TMimeObject*> work = {&root};
    while (!work.empty()) {
        TMimeObject* entity = work.back();
        work.pop_back();
        if (!visit(*entity)) return false;
        if (auto* multipart = dynamic_cast<TMimeMultipartObject*>(entity)) {
            for (const std::unique_ptr<TMimeObject>& child : multipart->Children) work.push_back(child.get());
            if (multipart->CurrentPart) work.push_back(multipart->CurrentPart.get());
        }
    }
    return true;
}

}  // namespace

bool MimeTreeStored(TMimeObject& root) {
    return EveryEntity(root, [](TMimeObject& entity) {
        auto* attachment = dynamic_cast<TMimeApplicationObject*>(&entity);
        return attachment == nullptr || attachment->StoredWhole();
    });
}

void RemoveMimeFiles(TMimeObject& root) {
    EveryEntity(root, [](TMimeObject& entity) {
        if (auto* attachment = dynamic_cast<TMimeApplicationObject*>(&entity)) attachment->RemoveStoredFile();
        return true;
    });
}
