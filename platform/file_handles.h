// Internal to the platform: the table of file handles that the KERNEL file calls and the platform's
// file streams hand out, and the last file error (programs set theirs through platform/no_follow_files.h).
//
// A handle is the descriptor itself, but only descriptors entered here count as file handles: a
// KERNEL call on any other number (a socket, a closed file) fails with HFILE_ERROR instead of touching
// it. A stream's own handle can be read and positioned but not closed through _lclose.
#pragma once

#include <cstdint>

namespace platform::detail {

bool RegisterFileHandle(int fd, bool ownedByStream);
void ForgetFileHandle(int fd);
bool IsFileHandle(int fd);
bool IsStreamHandle(int fd);

// Records errno of a failed file call; LastFileErrorText gives its text.
void SetLastFileError(int error);
int LastFileError();
// The DOS error code (OFSTRUCT::nErrCode) for an errno value.
std::uint16_t DosErrorCode(int error);

}  // namespace platform::detail
