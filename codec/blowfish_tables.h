// The initial Blowfish tables: the fractional hexadecimal digits of pi, eight at a time, first the
// 18 words of the P-array, then the 256 words of each of the four S-boxes. The definitions are
// generated at build time by blowfish_tables_gen. Read-only; nothing here pumps messages or fails.
#pragma once

#include <cstdint>

extern const std::uint32_t BlowfishInitialP[18];
extern const std::uint32_t BlowfishInitialS[4][256];
