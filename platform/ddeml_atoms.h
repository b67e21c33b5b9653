// The string handles of one DDEML instance: a case-insensitive, reference-counted atom table.
//
// One handle per name: adding a name that differs from a live one only in letter case gives the same
// handle (and text first given) with one more reference. Handles carry the instance's slot in their
// top byte, so a handle names its instance. Letter case is folded by the Windows ANSI rules (ASCII
// and the Latin-1 letters).
//
// The table owns its names; pointers it returns are valid until the next change. Nothing pumps.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ddeml {

// The ANSI lower-case form of a name.
std::string FoldCase(std::string_view text);
// Compares two names without regard to case: <0, 0, >0.
int CompareFolded(std::string_view a, std::string_view b);

class AtomTable {
  public:
    explicit AtomTable(std::uint32_t slot) : slot_(slot) {}
    AtomTable(const AtomTable&) = delete;
    AtomTable& operator=(const AtomTable&) = delete;

    // Adds a reference to the name's handle, creating it when needed. 0 for an empty name.
    std::uint32_t Add(std::string_view text);
    // The handle of a live name, or 0; no reference is added.
    std::uint32_t Find(std::string_view text) const;
    bool Keep(std::uint32_t handle) {
        Atom* atom = Lookup(handle);
        if (atom == nullptr) return false;
        ++atom->references;
        return true;
    }
    // Drops one reference; the handle dies with its last one. False for an unknown handle.
    bool Release(std::uint32_t handle) {
        Atom* atom = Lookup(handle);
        if (atom == nullptr || atom->references == 1) return ReleaseLast(handle);
        --atom->references;
        return true;
    }
    const std::string* Text(std::uint32_t handle) const {
        const Atom* atom = Lookup(handle);
        return atom == nullptr ? nullptr : &atom->text;
    }
    const std::string* Folded(std::uint32_t handle) const {
        const Atom* atom = Lookup(handle);
        return atom == nullptr ? nullptr : &atom->folded;
    }
    std::size_t Count() const { return atoms_.size(); }

  private:
    struct Atom {
        std::string text;
        std::string folded;
        std::uint32_t references;
    };
    // The atom of a live handle, or nullptr. The handles found last are remembered, one per
    // value of their low bits: a stream of transactions asks for the same few handles (an item, a
    // topic, the names a callback compares it with) again and again.
    Atom* Lookup(std::uint32_t handle) const {
        const Remembered& known = found_[handle & (kRemembered - 1)];
        return handle != 0 && handle == known.handle ? known.atom : FindAtom(handle);
    }
    Atom* FindAtom(std::uint32_t handle) const;
    // Release of an unknown handle, or of one's last reference.
    bool ReleaseLast(std::uint32_t handle);

    std::uint32_t slot_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, Atom> atoms_;
    std::unordered_map<std::string, std::uint32_t> byName_;
    // Handles Lookup found and their atoms (nodes of atoms_ stay put until they are erased, and an
    // erased handle is forgotten here first).
    struct Remembered {
        std::uint32_t handle = 0;
        Atom* atom = nullptr;
    };
    static constexpr std::uint32_t kRemembered = 8;
    mutable std::array<Remembered, kRemembered> found_{};
    // The handle Add gave last and its atom: every frame of a stream on one item adds its name
    // again, and a name given exactly as that atom's text needs neither folding nor hashing.
    std::uint32_t lastAdded_ = 0;
    Atom* lastAddedAtom_ = nullptr;
};

}  // namespace ddeml
