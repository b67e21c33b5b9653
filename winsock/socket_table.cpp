/*
 * Keeps the sockets in a fixed array under one mutex, where a negative fd marks a free slot and
 * socket number n sits at index n - 1. Add fills the lowest free slot, Find copies an entry out,
 * so the copy does not follow later changes, and Remove and RemoveAll reset slots. Descriptors are
 * handled as plain numbers: nothing here opens or closes one.
 */
#include "winsock/socket_table.h"

namespace wsock {

unsigned TSocketTable::Add(const Entry& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned i = 0; i < kMaxSockets; ++i) {
        if (entries_[i].fd < 0) {
            entries_[i] = entry;
            return i + 1;
        }
    }
    return 0;
}

bool TSocketTable::Find(unsigned socket, Entry& entry) const {
    if (socket < 1 || socket > kMaxSockets) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_[socket - 1].fd < 0) return false;
    entry = entries_[socket - 1];
    return true;
}

bool TSocketTable::SetNonBlocking(unsigned socket, bool nonBlocking) {
    if (socket < 1 || socket > kMaxSockets) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_[socket - 1].fd < 0) return false;
    entries_[socket - 1].nonBlocking = nonBlocking;
    return true;
}

TSocketTable::AdoptResult TSocketTable::Adopt(unsigned socket, int fd, int inherited) {
    if (socket < 1 || socket > kMaxSockets) return {Adoption::NoSocket, -1};
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[socket - 1];
    if (entry.fd < 0) return {Adoption::NoSocket, -1};
    // The scan and the change share one lock, so two threads cannot both adopt the same inherited
    // socket. It includes the entry itself, so adopting the same one twice gives InUse.
    for (const Entry& e : entries_)
        if (e.fd >= 0 && e.inherited == inherited) return {Adoption::InUse, -1};
    const int old = entry.fd;
    entry.fd = fd;
    entry.inherited = inherited;
    return {Adoption::Adopted, old};
}

int TSocketTable::Remove(unsigned socket) {
    if (socket < 1 || socket > kMaxSockets) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = entries_[socket - 1].fd;
    entries_[socket - 1] = Entry{};
    return fd;
}

std::vector<int> TSocketTable::RemoveAll() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int> fds;
    for (Entry& e : entries_) {
        if (e.fd >= 0) fds.push_back(e.fd);
        e = Entry{};
    }
    return fds;
}

}  // namespace wsock
