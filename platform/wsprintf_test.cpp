/*
 * Checks wsprintf through its public call: a table of formats with their expected texts, then the
 * output limit and null arguments. The formatted text is compared in the first test, while the
 * second relies mostly on the returned count, which leaves out the terminating zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win16.h"

namespace {

TEST(WsprintfTest, FormatsTheConversionsTheSystemUses) {
    char out[1100];
    struct Case {
        std::string got;
        const char* want;
    };
    // Returns a copy because all cases write to the same buffer before the loop compares any of
    // them.
    auto f = [&](auto... args) {
        wsprintf(out, args...);
        return std::string(out);
    };
    const Case cases[] = {
        {f("%s%05d.%s", "D:\\DL\\rep", 42, "txt"), "D:\\DL\\rep00042.txt"},
        {f("%s%05d.%s", "TMP", 15999, "DAT"), "TMP15999.DAT"},
        {f("Accepting on Host %s, Port %d ...", "127.0.0.1", 25), "Accepting on Host 127.0.0.1, Port 25 ..."},
        {f("Mess %d (%ld Bytes)", 3, 123456L), "Mess 3 (123456 Bytes)"},
        {f("=%02X=%02X", 10u, 255u), "=0A=FF"},
        {f("(%d)", -3), "(-3)"},
        {f("%05d", -42), "-0042"},
        {f("%i|%u", 7, 4000000000u), "7|4000000000"},
        {f("%x %X %#x %08lx", 255u, 255u, 255u, 0xBEEFUL), "ff FF 0xff 0000beef"},
        {f("%ld %lu", -5L, 70000UL), "-5 70000"},
        {f("[%-4s][%4s][%.2s]", "ab", "ab", "abcdef"), "[ab  ][  ab][ab]"},
        {f("%c%c", 'O', 'k'), "Ok"},
        {f("100%% %q"), "100% %q"},
        {f("%s", static_cast<const char*>(nullptr)), "(null)"},
        {f("%.3d", 5), "005"},
        {f("end %"), "end %"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WsprintfTest, OutputStopsAt1024CharactersWithTheZero) {
    const std::string big(2000, 'x');
    char out[1100];
    EXPECT_EQ(wsprintf(out, "%s", big.c_str()), 1023);
    EXPECT_EQ(std::string(out).size(), 1023u);
    // A field width alone can reach the limit: 1499 blanks and one digit are cut to 1023
    // characters.
    EXPECT_EQ(wsprintf(out, "%1500d", 1), 1023);
    EXPECT_EQ(wsprintf(nullptr, "%d", 1), 0);
    EXPECT_EQ(wsprintf(out, nullptr), 0);
    // A null format still ends the buffer, clearing the text left by the earlier call.
    EXPECT_STREQ(out, "");
}

}  // namespace
