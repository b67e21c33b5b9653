// Files opened only when the name itself is a regular file, for programs on the platform that read
// files a partner wrote (a hand-over file) or write files of their own beside the KERNEL calls.
//
// OpenRegularNoFollow and OpenRegularInputNoFollow open a file for reading only when the name itself
// is a regular file: a symbolic link in its place, a directory, a FIFO, a device or a socket is
// refused, the check made on the open descriptor (no check-then-open), and the open never waits.
// OpenRegularDescriptor does the same for any flags and hands out the bare descriptor.
//
// Failures set the last file error, which LastFileErrorText tells; a program's own POSIX file calls
// record theirs with SetLastFileError, so that one text says why whichever call failed. Paths are
// POSIX paths, taken as they are. Nothing here pumps messages; nothing throws but memory exhaustion.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/win16.h"

namespace platform {

// A KERNEL file handle (for _llseek, _lread and the object-stream readers); _lclose closes it.
HFILE OpenRegularNoFollow(const std::string& path);
// A buffered input stream that owns its descriptor; size receives the file's length at the open.
std::unique_ptr<std::istream> OpenRegularInputNoFollow(const std::string& path,
                                                       std::uint64_t* size = nullptr);
// The size of the file behind an open handle; false when it cannot be told.
bool HandleFileSize(HFILE file, std::uint64_t& size);

// Opens path with flags (O_CREAT, O_EXCL, O_NOFOLLOW, ...; close-on-exec always) when what is there
// is a regular file, or nothing yet and flags create it; -1 with the last file error set otherwise.
int OpenRegularDescriptor(const std::string& path, int flags, mode_t mode);

// Records errno of a failed file call made outside the platform.
void SetLastFileError(int error);
// True when the last failed file call found something at the path it was to create.
bool LastFileErrorWasExisting();

}  // namespace platform
