// libFuzzer target: the bytes are the data of one message as a peer sends it after DATA. They are
// received through a scripted WinSock table into a message record, as the server receives a message
// (dot-unstuffing, header fields, MIME entities writing their attachments into a scratch folder), up
// to an end of data the harness adds. The record must then stream to memory and read back whole (the
// copy's stream reading back to itself), and removing the files of its entity tree must leave the folder
// empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/scratch_folder.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/free_file_name.h"
#include "mime/mime_object.h"
#include "mime/mime_store.h"
#include "net/winsock_testing.h"
#include "record/mess_data.h"
#include "smtp/message_reception.h"

namespace {

// Inputs beyond this are skipped: the bounds of a message are far away, and the reception is linear.
constexpr std::size_t kMaxInput = 256 * 1024;

// The download folder of the run.
fuzzing::TScratchFolder& Scratch() {
    static fuzzing::TScratchFolder folder("record-fuzz");
    return folder;
}

std::string Stream(const TMessData& record) {
    TMemObjOutStream os;
    os.WriteObject(&record);
    if (!os.Good()) std::abort();
    return std::string(reinterpret_cast<const char*>(os.Data()), os.Size());
}

// Reads a record from bytes the writer made: it must read back to the last byte.
std::unique_ptr<TMessData> ReadBack(const std::string& bytes) {
    TMemObjInStream is(bytes.data(), bytes.size());
    std::unique_ptr<TMessData> back = is.ReadObjectAs<TMessData>();
    if (!back || !is.Good() || is.Remaining() != 0) std::abort();
    return back;
}

void Run(const std::string& data) {
    net::testing::ScriptedPeer peer;
    // The DATA line first, so the channel knows that the first data line follows a CR LF; then the
    // data and an end of data that ends it whatever the data's last line was.
    peer.Packet("DATA\r\n" + data + "\r\n.\r\n");
    std::string line;
    if (!ReadLine(line)) std::abort();
    TMessData record;
    TDataOutcome outcome = TDataOutcome::Complete;
    if (!ReceiveMessageData(record, &outcome)) std::abort();

    // What the record streams must read back whole. The first pass may still change the bytes once:
    // a folded field value keeps the whitespace its continuation brought, which the reading store
    // trims. From then on the bytes are a fixed point.
    const std::string once = Stream(record);
    std::unique_ptr<TMessData> back = ReadBack(once);
    if (back->Body != record.Body || (back->MimeRoot == nullptr) != (record.MimeRoot == nullptr))
        std::abort();
    const std::string twice = Stream(*back);
    if (Stream(*ReadBack(twice)) != twice) std::abort();

    if (record.MimeRoot) {
        MimeTreeStored(*record.MimeRoot);
        RemoveMimeFiles(*record.MimeRoot);
    }
    if (!Scratch().Empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch();
    if (size > kMaxInput) return 0;
    Run(std::string(reinterpret_cast<const char*>(data), size));
    Scratch().Clear();
    ForgetFreeFileNames();
    return 0;
}
