// libFuzzer target: the bytes are one command line. Its verb must be upper case and its verb and
// argument without spaces around them; the argument is the end of the line; "MAIL" and "RCPT" are
// joined only with the upper-cased word before a colon. The cleaned address is a part of the argument
// without spaces around it, and the address check takes it. Read through the socket channel with a
// CR LF, the line must give the same verb and argument as the split itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "message/header_syntax.h"
#include "message/strip_spaces.h"
#include "net/winsock_testing.h"
#include "smtp/smtp_session.h"

namespace {

// Lines beyond this are skipped: the split is linear in the line.
constexpr std::size_t kMaxInput = 64 * 1024;

bool SpacedAround(const std::string& text) {
    return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

bool HasLowerCase(const std::string& text) {
    for (char c : text) {
        if (std::toupper(static_cast<unsigned char>(c)) != static_cast<unsigned char>(c)) return true;
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void CheckSplit(const std::string& line, const std::string& verb, const std::string& argument) {
    if (SpacedAround(verb) || SpacedAround(argument) || HasLowerCase(verb)) std::abort();
    if (!EndsWith(StripChar(line, ' '), argument)) std::abort();
    const std::string::size_type space = line.find(' ');
    if (space == std::string::npos && !argument.empty()) std::abort();
    // The first word, whatever follows it.
    std::string first = StripChar(line.substr(0, space), ' ');
    for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb.compare(0, first.size(), first) != 0) std::abort();
    if (verb.size() > first.size() && first != "MAIL" && first != "RCPT") std::abort();
}

void CheckAddress(const std::string& argument) {
    const std::string cleaned = CleanAddress(argument);
    if (SpacedAround(cleaned) || argument.find(cleaned) == std::string::npos) std::abort();
    std::vector<std::string> addresses;
    const std::uint16_t count = ParseAddressList(cleaned, addresses);
    if (count > 0 && addresses.empty()) std::abort();
}

// The same line read by the channel, as the session reads it.
void CheckRead(const std::string& line, const std::string& verb, const std::string& argument) {
    if (line.find('\n') != std::string::npos) return;
    net::testing::ScriptedPeer peer;
    peer.Packet(line + "\r\n");
    std::string readVerb, readArgument;
    if (!ReadCommand(readVerb, readArgument)) std::abort();
    // The channel takes the carriage returns at the end of the line off.
    std::string trimmed = line;
    trimmed.erase(trimmed.find_last_not_of('\r') + 1);
    std::string expectedVerb = verb, expectedArgument = argument;
    if (trimmed != line) ParseCommand(trimmed, expectedVerb, expectedArgument);
    if (readVerb != expectedVerb || readArgument != expectedArgument) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string verb = "stale", argument = "stale";
    ParseCommand(line, verb, argument);
    CheckSplit(line, verb, argument);
    CheckAddress(argument);
    CheckRead(line, verb, argument);
    return 0;
}
