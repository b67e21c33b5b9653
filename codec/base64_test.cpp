#include "codec/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& bytes) {
    return EncodeBase64(bytes.data(), std::ptrdiff_t(bytes.size()));
}

// Decodes into an area of exactly the documented size (at least one byte), so that any write past it
// is caught by the address sanitizer.
std::string Decode(const std::string& line, bool dropCR = false) {
    std::vector<unsigned char> area(std::max<std::size_t>(1, line.size() / 4 * 3));
    const std::size_t n = DecodeBase64(line, area.data(), dropCR);
    return std::string(area.begin(), area.begin() + std::ptrdiff_t(n));
}

// The decoder as the line rules state it, one character at a time.
std::string ReferenceDecode(const std::string& line, bool dropCR) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto value = [](char c) {
        const auto at = alphabet.find(c);
        return at == std::string::npos ? 0 : int(at);
    };
    std::string out;
    auto store = [&](int byte) {
        if (!(dropCR && byte == 13)) out.push_back(char(byte));
    };
    for (std::size_t i = 0; i + 4 <= line.size(); i += 4) {
        const int s0 = value(line[i]), s1 = value(line[i + 1]), s2 = value(line[i + 2]),
                  s3 = value(line[i + 3]);
        store((s0 << 2 | s1 >> 4) & 0xFF);
        if (line[i + 2] == '=') break;
        store(((s1 & 15) << 4 | s2 >> 2) & 0xFF);
        if (line[i + 3] == '=') break;
        store(((s2 & 3) << 6 | s3) & 0xFF);
    }
    return out;
}

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() & 0xFF);
    return s;
}

TEST(EncodeBase64, Groups) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="},       {"a", "YQ=="},
        {"", ""},        {"abcd", "YWJjZA=="}, {std::string("\0\xff\x80", 3), "AP+A"},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << "bytes " << c.bytes;
    EXPECT_EQ(EncodeBase64("abc", -1), "");
}

TEST(EncodeBase64, LineLengthRules) {
    const std::string bytes(60, 'x');
    struct Case {
        std::size_t count, length;
        const char* ending;
    } cases[] = {
        {57, 76, "eHh4"},      // a full line without padding
        {58, 80, "eHh4eA=="},  // one byte more in the same call: its group with "=="
        {59, 80, "eHh4eHg="},  // two bytes more: with "="
        {60, 76, "eHh4"},      // three or more bytes beyond the line are not encoded
    };
    for (const auto& c : cases) {
        const std::string text = EncodeBase64(bytes.data(), std::ptrdiff_t(c.count));
        EXPECT_EQ(text.size(), c.length) << c.count << " bytes";
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.ending)), c.ending) << c.count << " bytes";
    }
}

TEST(EncodeBase64, AgreesWithTheGroupRulesForEveryCount) {
    // Every count from 0 to 70, over random bytes: short inputs, full lines and the over-long calls.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(9);
    for (int round = 0; round < 20; ++round) {
        const std::string bytes = RandomBytes(rng, 70);
        for (std::size_t count = 0; count <= bytes.size(); ++count) {
            std::string want;
            std::size_t p = 0;
            for (; p + 3 <= count && want.size() < 76; p += 3) {
                const unsigned v = (unsigned char)bytes[p] << 16 | (unsigned char)bytes[p + 1] << 8 |
                                   (unsigned char)bytes[p + 2];
                for (int shift : {18, 12, 6, 0}) want += alphabet[(v >> shift) & 63];
            }
            const std::size_t r = count - p;
            if (r == 1 || r == 2) {
                const unsigned v =
                    (unsigned char)bytes[p] << 16 | (r == 2 ? (unsigned char)bytes[p + 1] << 8 : 0);
                want += alphabet[v >> 18];
                want += alphabet[(v >> 12) & 63];
                want += r == 2 ? alphabet[(v >> 6) & 63] : '=';
                want += '=';
            }
            ASSERT_EQ(EncodeBase64(bytes.data(), std::ptrdiff_t(count)), want) << count << " bytes";
        }
    }
}

TEST(EncodeBase64Line, StreamBecomesFullLinesAndAShortLast) {
    std::istringstream in(std::string(130, 'z'));
    std::vector<std::string> lines;
    for (std::string line = EncodeBase64Line(in); !line.empty(); line = EncodeBase64Line(in))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 76u);
    EXPECT_EQ(lines[1].size(), 76u);
    EXPECT_EQ(lines[2], Encode(std::string(16, 'z')));
    EXPECT_EQ(EncodeBase64Line(in), "");
}

// Many lines at once give the same text as one line at a time, each line with its LF: every count
// up to a few lines, and random counts up to about 64 KiB, encoded into an area of exactly the
// announced length so that the address sanitizer sees any write past it.
TEST(EncodeBase64Lines, SameTextAsLineByLine) {
    std::mt19937 rng(11);
    std::vector<std::size_t> counts;
    for (std::size_t n = 0; n <= 4 * BASE64_LINE_BYTES + 2; ++n) counts.push_back(n);
    for (int i = 0; i < 60; ++i) counts.push_back(rng() % 65536);
    counts.push_back(BASE64_LINE_BYTES * 1000);
    for (const std::size_t count : counts) {
        const std::string bytes = RandomBytes(rng, count);
        std::string want;
        for (std::size_t at = 0; at < count; at += BASE64_LINE_BYTES)
            want += EncodeBase64(bytes.data() + at, std::ptrdiff_t(std::min(BASE64_LINE_BYTES, count - at))) +
                    "\n";
        ASSERT_EQ(Base64LinesLength(count), want.size()) << count << " bytes";
        const std::unique_ptr<char[]> area(new char[want.size() + (want.empty() ? 1 : 0)]);
        ASSERT_EQ(EncodeBase64Lines(bytes.data(), count, area.get()), want.size()) << count << " bytes";
        ASSERT_EQ(std::string(area.get(), want.size()), want) << count << " bytes";
    }
}

TEST(DecodeBase64, Lines) {
    struct Case {
        std::string line, bytes;
    } cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJjZA", "abc"},                           // characters beyond the last whole group are ignored
        {"YQ==YWJj", "a"},                           // decoding stops at the first padded group
        {"YW=j", "a"},                               // the third character "=" ends the group after one byte
        {"==AB", std::string("\0\0\x01", 3)},        // "=" in the first two places is just value 0
        {"\x80\xff\x80\xff", std::string(3, '\0')},  // bytes from 0x80 up are value 0
        {"YW Jj", ReferenceDecode("YW Jj", false)},  // a space is value 0, no resynchronisation
        {"", ""},
        {"YWJ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.line), c.bytes) << "line " << c.line;
}

TEST(DecodeBase64, EmptyResultLeavesAZeroByte) {
    unsigned char area[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(DecodeBase64("", area, false), 0u);
    EXPECT_EQ(area[0], 0);
    EXPECT_EQ(area[1], 0x55);
}

TEST(DecodeBase64, DropCRLeavesOutCarriageReturns) {
    const std::string text = Encode("a\r\nb\r");
    EXPECT_EQ(Decode(text, true), "a\nb");
    EXPECT_EQ(Decode(text, false), "a\r\nb\r");
}

TEST(DecodeBase64, AgreesWithTheLineRulesOnArbitraryText) {
    // Lines drawn from a small alphabet so that padding, foreign bytes and short tails all occur.
    // The characters next to each alphabet range ("@[`{/:" and others) check the range edges.
    const std::string pool = "AZazQWERTYqwerty0919+/=  =\r\n\x80\xfe\x7f@[`{:*,.-";
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        std::string line(rng() % 120, ' ');
        for (auto& c : line) c = pool[rng() % pool.size()];
        for (bool dropCR : {false, true}) {
            ASSERT_EQ(Decode(line, dropCR), ReferenceDecode(line, dropCR)) << "line " << line;
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndEveryByte) {
    std::mt19937 rng(42);
    std::vector<std::string> inputs;
    for (std::size_t n = 0; n <= 400; ++n) inputs.push_back(RandomBytes(rng, n));
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    inputs.push_back(all);

    for (const auto& bytes : inputs) {
        std::istringstream in(bytes);
        std::ostringstream viaStream;
        std::string viaArea;
        for (std::string line = EncodeBase64Line(in); !line.empty(); line = EncodeBase64Line(in)) {
            ASSERT_LE(line.size(), BASE64_LINE_CHARS);
            viaArea += Decode(line);
            DecodeBase64To(viaStream, line, false);
        }
        ASSERT_EQ(viaArea, bytes) << bytes.size() << " bytes";
        ASSERT_EQ(viaStream.str(), bytes) << bytes.size() << " bytes";
    }
}

TEST(DecodeBase64To, LinesLongerThanTheWorkAreaDecodeWhole) {
    std::mt19937 rng(3);
    const std::string bytes = RandomBytes(rng, 3000);
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); i += 57) {
        line += EncodeBase64(bytes.data() + i, std::ptrdiff_t(std::min<std::size_t>(57, bytes.size() - i)));
    }
    std::ostringstream out;
    EXPECT_EQ(DecodeBase64To(out, line, false), bytes.size());
    EXPECT_EQ(out.str(), bytes);

    // Padding in a later piece still ends decoding there, as in a single call.
    const std::string padded = std::string(200, 'A') + "QQ==" + std::string(40, 'A');
    std::ostringstream stopped;
    EXPECT_EQ(DecodeBase64To(stopped, padded, false), 151u);
    EXPECT_EQ(stopped.str(), ReferenceDecode(padded, false));
}

}  // namespace
