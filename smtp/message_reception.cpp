// The reception of message data and the final reply of a message.
#include "smtp/message_reception.h"

#include <cstdint>
#include <string>

#include "app/status.h"
#include "message/header_syntax.h"
#include "message/mess_data.h"
#include "mime/mime_object.h"
#include "net/socket_channel.h"
#include "platform/win16.h"
#include "smtp/hand_over.h"
#include "smtp/smtp_session.h"

std::int16_t MessageCount = 0;

namespace {

const char* const kStartMailInput = "354 Start Mail Input, End with <CRLF>.<CRLF>";
const char* const kMessageProcessed = "250 Ok, Message Processed";
const char* const kTryAgainLater = "451 Error sending message to client, try again later";
const char* const kMessageLineTooLong = "552 Message line too long";

// The root's text becomes the body, and the Date field the message's date.
void CompleteRecord(TMessData& record) {
    if (record.MimeRoot) {
        record.MimeRoot->EndBody();
        record.Body = record.MimeRoot->GetText(0, nullptr);
    }
    record.MessageDate = ParseDate(record.GetField("Date"));
}

// The progress notices of one message. A notice goes out for every line while the client takes
// them. One that is refused (the client is behind, so its conversation's queue of asynchronous
// transactions is full, or the conversation is gone) leaves a record in the DDE trace; so after the
// k-th refusal in a row the next 2^k lines (at most 65,536) send none, and a flood of short lines
// cannot write a trace record per line. The first notice taken again brings back one per line, and
// a total held back is tried once more when the message ends.
class TProgress {
  public:
    void Line(std::int32_t total) {
        if (total <= 0) return;
        Total = total;
        if (Skip > 0) {
            --Skip;
            HeldBack = true;
            return;
        }
        Send();
    }
    void End() {
        if (HeldBack) Send();
    }

  private:
    void Send() {
        HeldBack = !NotifyProgressAsync(MessageProgressText(MessageCount + 1, Total));
        if (!HeldBack) {
            Refusals = 0;
            return;
        }
        if (Refusals < MaxBackOff) ++Refusals;
        Skip = 1u << Refusals;
    }

    static constexpr int MaxBackOff = 16;
    std::int32_t Total = 0;
    int Refusals = 0;
    std::uint32_t Skip = 0;
    bool HeldBack = false;
};

}  // namespace

// The text of "Mess %d (%ld Bytes)", built directly: it is made for every line of message data.
std::string MessageProgressText(int number, std::int32_t bytes) {
    return "Mess " + std::to_string(number) + " (" + std::to_string(bytes) + " Bytes)";
}

bool ReceiveMessageData(TMessData& record, bool* lineTooLong) {
    std::int32_t total = 0;
    TProgress progress;
    bool cut = false;
    std::string line;
    if (!ReadLine(line)) return false;
    while (line != ".") {
        if (LineTooLong()) cut = true;
        if (line.size() > 1 && line[0] == '.') line.erase(0, 1);
        if (!cut) record.AddDataLine(line);
        // The total saturates rather than wrap on a message of more than 2 GiB.
        const std::int64_t grown = static_cast<std::int64_t>(total) + static_cast<std::int64_t>(line.size());
        total = grown > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(grown);
        progress.Line(total);
        if (!ReadLine(line)) return false;
    }
    progress.End();
    if (lineTooLong != nullptr) *lineTooLong = cut;
    if (cut) return true;
    CompleteRecord(record);
    ++MessageCount;
    return true;
}

bool ReceiveMessage() {
    if (!SendReply(kStartMailInput)) return false;
    TMessData record;
    bool lineTooLong = false;
    if (!ReceiveMessageData(record, &lineTooLong)) return false;
    if (lineTooLong) return SendReply(kMessageLineTooLong);
    if (DeliverMessage(record)) return SendReply(kMessageProcessed);
    ReportError("Error sending message to client (" + record.GetField("Subject") + ")", true);
    // A failed reply shows at the next read.
    SendReply(kTryAgainLater);
    return true;
}
