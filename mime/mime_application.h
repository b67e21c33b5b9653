// The application entity: TMimeApplicationObject is the entity for the top-level types application,
// image, audio and video. Its body is decoded straight into a file of its own in the download
// directory (DownloadDir), under a free name (FreeFileName) derived from the name the sender proposed,
// and the entity records the file's path in its Content-Type parameter "x-fullname". Parts of the
// inline subtypes (InlineSubtypes: rtf, x-dorvane96, x-tx) stay in memory like a text body.
//
// The sender's name is reduced to its last path component (no directory, no drive; "." and ".."
// name no file), so a saved attachment always lands inside the download directory; the file is
// created exclusively, never through a symbolic link and never onto a file that appeared after the
// name was probed. A large attachment streams to its file whatever its size.
//
// Ownership: the entity owns its open file stream; the saved file stays in the download directory
// after the entity is destroyed (the client owns it), unless RemoveStoredFile removes it for a
// message that is not delivered. A file that cannot be created makes the body an error text
// ("<path>: reason\n"); nothing throws for it. Such an entity, and one whose writes failed or were
// short, is not stored whole (StoredWhole false): its message must not be accepted as it is. Nothing
// here pumps messages.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mime/download_dir.h"
#include "mime/mime_object.h"
#include "platform/files.h"

// The subtypes (lower case) whose parts are kept in memory.
extern std::set<std::string> InlineSubtypes;

// One application-type record: Key stripped and lower case, Code stripped and upper case, Label
// stripped; equality and ordering by Key.
class TMimeAppType {
  public:
    TMimeAppType(std::string_view key, std::string_view code, std::string_view label);
    virtual ~TMimeAppType() = default;
    TMimeAppType(const TMimeAppType& other);
    TMimeAppType& operator=(const TMimeAppType& other);

    std::string Key;
    std::string Code;
    std::string Label;

  private:
    void Normalise();
};

inline bool operator==(const TMimeAppType& a, const TMimeAppType& b) {
    return a.Key == b.Key;
}
inline bool operator<(const TMimeAppType& a, const TMimeAppType& b) {
    return a.Key < b.Key;
}

// The process-wide application types; AddAppType replaces an entry with an equal key.
extern std::vector<TMimeAppType> AppTypes;
void AddAppType(std::string_view key, std::string_view code, std::string_view label);

// The sender's proposed file name reduced to what may name a file inside the download directory:
// its last path component (after the last "/", "\" or ":"), stripped of spaces; empty when nothing
// is left or what is left is "." or "..", which name directories.
std::string AttachmentFileName(std::string_view senderName);

class TMimeApplicationObject : public TMimeObject {
  public:
    // type application, subtype octet-stream, default transfer-encoding code 8.
    TMimeApplicationObject();
    ~TMimeApplicationObject() override;

    void Reset() override;
    std::uint16_t CountFileAttachments() override;
    std::int32_t TotalSize() override;
    std::string GetText(std::int16_t withHeaders, const char* key) override;
    std::string GetPreferredText(std::int16_t withHeaders, const char* key) override;
    // Adds the Content-Disposition filename (lower case, unquoted) as FileName.
    std::int16_t SetContentField(std::string name, std::string value) override;
    std::int16_t BeginBody() override;
    std::int16_t EndBody() override;
    std::int16_t WriteBodyLine(const std::string& line) override;
    std::int16_t OpenReader() override;
    std::int16_t CloseReader() override;
    std::int16_t ReadEncodedLine(std::string& line) override;
    // "x-fullname", the path of the file an attachment is saved to, which the entity sets itself; an
    // inline part has no file, and its parameters stay as the sender gave them.
    bool KeepsParamPlain(std::string_view name) const override;

    // Whether the subtype is one of InlineSubtypes (a set made once at start). It is asked for every
    // body line, so the answer is kept and looked up again only when Subtype changes.
    bool IsInline() const;

    // False when the file of this attachment could not be created or a write to it failed or was
    // short; true for a file written whole so far, for an inline part and when storing is disabled.
    bool StoredWhole() const;
    // Closes the file if it is still open and removes it when the entity created it and it is still
    // that file; the entity then forgets it.
    void RemoveStoredFile();

    // The file name proposed by the sender, as found in the header and cleaned.
    std::string FileName;

    // Stream form (class version 1): the TMimeObject part as a base part; FileName is not streamed
    // (the path travels as "x-fullname").
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMimeApplicationObject& object) : Object(object) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        TMimeApplicationObject& Object;
    };

  private:
    // The path of the stored file: "x-fullname", or FileName without it.
    std::string StoredPath() const;
    // The stream becomes the Writer, and its file the one this entity created.
    void AdoptCreatedFile(std::unique_ptr<std::ostream> stream, const std::string& path);

    // Raw lines (codes other than 4 and 8) are joined by CR LF, as they travelled; the LF of a
    // quoted-printable hard break waits for the next line.
    bool FirstRawLine = true;
    bool PendingBreak = false;

    // The subtype IsInline last looked at, and whether it is inline.
    mutable std::string SubtypeSeen;
    mutable bool SubtypeInline = false;
    mutable bool SubtypeKnown = false;

    // The file could not be created, or a write to it failed.
    bool StoreFailed = false;
    // The file this entity created (exclusively) and its identity, until it is removed or forgotten.
    std::string CreatedPath;
    platform::FileIdentity CreatedIdentity;
};
