// The writing back of an entity as MIME lines: the body read out line by line in its transfer encoding
// (OpenReader, ReadEncodedLine, CloseReader) and the walk over one entity, its rebuilt header
// (BuildHeaderText, with the entity's fields) and then those body lines, that TMimeObjectIterator makes.
#include "mime/mime_writer.h"

#include <istream>
#include <sstream>

#include "codec/base64.h"
#include "codec/file_block_stream.h"
#include "codec/quoted_printable.h"
#include "mime/body_buffer.h"
#include "mime/mime_object.h"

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
