// Folders in trouble for process tests: a small tmpfs that fills up, a read-only view of a folder.
// The test process moves into a private mount namespace of its own first (once), so the mounts are
// seen by the test and the programs it starts and vanish with them; the rest of the machine never
// sees them. This needs root (or CAP_SYS_ADMIN): without it every call returns false and the test
// skips (SKIP_UNLESS_SCRATCH_MOUNTS).
#pragma once

#include <cstddef>
#include <string>

// True once the process is in a private mount namespace (entered on the first call).
bool ScratchMountsAvailable();
// Mounts an empty tmpfs of the given size at directory (made when missing).
bool MountSmallTmpfs(const std::string& directory, std::size_t bytes);
// Makes directory read-only for everybody, root included (a read-only bind mount onto itself).
bool MountReadOnly(const std::string& directory);
// Fills the file system holding directory: writes a file there until it is full.
bool FillFileSystem(const std::string& directory);
// Unmounts what one of the calls above mounted at directory.
bool Unmount(const std::string& directory);

#define SKIP_UNLESS_SCRATCH_MOUNTS()                                                             \
    do {                                                                                         \
        if (!ScratchMountsAvailable()) GTEST_SKIP() << "needs a private mount namespace (root)"; \
    } while (0)
