// The library's socket table: WinSock SOCKET numbers are small numbers of this table, each naming one
// BSD socket descriptor and its WinSock mode. Numbers run from 1 to kMaxSockets; a closed number is
// used again for a later socket (the lowest free one first), as descriptors are.
//
// The table owns the descriptors it holds: Remove hands one back to the caller to close, RemoveAll
// hands back all of them. An entry may be a handle on an inherited listening socket
// (winsock/inherited_sockets.h): its descriptor is then its own duplicate of the inherited one, which
// the table never holds, and at most one entry at a time is a handle on each inherited socket. Safe to use
// from several threads; nothing here blocks or pumps messages.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace wsock {

class TSocketTable {
  public:
    static constexpr unsigned kMaxSockets = 1024;

    struct Entry {
        int fd = -1;
        bool nonBlocking = false;  // WinSock mode (FIONBIO); the descriptor itself is always non-blocking
        bool stream = true;
        int inherited = -1;  // the inherited socket this entry is a handle on, or -1
    };

    enum class Adoption {
        Adopted,   // the entry is a handle on the inherited socket now
        NoSocket,  // the number names no socket
        InUse,     // another entry is a handle on that inherited socket
    };
    struct AdoptResult {
        Adoption adoption;
        int oldFd;  // Adopted: the entry's previous descriptor, for the caller to close; else -1
    };

    // The number of the new entry, or 0 when the table is full.
    unsigned Add(const Entry& entry);
    // False when the number names no socket.
    bool Find(unsigned socket, Entry& entry) const;
    bool SetNonBlocking(unsigned socket, bool nonBlocking);
    // Makes the entry a handle on the inherited socket inherited, with fd (the caller's duplicate of
    // it) as its descriptor. Unless Adopted, fd stays the caller's to close.
    AdoptResult Adopt(unsigned socket, int fd, int inherited);
    // The descriptor of the removed entry, or -1 when the number names no socket.
    int Remove(unsigned socket);
    // Empties the table and returns the descriptors it held.
    std::vector<int> RemoveAll();

  private:
    mutable std::mutex lock_;
    std::array<Entry, kMaxSockets> entries_{};
};

}  // namespace wsock
