#include "ddelink/service_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/quit_signal.h"
#include "app/task_state.h"
#include "ddelink/client_link.h"

namespace {

int EndsRun = 0;
void CountEnd() {
    ++EndsRun;
}

// The platform settles on the folder of its window registry at its first use, so the folder must
// outlive every test of the program.
class RuntimeFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/smtprv-service-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        path_ = pattern;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(path_); }

  private:
    std::string path_;
};

::testing::Environment* const kRuntimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

TEST(EndService, RunsTheInstalledEndEachTimeAndNothingWithoutOne) {
    SetServiceEnd(nullptr);
    EndsRun = 0;
    EndService();
    EXPECT_EQ(EndsRun, 0);
    SetServiceEnd(CountEnd);
    EndService();
    EndService();
    EXPECT_EQ(EndsRun, 2);
    SetServiceEnd(nullptr);
}

// The session ends a service through EndService alone: after StartDde that is the client link's end,
// which sets QuitRequested (the server is kept, so nothing is closed).
TEST(EndService, AfterStartDdeEndsTheClientLinksService) {
    const bool savedIgnore = IgnoreQuit;
    IgnoreQuit = true;
    QuitRequested = false;
    SetServiceEnd(nullptr);
    ASSERT_TRUE(StartDde(ServerDdeCallback, kServiceName, kSinkName, kTopicName));
    EndService();
    EXPECT_TRUE(QuitRequested);
    EndDde();
    QuitRequested = false;
    IgnoreQuit = savedIgnore;
}

}  // namespace
