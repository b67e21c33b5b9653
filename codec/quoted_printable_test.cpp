/*
 * Checks the codec in three ways: against tables of fixed cases, against a second decoder written
 * out step by step, and by encoding bytes, splitting the text at its soft breaks and decoding the
 * lines again. The random tests use fixed seeds, so a failing input comes back on the next run.
 * The second decoder takes its escape values from QPHexValue, which shares its digit table with
 * DecodeQP; a wrong digit worth therefore shows up only in the fixed tables, not in that
 * comparison.
 */
#include "codec/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& bytes) {
    return EncodeQP(bytes.data(), std::ptrdiff_t(bytes.size()));
}

// Decodes into an area of exactly the documented size, so that a write past it is caught by the
// address sanitizer; checks the terminating zero.
std::string Decode(const std::string& line) {
    // The largest result is a line without escapes: its own length, one LF and the zero. The
    // filler is non-zero so that a missing terminator is noticed.
    std::vector<unsigned char> area(line.size() + 2, 0x55);
    const std::size_t n = DecodeQP(line, area.data());
    EXPECT_EQ(area[n], 0) << "no terminating zero for " << line;
    return std::string(area.begin(), area.begin() + std::ptrdiff_t(n));
}

// The decoder as the line rules state it, on strings.
std::string ReferenceDecode(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Tested before the "=" signs are removed: a blank line is a hard line end and gives LF, while
    // "=" alone is a soft break and gives nothing.
    if (line.empty()) return "\n";
    // Must be read before the next loop strips the signs it looks at.
    const bool soft = line.back() == '=';
    while (!line.empty() && line.back() == '=') line.pop_back();
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '=') {
            // Near the end substr returns fewer than three characters: "a=4" passes "=4", which
            // yields 0, and i then moves to 4, past the size of 3. The mask brings values outside
            // a byte into range, as 272 for "=GG" becomes 16.
            out.push_back(char(QPHexValue(line.substr(i, 3)) & 0xFF));
            i += 3;
        } else {
            out.push_back(line[i++]);
        }
    }
    if (!soft) out.push_back('\n');
    return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
        lines.push_back(text.substr(start, at - start));
    }
    // The remainder is added even when empty, so an empty text gives one empty line, which decodes
    // to a lone LF.
    lines.push_back(text.substr(start));
    return lines;
}

std::string Escapes(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "=FF";
    return s;
}

TEST(QPEscape, TwoUpperCaseDigits) {
    EXPECT_EQ(QPEscape(0x3D), "=3D");
    EXPECT_EQ(QPEscape(0x0A), "=0A");
    EXPECT_EQ(QPEscape(0xE9), "=E9");
    EXPECT_EQ(QPEscape(0), "=00");
}

TEST(EncodeQP, Bytes) {
    // In the last three cases the first cut falls at 75. After "a" an escape starts at index 73,
    // so the cut moves back to 73; after "ab" one starts at 74 and the cut moves to 74; after
    // "abc" 24 escapes end exactly at 75 and it stays.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"a=b", "a=3Db"},
        {"\xe9", "=E9"},
        {"a\tb", "a\tb"},
        {"ab ", "ab=20"},
        {"ab  ", "ab =20"},
        {"ab\t", "ab=09"},
        {"\r\n", "=0D=0A"},
        {std::string("\0\x7f\x1f", 3), "=00=7F=1F"},
        {"~ <>", "~ <>"},
        {"", ""},
        {std::string(76, 'p'), std::string(76, 'p')},
        {std::string(77, 'p'), std::string(75, 'p') + "=\r\npp"},
        {std::string(151, 'p'), std::string(75, 'p') + "=\r\n" + std::string(75, 'p') + "=\r\np"},
        {std::string(80, '\xff'),
         Escapes(25) + "=\r\n" + Escapes(25) + "=\r\n" + Escapes(25) + "=\r\n" + Escapes(5)},
        // An escape that would straddle the 75-character mark moves whole to the next piece.
        {"a" + std::string(30, '\xff'), "a" + Escapes(24) + "=\r\n" + Escapes(6)},
        {"ab" + std::string(30, '\xff'), "ab" + Escapes(24) + "=\r\n" + Escapes(6)},
        {"abc" + std::string(30, '\xff'), "abc" + Escapes(24) + "=\r\n" + Escapes(6)},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << "bytes " << c.bytes;
    EXPECT_EQ(EncodeQP("abc", -5), "");
}

TEST(EncodeQPLine, ReadsChunksOf57Bytes) {
    std::istringstream in(std::string(60, '='));
    // 57 signs become 171 characters, so this chunk also contains two soft breaks.
    EXPECT_EQ(EncodeQPLine(in), Encode(std::string(57, '=')));
    EXPECT_EQ(EncodeQPLine(in), "=3D=3D=3D");
    EXPECT_EQ(EncodeQPLine(in), "");
}

TEST(DecodeQP, Lines) {
    // In "a==41" the first "=" takes "==4" as its escape and gives 0, which leaves the "1" as a
    // plain character.
    struct Case {
        std::string line, bytes;
    } cases[] = {
        {"a=3Db", "a=b\n"},
        {"abc=", "abc"},
        {"abc==", "abc"},
        {"abc  ", "abc\n"},
        {"abc\t", "abc\t\n"},  // only spaces are removed at the end
        {"", "\n"},
        {"    ", "\n"},
        {"=", ""},
        {"a=4", std::string("a\0\n", 3)},  // a cut-off escape gives the byte 0
        {"=3d", "=\n"},                    // lower-case digits
        {"=E9=0D=0A", "\xe9\r\n\n"},
        {"a==41", std::string("a\0001\n", 4)},  // "==4" has only one character after its "=" signs
        {"=GG", std::string(1, char(16 * 16 + 16)) + "\n"},  // not validated: the formula's low 8 bits
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.line), c.bytes) << "line " << c.line;
}

TEST(QPHexValue, Texts) {
    // The result is not reduced to a byte: "!" is worth 33 - 48 = -15, so "=!!" gives -255.
    struct Case {
        std::string text;
        int value;
    } cases[] = {
        {"=3D", 0x3D}, {"3D", 0x3D},     {"  ==e9", 0xE9},
        {"=4", 0},     {"", 0},          {"=", 0},
        {"ff", 0xFF},  {"=G0", 16 * 16}, {"=!!", 16 * ('!' - '0') + ('!' - '0')},
    };
    for (const auto& c : cases) EXPECT_EQ(QPHexValue(c.text), c.value) << "text " << c.text;
}

TEST(DecodeQP, AgreesWithTheLineRulesOnArbitraryText) {
    // "=" and space appear twice to be drawn more often, since escapes, soft breaks and trailing
    // spaces depend on them.
    const std::string pool = "==  \tA3dfG\xff\x80x";
    std::mt19937 rng(11);
    for (int round = 0; round < 5000; ++round) {
        std::string line(rng() % 24, ' ');
        for (auto& c : line) c = pool[rng() % pool.size()];
        ASSERT_EQ(Decode(line), ReferenceDecode(line)) << "line " << line;
    }
}

TEST(QuotedPrintable, RoundTripsEveryLength) {
    // Encoded text is split at its soft breaks; decoding the lines gives the bytes and the one LF of
    // the hard line end.
    std::mt19937 rng(5);
    // The literal has 11 characters; the length of 12 takes in its closing zero, so zero bytes are
    // drawn too.
    const std::string pool = std::string("ab =\t\r\n.\x7f\xff\x01", 12) + "xyz";
    for (std::size_t n = 0; n <= 400; ++n) {
        for (bool binary : {false, true}) {
            std::string bytes(n, '\0');
            for (auto& c : bytes) c = binary ? char(rng() & 0xFF) : pool[rng() % pool.size()];
            std::string decoded;
            std::ostringstream viaStream;
            // Soft-broken lines keep their "=" and add no LF; only the last line does, hence the
            // single "\n" expected below.
            for (const auto& line : SplitLines(Encode(bytes))) {
                ASSERT_LE(line.size(), 76u) << "bytes " << bytes;
                ASSERT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t'));
                decoded += Decode(line);
                DecodeQPTo(viaStream, line);
            }
            ASSERT_EQ(decoded, bytes + "\n");
            ASSERT_EQ(viaStream.str(), bytes + "\n");
        }
    }
}

TEST(DecodeQPTo, LongLines) {
    // 5003 characters exceed the 1024-byte stack area, so this takes the heap path. The result is
    // 5000 letters, the "A" and the LF.
    const std::string line = std::string(5000, 'q') + "=41";
    std::ostringstream out;
    EXPECT_EQ(DecodeQPTo(out, line), 5002u);
    EXPECT_EQ(out.str(), std::string(5000, 'q') + "A\n");
}

}  // namespace
