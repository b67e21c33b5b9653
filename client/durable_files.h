// Files that must hold once they are written.
//
// TDurableFile writes a new file: created exclusively (never onto anything already there, never
// through a symbolic link), readable and writable by the user only, written through a buffer of its
// own and synced to the disk on request before it is closed. A name linked into a folder (LinkFile)
// holds after a crash only once the folder itself is synced (SyncFolder). A file can also be made
// without a name (CreateUnnamed): nobody sees it, and nothing of it is left when it is discarded or
// the process ends, until LinkTo gives it its one name. One object can be made in one thread and
// moved to another; the last file error is kept per thread.
//
// Paths are POSIX paths, taken as they are (map DOS texts with DosToPosixPath first). Failures give
// false, and the platform's LastFileErrorText says why. Nothing here pumps messages; nothing
// throws but memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace durable {

// Makes a folder readable by the user only; true also when a directory is already there.
bool MakePrivateFolder(const std::string& path);
// Syncs a folder, so that names linked into it or removed from it hold after a crash.
bool SyncFolder(const std::string& path);
// Syncs the data and size of the regular file at path (never through a symbolic link).
bool SyncFile(const std::string& path);
// Gives the file at from the new name to; never replaces anything at to.
bool LinkFile(const std::string& from, const std::string& to);
// Moves the file at from to the name to, replacing what is there.
bool RenameFile(const std::string& from, const std::string& to);
// Removes the name path (a file or a link, never a directory).
bool RemoveFileName(const std::string& path);

// This machine's host name ("localhost" when it has none) and this process's id.
std::string HostName();
unsigned long ProcessId();

class TDurableFile {
  public:
    TDurableFile();
    ~TDurableFile();  // closes an unfinished file and leaves it where it is
    TDurableFile(const TDurableFile&) = delete;
    TDurableFile& operator=(const TDurableFile&) = delete;
    TDurableFile(TDurableFile&& other) noexcept;
    TDurableFile& operator=(TDurableFile&& other) noexcept;  // discards what this object held

    // Creates the file; false when anything is at path already or it cannot be made.
    bool Create(const std::string& path);
    // Creates a file without a name in folder; false when its file system cannot make one. Path is
    // the folder until Plan names the path the file is meant to get (used in texts, and by LinkTo's
    // caller).
    bool CreateUnnamed(const std::string& folder);
    void Plan(const std::string& path) { filePath_ = path; }
    bool Unnamed() const { return !named_; }
    // Keeps a copy of the bytes written while they stay within limit (Copy is null past it).
    void KeepCopy(std::size_t limit);
    // Appends size bytes; false once a write failed (later writes do nothing).
    bool Write(const void* data, std::size_t size);
    // Writes what is buffered, syncs the file when sync is set and closes it; false on any failure.
    // A file without a name stays open (and without a name) for LinkTo.
    bool Finish(bool sync);
    // Gives a finished file without a name the name path (never replacing anything there) and closes
    // it; false, with the file left open and unnamed, when it cannot.
    bool LinkTo(const std::string& path);
    // Closes the file and removes it (only a file this object created).
    void Discard();

    // Bytes written so far.
    std::uint64_t Size() const { return written_ + used_; }
    const std::string& Path() const { return filePath_; }
    const std::string* Copy() const { return copying_ ? &copied_ : nullptr; }

  private:
    bool WriteAll(const char* bytes, std::size_t size);
    bool Drain();
    bool Open(int fd, const std::string& path, bool named);

    static constexpr std::size_t BufferSize = 65536;
    int fd_ = -1;
    bool failed_ = false;
    bool created_ = false;  // the file at filePath_ is ours to remove
    bool named_ = true;     // false: made without a name and not linked yet
    std::string filePath_;
    std::uint64_t written_ = 0;
    std::size_t used_ = 0;
    std::unique_ptr<char[]> buffer_;
    bool copying_ = false;
    std::size_t copyLimit_ = 0;
    std::string copied_;
};

}  // namespace durable
