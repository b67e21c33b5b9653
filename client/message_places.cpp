// Finding a stored message in new/ or, with flags, in cur/.
#include "client/message_places.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

// Looks a message up by lstat in new/ first and then by binary search in a sorted listing of cur/,
// which each object reads once and does not refresh, so a message moved there later is not found
// through the same object.
bool PlainMessageName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

TMessagePlaces::TMessagePlaces(std::string maildir) : dir_(std::move(maildir)) {}

std::string TMessagePlaces::Find(const std::string& name) {
    const std::string fresh = InNew(name);
    if (fresh.empty()) return fresh;
    struct stat st;
    // lstat does not follow a symbolic link, so a link counts as present even when its target is
    // missing.
    if (::lstat(fresh.c_str(), &st) == 0) return fresh;
    return FlaggedInCur(name);
}

std::string TMessagePlaces::InNew(const std::string& name) const {
    return PlainMessageName(name) ? dir_ + "/new/" + name : std::string();
}

std::string TMessagePlaces::FlaggedInCur(const std::string& name) {
    if (!PlainMessageName(name)) return std::string();
    if (!scanned_) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir_ + "/cur", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::string entry = it->path().filename().string();
            if (entry.find(':') != std::string::npos) flagged_.push_back(std::move(entry));
        }
        std::sort(flagged_.begin(), flagged_.end());
        scanned_ = true;
    }
    const std::string prefix = name + ":";
    // Names that begin with the prefix sort together from this position, so checking one entry is
    // enough: "17.a:" finds "17.a:2,S" but not "17.ab:2,S".
    const auto at = std::lower_bound(flagged_.begin(), flagged_.end(), prefix);
    if (at == flagged_.end() || at->compare(0, prefix.size(), prefix) != 0) return std::string();
    inCur_ = true;
    return dir_ + "/cur/" + *at;
}
