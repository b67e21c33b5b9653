// The Maildir of dvrecv: directories, unique names, and the tmp/ to new/ hand-over of one message.
#include "client/maildir.h"

#include <chrono>
#include <functional>

#include "platform/files.h"

namespace {

// Messages named so far by this process, in any Maildir.
unsigned long Counter = 0;

std::string SafeHostName() {
    std::string safe;
    for (char c : platform::HostName()) {
        if (c == '/')
            safe += "\\057";
        else if (c == ':')
            safe += "\\072";
        else
            safe += c;
    }
    return safe;
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TMaildir::TMaildir(std::string directory, bool sync) : Dir(std::move(directory)), Sync(sync) {}

bool TMaildir::Prepare(std::string& error) {
    for (const std::string& folder : {Dir, Dir + "/tmp", Dir + "/new", Dir + "/cur"})
        if (!platform::MakePrivateFolder(folder)) {
            error = "cannot create " + folder + ": " + platform::LastFileErrorText();
            return false;
        }
    return true;
}

std::string TMaildir::UniqueName() {
    static const std::string pid = std::to_string(platform::ProcessId());
    static const std::string host = SafeHostName();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    return std::to_string(seconds.count()) + ".M" + std::to_string(micros.count()) + "P" + pid + "Q" +
           std::to_string(++Counter) + "." + host;
}

// A folder found missing (or otherwise unusable) is prepared once more and the step tried again once,
// so the folders are not made or checked for every message.
bool TMaildir::Begin(platform::TDurableFile& message, std::string& error) {
    const std::string tmp = Dir + "/tmp/" + UniqueName();
    if (message.Create(tmp)) return true;
    bool created = false;
    if (!Retry([&] { return message.Create(tmp); }, created, error)) return false;
    if (created) return true;
    error = "cannot create " + tmp + ": " + platform::LastFileErrorText();
    return false;
}

// A step that failed on its folder is tried once more after the folders are prepared again; false
// (with Prepare's reason in error) when they cannot be.
bool TMaildir::Retry(const std::function<bool()>& step, bool& done, std::string& error) {
    done = false;
    if (!platform::LastFileErrorInFolder()) return true;
    if (!Prepare(error)) return false;
    done = step();
    return true;
}

bool TMaildir::Commit(platform::TDurableFile& message, std::string& file, std::string& error) {
    const std::string target = Dir + "/new/" + FileNameOf(message.Path());
    if (!message.Finish(Sync)) {
        error = "cannot write " + message.Path() + ": " + platform::LastFileErrorText();
        message.Discard();
        return false;
    }
    // A link never replaces a file that is already there.
    const auto link = [&] { return platform::LinkFile(message.Path(), target); };
    bool linked = link();
    if (!linked && !Retry(link, linked, error)) {
        message.Discard();
        return false;
    }
    if (!linked) {
        error = "cannot move the message into " + target + ": " + platform::LastFileErrorText();
        message.Discard();
        return false;
    }
    message.Discard();
    if (Sync && !platform::SyncFolder(Dir + "/new")) {
        error = "cannot sync " + Dir + "/new: " + platform::LastFileErrorText();
        platform::RemoveFileName(target);
        return false;
    }
    file = target;
    return true;
}

bool TMaildir::Deliver(const std::string& text, std::string& file, std::string& error) {
    platform::TDurableFile message;
    if (!Begin(message, error)) return false;
    message.Write(text.data(), text.size());
    return Commit(message, file, error);
}
