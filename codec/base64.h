// Base64 transfer encoding, one line at a time: the encoder makes one output line of at most 76
// characters from up to 57 bytes (or, for a whole body, many such lines at once), the decoder takes
// one received line.
//
// Decoding rules: every byte that is not one of the 64 alphabet characters (the padding "=", spaces,
// CR, LF and every byte from 0x80 up included) has value 0; only whole groups of four characters are
// decoded (1 to 3 characters at the end of a line are ignored); decoding stops after the first group
// whose third or fourth character is "=", and whatever follows is ignored.
//
// Strings are returned by value; output areas belong to the caller. Nothing here pumps messages,
// throws on bad input, or fails: every line decodes to some bytes.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

// Bytes per full line and characters per full line.
constexpr std::size_t BASE64_LINE_BYTES = 57;
constexpr std::size_t BASE64_LINE_CHARS = 76;

// The padded Base64 text of count bytes (count up to 57), without a line break; empty for count 0 or
// less. With more than 57 bytes it holds the 76 characters of the first 57 bytes, followed by the
// padded last group only when one or two bytes remain after them.
std::string EncodeBase64(const void* bytes, std::ptrdiff_t count);
// EncodeBase64 of up to 57 bytes read from the stream; empty at the end of the stream.
std::string EncodeBase64Line(std::istream& in);

// The length of the text EncodeBase64Lines makes of count bytes: 77 characters for every full line
// of 57 bytes, and for a shorter last line its padded groups and the line feed.
constexpr std::size_t Base64LinesLength(std::size_t count) {
    const std::size_t rest = count % BASE64_LINE_BYTES;
    return count / BASE64_LINE_BYTES * (BASE64_LINE_CHARS + 1) + (rest == 0 ? 0 : (rest + 2) / 3 * 4 + 1);
}
// The text of count bytes as lines, each ended by LF: EncodeBase64 of every 57 bytes in turn (the
// last piece may be shorter). Writes exactly Base64LinesLength(count) characters to out, an area of
// the caller, and returns that number; a whole body is so encoded in large blocks (a block of a
// multiple of 57 bytes ends at a line end).
std::size_t EncodeBase64Lines(const void* bytes, std::size_t count, char* out);

// Decodes line into output and returns the number of bytes written. output[0] is set to 0 first, so
// the area needs room for at least one byte and for three bytes per four characters of the line.
// With dropCR a decoded byte 13 (CR) is left out.
std::size_t DecodeBase64(std::string_view line, void* output, bool dropCR);
// Decodes line (of any length) and writes the bytes to the stream; returns the number written.
std::size_t DecodeBase64To(std::ostream& out, std::string_view line, bool dropCR);
