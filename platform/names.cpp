#include "platform/names.h"

#include <algorithm>

namespace platform {

namespace {

char LowerLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerLetter(x) == LowerLetter(y);
           });
}

std::string LowerName(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = LowerLetter(c);
    return out;
}

}  // namespace platform
