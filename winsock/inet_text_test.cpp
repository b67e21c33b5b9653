/*
 * Checks the parser and formatter against tables of text and host-order values, then the byte
 * order itself by looking at memory. Because the tables hold host-order numbers, each comparison
 * goes through the conversion functions, and the last test pins those down independently.
 */
#include "winsock/inet_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct ParseCase {
    const char* text;
    bool ok;
    std::uint32_t host;  // expected value in host byte order
};

TEST(InetText, ParsesTheDottedForms) {
    const ParseCase cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"10.1.2.3", true, 0x0A010203},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},
        {"127.1", true, 0x7F000001},        // a.b: b fills 24 bits
        {"10.1.515", true, 0x0A010203},     // a.b.c: c fills 16 bits
        {"2130706433", true, 0x7F000001},   // one 32-bit number
        {"0x7f.0.0.01", true, 0x7F000001},  // hexadecimal and octal parts
        {"0177.0.0.1", true, 0x7F000001},
        {"127.0.0.1  ", true, 0x7F000001},  // trailing blanks are allowed
        {"", false, 0},
        {" 127.0.0.1", false, 0},
        {"127.0.0.256", false, 0},
        {"256.0.0.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1..2", false, 0},
        {"1.2.", false, 0},
        {"08.1.1.1", false, 0},  // 8 is no octal digit
        {"0x", false, 0},
        {"4294967296", false, 0},  // more than 32 bits
        {"99999999999999999999", false, 0},
        {"1.16777216", false, 0},
        {"host.example", false, 0},
        {"127.0.0.1x", false, 0},
    };
    for (const auto& c : cases) {
        // No case expects this value, so a parse that reports success without storing an address
        // fails the comparison below.
        std::uint32_t address = 0xDEADBEEF;
        const bool ok = wsock::ParseDottedAddress(c.text, address);
        EXPECT_EQ(ok, c.ok) << "text \"" << c.text << "\"";
        // The address is compared only after an expected success; for a refused text only the
        // result counts.
        if (ok && c.ok) {
            EXPECT_EQ(wsock::NetworkToHost32(address), c.host) << "text \"" << c.text << "\"";
        }
    }
    std::uint32_t address;
    // Null must be refused before the first character is read.
    EXPECT_FALSE(wsock::ParseDottedAddress(nullptr, address));
}

TEST(InetText, FormatsDottedDecimal) {
    const struct {
        std::uint32_t host;
        const char* text;
    } cases[] = {
        {0x7F000001, "127.0.0.1"},
        {0, "0.0.0.0"},
        {0xFFFFFFFF, "255.255.255.255"},
        {0x0A640A09, "10.100.10.9"},
    };
    for (const auto& c : cases) {
        char out[16];
        wsock::FormatDottedAddress(wsock::HostToNetwork32(c.host), out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(InetText, NetworkOrderIsBigEndian) {
    const std::uint32_t n = wsock::HostToNetwork32(0x01020304);
    // Bytes are read in memory order, so the expectations hold on a little-endian and a big-endian
    // machine alike.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
    // 25 is 0x0019, so the high byte, which comes first in network order, is 0 and the second is
    // 25.
    const std::uint16_t p = wsock::HostToNetwork16(25);
    const auto* pb = reinterpret_cast<const unsigned char*>(&p);
    EXPECT_EQ(pb[0], 0);
    EXPECT_EQ(pb[1], 25);
    EXPECT_EQ(wsock::NetworkToHost16(p), 25);
}

}  // namespace
