// The multipart entity: TMimeMultipartObject splits its body lines at the boundary delimiter lines,
// reads each part's header, makes a child entity for the part (CreateMimeObject) and hands it the
// part's lines; nested multiparts split their own parts the same way. Its text view combines the
// children's texts (multipart/alternative shows one child), and it can write itself out again as
// MIME lines with delimiter lines and derived boundaries.
//
// Part headers are unfolded as message headers are: a line that starts with white space continues
// the line before it (an unfolded line is cut at 64 KiB, a bound of the message). The lines before the first
// delimiter (the preamble) are dropped once a delimiter comes; a multipart that receives no delimiter at all
// keeps them as one text/plain child, so a message whose boundary is missing or never matched keeps its text.
//
// Limits: nesting comes from the sender, so it is capped at MaxMimeNesting multipart levels; a
// multipart part below the cap becomes a text entity of its lines. Every walk over the tree (text
// views, sizes, encoding back to lines, the stream writer and reader) stops descending at the cap,
// the stream writer and reader failing their stream there, and destruction does not recurse at all.
// A multipart holds at most MaxMimeChildren children (its count is a 16-bit word in the stream), a
// part header at most 65,535 fields and unfolded lines of MaxPartHeaderLine bytes: what passes one of
// these bounds is dropped and the fault goes to the entity's text budget (mime/text_budget.h), so the
// message is refused as too big rather than taken without it. Every part the multipart makes (and
// its kept preamble) counts in the multipart's own budget.
//
// Ownership: the multipart owns its children and the part being received. Nothing here pumps
// messages; only memory exhaustion throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/mess_fields.h"
#include "mime/mime_object.h"
#include "mime/mime_writer.h"

constexpr int MaxMimeNesting = 64;
constexpr std::size_t MaxMimeChildren = 0xFFFF;

// The boundary used for writing when none is known.
constexpr const char* DefaultMimeBoundary = "=====================806638704==_0";

class TMimeMultipartObject : public TMimeObject {
  public:
    // type multipart, subtype mixed, default transfer-encoding code 1.
    TMimeMultipartObject();
    ~TMimeMultipartObject() override;

    void Reset() override;
    std::uint16_t CountFileAttachments() override;
    std::int32_t TotalSize() override;
    std::string GetText(std::int16_t withHeaders, const char* key) override;
    std::string GetPreferredText(std::int16_t withHeaders, const char* key) override;
    std::int16_t IsStoreEnabled() override;
    std::int16_t SetStoreEnabled(std::int16_t flag) override;
    // Takes Boundary from the boundary parameter the first time one arrives.
    std::int16_t SetContentField(std::string name, std::string value) override;
    std::int16_t BeginBody() override;
    std::int16_t EndBody() override;
    // The part splitter: 1 while the line belongs to the multipart, 0 once it is finished.
    std::int16_t WriteBodyLine(const std::string& line) override;
    std::int16_t OpenReader() override;
    std::int16_t CloseReader() override;
    std::int16_t ReadEncodedLine(std::string& line) override;
    void ReservedHook1(void* first, void* second) override;
    void ReservedHook2(void* first) override;

    // Appends child, which the multipart then owns; false when it is full (child is then deleted,
    // the attachment files it wrote removed, and the fault noted in the budget).
    bool AddChild(std::unique_ptr<TMimeObject> child);
    TMimeObject* LastChild() const;

    // Members after the base part, in order.
    std::int16_t InPreamble = 1;
    TMessFields PartHeaders;
    std::unique_ptr<TMimeObject> CurrentPart;
    std::int16_t Finished = 1;
    TMimeObjectIterator Iterator;
    std::uint16_t PartIndex = 0;
    std::vector<std::unique_ptr<TMimeObject>> Children;
    std::string Boundary;

    // Stream form (class version 1): the TMimeObject part as a base part, the children count as a
    // 16-bit word, then each child as an object reference.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMimeMultipartObject& object) : Object(object) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        TMimeMultipartObject& Object;
    };

  private:
    // Deletes the children and the part being received, and all theirs, without recursion.
    void DeleteChildren();
    // Holds a line before the first delimiter: should no delimiter come at all, the preamble becomes
    // the one text child at EndBody, so the message's only text is not lost.
    void KeepPreambleLine(const std::string& line);
    // Part header lines: folded lines are joined before they reach PartHeaders.
    void AddPartHeaderLine(const std::string& line);
    void FlushPartHeaderLine();

    // The part header line being unfolded; it may grow to MaxPartHeaderLine bytes.
    static constexpr std::size_t MaxPartHeaderLine = 65536;
    std::string PendingHeaderLine;
    // The lines before the first delimiter, as a text entity being received.
    std::unique_ptr<TMimeObject> PreamblePart;
};
