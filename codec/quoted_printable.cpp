// Quoted-printable with table-driven whole-line loops: runs of plain characters are found and copied
// in blocks, escapes are built from tables.
#include "codec/quoted_printable.h"

#include <array>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kMaxLine = 76;   // longest encoded line, soft-break "=" included
constexpr std::size_t kMaxPiece = 75;  // longest piece before a soft break
constexpr char kSoftBreak[] = "=\r\n";

// Bytes that the encoder copies unchanged: tab, and 0x20 to 0x7E except "=".
constexpr std::array<bool, 256> MakePlainTable() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7E; ++c) t[c] = c != '=';
    t['\t'] = true;
    return t;
}

constexpr std::array<bool, 256> kPlain = MakePlainTable();

// The worth of each byte as an escape digit: upper-cased, then c - '0' below 'A' and c - 'A' + 10
// from 'A' on. Bytes count as signed characters, so bytes from 0x80 up are below 'A'.
constexpr std::array<int, 256> MakeDigitWorth() {
    std::array<int, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int c = b < 128 ? b : b - 256;
        if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
        t[b] = c < 'A' ? c - '0' : c - 'A' + 10;
    }
    return t;
}

constexpr std::array<int, 256> kWorth = MakeDigitWorth();

inline int EscapeValue(char high, char low) {
    return 16 * kWorth[static_cast<unsigned char>(high)] + kWorth[static_cast<unsigned char>(low)];
}

inline char* PutEscape(char* out, unsigned char value) {
    out[0] = '=';
    out[1] = kHexDigits[value >> 4];
    out[2] = kHexDigits[value & 15];
    return out + 3;
}

// Decodes line (trailing spaces already removed, not empty) into out; returns the count.
std::size_t DecodeTrimmed(std::string_view line, unsigned char* out) {
    const std::size_t softEnd = line.find_last_not_of('=');
    const bool soft = line.back() == '=';
    line = line.substr(0, softEnd == std::string_view::npos ? 0 : softEnd + 1);

    const char* p = line.data();
    const char* const end = p + line.size();
    unsigned char* o = out;
    while (p < end) {
        const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
        const char* runEnd = eq != nullptr ? eq : end;
        std::memcpy(o, p, static_cast<std::size_t>(runEnd - p));
        o += runEnd - p;
        if (eq == nullptr) break;
        // The escape text is up to three characters from the "="; after removing its leading "="
        // characters two must remain, which needs three characters and a second one that is no "=".
        int value = 0;
        if (end - eq >= 3 && eq[1] != '=') value = EscapeValue(eq[1], eq[2]);
        *o++ = static_cast<unsigned char>(value & 0xFF);
        p = end - eq >= 3 ? eq + 3 : end;
    }
    if (!soft) *o++ = '\n';
    return static_cast<std::size_t>(o - out);
}

}  // namespace

std::string QPEscape(unsigned char value) {
    char text[3];
    PutEscape(text, value);
    return std::string(text, 3);
}

std::string EncodeQP(const void* bytes, std::ptrdiff_t count) {
    if (count <= 0) return std::string();
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::size_t n = static_cast<std::size_t>(count);

    std::string text(3 * n, '\0');
    char* const start = text.data();
    char* o = start;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = in[i];
        if (kPlain[c]) {
            *o++ = static_cast<char>(c);
        } else {
            o = PutEscape(o, c);
        }
    }
    // No line may end in white space: a last space or tab becomes its escape.
    const auto lastChar = static_cast<unsigned char>(o[-1]);
    if (lastChar == ' ' || lastChar == '\t') o = PutEscape(o - 1, lastChar);
    const std::size_t length = static_cast<std::size_t>(o - start);
    text.resize(length);
    if (length <= kMaxLine) return text;

    // Pieces of at most 75 characters; a piece never ends inside an escape. Every "=" in the text
    // begins an escape, since the sign itself is always escaped.
    std::string pieces;
    pieces.reserve(length + (length / (kMaxPiece - 2) + 1) * 3);
    std::size_t pos = 0;
    while (length - pos > kMaxPiece) {
        std::size_t cut = pos + kMaxPiece;
        if (text[cut - 1] == '=') {
            cut -= 1;
        } else if (text[cut - 2] == '=') {
            cut -= 2;
        }
        pieces.append(text, pos, cut - pos);
        pieces.append(kSoftBreak, 3);
        pos = cut;
    }
    pieces.append(text, pos, length - pos);
    return pieces;
}

std::string EncodeQPLine(std::istream& in) {
    char chunk[57];
    in.read(chunk, sizeof chunk);
    return EncodeQP(chunk, in.gcount());
}

std::size_t DecodeQP(std::string_view line, void* output) {
    auto* out = static_cast<unsigned char*>(output);
    out[0] = 0;
    const std::size_t last = line.find_last_not_of(' ');
    std::size_t n = 0;
    if (last == std::string_view::npos) {
        out[n++] = '\n';
    } else {
        n = DecodeTrimmed(line.substr(0, last + 1), out);
    }
    out[n] = 0;
    return n;
}

std::size_t DecodeQPTo(std::ostream& out, std::string_view line) {
    // Short lines decode on the stack; longer ones in a work area of the line's length plus 20.
    char stackArea[1024];
    std::vector<char> heapArea;
    char* work = stackArea;
    if (line.size() + 20 > sizeof stackArea) {
        heapArea.resize(line.size() + 20);
        work = heapArea.data();
    }
    const std::size_t n = DecodeQP(line, work);
    out.write(work, static_cast<std::streamsize>(n));
    return n;
}

int QPHexValue(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return 0;
    text.remove_prefix(first);
    const std::size_t digits = text.find_first_not_of('=');
    if (digits == std::string_view::npos) return 0;
    text.remove_prefix(digits);
    if (text.size() < 2) return 0;
    return EscapeValue(text[0], text[1]);
}
