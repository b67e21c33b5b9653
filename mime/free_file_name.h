// Free file names: FreeFileName chooses a name in a directory that does not exist yet, for saving a
// received attachment without overwriting anything. Candidates stay within the 8.3 form: the plain
// name first, then up to three characters of its base, a five-digit counter (00000 to 15999) and up
// to three characters of its extension ("%s%05d.%s").
//
// Paths are DOS texts (backslashes, drive letters), mapped by the platform at every file call. The
// probes leave nothing behind: a probe that creates a file deletes it again, so a name is reserved
// only by the caller's own creation of the file, which should be exclusive (a file may appear
// between the probe and the creation). The create probe is itself exclusive, so it never creates a
// file through a symbolic link.
//
// The counter where the last search of each stem (directory, base and extension) ended is
// remembered, and the next search starts there, so the cost of a name does not grow with the number
// of attachments saved under that stem before. The names are those a search from 0 would choose as
// long as no file goes away: below the remembered counter every name was found taken. A name that
// FreeFileNameReleased reports removed is chosen again; one removed by anybody else is not, until
// the names above it are used up (then the search goes round from 0 once). The reception forgets the
// counters at the start of every message (ForgetFreeFileNames), as the client removes the files of the
// messages it stored: each message gets the names a search from 0 gives, and within one message the
// searches stay linear.
//
// A numbered candidate that cannot be created for a reason in its folder (missing, no folder, not
// writable, read-only, full, behind a loop of links) ends the search at once with the empty result:
// every later candidate would fail alike. A name in use (a file, a FIFO, a link) goes on to the next.
//
// Results: the full path, or the empty string when no candidate is free. Nothing here pumps messages
// or reports anything.
#pragma once

#include <string>

std::string FreeFileName(std::string name, std::string directory, std::string defaultExtension);
// Whether path can be used for a new file: a missing file that can be created (and is deleted again
// at once), or, with allowExisting, an existing file that can be opened for writing.
bool FileUsable(const std::string& path, bool allowExisting);
// Whether something other than a directory is at the path (looked at, never opened: a FIFO there
// exists too, so its name is in use).
bool FileExists(const std::string& path);
// The caller removed a file it had created under a name FreeFileName chose: the name may be chosen
// again.
void FreeFileNameReleased(const std::string& path);
// For tests: how many candidates were tried by creating them, since the start.
unsigned long FreeFileNameCreateProbes();
// Forgets every remembered counter (the next searches start from 0 again).
void ForgetFreeFileNames();
