#include "state/service_state.h"

#include <gtest/gtest.h>

#include <string>

#include "ddelink/client_link.h"
#include "platform/test_runtime_folder.h"
#include "state/quit_signal.h"
#include "state/task_state.h"

namespace {

int EndsRun = 0;
void CountEnd() {
    ++EndsRun;
}

// One private runtime folder for the whole test program.
::testing::Environment* const kRuntimeFolder = platform::testing::AddRuntimeFolder("smtprv-service-state");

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
