// Host name lookup for gethostbyname: the C library's resolver (the hosts file, then DNS, as the
// system is configured), IPv4 addresses only. Dotted addresses are not looked up here; the caller
// parses them itself.
//
// The result is a plain value owned by the caller. Failure is reported as the resolver's own class
// of failure, which the caller turns into a WinSock number. A lookup may take as long as the
// resolver's time-outs; it does not pump messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wsock {

enum class LookupStatus {
    Found,
    HostNotFound,  // authoritative: no such name
    TryAgain,      // no answer now (server failure, time-out)
    NoRecovery,    // the resolver failed in a way that asking again will not mend
    NoData,        // the name exists but has no IPv4 address
    NoMemory,
};

struct HostEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses;  // network byte order
};

// At most kMaxAliases aliases and kMaxAddresses addresses are kept.
constexpr std::size_t kMaxAliases = 35;
constexpr std::size_t kMaxAddresses = 35;

LookupStatus LookupHost(const std::string& name, HostEntry& entry);

}  // namespace wsock
