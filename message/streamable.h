// Streamable classes and their registry.
//
// Every class whose objects travel in an object stream derives from TStreamableBase and has a
// streamer: a small object bound to one instance that tells the class version and writes or reads the
// class's data. The registry maps each class name to a builder (an empty object of the class, owned
// by the caller) and a streamer maker; the output stream finds an object's entry through its dynamic
// type, the input stream through the class name it reads.
//
// Registration happens during static start-up (RegisterStreamable<T> in a namespace-scope
// initialiser beside the class), before any stream is written; the registry itself is built on first
// use, so the order of those initialisers does not matter. Registering a name or type twice keeps the
// first entry and returns false. Nothing here pumps messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

class TObjOutStream;
class TObjInStream;

class TStreamableBase {
  public:
    virtual ~TStreamableBase() = default;
};

class TStreamer {
  public:
    virtual ~TStreamer() = default;
    // Every class of this system is at version 1.
    virtual std::uint32_t ClassVersion() const { return 1; }
    // Writes the class's data (after the class version the stream has written in front).
    virtual void Write(TObjOutStream& os) const = 0;
    // Reads the class's data, given the class version read in front (0 in a version-0 stream). A
    // streamer that meets data it cannot take fails the stream (TObjInStream::SetFailed).
    virtual void Read(TObjInStream& is, std::uint32_t version) = 0;
};

using TStreamableBuilder = TStreamableBase* (*)();
using TStreamerMaker = std::unique_ptr<TStreamer> (*)(TStreamableBase& object);

struct TStreamableClass {
    std::string Name;
    const std::type_info* Type;
    TStreamableBuilder Build;
    TStreamerMaker MakeStreamer;
};

bool RegisterStreamableClass(std::string name, const std::type_info& type, TStreamableBuilder build,
                             TStreamerMaker makeStreamer);
// The entry for a class name or a dynamic type; null when it is not registered.
const TStreamableClass* FindStreamableClass(std::string_view name);
const TStreamableClass* FindStreamableClass(const std::type_info& type);

template <class T>
TStreamableBase* BuildStreamable() {
    return new T;
}

// Registers T under name with T::Streamer (constructed from T&) and a builder (default: new T).
template <class T>
bool RegisterStreamable(std::string name, TStreamableBuilder build = &BuildStreamable<T>) {
    TStreamerMaker maker = [](TStreamableBase& object) -> std::unique_ptr<TStreamer> {
        return std::make_unique<typename T::Streamer>(static_cast<T&>(object));
    };
    return RegisterStreamableClass(std::move(name), typeid(T), build, maker);
}
