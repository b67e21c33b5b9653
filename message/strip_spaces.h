// Stripping of a text's ends: StripSpaces removes the space character, and only it, from both ends
// (tabs and other white space stay); StripChar does the same for any one character. Every layer of the
// server strips its texts this way, so the rule lives in this one header.
//
// Header only, so that a layer that needs nothing else of the message model links nothing of it.
// Results are new strings; an empty result means the text held nothing but that character. Nothing
// here pumps messages; only memory exhaustion throws.
#pragma once

#include <string>
#include <string_view>

// Removes every `c` at both ends of `text`.
inline std::string StripChar(std::string_view text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    if (first == std::string_view::npos) return std::string();
    const std::size_t last = text.find_last_not_of(c);
    return std::string(text.substr(first, last - first + 1));
}

// Removes the space character (only it) at both ends of `text`.
inline std::string StripSpaces(std::string_view text) {
    return StripChar(text, ' ');
}
