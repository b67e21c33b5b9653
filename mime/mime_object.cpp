// The MIME entity base: header interpretation, parameters and the rebuilt header, body reception and
// storage, text views, content encryption, the stream form and the factories. The body read back as
// MIME lines, and the walk over an entity's lines, are in mime_writer.cpp.
#include "mime/mime_object.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/base64.h"
#include "codec/crypt_method.h"
#include "codec/file_block_stream.h"
#include "codec/quoted_printable.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/strip_spaces.h"
#include "mime/body_buffer.h"
#include "mime/download_dir.h"
#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_store.h"
#include "mime/mime_text.h"
#include "platform/win16.h"

namespace {

// Turns header fields and body lines into one entity object. A factory picks the class from
// Content-Type and passes the content fields to SetContentField, whose parsers set Type, Params,
// Encoding and CryptMethod. That has to happen before body lines arrive, because DecodeBodyLine
// decodes by Encoding. BeginBody, WriteBodyLine and EndBody then build Body in memory, while an
// entity read from a stream may hold just FileHandle, FileOffset and BodySize until LoadFileBody
// fetches the bytes. The text views, size queries and encryption methods share this state, and
// IsClear tells whether the held bytes are plain.
const bool Registered = RegisterStreamable<TMimeObject>("TMimeObject");

// Reads the text before the next delim from pos on and consumes delim; stops at the end of text.
std::string_view ReadUpTo(std::string_view text, std::size_t& pos, char delim) {
    const std::size_t from = std::min(pos, text.size());
    std::size_t at = text.find(delim, from);
    // Without a delimiter the rest of the text is taken and pos ends at text.size(), so a further
    // read gives an empty view.
    if (at == std::string_view::npos) at = text.size();
    pos = at < text.size() ? at + 1 : at;
    return text.substr(from, at - from);
}

// The position of the quote that closes the quoted string opening at open (a backslash takes the
// next character as it is), when that quote ends the parameter: only spaces may follow it before
// the ";" or the end of text. npos for a quoted string that does not close in this way.
std::size_t ClosingQuote(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] != '"') continue;
        const std::size_t next = text.find_first_not_of(' ', i + 1);
        // The first unescaped quote decides. In "a"b; the b after it makes the result npos, and no
        // later quote is tried.
        return next == std::string_view::npos || text[next] == ';' ? i : std::string_view::npos;
    }
    return std::string_view::npos;
}

// The parameters whose values the entity keeps plain in memory: the system writes them itself, as
// quoted strings when their text needs it, and reads quoted values back to the plain text.
constexpr std::string_view PlainParams[] = {"x-fullname"};

}  // namespace

// The comparison is exact, so name must already be in lower case, as ParseContentType passes it.
bool MimeIsPlainParam(std::string_view name) {
    return std::find(std::begin(PlainParams), std::end(PlainParams), name) != std::end(PlainParams);
}

namespace {

// The text of a quoted string that makes up the whole value; any other value as it is.
std::string Unquoted(std::string_view value) {
    // The closing quote must be the last character, so a value with anything after it keeps its
    // quotes. The quoted text "a\"b" becomes a"b: the backslash is dropped and the quote it
    // protects is kept.
    if (value.size() < 2 || value.front() != '"' || ClosingQuote(value, 0) != value.size() - 1)
        return std::string(value);
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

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

// The text of a body, up to its first zero byte and never beyond size bytes.
std::string BoundedText(const char* data, std::int32_t size) {
    if (data == nullptr || size <= 0) return std::string();
    const void* zero = std::memchr(data, 0, static_cast<std::size_t>(size));
    const std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data)
                                          : static_cast<std::size_t>(size);
    return std::string(data, n);
}

// Sizes above INT32_MAX are reported as INT32_MAX, where a plain cast could turn them negative.
std::int32_t SaturatedSize(std::uint64_t size) {
    return size > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(size);
}

struct TEncodingName {
    std::string_view Name;
    std::uint16_t Code;
};

// The names must be in lower case, because ParseTransferEncoding lowers the field value before it
// compares.
constexpr TEncodingName TransferEncodings[] = {
    {"7bit", MIME_ENC_7BIT},           {"quoted-printable", MIME_ENC_QP}, {"base64", MIME_ENC_BASE64},
    {"mac-binhex40", MIME_ENC_BINHEX}, {"8bit", MIME_ENC_8BIT},           {"binary", MIME_ENC_BINARY},
};

// The two fields the entity interprets itself.
struct TContentField {
    std::string_view Name;
    void (TMimeObject::*Parse)(std::string_view value);
};

// SetContentField lowers the field name before it searches here, so an entry with a capital letter
// would not be found.
const TContentField InterpretedFields[] = {
    {"content-type", &TMimeObject::ParseContentType},
    {"content-transfer-encoding", &TMimeObject::ParseTransferEncoding},
};

// The fields CreateMimeObject moves from a header store into the new entity, in this order.
constexpr std::string_view MimeFieldNames[] = {"Content-Type", "Content-Transfer-Encoding", "Content-ID",
                                               "Content-Description", "Content-Disposition"};

// Quoted-printable decoding of a line too long for the work area, with the same result as DecodeQP
// on the whole line: trailing spaces dropped, a soft break ("=" at the end) gives no line end.
void DecodeQPPieces(std::string_view line, const std::function<void(const char*, std::size_t)>& sink) {
    char area[MIME_WORK_AREA];
    const std::size_t last = line.find_last_not_of(' ');
    // A line that is empty or holds nothing but spaces still stands for one line end.
    if (last == std::string_view::npos) {
        sink("\n", 1);
        return;
    }
    line = line.substr(0, last + 1);
    const bool soft = line.back() == '=';
    // The whole run of trailing "=" is dropped, not just one: "abc==" gives "abc" without a line
    // end, and a line of nothing but "=" gives no output.
    const std::size_t softEnd = line.find_last_not_of('=');
    line = line.substr(0, softEnd == std::string_view::npos ? 0 : softEnd + 1);
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '=') {
            area[n++] = static_cast<char>(QPHexValue(line.substr(i, 3)) & 0xFF);
            // The step of three may pass the end when an escape is cut short, as in "ab=4"; the
            // loop condition then ends the decoding.
            i += 3;
        } else {
            area[n++] = line[i++];
        }
        // The area is flushed as soon as it is full, so n is below its size when the loop ends and
        // the line end added afterwards still fits.
        if (n == sizeof area) {
            sink(area, n);
            n = 0;
        }
    }
    if (!soft) area[n++] = '\n';
    if (n > 0) sink(area, n);
}

}  // namespace

// Changes ASCII letters only and takes no notice of the locale, so header names compare alike on
// every system.
std::string MimeLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- construction and reset ------------------------------------------------------------------------

TMimeObject::TMimeObject() : TMimeObject(std::string(), std::string(), MIME_ENC_OTHER) {}

TMimeObject::TMimeObject(std::string type, std::string subtype, std::uint16_t defaultEncoding)
    : DefaultType(type),
      DefaultSubtype(subtype),
      DefaultEncoding(defaultEncoding),
      Type(std::move(type)),
      Subtype(std::move(subtype)),
      Encoding(defaultEncoding) {
    (void)Registered;
    // Holds for a fresh entity: ResetBase and ParseContentType empty the parameter list and do not
    // put this default back.
    SetParam("charset", "us-ascii");
}

TMimeObject::~TMimeObject() {
    ResetBase();
}

void TMimeObject::Reset() {
    ResetBase();
}

// Puts the entity back to the defaults given at construction. The file handle is forgotten, not
// closed, because the entity does not own it. DownloadDir and the default values themselves
// survive.
void TMimeObject::ResetBase() {
    StoreEnabled = 1;
    Writer.reset();
    Reader.reset();
    ClearFields();
    Body.reset();
    BodySize = 0;
    FileHandle = -1;
    FileOffset = -1;
    Params.clear();
    Type = DefaultType;
    Subtype = DefaultSubtype;
    Encoding = DefaultEncoding;
    CryptMethod = 0;
    IsClear = 1;
}

// ---- header fields and parameters ------------------------------------------------------------------

std::int16_t TMimeObject::AddLine(const std::string& line) {
    return TMessFields::AddLine(line);
}

std::int16_t TMimeObject::SetField(std::string name, std::string value) {
    return SetContentField(std::move(name), std::move(value));
}

std::int16_t TMimeObject::SetContentField(std::string name, std::string value) {
    // The base stores the field whether or not it is interpreted here, so the text stays available
    // next to the parsed values. Name and value are passed as copies because both are used again
    // below.
    TMessFields::SetField(name, value);
    const std::string key = MimeLower(StripSpaces(name));
    for (const TContentField& field : InterpretedFields) {
        if (key == field.Name) {
            (this->*field.Parse)(StripSpaces(value));
            // The result 0 means the field was also interpreted, 1 that it was just stored.
            return 0;
        }
    }
    return 1;
}

// Gives an empty string both for a missing parameter and for one with an empty value; HasParam
// tells the two apart.
std::string TMimeObject::GetParam(std::string_view name) const {
    const std::string key = MimeLower(StripSpaces(name));
    for (const TMimeParam& p : Params)
        if (p.Name == key) return p.Value;
    return std::string();
}

std::int16_t TMimeObject::HasParam(std::string_view name) const {
    const std::string key = MimeLower(StripSpaces(name));
    return std::any_of(Params.begin(), Params.end(), [&](const TMimeParam& p) { return p.Name == key; }) ? 1
                                                                                                         : 0;
}

// Replaces the value in place, so a parameter keeps its position and each name occurs once. Of two
// parameters with the same name in a Content-Type, the later value wins.
std::int16_t TMimeObject::SetParam(std::string_view name, std::string value) {
    std::string key = MimeLower(StripSpaces(name));
    for (TMimeParam& p : Params) {
        if (p.Name == key) {
            p.Value = std::move(value);
            return 1;
        }
    }
    Params.emplace_back(std::move(key), std::move(value));
    return 1;
}

// Returns 1 when a parameter was removed and 0 when there was none of that name.
std::int16_t TMimeObject::RemoveParam(std::string_view name) {
    const std::string key = MimeLower(StripSpaces(name));
    auto it = std::find_if(Params.begin(), Params.end(), [&](const TMimeParam& p) { return p.Name == key; });
    if (it == Params.end()) return 0;
    Params.erase(it);
    return 1;
}

// Reads one "name=value" piece and leaves pos behind its ";". A ";" inside a quoted value does not
// end the piece: for name="a;b"; x=1 the closing quote is at 9, the search for ";" starts at 10,
// and pos becomes 11. If the quotes do not close properly, the first ";" ends the piece as usual.
std::string_view MimeReadParameter(std::string_view text, std::size_t& pos) {
    const std::size_t from = std::min(pos, text.size());
    std::size_t at = from;
    const std::size_t eq = text.find_first_of("=;", from);
    // The "=" has to come before any ";", otherwise a piece without a value would take the quotes
    // of the next parameter as its own.
    if (eq != std::string_view::npos && text[eq] == '=') {
        const std::size_t open = text.find_first_not_of(' ', eq + 1);
        if (open != std::string_view::npos && text[open] == '"') {
            const std::size_t close = ClosingQuote(text, open);
            if (close != std::string_view::npos) at = close + 1;
        }
    }
    std::size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    pos = end < text.size() ? end + 1 : end;
    return text.substr(from, end - from);
}

void TMimeObject::ParseContentType(std::string_view value) {
    const std::string text = StripSpaces(value);
    std::size_t pos = 0;
    Type = MimeLower(StripSpaces(ReadUpTo(text, pos, '/')));
    Subtype = MimeLower(StripSpaces(ReadUpTo(text, pos, ';')));
    Params.clear();
    while (pos < text.size()) {
        const std::string token = StripSpaces(MimeReadParameter(text, pos));
        const std::size_t eq = token.find('=');
        if (token.empty() || eq == std::string::npos) continue;
        std::string name = MimeLower(StripSpaces(std::string_view(token).substr(0, eq)));
        std::string val = StripSpaces(std::string_view(token).substr(eq + 1));
        if (name == "x-comment") {
            SetField("Content-Description", std::move(val));
        } else {
            SetParam(name, KeepsParamPlain(name) ? Unquoted(val) : std::move(val));
        }
    }
    if (HasParam("x-encryption")) SetEncryptionMethod(GetParam("x-encryption"));
}

void TMimeObject::ParseTransferEncoding(std::string_view value) {
    const std::string text = MimeLower(StripSpaces(value));
    for (const TEncodingName& e : TransferEncodings) {
        if (text == e.Name) {
            Encoding = e.Code;
            return;
        }
    }
    // Unlisted names that start with "x-" get a code of their own; other unknown names, and an
    // empty value, become MIME_ENC_OTHER and are stored like plain text.
    Encoding = text.compare(0, 2, "x-") == 0 ? MIME_ENC_X : MIME_ENC_OTHER;
}

// Code 0 leaves IsClear as it was, so an unrecognised method name does not make the body count as
// encrypted.
void TMimeObject::SetEncryptionMethod(std::string_view method) {
    CryptMethod = CryptMethodFromName(method);
    if (CryptMethod != 0) IsClear = 0;
}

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

std::string TMimeObject::SetDownloadDir(std::string directory) {
    DownloadDir = std::move(directory);
    return DownloadDir;
}

// ---- body reception and storage --------------------------------------------------------------------

void TMimeObject::DecodeBodyLine(std::string_view line, bool lineEnd, const TByteSink& sink) const {
    // Decodes one line by itself and hands the bytes to sink in one or more pieces, so no state
    // passes from line to line. Only the default case looks at lineEnd: quoted-printable takes its
    // line end from the soft break rule, and Base64 adds none.
    char area[MIME_WORK_AREA];
    switch (Encoding) {
        case MIME_ENC_QP:
            if (line.size() + 2 <= sizeof area) {
                sink(area, DecodeQP(line, area));
            } else {
                DecodeQPPieces(line, sink);
            }
            return;
        case MIME_ENC_BASE64: {
            // Whole groups of four characters, at most as many as fill the area; decoding ends at
            // the first padded group, which gives fewer than three bytes per group.
            constexpr std::size_t pieceGroups = sizeof area / 3;
            // Characters left over after the last whole group are ignored: a line of 10 gives 2
            // groups and 2 unused characters.
            std::size_t groups = line.size() / 4;
            std::size_t pos = 0;
            while (groups > 0) {
                const std::size_t piece = std::min(groups, pieceGroups);
                const std::size_t n = DecodeBase64(line.substr(pos, 4 * piece), area, false);
                sink(area, n);
                // A full piece gives three bytes per group. "QUJDRA==" has 2 groups but gives 4
                // bytes instead of 6, so the data ends there.
                if (n < 3 * piece) break;
                pos += 4 * piece;
                groups -= piece;
            }
            return;
        }
        default: {
            // Plain text is cut at its first zero byte, since the text views would stop there
            // anyway.
            const std::string_view text = line.substr(0, std::min(line.find('\0'), line.size()));
            if (!text.empty()) sink(text.data(), text.size());
            if (lineEnd) sink("\n", 1);
            return;
        }
    }
}

// Starts a new memory writer and drops the lines of an unfinished one. The present Body stays in
// place until EndBody replaces it.
std::int16_t TMimeObject::BeginBody() {
    Writer = std::make_unique<TBodyWriter>();
    return 0;
}

std::int16_t TMimeObject::WriteBodyLine(const std::string& line) {
    if (!Writer) return 0;
    auto* memory = dynamic_cast<TBodyWriter*>(Writer.get());
    // A line that cannot be stored whole is lost whole, and the budget is told: the message is no
    // longer the one that was sent.
    if (memory == nullptr) {
        try {
            DecodeBodyLine(line, true, [&](const char* p, std::size_t n) {
                Writer->write(p, static_cast<std::streamsize>(n));
            });
        } catch (...) {
            LoseText(TMimeFault::OutOfMemory);
        }
        return 0;
    }
    const std::size_t mark = memory->Buf.Size();
    TMimeFault lost = TMimeFault::None;
    try {
        DecodeBodyLine(line, true, [&](const char* p, std::size_t n) {
            if (lost == TMimeFault::None && !memory->Buf.Append(p, n)) lost = TMimeFault::TooBig;
        });
    } catch (...) {
        lost = TMimeFault::OutOfMemory;
    }
    if (lost != TMimeFault::None) {
        memory->Buf.Truncate(mark);
        LoseText(lost);
    } else {
        HoldText(memory->Buf.Size() - mark);
    }
    return 0;
}

std::int16_t TMimeObject::EndBody() {
    if (!Writer) return 0;
    if (auto* memory = dynamic_cast<TBodyWriter*>(Writer.get())) {
        // The zero is appended before the size is taken, so BodySize counts it: the line "abc" is
        // stored as "abc\n" plus zero, 5 bytes. ContentSize takes it off again.
        memory->Buf.AppendZero();
        const std::size_t size = memory->Buf.Size();
        Body = memory->Buf.Release();
        BodySize = static_cast<std::int32_t>(size);
        FileHandle = -1;
        FileOffset = -1;
    }
    // With a writer other than TBodyWriter this is the only effect, and Body and BodySize stay as
    // they were.
    Writer.reset();
    return 0;
}

// Takes ownership of the block without a copy. The size should count a terminating zero if the
// block has one; a null block or a negative size gives BodySize 0.
void TMimeObject::AdoptBody(std::unique_ptr<char[]> bytes, std::int32_t size) {
    Body = std::move(bytes);
    BodySize = Body ? std::max<std::int32_t>(size, 0) : 0;
    FileHandle = -1;
    FileOffset = -1;
}

void TMimeObject::SetBody(const void* bytes, std::int32_t size) {
    // The old body is freed before the copy is made, so bytes must not point into it. Invalid
    // arguments leave the entity without a body.
    Body.reset();
    BodySize = 0;
    FileHandle = -1;
    FileOffset = -1;
    if (size < 0 || (bytes == nullptr && size > 0)) return;
    // The extra byte is zero and not counted in BodySize, so the copied bytes are always followed
    // by a zero.
    Body = std::make_unique<char[]>(static_cast<std::size_t>(size) + 1);
    if (size > 0) std::memcpy(Body.get(), bytes, static_cast<std::size_t>(size));
    BodySize = size;
}

// Brings a body left in its file into memory on first use and returns false when there is none to
// load. The handle and offset are kept, but the other methods prefer Body once it is set.
bool TMimeObject::LoadFileBody() {
    if (Body) return true;
    if (FileHandle < 0 || FileOffset < 0 || BodySize <= 0) return false;
    // The block starts out zeroed and is ten bytes longer than the body, so the bytes read are
    // followed by zeros.
    auto block = std::make_unique<char[]>(static_cast<std::size_t>(BodySize) + 10);
    ifileblockstream in(FileHandle, FileOffset, BodySize);
    in.read(block.get(), BodySize);
    Body = std::move(block);
    return true;
}

// Counts the body without its terminating zero. For a body still in its file only the last byte is
// read, which moves the file position of the handle; if that fails, the full BodySize is given.
std::int32_t TMimeObject::ContentSize() const {
    if (BodySize <= 0) return 0;
    if (Body) return Body[static_cast<std::size_t>(BodySize) - 1] == 0 ? BodySize - 1 : BodySize;
    if (FileHandle < 0 || FileOffset < 0) return 0;
    char last = 1;
    if (_llseek(FileHandle, FileOffset + BodySize - 1, FILE_BEGIN) == HFILE_ERROR ||
        _lread(FileHandle, &last, 1) != 1)
        return BodySize;
    return last == 0 ? BodySize - 1 : BodySize;
}

// ---- text views ------------------------------------------------------------------------------------

std::string TMimeObject::GetText(std::int16_t withHeaders, const char* key) {
    std::string text;
    if (withHeaders != 0) {
        text = BuildHeaderText();
        text += '\n';
    }
    // The result is not needed, because the test of Body below covers a failed load.
    LoadFileBody();
    if (Body) {
        if (IsEncrypted() == 0) {
            text += BoundedText(Body.get(), BodySize);
        } else if (key != nullptr) {
            // Decrypts a copy, so the held body stays encrypted. If decryption fails, nothing is
            // added to the text.
            text += DecryptedText(key);
        } else {
            text += "Content is Encrypted";
        }
    }
    return text;
}

std::string TMimeObject::GetPreferredText(std::int16_t withHeaders, const char* key) {
    return GetText(withHeaders, key);
}

std::int32_t TMimeObject::TotalSize() {
    // The sum is formed in 64 bits and then capped, so a large body cannot overflow it. BodySize
    // counts a terminating zero, if there is one.
    return SaturatedSize(BuildHeaderText().size() + static_cast<std::uint64_t>(std::max(BodySize, 0)));
}

std::uint16_t TMimeObject::CountFileAttachments() {
    return 0;
}

std::int16_t TMimeObject::IsStoreEnabled() {
    return StoreEnabled;
}

std::int16_t TMimeObject::SetStoreEnabled(std::int16_t flag) {
    StoreEnabled = flag;
    return IsStoreEnabled();
}

void TMimeObject::ReservedHook1(void* /*first*/, void* /*second*/) {}

void TMimeObject::ReservedHook2(void* /*first*/) {}

bool TMimeObject::KeepsParamPlain(std::string_view /*name*/) const {
    return false;
}

// ---- content encryption ----------------------------------------------------------------------------

bool TMimeObject::ObtainKey(const char* key, std::string& out) {
    // A given key that is not empty goes first, and the provider is asked only without one. False
    // means that neither gave a usable key.
    if (key != nullptr && *key != 0) {
        out = key;
        return true;
    }
    // An empty key schedules nothing, so it counts as none, given or supplied.
    TKeyProvider provider = GetKeyProvider();
    out.clear();
    return provider != nullptr && provider(out) != 0 && !out.empty();
}

std::int32_t TMimeObject::CryptLength(std::uint16_t method) const {
    // rot13 keeps every byte zero or not, so the content found after encryption is the content it
    // encrypted, terminating zero or none. Blowfish may turn the last byte into a zero, so it works
    // on all bytes but the last, in both directions.
    return method == CRYPT_ROT13 ? ContentSize() : BodySize - 1;
}

// Encrypts Body in place. The checks come before any change, so a refused call leaves the bytes,
// IsClear and CryptMethod as they were. CRYPT_NONE returns 0 and the body stays clear.
std::int16_t TMimeObject::Encrypt(std::string method, const char* key) {
    LoadFileBody();
    if (!Body) return MIME_NO_BODY;
    if (IsClear == 0) return MIME_WRONG_STATE;
    switch (CryptMethodFromName(method)) {
        case CRYPT_NONE:
            return 0;
        case CRYPT_ROT13: {
            // The text ends at the first zero byte, so bytes behind it are neither changed nor
            // copied back.
            const std::string text = Rot13(BoundedText(Body.get(), CryptLength(CRYPT_ROT13)));
            std::memcpy(Body.get(), text.data(), text.size());
            break;
        }
        case CRYPT_BLOWFISH: {
            std::string k;
            if (!ObtainKey(key, k)) return MIME_KEY_NEEDED;
            BlowfishEncryptBuffer(Body.get(), CryptLength(CRYPT_BLOWFISH), k.c_str());
            break;
        }
        default:
            return MIME_UNKNOWN_METHOD;
    }
    IsClear = 0;
    SetEncryptionMethod(method);
    return 0;
}

std::int16_t TMimeObject::EncryptByCode(std::uint16_t code, const char* key) {
    return Encrypt(CryptMethodName(code), key);
}

// Works on the bytes it is given, with the entity's CryptMethod, and leaves IsClear alone. This
// lets DecryptBody use it on the real body and DecryptedText on a copy.
std::int16_t TMimeObject::DecryptBuffer(char* bytes, std::int32_t length, const char* key) {
    if (bytes == nullptr) return MIME_NO_BODY;
    if (IsClear == 1) return MIME_WRONG_STATE;
    switch (CryptMethod) {
        case CRYPT_ROT13: {
            const std::string text = Rot13(BoundedText(bytes, length));
            std::memcpy(bytes, text.data(), text.size());
            return 0;
        }
        case CRYPT_BLOWFISH: {
            std::string k;
            if (!ObtainKey(key, k)) return MIME_KEY_NEEDED;
            BlowfishDecryptBuffer(bytes, length, k.c_str());
            return 0;
        }
        default:
            return MIME_UNKNOWN_METHOD;
    }
}

std::int16_t TMimeObject::DecryptBody(const char* key) {
    LoadFileBody();
    const std::int16_t result = DecryptBuffer(Body.get(), CryptLength(CryptMethod), key);
    // CryptMethod is kept, so after this IsEncrypted gives 0 while NeedsKey still gives 1 for
    // Blowfish.
    if (result == 0) IsClear = 1;
    return result;
}

std::string TMimeObject::DecryptedText(const char* key) {
    LoadFileBody();
    if (!Body || BodySize <= 0) return std::string();
    auto scratch = std::make_unique<char[]>(static_cast<std::size_t>(BodySize) + 1);
    std::memcpy(scratch.get(), Body.get(), static_cast<std::size_t>(BodySize));
    // BodySize is copied in full, but only CryptLength bytes are decrypted, the same range that
    // Encrypt covered.
    if (DecryptBuffer(scratch.get(), CryptLength(CryptMethod), key) != 0) return std::string();
    return BoundedText(scratch.get(), BodySize);
}

std::int16_t TMimeObject::IsEncrypted() {
    return CryptMethod != 0 && IsClear == 0 ? 1 : 0;
}

std::int16_t TMimeObject::NeedsKey() {
    return CryptMethod == CRYPT_BLOWFISH ? 1 : 0;
}

// ---- stream form -----------------------------------------------------------------------------------

void TMimeObject::Streamer::Write(TObjOutStream& os) const {
    // Writes the base fields, the body size as a 32-bit word and then the bytes; Read depends on
    // this order.
    TMimeObject& e = Object;
    e.BuildHeaderText();
    os.WriteBase(TMessFields::Streamer(e));
    const std::int32_t size = std::max(e.BodySize, 0);
    os.WriteWord32(static_cast<std::uint32_t>(size));
    if (size == 0 || !os.Good()) return;
    if (e.Body) {
        os.WriteBytes(e.Body.get(), static_cast<std::size_t>(size));
        return;
    }
    if (e.FileHandle < 0 || e.FileOffset < 0) {
        os.SetFailed("An entity has a body size but no body");
        return;
    }
    // The body left in its file is copied through in blocks; a file that ends early fails the
    // stream rather than leave it shorter than the size it announced.
    ifileblockstream in(e.FileHandle, e.FileOffset, size);
    char block[4096];
    std::int32_t left = size;
    while (left > 0 && os.Good()) {
        // A body of 10000 bytes goes out in blocks of 4096, 4096 and 1808. The count that was
        // really read is written, so a short read is followed by another try.
        in.read(block, std::min<std::int32_t>(left, sizeof block));
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            os.SetFailed("The body of an entity could not be read from its file");
            return;
        }
        os.WriteBytes(block, static_cast<std::size_t>(got));
        left -= static_cast<std::int32_t>(got);
    }
}

void TMimeObject::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    TMimeObject& e = Object;
    e.Writer.reset();
    e.Reader.reset();
    e.Body.reset();
    e.FileHandle = -1;
    e.FileOffset = -1;
    // The defaults have to be cleared before Reset, which copies them into Type, Subtype and
    // Encoding.
    e.DefaultType.clear();
    e.DefaultSubtype.clear();
    // The stream carries no default encoding: without a Content-Transfer-Encoding field the body
    // is taken as it is (an application entity would otherwise come back as Base64).
    e.DefaultEncoding = MIME_ENC_OTHER;
    e.Reset();

    TMessFields::Streamer fields(e);
    is.ReadBase(fields);
    const std::uint32_t size = is.ReadWord32();
    if (!is.Good()) return;
    if (size > static_cast<std::uint32_t>(INT32_MAX)) {
        is.SetFailed("An entity's body size is out of range");
        return;
    }
    e.BodySize = static_cast<std::int32_t>(size);
    // When the stream can name its file and position, the body is not read but only located and
    // skipped. The file must then stay open and unchanged until LoadFileBody or Write has fetched
    // the bytes.
    if (auto* pos = dynamic_cast<TPStreamPos*>(&is)) {
        const std::int16_t handle = pos->StreamHandle();
        const std::int32_t offset = pos->StreamPosition();
        if (handle > 0 && offset >= 0) {
            e.FileHandle = handle;
            e.FileOffset = offset;
            is.SkipBytes(size);
            return;
        }
    }
    // Require comes before the allocation, so no block is set up for a size that the stream has
    // refused.
    if (size == 0 || !is.Require(size)) return;
    auto block = std::make_unique<char[]>(static_cast<std::size_t>(size) + 10);
    if (is.ReadBytes(block.get(), size)) e.Body = std::move(block);
}

// ---- factories -------------------------------------------------------------------------------------

namespace {

using TEntityBuilder = std::unique_ptr<TMimeObject> (*)();

template <class T>
std::unique_ptr<TMimeObject> BuildEntity() {
    return std::make_unique<T>();
}

struct TTopLevelType {
    std::string_view Name;
    TEntityBuilder Build;
};

// The names are in lower case to match the lowered value in MakeMimeObject. Types not listed here,
// text among them, end up as a text entity.
const TTopLevelType TopLevelTypes[] = {
    {"application", &BuildEntity<TMimeApplicationObject>}, {"image", &BuildEntity<TMimeApplicationObject>},
    {"audio", &BuildEntity<TMimeApplicationObject>},       {"video", &BuildEntity<TMimeApplicationObject>},
    {"multipart", &BuildEntity<TMimeMultipartObject>},
};

}  // namespace

std::unique_ptr<TMimeObject> MakeMimeObject(std::string_view contentType, bool multipartAllowed) {
    const std::string value = MimeLower(StripSpaces(contentType));
    // For "multipart/mixed; boundary=x" this is "multipart"; a value without "/" is compared
    // whole.
    const std::string top = value.substr(0, value.find('/'));
    for (const TTopLevelType& t : TopLevelTypes) {
        if (top != t.Name) continue;
        // The builder's address identifies the multipart entry. Where multipart is not allowed,
        // the search stops and a text entity is made instead.
        if (t.Build == &BuildEntity<TMimeMultipartObject> && !multipartAllowed) break;
        return t.Build();
    }
    return std::make_unique<TMimeTextObject>();
}

std::unique_ptr<TMimeObject> CreateMimeObject(TMessFields& header, TTextBudget* budget,
                                              bool multipartAllowed) {
    std::unique_ptr<TMimeObject> entity = MakeMimeObject(header.GetField("Content-Type"), multipartAllowed);
    entity->Budget = budget;
    entity->Encoding = MIME_ENC_OTHER;
    for (std::string_view name : MimeFieldNames) {
        const std::string n(name);
        if (header.HasField(n) == 0) continue;
        entity->SetContentField(n, header.GetField(n));
        header.RemoveField(n);
    }
    return entity;
}
