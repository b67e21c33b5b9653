// The message record: TMessData is one received mail message as the server hands it to the client.
// The session feeds it the message data line by line (AddDataLine): header lines go into its field
// store (unfolding continuation lines), and the body goes into the plain text Body or, when the header
// declares Mime-Version, into a tree of MIME entities rooted at MimeRoot. The client reads the same
// object stream back into its own TMessData, so the members and their stream order are a contract.
//
// Held text: the record owns the text budget of its MIME entities (mime/text_budget.h), which it
// gives to MimeRoot when it makes it; HeldTextBytes() is the header lines, the plain body and the
// entities' text together, MimeFault() the first thing the entities lost.
//
// Ownership: the record owns its fields (through TMessFields), its strings and MimeRoot; the stream
// reader hands a new record to the caller. At most one record is built at a time: the unfolding state
// (the pending header line) is shared by all records and emptied at the end of each header.
//
// Bounds: the plain Body holds at most MaxPlainBodySize bytes, the header at most MaxHeaderSize bytes
// of lines (the sum of their lengths) in at most 65,535 fields. The line that would pass a bound, and
// every later line of the same part (header or body), is dropped, and LimitPassed() says which bound
// it was: such a record is not the message that was sent, and the reception refuses it instead of
// handing it on. A memory failure while the plain body grows drops the body and is told the same way.
// The empty line still ends a header that passed its bound, so memory stays bounded whatever the
// peer sends. Nothing here pumps messages; memory exhaustion in the field store or the MIME entities
// goes to the caller as std::bad_alloc.
//
// A plain body left in a file: a stream reader that offers TPStreamPos and LeavesPlainBody leaves the
// body in its file and sets BodyFile (Body stays empty); the file must stay open while the body is
// read from it. Such a record cannot be written to a stream again (the stream fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "message/header_syntax.h"
#include "message/mess_fields.h"
#include "mime/text_budget.h"

class TMimeObject;

// The plain body of one message stops growing at 16 MiB.
constexpr std::size_t MaxPlainBodySize = 16u * 1024 * 1024;
// The header lines of one message stop being taken at 4 MiB.
constexpr std::size_t MaxHeaderSize = 4u * 1024 * 1024;

// The first bound a record passed while its lines arrived.
enum class TRecordLimit { None, Body, HeaderSize, FieldCount, Memory };

class TMessData : public TMessFields {
  public:
    TMessData();
    ~TMessData() override;

    // One line of message data, without its line end, already dot-unstuffed.
    void AddDataLine(const std::string& line);
    // HasField of "Mime-Version", through the object.
    std::int16_t HasMimeVersion() const;
    // The first bound passed (None while the record holds every line it was given).
    TRecordLimit LimitPassed() const { return Limit; }
    // The text the record holds in memory: the header lines taken, the plain body and the text of
    // its MIME entities.
    std::uint64_t HeldTextBytes() const { return HeaderBytes + Body.size() + MimeBudget.HeldBytes(); }
    // The first thing the record's MIME entities lost (None while they kept everything).
    TMimeFault MimeFault() const { return MimeBudget.Fault(); }

    // Where a plain body left in the stream's file lies: the handle, the offset of its first byte and
    // its length. Handle is -1 when the body is in Body.
    struct TBodyInFile {
        std::int16_t Handle = -1;
        std::int32_t Offset = -1;
        std::uint32_t Size = 0;
    };
    bool BodyInFile() const { return BodyFile.Handle >= 0; }

    // Members, in the order of the record's data model.
    std::int16_t ParseState = 0;  // 0 while header lines arrive, 1 after the empty line
    std::int32_t ClientValue1 = -1;
    std::string ClientText1;
    std::string ClientText2;
    std::string ClientText3 = "INT";
    std::int16_t ClientShort1 = 0;
    std::int16_t ClientShort2 = 0;
    std::int32_t ClientValue2 = 0;
    std::string ClientText4;
    std::string Body;
    std::int16_t WorkValue1 = -1;
    std::int32_t WorkValue2 = -1;
    std::int32_t WorkValue3 = 0;
    TTimeValue MessageDate;
    TTimeValue ReceivedTime;
    std::unique_ptr<TMimeObject> MimeRoot;
    TBodyInFile BodyFile;  // not part of the stream form: set by a reader that left the body

    // Stream form (class version 1): the TMessFields base part, ClientValue1, ClientText1..3,
    // ClientShort1 and ClientShort2 as sign-extended word32, ClientValue2, ClientText4, Body (empty
    // for a MIME message), MessageDate, ReceivedTime, a word32 flag and, when it is 1, MimeRoot as an
    // object reference. Reading resets the working values and takes MimeRoot only when the object
    // is a TMimeObject.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMessData& record) : Record(record) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        void ReadBody(TObjInStream& is);
        TMessData& Record;
    };

  private:
    void AddHeaderLine(const std::string& line);
    void ContinueHeaderLine(const std::string& line);
    void AddBodyLine(const std::string& line);
    void PassLimit(TRecordLimit limit);
    void DropBody(TRecordLimit limit);

    TRecordLimit Limit = TRecordLimit::None;
    bool BodyDropped = false;     // the plain body passed its bound; later body lines are dropped
    std::size_t HeaderBytes = 0;  // header data taken so far, line by line
    TTextBudget MimeBudget;       // what MimeRoot and its parts hold in memory and lost
};
