#include "platform/paced_spin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using platform::TLookResult;
using Clock = std::chrono::steady_clock;

constexpr platform::TSpinWindow kWindow{std::chrono::microseconds(50), std::chrono::microseconds(200)};

// What one spin's looks see (the last one again and again), and what the spin must leave behind.
struct TSpinCase {
    const char* name;
    std::vector<TLookResult> looks;
    TLookResult result;
    bool learnsTime;
    int refusedAfter;  // spins the pace sits out afterwards
};

const TSpinCase kSpinCases[] = {
    {"AnswerAtTheFirstLook", {TLookResult::kAnswer}, TLookResult::kAnswer, true, 0},
    // Task input while a socket is awaited: the waiter sees to it at once; it says nothing of the socket.
    {"SomethingElse", {TLookResult::kOther}, TLookResult::kOther, false, 0},
    {"NothingWithinTheWindow", {TLookResult::kNothing}, TLookResult::kNothing, false, 2},
};

class PacedSpinTest : public ::testing::TestWithParam<TSpinCase> {};

TEST_P(PacedSpinTest, EndsLearnsAndBacksOffAsItsLooksSaw) {
    const TSpinCase& c = GetParam();
    platform::TAnswerPace learnt;
    std::size_t calls = 0;
    const TLookResult got =
        platform::PacedSpin(learnt, Clock::now() - std::chrono::microseconds(10), kWindow, [&] {
            const TLookResult seen = c.looks[std::min(calls, c.looks.size() - 1)];
            ++calls;
            return seen;
        });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(learnt.answerTime.count() > 0, c.learnsTime) << learnt.answerTime.count() << " ns";
    if (c.result != TLookResult::kNothing) {
        EXPECT_EQ(calls, 1u);
    }
    int refused = 0;
    while (!learnt.pace.Admit()) ++refused;
    EXPECT_EQ(refused, c.refusedAfter);
}

INSTANTIATE_TEST_SUITE_P(Looks, PacedSpinTest, ::testing::ValuesIn(kSpinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pace that sits a wait out does not look at all.
TEST(PacedSpin, ASpinThePaceSitsOutDoesNotLook) {
    platform::TAnswerPace learnt;
    learnt.pace.Missed();
    int calls = 0;
    EXPECT_EQ(platform::PacedSpin(learnt, Clock::now(), kWindow,
                                  [&] {
                                      ++calls;
                                      return TLookResult::kAnswer;
                                  }),
              TLookResult::kNothing);
    EXPECT_EQ(calls, 0);
}

}  // namespace
