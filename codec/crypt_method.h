// Content encryption methods of MIME bodies: the method codes and names carried by the Content-Type
// parameter "x-encryption", the process-wide key provider slot, and the two body transforms, rot13
// and Blowfish in electronic-codebook form over whole 8-byte blocks.
//
// Codes: 0 "none", 1 "rot13", 2 "blowfish"; any other code has the empty name and no transform.
// Strings are returned by value. Nothing here pumps messages; the key provider is called by the MIME
// entities, never from here. The Blowfish buffer operations share the cipher's single working key
// schedule (codec/blowfish.h): a call given a key schedules it, a call given none reuses the schedule
// left by the last keyed call (or the unkeyed initial tables).
//
// Block layout: 8 bytes b0..b7 give L = b0 + 256 b1 + 65536 b2 + 16777216 b3 and R likewise from
// b4..b7; the halves are stored back the same way. The client uses the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::uint16_t CRYPT_NONE = 0;
constexpr std::uint16_t CRYPT_ROT13 = 1;
constexpr std::uint16_t CRYPT_BLOWFISH = 2;

// The code of a method name: spaces stripped at both ends, compared in lower case. "rot13" is 1,
// "blowfish" 2, and everything else (including "none" and the empty name) 0.
std::uint16_t CryptMethodFromName(std::string_view name);
// "none", "rot13" or "blowfish" for 0, 1 or 2; the empty string for any other code.
std::string CryptMethodName(int code);

// A key provider fills key and returns non-zero when it supplied one. The slot starts empty (null).
using TKeyProvider = int (*)(std::string& key);
void SetKeyProvider(TKeyProvider provider);
TKeyProvider GetKeyProvider();

// Letters a-z and A-Z moved 13 places on (wrapping); every other byte copied. Its own inverse.
std::string Rot13(std::string_view text);

// Blowfish over the whole 8-byte blocks of the first length bytes, in place; the last length mod 8
// bytes stay as they are (no padding, no chaining: equal blocks give equal ciphertext). A key is
// zero-terminated text; it is scheduled first unless it is null or empty. The length may be any
// buffer size; a negative length transforms nothing. Returns length.
std::ptrdiff_t BlowfishEncryptBuffer(void* bytes, std::ptrdiff_t length, const char* key);
std::ptrdiff_t BlowfishDecryptBuffer(void* bytes, std::ptrdiff_t length, const char* key);
