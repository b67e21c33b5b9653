// IPv4 addresses as text: the dotted forms that inet_addr and gethostbyname accept, and the dotted
// decimal form that inet_ntoa writes. Pure functions, no state; addresses in network byte order.
#pragma once

#include <cstdint>

namespace wsock {

// Accepts "a.b.c.d", "a.b.c" (c fills the last 16 bits), "a.b" (b fills the last 24 bits) and "a"
// (all 32 bits); each part decimal, octal with a leading 0 or hexadecimal with 0x. Trailing spaces or
// tabs are allowed, nothing else. False for an empty or null text, a part too large for its place,
// or any other character.
bool ParseDottedAddress(const char* text, std::uint32_t& address);

// Writes "a.b.c.d" and a terminating zero; out must hold 16 bytes.
void FormatDottedAddress(std::uint32_t address, char* out);

std::uint16_t SwapBytes16(std::uint16_t v);
std::uint32_t HostToNetwork32(std::uint32_t v);
std::uint32_t NetworkToHost32(std::uint32_t v);
std::uint16_t HostToNetwork16(std::uint16_t v);
std::uint16_t NetworkToHost16(std::uint16_t v);

}  // namespace wsock
