/*
 * Pins down the contract of the crypt method functions: mapping between method names and codes,
 * the key provider slot, Rot13 on strings, and Blowfish on buffers in place. The Blowfish tests
 * build repeatable input with Pattern, encrypt a copy, count altered blocks with ChangedBlocks
 * where the extent matters, and mostly decrypt again to compare with the input. Two pieces of
 * state outlive a call, the provider slot and the last Blowfish key schedule, so the order of
 * calls matters in the tests that touch them.
 */
#include "codec/crypt_method.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Case and surrounding spaces are ignored, but a tab is not stripped and a partial or longer name
// does not match. Code 0 stands both for "none" and for an unknown name, so callers cannot tell
// them apart by the result.
TEST(CryptMethodFromName, Names) {
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"rot13", 1}, {"ROT13", 1}, {" Blowfish ", 2}, {"blowfish", 2},  {"rot-13", 0},  {"none", 0},
        {"", 0},      {"   ", 0},   {"\trot13", 0},    {"blowfish2", 0}, {"blowfis", 0}, {"rot13 rot13", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CryptMethodFromName(c.name), c.code) << "name '" << c.name << "'";
}

TEST(CryptMethodName, Codes) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{0, "none"}, {1, "rot13"}, {2, "blowfish"}, {3, ""}, {-1, ""}, {65536 + 1, ""}};
    for (const auto& c : cases) EXPECT_EQ(CryptMethodName(c.code), c.name) << "code " << c.code;
}

int FixedKey(std::string& key) {
    key = "from the provider";
    return 1;
}

TEST(KeyProvider, SlotStartsEmptyAndHoldsOneFunction) {
    // Holds only while nothing earlier in the same process has set a provider; the reset at the
    // end keeps it true for a repeated run.
    EXPECT_EQ(GetKeyProvider(), nullptr);
    SetKeyProvider(&FixedKey);
    EXPECT_EQ(GetKeyProvider(), &FixedKey);
    std::string key;
    EXPECT_NE(GetKeyProvider()(key), 0);
    EXPECT_EQ(key, "from the provider");
    SetKeyProvider(nullptr);
    EXPECT_EQ(GetKeyProvider(), nullptr);
}

TEST(Rot13, ChangesOnlyAsciiLetters) {
    const std::string text = "Hello, World 2024! Zz Aa mM \xe4\xf6\xfc \xc3\xa4";
    const std::string once = Rot13(text);
    EXPECT_EQ(once, "Uryyb, Jbeyq 2024! Mm Nn zZ \xe4\xf6\xfc \xc3\xa4");
    EXPECT_EQ(Rot13(once), text);
    // The explicit lengths keep the embedded zero byte; built from the bare literal, both strings
    // would end before it.
    EXPECT_EQ(Rot13(std::string("a\0b", 3)), std::string("n\0o", 3));
    EXPECT_EQ(Rot13("Secret text"), "Frperg grkg");
}

std::vector<unsigned char> Pattern(std::size_t n) {
    std::vector<unsigned char> b(n);
    // Seeding with the length gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(static_cast<unsigned>(n));
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

std::size_t ChangedBlocks(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    std::size_t changed = 0;
    // Compares whole blocks only: for 20 bytes it checks offsets 0 and 8 and stops at 16, since 24
    // exceeds 20. Writing the bound as i + 8 avoids unsigned wrap-around for sizes below 8.
    for (std::size_t i = 0; i + 8 <= a.size(); i += 8) changed += std::memcmp(&a[i], &b[i], 8) != 0;
    return changed;
}

TEST(BlowfishBuffer, OnlyWholeBlocksAreTransformed) {
    struct Case {
        std::size_t length, blocks;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}, {20, 2}, {33, 4}};
    for (const auto& c : cases) {
        const auto plain = Pattern(c.length);
        auto buffer = plain;
        // The result is the length passed in, not the number of bytes transformed: 20 comes back
        // although only 16 bytes change.
        EXPECT_EQ(BlowfishEncryptBuffer(buffer.data(), std::ptrdiff_t(c.length), "key"),
                  std::ptrdiff_t(c.length));
        EXPECT_EQ(ChangedBlocks(plain, buffer), c.blocks) << c.length << " bytes";
        const std::size_t tail = c.blocks * 8;
        EXPECT_TRUE(std::equal(plain.begin() + std::ptrdiff_t(tail), plain.end(),
                               buffer.begin() + std::ptrdiff_t(tail)))
            << "the last " << c.length % 8 << " of " << c.length << " bytes must stay";
        BlowfishDecryptBuffer(buffer.data(), std::ptrdiff_t(c.length), "key");
        EXPECT_EQ(buffer, plain);
    }
}

TEST(BlowfishBuffer, LargeBuffersAreTransformedWhole) {
    // A buffer of 32,768 bytes and more is encrypted in full, like any other.
    for (std::size_t length : {32767u, 32768u, 40000u, 70001u}) {
        const auto plain = Pattern(length);
        auto buffer = plain;
        EXPECT_EQ(BlowfishEncryptBuffer(buffer.data(), std::ptrdiff_t(length), "large"),
                  std::ptrdiff_t(length));
        EXPECT_EQ(ChangedBlocks(plain, buffer), length / 8) << length << " bytes";
        EXPECT_EQ(BlowfishDecryptBuffer(buffer.data(), std::ptrdiff_t(length), "large"),
                  std::ptrdiff_t(length));
        EXPECT_EQ(buffer, plain) << length << " bytes";
    }
}

TEST(BlowfishBuffer, NegativeLengthTransformsNothing) {
    auto buffer = Pattern(16);
    const auto plain = buffer;
    EXPECT_EQ(BlowfishEncryptBuffer(buffer.data(), -1, "key"), -1);
    // -16 is a whole number of blocks in magnitude, so a lost sign would show up as two changed
    // blocks.
    EXPECT_EQ(BlowfishDecryptBuffer(buffer.data(), -16, "key"), -16);
    EXPECT_EQ(buffer, plain);
}

TEST(BlowfishBuffer, EqualBlocksGiveEqualCiphertext) {
    std::vector<unsigned char> buffer(16, 'x');
    BlowfishEncryptBuffer(buffer.data(), 16, "same");
    EXPECT_EQ(std::memcmp(&buffer[0], &buffer[8], 8), 0);
    // Needed because an untouched buffer would also pass the equality check above.
    EXPECT_NE(buffer[0], 'x');
}

TEST(BlowfishBuffer, NoKeyOrAnEmptyKeyReusesTheLastSchedule) {
    const auto plain = Pattern(24);
    auto keyed = plain, keyless = plain, empty = plain;
    // Must run first: the next two calls bring no key of their own and work with the schedule this
    // one leaves behind.
    BlowfishEncryptBuffer(keyed.data(), 24, "last key");
    BlowfishEncryptBuffer(keyless.data(), 24, nullptr);
    BlowfishEncryptBuffer(empty.data(), 24, "");
    EXPECT_EQ(keyless, keyed);
    EXPECT_EQ(empty, keyed);

    auto other = plain;
    BlowfishEncryptBuffer(other.data(), 24, "another key");
    EXPECT_NE(other, keyed);
    // "another key" has replaced the schedule by now, so this succeeds only if passing a key
    // builds its schedule anew.
    BlowfishDecryptBuffer(keyed.data(), 24, "last key");
    EXPECT_EQ(keyed, plain);
}

}  // namespace
