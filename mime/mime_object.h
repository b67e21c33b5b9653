// The MIME entity base: TMimeObject is one entity of a message body, with its own header fields (it is
// a TMessFields), its media type, subtype and Content-Type parameters (TMimeParam), its transfer
// encoding, its content-encryption state and its decoded body. TMimeTextObject, TMimeApplicationObject
// and TMimeMultipartObject derive from it; CreateMimeObject and MakeMimeObject choose the class from a
// Content-Type. TMimeObjectIterator (mime/mime_writer.h) walks one entity as MIME text lines (header,
// empty line, encoded body).
//
// Flow: CreateMimeObject on a header store, BeginBody, WriteBodyLine per received line, EndBody; then
// GetText, TotalSize and the stream writer. BuildHeaderText rebuilds the MIME fields into the header;
// OpenReader / ReadEncodedLine / CloseReader turn the body back into MIME lines (they are defined with
// the iterator in mime_writer.cpp).
//
// Parameters: values are kept as given, quotes included (a ";" inside a quoted value belongs to it).
// The exception is "x-fullname" of an attachment (an application entity that saves its body to a
// file), which the entity sets itself to the file's path: it is kept as plain text, written as a
// quoted string when its text needs it (a ";" or a double quote in the path) and read back plain. An
// "x-fullname" a sender put on any other entity is a parameter like the others, kept as it came.
//
// Ownership: the factories return new entities owned by the caller; an entity owns its fields,
// parameters, body, Writer and Reader. A body left in a file by the stream reader (FileHandle,
// FileOffset) belongs to that file's owner: the handle must stay open while the entity may read it.
//
// Results: 16-bit; 1 or 0 as the operation says, and for the encryption operations 0 done, -1 nothing
// to work on, -2 key needed but none available, -3 unknown method, -4 wrong state. Keys are
// zero-terminated texts; null means no key. Nothing here pumps messages; only memory exhaustion throws
// (WriteBodyLine catches it, loses that line and tells the entity's text budget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/mess_fields.h"
#include "message/streamable.h"
#include "message/strip_spaces.h"
#include "mime/text_budget.h"

// Transfer-encoding codes (Encoding, DefaultEncoding).
constexpr std::uint16_t MIME_ENC_OTHER = 1;
constexpr std::uint16_t MIME_ENC_7BIT = 2;
constexpr std::uint16_t MIME_ENC_QP = 4;
constexpr std::uint16_t MIME_ENC_BASE64 = 8;
constexpr std::uint16_t MIME_ENC_BINHEX = 16;
constexpr std::uint16_t MIME_ENC_8BIT = 32;
constexpr std::uint16_t MIME_ENC_BINARY = 64;
constexpr std::uint16_t MIME_ENC_X = 128;

// Result codes of the content-encryption operations.
constexpr std::int16_t MIME_NO_BODY = -1;
constexpr std::int16_t MIME_KEY_NEEDED = -2;
constexpr std::int16_t MIME_UNKNOWN_METHOD = -3;
constexpr std::int16_t MIME_WRONG_STATE = -4;

// The work area of WriteBodyLine: a received line is decoded into it in pieces of at most this size.
constexpr std::size_t MIME_WORK_AREA = 1024;

// Stripping removes the space character only (StripSpaces, StripChar of message/strip_spaces.h);
// MimeStrip is StripSpaces under the name callers of this layer know. Lower case maps A-Z to a-z and
// nothing else.
inline std::string MimeStrip(std::string_view text) {
    return StripSpaces(text);
}
std::string MimeLower(std::string_view text);
// Reads one parameter (name=value) of a header value from pos on, up to the ";" that ends it, and
// moves pos past that ";". A value that opens with a double quote runs to its closing quote (a
// backslash takes the next character as it is), so a ";" inside it belongs to the value; a quoted
// string that does not close before a ";" or the end is read as ordinary characters.
std::string_view MimeReadParameter(std::string_view text, std::size_t& pos);
// Whether a parameter (by its lower-case name) is one the entities that set it keep as plain text
// (KeepsParamPlain): they write such a value themselves, as a quoted string when its text needs it,
// and read a quoted one back plain.
bool MimeIsPlainParam(std::string_view name);

// One Content-Type parameter. Entities store the name stripped and in lower case, the value as given.
class TMimeParam {
  public:
    TMimeParam() = default;
    TMimeParam(std::string name, std::string value) : Name(std::move(name)), Value(std::move(value)) {}
    virtual ~TMimeParam() = default;
    TMimeParam(const TMimeParam&) = default;
    TMimeParam& operator=(const TMimeParam&) = default;

    std::string Name;
    std::string Value;
};

// Equality and ordering by Name only.
inline bool operator==(const TMimeParam& a, const TMimeParam& b) {
    return a.Name == b.Name;
}
inline bool operator<(const TMimeParam& a, const TMimeParam& b) {
    return a.Name < b.Name;
}

class TMimeObject : public TMessFields {
  public:
    // The entity of the stream reader: empty defaults, default encoding 1, filled by the reader.
    TMimeObject();
    TMimeObject(std::string type, std::string subtype, std::uint16_t defaultEncoding);
    ~TMimeObject() override;
    TMimeObject(const TMimeObject&) = delete;
    TMimeObject& operator=(const TMimeObject&) = delete;

    // Header fields: every field that reaches an entity passes through SetContentField.
    std::int16_t AddLine(const std::string& line) override;
    std::int16_t SetField(std::string name, std::string value) override;

    // Back to the constructed state (without the constructor's charset parameter).
    virtual void Reset();
    // The entity takes bytes (size of them) as its body; a null block gives no body.
    virtual void AdoptBody(std::unique_ptr<char[]> bytes, std::int32_t size);
    // The body becomes a copy of size bytes; text callers include the terminating zero in size.
    virtual void SetBody(const void* bytes, std::int32_t size);
    virtual std::int16_t Encrypt(std::string method, const char* key);
    virtual std::int16_t EncryptByCode(std::uint16_t code, const char* key);
    virtual std::int16_t DecryptBuffer(char* bytes, std::int32_t length, const char* key);
    virtual std::int16_t DecryptBody(const char* key);
    // The decrypted body as text, the body itself left encrypted; empty when it cannot be decrypted.
    virtual std::string DecryptedText(const char* key);
    virtual std::uint16_t CountFileAttachments();
    virtual std::int16_t IsEncrypted();
    virtual std::int16_t NeedsKey();
    // Header text length plus BodySize: an estimate for sizing the delivery buffer.
    virtual std::int32_t TotalSize();
    virtual std::string GetText(std::int16_t withHeaders, const char* key);
    virtual std::string GetPreferredText(std::int16_t withHeaders, const char* key);
    virtual std::int16_t IsStoreEnabled();
    virtual std::int16_t SetStoreEnabled(std::int16_t flag);
    // Stores the field and interprets Content-Type and Content-Transfer-Encoding: 0 for those two,
    // 1 for any other field.
    virtual std::int16_t SetContentField(std::string name, std::string value);
    virtual std::int16_t BeginBody();
    virtual std::int16_t EndBody();
    virtual std::int16_t WriteBodyLine(const std::string& line);
    // 0 with a Reader over the body, -1 when there is no body.
    virtual std::int16_t OpenReader();
    virtual std::int16_t CloseReader();
    // Rebuilds Content-Type (and Content-Transfer-Encoding for codes 4 and 8) in the field store and
    // returns all fields as "Name: value" lines separated by LF, without a line end at the end.
    virtual std::string BuildHeaderText();
    // One encoded body line: 1 when more follows, 0 for the last line (or at the end), -1 without a
    // Reader.
    virtual std::int16_t ReadEncodedLine(std::string& line);
    virtual void ReservedHook1(void* first, void* second);
    virtual void ReservedHook2(void* first);
    // Whether the parameter (by its lower-case name) is one this entity sets itself and keeps plain:
    // none here.
    virtual bool KeepsParamPlain(std::string_view name) const;

    // Parameters; names compare stripped and in lower case, the list keeps insertion order.
    std::string GetParam(std::string_view name) const;
    std::int16_t HasParam(std::string_view name) const;
    std::int16_t SetParam(std::string_view name, std::string value);
    std::int16_t RemoveParam(std::string_view name);

    void ParseContentType(std::string_view value);
    void ParseTransferEncoding(std::string_view value);
    void SetEncryptionMethod(std::string_view method);

    // Sets the process-wide download directory and returns a copy of the new value.
    static std::string SetDownloadDir(std::string directory);

    // Members, in the order of the entity's data model.
    std::int16_t StoreEnabled = 1;
    std::string DefaultType;
    std::string DefaultSubtype;
    std::uint16_t DefaultEncoding = MIME_ENC_OTHER;
    std::unique_ptr<std::ostream> Writer;
    std::unique_ptr<std::istream> Reader;
    std::string Type;
    std::string Subtype;
    std::vector<TMimeParam> Params;
    std::uint16_t Encoding = MIME_ENC_OTHER;
    std::uint16_t CryptMethod = 0;
    std::int16_t IsClear = 1;
    std::unique_ptr<char[]> Body;
    std::int32_t BodySize = 0;
    std::int16_t FileHandle = -1;
    std::int32_t FileOffset = -1;
    // The budget of the message this entity was received into (not owned; null counts nothing): the
    // text the entity takes into memory and what it loses go there.
    TTextBudget* Budget = nullptr;

    // Stream form (class version 1): the TMessFields base part, BodySize as word32 and, when it is
    // positive, the body bytes. A reader that offers TPStreamPos leaves the body in its file.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMimeObject& object) : Object(object) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        TMimeObject& Object;
    };

  protected:
    using TByteSink = std::function<void(const char*, std::size_t)>;
    // Decodes one received line by Encoding and hands the bytes to sink, in pieces of at most the
    // work area. Codes other than 4 and 8 give the line's text up to a zero byte, and an LF when
    // lineEnd is set.
    void DecodeBodyLine(std::string_view line, bool lineEnd, const TByteSink& sink) const;
    // The body bytes without the terminating zero byte (if it has one), in memory or in its file.
    std::int32_t ContentSize() const;
    // The number of body bytes a content-encryption method transforms, the same for encryption and
    // decryption.
    std::int32_t CryptLength(std::uint16_t method) const;
    // Loads a body left in its file into memory (with a zero byte after it); false when there is none.
    bool LoadFileBody();
    // Encodes one line of a text reader (up to LF) by Encoding.
    std::int16_t ReadEncodedTextLine(std::istream& reader, std::string& line) const;
    // Obtains the key for the encryption operations: the given one or the provider's.
    static bool ObtainKey(const char* key, std::string& out);
    // Counts bytes taken into memory, and a loss, in the entity's budget (if it has one).
    void HoldText(std::size_t bytes) const {
        if (Budget != nullptr) Budget->Hold(bytes);
    }
    void LoseText(TMimeFault fault) const {
        if (Budget != nullptr) Budget->Lose(fault);
    }
    // Resets the base part only (the destructor uses it).
    void ResetBase();
};

// Builds the entity for a Content-Type value: application, image, audio and video give an application
// entity, multipart a multipart entity (unless multipartAllowed is false), everything else a text
// entity. The caller owns the result.
std::unique_ptr<TMimeObject> MakeMimeObject(std::string_view contentType, bool multipartAllowed = true);
// Builds the entity for a header store and moves the five MIME fields (Content-Type,
// Content-Transfer-Encoding, Content-ID, Content-Description, Content-Disposition) into it. The
// entity counts what it holds and loses in budget (none when it is null).
std::unique_ptr<TMimeObject> CreateMimeObject(TMessFields& header, TTextBudget* budget = nullptr,
                                              bool multipartAllowed = true);
