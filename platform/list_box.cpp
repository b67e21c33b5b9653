// The "LISTBOX" control and the screen: the lines of a list box in the task's main window appear on
// standard output while that window is visible and not minimized; a minimized main window shows its
// caption once; a hidden one shows nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/task_sources.h"
#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

// A list box holds at most this many lines, as the 16-bit control did, and at most this much text
// (the 16-bit control lived in a 64 KB heap; ours is far larger, but still bounded, so that a flood
// of long lines cannot exhaust memory); past either LB_ADDSTRING fails with LB_ERRSPACE.
constexpr std::size_t kMaxItems = 32767;
constexpr std::size_t kMaxTextBytes = 16u << 20;

// Lines written to a file or a pipe stay in the stream's buffer until the task is about to sleep (or
// the buffer is full, or the task ends): a session that lists a line per command then costs no
// write of its own per line, and the lines are out whenever the task waits. A terminal gets every
// line at once.
void FlushScreen() {
    std::fflush(stdout);
}

void WriteScreenLine(const std::string& text) {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    static const bool flushHooked = (platform::AddSleepPreparer(FlushScreen), true);
    (void)flushHooked;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (terminal) std::fflush(stdout);
}

ListBoxData& DataOf(Window& w) {
    if (!w.listBox) w.listBox = std::make_unique<ListBoxData>();
    return *w.listBox;
}

bool ValidIndex(const ListBoxData& data, WPARAM index) {
    return index < data.items.size();
}

LRESULT AddString(HWND hwnd, Window& w, LPARAM lParam) {
    if (lParam == 0) return LB_ERR;
    ListBoxData& data = DataOf(w);
    std::string text = reinterpret_cast<LPCSTR>(lParam);
    if (data.items.size() >= kMaxItems || text.size() > kMaxTextBytes - data.textBytes) return LB_ERRSPACE;
    std::size_t index = data.items.size();
    if (w.style & LBS_SORT) {
        const std::string key = LowerName(text);
        index = static_cast<std::size_t>(std::upper_bound(data.items.begin(), data.items.end(), key,
                                                          [](const std::string& k, const std::string& item) {
                                                              return k < LowerName(item);
                                                          }) -
                                         data.items.begin());
    }
    data.textBytes += text.size();
    data.items.insert(data.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(text));
    if (ScreenShowsLines(hwnd)) WriteScreenLine(data.items[index]);
    return static_cast<LRESULT>(index);
}

}  // namespace

bool ScreenShowsLines(HWND hwnd) {
    for (Window* w = FindWindowRecord(hwnd); w != nullptr; w = FindWindowRecord(w->parent)) {
        if (!(w->style & WS_VISIBLE)) return false;
        if (!(w->style & WS_CHILD)) return w->hwnd == LocalMainWindow() && !(w->style & WS_MINIMIZE);
    }
    return false;
}

void ScreenShowCaption(HWND topLevel) {
    if (Window* w = FindWindowRecord(topLevel)) WriteScreenLine(w->text);
}

LRESULT ListBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return LB_ERR;
    ListBoxData& data = DataOf(*w);
    switch (message) {
        case LB_ADDSTRING:
            return AddString(hwnd, *w, lParam);
        case LB_GETCOUNT:
            return static_cast<LRESULT>(data.items.size());
        case LB_GETTEXTLEN:
            return ValidIndex(data, wParam) ? static_cast<LRESULT>(data.items[wParam].size()) : LB_ERR;
        case LB_GETTEXT: {
            if (!ValidIndex(data, wParam) || lParam == 0) return LB_ERR;
            const std::string& text = data.items[wParam];
            std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
            return static_cast<LRESULT>(text.size());
        }
        case LB_SETCARETINDEX:
            if (!ValidIndex(data, wParam)) return LB_ERR;
            data.caret = static_cast<int>(wParam);
            return LB_OKAY;
        case LB_GETCARETINDEX:
            return data.caret;
        default:
            return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace platform::detail
