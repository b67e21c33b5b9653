// MessageBox: no one is there to click, so the box is its caption and text on standard error, and it
// is answered with IDOK at once.
#include <cstdio>
#include <string>

#include "platform/win16.h"

int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
    // A null caption is "Error", as on Windows.
    const std::string title = caption != nullptr ? caption : "Error";
    const std::string body = text != nullptr ? text : "";
    const std::string line = title.empty() ? body + "\n" : title + ": " + body + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}
