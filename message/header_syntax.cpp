// Address lists and dates of header fields.
#include "message/header_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "message/mess_fields.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsSpecial(char c) {
    return std::string_view("@,;:\\.[]").find(c) != std::string_view::npos;
}

// ---- addresses ------------------------------------------------------------------------------------

// Reads the address text character by character; ordinary words skip whitespace.
class TAddressScanner {
  public:
    explicit TAddressScanner(const std::string& text) : Text(text) {}

    // The next character that is not whitespace, or -1 at the end.
    int NextNonBlank() {
        while (At < Text.size() && IsBlank(Text[At])) ++At;
        return At < Text.size() ? static_cast<unsigned char>(Text[At++]) : -1;
    }
    void PushBack() { --At; }

    // The token that starts with the character just taken (c), or "" at the end of the text.
    std::string NextToken() {
        std::string token;
        int c = NextNonBlank();
        while (c >= 0) {
            char ch = static_cast<char>(c);
            bool opens = IsSpecial(ch) || ch == '"' || ch == '(' || ch == '<';
            if (opens) {
                if (!token.empty()) {
                    PushBack();
                } else {
                    token = ch;
                    if (ch == '"') ReadQuoted(token);
                    if (ch == '(') ReadComment(token);
                    if (ch == '<') ReadAngle(token);
                }
                break;
            }
            token += ch;
            c = NextNonBlank();
        }
        return token;
    }

  private:
    // Raw up to and including the next double quote (a backslash escapes nothing).
    void ReadQuoted(std::string& token) {
        while (At < Text.size()) {
            char ch = Text[At++];
            token += ch;
            if (ch == '"') return;
        }
    }
    // Raw up to the matching ")", counting nested pairs.
    void ReadComment(std::string& token) {
        int depth = 1;
        while (At < Text.size()) {
            char ch = Text[At++];
            token += ch;
            if (ch == '(') ++depth;
            if (ch == ')' && --depth == 0) return;
        }
    }
    // Up to and including the next ">", whitespace left out, no nesting.
    void ReadAngle(std::string& token) {
        while (At < Text.size()) {
            char ch = Text[At++];
            if (IsBlank(ch)) continue;
            token += ch;
            if (ch == '>') return;
        }
    }

    const std::string& Text;
    std::size_t At = 0;
};

void AddAddress(std::vector<std::string>& list, std::string address) {
    if (list.size() < MaxAddresses) list.push_back(std::move(address));
}

// ---- dates ----------------------------------------------------------------------------------------

// Reads the fields of a date with whitespace skipping.
class TDateScanner {
  public:
    explicit TDateScanner(std::string_view text) : Text(text) {}

    // A signed 16-bit decimal number; false when there is none or it does not fit.
    bool Number16(int& value) {
        SkipBlanks();
        std::size_t i = At;
        bool negative = false;
        if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
        if (i >= Text.size() || !IsDigit(Text[i])) return false;
        long v = 0;
        while (i < Text.size() && IsDigit(Text[i])) {
            v = v * 10 + (Text[i++] - '0');
            if (v > 32768) return false;
        }
        if (negative) v = -v;
        if (v > 32767) return false;
        At = i;
        value = static_cast<int>(v);
        return true;
    }
    // The next whitespace-delimited word, or "" at the end.
    std::string_view Word() {
        SkipBlanks();
        std::size_t b = At;
        while (At < Text.size() && !IsBlank(Text[At])) ++At;
        return Text.substr(b, At - b);
    }

  private:
    void SkipBlanks() {
        while (At < Text.size() && IsBlank(Text[At])) ++At;
    }

    std::string_view Text;
    std::size_t At = 0;
};

// Leading blanks, an optional sign, the digits up to the first non-digit; 0 without digits. Values
// beyond the range of int stop growing.
int LenientNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (v < 100000000000LL) v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (v > 2147483647LL) v = 2147483647LL;
    return static_cast<int>(negative ? -v : v);
}

// The part of text at [pos, pos + 2) as a lenient number, when text holds at least minLength
// characters; else 0.
int FixedPart(std::string_view text, std::size_t pos, std::size_t minLength) {
    return text.size() >= minLength ? LenientNumber(text.substr(pos, 2)) : 0;
}

struct TZoneEntry {
    const char* Name;
    int Offset;  // seconds east of UT
};

// The named zones, matched against the first three characters of the zone in upper case. The
// offsets are those the client expects (PST counts seven hours, EST four).
constexpr TZoneEntry Zones[] = {
    {"PST", -25200}, {"PDT", -25200}, {"MST", -21600}, {"MDT", -21600}, {"CST", -18000}, {"CDT", -18000},
    {"EST", -14400}, {"EDT", -14400}, {"A", -3600},    {"M", -43200},   {"N", 3600},     {"Y", 43200},
};

int ZoneOffset(std::string_view zone) {
    if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
        int hh = zone.size() > 1 ? LenientNumber(zone.substr(1, 2)) : 0;
        int mm = zone.size() > 3 ? LenientNumber(zone.substr(3, 2)) : 0;
        int offset = hh * 3600 + mm * 60;
        return zone[0] == '-' ? -offset : offset;
    }
    std::string upper(zone.substr(0, 3));
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (const TZoneEntry& z : Zones) {
        if (upper == z.Name) return z.Offset;
    }
    return 0;  // GMT, UT, Z, the empty zone and every unknown one
}

constexpr const char* Months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};

int MonthNumber(std::string_view word) {
    std::string lower(word.substr(0, 3));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int m = 0; m < 12; ++m) {
        if (lower == Months[m]) return m + 1;
    }
    return 0;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidDate(int year, int month, int day) {
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    int length = Days[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day >= 1 && day <= length;
}

struct TClock {
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
};

TClock ParseClock(std::string_view word) {
    TClock t;
    if (word.find(':') == std::string_view::npos) {
        int n = LenientNumber(word);  // HHMM
        t.Hour = n / 100;
        t.Minute = n - 100 * t.Hour;
        return t;
    }
    t.Hour = FixedPart(word, 0, 2);
    t.Minute = FixedPart(word, 3, 5);
    t.Second = FixedPart(word, 6, 8);
    return t;
}

// Seconds since 1901 as a time value; 0 (no time) outside the range a time value holds, so a date
// before 1901 or after early 2037 never wraps into another one.
TTimeValue ToTimeValue(std::int64_t secondsSince1901) {
    if (secondsSince1901 < 0 || secondsSince1901 > static_cast<std::int64_t>(LastTimeValue)) return 0;
    return static_cast<TTimeValue>(secondsSince1901);
}

// Reads the machine's zone rules once, and again when TZ changes: mktime would look at
// /etc/localtime again on every call (a system call per message date), localtime_r keeps the rules
// tzset read.
void KeepZoneRules() {
    static bool read = false;
    static bool hadTz = false;
    static std::string lastTz;
    const char* tz = std::getenv("TZ");
    if (read && hadTz == (tz != nullptr) && (tz == nullptr || lastTz == tz)) return;
    read = true;
    hadTz = tz != nullptr;
    lastTz = tz != nullptr ? tz : "";
    tzset();
}

// The offset from universal time in force at t by the machine's rules; false when it cannot tell.
bool LocalOffsetAt(std::time_t t, long& offset) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    offset = local.tm_gmtoff;
    return true;
}

// Converts a local date and clock time by the machine's rules into seconds since 1901, which may lie
// outside the range of a time value; false when the machine cannot convert it. Fields out of their
// range carry over (25:00 is 1:00 of the next day). The offset in force at the clock time read as
// universal time gives a first guess; the offset at that guess is the one of the local time when the
// moment it gives has that offset too. Otherwise the time lies in a gap where the clocks were put
// forward, and the offset before the gap counts (so 2:30 in a gap of one hour reads as 3:30). A time that
// occurs twice (clocks put back) is taken where the first guess falls: at its second occurrence east of
// Greenwich, at its first west of it (mktime, too, picks one of them by its own guess).
bool ConvertLocal(int year, int month, int day, int hour, int minute, int second,
                  std::int64_t& secondsSince1901) {
    KeepZoneRules();
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_wday = -1;  // stays -1 when the conversion fails
    const std::time_t asUniversal = timegm(&tm);
    if (tm.tm_wday == -1) return false;
    long guess = 0;
    long offset = 0;
    long check = 0;
    if (!LocalOffsetAt(asUniversal, guess) || !LocalOffsetAt(asUniversal - guess, offset) ||
        !LocalOffsetAt(asUniversal - offset, check))
        return false;
    if (check != offset) offset = std::min(offset, check);  // a gap: the offset before it is the smaller
    secondsSince1901 = static_cast<std::int64_t>(asUniversal) - offset + TimeValueEpochOffset;
    return true;
}

}  // namespace

std::vector<std::string> TokenizeAddress(const std::string& text) {
    std::vector<std::string> tokens;
    TAddressScanner scanner(text);
    for (std::string token = scanner.NextToken(); !token.empty(); token = scanner.NextToken()) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::uint16_t ExtractAddresses(const std::vector<std::string>& tokens, std::vector<std::string>& list) {
    std::string accumulator;
    bool skipping = false;  // after an angle address, up to and including the next comma
    for (const std::string& token : tokens) {
        if (skipping) {
            skipping = token != ",";
            continue;
        }
        if (token[0] == '"' || token[0] == '(') continue;
        if (token == "," && !accumulator.empty()) {
            AddAddress(list, std::move(accumulator));
            accumulator.clear();
            continue;
        }
        if (token[0] == '<') {
            // The angle brackets go; an address cut off by the end of the text has no ">".
            std::size_t length = token.size() - 1;
            if (length > 0 && token.back() == '>') --length;
            AddAddress(list, token.substr(1, length));
            accumulator.clear();
            skipping = true;
            continue;
        }
        accumulator += token;
    }
    if (!accumulator.empty()) AddAddress(list, std::move(accumulator));
    return static_cast<std::uint16_t>(list.size() < MaxAddresses ? list.size() : MaxAddresses);
}

std::uint16_t ParseAddressList(const std::string& text, std::vector<std::string>& list) {
    list.clear();
    return ExtractAddresses(TokenizeAddress(text), list);
}

TTimeValue ParseDate(const std::string& text) {
    if (text.empty()) return CurrentTimeValue();
    std::string_view rest(text);
    if (IsLetter(rest[0])) {  // a day name, up to and including the first comma
        std::size_t comma = rest.find(',');
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::string trimmed = TrimFieldText(rest);
    if (trimmed.empty()) return 0;

    TDateScanner scanner(trimmed);
    int day = 0;
    int year = 0;
    if (!scanner.Number16(day)) return 0;
    int month = MonthNumber(scanner.Word());
    if (!scanner.Number16(year)) return 0;
    TClock clock = ParseClock(scanner.Word());
    int offset = ZoneOffset(scanner.Word());

    if (year >= 0 && year <= 99) year += 1900;
    if (!IsValidDate(year, month, day)) return 0;
    std::int64_t local = 0;
    if (!ConvertLocal(year, month, day, clock.Hour, clock.Minute, clock.Second, local)) return 0;
    // The zone moves the local value; a date it moves over either end of the range has no time.
    return ToTimeValue(local + offset);
}

TTimeValue CurrentTimeValue() {
    return ToTimeValue(static_cast<std::int64_t>(std::time(nullptr)) + TimeValueEpochOffset);
}

TTimeValue LocalTimeValue(int year, int month, int day, int hour, int minute, int second) {
    std::int64_t local = 0;
    return ConvertLocal(year, month, day, hour, minute, second, local) ? ToTimeValue(local) : 0;
}
