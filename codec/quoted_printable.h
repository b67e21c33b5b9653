// Quoted-printable transfer encoding, one line at a time. Escapes are "=" and two upper-case hex
// digits, soft line breaks "=" CR LF; an encoded line holds at most 76 characters.
//
// The decoder turns one received line into bytes: a hard line end becomes one LF, a line ending in "="
// (a soft break) joins the next one, and escapes are taken as they come, without validation (a cut-off
// escape gives the byte 0).
//
// Strings are returned by value; output areas belong to the caller. Nothing here pumps messages,
// throws on bad input, or fails.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

// "=" and the value as two upper-case hexadecimal digits.
std::string QPEscape(unsigned char value);
// The encoded text of count bytes, cut into pieces of at most 75 characters joined by soft breaks
// when it is longer than 76; never ends in a line break or in white space. Empty for count 0 or less.
std::string EncodeQP(const void* bytes, std::ptrdiff_t count);
// EncodeQP of up to 57 bytes read from the stream; empty at the end of the stream.
std::string EncodeQPLine(std::istream& in);

// Decodes line into output, adds a terminating zero byte and returns the number of decoded bytes (the
// zero not counted). The area needs room for the line's length plus 2 bytes.
std::size_t DecodeQP(std::string_view line, void* output);
// Decodes line and writes the decoded bytes to the stream; returns their number.
std::size_t DecodeQPTo(std::ostream& out, std::string_view line);
// The value of an escape text: leading spaces and then leading "=" removed, 0 when fewer than two
// characters remain, else 16 times the worth of the first character plus the worth of the second,
// after upper-casing; a character below 'A' is worth c - '0', any other c - 'A' + 10.
int QPHexValue(std::string_view text);
