// Files for the system beyond the KERNEL calls: the DOS path mapping, C++ streams over files opened
// through that mapping, the temporary-name generator and the text of the last file error.
//
// DOS paths: the system keeps paths as texts in DOS form (D:\SPOOL\~dvprecv.dat, DL\x.bin). Every
// place where the platform opens, creates, probes, deletes or loads a file, or sets the current
// directory, maps the text with DosToPosixPath: backslash becomes slash, a drive prefix "X:" maps to
// the root configured for that drive (C: defaults to "/"; other drives come from the environment
// variable DORVANE_DRIVE_X, e.g. DORVANE_DRIVE_D=/srv/mail), a path rooted with a backslash ("\x")
// lies on C:, and a path already in POSIX form passes unchanged but for its backslashes, which the
// system uses to join names to directories. A path that cannot be mapped (an
// unconfigured drive, an empty text) fails the call.
//
// Streams are owned by the caller. A null result means the open failed; LastFileErrorText then says why.
// Nothing here pumps messages or runs window procedures.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

namespace platform {

// False (and out untouched) when the text cannot be mapped.
bool DosToPosixPath(const std::string& dosPath, std::string& posixPath);
// Sets the root of a drive letter for this process (tests use it); an empty root removes the drive.
void SetDriveRoot(char drive, const std::string& root);
// The DOS form of an absolute POSIX path under the drive with the longest matching root; false when
// no drive root holds it or the path contains a backslash (it would not map back).
bool PosixToDosPath(const std::string& posixPath, std::string& dosPath);
// A relative POSIX path made absolute against the current directory, so that it still names the same
// file after a change of directory; an absolute or empty path (or one whose directory cannot be told)
// as it is.
std::string AbsolutePosixPath(const std::string& path);

// Output files are regular files: a FIFO, device or socket at the path fails the open (it is never
// opened, so nothing waits for a partner), in every mode. Input files may also be FIFOs or character
// devices (a pipe given as a file); their open does not wait either. Directories fail both.
enum class OutputMode {
    Truncate,          // create or truncate, following symbolic links as an ordinary open does
    TruncateNoFollow,  // create or truncate, but never through a symbolic link
    Exclusive,         // create a new file; fails when anything exists at the path (links included)
    Append,            // create or append
};

std::unique_ptr<std::ostream> OpenOutputFile(const std::string& dosPath, OutputMode mode);
std::unique_ptr<std::istream> OpenInputFile(const std::string& dosPath);
// The KERNEL file handle of a stream from OpenInputFile or OpenOutputFile (valid while the stream
// lives; _llseek and _lread work on it, _lclose refuses it), or -1 for any other stream. Reading
// through the handle does not move the stream's own position.
int StreamFileHandle(const std::ios& stream);
// Writes what a stream from OpenOutputFile still buffers and closes its file; true when every byte
// written to it reached the file (false after a failed or short write, a full disk, or a failed
// close; LastFileErrorText says why). Any other stream is flushed and its state tells.
bool CloseOutputFile(std::unique_ptr<std::ostream> stream);

// The identity of a file (device and inode number), to tell later whether a path still names it.
struct FileIdentity {
    unsigned long long Device = 0;
    unsigned long long Inode = 0;
};
// False for a stream that is not over a file of the platform.
bool StreamFileIdentity(const std::ios& stream, FileIdentity& identity);
// Deletes the file at the path only when the path itself (not a link) still names that file.
bool DeleteFileIfSame(const std::string& dosPath, const FileIdentity& identity);
bool DeleteFile(const std::string& dosPath);
// Whether anything is at the path, a symbolic link (even one that points nowhere) included; nothing
// is opened.
bool PathTaken(const std::string& dosPath);
bool FileSize(const std::string& dosPath, unsigned long long& size);

// A fresh name, unique in this task and unlikely in any directory, without a directory part
// (an 8.3 name such as "TMP1A2B3.TMP").
std::string TempFileName();

// The text of the last failed file call of the platform ("No such file or directory",
// "Permission denied", ...).
std::string LastFileErrorText();
// Whether the last failed file call failed for a reason that lies in the folder or the path leading to
// it rather than in the name (missing or no folder, not writable, read-only or full file system, a
// loop of links, a path too long), so that any other name in that folder would fail the same way.
bool LastFileErrorInFolder();

}  // namespace platform
