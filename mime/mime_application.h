// The application entity: TMimeApplicationObject is the entity for the top-level types application,
// image, audio and video. Its body is decoded straight into a file of its own in the download
// directory (DownloadDir), under a free name (FreeFileName) derived from the name the sender proposed,
// and the entity records the file's path in its Content-Type parameter "x-fullname". Parts of the
// inline subtypes (InlineSubtypes: rtf, x-dorvane96, x-tx) stay in memory like a text body.
//
// The sender's name is reduced to its last path component (no directory, no drive, no ".."), so a
// saved attachment always lands inside the download directory; the file is created exclusively, never
// through a symbolic link and never onto a file that appeared after the name was probed.
//
// Ownership: the entity owns its open file stream; the saved file stays in the download directory
// after the entity is destroyed (the client owns it). A file that cannot be created makes the body an
// error text ("<path>: reason\n"); nothing throws for it. Nothing here pumps messages.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mime/download_dir.h"
#include "mime/mime_object.h"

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
// its last path component (after the last "/", "\" or ":"), without "..", stripped of spaces; empty
// when nothing usable is left.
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

    // Whether the subtype is one of InlineSubtypes.
    bool IsInline() const;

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
    // Opens the file for the body under a free name; false (and the body an error text) on failure.
    bool CreateBodyFile();

    // Raw lines (codes other than 4 and 8) are joined by CR LF, as they travelled; the LF of a
    // quoted-printable hard break waits for the next line.
    bool FirstRawLine = true;
    bool PendingBreak = false;
};
