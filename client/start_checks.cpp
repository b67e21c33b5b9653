/*
 * Turns the folders and ports a user asks for into checked values, or into an error text. A path
 * goes through ResolvePath first, because EnsureFolder and ProbeWinSock hand their string to the
 * system without converting it. EnsureFolder changes the disk, while PlanPorts builds a map text
 * and lets the port map parser judge it. The functions share no state and answer through reference
 * parameters.
 */
#include "client/start_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/modules.h"
#include "platform/win16.h"
#include "winsock/port_map.h"

namespace {

constexpr int kDefaultUserPort = 2525;

// A drive letter and colon are enough, so C:DL counts as absolute too. The cast is needed because
// isalpha is undefined for negative values.
bool IsAbsoluteForm(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

std::string CurrentFolder() {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
}

// The folders from the outermost missing one inwards.
std::vector<std::string> MissingFolders(const std::string& posix) {
    std::vector<std::string> missing;
    std::string path = posix;
    while (path.size() > 1) {
        struct stat info {};
        // Any stat failure counts as missing; if something blocks the path, mkdir later reports
        // the reason. With only /a present, /a/b/DL yields /a/b, then /a/b/DL.
        if (::stat(path.c_str(), &info) == 0) break;
        missing.insert(missing.begin(), path);
        const std::string::size_type slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        path.resize(slash);
    }
    return missing;
}

// A file can be created in the folder (a mode bit alone says nothing to root or on a read-only mount).
bool Writable(const std::string& posix, std::string& error) {
    std::string probe = posix + "/.dvrecv-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = "cannot create files in " + posix + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// The pairs of a map text other than the one of port 25.
std::string WithoutPort25(const std::string& text) {
    std::string kept;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string pair = text.substr(start, comma - start);
        const std::string::size_type equals = pair.find('=');
        // Without an "=" the whole piece is compared, so 110 stays in the text for the parser to
        // refuse. Blanks are trimmed for the comparison only.
        std::string from = pair.substr(0, equals);
        from.erase(0, from.find_first_not_of(' '));
        from.erase(from.find_last_not_of(' ') + 1);
        if (!pair.empty() && from != "25") kept += (kept.empty() ? "" : ",") + pair;
        start = comma + 1;
    }
    return kept;
}

}  // namespace

bool ResolvePath(const std::string& given, TResolvedPath& path, std::string& error) {
    std::string posix;
    if (!platform::DosToPosixPath(given, posix)) {
        error =
            "the path '" + given + "' cannot be mapped to a folder (a DOS drive without DORVANE_DRIVE_X?)";
        return false;
    }
    if (posix.empty() || posix[0] != '/') posix = CurrentFolder() + "/" + posix;
    while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
    path.posix = posix;
    path.answer = IsAbsoluteForm(given) ? given : posix;
    return true;
}

bool EnsureFolder(const std::string& posix, bool& made, std::string& error) {
    made = false;
    for (const std::string& folder : MissingFolders(posix)) {
        // EEXIST is tolerated because another process may make the folder after the stat; the
        // check below still demands a real folder.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        made = true;
    }
    struct stat info {};
    if (::stat(posix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = posix + " is not a folder";
        return false;
    }
    return Writable(posix, error);
}

bool ProbeWinSock(const std::string& posixDir, std::string& error) {
    const std::string path = posixDir + "/winsock.dll";
    const HINSTANCE library = LoadLibrary(path.c_str());
    // By Win16 convention a result below 32 is an error code, not a handle, so nothing is freed.
    if (library < 32) {
        error = "winsock.dll cannot be loaded from " + posixDir + ": " + platform::LastLibraryErrorText();
        return false;
    }
    FreeLibrary(library);
    return true;
}

bool PlanPorts(int port, const char* current, bool root, TPortPlan& plan, std::string& error) {
    plan = TPortPlan{};
    std::string text;
    if (port > 0) {
        text = WithoutPort25(current ? current : "");
        // An unmapped port stays itself, so port 25 needs no pair: with 25=2600 as the current map
        // the text becomes empty, yet set is true.
        if (port != 25) text += (text.empty() ? "" : ",") + std::string("25=") + std::to_string(port);
        plan.set = true;
    } else if (current != nullptr) {
        text = current;
    } else if (!root) {
        text = "25=" + std::to_string(kDefaultUserPort);
        plan.set = true;
        plan.chosen = true;
    }
    wsock::TPortMap map;
    // On refusal set and chosen may already be changed while mapText and realPort hold their
    // defaults, so plan counts only after true.
    if (!map.Parse(text.c_str(), error)) return false;
    plan.mapText = text;
    plan.realPort = map.ToSystem(25);
    return true;
}
