/*
 * Gives tests size-limited, read-only and full file systems by mounting inside a mount namespace
 * of the process's own. Both mount functions go through ScratchMountsAvailable, which enters that
 * namespace, and return false when it cannot.
 */
#include "tests/server/scratch_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

bool ScratchMountsAvailable() {
    // Evaluated at the first call; later calls reuse the answer and do not unshare again.
    static const bool available = [] {
        if (::geteuid() != 0) return false;
        if (::unshare(CLONE_NEWNS) != 0) return false;
        // Nothing mounted here propagates back to the machine's namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return available;
}

bool MountSmallTmpfs(const std::string& directory, std::size_t bytes) {
    if (!ScratchMountsAvailable()) return false;
    ::mkdir(directory.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return ::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool MountReadOnly(const std::string& directory) {
    if (!ScratchMountsAvailable()) return false;
    // Takes two steps, because making a bind mount ignores MS_RDONLY; MS_BIND in the remount
    // limits the change to this mount point.
    if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    return ::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool FillFileSystem(const std::string& directory) {
    const std::string path = directory + "/.filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'f');
    std::size_t size = block.size();
    // With 100 KiB free, writes of 64 and 36 KiB succeed, the next fails, and single bytes then
    // take any remaining room.
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (size == 1) break;  // not even one byte more fits
        size = 1;
    }
    ::close(fd);
    return true;
}

bool Unmount(const std::string& directory) {
    return ::umount2(directory.c_str(), MNT_DETACH) == 0;
}
