// For the tests of the DDE management library: a private rendezvous (a fresh XDG_RUNTIME_DIR for
// the test's lifetime), a recorder of callback transactions for up to three instances of one task,
// and a pump that retrieves messages until a condition holds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/task_sources.h"

namespace ddeml::testing {

class PrivateRuntimeDir {
  public:
    PrivateRuntimeDir() {
        char pattern[] = "/tmp/ddeml-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
        const char* previous = ::getenv("XDG_RUNTIME_DIR");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~PrivateRuntimeDir() {
        if (hadPrevious_)
            ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string Rendezvous() const { return path_ + "/dorvane-dde"; }

  private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// One callback transaction as a test sees it: the names and data as text.
struct Seen {
    UINT type = 0;
    UINT format = 0;
    HCONV conv = 0;
    std::string hsz1;
    std::string hsz2;
    HSZ rawHsz1 = 0;
    HSZ rawHsz2 = 0;
    bool hasData = false;
    std::string data;
    DWORD data1 = 0;
    DWORD data2 = 0;
};

// The instance of a side and what its callback saw; reply decides the callback's result.
struct Side {
    DWORD instance = 0;
    std::vector<Seen> seen;
    std::function<HDDEDATA(const Seen&)> reply;

    int Count(UINT type) const {
        int n = 0;
        for (const Seen& s : seen) n += s.type == type ? 1 : 0;
        return n;
    }
    const Seen* Last(UINT type) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->type == type) return &*it;
        return nullptr;
    }
};

inline std::string HszText(DWORD instance, HSZ hsz) {
    if (hsz == 0) return "";
    char buffer[300];
    const DWORD n = DdeQueryString(instance, hsz, buffer, sizeof buffer, CP_WINANSI);
    return std::string(buffer, n);
}

inline std::string DataText(HDDEDATA data) {
    const DWORD size = DdeGetData(data, nullptr, 0, 0);
    std::string text(size, '\0');
    if (size > 0) DdeGetData(data, text.data(), size, 0);
    return text;
}

inline HDDEDATA Record(Side& side, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                       DWORD data1, DWORD data2) {
    Seen s;
    s.type = type;
    s.format = format;
    s.conv = conv;
    s.rawHsz1 = hsz1;
    s.rawHsz2 = hsz2;
    s.hsz1 = HszText(side.instance, hsz1);
    s.hsz2 = HszText(side.instance, hsz2);
    s.hasData = data != 0 && data != 1;
    if (s.hasData) s.data = DataText(data);
    s.data1 = data1;
    s.data2 = data2;
    side.seen.push_back(s);
    return side.reply ? side.reply(s) : 0;  // a copy: nested callbacks grow the list
}

// Retrieves and dispatches messages until done() or the time-out; true when done() became true.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
        if (!done()) platform::ServiceTaskSources(20);
    }
    return true;
}

}  // namespace ddeml::testing
