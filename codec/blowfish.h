// The Blowfish block cipher: 64-bit blocks, 16 rounds, keys of 1 byte and more (only the first 72
// bytes take effect), tables started from the digits of pi.
//
// There is one working key schedule in the process. It starts as the unkeyed initial tables, and
// every BlowfishSetKey replaces it; the block operations always use the schedule as it stands, so a
// caller that schedules a key and then transforms blocks must not let another key be scheduled in
// between. Nothing here allocates, pumps messages or re-enters.
//
// Blocks are two 32-bit halves L and R. In memory (see codec/crypt_method.h) each half is taken from
// four bytes with the first byte least significant, which is the reverse of the byte order in which
// the cipher's published test vectors are written.
#pragma once

#include <cstddef>
#include <cstdint>

// Schedules the key of length bytes (unsigned) into the working state. False, with the state left
// unchanged, when length is 0: an empty key cannot be scheduled.
bool BlowfishSetKey(const void* key, std::size_t length);
// Encrypts one block in place with the working state.
void BlowfishEncryptBlock(std::uint32_t& L, std::uint32_t& R);
// Decrypts one block in place with the working state.
void BlowfishDecryptBlock(std::uint32_t& L, std::uint32_t& R);

// Whole-block runs over memory in the system's block layout: blocks 8-byte blocks starting at bytes
// are transformed in place with the working state.
void BlowfishEncryptBlocks(unsigned char* bytes, std::size_t blocks);
void BlowfishDecryptBlocks(unsigned char* bytes, std::size_t blocks);
