// The header field store: TMessFields maps header field names to values, at most one field per name
// (names compare without regard to ASCII letter case), keeps the fields in ascending name order in an
// AVL tree, turns them back into header text, and streams itself as the base part of the message
// record and of every MIME entity. TFieldData is one field.
//
// Ordering: names compare byte by byte, unsigned, after mapping a-z to A-Z and nothing else; a name
// sorts before every longer name that begins with it. So "_" (0x5F) sorts after every letter, and
// Content-Type comes before content-typeX. Names starting with "_" are the system's own: stored and
// streamed, never shown in header text.
//
// Ownership: the store owns its fields; removing, clearing or destroying it deletes them. FindField
// and Fields() give access without handing over ownership. The virtual operations are called through
// the object everywhere (the stream reader included), so a subclass override always takes effect.
//
// Results: 16-bit, 1 for success and 0 for failure. The store holds at most 65,535 fields (its count
// is a 16-bit word in the stream); SetField of a new name into a full store stores nothing and
// returns 0. Nothing here pumps messages; only memory exhaustion throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "message/ib_plus_tree.h"
#include "message/streamable.h"
#include "message/strip_spaces.h"

// Removes every space and tab at both ends.
std::string TrimFieldText(std::string_view text);
// Three-way comparison of two field names under the store's ordering.
int CompareFieldNames(std::string_view a, std::string_view b);

class TFieldData {
  public:
    // Both texts are trimmed of spaces and tabs at both ends.
    TFieldData(std::string name, std::string value);
    virtual ~TFieldData() = default;

    std::string Name;
    std::string Value;
};

inline bool operator==(const TFieldData& a, const TFieldData& b) {
    return CompareFieldNames(a.Name, b.Name) == 0;
}
inline bool operator<(const TFieldData& a, const TFieldData& b) {
    return CompareFieldNames(a.Name, b.Name) < 0;
}

// A name to look a field up by, already trimmed as a stored name is.
struct TFieldKey {
    std::string_view Name;
};

inline int TreeCompare(const TFieldData& key, const TFieldData& item) {
    return CompareFieldNames(key.Name, item.Name);
}
inline int TreeCompare(const TFieldKey& key, const TFieldData& item) {
    return CompareFieldNames(key.Name, item.Name);
}

class TMessFields : public TStreamableBase {
  public:
    using Iterator = TIBPlusTreeIterator<TFieldData>;

    TMessFields();
    ~TMessFields() override;
    TMessFields(const TMessFields&) = delete;
    TMessFields& operator=(const TMessFields&) = delete;

    // Splits "name: value" at the first colon; name and value are stripped of spaces (tabs are left
    // for SetField). 0 without a colon or with an empty name; otherwise SetField's result.
    virtual std::int16_t AddLine(const std::string& line);
    // Replaces the value of the field of that name exactly as passed (the first spelling of the name
    // stays), or adds a new field with both texts trimmed. 1, or 0 when the store is full.
    virtual std::int16_t SetField(std::string name, std::string value);
    // 1 when a field was removed (and deleted), 0 when there was none.
    virtual std::int16_t RemoveField(const std::string& name);
    virtual std::int16_t HasField(const std::string& name) const;
    // A copy of the value; empty when there is no such field.
    virtual std::string GetField(const std::string& name) const;
    virtual std::uint16_t GetCount() const;
    // "Name: value\r\n" for every field in name order, except names that are empty or begin with "_".
    virtual std::string GetHeaderText() const;

    // Deletes every field.
    void ClearFields();
    // The stored field of that name, or null; the store keeps it.
    TFieldData* FindField(std::string_view name) const;
    const TIBPlusTree<TFieldData>& Fields() const { return FieldTree; }

    // Stream form (class version 1): word16 count (GetCount), then for each field in name order its
    // name and value, stripped of spaces, as stream strings. Reading clears the store and gives every
    // field to SetField through the object.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TMessFields& fields) : Fields(fields) {}
        void Write(TObjOutStream& os) const override;
        void Read(TObjInStream& is, std::uint32_t version) override;

      private:
        TMessFields& Fields;
    };

  private:
    TIBPlusTree<TFieldData> FieldTree{TShouldDelete::Delete};
};
