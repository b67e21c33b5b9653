// A program of its own, so that no key has been scheduled in the process: blocks are then processed
// under the unkeyed initial tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "codec/blowfish.h"
#include "codec/blowfish_tables.h"
#include "codec/crypt_method.h"

namespace {

// The 16 rounds written out over the initial tables, one round at a time.
void EncryptWithInitialTables(std::uint32_t& L, std::uint32_t& R) {
    const auto F = [](std::uint32_t x) {
        const auto& S = BlowfishInitialS;
        return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
    };
    for (int i = 0; i < 16; ++i) {
        L ^= BlowfishInitialP[i];
        R ^= F(L);
        std::swap(L, R);
    }
    std::swap(L, R);
    R ^= BlowfishInitialP[16];
    L ^= BlowfishInitialP[17];
}

TEST(BlowfishUnkeyed, BlocksUseTheInitialTablesUntilAKeyIsScheduled) {
    std::uint32_t L = 0x01234567, R = 0x89ABCDEF;
    std::uint32_t wantL = L, wantR = R;
    EncryptWithInitialTables(wantL, wantR);
    BlowfishEncryptBlock(L, R);
    EXPECT_EQ(L, wantL);
    EXPECT_EQ(R, wantR);

    // A keyless buffer call works on the same tables.
    unsigned char block[8] = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89};
    BlowfishEncryptBuffer(block, 8, nullptr);
    const unsigned char want[8] = {
        std::uint8_t(wantL), std::uint8_t(wantL >> 8), std::uint8_t(wantL >> 16), std::uint8_t(wantL >> 24),
        std::uint8_t(wantR), std::uint8_t(wantR >> 8), std::uint8_t(wantR >> 16), std::uint8_t(wantR >> 24),
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], want[i]) << "byte " << i;
}

}  // namespace
