/*
 * Runs real waits of TBlockingCall on one end of a local socket pair and checks what ends them:
 * readiness, a cancel from inside the hook, or an idle limit. The fixture installs a hook that
 * counts its calls and can cancel at a chosen one; the two share plain globals, since a
 * BlockingHook takes no argument. A last test drives TIdleLimit alone, without a socket.
 */
#include "winsock/blocking_call.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using wsock::TBlockingCall;
using wsock::TIdleLimit;

int hookCalls = 0;
int cancelAtCall = 0;  // 0: never

int CountingHook() {
    ++hookCalls;
    if (cancelAtCall > 0 && hookCalls == cancelAtCall) TBlockingCall::Cancel();
    return 0;
}

// A connected pair of sockets, the test's end non-blocking; closed at the end.
class BlockingCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
        // The globals outlive a test, so each one starts from zero and with cancelling off.
        hookCalls = 0;
        cancelAtCall = 0;
        TBlockingCall::SetHook(&CountingHook);
    }
    void TearDown() override {
        TBlockingCall::ResetHook();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(BlockingCallTest, AWaitWithoutProgressEndsWhenTheLimitHasPassed) {
    const auto start = std::chrono::steady_clock::now();
    const TIdleLimit limit(150);
    TBlockingCall call(wsock::TCallKind::kReceive);
    EXPECT_EQ(call.Wait(fds_[0], wsock::bsd::Wait::Readable, &limit), -ETIMEDOUT);
    // Not before the limit, and the hook kept running meanwhile.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_GT(hookCalls, 1);
}

TEST_F(BlockingCallTest, ReadinessAndCancellationComeBeforeTheLimit) {
    {
        const TIdleLimit limit(60000);
        ASSERT_EQ(::write(fds_[1], "x", 1), 1);
        TBlockingCall call(wsock::TCallKind::kReceive);
        EXPECT_EQ(call.Wait(fds_[0], wsock::bsd::Wait::Readable, &limit), 1);
    }
    // Takes the byte out again; left unread, it would make the waits below return 1 instead of
    // reaching the cancel.
    char c;
    ASSERT_EQ(::read(fds_[0], &c, 1), 1);
    // A cancel ends a limited wait as it ends an unlimited one; a limit of 0 never passes.
    for (long long ms : {0LL, 60000LL}) {
        hookCalls = 0;
        // The wait checks for a cancel right after the hook returns, so a cancel in call 3 leaves
        // the count at exactly 3.
        cancelAtCall = 3;
        const TIdleLimit limit(ms);
        TBlockingCall call(wsock::TCallKind::kReceive);
        EXPECT_EQ(call.Wait(fds_[0], wsock::bsd::Wait::Readable, &limit), 0) << ms;
        EXPECT_EQ(hookCalls, 3);
    }
}

TEST(IdleLimit, ProgressStartsThePeriodAgain) {
    TIdleLimit limit(100);
    EXPECT_EQ(limit.StepMs(20), 20);
    while (!limit.Passed()) {
    }
    EXPECT_EQ(limit.StepMs(20), 0);
    limit.Progress();
    EXPECT_FALSE(limit.Passed());
    EXPECT_GT(limit.StepMs(20), 0);

    const TIdleLimit none(0);
    EXPECT_FALSE(none.Passed());
    EXPECT_EQ(none.StepMs(20), 20);
    // The constructor raises a negative limit to 0.
    const TIdleLimit negative(-5);  // taken as no limit
    EXPECT_FALSE(negative.Passed());
}

}  // namespace
