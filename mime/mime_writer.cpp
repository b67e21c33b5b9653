// The writing back of an entity as MIME lines: the rebuilt header (BuildHeaderText), the body read
// out line by line in its transfer encoding (OpenReader, ReadEncodedLine, CloseReader) and the walk
// over one entity that TMimeObjectIterator makes of the two.
#include "mime/mime_writer.h"

#include <istream>
#include <sstream>
#include <string_view>

#include "codec/base64.h"
#include "codec/crypt_method.h"
#include "codec/file_block_stream.h"
#include "codec/quoted_printable.h"
#include "mime/body_buffer.h"
#include "mime/mime_object.h"

namespace {

// A value that would not be read back as it is when written bare: a ";" would end it, a double
// quote could open a quoted string, spaces at its ends would be stripped.
bool NeedsQuoting(std::string_view value) {
    return value.find_first_of(";\"") != std::string_view::npos ||
           (!value.empty() && (value.front() == ' ' || value.back() == ' '));
}

std::string Quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// ---- header rebuilding -----------------------------------------------------------------------------

std::string TMimeObject::BuildHeaderText() {
    const std::int16_t clear = IsClear;
    RemoveParam("x-encryption");
    if (CryptMethod == CRYPT_ROT13 || CryptMethod == CRYPT_BLOWFISH)
        SetParam("X-Encryption", CryptMethodName(CryptMethod));

    std::string value = Type + "/" + Subtype;
    if (!Params.empty()) {
        value += ';';
        for (const TMimeParam& p : Params) {
            value += p.Name;
            value += '=';
            value += KeepsParamPlain(p.Name) && NeedsQuoting(p.Value) ? Quoted(p.Value) : p.Value;
            value += ';';
        }
        while (!value.empty() && value.back() == ';') value.pop_back();
    }
    SetField("Content-Type", std::move(value));

    RemoveField("Content-Transfer-Encoding");
    if (Encoding == MIME_ENC_QP) SetField("Content-Transfer-Encoding", "Quoted-Printable");
    if (Encoding == MIME_ENC_BASE64) SetField("Content-Transfer-Encoding", "Base64");

    std::string text;
    for (Iterator it(Fields()); it; it.Next()) {
        const TFieldData* field = it.Current();
        text += field->Name;
        text += ": ";
        text += field->Value;
        text += '\n';
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    IsClear = clear;
    return text;
}

// ---- body as MIME lines ----------------------------------------------------------------------------

std::int16_t TMimeObject::OpenReader() {
    Reader.reset();
    // The terminating zero byte of a body is not content: it is not written out.
    if (Body) {
        Reader = std::make_unique<TBodyReader>(Body.get(), static_cast<std::size_t>(ContentSize()));
        return 0;
    }
    if (FileHandle >= 0 && FileOffset >= 0 && BodySize != 0) {
        Reader = std::make_unique<ifileblockstream>(FileHandle, FileOffset, ContentSize());
        return 0;
    }
    return -1;
}

std::int16_t TMimeObject::CloseReader() {
    Reader.reset();
    return 0;
}

std::int16_t TMimeObject::ReadEncodedTextLine(std::istream& reader, std::string& line) const {
    line.clear();
    if (!reader.good() || reader.peek() == std::istream::traits_type::eof()) return 0;
    if (Encoding == MIME_ENC_BASE64) {
        line = EncodeBase64Line(reader);
    } else {
        std::string text;
        std::getline(reader, text, '\n');
        line = Encoding == MIME_ENC_QP ? EncodeQP(text.data(), static_cast<std::ptrdiff_t>(text.size()))
                                       : std::move(text);
    }
    return reader.good() && reader.peek() != std::istream::traits_type::eof() ? 1 : 0;
}

std::int16_t TMimeObject::ReadEncodedLine(std::string& line) {
    if (!Reader) return -1;
    return ReadEncodedTextLine(*Reader, line);
}

// ---- TMimeObjectIterator ---------------------------------------------------------------------------

TMimeObjectIterator::TMimeObjectIterator(TMimeObject* entity) {
    Start(entity);
}

TMimeObjectIterator::~TMimeObjectIterator() = default;

std::int16_t TMimeObjectIterator::Start(TMimeObject* entity) {
    HeaderStream.reset();
    Entity = entity;
    SeparatorDue = false;
    if (entity == nullptr) return 0;
    entity->OpenReader();
    HeaderLines = entity->BuildHeaderText();
    HeaderStream = std::make_unique<std::istringstream>(HeaderLines);
    SeparatorDue = true;
    return 0;
}

std::int16_t TMimeObjectIterator::NextLine(std::string& line) {
    line.clear();
    if (HeaderStream && HeaderStream->good()) {
        std::getline(*HeaderStream, line, '\n');
        if (!HeaderStream->good() || HeaderStream->peek() == std::istream::traits_type::eof())
            HeaderStream.reset();
        return 0;
    }
    if (SeparatorDue) {
        SeparatorDue = false;
        return 0;
    }
    if (Entity == nullptr) return 0;
    const std::int16_t r = Entity->ReadEncodedLine(line);
    if (r > 0) return r;
    // The last line, or an entity without a reader (no body): the entity is finished either way,
    // so a caller that walks until Entity is null always comes to an end.
    Entity->CloseReader();
    Entity = nullptr;
    return 0;
}
