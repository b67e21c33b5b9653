// Address lists and dates: tables of inputs and expected outputs. Dates are checked with the local
// time of the test set to UT, so that the expected values do not depend on the machine.
#include "message/header_syntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using TList = std::vector<std::string>;

struct TAddressCase {
    const char* text;
    TList addresses;
};

TEST(HeaderSyntaxTest, AddressLists) {
    const TAddressCase cases[] = {
        {"John Smith <jsmith@host.com>", {"jsmith@host.com"}},
        {"a@b.com, c@d.org", {"a@b.com", "c@d.org"}},
        {"\"John Smith\" a@b.com (the boss)", {"a@b.com"}},
        {"a @ b . com", {"a@b.com"}},
        {"a,,b", {"a", ",b"}},
        {"<a@b> more words here, c@d", {"a@b", "c@d"}},
        {"<a@b>, <c@d>", {"a@b", "c@d"}},
        {"John Smith", {"JohnSmith"}},
        {"< a @ b . c >", {"a@b.c"}},
        {"(nested (comment) still) a@b", {"a@b"}},
        {",", {","}},
        {"a,", {"a"}},
        {"x@y\t,\r\n z@w", {"x@y", "z@w"}},
        {"\"a\\\"b\" c@d", {"b"}},  // a backslash escapes nothing: the quote ends at the second "
        // A text that ends inside a token keeps what was read.
        {"<a@b.c", {"a@b.c"}},
        {"x@y, \"unterminated", {"x@y"}},
        {"x@y (unterminated", {"x@y"}},
        {"", {}},
        {"   \t ", {}},
        {"\"only quoted\" (and a comment)", {}},
    };
    for (const TAddressCase& c : cases) {
        TList list = {"stale"};
        std::uint16_t n = ParseAddressList(c.text, list);
        EXPECT_EQ(list, c.addresses) << "text: " << c.text;
        EXPECT_EQ(n, c.addresses.size()) << "text: " << c.text;
    }
}

TEST(HeaderSyntaxTest, Tokens) {
    struct TTokenCase {
        const char* text;
        TList tokens;
    };
    const TTokenCase cases[] = {
        {"John Smith <j @ h>", {"JohnSmith", "<j@h>"}},
        {"a.b@c;d:e[f]g\\h", {"a", ".", "b", "@", "c", ";", "d", ":", "e", "[", "f", "]", "g", "\\", "h"}},
        {"x\"q q\"(c (d))y", {"x", "\"q q\"", "(c (d))", "y"}},
        {"a>b)c", {"a>b)c"}},
    };
    for (const TTokenCase& c : cases) EXPECT_EQ(TokenizeAddress(c.text), c.tokens) << c.text;
}

TEST(HeaderSyntaxTest, AnAddressListHoldsAtMost65535Entries) {
    std::string text;
    for (int i = 0; i < 70000; ++i) text += "a,";
    TList list;
    EXPECT_EQ(ParseAddressList(text, list), 0xFFFF);
    EXPECT_EQ(list.size(), 0xFFFFu);
}

class ParseDateTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* tz = std::getenv("TZ");
        SavedTz = tz != nullptr ? tz : "";
        HadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    static void TearDownTestSuite() {
        if (HadTz) {
            setenv("TZ", SavedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static inline std::string SavedTz;
    static inline bool HadTz = false;
};

// Seconds since 1901 of a UT date and time (the test's local time is UT).
TTimeValue Ut(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // Days from 1 January 1970, by the proleptic Gregorian calendar.
    y -= mo <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097LL + doe - 719468;
    long long seconds = days * 86400 + h * 3600LL + mi * 60LL + s;
    return static_cast<TTimeValue>(seconds + TimeValueEpochOffset);
}

struct TDateCase {
    const char* text;
    TTimeValue value;
};

TEST_F(ParseDateTest, Dates) {
    const TTimeValue base = Ut(1996, 2, 12, 10, 30, 15);
    const TDateCase cases[] = {
        {"Mon, 12 Feb 1996 10:30:15 +0000", base},
        {"12 Feb 1996 10:30:15", base},
        {"Mon 12 Feb 1996 10:30:15", 0},  // a day name without its comma drops the whole text
        {"Mon, 12 Feb 96 10:30:15", base},
        {"  12   February  1996   10:30:15  GMT ", base},
        {"\t12 feb 1996 10:30:15\t", base},
        {"12 FEB 1996 1030", Ut(1996, 2, 12, 10, 30)},
        {"12 Feb 1996 10:30", Ut(1996, 2, 12, 10, 30)},
        {"12 Feb 1996 9:05:07", Ut(1996, 2, 12, 9, 5)},
        {"12 Feb 1996 9:05", Ut(1996, 2, 12, 9)},
        {"12 Feb 1996", Ut(1996, 2, 12)},
        {"12 Feb 1996 25:00", Ut(1996, 2, 13, 1)},  // no range check: the excess carries
        {"12 Feb 1996 0099", Ut(1996, 2, 12, 1, 39)},
        {"1 Jan 1901 00:00:01", 1},
        {"1 Jan 1901 00:00:00 -0100", 0},  // before 1901 in UT: no time, not a wrapped value
        {"30 apr 1996", Ut(1996, 4, 30)},
        {"31 apr 1996", 0},
        {"29 feb 2000", Ut(2000, 2, 29)},
        {"29 feb 1996", Ut(1996, 2, 29)},
        {"29 feb 1900", 0},
        {"29 feb 1997", 0},
        {"0 Jan 1996", 0},
        {"12 Foo 1996", 0},
        {"12 Ma 1996", 0},
        {"?? Feb 1996", 0},  // the day is not a number
        {"12 Feb abcd", 0},  // the year is not a number
        {"99999 Feb 1996", 0},
        {"Mon,", 0},
        {"Monday", 0},
        {" \t ", 0},
    };
    for (const TDateCase& c : cases) EXPECT_EQ(ParseDate(c.text), c.value) << "date: " << c.text;
}

TEST_F(ParseDateTest, Zones) {
    struct TZoneCase {
        const char* zone;
        int offset;
    };
    const TZoneCase cases[] = {
        {"+0530", 19800}, {"-0800", -28800}, {"+0000", 0},    {"+5", 18000},    {"-", 0},
        {"EST", -14400},  {"est", -14400},   {"EDT", -14400}, {"ESTX", -14400}, {"PST", -25200},
        {"PDT", -25200},  {"MST", -21600},   {"mdt", -21600}, {"CST", -18000},  {"CDT", -18000},
        {"A", -3600},     {"M", -43200},     {"N", 3600},     {"Y", 43200},     {"y", 43200},
        {"AB", 0},        {"GMT", 0},        {"UT", 0},       {"Z", 0},         {"XYZ", 0},
    };
    const TTimeValue base = Ut(1996, 2, 12, 10, 30, 15);
    for (const TZoneCase& c : cases) {
        std::string text = std::string("12 Feb 1996 10:30:15 ") + c.zone;
        EXPECT_EQ(ParseDate(text), base + static_cast<TTimeValue>(c.offset)) << "zone: " << c.zone;
    }
}

// The ends of the range a time value holds, 1 January 1901 00:00:00 UT (the value 0 itself) and
// LastTimeValue, reached by the date, by a carry of the clock or by the zone's offset; a date that
// falls outside either end has no time value instead of a wrapped one.
TEST_F(ParseDateTest, DatesOutsideTheRangeHaveNoTime) {
    ASSERT_EQ(Ut(2037, 2, 6, 6, 28, 15), LastTimeValue);
    const TDateCase cases[] = {
        {"1 Jan 1901 00:00:00", 0},
        {"31 Dec 1900 23:59:59", 0},
        {"1 Jan 1800", 0},
        {"1 Jan -5", 0},
        {"6 Feb 2037 06:28:14", LastTimeValue - 1},
        {"6 Feb 2037 06:28:15", LastTimeValue},
        {"6 Feb 2037 06:28:16", 0},
        {"7 Feb 2037", 0},
        {"1 Jan 2100", 0},
        {"1 Jan 32767 00:00:00", 0},
        {"5 Feb 2037 30:28:15", LastTimeValue},  // the clock carries into the last day
        {"6 Feb 2037 0629", 0},
        {"1 Jan 1996 2147483647", 0},  // an hour count that carries thousands of years on
        {"1 Jan 1996 -2147483647", 0},
        // The zone's offset moves the value over an end, or back inside.
        {"6 Feb 2037 05:28:15 +0100", LastTimeValue},
        {"6 Feb 2037 05:28:16 +0100", 0},
        {"6 Feb 2037 07:28:15 -0100", LastTimeValue},
        {"6 Feb 2037 06:28:15 Y", 0},
        {"1 Jan 1901 00:59:59 -0100", 0},
        {"1 Jan 1901 01:00:01 -0100", 1},
        {"1 Jan 1901 11:59:59 M", 0},
        {"31 Dec 1900 23:00:01 +0100", 1},
        // Two-digit years are 19xx: 00 is 1900, before the range; 01 is its first year.
        {"1 Jan 00", 0},
        {"31 Dec 00 23:59:59", 0},
        {"31 Dec 00 23:00:01 +0100", 1},
        {"1 Jan 01 00:00:01", 1},
        {"1 Jan 37", Ut(1937, 1, 1)},
        {"31 Dec 99 23:59:59", Ut(1999, 12, 31, 23, 59, 59)},
    };
    for (const TDateCase& c : cases) EXPECT_EQ(ParseDate(c.text), c.value) << "date: " << c.text;
}

// The range is one of UT: a local clock west of UT reaches 1901 five hours earlier.
TEST_F(ParseDateTest, TheRangeEndsAreInUniversalTime) {
    setenv("TZ", "EST5", 1);
    tzset();
    TTimeValue oneSecondInto1901 = ParseDate("31 Dec 1900 19:00:01");
    TTimeValue beforeTheRange = ParseDate("31 Dec 1900 18:59:59");
    TTimeValue lastSecond = ParseDate("6 Feb 2037 01:28:15");
    TTimeValue afterTheRange = ParseDate("6 Feb 2037 01:28:16");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(oneSecondInto1901, 1u);
    EXPECT_EQ(beforeTheRange, 0u);
    EXPECT_EQ(lastSecond, LastTimeValue);
    EXPECT_EQ(afterTheRange, 0u);
    EXPECT_EQ(LocalTimeValue(1900, 12, 31, 23, 59, 59), 0u);
    EXPECT_EQ(LocalTimeValue(2037, 2, 6, 6, 28, 15), LastTimeValue);
}

TEST_F(ParseDateTest, TheClockTimeIsTakenAsLocalTimeWithItsDaylightSaving) {
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    TTimeValue winter = ParseDate("15 Jan 1996 12:00:00");
    TTimeValue summer = ParseDate("15 Jul 1996 12:00:00");
    TTimeValue summerWithZone = ParseDate("15 Jul 1996 12:00:00 +0100");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(winter, Ut(1996, 1, 15, 17));
    EXPECT_EQ(summer, Ut(1996, 7, 15, 16));
    EXPECT_EQ(summerWithZone, summer + 3600);  // the zone's offset is added to the local value
}

TEST_F(ParseDateTest, AnEmptyTextIsTheCurrentTime) {
    TTimeValue before = CurrentTimeValue();
    TTimeValue parsed = ParseDate("");
    TTimeValue after = CurrentTimeValue();
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    EXPECT_EQ(Ut(1970, 1, 1), static_cast<TTimeValue>(TimeValueEpochOffset));
}

}  // namespace

// Local dates by zones with daylight saving, as mktime converts them, the zone read again when TZ
// changes; the gap of spring reads the clock time as that much later, the repeated hour of autumn
// is taken at its second occurrence east of Greenwich and at its first west of it.
TEST_F(ParseDateTest, LocalDatesFollowTheZoneAndItsChanges) {
    struct TLocalCase {
        const char* zone;
        int y, mo, d, h, mi;
        TTimeValue value;  // 0: as mktime gives it
    };
    const TLocalCase cases[] = {
        {"Europe/Berlin", 2024, 1, 15, 12, 0, 0},
        {"Europe/Berlin", 2024, 7, 15, 12, 0, 0},
        {"Europe/Berlin", 2024, 3, 31, 1, 59, 0},
        {"Europe/Berlin", 2024, 3, 31, 3, 0, 0},
        {"Europe/Berlin", 2024, 3, 31, 2, 30, Ut(2024, 3, 31, 1, 30)},
        {"Europe/Berlin", 2024, 10, 27, 0, 30, 0},
        {"Europe/Berlin", 2024, 10, 27, 2, 30, Ut(2024, 10, 27, 1, 30)},
        {"Europe/Berlin", 2024, 10, 27, 3, 30, 0},
        {"America/New_York", 2024, 3, 10, 1, 30, 0},
        {"America/New_York", 2024, 3, 10, 2, 30, Ut(2024, 3, 10, 7, 30)},
        {"America/New_York", 2024, 11, 3, 0, 30, 0},
        {"America/New_York", 2024, 11, 3, 1, 30, Ut(2024, 11, 3, 5, 30)},
        {"America/New_York", 2024, 12, 31, 23, 59, 0},
        {"UTC", 2024, 7, 15, 12, 0, Ut(2024, 7, 15, 12)},
    };
    for (const TLocalCase& c : cases) {
        const std::string file = std::string("/usr/share/zoneinfo/") + c.zone;
        if (access(file.c_str(), R_OK) != 0) continue;  // a machine without the zone database
        setenv("TZ", c.zone, 1);
        TTimeValue expected = c.value;
        if (expected == 0) {
            std::tm tm{};
            tm.tm_year = c.y - 1900;
            tm.tm_mon = c.mo - 1;
            tm.tm_mday = c.d;
            tm.tm_hour = c.h;
            tm.tm_min = c.mi;
            tm.tm_isdst = -1;
            expected = static_cast<TTimeValue>(std::mktime(&tm) + TimeValueEpochOffset);
        }
        EXPECT_EQ(LocalTimeValue(c.y, c.mo, c.d, c.h, c.mi, 0), expected)
            << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
    }
    setenv("TZ", "UTC", 1);
    tzset();
}
