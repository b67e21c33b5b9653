// wsprintf and wvsprintf: %[-][#][0][width][.precision][l]{s c d i u x X} and %%. As on Windows the
// output stops at 1024 characters including the terminating zero, and an unknown conversion is copied
// as it stands. "l" takes a long argument and formats its 32-bit value.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/win16.h"

namespace {

// The limit counts the terminating zero, so at most 1023 characters of text come back.
constexpr std::size_t kMaxOutput = 1024;

// Holds what was parsed between the % and the conversion letter, starting afresh for each %. A
// precision of -1 means none was given, which differs from an explicit 0.
struct Conversion {
    bool left = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    bool isLong = false;
};

void Pad(std::string& out, std::size_t count, char c) {
    out.append(count, c);
}

// Places body (and its prefix, such as "-" or "0x") into the field width.
void Emit(std::string& out, const Conversion& conv, const std::string& prefix, const std::string& body,
          bool numeric) {
    const std::size_t length = prefix.size() + body.size();
    // The lengths are compared before subtracting because the unsigned difference would wrap for a
    // body wider than its field. For "%05d" with -42 the length is 3 and the fill 2.
    const std::size_t fill = conv.width > 0 && static_cast<std::size_t>(conv.width) > length
                                 ? static_cast<std::size_t>(conv.width) - length
                                 : 0;
    // Left alignment wins over the zero flag, so "%-05d" is filled with blanks on the right.
    if (conv.left) {
        out += prefix + body;
        Pad(out, fill, ' ');
    } else if (conv.zero && numeric) {
        // The sign or 0x goes before the zeros: -42 becomes "-0042", not "00-42".
        out += prefix;
        Pad(out, fill, '0');
        out += body;
    } else {
        Pad(out, fill, ' ');
        out += prefix + body;
    }
}

std::string Digits(std::uint32_t value, unsigned base, bool upper, int precision) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    // The body runs at least once, so a value of 0 still yields "0".
    do {
        text.insert(text.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    // An explicit precision of 0 prints the value 0 as no digits at all; the field width still
    // applies in Emit.
    if (precision == 0 && text == "0") text.clear();
    if (precision > 0 && text.size() < static_cast<std::size_t>(precision))
        text.insert(0, static_cast<std::size_t>(precision) - text.size(), '0');
    return text;
}

std::string Format(LPCSTR format, va_list args) {
    std::string out;
    // The size is checked only between steps, so one conversion may overshoot the limit; the cut
    // at the end removes the excess.
    for (const char* p = format; *p != '\0' && out.size() < kMaxOutput; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Keeps the position of the % so that an unknown or unfinished conversion can be copied
        // whole.
        const char* start = p++;
        Conversion conv;
        for (;; ++p) {
            if (*p == '-')
                conv.left = true;
            else if (*p == '#')
                conv.alternate = true;
            else if (*p == '0')
                conv.zero = true;
            else
                break;
        }
        // The cap keeps the multiplication from overflowing int, and 4096 already exceeds the
        // longest output.
        for (; *p >= '0' && *p <= '9'; ++p) conv.width = std::min(conv.width * 10 + (*p - '0'), 4096);
        if (*p == '.') {
            // A full stop without digits after it means precision 0, not "none given".
            conv.precision = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p)
                conv.precision = std::min(conv.precision * 10 + (*p - '0'), 4096);
        }
        if (*p == 'l' || *p == 'L') {
            conv.isLong = true;
            ++p;
        } else if (*p == 'h') {
            ++p;
        }
        switch (*p) {
            case '%':
                out += '%';
                break;
            case 'c':
                Emit(out, conv, "", std::string(1, static_cast<char>(va_arg(args, int))), false);
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                std::string text = s != nullptr ? s : "(null)";
                // The precision is a maximum here, and it cuts the "(null)" text as well.
                if (conv.precision >= 0 && text.size() > static_cast<std::size_t>(conv.precision))
                    text.resize(static_cast<std::size_t>(conv.precision));
                Emit(out, conv, "", text, false);
                break;
            }
            case 'd':
            case 'i': {
                // The argument must be fetched with the type the caller passed; only then is a
                // long narrowed to 32 bits.
                const std::int32_t value = conv.isLong ? static_cast<std::int32_t>(va_arg(args, long))
                                                       : static_cast<std::int32_t>(va_arg(args, int));
                // Negating as unsigned also handles the smallest value: -2147483648 gives
                // 2147483648 without signed overflow.
                const std::uint32_t magnitude =
                    value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
                // A precision switches off zero filling, so "%05.3d" with 5 gives two blanks and
                // "005".
                Emit(out, conv, value < 0 ? "-" : "", Digits(magnitude, 10, false, conv.precision),
                     conv.precision < 0);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const std::uint32_t value = conv.isLong
                                                ? static_cast<std::uint32_t>(va_arg(args, unsigned long))
                                                : static_cast<std::uint32_t>(va_arg(args, unsigned int));
                const bool hex = *p != 'u';
                // The prefix counts towards the width: "%#06x" with 255 gives "0x00ff". Zero gets
                // no prefix.
                const std::string prefix =
                    hex && conv.alternate && value != 0 ? (*p == 'X' ? "0X" : "0x") : "";
                Emit(out, conv, prefix, Digits(value, hex ? 16 : 10, *p == 'X', conv.precision),
                     conv.precision < 0);
                break;
            }
            case '\0':  // a lone % at the end
                out.append(start, p);
                // Steps back so that the loop's own increment lands on the terminating zero
                // instead of passing it.
                --p;
                break;
            default:  // not a conversion: copied as it stands
                out.append(start, p + 1);
                break;
        }
    }
    if (out.size() > kMaxOutput - 1) out.resize(kMaxOutput - 1);
    return out;
}

}  // namespace

int wvsprintf(LPSTR buffer, LPCSTR format, va_list args) {
    if (buffer == nullptr) return 0;
    if (format == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    const std::string text = Format(format, args);
    // Copies the terminating zero too, so the buffer needs room for up to 1024 bytes whatever the
    // format.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int wsprintf(LPSTR buffer, LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvsprintf(buffer, format, args);
    va_end(args);
    return n;
}
