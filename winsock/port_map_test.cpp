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
    EXPECT_EQ(map.Text(), "25=2525,110=1110");
}

TEST(PortMap, RefusesBadSettings) {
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
        EXPECT_TRUE(map.Empty()) << text;
    }
}

TEST(PortMap, BoundsTheSetting) {
    std::string many;
    for (int i = 1; i <= 65; ++i)
        many += (i > 1 ? "," : "") + std::to_string(i) + "=" + std::to_string(10000 + i);
    wsock::TPortMap map;
    std::string error;
    EXPECT_FALSE(map.Parse(many.c_str(), error));
    const std::string longText(2000, ' ');
    EXPECT_FALSE(map.Parse(longText.c_str(), error));
}

}  // namespace
