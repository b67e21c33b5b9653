// Unique names for new messages, and the folders of a Maildir.
#include "client/maildir_names.h"

#include <chrono>

#include "client/durable_files.h"
#include "platform/files.h"

namespace {

// Messages named so far by this process, in any Maildir.
unsigned long Counter = 0;

// A "/" in the host name would cut the file name into folders, and a ":" would look like the start
// of a Maildir flag suffix. For example, "a/b:1" becomes "a\057b\0721".
std::string SafeHostName() {
    std::string safe;
    for (char c : durable::HostName()) {
        if (c == '/')
            safe += "\\057";
        else if (c == ':')
            safe += "\\072";
        else
            safe += c;
    }
    return safe;
}

}  // namespace

std::string MaildirUniqueName() {
    static const std::string pid = std::to_string(durable::ProcessId());
    static const std::string host = SafeHostName();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    // Only the part past the whole second: 12.25 s gives 12 and 250000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    // The counter is raised before use, so the first name carries Q1, and two names made in the
    // same microsecond still differ.
    return std::to_string(seconds.count()) + ".M" + std::to_string(micros.count()) + "P" + pid + "Q" +
           std::to_string(++Counter) + "." + host;
}

std::string MaildirFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A path without a slash comes back whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MakeMaildirFolders(const std::string& dir, std::string& error) {
    // The parent comes first because the others lie in it; folders made before a failure stay.
    for (const std::string& folder : {dir, dir + "/tmp", dir + "/new", dir + "/cur"})
        if (!durable::MakePrivateFolder(folder)) {
            error = "cannot create " + folder + ": " + platform::LastFileErrorText();
            return false;
        }
    return true;
}
