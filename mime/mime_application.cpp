// The application entity: attachment files in the download directory, inline subtypes in memory,
// and the application-type records.
#include "mime/mime_application.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

#include "codec/base64.h"
#include "codec/quoted_printable.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/strip_spaces.h"
#include "mime/free_file_name.h"
#include "platform/files.h"
#include "platform/win16.h"

namespace {

const bool Registered = RegisterStreamable<TMimeApplicationObject>("TMimeApplicationObject");

// How often a name that was taken between the probe and the exclusive creation is chosen anew.
constexpr int MaxNameRetries = 8;

std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The path as chosen, then in upper case, then in lower case: the three attempts of a DOS file
// system that may have kept the name in either case.
std::vector<std::string> CaseAttempts(const std::string& path) {
    return {path, UpperCase(path), MimeLower(path)};
}

// A file name holds no NUL byte: a name from the sender ends at its first one.
std::string_view CutAtNul(std::string_view name) {
    return name.substr(0, name.find('\0'));
}

std::string FileErrorText(const std::string& path) {
    return "<" + path + ">: " + platform::LastFileErrorText() + "\n";
}

}  // namespace

std::set<std::string> InlineSubtypes = [] {
    std::set<std::string> subtypes;
    for (std::string_view name : {"rtf", "X-Dorvane96", "X-TX"})
        subtypes.insert(MimeLower(StripSpaces(name)));
    return subtypes;
}();

std::vector<TMimeAppType> AppTypes;

// ---- application-type records ----------------------------------------------------------------------

TMimeAppType::TMimeAppType(std::string_view key, std::string_view code, std::string_view label)
    : Key(key), Code(code), Label(label) {
    Normalise();
}

TMimeAppType::TMimeAppType(const TMimeAppType& other) : Key(other.Key), Code(other.Code), Label(other.Label) {
    Normalise();
}

TMimeAppType& TMimeAppType::operator=(const TMimeAppType& other) {
    Key = other.Key;
    Code = other.Code;
    Label = other.Label;
    Normalise();
    return *this;
}

void TMimeAppType::Normalise() {
    Key = MimeLower(StripSpaces(Key));
    Code = UpperCase(StripSpaces(Code));
    Label = StripSpaces(Label);
}

void AddAppType(std::string_view key, std::string_view code, std::string_view label) {
    TMimeAppType entry(key, code, label);
    AppTypes.erase(std::remove(AppTypes.begin(), AppTypes.end(), entry), AppTypes.end());
    AppTypes.push_back(std::move(entry));
}

// ---- the sender's file name ------------------------------------------------------------------------

std::string AttachmentFileName(std::string_view senderName) {
    senderName = CutAtNul(senderName);
    const std::size_t cut = senderName.find_last_of("/\\:");
    std::string name = StripSpaces(cut == std::string_view::npos ? senderName : senderName.substr(cut + 1));
    return name == "." || name == ".." ? std::string() : name;
}

// ---- the entity ------------------------------------------------------------------------------------

TMimeApplicationObject::TMimeApplicationObject()
    : TMimeObject("application", "octet-stream", MIME_ENC_BASE64) {
    (void)Registered;
}

TMimeApplicationObject::~TMimeApplicationObject() = default;

void TMimeApplicationObject::Reset() {
    TMimeObject::Reset();
    StoreFailed = false;
    CreatedPath.clear();
}

bool TMimeApplicationObject::StoredWhole() const {
    return !StoreFailed && (!Writer || Writer->good());
}

void TMimeApplicationObject::RemoveStoredFile() {
    if (IsInline()) return;
    Writer.reset();
    if (CreatedPath.empty()) return;
    if (platform::DeleteFileIfSame(CreatedPath, CreatedIdentity)) FreeFileNameReleased(CreatedPath);
    CreatedPath.clear();
}

// The stream becomes the Writer, and its file the one this entity created.
void TMimeApplicationObject::AdoptCreatedFile(std::unique_ptr<std::ostream> stream, const std::string& path) {
    Writer = std::move(stream);
    SetParam("x-fullname", path);
    if (platform::StreamFileIdentity(*Writer, CreatedIdentity)) CreatedPath = path;
}

bool TMimeApplicationObject::IsInline() const {
    if (!SubtypeKnown || Subtype != SubtypeSeen) {
        SubtypeInline = InlineSubtypes.count(MimeLower(Subtype)) != 0;
        SubtypeSeen = Subtype;
        SubtypeKnown = true;
    }
    return SubtypeInline;
}

bool TMimeApplicationObject::KeepsParamPlain(std::string_view name) const {
    return !IsInline() && MimeIsPlainParam(name);
}

std::string TMimeApplicationObject::StoredPath() const {
    return HasParam("x-fullname") != 0 ? GetParam("x-fullname") : FileName;
}

std::int16_t TMimeApplicationObject::SetContentField(std::string name, std::string value) {
    const std::int16_t result = TMimeObject::SetContentField(name, value);
    if (result == 0 || MimeLower(StripSpaces(name)) != "content-disposition") return result;
    std::int16_t found = result;
    // A ";" inside a quoted file name belongs to the name.
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::string_view token = MimeReadParameter(value, pos);
        const std::size_t eq = token.find('=');
        if (eq == std::string_view::npos || MimeLower(StripSpaces(token.substr(0, eq))) != "filename")
            continue;
        FileName = MimeLower(StripChar(StripSpaces(token.substr(eq + 1)), '"'));
        found = 0;
    }
    return found;
}

std::int16_t TMimeApplicationObject::BeginBody() {
    if (IsInline()) return TMimeObject::BeginBody();
    Writer.reset();
    FirstRawLine = true;
    PendingBreak = false;
    StoreFailed = false;
    CreatedPath.clear();
    // A name that ends at once, at a NUL byte, is no name: the name parameter comes next.
    std::string name(CutAtNul(FileName));
    if (name.empty()) name = CutAtNul(GetParam("name"));
    name = AttachmentFileName(StripSpaces(StripChar(StripSpaces(name), '"')));
    if (name.empty()) name = platform::TempFileName();
    FileName = name;
    const std::string path = FreeFileName(FileName, DownloadDir, "DAT");
    if (IsStoreEnabled() == 0) return 0;
    SetParam("x-fullname", path);
    std::string chosen = path;
    for (int retry = 0; retry < MaxNameRetries && !chosen.empty(); ++retry) {
        if (auto stream = platform::OpenOutputFile(chosen, platform::OutputMode::Exclusive)) {
            AdoptCreatedFile(std::move(stream), chosen);
            return 0;
        }
        // Taken between the probe and the creation (by a file, a FIFO, a link): choose the next
        // free name.
        if (!platform::PathTaken(chosen)) break;
        chosen = FreeFileName(FileName, DownloadDir, "DAT");
    }
    std::string attempt = path;
    for (const std::string& candidate : CaseAttempts(path)) {
        attempt = candidate;
        if (auto stream = platform::OpenOutputFile(candidate, platform::OutputMode::Exclusive)) {
            AdoptCreatedFile(std::move(stream), candidate);
            return 0;
        }
    }
    // No file: the attachment is not stored, and its body says why.
    StoreFailed = true;
    const std::string error = FileErrorText(attempt);
    SetBody(error.c_str(), static_cast<std::int32_t>(error.size() + 1));
    return 0;
}

std::int16_t TMimeApplicationObject::WriteBodyLine(const std::string& line) {
    if (IsInline()) return TMimeObject::WriteBodyLine(line);
    if (!Writer) return 0;
    std::ostream& out = *Writer;
    if (Encoding == MIME_ENC_BASE64) {
        // Straight into the stream's buffer: a write per line would pay the stream's sentry each time.
        // As write would, nothing goes to a stream that failed, and a short write fails it.
        std::streambuf& buffer = *out.rdbuf();
        DecodeBodyLine(line, false, [&](const char* p, std::size_t n) {
            const auto count = static_cast<std::streamsize>(n);
            if (out.good() && buffer.sputn(p, count) != count) out.setstate(std::ios::badbit);
        });
        return 0;
    }
    if (Encoding == MIME_ENC_QP) {
        // A hard line break decodes to an LF, always the last byte of the line; it is written once
        // the next line arrives, since the break that ends the last line belongs to the delimiter
        // after it, not to the content. Each piece is written but its last byte, which is held.
        if (PendingBreak) out.write("\n", 1);
        const std::size_t last = line.find_last_not_of(' ');
        PendingBreak = last == std::string::npos || line[last] != '=';
        char held = 0;
        bool holding = false;
        DecodeBodyLine(line, false, [&](const char* p, std::size_t n) {
            if (n == 0) return;
            if (holding) out.write(&held, 1);
            out.write(p, static_cast<std::streamsize>(n - 1));
            held = p[n - 1];
            holding = true;
        });
        if (holding && !PendingBreak) out.write(&held, 1);
        return 0;
    }
    // Lines taken as they are keep the line breaks they travelled with: the content of such a part
    // is its lines joined by CR LF (the break before the next delimiter belongs to the delimiter).
    if (!FirstRawLine) out.write("\r\n", 2);
    FirstRawLine = false;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    return 0;
}

std::int16_t TMimeApplicationObject::EndBody() {
    if (IsInline()) return TMimeObject::EndBody();
    // The last buffered bytes reach the file only now: a full disk may show only here.
    if (Writer && !platform::CloseOutputFile(std::move(Writer))) StoreFailed = true;
    Writer.reset();
    return 0;
}

std::string TMimeApplicationObject::GetText(std::int16_t withHeaders, const char* key) {
    if (Body || IsInline() || (BodySize > 0 && FileHandle >= 0))
        return TMimeObject::GetText(withHeaders, key);
    std::string text;
    if (withHeaders != 0) {
        text = BuildHeaderText();
        text += '\n';
    }
    if (HasParam("x-fullname") != 0) text += GetParam("x-fullname");
    if (HasField("Content-Description") != 0) {
        text += " - ";
        text += GetField("Content-Description");
    }
    return text;
}

std::string TMimeApplicationObject::GetPreferredText(std::int16_t withHeaders, const char* key) {
    return GetText(withHeaders, key);
}

std::uint16_t TMimeApplicationObject::CountFileAttachments() {
    return IsInline() ? 0 : 1;
}

std::int32_t TMimeApplicationObject::TotalSize() {
    const std::int32_t base = TMimeObject::TotalSize();
    if (IsInline()) return base;
    OFSTRUCT of{};
    const HFILE file = OpenFile(StoredPath().c_str(), &of, OF_READ);
    if (file == HFILE_ERROR) return base;
    const LONG length = _llseek(file, 0, FILE_END);
    _lclose(file);
    if (length <= 0) return base;
    const std::int64_t total = static_cast<std::int64_t>(base) + static_cast<std::int64_t>(length) * 3 / 2;
    return total > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(total);
}

std::int16_t TMimeApplicationObject::OpenReader() {
    if (IsInline()) return TMimeObject::OpenReader();
    Reader.reset();
    if (IsStoreEnabled() == 0) return 0;
    const std::string path = StoredPath();
    std::string attempt = path;
    for (const std::string& candidate : CaseAttempts(path)) {
        attempt = candidate;
        Reader = platform::OpenInputFile(candidate);
        if (Reader) return 0;
    }
    const std::string error = FileErrorText(attempt);
    SetBody(error.c_str(), static_cast<std::int32_t>(error.size() + 1));
    return TMimeObject::OpenReader();
}

std::int16_t TMimeApplicationObject::CloseReader() {
    if (IsInline()) return TMimeObject::CloseReader();
    Reader.reset();
    return 0;
}

std::int16_t TMimeApplicationObject::ReadEncodedLine(std::string& line) {
    if (IsInline()) return TMimeObject::ReadEncodedLine(line);
    if (!Reader) return -1;
    std::istream& in = *Reader;
    constexpr auto eof = std::istream::traits_type::eof();
    line.clear();
    if (!in.good() || in.peek() == eof) return 0;
    switch (Encoding) {
        case MIME_ENC_QP:
            // Chunks of a file are no lines of its content: each but the last ends in a soft break.
            line = EncodeQPLine(in);
            if (in.good() && in.peek() != eof) line += '=';
            break;
        case MIME_ENC_BASE64:
            line = EncodeBase64Line(in);
            break;
        default: {
            // The inverse of reception: the content up to the next CR LF is one line, and a CR LF
            // always has a line after it (perhaps an empty one, which the next call gives).
            std::string piece;
            while (std::getline(in, piece, '\n')) {
                line += piece;
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                    return 1;
                }
                if (in.peek() == eof) break;
                line += '\n';
            }
            return 0;
        }
    }
    return in.good() && in.peek() != eof ? 1 : 0;
}

// ---- stream form -----------------------------------------------------------------------------------

void TMimeApplicationObject::Streamer::Write(TObjOutStream& os) const {
    os.WriteBase(TMimeObject::Streamer(Object));
}

void TMimeApplicationObject::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    TMimeObject::Streamer base(Object);
    is.ReadBase(base);
}
