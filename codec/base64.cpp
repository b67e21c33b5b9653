// Base64 with table-driven whole-line loops. The decoding tables are built at compile time, so they
// are complete before any code of the program runs.
#include "codec/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// The two characters of every 12-bit value as they lie in memory, so a group of three bytes takes two
// lookups and a run of two groups one 8-byte store.
constexpr std::array<std::uint16_t, 4096> MakePairTable() {
    std::array<std::uint16_t, 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]));
        const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v & 63]));
        t[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | second << 8)
                                                          : static_cast<std::uint16_t>(first << 8 | second);
    }
    return t;
}

constexpr std::array<std::uint16_t, 4096> kPairs = MakePairTable();

inline void PutGroup(char* out, std::uint32_t v) {
    std::memcpy(out, &kPairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs[v & 0xFFF], 2);
}

#if defined(__x86_64__) || defined(__i386__)
#define CODEC_BASE64_SSSE3 1

// Four groups (12 bytes, 16 characters) per step with byte shuffles. Every step reads exactly its 12
// bytes; when the group count is no multiple of four, a last step re-encodes the last four groups,
// overlapping the step before. Returns the number of groups done: all of them, or 0 below four.
// The 12 bytes of four groups in the low bytes of a register, read without touching a byte beyond.
__attribute__((target("ssse3"))) inline __m128i LoadTwelve(const unsigned char* in) {
    std::uint32_t last;
    std::memcpy(&last, in + 8, 4);
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                              _mm_cvtsi32_si128(static_cast<int>(last)));
}

// The 16 characters of the four groups in the low 12 bytes of v (the rest is not looked at).
__attribute__((target("ssse3"))) inline __m128i EncodeFourGroupsOf(__m128i v) {
    // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its group, so that the four 6-bit values can be
    // moved into the lane's four bytes with two masked 16-bit multiplications.
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Values 0-25 become class 13, 26-51 class 0, 52-61 classes 1-10, 62 class 11 and 63 class 12;
    // each class adds its offset to reach the alphabet character.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    v = _mm_shuffle_epi8(v, spread);
    const __m128i first =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i second =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(first, second);
    __m128i classes = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    classes = _mm_or_si128(classes, _mm_and_si128(upper, _mm_set1_epi8(13)));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, classes), values);
}

__attribute__((target("ssse3"))) inline __m128i EncodeFourGroups(const unsigned char* in) {
    return EncodeFourGroupsOf(LoadTwelve(in));
}

// The 32 characters of the eight groups whose bytes lie in the low 12 bytes of each half of v.
__attribute__((target("avx2"))) inline __m256i EncodeEightGroupsOf(__m256i v) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                            3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_broadcastsi128_si256(
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i first =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i second =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    __m256i classes = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    classes = _mm256_or_si256(classes, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, classes), values);
}

// Full lines with three steps of eight groups each (the third overlapping the second); the 24 bytes
// of a step are loaded as two times 16 where 28 bytes lie before end.
__attribute__((target("avx2"))) void EncodeLinesAvx2(const unsigned char* in, std::size_t lines,
                                                     const unsigned char* end, char* out) {
    constexpr std::size_t kSteps[] = {0, 24, 33};
    for (std::size_t l = 0; l < lines; ++l, in += BASE64_LINE_BYTES, out += BASE64_LINE_CHARS + 1) {
        for (const std::size_t at : kSteps) {
            const unsigned char* from = in + at;
            const bool wide = end - from >= 28;
            const __m128i low =
                wide ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)) : LoadTwelve(from);
            const __m128i high =
                wide ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12)) : LoadTwelve(from + 12);
            const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at / 3 * 4), EncodeEightGroupsOf(v));
        }
        out[BASE64_LINE_CHARS] = '\n';
    }
}

bool HaveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

__attribute__((target("ssse3"))) std::size_t EncodeGroupsSsse3(const unsigned char* in, std::size_t groups,
                                                               char* out) {
    if (groups < 4) return 0;
    for (std::size_t g = 0; g + 4 <= groups; g += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), EncodeFourGroups(in + 3 * g));
    }
    if (groups % 4 != 0) {
        const std::size_t g = groups - 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), EncodeFourGroups(in + 3 * g));
    }
    return groups;
}

bool HaveSsse3() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return have;
}
#endif

// Encodes groups whole groups of three bytes into 4 characters each; available is the number of
// bytes readable from in.
void EncodeGroups(const unsigned char* in, std::size_t groups, std::size_t available, char* out) {
    std::size_t g = 0;
#ifdef CODEC_BASE64_SSSE3
    if (HaveSsse3()) g = EncodeGroupsSsse3(in, groups, out);
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Two groups per step from one 8-byte load, while 8 bytes can be read.
        for (; g + 2 <= groups && 3 * g + 8 <= available; g += 2) {
            std::uint64_t word;
            std::memcpy(&word, in + 3 * g, 8);
            const std::uint64_t v = __builtin_bswap64(word) >> 16;  // the six bytes, first one on top
            const std::uint64_t chars =
                std::uint64_t{kPairs[(v >> 36) & 0xFFF]} | std::uint64_t{kPairs[(v >> 24) & 0xFFF]} << 16 |
                std::uint64_t{kPairs[(v >> 12) & 0xFFF]} << 32 | std::uint64_t{kPairs[v & 0xFFF]} << 48;
            std::memcpy(out + 4 * g, &chars, 8);
        }
    }
    for (; g < groups; ++g) {
        const unsigned char* b = in + 3 * g;
        PutGroup(out + 4 * g, std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2]);
    }
}

#ifdef CODEC_BASE64_SSSE3
// Four groups (16 characters, 12 bytes) per step while no "=" is among them and the 16-byte store
// stays inside the area of groups * 3 bytes. Returns the number of groups done.
__attribute__((target("ssse3"))) std::size_t DecodeGroupsSsse3(const unsigned char* in, std::size_t groups,
                                                               unsigned char* out) {
    const auto inRange = [](__m128i c, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), c));
    };
    // The three bytes of each 32-bit lane, first byte first, packed into the low 12 bytes.
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t g = 0;
    for (; g + 6 <= groups; g += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * g));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(kPad))) != 0) break;
        // The value of each character; bytes outside the alphabet (0x80 and up compare as negative)
        // stay 0.
        __m128i values = _mm_and_si128(inRange(c, 'A', 'Z'), _mm_sub_epi8(c, _mm_set1_epi8('A')));
        values = _mm_or_si128(values,
                              _mm_and_si128(inRange(c, 'a', 'z'), _mm_sub_epi8(c, _mm_set1_epi8('a' - 26))));
        values = _mm_or_si128(values,
                              _mm_and_si128(inRange(c, '0', '9'), _mm_add_epi8(c, _mm_set1_epi8(52 - '0'))));
        values =
            _mm_or_si128(values, _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('+')), _mm_set1_epi8(62)));
        values =
            _mm_or_si128(values, _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('/')), _mm_set1_epi8(63)));
        // Pairs of values into 12 bits, pairs of those into the 24 bits of each lane.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * g), _mm_shuffle_epi8(lanes, pack));
    }
    return g;
}
#endif

inline std::uint32_t GroupWord(const unsigned char* c) {
    return kDecode.at[0][c[0]] | kDecode.at[1][c[1]] | kDecode.at[2][c[2]] | kDecode.at[3][c[3]];
}

// Decodes groups of four characters into out; stopped tells whether a padded group ended decoding.
std::size_t DecodeGroups(const unsigned char* in, std::size_t groups, unsigned char* out, bool dropCR,
                         bool& stopped) {
    stopped = false;
    std::size_t n = 0;
    if (!dropCR) {
        std::size_t g = 0;
#ifdef CODEC_BASE64_SSSE3
        if (HaveSsse3()) {
            g = DecodeGroupsSsse3(in, groups, out);
            in += 4 * g;
            n = 3 * g;
        }
#endif
        for (; g < groups; ++g, in += 4) {
            const std::uint32_t word = GroupWord(in);
            out[n] = static_cast<unsigned char>(word >> 16);
            if (word >= kPadThird) {
                // A padded group: one byte when the third character is "=", two when only the fourth is.
                if (word & kPadThird) {
                    n += 1;
                } else {
                    out[n + 1] = static_cast<unsigned char>(word >> 8);
                    n += 2;
                }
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

// The padded last group of one or two bytes; returns the end of its four characters.
char* EncodeTail(const unsigned char* in, std::size_t rest, char* out) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    out[3] = kPad;
    return out + 4;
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

    // The text is written straight into the string: allocated at the full line size (a constant, so
    // the fill is a few stores) and cut to the length of this line.
    std::string text(BASE64_LINE_CHARS + 4, '\0');
    char* const line = text.data();
    EncodeGroups(in, whole, total, line);
    char* out = line + 4 * whole;
    if (tail) out = EncodeTail(in + 3 * whole, rest, out);
    text.resize(static_cast<std::size_t>(out - line));
    return text;
}

std::size_t EncodeBase64Lines(const void* bytes, std::size_t count, char* out) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::size_t lines = count / BASE64_LINE_BYTES;
    constexpr std::size_t kLineGroups = BASE64_LINE_BYTES / 3;
    char* const start = out;
    std::size_t l = 0;
#ifdef CODEC_BASE64_SSSE3
    if (HaveAvx2()) {
        EncodeLinesAvx2(in, lines, in + count, out);
        l = lines;
    }
#endif
    for (; l < lines; ++l) {
        char* const line = out + l * (BASE64_LINE_CHARS + 1);
        EncodeGroups(in + l * BASE64_LINE_BYTES, kLineGroups, count - l * BASE64_LINE_BYTES, line);
        line[BASE64_LINE_CHARS] = '\n';
    }
    in += lines * BASE64_LINE_BYTES;
    out += lines * (BASE64_LINE_CHARS + 1);
    const std::size_t rest = count % BASE64_LINE_BYTES;
    if (rest == 0) return static_cast<std::size_t>(out - start);
    EncodeGroups(in, rest / 3, rest, out);
    out += rest / 3 * 4;
    if (rest % 3 != 0) out = EncodeTail(in + rest / 3 * 3, rest % 3, out);
    *out++ = '\n';
    return static_cast<std::size_t>(out - start);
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
