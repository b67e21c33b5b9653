// The lock file of a folder dvrecv writes, and what a killed run left in it.
#include "client/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A few tries: a lock file removed by its holder's end between our open and our lock is opened again.
constexpr int kTries = 3;

std::string ErrnoText() {
    return std::strerror(errno);
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[256];
    for (off_t at = 0; text.size() < 4096;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

bool ParseRun(const std::string& text, TFolderLock::TKilledRun& run) {
    unsigned long pid = 0;
    long long seconds = 0;
    long nanos = 0;
    if (std::sscanf(text.c_str(), "dvrecv %lu %lld.%ld", &pid, &seconds, &nanos) != 3) return false;
    run.found = true;
    run.pid = pid;
    run.startSeconds = seconds;
    run.startNanoseconds = nanos;
    return true;
}

std::string Identity(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return "path " + folder;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

TFolderLock::~TFolderLock() {
    Release();
}

void TFolderLock::Release() {
    if (fd_ < 0) return;
    // The name goes first, while the lock is still held: whoever opens the name afterwards gets a
    // new file, and one who opened the old one finds it nameless after its lock (see Take).
    ::unlink(filePath_.c_str());
    ::close(fd_);
    fd_ = -1;
}

TFolderLock::TTake TFolderLock::Take(const std::string& folder, std::string& error) {
    Release();
    dir_ = folder;
    filePath_ = folder + "/" + kFileName;
    killed_ = TKilledRun{};
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int fd = ::open(filePath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat st;
        const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
        if (!opened || !S_ISREG(st.st_mode)) {
            error = "cannot make the lock file " + filePath_ + ": " +
                    (opened ? std::string("something other than a regular file is there") : ErrnoText());
            if (fd >= 0) ::close(fd);
            return TTake::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            TKilledRun holder;
            ParseRun(ReadAll(fd), holder);
            error = held ? "the folder " + folder + " is in use by another dvrecv" +
                               (holder.found ? " (pid " + std::to_string(holder.pid) + ")" : std::string()) +
                               "; two receivers never share a folder: give this one folders of its own"
                         : "cannot lock " + filePath_ + ": " + ErrnoText();
            ::close(fd);
            return held ? TTake::Held : TTake::Failed;
        }
        // Locked; but is it still the file of that name?
        struct stat named;
        if (::stat(filePath_.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
            ::close(fd);
            continue;
        }
        ParseRun(ReadAll(fd), killed_);
        struct timespec now {};
        // The clock the file system stamps inodes with, so that a file made after this has a later ctime.
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        const std::string text = "dvrecv " + std::to_string(::getpid()) + " " + std::to_string(now.tv_sec) +
                                 "." + std::to_string(now.tv_nsec) + "\n";
        // A full folder still takes the lock: only what it tells of this run is left out then.
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            static_cast<void>(::ftruncate(fd, 0));
        fd_ = fd;
        return TTake::Taken;
    }
    error = "cannot lock " + filePath_ + ": it is made and removed again all the time";
    return TTake::Failed;
}

bool TFolderLocks::TakeAll(const std::vector<std::string>& folders, std::string& error) {
    const std::size_t before = locks_.size();
    for (const std::string& folder : folders) {
        const std::string identity = Identity(folder);
        bool taken = false;
        for (const std::string& known : identities_) taken = taken || known == identity;
        if (taken) continue;
        auto lock = std::make_unique<TFolderLock>();
        if (lock->Take(folder, error) != TFolderLock::TTake::Taken) {
            locks_.resize(before);
            identities_.resize(before);
            return false;
        }
        locks_.push_back(std::move(lock));
        identities_.push_back(identity);
    }
    return true;
}

const TFolderLock* TFolderLocks::Find(const std::string& folder) const {
    const std::string identity = Identity(folder);
    for (std::size_t i = 0; i < locks_.size(); ++i)
        if (identities_[i] == identity) return locks_[i].get();
    return nullptr;
}
