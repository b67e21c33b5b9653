/*
 * Checks the parser of the idle time-out with tables of accepted and refused texts. Each case uses
 * a fresh object and looks at the result, the error text and the seconds left in force, so a
 * refusal that kept an old value or a success that left an old message would show.
 */
#include "winsock/idle_timeout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IdleTimeout, TakesWholeSecondsAndDefaultsToFiveMinutes) {
    struct Case {
        const char* text;
        int seconds;
    };
    const Case cases[] = {
        {nullptr, 300}, {"", 300}, {"  ", 300},      {"1", 1},
        {" 30 ", 30},   {"0", 0},  {"86400", 86400}, {"007", 7},
    };
    for (const Case& c : cases) {
        wsock::TIdleTimeout timeout;
        // Starts non-empty so that the check below proves that Parse clears it.
        std::string error = "not cleared";
        EXPECT_TRUE(timeout.Parse(c.text, error)) << (c.text ? c.text : "(null)") << ": " << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(timeout.Seconds(), c.seconds) << (c.text ? c.text : "(null)");
        EXPECT_EQ(timeout.Milliseconds(), c.seconds * 1000LL);
    }
}

TEST(IdleTimeout, RefusesWhatIsNotANumberOfSeconds) {
    const char* bad[] = {"x",   "-1",    "+5",      "1.5",  "5s",
                         "1 0", "86401", "9999999", "0x10", "99999999999999999999"};
    for (const char* text : bad) {
        wsock::TIdleTimeout timeout;
        std::string error;
        // Moves the object off the default first; otherwise the 300 expected below could simply be
        // the initial value.
        ASSERT_TRUE(timeout.Parse("7", error));
        EXPECT_FALSE(timeout.Parse(text, error)) << text;
        // rfind from position 0 can match only at the start, so 0 means that the message begins
        // with this text.
        EXPECT_EQ(error.rfind(std::string("bad value '") + text + "' in DORVANE_WINSOCK_IDLE_TIMEOUT: ", 0),
                  0u)
            << error;
        EXPECT_EQ(timeout.Seconds(), 300) << text;  // the default, not the earlier value
    }
    wsock::TIdleTimeout timeout;
    std::string error;
    const std::string longText(100, '9');
    EXPECT_FALSE(timeout.Parse(longText.c_str(), error));
    EXPECT_EQ(error.rfind("bad value '" + std::string(32, '9') + "...' in DORVANE_WINSOCK_IDLE_TIMEOUT", 0),
              0u)
        << error;
}

}  // namespace
