// The rendezvous directory of DDE services and its sockets.
#include "platform/ddeml_rendezvous.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ddeml {

namespace {

// A shortened name is 24 characters, a '~' and 16 hex digits, 41 in all: one more than
// kEncodedMax, so it can never equal a name that was short enough to stay whole.
constexpr std::size_t kEncodedKeep = 24;  // encoded characters kept before the hash of a long name
constexpr std::size_t kEncodedMax = 40;
constexpr int kBacklog = 64;

// FNV-1a, 64 bits; the multiplication wraps modulo 2^64 as the hash intends. Server and client
// each compute it to arrive at the same file name, so a change here keeps old and new processes
// from finding each other.
std::uint64_t Fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Upper case letters are not plain: they come out as escapes, as do '@', '.', '/', '%' and '~',
// which have a meaning in the file names or paths.
bool PlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The size test leaves room for the terminating NUL, which the copy and the length both include.
// False means the path does not fit.
bool FillAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
    if (path.size() >= sizeof address->sun_path) return false;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// The pid in "<name>@<pid>.<instance>", or 0.
pid_t OwnerPid(const std::string& fileName) {
    const std::size_t at = fileName.rfind('@');
    if (at == std::string::npos) return 0;
    char* end = nullptr;
    const long pid = std::strtol(fileName.c_str() + at + 1, &end, 10);
    if (end == nullptr || *end != '.' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

// Turns a service name into a file name that cannot leave the directory or contain the '@'
// separator: "my app" becomes "my%20app". Nothing here decodes it; names are only compared, so the
// cut at 24 characters may split an escape.
std::string EncodeServiceName(std::string_view folded) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(folded.size());
    for (unsigned char c : folded) {
        if (PlainByte(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    if (encoded.size() <= kEncodedMax) return encoded;
    char hash[20];
    // The hash is taken over the whole name, not the kept part, so long names with the same
    // beginning still differ.
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(folded)));
    return encoded.substr(0, kEncodedKeep) + hash;
}

std::string RendezvousPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty value is ignored, since it would depend on each process's working
    // directory. Both partners must arrive at the same path to meet.
    if (runtime != nullptr && runtime[0] == '/') {
        std::string path = runtime;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path + "/dorvane-dde";
    }
    return "/tmp/dorvane-dde-" + std::to_string(::geteuid());
}

// Asks the kernel for the user at the other end of a connected Unix socket. A failed query counts
// as another user.
bool PeerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// Must succeed before Listen or Connect. A second call while open changes nothing; on failure
// dirFd_ stays negative and problem says why.
bool Rendezvous::Open(std::string* problem) {
    if (dirFd_ >= 0) return true;
    path_ = RendezvousPath();
    const bool created = ::mkdir(path_.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        *problem = "DDE: cannot create the rendezvous directory " + path_ + ": " + ErrnoText(errno);
        return false;
    }
    // The checks below use this descriptor, not the path, so they hold for the very directory that
    // is kept even if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link in its
    // last component.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        *problem = "DDE: the rendezvous directory " + path_ +
                   (error == ELOOP || error == ENOTDIR ? " is not a directory of its own"
                                                       : " cannot be opened: " + ErrnoText(error)) +
                   "; refusing to use it";
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *problem = "DDE: the rendezvous directory " + path_ + " cannot be checked: " + ErrnoText(errno);
        ::close(fd);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *problem = "DDE: the rendezvous directory " + path_ + " belongs to user " +
                   std::to_string(info.st_uid) + ", not to this user (" + std::to_string(::geteuid()) +
                   "); refusing to use it";
        ::close(fd);
        return false;
    }
    // A directory made just now has the mode the umask left; it is ours, so it gets 0700.
    if (created && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) info.st_mode = S_IFDIR | 0700;
    // A directory that already existed is not repaired: one with mode 0755 is refused. The mask
    // also covers the set-id and sticky bits.
    if ((info.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *problem =
            "DDE: the rendezvous directory " + path_ + " has mode " + mode + ", not 0700; refusing to use it";
        ::close(fd);
        return false;
    }
    dirFd_ = fd;
    return true;
}

void Rendezvous::Close() {
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
}

// The /proc form works only while dirFd_ is open, and stays short: with a three-digit descriptor
// and a 58-character file name it takes 76 characters.
std::string Rendezvous::SocketPath(const std::string& fileName) const {
    std::string full = path_ + "/" + fileName;
    if (full.size() < sizeof(sockaddr_un::sun_path)) return full;
    // A long directory path: reach the socket through the open directory.
    return "/proc/self/fd/" + std::to_string(dirFd_) + "/" + fileName;
}

// Returns a non-blocking listening socket that the caller must close, or -1 with problem set. For
// pid 1234 and instance 10 the file name ends in "@1234.0000000a". The old file has to go before
// bind, which fails on an existing path.
int Rendezvous::Listen(std::string_view folded, std::uint32_t instance, std::string* fileName,
                       std::string* problem) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "@%ld.%08x", static_cast<long>(::getpid()), instance);
    *fileName = EncodeServiceName(folded) + suffix;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!FillAddress(SocketPath(*fileName), &address, &length)) {
        *problem = "DDE: the socket path of " + *fileName + " is too long";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = "DDE: socket: " + ErrnoText(errno);
        return -1;
    }
    // A file of this name can only be left over from an earlier process with the same pid.
    ::unlinkat(dirFd_, fileName->c_str(), 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, kBacklog) != 0) {
        *problem = "DDE: cannot listen on " + path_ + "/" + *fileName + ": " + ErrnoText(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes only the directory entry; the listening socket stays open until its owner closes it.
void Rendezvous::Remove(const std::string& fileName) {
    if (dirFd_ >= 0) ::unlinkat(dirFd_, fileName.c_str(), 0);
}

std::vector<std::string> Rendezvous::Candidates(std::string_view folded) const {
    std::vector<std::string> names;
    if (dirFd_ < 0) return names;
    // Opened anew rather than duplicated, because a duplicate would share its read position with
    // dirFd_. After fdopendir succeeds, closedir closes this descriptor.
    const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    // With the '@' in the prefix, "app" does not match the files of "app2".
    const std::string prefix = EncodeServiceName(folded) + "@";
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order. Sorting is by text, so "app@1000." comes before "app@999.".
    std::sort(names.begin(), names.end());
    return names;
}

// Returns a connected socket that the caller must close, or -1. problem is set only when a file or
// partner is refused; a service that has gone or cannot be reached fails silently, so the caller
// can try the next candidate.
int Rendezvous::Connect(const std::string& fileName, std::string* problem) {
    struct stat info {};
    if (::fstatat(dirFd_, fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        *problem = "DDE: " + path_ + "/" + fileName + " is not a socket of this user; refused";
        return -1;
    }
    sockaddr_un address{};
    socklen_t length = 0;
    if (!FillAddress(SocketPath(fileName), &address, &length)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved because close and kill may overwrite errno.
        const int error = errno;
        ::close(fd);
        const pid_t owner = OwnerPid(fileName);
        // The file is deleted only if nobody listens and its process no longer exists. Signal 0
        // sends nothing, it only tests the pid; a full backlog gives another error, and the file
        // stays.
        if (error == ECONNREFUSED && owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            ::unlinkat(dirFd_, fileName.c_str(), 0);
        return -1;
    }
    // The file's owner was checked before connecting; this checks the process that actually
    // listens.
    if (!PeerIsThisUser(fd)) {
        *problem = "DDE: the service behind " + path_ + "/" + fileName + " runs as another user; refused";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace ddeml
