// The one mapping from the system's DOS path texts to POSIX paths, and back for module names.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/files.h"

namespace platform {
namespace {

// Longest path the mapping hands to the kernel (PATH_MAX on Linux, including the zero).
constexpr std::size_t kMaxPosixPath = 4095;

// Roots set by SetDriveRoot; an empty text marks a drive removed for this process.
std::map<char, std::string>& DriveOverrides() {
    static std::map<char, std::string> overrides;
    return overrides;
}

char UpperDrive(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The configured root of a drive: SetDriveRoot first, then DORVANE_DRIVE_X, then "/" for C:.
bool DriveRoot(char drive, std::string& root) {
    drive = UpperDrive(drive);
    auto& overrides = DriveOverrides();
    if (auto it = overrides.find(drive); it != overrides.end()) {
        root = it->second;
        return !root.empty();
    }
    const std::string name = std::string("DORVANE_DRIVE_") + drive;
    if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
        root = value;
        return true;
    }
    if (drive == 'C') {
        root = "/";
        return true;
    }
    return false;
}

std::string Slashed(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// root + "/" + rest without doubling the separator.
std::string JoinRoot(const std::string& root, const std::string& rest) {
    std::string out = root;
    std::size_t start = 0;
    while (start < rest.size() && rest[start] == '/') ++start;
    if (start == rest.size()) return out.empty() ? std::string("/") : out;
    if (out.empty() || out.back() != '/') out += '/';
    out.append(rest, start, std::string::npos);
    return out;
}

}  // namespace

bool DosToPosixPath(const std::string& dosPath, std::string& posixPath) {
    if (dosPath.empty() || dosPath.find('\0') != std::string::npos) return false;
    std::string mapped;
    if (dosPath[0] == '/') {
        // Already POSIX. The system joins names to directories with a backslash, also to a directory
        // the client gave in POSIX form ("/srv/mail/DL" and "\x.bin"), so backslashes separate there too.
        mapped = Slashed(dosPath);
    } else if (dosPath.size() >= 2 && IsDriveLetter(dosPath[0]) && dosPath[1] == ':') {
        std::string root;
        if (!DriveRoot(dosPath[0], root)) return false;
        // "D:", "D:\x" and the drive-relative "D:x" all name a place under the drive's root.
        mapped = JoinRoot(root, Slashed(dosPath.substr(2)));
    } else if (dosPath[0] == '\\') {
        // "\x" is rooted on the current drive, which is always C: here (a change of directory never
        // changes the drive). "\\server\share" names no drive at all.
        std::string root;
        if ((dosPath.size() >= 2 && dosPath[1] == '\\') || !DriveRoot('C', root)) return false;
        mapped = JoinRoot(root, Slashed(dosPath));
    } else {
        mapped = Slashed(dosPath);
    }
    if (mapped.size() > kMaxPosixPath) return false;
    posixPath = std::move(mapped);
    return true;
}

void SetDriveRoot(char drive, const std::string& root) {
    if (!IsDriveLetter(drive)) return;
    DriveOverrides()[UpperDrive(drive)] = root;
}

bool PosixToDosPath(const std::string& posixPath, std::string& dosPath) {
    if (posixPath.empty() || posixPath[0] != '/' || posixPath.find('\\') != std::string::npos) return false;
    // The drive whose root is the longest prefix of the path (at a component boundary) names it.
    char bestDrive = 0;
    std::size_t bestLength = 0;
    for (char drive = 'A'; drive <= 'Z'; ++drive) {
        std::string root;
        if (!DriveRoot(drive, root) || root[0] != '/') continue;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        const std::size_t length = root == "/" ? 0 : root.size();
        if (posixPath.compare(0, length, root, 0, length) != 0) continue;
        if (length != 0 && posixPath.size() > length && posixPath[length] != '/') continue;
        if (bestDrive == 0 || length > bestLength) {
            bestDrive = drive;
            bestLength = length;
        }
    }
    if (bestDrive == 0) return false;
    std::string rest = posixPath.substr(bestLength);
    if (rest.empty()) rest = "/";
    for (char& c : rest)
        if (c == '/') c = '\\';
    dosPath = std::string(1, bestDrive) + ":" + rest;
    return true;
}

std::string AbsolutePosixPath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace platform
