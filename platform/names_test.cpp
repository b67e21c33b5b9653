#include "platform/names.h"

#include <gtest/gtest.h>

namespace {

// Only A-Z fold; bytes above 127 (Latin-1 letters included) and punctuation equal only themselves.
TEST(Names, SameNameFoldsAsciiLettersOnly) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Dorvane_RecvSink", "dorvane_recvsink", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"a_b", "a-b", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC4", "\xE4", false},  // Latin-1 capital and small A with diaeresis
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::SameName(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(platform::LowerName(c.a) == platform::LowerName(c.b), c.same) << c.a << " / " << c.b;
    }
    EXPECT_EQ(platform::LowerName("WmDorvane\xC4Z"), "wmdorvane\xC4z");
}

}  // namespace
