/*
 * Checks the cipher against known answers and against itself, through both the calls on two 32-bit
 * halves and the buffer calls on bytes in memory. The helpers turn one hex notation into either
 * form, so a single vector table serves both. All tests share the one process-wide key schedule,
 * so a test that transforms blocks first schedules its own key. Passing nullptr as the key to a
 * buffer call keeps that schedule in use.
 */
#include "codec/blowfish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/blowfish_tables.h"
#include "codec/crypt_method.h"

namespace {

// Two digits make one byte, so "F0E1" gives F0 E1. The bound i + 1 < size drops an unpaired last
// digit, and an empty string gives no bytes.
std::vector<unsigned char> Bytes(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A block as the published vectors write it (16 hex digits, big-endian halves) in the system's
// memory layout: the four bytes of each half reversed.
std::vector<unsigned char> SystemLayout(const std::string& hex) {
    // Needs at least 16 digits, since b[7] is read unchecked. "0123456789ABCDEF" becomes 67 45 23
    // 01 EF CD AB 89.
    std::vector<unsigned char> b = Bytes(hex);
    return {b[3], b[2], b[1], b[0], b[7], b[6], b[5], b[4]};
}

// Reads each half as a number with the leading digit most significant, so no bytes are reversed
// here: "0123456789ABCDEF" gives L = 0x01234567 and R = 0x89ABCDEF.
void Halves(const std::string& hex, std::uint32_t& L, std::uint32_t& R) {
    L = std::uint32_t(std::stoul(hex.substr(0, 8), nullptr, 16));
    R = std::uint32_t(std::stoul(hex.substr(8, 8), nullptr, 16));
}

// All three are hex text; plain and cipher hold exactly one block of 16 digits, while key may be
// any whole number of bytes.
struct Vector {
    std::string key, plain, cipher;
};

// The cipher's published test vectors (key, plaintext, ciphertext; big-endian hex).
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    // Variable key lengths: the first n bytes of F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677.
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

TEST(BlowfishTables, AreTheDigitsOfPi) {
    // Sampling the first and last entries, and both sides of the step from box 0 to box 1, shows a
    // list that is shifted or cut at the wrong place.
    EXPECT_EQ(BlowfishInitialP[0], 0x243F6A88u);
    EXPECT_EQ(BlowfishInitialP[1], 0x85A308D3u);
    EXPECT_EQ(BlowfishInitialP[17], 0x8979FB1Bu);
    EXPECT_EQ(BlowfishInitialS[0][0], 0xD1310BA6u);
    EXPECT_EQ(BlowfishInitialS[0][255], 0x6E85076Au);
    EXPECT_EQ(BlowfishInitialS[1][0], 0x4B7A70E9u);
    EXPECT_EQ(BlowfishInitialS[3][255], 0x3AC372E6u);
}

TEST(Blowfish, PublishedVectorsOnBlockHalves) {
    for (const auto& v : kVectors) {
        const auto key = Bytes(v.key);
        // A refused key would leave the previous vector's schedule in place and make the
        // comparisons below meaningless, hence ASSERT.
        ASSERT_TRUE(BlowfishSetKey(key.data(), key.size()));
        std::uint32_t L, R, wantL, wantR;
        Halves(v.plain, L, R);
        Halves(v.cipher, wantL, wantR);
        BlowfishEncryptBlock(L, R);
        EXPECT_EQ(L, wantL) << "key " << v.key;
        EXPECT_EQ(R, wantR) << "key " << v.key;
        // Decryption starts from the halves just computed, so L and R must return to the
        // plaintext.
        BlowfishDecryptBlock(L, R);
        Halves(v.plain, wantL, wantR);
        EXPECT_EQ(L, wantL) << "key " << v.key;
        EXPECT_EQ(R, wantR) << "key " << v.key;
    }
}

TEST(Blowfish, PublishedVectorsInTheSystemByteOrder) {
    // In memory the halves are little-endian: the vectors hold after reversing each half's bytes.
    for (const auto& v : kVectors) {
        const auto key = Bytes(v.key);
        ASSERT_TRUE(BlowfishSetKey(key.data(), key.size()));
        auto block = SystemLayout(v.plain);
        // The null key keeps the schedule set two lines above; the result is the length passed in.
        EXPECT_EQ(BlowfishEncryptBuffer(block.data(), 8, nullptr), 8);
        EXPECT_EQ(block, SystemLayout(v.cipher)) << "key " << v.key;
        BlowfishDecryptBuffer(block.data(), 8, nullptr);
        EXPECT_EQ(block, SystemLayout(v.plain)) << "key " << v.key;
    }
}

TEST(Blowfish, BuffersOfManyBlocksAgreeWithTheBlockCipher) {
    // Buffers run several blocks side by side; each block must come out as the block cipher makes
    // it, in its own place, for every count around the width of a step.
    const unsigned char key[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    ASSERT_TRUE(BlowfishSetKey(key, sizeof key));
    // The block code takes four blocks per step and the rest singly. Counts 1 to 3 use only the
    // single path, 4, 8 and 12 only full steps, and 13 is three steps plus one block.
    for (std::size_t blocks = 1; blocks <= 13; ++blocks) {
        std::vector<unsigned char> buffer(8 * blocks);
        // 37 is odd, so no byte value repeats within the 104 bytes of the largest buffer; blocks
        // stored in each other's place would therefore show.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = (unsigned char)(i * 37 + blocks);
        const auto plain = buffer;
        BlowfishEncryptBuffer(buffer.data(), std::ptrdiff_t(buffer.size()), nullptr);
        for (std::size_t b = 0; b < blocks; ++b) {
            const unsigned char* p = &plain[8 * b];
            // The first byte is least significant. The fourth is widened before shifting because
            // as an int a value from 0x80 up would reach the sign bit.
            std::uint32_t L = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
            std::uint32_t R = p[4] | p[5] << 8 | p[6] << 16 | std::uint32_t(p[7]) << 24;
            BlowfishEncryptBlock(L, R);
            const unsigned char want[8] = {
                std::uint8_t(L), std::uint8_t(L >> 8), std::uint8_t(L >> 16), std::uint8_t(L >> 24),
                std::uint8_t(R), std::uint8_t(R >> 8), std::uint8_t(R >> 16), std::uint8_t(R >> 24),
            };
            EXPECT_EQ(std::vector<unsigned char>(want, want + 8),
                      std::vector<unsigned char>(&buffer[8 * b], &buffer[8 * b] + 8))
                << "block " << b << " of " << blocks;
        }
        BlowfishDecryptBuffer(buffer.data(), std::ptrdiff_t(buffer.size()), nullptr);
        EXPECT_EQ(buffer, plain) << blocks << " blocks";
    }
}

TEST(Blowfish, TextKeysThroughTheBufferOperations) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"abcdefghijklmnopqrstuvwxyz", "424C4F5746495348", "324ED0FEF413A203"},
        {"Who is John Galt?", "FEDCBA9876543210", "CC91732B8022F684"},
    };
    for (const auto& c : cases) {
        auto block = SystemLayout(c.plain);
        // The key is scheduled inside the call from the zero-terminated text, and the terminator
        // is not part of it.
        BlowfishEncryptBuffer(block.data(), 8, c.key);
        EXPECT_EQ(block, SystemLayout(c.cipher)) << "key " << c.key;
    }
}

TEST(Blowfish, OneByteKeyIsRepeatedIntoEveryKeyWord) {
    const unsigned char one[] = {0xF0};
    const unsigned char four[] = {0xF0, 0xF0, 0xF0, 0xF0};
    std::uint32_t L1 = 1, R1 = 2, L4 = 1, R4 = 2;
    // Key bytes are taken modulo the length, so both keys give the word 0xF0F0F0F0 for all 18 P
    // entries and must lead to the same schedule.
    BlowfishSetKey(one, 1);
    BlowfishEncryptBlock(L1, R1);
    BlowfishSetKey(four, 4);
    BlowfishEncryptBlock(L4, R4);
    EXPECT_EQ(L1, L4);
    EXPECT_EQ(R1, R4);
}

TEST(Blowfish, OnlyTheFirst72KeyBytesCount) {
    // Encrypts one fixed block under the given key and packs both halves into 64 bits, so that
    // equal schedules give equal results.
    auto encrypt = [](const std::vector<unsigned char>& key) {
        BlowfishSetKey(key.data(), key.size());
        std::uint32_t L = 0x01234567, R = 0x89ABCDEF;
        BlowfishEncryptBlock(L, R);
        return std::uint64_t{L} << 32 | R;
    };
    // The P-array takes 18 words of 4 bytes, which is 72 key bytes; byte 73 and later are never
    // read.
    std::vector<unsigned char> key72(72);
    for (std::size_t i = 0; i < key72.size(); ++i) key72[i] = (unsigned char)(i * 7 + 1);
    auto key73 = key72;
    key73.push_back(0xAA);
    auto key100 = key72;
    key100.resize(100, 0x55);
    // With 71 bytes the last position wraps to key byte 0, which is 1, where key72 has 71 * 7 + 1
    // = 498, stored as 242.
    const std::vector<unsigned char> key71(key72.begin(), key72.begin() + 71);
    auto key72b = key72;
    // Index 71 is the last byte that counts, so even one changed bit there must alter the result.
    key72b[71] ^= 1;

    const std::uint64_t base = encrypt(key72);
    EXPECT_EQ(encrypt(key73), base);
    EXPECT_EQ(encrypt(key100), base);
    EXPECT_NE(encrypt(key71), base);
    EXPECT_NE(encrypt(key72b), base);
}

TEST(Blowfish, EmptyKeyIsRefusedAndKeepsTheSchedule) {
    const unsigned char key[] = {1, 2, 3};
    BlowfishSetKey(key, 3);
    std::uint32_t L = 5, R = 6;
    BlowfishEncryptBlock(L, R);
    // The pointer is valid and only the length is 0, so the refusal rests on the length alone. The
    // same block must then encrypt as before.
    EXPECT_FALSE(BlowfishSetKey(key, 0));
    std::uint32_t L2 = 5, R2 = 6;
    BlowfishEncryptBlock(L2, R2);
    EXPECT_EQ(L, L2);
    EXPECT_EQ(R, R2);
}

TEST(Blowfish, DecryptUndoesEncrypt) {
    const char key[] = "round trip";
    // The - 1 leaves the string's terminator out of the key.
    BlowfishSetKey(key, sizeof key - 1);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        // The products wrap modulo 2^32 and spread the inputs; i = 0 gives L = 0 and R =
        // 0x7A143595.
        std::uint32_t L = i * 0x9E3779B9u, R = ~i * 0x85EBCA6Bu;
        const std::uint32_t L0 = L, R0 = R;
        BlowfishEncryptBlock(L, R);
        // Without this check, a cipher that changed nothing would pass the round trip.
        EXPECT_FALSE(L == L0 && R == R0);
        BlowfishDecryptBlock(L, R);
        ASSERT_EQ(L, L0);
        ASSERT_EQ(R, R0);
    }
}

}  // namespace
