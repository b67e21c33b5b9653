/*
 * Turns IPv4 text into a 32-bit address and back, and swaps bytes between host and network order.
 * Parsing reads up to four numbers, each in the base its prefix shows, checks them against the
 * room their position leaves, and packs them in host order. The caller's variable is written only
 * once the whole text has passed. Formatting goes back to host order first, so both directions
 * shift the same way.
 */
#include "winsock/inet_text.h"

#include <bit>
#include <cstddef>

namespace wsock {
namespace {

int DigitValue(char c, unsigned base) {
    unsigned v;
    if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
    else
        return -1;
    // A digit too big for the base ends the number like any other character: "08" stops after its
    // 0, and the 8 left over makes the whole address fail.
    return v < base ? static_cast<int>(v) : -1;
}

// One part of a dotted address; advances p past it. False when there is no digit or the value does
// not fit in 32 bits.
bool ParsePart(const char*& p, std::uint32_t& value) {
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (DigitValue(*p, base) < 0) return false;
    } else if (p[0] == '0') {
        // The 0 is not skipped, so it counts as a digit and a lone "0" is a valid part.
        base = 8;
    }
    std::uint64_t v = 0;
    int digits = 0;
    for (int d; (d = DigitValue(*p, base)) >= 0; ++p, ++digits) {
        v = v * base + static_cast<unsigned>(d);
        // Checked at each digit, so v is below 2^32 before the next multiplication and cannot
        // overflow 64 bits.
        if (v > 0xFFFFFFFFu) return false;
    }
    if (digits == 0) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

bool ParseDottedAddress(const char* text, std::uint32_t& address) {
    if (text == nullptr) return false;
    const char* p = text;
    std::uint32_t parts[4];
    std::size_t count = 0;
    for (;;) {
        // Refuses a fifth part before it would be written past the end of parts.
        if (count == 4) return false;
        if (!ParsePart(p, parts[count])) return false;
        ++count;
        if (*p != '.') break;
        ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return false;

    // The last part fills whatever the earlier parts (one byte each) leave.
    std::uint32_t host = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return false;
        host |= parts[i] << (24 - 8 * i);
    }
    // Two parts leave the last one 24 bits: 0xFFFFFFFF >> 8 is 0xFFFFFF, so "1.16777216" fails by
    // one.
    const std::uint32_t lastMax = count == 1 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (8 * (count - 1)));
    if (parts[count - 1] > lastMax) return false;
    host |= parts[count - 1];
    address = HostToNetwork32(host);
    return true;
}

void FormatDottedAddress(std::uint32_t address, char* out) {
    const std::uint32_t host = NetworkToHost32(address);
    char* o = out;
    for (int i = 0; i < 4; ++i) {
        unsigned byte = (host >> (24 - 8 * i)) & 0xFF;
        if (i > 0) *o++ = '.';
        if (byte >= 100) *o++ = static_cast<char>('0' + byte / 100);
        // Tests the whole byte, not the tens digit, so 105 keeps its inner zero.
        if (byte >= 10) *o++ = static_cast<char>('0' + (byte / 10) % 10);
        *o++ = static_cast<char>('0' + byte % 10);
    }
    *o = '\0';
}

std::uint16_t SwapBytes16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

std::uint32_t HostToNetwork32(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

// Swapping twice restores the value, so one function serves both directions.
std::uint32_t NetworkToHost32(std::uint32_t v) {
    return HostToNetwork32(v);
}

std::uint16_t HostToNetwork16(std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return SwapBytes16(v);
}

std::uint16_t NetworkToHost16(std::uint16_t v) {
    return HostToNetwork16(v);
}

}  // namespace wsock
