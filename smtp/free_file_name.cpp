// Free file names on the platform's OpenFile probes.
#include "smtp/free_file_name.h"

#include <cstdio>
#include <memory>
#include <ostream>
#include <string_view>

#include "platform/files.h"
#include "platform/win16.h"

namespace {

constexpr int CounterLimit = 16000;

// Removes c from both ends only; text made up wholly of c, or empty, gives an empty string.
std::string Strip(std::string_view text, char c) {
    const std::size_t b = text.find_first_not_of(c);
    if (b == std::string_view::npos) return std::string();
    const std::size_t e = text.find_last_not_of(c);
    return std::string(text.substr(b, e - b + 1));
}

std::string StripTrailingSpaces(std::string text) {
    const std::size_t e = text.find_last_not_of(' ');
    // When no character but spaces is found, erasing from 0 empties the text.
    text.erase(e == std::string::npos ? 0 : e + 1);
    return text;
}

}  // namespace

bool FileExists(const std::string& path) {
    OFSTRUCT of{};
    return OpenFile(path.c_str(), &of, OF_EXIST) != HFILE_ERROR;
}

bool FileUsable(const std::string& path, bool allowExisting) {
    OFSTRUCT of{};
    if (!FileExists(path)) {
        // Created exclusively: a dangling symbolic link at the path makes it unusable, instead of
        // creating a file wherever the link points.
        if (!platform::OpenOutputFile(path, platform::OutputMode::Exclusive)) return false;
        // The probe file is deleted again, so a true result reserves nothing: the caller still has
        // to create the file.
        OpenFile(path.c_str(), &of, OF_DELETE);
        return true;
    }
    if (!allowExisting) return false;
    // Opening with OF_WRITE tests write access without truncating what the file holds.
    const HFILE file = OpenFile(path.c_str(), &of, OF_WRITE);
    if (file == HFILE_ERROR) return false;
    _lclose(file);
    return true;
}

std::string FreeFileName(std::string name, std::string directory, std::string defaultExtension) {
    name = Strip(name, ' ');
    directory = Strip(directory, ' ');
    defaultExtension = Strip(defaultExtension, ' ');
    // An empty directory stays empty, and "C:" gets no backslash, which would turn it into the
    // root of the drive.
    if (!directory.empty() && directory.back() != '\\' && directory.back() != ':') directory += '\\';
    name = Strip(Strip(name, '\\'), '/');

    if (FileUsable(directory + name, false)) return directory + name;

    // At most three characters plus the five digits keep the base within eight: "report.html"
    // gives "rep", "a.txt" gives "a.t" and then "a".
    std::string base = name.substr(0, 3);
    const std::size_t baseDot = base.rfind('.');
    if (baseDot != std::string::npos) base.erase(baseDot);
    base = StripTrailingSpaces(std::move(base));
    if (base.empty()) base = "TMP";
    base = directory + base;

    std::string extension = defaultExtension;
    const std::size_t dot = name.rfind('.');
    // The text after the last dot replaces the default even when empty; "html" becomes "htm", and
    // "ab cd" is cut to "ab " and then "ab".
    if (dot != std::string::npos)
        extension = StripTrailingSpaces(StripTrailingSpaces(name.substr(dot + 1)).substr(0, 3));

    // With "report.html" taken, the tries are rep00000.htm, rep00001.htm and so on up to
    // rep15999.htm.
    for (int counter = 0; counter < CounterLimit; ++counter) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05d", counter);
        std::string candidate = base + digits + "." + extension;
        if (FileUsable(candidate, false)) return candidate;
    }
    // An empty result means that no candidate was usable.
    return std::string();
}
