// Feeds arbitrary lines to the Base64 and quoted-printable decoders, each into an output area of
// exactly the size its contract names (so the address sanitizer sees any write past it), checks that
// the stream forms agree with the area forms, and that encoding the input and decoding the encoded
// lines gives the input back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/quoted_printable.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void DecodeBase64Line(std::string_view line) {
    for (bool dropCR : {false, true}) {
        std::vector<unsigned char> area(std::max<std::size_t>(1, line.size() / 4 * 3));
        const std::size_t n = DecodeBase64(line, area.data(), dropCR);
        Check(n <= line.size() / 4 * 3);
        std::ostringstream out;
        Check(DecodeBase64To(out, line, dropCR) == n);
        Check(out.str() == std::string(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n)));
    }
}

void DecodeQPLine(std::string_view line) {
    std::vector<unsigned char> area(line.size() + 2);
    const std::size_t n = DecodeQP(line, area.data());
    Check(n <= line.size() + 1);
    Check(area[n] == 0);
    std::ostringstream out;
    Check(DecodeQPTo(out, line) == n);
    Check(out.str() == std::string(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n)));
    QPHexValue(line);
}

void RoundTrips(std::string_view bytes) {
    std::string decoded;
    for (std::size_t i = 0; i < bytes.size(); i += BASE64_LINE_BYTES) {
        const std::size_t count = std::min(BASE64_LINE_BYTES, bytes.size() - i);
        const std::string line = EncodeBase64(bytes.data() + i, static_cast<std::ptrdiff_t>(count));
        Check(line.size() <= BASE64_LINE_CHARS);
        std::vector<unsigned char> area(line.size() / 4 * 3 + 1);
        decoded.append(reinterpret_cast<const char*>(area.data()), DecodeBase64(line, area.data(), false));
    }
    Check(decoded == bytes);

    const std::string text = EncodeQP(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
    decoded.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        Check(line.size() <= 76);
        std::vector<unsigned char> area(line.size() + 2);
        decoded.append(reinterpret_cast<const char*>(area.data()), DecodeQP(line, area.data()));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    Check(decoded == std::string(bytes) + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The input is taken as one line for each decoder, and as the bytes of a round trip.
    DecodeBase64Line(input);
    DecodeQPLine(input);
    RoundTrips(input);
    return 0;
}
