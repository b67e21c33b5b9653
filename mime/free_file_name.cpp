// Free file names on the platform's OpenFile probes, with the counter of each stem remembered.
#include "mime/free_file_name.h"

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string_view>

#include "message/strip_spaces.h"
#include "platform/files.h"
#include "platform/win16.h"

namespace {

constexpr int CounterLimit = 16000;
constexpr std::size_t CounterDigits = 5;
// Stems remembered at most; past it the memory starts afresh (a sender of many names gets no more).
constexpr std::size_t MaxRememberedStems = 4096;

std::string StripTrailingSpaces(std::string text) {
    const std::size_t e = text.find_last_not_of(' ');
    text.erase(e == std::string::npos ? 0 : e + 1);
    return text;
}

// What a probe found at a candidate: free for a new file, taken by something that is there (a file,
// a FIFO, a link), unusable for a reason that may pass, or unusable because of the folder itself.
enum class TProbe { Usable, Taken, Unusable, FolderUnusable };

unsigned long g_createProbes = 0;

TProbe Probe(const std::string& path) {
    if (FileExists(path)) return TProbe::Taken;
    // Created exclusively: a dangling symbolic link at the path makes it unusable, instead of
    // creating a file wherever the link points.
    ++g_createProbes;
    if (!platform::OpenOutputFile(path, platform::OutputMode::Exclusive)) {
        // A failure with nothing at the path that lies in the folder: every other name there fails
        // the same way (the numbered names of a stem all have one length).
        const bool inFolder = platform::LastFileErrorInFolder();
        if (platform::PathTaken(path)) return TProbe::Taken;
        return inFolder ? TProbe::FolderUnusable : TProbe::Unusable;
    }
    OFSTRUCT of{};
    OpenFile(path.c_str(), &of, OF_DELETE);
    return TProbe::Usable;
}

// A stem is the directory with the base, and the extension: the fixed parts of the numbered names.
using TStem = std::pair<std::string, std::string>;

// For each stem, the counter below which every numbered name was found taken. A search starts
// there instead of at 0, so many attachments of one name cost a few probes each, not one more
// probe per earlier attachment; as long as no file goes away, it finds the name a search from 0
// would find.
std::map<TStem, int>& Remembered() {
    static std::map<TStem, int> stems;
    return stems;
}

std::string Candidate(const TStem& stem, int counter) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", counter);
    return stem.first + digits + "." + stem.second;
}

// Probes counters [from, to); the first usable one, or -1. firstOpen becomes the first counter that
// was not taken (usable or not), if none was seen before. folderUnusable is set when a candidate
// failed because of its folder: the search stops there, as no later candidate could be created.
int Search(const TStem& stem, int from, int to, int& firstOpen, bool& folderUnusable) {
    for (int counter = from; counter < to; ++counter) {
        const TProbe probe = Probe(Candidate(stem, counter));
        if (probe == TProbe::FolderUnusable) {
            folderUnusable = true;
            return -1;
        }
        if (probe != TProbe::Taken && firstOpen < 0) firstOpen = counter;
        if (probe == TProbe::Usable) return counter;
    }
    return -1;
}

void Remember(const TStem& stem, int counter) {
    std::map<TStem, int>& stems = Remembered();
    if (stems.size() >= MaxRememberedStems && stems.count(stem) == 0) stems.clear();
    stems[stem] = counter;
}

// The first free numbered name of the stem, or the empty string.
std::string FreeNumberedName(const TStem& stem) {
    auto it = Remembered().find(stem);
    const int start = it == Remembered().end() ? 0 : it->second;
    int firstOpen = -1;
    bool folderUnusable = false;
    int found = Search(stem, start, CounterLimit, firstOpen, folderUnusable);
    // Past the end: the names below the start may have been freed since.
    if (found < 0 && start > 0 && !folderUnusable) found = Search(stem, 0, start, firstOpen, folderUnusable);
    if (found < 0) return std::string();
    // The name found is remembered too: the caller may not create it after all.
    Remember(stem, firstOpen >= 0 && firstOpen < found ? firstOpen : found);
    return Candidate(stem, found);
}

}  // namespace

bool FileExists(const std::string& path) {
    OFSTRUCT of{};
    return OpenFile(path.c_str(), &of, OF_EXIST) != HFILE_ERROR;
}

bool FileUsable(const std::string& path, bool allowExisting) {
    const TProbe probe = Probe(path);
    if (probe != TProbe::Taken || !allowExisting || !FileExists(path)) return probe == TProbe::Usable;
    OFSTRUCT of{};
    const HFILE file = OpenFile(path.c_str(), &of, OF_WRITE);
    if (file == HFILE_ERROR) return false;
    _lclose(file);
    return true;
}

std::string FreeFileName(std::string name, std::string directory, std::string defaultExtension) {
    name = StripChar(name, ' ');
    directory = StripChar(directory, ' ');
    defaultExtension = StripChar(defaultExtension, ' ');
    if (!directory.empty() && directory.back() != '\\' && directory.back() != ':') directory += '\\';
    name = StripChar(StripChar(name, '\\'), '/');

    if (FileUsable(directory + name, false)) return directory + name;

    std::string base = name.substr(0, 3);
    const std::size_t baseDot = base.rfind('.');
    if (baseDot != std::string::npos) base.erase(baseDot);
    base = StripTrailingSpaces(std::move(base));
    if (base.empty()) base = "TMP";

    std::string extension = defaultExtension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        extension = StripTrailingSpaces(StripTrailingSpaces(name.substr(dot + 1)).substr(0, 3));

    return FreeNumberedName(TStem(directory + base, extension));
}

void FreeFileNameReleased(const std::string& path) {
    // A numbered name is the stem's directory and base, five digits, a full stop and the extension
    // (which holds no full stop).
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < CounterDigits) return;
    const std::string digits = path.substr(dot - CounterDigits, CounterDigits);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return;
    const TStem stem(path.substr(0, dot - CounterDigits), path.substr(dot + 1));
    auto it = Remembered().find(stem);
    const int counter = std::stoi(digits);
    if (it != Remembered().end() && counter < it->second) it->second = counter;
}

unsigned long FreeFileNameCreateProbes() {
    return g_createProbes;
}

void ForgetFreeFileNames() {
    Remembered().clear();
}
