// The library's socket table: WinSock SOCKET numbers are small numbers of this table, each naming one
// BSD socket descriptor and its WinSock mode. Numbers run from 1 to kMaxSockets; a closed number is
// used again for a later socket (the lowest free one first), as descriptors are.
//
// The table owns the descriptors it holds: Remove hands one back to the caller to close, RemoveAll
// hands back all of them. Safe to use from several threads; nothing here blocks or pumps messages.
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
    };

    // The number of the new entry, or 0 when the table is full.
    unsigned Add(const Entry& entry);
    // False when the number names no socket.
    bool Find(unsigned socket, Entry& entry) const;
    bool SetNonBlocking(unsigned socket, bool nonBlocking);
    // The descriptor of the removed entry, or -1 when the number names no socket.
    int Remove(unsigned socket);
    // Empties the table and returns the descriptors it held.
    std::vector<int> RemoveAll();

  private:
    mutable std::mutex lock_;
    std::array<Entry, kMaxSockets> entries_{};
};

}  // namespace wsock
