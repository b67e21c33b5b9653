#include "dde/log_dde.h"

#include "platform/files.h"
#include "platform/win16.h"

namespace {

constexpr int kModulePathMax = 512;

std::string RunningModulePath() {
    char path[kModulePathMax + 1] = {};
    int length = GetModuleFileName(0, path, kModulePathMax);
    if (length <= 0) return std::string();
    if (length > kModulePathMax) length = kModulePathMax;
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

TLogDDE DdeLog;

std::string DdeLogFileName(const std::string& modulePath) {
    if (modulePath.size() > 3) return modulePath.substr(0, modulePath.size() - 4) + ".dde";
    return "dde.dde";
}

TLogDDE::TLogDDE() = default;

TLogDDE::TLogDDE(const std::string& modulePath) {
    Open(modulePath);
}

TLogDDE::~TLogDDE() {
    close();
}

void TLogDDE::Open() {
    if (!is_open()) Open(RunningModulePath());
}

void TLogDDE::Open(const std::string& modulePath) {
    fileName_ = DdeLogFileName(modulePath);
    std::string path;
    if (platform::DosToPosixPath(fileName_, path))
        open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    else
        setstate(std::ios::failbit);
    if (fail()) MessageBox(0, "Error opening dde logfile", fileName_.c_str(), MB_TASKMODAL | MB_OK);
    *this << "Version 1.0"
          << "\r\n";
}
