// The writing back of an entity as MIME lines. TMimeObject's OpenReader, ReadEncodedLine and
// CloseReader (declared with the entity, mime/mime_object.h) are defined beside TMimeObjectIterator,
// which walks one entity as MIME text lines: its header lines (the entity's BuildHeaderText), the
// empty line that ends a header, then its encoded body lines. A multipart entity walks its parts with
// it.
//
// Ownership: the iterator does not own its entity, which must outlive the walk; it owns the stream
// over the header text. Results as the entity's: NextLine is 1 while more body lines follow, 0
// otherwise, and the entity is finished when Entity has become null. Nothing here pumps messages;
// only memory exhaustion throws.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

class TMimeObject;

// Walks one entity as MIME text lines; Start begins again with another entity (or none).
class TMimeObjectIterator {
  public:
    explicit TMimeObjectIterator(TMimeObject* entity = nullptr);
    virtual ~TMimeObjectIterator();
    TMimeObjectIterator(const TMimeObjectIterator&) = delete;
    TMimeObjectIterator& operator=(const TMimeObjectIterator&) = delete;

    std::int16_t Start(TMimeObject* entity);
    // The next line; Entity becomes null with the entity's last line.
    std::int16_t NextLine(std::string& line);

    TMimeObject* Entity = nullptr;
    std::string HeaderLines;
    std::unique_ptr<std::istream> HeaderStream;

  private:
    bool SeparatorDue = false;
};
