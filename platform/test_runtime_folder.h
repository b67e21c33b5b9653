// For test programs that make windows or DDE conversations: one private runtime folder
// (XDG_RUNTIME_DIR) for the whole program, removed at its end. The platform settles on the folder of
// its window registry at its first use, so the folder must outlive every test of the program.
// Register it once per program:
//   ::testing::Environment* const kRuntimeFolder = platform::testing::AddRuntimeFolder("name");
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::testing {

class RuntimeFolder : public ::testing::Environment {
  public:
    explicit RuntimeFolder(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(path_); }

  private:
    std::string prefix_;
    std::string path_;
};

inline ::testing::Environment* AddRuntimeFolder(const std::string& prefix) {
    return ::testing::AddGlobalTestEnvironment(new RuntimeFolder(prefix));
}

}  // namespace platform::testing
