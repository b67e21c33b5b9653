#include "client/session_envelope.h"

#include <cstdint>
#include <vector>

#include "message/header_syntax.h"

namespace {

std::string Trim(const std::string& text, char c) {
    std::string::size_type first = text.find_first_not_of(c);
    if (first == std::string::npos) return std::string();
    std::string::size_type last = text.find_last_not_of(c);
    return text.substr(first, last - first + 1);
}

// The address of a command argument as the server takes it: spaces, then ">" and "<" trimmed.
std::string CleanAddress(const std::string& argument) {
    return Trim(Trim(Trim(Trim(argument, ' '), '>'), '<'), ' ');
}

bool HasAddress(const std::string& cleaned) {
    std::vector<std::string> addresses;
    return ParseAddressList(cleaned, addresses) > 0;
}

}  // namespace

void TSessionEnvelope::Reset(const std::string& mailHost) {
    open_ = TEnvelope{};
    open_.mailHost = mailHost;
    message_ = open_;
}

void TSessionEnvelope::Close() {
    open_.sender.clear();
    open_.recipient.clear();
}

void TSessionEnvelope::Helo(const std::string& argument) {
    // Only the first HELO with a name is taken; later ones are refused inside the session.
    if (open_.heloName.empty() && !argument.empty()) open_.heloName = argument;
}

void TSessionEnvelope::MailFrom(const std::string& argument) {
    if (open_.sender.empty() && !argument.empty()) open_.sender = CleanAddress(argument);
}

void TSessionEnvelope::RcptTo(const std::string& argument) {
    const std::string cleaned = CleanAddress(argument);
    if (open_.sender.empty() || argument.empty() || !HasAddress(cleaned))
        Close();
    else
        open_.recipient = cleaned;
}

void TSessionEnvelope::Rset(const std::string&) {
    Close();
}

void TSessionEnvelope::Data(const std::string&) {
    if (open_.sender.empty() || open_.recipient.empty()) return;
    message_ = open_;
    Close();
}

// Most notices are no command (a byte count for every line of a message): a verb is looked for only
// when the first character is its own.
void TSessionEnvelope::Notice(std::string_view text) {
    struct TVerb {
        std::string_view start;  // the verb and its space
        void (TSessionEnvelope::*take)(const std::string& argument);
    };
    static constexpr TVerb kVerbs[] = {
        {"HELO ", &TSessionEnvelope::Helo},      {"MAIL FROM ", &TSessionEnvelope::MailFrom},
        {"RCPT TO ", &TSessionEnvelope::RcptTo}, {"RSET ", &TSessionEnvelope::Rset},
        {"DATA ", &TSessionEnvelope::Data},
    };
    if (text.empty()) return;
    for (const TVerb& verb : kVerbs) {
        if (text[0] != verb.start[0] || !text.starts_with(verb.start)) continue;
        (this->*verb.take)(std::string(text.substr(verb.start.size())));
        return;
    }
}
