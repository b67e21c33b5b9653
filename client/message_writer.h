// TMessageWriter: writes a message record out as the message a Maildir stores, piece by piece into a
// sink, never whole in memory: first the lines a delivery agent adds (Return-Path, Delivered-To and
// Received, from the session's envelope), then the record's header fields, then its body - for a MIME
// message the entity tree as MIME text (multipart delimiters, each entity's header and its body
// encoded again by its transfer encoding; an attachment's bytes are read from its file). Every line
// ends in LF. A Return-Path that came with the message gives way to the delivery's own. The internal
// parameter "x-fullname" (an attachment's path in the download folder) and
// fields whose names begin with "_" are not written.
//
// Attachments: an application entity that is not inline must name a file that the opener can open;
// one without a file (no path, an error text in place of its bytes) or whose file cannot be read
// fails the writing, so the message is never stored without its bytes.
//
// Plain bodies: one in memory (Body) and one left in the stream's file (BodyFile) give the same bytes:
// every CR LF becomes LF, and a body that does not end in LF gets one. The one in the file is copied
// a block of PlainBlockBytes at a time, never held whole; a file that ends before the body does fails
// the writing.
//
// Ownership: the writer changes the record's entities as their header text is rebuilt (the caller
// discards the record afterwards); bodies left in a stream's file are read while writing, so that
// file must stay open. Results: Write is false with a reason in error; what reached the sink by then
// is to be discarded. Nothing here pumps messages; only memory exhaustion throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/envelope.h"

class TMessData;
class TMimeObject;
class TMimeApplicationObject;

class TMessageWriter {
  public:
    // Takes size bytes of the message; false when they could not be written.
    using TSink = std::function<bool(const char* data, std::size_t size)>;
    // Opens the file an attachment names (pathText as the record holds it): the stream, with
    // posixPath and size (the file's length when opened) set; null with a reason in error.
    using TOpener = std::function<std::unique_ptr<std::istream>(
        const std::string& pathText, std::string& posixPath, std::uint64_t& size, std::string& error)>;

    // The block in which a plain body left in a file is read and written.
    static constexpr std::size_t PlainBlockBytes = 65536;

    TMessageWriter(TSink sink, TOpener opener);

    bool Write(TMessData& record, const TEnvelope& envelope, std::time_t received, std::string& error);

    // Bytes handed to the sink.
    std::uint64_t Bytes() const { return written_; }
    // The files of the attachments read, as POSIX paths.
    const std::vector<std::string>& AttachmentFiles() const { return files_; }

  private:
    bool Put(std::string_view text);
    bool Line(std::string_view text);
    // Header text with CR LF or LF line ends, written with LF ends.
    bool HeaderText(std::string_view text);
    bool Entity(TMimeObject& entity, int depth, const std::string& parentBoundary, std::string& error);
    bool Multipart(TMimeObject& entity, int depth, const std::string& parentBoundary, std::string& error);
    bool StoredAttachment(TMimeApplicationObject& entity, std::string& error);
    bool PlainBodyInFile(const TMessData& record, std::string& error);
    bool EncodedBody(std::istream& in, std::uint16_t encoding, std::uint64_t& bytes);
    bool Base64Body(std::istream& in, std::uint64_t& bytes);
    bool Base64BodyAhead(std::istream& in, std::uint64_t& bytes);
    bool QuotedPrintableBody(std::istream& in, std::uint64_t& bytes);
    bool UnencodedBody(std::istream& in, std::uint64_t& bytes);

    TSink sink_;
    TOpener opener_;
    std::uint64_t written_ = 0;
    bool sinkFailed_ = false;
    std::vector<std::string> files_;
    // The areas of a Base64 body's blocks, kept for the next body: the bytes read and their text.
    static constexpr std::size_t kFirstBlockLines = 128;
    static constexpr std::size_t kLargestBlockLines = 4096;
    std::unique_ptr<char[]> inBlock_;
    std::unique_ptr<char[]> outBlock_;
    std::size_t blockBytes_ = 0;
};

// The lines a delivery agent adds at the top of a message, each ending in LF.
std::string DeliveryHeader(const TEnvelope& envelope, std::time_t received);
// An RFC 5322 date-time in local time with its zone offset ("Fri, 25 Dec 2026 14:07:05 +0100").
std::string MailDate(std::time_t when);
