// libFuzzer target: reads objects from arbitrary bytes until the stream fails or ends. Every object
// read is written again, and what it writes must read back, to the last byte, and settle at once on
// bytes that write themselves again: the reader never builds an object that the writer cannot
// stream. The classes (message/objstream_testing.h) exercise field store base parts, owned children,
// non-owning references and blocks whose length comes from the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/objstream_testing.h"

namespace {

// The bytes of obj's stream; false only when references to objects outside obj's own graph make the
// written nesting deeper than the cap (the reader met those objects at a smaller depth).
bool Write(const TStreamableBase* obj, std::string& bytes) {
    TMemObjOutStream os;
    os.WriteObject(obj);
    if (!os.Good()) {
        if (os.ErrorText().find("nested too deeply") == std::string::npos) std::abort();
        return false;
    }
    bytes.assign(reinterpret_cast<const char*>(os.Data()), os.Size());
    return true;
}

// Reads bytes written by the writer (which must succeed, to the last byte) and writes the object again.
bool ReadBackAndWrite(const std::string& bytes, std::string& written) {
    TMemObjInStream is(bytes.data(), bytes.size());
    std::unique_ptr<TStreamableBase> back = is.ReadObject();
    if (!back || !is.Good() || is.Remaining() != 0) std::abort();
    return Write(back.get(), written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!objstream::testing::ClassesRegistered) std::abort();
    TMemObjInStream is(data, size);
    std::vector<std::unique_ptr<TStreamableBase>> kept;
    while (is.Good() && is.Remaining() > 0 && kept.size() < 64) {
        std::unique_ptr<TStreamableBase> obj = is.ReadObject();
        if (!obj) continue;
        // What the writer makes must read back whole. The first pass may still change the bytes once:
        // a field store keeps a replacing value as it is but trims a new one, so two fields of one
        // name in the input become one untrimmed value, which the next read trims. From then on the
        // bytes are a fixed point.
        std::string once;
        if (Write(obj.get(), once)) {
            std::string twice, thrice;
            if (!ReadBackAndWrite(once, twice) || !ReadBackAndWrite(twice, thrice) || thrice != twice)
                std::abort();
        }
        kept.push_back(std::move(obj));
    }
    return 0;
}
