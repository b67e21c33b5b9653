// Method names, the key provider slot, rot13 and the Blowfish buffer transforms.
#include "codec/crypt_method.h"

#include <array>
#include <cstring>

#include "codec/blowfish.h"

namespace {

struct TCryptMethodRow {
    std::uint16_t code;
    std::string_view name;
};

// Both lookups scan these rows in order; a name must be stored in lower case here, because
// CryptMethodFromName folds its input before comparing.
constexpr TCryptMethodRow kMethods[] = {
    {CRYPT_NONE, "none"},
    {CRYPT_ROT13, "rot13"},
    {CRYPT_BLOWFISH, "blowfish"},
};

// Name lookups are short: longer names cannot match any row.
constexpr std::size_t kLongestName = 8;

// A null pointer is a constant initialiser, so the slot is already empty before any dynamic
// initialiser runs.
TKeyProvider KeyProvider = nullptr;

constexpr std::array<unsigned char, 256> MakeRot13Table() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int out = c;
        // The modulo wraps the second half of the alphabet: 'n' is offset 13, and (13 + 13) % 26 =
        // 0 gives 'a'.
        if (c >= 'a' && c <= 'z') out = 'a' + (c - 'a' + 13) % 26;
        if (c >= 'A' && c <= 'Z') out = 'A' + (c - 'A' + 13) % 26;
        table[c] = static_cast<unsigned char>(out);
    }
    return table;
}

constexpr std::array<unsigned char, 256> kRot13 = MakeRot13Table();

// Schedules a zero-terminated key unless it is null or empty.
void ScheduleKey(const char* key) {
    // The length passed on is at least 1 here, so BlowfishSetKey cannot return false.
    if (key != nullptr && key[0] != '\0') BlowfishSetKey(key, std::strlen(key));
}

std::size_t WholeBlocks(std::ptrdiff_t length) {
    // The sign is tested before the cast, which would turn a negative length into a huge count; 20
    // bytes give 2 blocks.
    return length > 0 ? static_cast<std::size_t>(length) / 8 : 0;
}

}  // namespace

std::uint16_t CryptMethodFromName(std::string_view name) {
    const auto first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) return CRYPT_NONE;
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    // This check also keeps the loop below inside lower, so a longer name in kMethods needs a
    // larger kLongestName.
    if (name.size() > kLongestName) return CRYPT_NONE;
    char lower[kLongestName];
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower, name.size());
    for (const auto& row : kMethods) {
        if (row.name == key) return row.code;
    }
    return CRYPT_NONE;
}

std::string CryptMethodName(int code) {
    for (const auto& row : kMethods) {
        // The comparison is done in int, so 65536 matches no row instead of wrapping to 0.
        if (row.code == code) return std::string(row.name);
    }
    return std::string();
}

void SetKeyProvider(TKeyProvider provider) {
    KeyProvider = provider;
}

TKeyProvider GetKeyProvider() {
    return KeyProvider;
}

std::string Rot13(std::string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes where char is
        // signed.
        out[i] = static_cast<char>(kRot13[static_cast<unsigned char>(text[i])]);
    }
    return out;
}

std::ptrdiff_t BlowfishEncryptBuffer(void* bytes, std::ptrdiff_t length, const char* key) {
    ScheduleKey(key);
    BlowfishEncryptBlocks(static_cast<unsigned char*>(bytes), WholeBlocks(length));
    return length;
}

std::ptrdiff_t BlowfishDecryptBuffer(void* bytes, std::ptrdiff_t length, const char* key) {
    ScheduleKey(key);
    BlowfishDecryptBlocks(static_cast<unsigned char*>(bytes), WholeBlocks(length));
    return length;
}
