// The reception of message data and the final reply of a message.
#include "smtp/message_reception.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "message/header_syntax.h"
#include "mime/free_file_name.h"
#include "mime/mime_object.h"
#include "mime/mime_store.h"
#include "net/socket_channel.h"
#include "platform/win16.h"
#include "record/mess_data.h"
#include "smtp/hand_over.h"
#include "smtp/smtp_session.h"
#include "state/status.h"

std::int64_t MessageCount = 0;

namespace {

const char* const kStartMailInput = "354 Start Mail Input, End with <CRLF>.<CRLF>";
const char* const kMessageProcessed = "250 Ok, Message Processed";
const char* const kTryAgainLater = "451 Error sending message to client, try again later";
const char* const kMessageLineTooLong = "552 Message line too long";
const char* const kMessageTooBig = "552 Message too big";
const char* const kExpectedDataEnd = "554 Expected <CRLF>.<CRLF>, closing Transmission channel";

// The reply to a message that did not arrive whole, the reason its status line gives, and whether
// the connection is given up after the reply.
struct TRefusal {
    TDataOutcome outcome;
    const char* reply;
    const char* reason;
    bool endsSession;
};

const TRefusal kRefusals[] = {
    {TDataOutcome::LineTooLong, kMessageLineTooLong, "line too long", false},
    {TDataOutcome::TooBig, kMessageTooBig, "too big", false},
    {TDataOutcome::OutOfMemory, kTryAgainLater, "out of memory", false},
    {TDataOutcome::BadDataEnd, kExpectedDataEnd, "end of data not <CRLF>.<CRLF>", true},
};

// A message whose attachment did not reach its file is refused for this reason.
const char* const kAttachmentNotStored = "attachment not stored";

// The status line of a refused message, with a notice, so the list and the client learn of it.
void ReportRefused(const char* reason) {
    Report(RefusedMessageText(MessageCount, reason), true);
}

// Whether the record, after taking a line, still holds the message whole and within its bounds.
TDataOutcome RecordOutcome(const TMessData& record) {
    switch (record.MimeFault()) {
        case TMimeFault::None:
            break;
        case TMimeFault::TooBig:
            return TDataOutcome::TooBig;
        case TMimeFault::OutOfMemory:
            return TDataOutcome::OutOfMemory;
    }
    switch (record.LimitPassed()) {
        case TRecordLimit::None:
            break;
        case TRecordLimit::Memory:
            return TDataOutcome::OutOfMemory;
        case TRecordLimit::Body:
        case TRecordLimit::HeaderSize:
        case TRecordLimit::FieldCount:
            return TDataOutcome::TooBig;
    }
    return record.HeldTextBytes() > MaxHeldTextSize ? TDataOutcome::TooBig : TDataOutcome::Complete;
}

// Gives one data line to the record while it is whole; the first fault ends the feeding.
void FeedLine(TMessData& record, const std::string& line, std::uint64_t dataBytes, TDataOutcome& outcome) {
    if (outcome != TDataOutcome::Complete) return;
    if (LineTooLong()) {
        outcome = TDataOutcome::LineTooLong;
        return;
    }
    if (dataBytes > MaxMessageSize) {
        outcome = TDataOutcome::TooBig;
        return;
    }
    try {
        record.AddDataLine(line);
        outcome = RecordOutcome(record);
    } catch (const std::bad_alloc&) {
        outcome = TDataOutcome::OutOfMemory;
    }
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
        WriteMessageProgressText(Text, MessageCount + 1, Total);
        HeldBack = !NotifyProgressAsync(Text);
        if (!HeldBack) {
            Refusals = 0;
            return;
        }
        if (Refusals < MaxBackOff) ++Refusals;
        Skip = 1u << Refusals;
    }

    static constexpr int MaxBackOff = 16;
    std::string Text;  // the notice's text, rewritten in place for every line
    std::int32_t Total = 0;
    int Refusals = 0;
    std::uint32_t Skip = 0;
    bool HeldBack = false;
};

// The root's end, and the Date field the message's date; the root's end may still take text (a part
// that was open), so the bounds are looked at once more. The root's text is not copied into Body: a
// MIME record carries its text in the entity tree, and its stream leaves Body empty.
TDataOutcome CompleteRecord(TMessData& record) {
    try {
        if (record.MimeRoot) record.MimeRoot->EndBody();
    } catch (const std::bad_alloc&) {
        return TDataOutcome::OutOfMemory;
    }
    record.MessageDate = ParseDate(record.GetField("Date"));
    return RecordOutcome(record);
}

// The attachment files of a message that is not delivered are removed when it is given up, on
// every path out of the reception (a refusal, a failed hand-over, a peer gone in the middle); a
// refusal removes them before its reply, so a peer that hears it finds them gone.
class TAttachmentFiles {
  public:
    explicit TAttachmentFiles(TMessData& record) : Record(record) {}
    TAttachmentFiles(const TAttachmentFiles&) = delete;
    TAttachmentFiles& operator=(const TAttachmentFiles&) = delete;
    ~TAttachmentFiles() { Remove(); }
    void Remove() {
        if (!Settled && Record.MimeRoot) RemoveMimeFiles(*Record.MimeRoot);
        Settled = true;
    }
    // The client has the message: its files are its own now.
    void Keep() { Settled = true; }

  private:
    TMessData& Record;
    bool Settled = false;
};

// What a line read during the data is: data, the end of the data, or a full stop where a reader of
// lines by any line end would see the end and a reader by CR LF would not.
enum class TDataLine { Data, End, Ambiguous };

// The end of the data is exactly "." CR LF after a line that ended in CR LF (the DATA command's own
// line before the first data line). A peer that has ended every line with a bare LF since its DATA
// line ends its data with "." LF: nothing in its stream can be read as two different messages. Any
// other full-stop line (a bare LF on either side in a stream that has CR LF, or "." CR CR LF) is
// ambiguous: a relay that passed it on may have meant it as data and what follows as more data, so
// neither the end nor data is safe to take.
TDataLine ClassifyDataLine(const std::string& line, bool previousCrLf, bool bareLineFeedsOnly) {
    if (line != ".") return TDataLine::Data;
    const std::size_t carriageReturns = LineEndCarriageReturns();
    if (previousCrLf && carriageReturns == 1) return TDataLine::End;
    if (bareLineFeedsOnly && carriageReturns == 0) return TDataLine::End;
    return TDataLine::Ambiguous;
}

// Tells the peer that its message could not be handed to the client; the session goes on.
bool RefuseUndelivered(TMessData& record, TAttachmentFiles& files, const char* refusedFor = nullptr) {
    files.Remove();
    if (refusedFor != nullptr) ReportRefused(refusedFor);
    ReportError("Error sending message to client (" + record.GetField("Subject") + ")", true);
    // A failed reply shows at the next read.
    SendReply(kTryAgainLater);
    return true;
}

}  // namespace

// The text of "Mess %d (%ld Bytes)", built directly: it is made for every line of message data, so
// it is written over the string's old text, whose room is kept, without temporaries.
void WriteMessageProgressText(std::string& text, std::int64_t number, std::int32_t bytes) {
    // "Mess ", at most 20 digits with their sign, " (", at most 11, " Bytes)". The text is written
    // straight into the string's room: it is made the longest size first (only the few characters
    // past its present length are filled; its memory is kept), then cut to the length written.
    constexpr std::size_t kLongest = 5 + 20 + 2 + 11 + 7;
    if (text.size() < kLongest) text.resize(kLongest);
    char* const begin = text.data();
    std::memcpy(begin, "Mess ", 5);
    char* end = std::to_chars(begin + 5, begin + 25, number).ptr;
    *end++ = ' ';
    *end++ = '(';
    end = std::to_chars(end, end + 11, bytes).ptr;
    std::memcpy(end, " Bytes)", 7);
    text.resize(static_cast<std::size_t>(end + 7 - begin));
}

std::string RefusedMessageText(std::int64_t number, const std::string& reason) {
    return "Mess " + std::to_string(number) + " Refused (" + reason + ")";
}

bool ReceiveMessageData(TMessData& record, TDataOutcome* outcome) {
    // The attachments of a message get the lowest free names, whatever files went away since the
    // last message (the client removes the files of the messages it stored).
    ForgetFreeFileNames();
    std::int32_t total = 0;
    std::uint64_t dataBytes = 0;
    TProgress progress;
    TDataOutcome result = TDataOutcome::Complete;
    // Before the first data line, the line of the DATA command.
    bool previousCrLf = LineEndedWithCrLf();
    bool bareLineFeedsOnly = !previousCrLf;
    std::string line;
    for (;;) {
        if (!ReadLine(line)) return false;
        const TDataLine kind = ClassifyDataLine(line, previousCrLf, bareLineFeedsOnly);
        if (kind == TDataLine::End) break;
        if (kind == TDataLine::Ambiguous) {
            result = TDataOutcome::BadDataEnd;
            break;
        }
        previousCrLf = LineEndedWithCrLf();
        bareLineFeedsOnly = bareLineFeedsOnly && !previousCrLf;
        if (line.size() > 1 && line[0] == '.') line.erase(0, 1);
        dataBytes += line.size() + 2;
        FeedLine(record, line, dataBytes, result);
        // The total saturates rather than wrap on a message of more than 2 GiB.
        const std::int64_t grown = static_cast<std::int64_t>(total) + static_cast<std::int64_t>(line.size());
        total = grown > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(grown);
        progress.Line(total);
    }
    progress.End();
    if (result == TDataOutcome::Complete) result = CompleteRecord(record);
    if (outcome != nullptr) *outcome = result;
    // Every message whose data ended has its number, taken or refused.
    ++MessageCount;
    return true;
}

bool ReceiveMessage() {
    if (!SendReply(kStartMailInput)) return false;
    TMessData record;
    TAttachmentFiles files(record);
    TDataOutcome outcome = TDataOutcome::Complete;
    if (!ReceiveMessageData(record, &outcome)) return false;
    for (const TRefusal& refusal : kRefusals) {
        if (outcome != refusal.outcome) continue;
        files.Remove();
        ReportRefused(refusal.reason);
        // After an ambiguous end the rest of the stream may be commands the peer's sender did not
        // mean: nothing more of it is read.
        return SendReply(refusal.reply) && !refusal.endsSession;
    }
    // An attachment that did not reach its file whole: the client would get a message with a part
    // missing, so it gets none.
    if (record.MimeRoot && !MimeTreeStored(*record.MimeRoot))
        return RefuseUndelivered(record, files, kAttachmentNotStored);
    if (!DeliverMessage(record)) return RefuseUndelivered(record, files);
    files.Keep();
    return SendReply(kMessageProcessed);
}
