/*
 * Exercises the port map through its text setting: what counts as no mapping, lookups in both
 * directions, refused texts with the wording of their errors, and the limits on pairs and length.
 * Each test parses into a map of its own, so no environment variable is needed and the tests do
 * not depend on each other.
 */
#include "winsock/port_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PortMap, WithoutSettingNoPortMoves) {
    wsock::TPortMap map;
    std::string error;
    ASSERT_TRUE(map.Parse(nullptr, error));
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.ToSystem(25), 25);
    EXPECT_EQ(map.ToApplication(25), 25);
    ASSERT_TRUE(map.Parse("  ", error));
    EXPECT_TRUE(map.Empty());
}

TEST(PortMap, MapsBothWays) {
    wsock::TPortMap map;
    std::string error;
    ASSERT_TRUE(map.Parse("25=2525, 110 = 1110", error)) << error;
    EXPECT_EQ(map.ToSystem(25), 2525);
    EXPECT_EQ(map.ToSystem(110), 1110);
    EXPECT_EQ(map.ToSystem(26), 26);
    EXPECT_EQ(map.ToApplication(2525), 25);
    EXPECT_EQ(map.ToApplication(1110), 110);
    EXPECT_EQ(map.ToApplication(4000), 4000);
    // The blanks of the setting are not kept, since the text is rebuilt from the parsed numbers.
    EXPECT_EQ(map.Text(), "25=2525,110=1110");
}

TEST(PortMap, RefusesBadSettings) {
    // A semicolon does not separate pairs: "25=2525;110=1110" is one pair whose second port reads
    // "2525;110=1110" and is refused.
    const char* bad[] = {
        "25",  "25=",    "=2525",           "25=2525,",        "25=0",     "0=25", "25=65536",
        "x=1", "25=25x", "25=2525,25=2526", "25=2525,26=2525", "25==2525", "-1=5", "25=2525;110=1110",
    };
    for (const char* text : bad) {
        wsock::TPortMap map;
        std::string error;
        EXPECT_FALSE(map.Parse(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_NE(error.find("DORVANE_WINSOCK_PORTMAP"), std::string::npos) << error;
        // The good pair before a bad one must not stay in force, as in "25=2525,25=2526".
        EXPECT_TRUE(map.Empty()) << text;
    }
}

// The error names the pair to correct, and why.
TEST(PortMap, TheErrorNamesTheBadPair) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The last pair has 43 characters; the first 32 are quoted, "25=" and 29 digits, followed by
    // "...".
    const Case cases[] = {
        {"25=x", "bad pair '25=x' in DORVANE_WINSOCK_PORTMAP: not a pair of ports from=to (1..65535)"},
        {"110=1110, 25:2525", "bad pair '25:2525' in DORVANE_WINSOCK_PORTMAP: not a pair of ports from=to"},
        {"25=2525,", "bad pair '' in DORVANE_WINSOCK_PORTMAP: not a pair"},
        {"25=2525,25=2526", "bad pair '25=2526' in DORVANE_WINSOCK_PORTMAP: port 25 is mapped twice"},
        {"25=2525,26=2525", "bad pair '26=2525' in DORVANE_WINSOCK_PORTMAP: port 2525 is mapped twice"},
        {"25=1234567890123456789012345678901234567890",
         "bad pair '25=12345678901234567890123456789...' in DORVANE_WINSOCK_PORTMAP"},
    };
    for (const Case& c : cases) {
        wsock::TPortMap map;
        std::string error;
        EXPECT_FALSE(map.Parse(c.text, error)) << c.text;
        // rfind from position 0 can match only at the very start, so a case may give just the
        // beginning of the message.
        EXPECT_EQ(error.rfind(c.error, 0), 0u)
            << "got \"" << error << "\", want it to begin \"" << c.error << "\"";
    }
}

TEST(PortMap, BoundsTheSetting) {
    std::string many;
    // The pairs run from 1=10001 to 65=10065 with no port repeated, and the text stays under 1024
    // characters, so only the count can fail.
    for (int i = 1; i <= 65; ++i)
        many += (i > 1 ? "," : "") + std::to_string(i) + "=" + std::to_string(10000 + i);
    wsock::TPortMap map;
    std::string error;
    EXPECT_FALSE(map.Parse(many.c_str(), error));
    EXPECT_EQ(error, "bad pair '65=10065' in DORVANE_WINSOCK_PORTMAP: more than 64 pairs");
    // Blanks alone would mean no mapping, so this refusal shows that the length is checked first.
    const std::string longText(2000, ' ');
    EXPECT_FALSE(map.Parse(longText.c_str(), error));
}

}  // namespace
