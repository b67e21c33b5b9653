/*
 * Checks that EndService does nothing without a routine and runs an installed one once per call.
 */
#include "state/service_state.h"

#include <gtest/gtest.h>

namespace {

int EndsRun = 0;
void CountEnd() {
    ++EndsRun;
}

TEST(EndService, RunsTheInstalledEndEachTimeAndNothingWithoutOne) {
    SetServiceEnd(nullptr);
    EndsRun = 0;
    EndService();
    EXPECT_EQ(EndsRun, 0);
    SetServiceEnd(CountEnd);
    EndService();
    EndService();
    EXPECT_EQ(EndsRun, 2);
    // The pointer outlives the test, so it is reset.
    SetServiceEnd(nullptr);
}

}  // namespace
