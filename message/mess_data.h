// The message record: TMessData is one received mail message as the server hands it to the client.
// The session feeds it the message data line by line (AddDataLine): header lines go into its field
// store (unfolding continuation lines), and the body goes into the plain text Body or, when the header
// declares Mime-Version, into a tree of MIME entities rooted at MimeRoot. The client reads the same
// object stream back into its own TMessData, so the members and their stream order are a contract.
//
// Ownership: the record owns its fields (through TMessFields), its strings and MimeRoot; the stream
// reader hands a new record to the caller. At most one record is built at a time: the unfolding state
// (the pending header line) is shared by all records and emptied at the end of each header.
//
// Bounds: the plain Body holds at most MaxPlainBodySize bytes. A line that would grow it further, or
// a memory failure while it grows, cuts Body below 64 KiB and appends the truncation notice; later
// body lines of that message are dropped. The header takes at most MaxHeaderSize bytes of lines (the
// sum of their lengths): the line that would pass it and every header line after it are dropped, so
// a peer that folds one field forever cannot exhaust memory; the empty line still ends the header.
// Nothing here pumps messages; memory exhaustion in the field store or the MIME entities goes to
// the caller as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "message/header_syntax.h"
#include "message/mess_fields.h"

class TMimeObject;

// The plain body of one message stops growing at 16 MiB.
constexpr std::size_t MaxPlainBodySize = 16u * 1024 * 1024;
// The header lines of one message stop being taken at 4 MiB.
constexpr std::size_t MaxHeaderSize = 4u * 1024 * 1024;

// The notice appended to a cut plain body; requested is the size the failed growth asked for.
std::string BodyTruncationNotice(std::size_t requested);

class TMessData : public TMessFields {
  public:
    TMessData();
    ~TMessData() override;

    // One line of message data, without its line end, already dot-unstuffed.
    void AddDataLine(const std::string& line);
    // HasField of "Mime-Version", through the object.
    std::int16_t HasMimeVersion() const;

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
        TMessData& Record;
    };

  private:
    void AddHeaderLine(const std::string& line);
    void ContinueHeaderLine(const std::string& line);
    void AddBodyLine(const std::string& line);
    void TruncateBody(std::size_t requested);
};
