// Header syntax: mail address lists and dates, following the shapes of RFC 822 loosely.
//
// ParseAddressList reduces an address text (a recipient command's argument, an address setting) to
// bare addresses in two stages: TokenizeAddress splits the text into tokens (whitespace between the
// characters of a word is dropped; quoted strings and comments are read raw; an angle address is
// read up to its ">" without whitespace), and ExtractAddresses joins them into addresses, dropping
// quoted strings, comments and display names. A text that ends inside a quoted string, comment or
// angle address ends its token there and keeps it, so "<a@b" gives the address a@b.
//
// ParseDate turns a Date field's value into a time value: an unsigned 32-bit count of seconds since
// 1 January 1901 00:00:00 UT, built from the date and clock time as local time of this machine, then
// moved by the zone's offset (seconds east of UT). 0 means no time: an empty text after a day name or
// after trimming, an invalid calendar date, a day or year that is not a 16-bit decimal number, or a
// date that (moved by its zone) lies outside the range a time value holds, before 1901 or after
// LastTimeValue in 2037; a two-digit year is 19xx, so the year 00 is 1900 and has no time value
// either. Such a date never wraps around into another one. An empty text gives the current time.
//
// Nothing here pumps messages, logs or throws (memory exhaustion aside).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using TTimeValue = std::uint32_t;

// Seconds from 1 January 1901 00:00:00 UT to 1 January 1970 00:00:00 UT.
constexpr std::int64_t TimeValueEpochOffset = 2177452800;
// The last second a time value holds: 6 February 2037 06:28:15 UT.
constexpr TTimeValue LastTimeValue = 0xFFFFFFFF;

// At most this many addresses are placed in a list (the count is a 16-bit word); more are ignored.
constexpr std::size_t MaxAddresses = 0xFFFF;

std::vector<std::string> TokenizeAddress(const std::string& text);
// Appends the addresses of tokens to list; the number of strings in the list.
std::uint16_t ExtractAddresses(const std::vector<std::string>& tokens, std::vector<std::string>& list);
// Clears list and fills it with the addresses in text; their number.
std::uint16_t ParseAddressList(const std::string& text, std::vector<std::string>& list);

TTimeValue ParseDate(const std::string& text);

// The current time as a time value; 0 once the clock has passed LastTimeValue.
TTimeValue CurrentTimeValue();
// A local date and clock time as a time value (fields out of range carry over, as the local-time
// rules of the machine do); 0 when the machine cannot represent it or it lies outside the range of a
// time value.
TTimeValue LocalTimeValue(int year, int month, int day, int hour, int minute, int second);
