// The header field store over its AVL tree, its header text and its stream form.
#include "message/mess_fields.h"

#include <array>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"

namespace {

// a-z map to A-Z; every other byte is itself.
constexpr std::array<unsigned char, 256> MakeUpperTable() {
    // The braces zero the array first, since a constexpr function may not leave it uninitialised
    // before C++20.
    std::array<unsigned char, 256> t{};
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. For 'b' the sum gives 'B'.
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return t;
}
// Computed at compile time, so it is ready before any static initialiser runs and does not depend
// on the locale.
constexpr std::array<unsigned char, 256> UpperTable = MakeUpperTable();

bool IsSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The result points into the caller's text and is valid only while that text lives unchanged. A
// blank text gives an empty view.
std::string_view TrimmedView(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsSpaceOrTab(text[b])) ++b;
    while (e > b && IsSpaceOrTab(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Trims a text in place, as TrimFieldText does.
void TrimInPlace(std::string& text) {
    // The end is cut first, so that erasing at the front has fewer characters to move.
    std::size_t e = text.size();
    while (e > 0 && IsSpaceOrTab(text[e - 1])) --e;
    text.erase(e);
    std::size_t b = 0;
    while (b < text.size() && IsSpaceOrTab(text[b])) ++b;
    text.erase(0, b);
}

// The call is made for its effect while this constant is initialised; the constructor mentions the
// constant so that it counts as used.
const bool Registered = RegisterStreamable<TMessFields>("TMessFields");

}  // namespace

std::string TrimFieldText(std::string_view text) {
    return std::string(TrimmedView(text));
}

int CompareFieldNames(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte from 0x80 up would be a negative index without the cast.
        unsigned char x = UpperTable[static_cast<unsigned char>(a[i])];
        unsigned char y = UpperTable[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // All shared bytes are equal here, so the length decides: "To" comes before "Topic".
    return a.size() < b.size() ? -1 : 1;
}

TFieldData::TFieldData(std::string name, std::string value) : Name(std::move(name)), Value(std::move(value)) {
    TrimInPlace(Name);
    TrimInPlace(Value);
}

TMessFields::TMessFields() {
    (void)Registered;
}

TMessFields::~TMessFields() = default;  // the tree deletes the fields

std::int16_t TMessFields::AddLine(const std::string& line) {
    // Later colons belong to the value: "Date: 10:30" gives "10:30".
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return 0;
    std::string name = StripSpaces(std::string_view(line).substr(0, colon));
    if (name.empty()) return 0;
    return SetField(std::move(name), StripSpaces(std::string_view(line).substr(colon + 1)));
}

std::int16_t TMessFields::SetField(std::string name, std::string value) {
    // The probe is the name trimmed as a stored name is; one descent finds the field or its place.
    bool inserted = false;
    // The key is a view into name, and the factory moves name away, so the key must not be read
    // once the factory has run.
    TFieldData* field = FieldTree.FindOrAdd(
        TFieldKey{TrimmedView(name)}, [&] { return new TFieldData(std::move(name), std::move(value)); },
        inserted);
    if (field == nullptr) return 0;  // the store is full
    // This relies on the factory not having run for an existing field, so value still holds its
    // text. Nothing is trimmed: storing "\ta" twice gives "a" first and "\ta" after that.
    if (!inserted) field->Value = std::move(value);
    return 1;
}

std::int16_t TMessFields::RemoveField(const std::string& name) {
    return static_cast<std::int16_t>(FieldTree.Detach(TFieldKey{TrimmedView(name)}, TShouldDelete::Delete));
}

std::int16_t TMessFields::HasField(const std::string& name) const {
    return FindField(name) != nullptr ? 1 : 0;
}

// An empty result may also be a field with an empty value; HasField tells the two apart.
std::string TMessFields::GetField(const std::string& name) const {
    TFieldData* field = FindField(name);
    return field != nullptr ? field->Value : std::string();
}

std::uint16_t TMessFields::GetCount() const {
    return FieldTree.GetItemsInContainer();
}

std::string TMessFields::GetHeaderText() const {
    std::string text;
    for (Iterator it(FieldTree); it; it.Next()) {
        const TFieldData* field = it.Current();
        std::string name = StripSpaces(field->Name);
        if (name.empty() || name[0] == '_') continue;
        text += name;
        text += ": ";
        // The value goes out on one line as stored; long values are not folded again.
        text += field->Value;
        text += "\r\n";
    }
    // No empty line is added after the last field, and an empty store gives an empty text.
    return text;
}

void TMessFields::ClearFields() {
    FieldTree.Flush(TShouldDelete::Delete);
}

// The pointer is good until the field is removed or the store is cleared. Value may be changed
// through it, as header unfolding does, but a changed Name would break the tree's order.
TFieldData* TMessFields::FindField(std::string_view name) const {
    return FieldTree.Find(TFieldKey{TrimmedView(name)});
}

void TMessFields::Streamer::Write(TObjOutStream& os) const {
    // The count goes out before the fields, and GetCount is virtual, so what it promises is
    // checked against the tree below.
    std::uint16_t count = Fields.GetCount();
    os.WriteWord16(count);
    std::uint16_t written = 0;
    for (Iterator it(Fields.FieldTree); it && written < count; it.Next(), ++written) {
        const TFieldData* field = it.Current();
        os.WriteString(StripSpaces(field->Name));
        os.WriteString(StripSpaces(field->Value));
    }
    // With fewer fields than announced, a reader would take the bytes that follow for fields.
    if (written != count) os.SetFailed("The field count does not match the fields");
}

void TMessFields::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    Fields.ClearFields();
    std::uint16_t count = is.ReadWord16();
    // The test of the stream ends the loop at the first failure, so a large count before missing
    // data costs no further rounds.
    for (std::uint16_t i = 0; i < count && is.Good(); ++i) {
        std::string name = is.ReadString();
        std::string value = is.ReadString();
        // A pair whose name or value could not be read whole is not stored.
        if (!is.Good()) break;
        // A repeated name replaces the earlier value, so the store may end with fewer fields than
        // the count.
        Fields.SetField(std::move(name), std::move(value));
    }
}
