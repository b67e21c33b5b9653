// libFuzzer target: the bytes are a received message, one line per LF (a CR before it is dropped).
// The header lines go into a field store; at the empty line a root entity is made from it and every
// later line goes to the root's WriteBodyLine, as the server receives a message. Then the entity tree
// is shown as text, sized, streamed to memory and read back (the copy must stream to the same
// bytes), and written out again as MIME lines. Whether the tree stored its attachments is asked, and
// the files it wrote are removed again, after which the download directory must be empty (it is
// emptied after every input anyway, and removed at exit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/scratch_folder.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/free_file_name.h"
#include "mime/mime_object.h"
#include "mime/mime_store.h"
#include "mime/mime_writer.h"

namespace {

// The download folder of the run.
fuzzing::TScratchFolder& Scratch() {
    static fuzzing::TScratchFolder folder("mime-fuzz", "DL");
    return folder;
}

std::string Bytes(const TMemObjOutStream& os) {
    return std::string(reinterpret_cast<const char*>(os.Data()), os.Size());
}

void Run(std::string_view data) {
    TTextBudget budget;
    TMessFields header;
    std::unique_ptr<TMimeObject> root;
    while (!data.empty()) {
        std::size_t end = data.find('\n');
        std::string line(data.substr(0, end));
        data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (root) {
            root->WriteBodyLine(line);
        } else if (line.empty()) {
            root = CreateMimeObject(header, &budget);
            root->BeginBody();
        } else {
            header.AddLine(line);
        }
    }
    if (!root) return;
    root->EndBody();
    root->GetText(0, nullptr);
    root->GetPreferredText(1, nullptr);
    root->TotalSize();
    root->CountFileAttachments();

    TMemObjOutStream os;
    os.WriteObject(root.get());
    if (!os.Good()) std::abort();
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
    if (!is.Good() || !back) std::abort();
    TMemObjOutStream again;
    again.WriteObject(back.get());
    if (Bytes(again) != Bytes(os)) std::abort();

    TMimeObjectIterator it(back.get());
    std::string line;
    for (int n = 0; it.Entity != nullptr && n < 1000000; ++n) it.NextLine(line);
    if (it.Entity != nullptr) std::abort();  // the walk must come to an end

    // Every attachment file is one the tree created: removing them leaves the directory empty.
    MimeTreeStored(*root);
    RemoveMimeFiles(*root);
    if (!Scratch().Empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch();
    Run(std::string_view(reinterpret_cast<const char*>(data), size));
    Scratch().Clear();
    ForgetFreeFileNames();
    return 0;
}
