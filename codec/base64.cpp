// Base64 with table-driven whole-line loops. The decoding tables are built at compile time, so they
// are complete before any code of the program runs.
#include "codec/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Flags in the decoded group word: bit 24 when the third character is "=", bit 25 for the fourth.
constexpr std::uint32_t kPadThird = 1u << 24;
constexpr std::uint32_t kPadFourth = 1u << 25;

// One table per position in the group: the character's value shifted to its place in the 24-bit
// group, 0 for every byte outside the alphabet, plus the padding flag for the last two positions.
struct TDecodeTables {
    std::array<std::uint32_t, 256> at[4];
};

constexpr TDecodeTables MakeDecodeTables() {
    TDecodeTables t{};
    for (int value = 0; value < 64; ++value) {
        const auto c = static_cast<unsigned char>(kAlphabet[value]);
        t.at[0][c] = static_cast<std::uint32_t>(value) << 18;
        t.at[1][c] = static_cast<std::uint32_t>(value) << 12;
        t.at[2][c] = static_cast<std::uint32_t>(value) << 6;
        t.at[3][c] = static_cast<std::uint32_t>(value);
    }
    t.at[2][static_cast<unsigned char>(kPad)] = kPadThird;
    t.at[3][static_cast<unsigned char>(kPad)] = kPadFourth;
    return t;
}

constexpr TDecodeTables kDecode = MakeDecodeTables();

// The two characters of every 12-bit value, so a group of three bytes takes two lookups.
constexpr std::array<char, 2 * 4096> MakePairTable() {
    std::array<char, 2 * 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}

constexpr std::array<char, 2 * 4096> kPairs = MakePairTable();

inline std::uint32_t GroupWord(const unsigned char* c) {
    return kDecode.at[0][c[0]] | kDecode.at[1][c[1]] | kDecode.at[2][c[2]] | kDecode.at[3][c[3]];
}

// Decodes groups of four characters into out; stopped tells whether a padded group ended decoding.
std::size_t DecodeGroups(const unsigned char* in, std::size_t groups, unsigned char* out, bool dropCR,
                         bool& stopped) {
    stopped = false;
    std::size_t n = 0;
    if (!dropCR) {
        for (std::size_t g = 0; g < groups; ++g, in += 4) {
            const std::uint32_t word = GroupWord(in);
            out[n] = static_cast<unsigned char>(word >> 16);
            if (word >= kPadThird) {
                // A padded group: one byte when the third character is "=", two when only the fourth is.
                n += (word & kPadThird) ? 1 : 2;
                if (!(word & kPadThird)) out[n - 1] = static_cast<unsigned char>(word >> 8);
                stopped = true;
                return n;
            }
            out[n + 1] = static_cast<unsigned char>(word >> 8);
            out[n + 2] = static_cast<unsigned char>(word);
            n += 3;
        }
        return n;
    }
    for (std::size_t g = 0; g < groups; ++g, in += 4) {
        const std::uint32_t word = GroupWord(in);
        const int count = (word & kPadThird) ? 1 : (word & kPadFourth) ? 2 : 3;
        for (int i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(word >> (16 - 8 * i));
            if (byte != '\r') out[n++] = byte;
        }
        if (count < 3) {
            stopped = true;
            break;
        }
    }
    return n;
}

}  // namespace

std::string EncodeBase64(const void* bytes, std::ptrdiff_t count) {
    if (count <= 0) return std::string();
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::size_t total = static_cast<std::size_t>(count);
    // Whole groups stop once the text holds a full line of 76 characters.
    const std::size_t whole = std::min(total / 3, BASE64_LINE_CHARS / 4);
    const std::size_t rest = total - 3 * whole;
    const bool tail = rest == 1 || rest == 2;

    std::string text(4 * whole + (tail ? 4 : 0), '\0');
    char* out = text.data();
    for (std::size_t g = 0; g < whole; ++g, in += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
    }
    if (tail) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
        out[3] = kPad;
    }
    return text;
}

std::string EncodeBase64Line(std::istream& in) {
    char chunk[BASE64_LINE_BYTES];
    in.read(chunk, sizeof chunk);
    return EncodeBase64(chunk, in.gcount());
}

std::size_t DecodeBase64(std::string_view line, void* output, bool dropCR) {
    auto* out = static_cast<unsigned char*>(output);
    out[0] = 0;
    bool stopped = false;
    return DecodeGroups(reinterpret_cast<const unsigned char*>(line.data()), line.size() / 4, out, dropCR,
                        stopped);
}

std::size_t DecodeBase64To(std::ostream& out, std::string_view line, bool dropCR) {
    // The line is decoded in pieces of 100 characters (75 bytes), so a line of any length fits the
    // work area; decoding ends at the first padded group as for a single call.
    constexpr std::size_t kPieceGroups = 25;
    unsigned char work[BASE64_LINE_CHARS];
    const auto* in = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t groups = line.size() / 4;
    std::size_t total = 0;
    bool stopped = false;
    while (groups > 0 && !stopped) {
        const std::size_t piece = std::min(groups, kPieceGroups);
        const std::size_t n = DecodeGroups(in, piece, work, dropCR, stopped);
        out.write(reinterpret_cast<const char*>(work), static_cast<std::streamsize>(n));
        total += n;
        in += 4 * piece;
        groups -= piece;
    }
    return total;
}
