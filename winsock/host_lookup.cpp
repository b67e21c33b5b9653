/*
 * Asks the C library's reentrant resolver for a name's IPv4 addresses and copies the answer into
 * strings and vectors that the caller owns. The resolver's answer points into a local work buffer,
 * so the copying has to finish before LookupHost returns. Failures go through a small table that
 * turns resolver codes into LookupStatus.
 */
#include "winsock/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

namespace wsock {
namespace {

struct StatusOfError {
    int herror;
    LookupStatus status;
};

constexpr StatusOfError kStatusOfError[] = {
    {HOST_NOT_FOUND, LookupStatus::HostNotFound},
    {TRY_AGAIN, LookupStatus::TryAgain},
    {NO_RECOVERY, LookupStatus::NoRecovery},
    {NO_DATA, LookupStatus::NoData},
};

LookupStatus StatusOf(int herror) {
    for (const auto& row : kStatusOfError)
        if (row.herror == herror) return row.status;
    // A code without a row counts as a failure that asking again will not mend.
    return LookupStatus::NoRecovery;
}

// The resolver's work buffer grows while it reports that the answer does not fit, up to this size.
constexpr std::size_t kMaxWorkBuffer = 1 << 20;

}  // namespace

LookupStatus LookupHost(const std::string& name, HostEntry& entry) {
    std::vector<char> work(8192);
    ::hostent result{};
    ::hostent* found = nullptr;
    int herror = 0;
    for (;;) {
        int r = ::gethostbyname2_r(name.c_str(), AF_INET, &result, work.data(), work.size(), &found, &herror);
        if (r != ERANGE) break;
        // Doubling from 8192 reaches the limit after seven steps, and that size is still tried
        // once before giving up.
        if (work.size() >= kMaxWorkBuffer) return LookupStatus::NoMemory;
        work.resize(work.size() * 2);
    }
    if (found == nullptr) return StatusOf(herror);
    if (found->h_addrtype != AF_INET || found->h_length != 4) return LookupStatus::NoData;

    // Failures above leave entry as it was; from here on its old content is gone.
    entry = HostEntry{};
    entry.name = found->h_name != nullptr ? found->h_name : name;
    for (char** a = found->h_aliases; a != nullptr && *a != nullptr && entry.aliases.size() < kMaxAliases;
         ++a)
        entry.aliases.emplace_back(*a);
    for (char** a = found->h_addr_list;
         a != nullptr && *a != nullptr && entry.addresses.size() < kMaxAddresses; ++a) {
        std::uint32_t address;
        // The list holds char pointers, which promise no alignment for a 32-bit read, hence
        // memcpy.
        std::memcpy(&address, *a, sizeof address);
        entry.addresses.push_back(address);
    }
    if (entry.addresses.empty()) return LookupStatus::NoData;
    return LookupStatus::Found;
}

}  // namespace wsock
