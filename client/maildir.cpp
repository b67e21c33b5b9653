// The Maildir of dvrecv: directories, unique names, and the tmp/ to new/ hand-over of one message.
#include "client/maildir.h"

#include <chrono>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <system_error>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// Messages named so far by this process, in any Maildir.
unsigned long Counter = 0;

// The process id, as the kernel names this process.
std::string ProcessId() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self", ec);
    return ec ? std::string("0") : self.filename().string();
}

std::string HostName() {
    std::string host;
    std::unique_ptr<std::istream> in = platform::OpenInputFile("/proc/sys/kernel/hostname");
    if (in) std::getline(*in, host);
    if (host.empty()) host = "localhost";
    std::string safe;
    for (char c : host) {
        if (c == '/')
            safe += "\\057";
        else if (c == ':')
            safe += "\\072";
        else
            safe += c;
    }
    return safe;
}

bool MakeFolder(const fs::path& path, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (fs::create_directory(path, ec)) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
        return true;
    }
    // Made by somebody else meanwhile; a path that cannot even be looked at (a loop of links, a
    // name too long) is an error like any other, never an exception.
    std::error_code again;
    if (fs::is_directory(path, again)) return true;
    error = "cannot create " + path.string() + ": " + (ec ? ec.message() : std::string("not a directory"));
    return false;
}

}  // namespace

TMaildir::TMaildir(std::string directory) : Dir(std::move(directory)) {}

bool TMaildir::Prepare(std::string& error) {
    const fs::path dir(Dir);
    for (const fs::path& folder : {dir, dir / "tmp", dir / "new", dir / "cur"})
        if (!MakeFolder(folder, error)) return false;
    return true;
}

std::string TMaildir::UniqueName() {
    static const std::string pid = ProcessId();
    static const std::string host = HostName();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::to_string(seconds) + "." + pid + "_" + std::to_string(++Counter) + "." + host;
}

bool TMaildir::Deliver(const std::string& text, std::string& file, std::string& error) {
    if (!Prepare(error)) return false;
    const std::string name = UniqueName();
    const fs::path tmp = fs::path(Dir) / "tmp" / name;
    const fs::path target = fs::path(Dir) / "new" / name;
    std::unique_ptr<std::ostream> out =
        platform::OpenOutputFile(tmp.string(), platform::OutputMode::Exclusive);
    if (!out) {
        error = "cannot create " + tmp.string() + ": " + platform::LastFileErrorText();
        return false;
    }
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
    const bool written = static_cast<bool>(*out);
    out.reset();
    std::error_code ec;
    if (!written) {
        error = "cannot write " + tmp.string();
        fs::remove(tmp, ec);
        return false;
    }
    // A link never replaces a file that is already there.
    fs::create_hard_link(tmp, target, ec);
    if (ec) {
        error = "cannot move the message into " + target.string() + ": " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    fs::remove(tmp, ec);
    file = target.string();
    return true;
}
