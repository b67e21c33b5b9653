// Names as the platform compares them: window classes and captions (FindWindow), registered messages,
// DDE service, topic and item names. Two names are the same when they differ only in the case of the
// ASCII letters A-Z; every other byte (a byte above 127 included) equals only itself, whatever the
// locale. LowerName is the key under which a table keeps a name.
//
// Pure functions on texts: nothing here owns, allocates beyond its result, or pumps messages.
#pragma once

#include <string>
#include <string_view>

namespace platform {

bool SameName(std::string_view a, std::string_view b);
// The name with A-Z mapped to a-z and nothing else.
std::string LowerName(std::string_view name);

}  // namespace platform
