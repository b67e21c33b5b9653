// The text entity: TMimeTextObject holds the decoded bytes of a text part (and of every part that is
// neither application, image, audio, video nor multipart) in memory and shows them as text. The
// charset parameter is carried, never interpreted. It behaves as TMimeObject and adds SetText.
//
// Ownership, results and re-entrancy as for TMimeObject: nothing here pumps messages.
#pragma once

#include <string>

#include "mime/mime_object.h"

class TMimeTextObject : public TMimeObject {
  public:
    // type text, subtype plain, default transfer-encoding code 1, charset us-ascii.
    TMimeTextObject();
    ~TMimeTextObject() override;

    // The body becomes text with its terminating zero byte; encoding names the transfer encoding the
    // body is to be written out in (the text itself is taken as already decoded).
    virtual void SetText(std::string text, std::string encoding);

    // Stream form (class version 1): the TMimeObject part as a base part, nothing else.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMimeTextObject& object) : Object(object) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        TMimeTextObject& Object;
    };
};
