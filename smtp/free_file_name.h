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
// Results: the full path, or the empty string when no candidate is free. Nothing here pumps messages
// or reports anything.
#pragma once

#include <string>

std::string FreeFileName(std::string name, std::string directory, std::string defaultExtension);
// Whether path can be used for a new file: a missing file that can be created (and is deleted again
// at once), or, with allowExisting, an existing file that can be opened for writing.
bool FileUsable(const std::string& path, bool allowExisting);
// Whether a file of that path exists (can be opened to look at it).
bool FileExists(const std::string& path);
