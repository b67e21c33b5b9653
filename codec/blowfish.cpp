// The Blowfish cipher over the process-wide working schedule. The working state is constant-initialised
// with the initial tables, so it is valid before any code runs, and every key schedule overwrites it.
#include "codec/blowfish.h"

#include <cstring>

#include "codec/blowfish_tables.h"

namespace {

struct TBlowfishState {
    std::uint32_t P[18];
    std::uint32_t S[4][256];
};

TBlowfishState Working = {
    {
#include "blowfish_p.inc"
    },
    {
#include "blowfish_s.inc"
    },
};

// F(x) = ((S1[a] + S2[b]) ^ S3[c]) + S4[d], a being the most significant byte of x.
inline std::uint32_t F(const TBlowfishState& s, std::uint32_t x) {
    return ((s.S[0][x >> 24] + s.S[1][(x >> 16) & 0xFF]) ^ s.S[2][(x >> 8) & 0xFF]) + s.S[3][x & 0xFF];
}

// The 16 rounds in straight-line code; each pair of lines is two rounds with their exchanges folded
// into the choice of half.
inline void Encrypt(const TBlowfishState& s, std::uint32_t& left, std::uint32_t& right) {
    const std::uint32_t* P = s.P;
    std::uint32_t L = left ^ P[0];
    std::uint32_t R = right;
    R ^= F(s, L) ^ P[1];
    L ^= F(s, R) ^ P[2];
    R ^= F(s, L) ^ P[3];
    L ^= F(s, R) ^ P[4];
    R ^= F(s, L) ^ P[5];
    L ^= F(s, R) ^ P[6];
    R ^= F(s, L) ^ P[7];
    L ^= F(s, R) ^ P[8];
    R ^= F(s, L) ^ P[9];
    L ^= F(s, R) ^ P[10];
    R ^= F(s, L) ^ P[11];
    L ^= F(s, R) ^ P[12];
    R ^= F(s, L) ^ P[13];
    L ^= F(s, R) ^ P[14];
    R ^= F(s, L) ^ P[15];
    L ^= F(s, R) ^ P[16];
    left = R ^ P[17];
    right = L;
}

inline void Decrypt(const TBlowfishState& s, std::uint32_t& left, std::uint32_t& right) {
    const std::uint32_t* P = s.P;
    std::uint32_t L = left ^ P[17];
    std::uint32_t R = right;
    R ^= F(s, L) ^ P[16];
    L ^= F(s, R) ^ P[15];
    R ^= F(s, L) ^ P[14];
    L ^= F(s, R) ^ P[13];
    R ^= F(s, L) ^ P[12];
    L ^= F(s, R) ^ P[11];
    R ^= F(s, L) ^ P[10];
    L ^= F(s, R) ^ P[9];
    R ^= F(s, L) ^ P[8];
    L ^= F(s, R) ^ P[7];
    R ^= F(s, L) ^ P[6];
    L ^= F(s, R) ^ P[5];
    R ^= F(s, L) ^ P[4];
    L ^= F(s, R) ^ P[3];
    R ^= F(s, L) ^ P[2];
    L ^= F(s, R) ^ P[1];
    left = R ^ P[0];
    right = L;
}

// Four independent blocks side by side: the rounds of one block wait on each other's table lookups,
// so interleaving four keeps the lookups of the others in flight meanwhile. Same rounds as Encrypt.
constexpr std::size_t kLanes = 4;
using TLanes = std::uint32_t[kLanes];

inline void Rounds4(const TBlowfishState& s, const TLanes& x, TLanes& y, std::uint32_t p) {
    y[0] ^= F(s, x[0]) ^ p;
    y[1] ^= F(s, x[1]) ^ p;
    y[2] ^= F(s, x[2]) ^ p;
    y[3] ^= F(s, x[3]) ^ p;
}

// Runs the 16 rounds of four blocks with the P-array in the order given by index (0..17 to encrypt,
// 17..0 to decrypt).
template <bool Forward>
inline void Transform4(const TBlowfishState& s, TLanes& L, TLanes& R) {
    const auto p = [&s](std::size_t i) { return s.P[Forward ? i : 17 - i]; };
    for (auto& l : L) l ^= p(0);
    Rounds4(s, L, R, p(1));
    Rounds4(s, R, L, p(2));
    Rounds4(s, L, R, p(3));
    Rounds4(s, R, L, p(4));
    Rounds4(s, L, R, p(5));
    Rounds4(s, R, L, p(6));
    Rounds4(s, L, R, p(7));
    Rounds4(s, R, L, p(8));
    Rounds4(s, L, R, p(9));
    Rounds4(s, R, L, p(10));
    Rounds4(s, L, R, p(11));
    Rounds4(s, R, L, p(12));
    Rounds4(s, L, R, p(13));
    Rounds4(s, R, L, p(14));
    Rounds4(s, L, R, p(15));
    Rounds4(s, R, L, p(16));
    for (std::size_t k = 0; k < kLanes; ++k) {
        const std::uint32_t left = R[k] ^ p(17);
        R[k] = L[k];
        L[k] = left;
    }
}

// A block half in memory: four bytes, the first one least significant.
inline std::uint32_t LoadHalf(const unsigned char* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

inline void StoreHalf(unsigned char* b, std::uint32_t v) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

bool BlowfishSetKey(const void* key, std::size_t length) {
    if (length == 0) return false;
    const auto* k = static_cast<const unsigned char*>(key);
    TBlowfishState& s = Working;
    std::memcpy(s.P, BlowfishInitialP, sizeof s.P);
    std::memcpy(s.S, BlowfishInitialS, sizeof s.S);

    std::size_t j = 0;
    for (std::uint32_t& p : s.P) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) word = word << 8 | k[(j + b) % length];
        p ^= word;
        j = (j + 4) % length;
    }

    std::uint32_t L = 0;
    std::uint32_t R = 0;
    for (std::size_t i = 0; i < 18; i += 2) {
        Encrypt(s, L, R);
        s.P[i] = L;
        s.P[i + 1] = R;
    }
    for (auto& box : s.S) {
        for (std::size_t i = 0; i < 256; i += 2) {
            Encrypt(s, L, R);
            box[i] = L;
            box[i + 1] = R;
        }
    }
    return true;
}

void BlowfishEncryptBlock(std::uint32_t& L, std::uint32_t& R) {
    Encrypt(Working, L, R);
}

void BlowfishDecryptBlock(std::uint32_t& L, std::uint32_t& R) {
    Decrypt(Working, L, R);
}

namespace {

template <bool Forward>
void TransformBlocks(unsigned char* bytes, std::size_t blocks) {
    const TBlowfishState& s = Working;
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes, bytes += 8 * kLanes) {
        TLanes L, R;
        for (std::size_t k = 0; k < kLanes; ++k) {
            L[k] = LoadHalf(bytes + 8 * k);
            R[k] = LoadHalf(bytes + 8 * k + 4);
        }
        Transform4<Forward>(s, L, R);
        for (std::size_t k = 0; k < kLanes; ++k) {
            StoreHalf(bytes + 8 * k, L[k]);
            StoreHalf(bytes + 8 * k + 4, R[k]);
        }
    }
    for (; i < blocks; ++i, bytes += 8) {
        std::uint32_t L = LoadHalf(bytes);
        std::uint32_t R = LoadHalf(bytes + 4);
        if (Forward) {
            Encrypt(s, L, R);
        } else {
            Decrypt(s, L, R);
        }
        StoreHalf(bytes, L);
        StoreHalf(bytes + 4, R);
    }
}

}  // namespace

void BlowfishEncryptBlocks(unsigned char* bytes, std::size_t blocks) {
    TransformBlocks<true>(bytes, blocks);
}

void BlowfishDecryptBlocks(unsigned char* bytes, std::size_t blocks) {
    TransformBlocks<false>(bytes, blocks);
}
