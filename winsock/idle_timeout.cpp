/*
 * Turns the text of the setting into a number of seconds, by hand rather than with a library
 * parser, so that signs, inner spaces and units are refused. The default is put in force first and
 * replaced only once the whole text has passed, so each failure leaves the default behind.
 */
#include "winsock/idle_timeout.h"

#include <cstdlib>
#include <cstring>

namespace wsock {
namespace {

// The longest value quoted in an error, so the reason still fits a status line.
constexpr std::size_t kMaxQuoted = 32;

std::string Trim(const char* text) {
    std::size_t b = 0, e = std::strlen(text);
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text + b, e - b);
}

}  // namespace

bool TIdleTimeout::Parse(const char* text, std::string& error) {
    seconds_ = kDefaultSeconds;
    error.clear();
    if (text == nullptr) return true;
    const std::string value = Trim(text);
    if (value.empty()) return true;
    long long seconds = 0;
    // Six digits give at most 999999, so the sum below cannot overflow however long the text is.
    bool valid = value.size() <= 6;  // kMaxSeconds has 5 digits; a leading zero is still fine
    for (char c : value) {
        if (!valid || c < '0' || c > '9') {
            valid = false;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (!valid || seconds > kMaxSeconds) {
        // Only the message is shortened: 100 characters are quoted as the first 32 and "...".
        const std::string quoted = value.size() <= kMaxQuoted ? value : value.substr(0, kMaxQuoted) + "...";
        error = std::string("bad value '") + quoted + "' in " + kVariable +
                ": not a number of seconds from 0 to " + std::to_string(kMaxSeconds);
        return false;
    }
    seconds_ = static_cast<int>(seconds);
    return true;
}

bool TIdleTimeout::ParseEnvironment(std::string& error) {
    return Parse(std::getenv(kVariable), error);
}

}  // namespace wsock
