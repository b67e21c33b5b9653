// The hand-over of a message record: its stream in memory, the hand-over file for a large one, and
// the poke to the client.
#include "smtp/hand_over.h"

#include <ostream>

#include "message/file_obj_stream.h"
#include "mime/mime_object.h"
#include "platform/files.h"
#include "record/mess_data.h"
#include "state/service_state.h"
#include "state/status.h"

namespace {

const char* const kSpoolHint = " Check File|Preferences|System|Spool Drive";

// The record's header text and the size of its body: what its stream is about to take.
std::size_t EstimatedSize(TMessData& record) {
    std::size_t size = record.GetHeaderText().size();
    if (record.MimeRoot) {
        std::int32_t total = record.MimeRoot->TotalSize();
        size += total > 0 ? static_cast<std::size_t>(total) : 0;
    } else {
        size += record.Body.size();
    }
    return size;
}

// Streams the record into the hand-over file; the file is closed on return.
void WriteHandOverFile(TMessData& record, const std::string& handOverFile, TDelivery& delivery) {
    std::unique_ptr<std::ostream> file =
        platform::OpenOutputFile(handOverFile, platform::OutputMode::TruncateNoFollow);
    if (!file || !*file) {
        delivery.Failure = TDelivery::TFailure::Create;
        delivery.ErrorText = platform::LastFileErrorText();
        return;
    }
    bool written = false;
    {
        TStdObjOutStream stream(*file);
        stream.WriteObject(&record);
        written = stream.Flush() && stream.Good();
        if (!written) delivery.ErrorText = stream.ErrorText();
    }
    file->flush();
    written = written && static_cast<bool>(*file);
    file.reset();  // closed before the client is told to read it
    if (!written) {
        delivery.Failure = TDelivery::TFailure::Write;
        return;
    }
    delivery.ThroughFile = true;
    delivery.Data.assign(handOverFile.begin(), handOverFile.end());
    delivery.Data.push_back('\0');
}

}  // namespace

TDelivery PrepareDelivery(TMessData& record, const std::string& handOverFile) {
    TDelivery delivery;
    {
        // Memory takes the stream only as far as a direct poke can carry it: a larger record is
        // never held a second time in memory, beside the record itself.
        TMemObjOutStream memory(EstimatedSize(record) + 100, HandOverPokeLimit);
        memory.WriteObject(&record);
        if (!memory.Good() && !memory.PassedLimit()) {
            delivery.Failure = TDelivery::TFailure::Stream;
            delivery.ErrorText = memory.ErrorText();
            return delivery;
        }
        if (memory.Good()) {
            const char* bytes = reinterpret_cast<const char*>(memory.Data());
            delivery.Data.assign(bytes, bytes + memory.Size());
            return delivery;
        }
    }
    // The stream is written again from its start, into the file.
    WriteHandOverFile(record, handOverFile, delivery);
    return delivery;
}

bool DeliverMessage(TMessData& record) {
    TDelivery delivery = PrepareDelivery(record, HandOverFile);
    const std::string subject = record.GetField("Subject");
    switch (delivery.Failure) {
        case TDelivery::TFailure::None:
            break;
        case TDelivery::TFailure::Stream:
            ReportWarning("Error writing message <" + subject + "> " + delivery.ErrorText, true);
            return false;
        case TDelivery::TFailure::Create:
            ReportWarning("Error creating spool file for message <" + subject + "> Write Protected Drive ?" +
                              kSpoolHint,
                          true);
            return false;
        case TDelivery::TFailure::Write:
            ReportWarning(
                "Error writing spool file for message <" + subject + "> Out of disk space ?" + kSpoolHint,
                true);
            return false;
    }
    return OutgoingConversation.Poke(delivery.Data.data(), static_cast<DWORD>(delivery.Data.size()),
                                     HszRecvMessage.Handle(), MessageDataFormat, kClientTimeout,
                                     nullptr) != 0;
}
