// RegisterWindowMessage and RegisterClipboardFormat: one table of names shared by every task of the
// user, a file of one name per line in the registry directory; the number of a name is 0xC000 plus
// its line. Names compare without regard to ASCII case. The file only grows, under an exclusive lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

constexpr std::size_t kMaxAtomName = 255;
constexpr UINT kAtomCount = 0x4000;  // 0xC000 to 0xFFFF

std::map<std::string, UINT>& Known() {  // this task's names, by their lower-case form
    static std::map<std::string, UINT> known;
    return known;
}

bool ReadAll(int fd, std::string& text) {
    constexpr std::size_t kLimit = kAtomCount * (kMaxAtomName + 1);
    char buffer[8192];
    ssize_t n;
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kLimit) return false;
    }
    return n == 0;
}

UINT Register(LPCSTR name) {
    if (name == nullptr) return 0;
    const std::string text = name;
    if (text.empty() || text.size() > kMaxAtomName || text.find('\n') != std::string::npos) return 0;
    const std::string key = LowerName(text);
    if (auto it = Known().find(key); it != Known().end()) return it->second;

    std::string dir;
    if (!RegistryDirectory(dir)) return 0;
    const int fd = ::open((dir + "/atoms").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    UINT number = 0;
    std::string table;
    if (::flock(fd, LOCK_EX) == 0 && ReadAll(fd, table)) {
        UINT index = 0;
        std::size_t start = 0;
        while (start < table.size() && number == 0) {
            std::size_t end = table.find('\n', start);
            if (end == std::string::npos) end = table.size();
            if (LowerName(table.substr(start, end - start)) == key) number = REGISTERED_MESSAGE_FIRST + index;
            ++index;
            start = end + 1;
        }
        if (number == 0 && index < kAtomCount) {
            // A line left unfinished by a task that died while writing still takes its number.
            std::string line = (!table.empty() && table.back() != '\n') ? "\n" : "";
            line += text + "\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
                number = REGISTERED_MESSAGE_FIRST + index;
        }
    }
    ::close(fd);  // drops the lock
    if (number != 0) Known().emplace(key, number);
    return number;
}

}  // namespace
}  // namespace platform::detail

UINT RegisterWindowMessage(LPCSTR name) {
    return platform::detail::Register(name);
}

UINT RegisterClipboardFormat(LPCSTR name) {
    return platform::detail::Register(name);
}
