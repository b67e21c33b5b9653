// For the platform's own tests: a fresh temporary directory, made the current directory for the
// test's lifetime and removed with its contents afterwards.
#pragma once

#include <stdlib.h>

#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <string>

namespace platform::testing {

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/platform-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        char cwd[4096];
        previous_ = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        if (::chdir(path_.c_str()) != 0) path_.clear();
    }
    ~TempDir() {
        if (::chdir(previous_.c_str()) != 0) {
        }
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

// Gives the process a private XDG_RUNTIME_DIR (once; removed at exit), so that window registrations
// and class ownership of parallel tests never meet.
inline void UsePrivateRuntimeDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/platform-runtime-XXXXXX";
        std::string path = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        static std::string removed;
        removed = path;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return path;
    }();
    (void)dir;
}

}  // namespace platform::testing
