// The case-insensitive atom table of a DDEML instance.
#include "platform/ddeml_atoms.h"

#include <array>

namespace ddeml {

namespace {

// Lower-case partners of the Windows ANSI character set: ASCII letters, the Latin-1 capitals (but the
// multiplication sign) and the four capitals of the 0x80 block.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
    // Starts from the identity, so a byte without a lower-case partner maps to itself. The gap of
    // 32 covers both letter ranges: 0x41 gives 0x61 and 0xC4 gives 0xE4.
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) t[c] = static_cast<unsigned char>(c + 32);
    t[0x8A] = 0x9A;
    t[0x8C] = 0x9C;
    t[0x8E] = 0x9E;
    t[0x9F] = 0xFF;
    return t;
}

constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

// The low 24 bits count the handles; the top byte is left for the slot.
constexpr std::uint32_t kHandleMask = 0x00FFFFFF;

}  // namespace

std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(kFold[static_cast<unsigned char>(c)]);
    return folded;
}

// Compares byte by byte after folding, without building strings. When one name is a prefix of the
// other, the shorter sorts first.
int CompareFolded(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int x = kFold[static_cast<unsigned char>(a[i])];
        const int y = kFold[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::uint32_t AtomTable::Add(std::string_view text) {
    if (text.empty()) return 0;
    // The match here is exact, so a different spelling of the same name falls through to the
    // folded lookup below.
    if (lastAddedAtom_ != nullptr && lastAddedAtom_->text == text) {
        ++lastAddedAtom_->references;
        return lastAdded_;
    }
    std::string folded = FoldCase(text);
    auto found = byName_.find(folded);
    if (found != byName_.end()) {
        Atom& atom = atoms_[found->second];
        ++atom.references;
        lastAdded_ = found->second;
        lastAddedAtom_ = &atom;
        return found->second;
    }
    std::uint32_t handle;
    // Slot 2 with next_ at 5 gives 0x02000005. The counter skips 0 when it wraps, and the loop
    // passes over handles still live from an earlier round.
    do {
        handle = (slot_ << 24) | next_;
        next_ = (next_ + 1) & kHandleMask;
        if (next_ == 0) next_ = 1;
    } while (atoms_.count(handle) != 0);
    Atom& atom = atoms_.emplace(handle, Atom{std::string(text), folded, 1}).first->second;
    byName_.emplace(std::move(folded), handle);
    lastAdded_ = handle;
    lastAddedAtom_ = &atom;
    return handle;
}

std::uint32_t AtomTable::Find(std::string_view text) const {
    auto found = byName_.find(FoldCase(text));
    return found == byName_.end() ? 0 : found->second;
}

AtomTable::Atom* AtomTable::FindAtom(std::uint32_t handle) const {
    auto found = atoms_.find(handle);
    if (found == atoms_.end()) return nullptr;
    Atom* atom = const_cast<Atom*>(&found->second);
    // Replaces whatever handle shared these low three bits; handles 0x02000001 and 0x02000009
    // evict each other.
    found_[handle & (kRemembered - 1)] = Remembered{handle, atom};
    return atom;
}

bool AtomTable::ReleaseLast(std::uint32_t handle) {
    Atom* atom = Lookup(handle);
    if (atom == nullptr) return false;
    if (--atom->references > 0) return true;
    // The remembered pointers must go before the atom is erased, or Lookup and Add would follow
    // them into freed memory.
    Remembered& known = found_[handle & (kRemembered - 1)];
    if (known.handle == handle) known = Remembered{};
    if (handle == lastAdded_) {
        lastAdded_ = 0;
        lastAddedAtom_ = nullptr;
    }
    // The key is read from the atom itself, so this erase has to come before the one that destroys
    // the atom.
    byName_.erase(atom->folded);
    atoms_.erase(handle);
    return true;
}

}  // namespace ddeml
