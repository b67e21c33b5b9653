// libFuzzer target: ParseAddressList and ParseDate on arbitrary text, local time being UT.
//
// Addresses: the count is the list's size and at most MaxAddresses; every address is made of the
// text's own characters without whitespace (an empty one comes from "<>"), so the list never holds
// more characters than the text.
// Dates: a value other than 0 names a second from 1901 to early 2037, and that date written out again
// parses to the same value. From the input's first bytes the harness also writes a date of its own
// choosing (every year form, clock carries, zone offsets near both ends of the range) and computes its
// value with its own calendar: the parser must give exactly that value, or 0 where the date is invalid
// or outside the range, never a wrapped one.
// A failed check aborts, so libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "message/header_syntax.h"

namespace {

// Longer texts add nothing the parsers treat differently and only slow the run.
constexpr std::size_t kMaxText = 64 * 1024;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Check(bool ok) {
    if (!ok) std::abort();
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Days from 1 January 1970 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool IsValidDate(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A time value written out as a date in UT.
std::string DateText(TTimeValue value) {
    std::int64_t seconds = static_cast<std::int64_t>(value) - TimeValueEpochOffset;
    std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    std::int64_t rest = seconds - days * 86400;
    int y = 0, m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    Check(y >= 1901 && y <= 2037);
    char text[64];
    std::snprintf(text, sizeof text, "%d %s %d %02d:%02d:%02d", d, kMonths[m - 1], y,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

void CheckAddresses(const std::string& text) {
    std::vector<std::string> list = {"left over"};
    std::uint16_t count = ParseAddressList(text, list);
    Check(count == list.size() && list.size() <= MaxAddresses);
    std::size_t total = 0;
    for (const std::string& address : list) {
        for (char c : address) Check(!IsBlank(c));
        total += address.size();
    }
    Check(total <= text.size());
}

void CheckParsedDate(const std::string& text) {
    if (text.empty()) return;  // the current time
    TTimeValue value = ParseDate(text);
    if (value != 0) Check(ParseDate(DateText(value)) == value);
}

// A date from the first bytes: day, month, year (four digits near the ends of the range, two digits,
// any 16-bit number), a clock that may carry into the next day, and a zone.
void CheckBuiltDate(const std::uint8_t* b) {
    int day = b[0] % 33;
    int month = 1 + b[1] % 12;
    int year = 0;
    switch (b[2] % 4) {
        case 0:
            year = 1895 + b[3] % 12;
            break;
        case 1:
            year = 2030 + b[3] % 12;
            break;
        case 2:
            year = b[3] % 100;
            break;
        default:
            year = static_cast<std::int16_t>(b[3] | b[4] << 8);
            break;
    }
    int hour = b[5] % 32, minute = b[6] % 60, second = b[7] % 60;
    int zoneHours = b[9] % 24, zoneMinutes = b[9] & 0x80 ? 30 : 0;
    char sign = "\0+-"[b[8] % 3];

    char text[96];
    int n = std::snprintf(text, sizeof text, "%d %s %d %02d:%02d:%02d", day, kMonths[month - 1], year, hour,
                          minute, second);
    int offset = 0;
    if (sign != '\0') {
        std::snprintf(text + n, sizeof text - n, " %c%02d%02d", sign, zoneHours, zoneMinutes);
        offset = (sign == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
    }

    int fullYear = year >= 0 && year <= 99 ? year + 1900 : year;
    TTimeValue expected = 0;
    if (IsValidDate(fullYear, month, day)) {
        std::int64_t seconds = DaysFromCivil(fullYear, month, day) * 86400 + hour * 3600 + minute * 60 +
                               second + TimeValueEpochOffset + offset;
        if (seconds >= 0 && seconds <= static_cast<std::int64_t>(LastTimeValue))
            expected = static_cast<TTimeValue>(seconds);
    }
    if (ParseDate(text) != expected) {
        std::fprintf(stderr, "date \"%s\": %u, expected %u\n", text, ParseDate(text), expected);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxText) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    CheckAddresses(text);
    CheckParsedDate(text);
    if (size >= 10) CheckBuiltDate(data);
    return 0;
}
