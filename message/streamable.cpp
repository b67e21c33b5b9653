// The registry of streamable classes, by name and by dynamic type.
#include "message/streamable.h"

#include <map>
#include <typeindex>

namespace {

// ByName owns the entries and ByType points into them. That holds because a std::map does not move
// its elements on insertion and nothing here erases one.
struct TRegistry {
    std::map<std::string, TStreamableClass, std::less<>> ByName;
    std::map<std::type_index, const TStreamableClass*> ByType;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

}  // namespace

bool RegisterStreamableClass(std::string name, const std::type_info& type, TStreamableBuilder build,
                             TStreamerMaker makeStreamer) {
    TRegistry& r = Registry();
    // Both keys are checked before either map changes, so a refused registration leaves no half
    // entry, such as a name whose type cannot be found.
    if (r.ByName.count(name) != 0 || r.ByType.count(std::type_index(type)) != 0) return false;
    auto it = r.ByName.emplace(name, TStreamableClass{name, &type, build, makeStreamer}).first;
    r.ByType.emplace(std::type_index(type), &it->second);
    return true;
}

const TStreamableClass* FindStreamableClass(std::string_view name) {
    TRegistry& r = Registry();
    auto it = r.ByName.find(name);
    return it == r.ByName.end() ? nullptr : &it->second;
}

const TStreamableClass* FindStreamableClass(const std::type_info& type) {
    TRegistry& r = Registry();
    auto it = r.ByType.find(std::type_index(type));
    return it == r.ByType.end() ? nullptr : it->second;
}
