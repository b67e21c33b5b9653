// The text entity: the base entity with SetText, and its stream form.
#include "mime/mime_text.h"

#include <climits>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"

namespace {

const bool Registered = RegisterStreamable<TMimeTextObject>("TMimeTextObject");

}  // namespace

TMimeTextObject::TMimeTextObject() : TMimeObject("text", "plain", MIME_ENC_OTHER) {
    (void)Registered;
}

TMimeTextObject::~TMimeTextObject() = default;

void TMimeTextObject::SetText(std::string text, std::string encoding) {
    // A text too long for a body keeps as much as fits, still zero-terminated.
    if (text.size() > INT32_MAX - 17) text.resize(INT32_MAX - 17);
    SetBody(text.c_str(), static_cast<std::int32_t>(text.size() + 1));
    ParseTransferEncoding(encoding);
}

void TMimeTextObject::Streamer::Write(TObjOutStream& os) const {
    os.WriteBase(TMimeObject::Streamer(Object));
}

void TMimeTextObject::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    TMimeObject::Streamer base(Object);
    is.ReadBase(base);
}
