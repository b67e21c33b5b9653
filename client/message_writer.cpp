// The stored form of a message record: delivery lines, header, and the body or entity tree as MIME
// text with LF line ends, written through a sink as it is rebuilt.
#include "client/message_writer.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>

#include "client/blocks_ahead.h"
#include "codec/base64.h"
#include "codec/quoted_printable.h"
#include "record/mess_data.h"
#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"
#include "platform/win16.h"

namespace {

// Quoted-printable text is encoded in pieces of at most this many bytes of a line; a longer line
// goes on after a soft break.
constexpr std::size_t kQPPiece = 1024;

// An envelope text as one header line can hold it: line breaks and other control characters that a
// peer might have slipped in become spaces.
std::string HeaderSafe(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) c = ' ';
    }
    return safe;
}

// Copies bytes with every CR LF turned into LF; a CR whose successor has not arrived yet waits in
// pendingCR.
void AppendLf(std::string& out, const char* data, std::size_t size, bool& pendingCR) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (pendingCR && c != '\n') out += '\r';
        pendingCR = c == '\r';
        if (!pendingCR) out += c;
    }
}

// Copies size bytes into out (room for size + 1) with every CR LF turned into LF, as AppendLf does,
// a run between CRs at a time; the length written. A CR at the end waits in pendingCR.
std::size_t CopyLf(const char* in, std::size_t size, char* out, bool& pendingCR) {
    std::size_t written = 0;
    std::size_t at = 0;
    if (size > 0 && pendingCR) {
        if (in[0] != '\n') out[written++] = '\r';
        pendingCR = false;
    }
    while (at < size) {
        const auto* cr = static_cast<const char*>(std::memchr(in + at, '\r', size - at));
        const std::size_t runEnd = cr != nullptr ? static_cast<std::size_t>(cr - in) : size;
        std::memcpy(out + written, in + at, runEnd - at);
        written += runEnd - at;
        if (cr == nullptr) break;
        if (runEnd + 1 == size) {
            pendingCR = true;
            break;
        }
        if (in[runEnd + 1] != '\n') out[written++] = '\r';
        at = runEnd + 1;
    }
    return written;
}

}  // namespace

std::string MailDate(std::time_t when) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The zone is read once (localtime would look at the zone file again for every message).
    static const bool zoneRead = (tzset(), true);
    (void)zoneRead;
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) local = std::tm{};
    char clock[16] = {};
    char zone[8] = {};
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    if (std::strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = 0;
    const auto day = static_cast<std::size_t>(local.tm_wday) % kDays.size();
    const auto month = static_cast<std::size_t>(local.tm_mon) % kMonths.size();
    return std::string(kDays[day]) + ", " + std::to_string(local.tm_mday) + " " + kMonths[month] + " " +
           std::to_string(local.tm_year + 1900) + " " + clock + " " + (zone[0] ? zone : "+0000");
}

std::string DeliveryHeader(const TEnvelope& envelope, std::time_t received) {
    std::string text = "Return-Path: <" + HeaderSafe(envelope.sender) + ">\n";
    if (!envelope.recipient.empty()) text += "Delivered-To: " + HeaderSafe(envelope.recipient) + "\n";
    const std::string helo = envelope.heloName.empty() ? "unknown" : HeaderSafe(envelope.heloName);
    const std::string host = envelope.mailHost.empty() ? "localhost" : HeaderSafe(envelope.mailHost);
    text += "Received: from " + helo + " by " + host + " with SMTP; " + MailDate(received) + "\n";
    return text;
}

TMessageWriter::TMessageWriter(TSink sink, TOpener opener)
    : sink_(std::move(sink)), opener_(std::move(opener)) {}

bool TMessageWriter::Put(std::string_view text) {
    if (sinkFailed_) return false;
    if (text.empty()) return true;
    sinkFailed_ = !sink_(text.data(), text.size());
    if (!sinkFailed_) written_ += text.size();
    return !sinkFailed_;
}

bool TMessageWriter::Line(std::string_view text) {
    return Put(text) && Put("\n");
}

bool TMessageWriter::HeaderText(std::string_view text) {
    std::string lines;
    bool pendingCR = false;
    AppendLf(lines, text.data(), text.size(), pendingCR);
    if (pendingCR) lines += '\r';
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    return Put(lines);
}

bool TMessageWriter::Write(TMessData& record, const TEnvelope& envelope, std::time_t received,
                           std::string& error) {
    // The Return-Path is the delivery's own: one that came with the message is not kept.
    record.RemoveField("Return-Path");
    bool good = Put(DeliveryHeader(envelope, received)) && HeaderText(record.GetHeaderText());
    if (good && !record.MimeRoot) {
        good = Line("") && (record.BodyInFile() ? PlainBodyInFile(record, error) : HeaderText(record.Body));
    } else if (good) {
        // The root entity's own fields belong to the message header: no empty line between them.
        good = Entity(*record.MimeRoot, 1, std::string(), error);
    }
    if (!good && error.empty()) error = "the message could not be written";
    return good;
}

// The plain body left in the stream's file, a block at a time, with the line ends HeaderText gives a
// body in memory.
bool TMessageWriter::PlainBodyInFile(const TMessData& record, std::string& error) {
    const TMessData::TBodyInFile& body = record.BodyFile;
    const std::unique_ptr<char[]> in(new char[PlainBlockBytes]);
    const std::unique_ptr<char[]> out(new char[PlainBlockBytes + 1]);
    bool pendingCR = false;
    char last = '\n';
    std::uint32_t left = body.Size;
    bool readable = _llseek(body.Handle, body.Offset, FILE_BEGIN) == body.Offset;
    while (readable && left > 0) {
        const UINT got =
            _lread(body.Handle, in.get(), static_cast<UINT>(std::min<std::size_t>(left, PlainBlockBytes)));
        readable = got != HFILE_ERROR_UINT && got != 0;
        if (!readable) break;
        left -= got;
        const std::size_t n = CopyLf(in.get(), got, out.get(), pendingCR);
        if (n > 0) last = out[n - 1];
        if (!Put({out.get(), n})) return false;
    }
    if (!readable) {
        error = "the message body could not be read whole from the record's file";
        return false;
    }
    if (pendingCR) {
        if (!Put("\r")) return false;
        last = '\r';
    }
    return last == '\n' || Put("\n");
}

bool TMessageWriter::Entity(TMimeObject& entity, int depth, const std::string& parentBoundary,
                            std::string& error) {
    if (depth > MaxMimeNesting + 1) {
        error = "the entities of the record are nested too deeply";
        return false;
    }
    if (dynamic_cast<TMimeMultipartObject*>(&entity) != nullptr)
        return Multipart(entity, depth, parentBoundary, error);
    auto* application = dynamic_cast<TMimeApplicationObject*>(&entity);
    if (application != nullptr && !application->IsInline()) return StoredAttachment(*application, error);
    entity.RemoveParam("x-fullname");
    entity.BuildHeaderText();
    if (!HeaderText(entity.GetHeaderText()) || !Line("")) return false;
    if (entity.OpenReader() != 0 || !entity.Reader) return true;  // no body
    std::uint64_t bytes = 0;
    const bool good = EncodedBody(*entity.Reader, entity.Encoding, bytes);
    entity.CloseReader();
    return good;
}

bool TMessageWriter::Multipart(TMimeObject& entity, int depth, const std::string& parentBoundary,
                               std::string& error) {
    auto& multipart = static_cast<TMimeMultipartObject&>(entity);
    // The sender's boundary is known not to occur in the parts; only a multipart without one gets a
    // boundary of ours, derived from its parent's.
    std::string boundary = MimeStrip(multipart.Boundary);
    if (boundary.empty())
        boundary = parentBoundary.empty() ? std::string(DefaultMimeBoundary)
                                          : parentBoundary + "_" + std::to_string(depth);
    multipart.SetParam("boundary", "\"" + boundary + "\"");
    multipart.BuildHeaderText();
    if (!HeaderText(multipart.GetHeaderText()) || !Line("")) return false;
    for (const std::unique_ptr<TMimeObject>& child : multipart.Children) {
        if (!Line("--" + boundary)) return false;
        if (!Entity(*child, depth + 1, boundary, error)) return false;
    }
    return Line("--" + boundary + "--");
}

bool TMessageWriter::StoredAttachment(TMimeApplicationObject& entity, std::string& error) {
    const std::string pathText = entity.GetParam("x-fullname");
    const std::string name = pathText.empty() ? entity.FileName : pathText;
    if (entity.Body || entity.BodySize > 0 || pathText.empty()) {
        error = "the attachment " + (name.empty() ? entity.Type + "/" + entity.Subtype : name) +
                " was not stored by the server";
        return false;
    }
    std::string posixPath;
    std::uint64_t size = 0;
    std::unique_ptr<std::istream> in = opener_(pathText, posixPath, size, error);
    if (!in) return false;
    entity.RemoveParam("x-fullname");
    entity.BuildHeaderText();
    if (!HeaderText(entity.GetHeaderText()) || !Line("")) return false;
    std::uint64_t bytes = 0;
    if (!EncodedBody(*in, entity.Encoding, bytes)) return false;
    if (bytes != size || in->bad()) {
        error = "the attachment file " + posixPath + " could not be read whole";
        return false;
    }
    files_.push_back(posixPath);
    return true;
}

// The body bytes of in, encoded again by the entity's transfer encoding; bytes counts what was read.
bool TMessageWriter::EncodedBody(std::istream& in, std::uint16_t encoding, std::uint64_t& bytes) {
    if (encoding == MIME_ENC_BASE64) return Base64Body(in, bytes);
    if (encoding == MIME_ENC_QP) return QuotedPrintableBody(in, bytes);
    return UnencodedBody(in, bytes);
}

// Lines of 57 bytes each, read and encoded a block of whole lines at a time and handed to the sink
// in one piece per block. The block grows from a small first one, so a short body takes a small area
// and a large one few reads and writes.
bool TMessageWriter::Base64Body(std::istream& in, std::uint64_t& bytes) {
    for (std::size_t lines = kFirstBlockLines;; lines = std::min(2 * lines, kLargestBlockLines)) {
        const std::size_t want = lines * BASE64_LINE_BYTES;
        if (want > blockBytes_) {
            inBlock_.reset(new char[want]);
            outBlock_.reset(new char[Base64LinesLength(want)]);
            blockBytes_ = want;
        }
        in.read(inBlock_.get(), static_cast<std::streamsize>(want));
        const auto n = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
        if (n == 0) return true;
        bytes += n;
        if (!Put({outBlock_.get(), EncodeBase64Lines(inBlock_.get(), n, outBlock_.get())})) return false;
        if (n < want) return true;  // the end of the stream
        if (lines == kLargestBlockLines) return Base64BodyAhead(in, bytes);
    }
}

// The rest of a large body: the next block is read and encoded in a thread of its own while this one
// hands the last to the sink (the stream is read only by that thread until it has ended).
bool TMessageWriter::Base64BodyAhead(std::istream& in, std::uint64_t& bytes) {
    const std::size_t want = kLargestBlockLines * BASE64_LINE_BYTES;
    char* const input = inBlock_.get();
    std::uint64_t read = 0;
    bool good = true;
    {
        bool ended = false;
        TBlocksAhead blocks(
            [&](char* area) -> std::size_t {
                if (ended) return 0;
                in.read(input, static_cast<std::streamsize>(want));
                const auto n = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
                ended = n < want;
                read += n;
                return n == 0 ? 0 : EncodeBase64Lines(input, n, area);
            },
            Base64LinesLength(want));
        for (std::string_view block = blocks.Next(); good && !block.empty(); block = blocks.Next())
            good = Put(block);
    }
    bytes += read;
    return good;
}

// Line by line; a line longer than a piece goes on after a soft break, and a last line without LF
// ends in a soft break, so that decoding adds no byte.
bool TMessageWriter::QuotedPrintableBody(std::istream& in, std::uint64_t& bytes) {
    std::string piece;
    auto flush = [&](const char* end) {
        const bool good = HeaderText(EncodeQP(piece.data(), static_cast<std::ptrdiff_t>(piece.size())) + end);
        piece.clear();
        return good;
    };
    std::streambuf& source = *in.rdbuf();
    for (int c = source.sbumpc(); c != std::char_traits<char>::eof(); c = source.sbumpc()) {
        ++bytes;
        if (c == '\n') {
            if (!flush("\n")) return false;
            continue;
        }
        piece += static_cast<char>(c);
        if (piece.size() == kQPPiece && !flush("=\n")) return false;
    }
    return piece.empty() || flush("=\n");
}

// The bytes as they are, but every CR LF turned into LF; the body ends with a line end.
bool TMessageWriter::UnencodedBody(std::istream& in, std::uint64_t& bytes) {
    char chunk[8192];
    std::string out;
    bool pendingCR = false;
    char last = '\n';
    for (;;) {
        in.read(chunk, sizeof chunk);
        const auto n = in.gcount();
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
        out.clear();
        AppendLf(out, chunk, static_cast<std::size_t>(n), pendingCR);
        if (!out.empty()) last = out.back();
        if (!Put(out)) return false;
    }
    if (pendingCR) {
        if (!Put("\r")) return false;
        last = '\r';
    }
    return last == '\n' || Put("\n");
}
