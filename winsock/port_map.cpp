/*
 * Reads the port setting into a list of from/to pairs and looks ports up in it from either side.
 * Parsing splits the text at commas, trims and checks each pair, and collects the pairs in a local
 * list that replaces the map only when all have passed. The lookups scan that list and return a
 * port without a pair unchanged.
 */
#include "winsock/port_map.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace wsock {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    // A text of blanks only ends with b equal to e and gives an empty string.
    return s.substr(b, e - b);
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
    // Five digits at most keep v within 99999, so it cannot overflow; leading zeros count, so
    // "00025" passes and "000025" does not.
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// The longest part of a bad pair quoted in an error, so the reason still fits a status line.
constexpr std::size_t kMaxQuoted = 32;

// "bad pair '25=x' in DORVANE_WINSOCK_PORTMAP: why", naming the pair the user has to correct.
std::string BadPair(const std::string& pair, const std::string& why) {
    const std::string quoted = pair.size() <= kMaxQuoted ? pair : pair.substr(0, kMaxQuoted) + "...";
    return "bad pair '" + quoted + "' in " + TPortMap::kVariable + ": " + why;
}

}  // namespace

bool TPortMap::Parse(const char* text, std::string& error) {
    entries_.clear();
    error.clear();
    if (text == nullptr) return true;
    // Looks one character beyond the limit, which is enough to tell a text of exactly 1024 from a
    // longer one without reading on.
    const std::size_t length = strnlen(text, kMaxTextLength + 1);
    if (length > kMaxTextLength) {
        error = std::string(kVariable) + " is longer than " + std::to_string(kMaxTextLength) + " characters";
        return false;
    }
    const std::string all(text, length);
    if (Trim(all).empty()) return true;

    std::vector<Entry> parsed;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = all.find(',', start);
        // After a trailing comma start equals the length, which substr allows; the empty pair it
        // gives is then refused for want of a '='.
        const std::string pair =
            Trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const std::size_t eq = pair.find('=');
        Entry entry{};
        // The npos test must come first, since eq + 1 would wrap to 0. The split is at the first
        // '=', so "25==2525" leaves "=2525" as the second port, which fails.
        if (eq == std::string::npos || !ParsePort(Trim(pair.substr(0, eq)), entry.from) ||
            !ParsePort(Trim(pair.substr(eq + 1)), entry.to)) {
            error = BadPair(pair, "not a pair of ports from=to (1..65535)");
            return false;
        }
        // Keeps both sides free of duplicates, so a lookup in either direction has at most one
        // match.
        for (const Entry& e : parsed) {
            if (e.from == entry.from || e.to == entry.to) {
                const std::uint16_t port = e.from == entry.from ? entry.from : entry.to;
                error = BadPair(pair, "port " + std::to_string(port) + " is mapped twice");
                return false;
            }
        }
        if (parsed.size() == kMaxEntries) {
            error = BadPair(pair, "more than " + std::to_string(kMaxEntries) + " pairs");
            return false;
        }
        parsed.push_back(entry);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A failure above returns before this, leaving the map as empty as the clear at the top made
    // it.
    entries_ = std::move(parsed);
    return true;
}

bool TPortMap::ParseEnvironment(std::string& error) {
    // getenv gives null for an unset variable, which Parse takes as no mapping.
    return Parse(std::getenv(kVariable), error);
}

std::uint16_t TPortMap::ToSystem(std::uint16_t applicationPort) const {
    // One step only, with no chaining: under "25=26,26=27" port 25 becomes 26, not 27.
    for (const Entry& e : entries_)
        if (e.from == applicationPort) return e.to;
    return applicationPort;
}

std::uint16_t TPortMap::ToApplication(std::uint16_t systemPort) const {
    for (const Entry& e : entries_)
        if (e.to == systemPort) return e.from;
    return systemPort;
}

std::string TPortMap::Text() const {
    // Built from the stored numbers, so blanks and leading zeros are gone: "025 = 2525" comes out
    // as "25=2525".
    std::string text;
    for (const Entry& e : entries_) {
        if (!text.empty()) text += ',';
        text += std::to_string(e.from) + "=" + std::to_string(e.to);
    }
    return text;
}

}  // namespace wsock
