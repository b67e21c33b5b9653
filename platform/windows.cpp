// USER windows: creation with WM_CREATE, destruction with its children, show states, position and
// size with WM_SIZE, texts, DefWindowProc, SendMessage and the search for windows of any task.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/user_internal.h"
#include "platform/win16.h"

namespace platform::detail {
namespace {

// The screen the windows live on, and the size a top-level window gets for CW_USEDEFAULT.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kDefaultX = 16;
constexpr int kDefaultY = 16;
// Three quarters of the screen: 768 wide and 576 high.
constexpr int kDefaultWidth = kScreenWidth * 3 / 4;
constexpr int kDefaultHeight = kScreenHeight * 3 / 4;
// Frame parts around the client area.
constexpr int kCaptionHeight = 20;
constexpr int kThickFrame = 4;
constexpr int kThinFrame = 1;
constexpr int kScrollBar = 16;

// Creation number of the next window. LocalTopLevelWindows sorts by it, so the oldest top-level
// window comes first and is the main window.
std::uint64_t g_nextOrder = 1;

// The thickness of the frame at each side, not a rectangle in coordinates.
struct Frame {
    int left, top, right, bottom;
};

// Adds up what the style bits put around the client area. WS_CAPTION, WS_THICKFRAME and WS_VSCROLL
// together give left 4, top 24, right 20 and bottom 4.
Frame FrameOf(DWORD style) {
    Frame f{0, 0, 0, 0};
    const int border = (style & WS_THICKFRAME)              ? kThickFrame
                       : (style & (WS_BORDER | WS_CAPTION)) ? kThinFrame
                                                            : 0;
    f.left = f.right = f.top = f.bottom = border;
    // In the Windows headers WS_CAPTION combines WS_BORDER with WS_DLGFRAME, so the whole mask
    // must match; a window with a border alone gets no caption height.
    if ((style & WS_CAPTION) == WS_CAPTION) f.top += kCaptionHeight;
    if (style & WS_VSCROLL) f.right += kScrollBar;
    if (style & WS_HSCROLL) f.bottom += kScrollBar;
    return f;
}

// A maximized top-level window covers the screen while rect keeps its normal place, so restoring
// it only has to clear the style bit. A maximized child still uses its own rect.
RECT CurrentRect(const Window& w) {
    if ((w.style & WS_MAXIMIZE) && !(w.style & WS_CHILD)) return RECT{0, 0, kScreenWidth, kScreenHeight};
    return w.rect;
}

// A default 768 by 576 window with caption and thick frame has a client area of 760 by 548. A
// window smaller than its frame gets 0, not a negative size, and a minimized one is always 0 by 0.
void ClientSize(const Window& w, int& width, int& height) {
    if (w.style & WS_MINIMIZE) {
        width = height = 0;
        return;
    }
    const RECT r = CurrentRect(w);
    const Frame f = FrameOf(w.style);
    width = std::max(0, r.right - r.left - f.left - f.right);
    height = std::max(0, r.bottom - r.top - f.top - f.bottom);
}

// Width goes into the low word and height into the high word, each cut to 16 bits.
LPARAM SizeParam(const Window& w) {
    int width, height;
    ClientSize(w, width, height);
    return MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height));
}

// The minimized bit is tested first and wins if a style passed to CreateWindow carries both bits,
// which agrees with ClientSize.
WPARAM SizeKind(const Window& w) {
    if (w.style & WS_MINIMIZE) return SIZE_MINIMIZED;
    if (w.style & WS_MAXIMIZE) return SIZE_MAXIMIZED;
    return SIZE_RESTORED;
}

// The style decides, not the parent field: a top-level window may have an owner stored in parent.
bool IsTopLevel(const Window& w) {
    return !(w.style & WS_CHILD);
}

bool ShowsAsIcon(DWORD style) {
    return (style & WS_VISIBLE) && (style & WS_MINIMIZE);
}

// The window procedure may destroy the window while it handles WM_SIZE, so callers must look the
// record up again before they use it.
void SendSize(HWND hwnd) {
    if (Window* w = FindWindowRecord(hwnd)) SendMessage(hwnd, WM_SIZE, SizeKind(*w), SizeParam(*w));
}

// After a top-level window changed: the other tasks see it, and the screen shows the icon's caption
// when the main window has just become one.
void TopLevelChanged(HWND hwnd, DWORD styleBefore) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || !IsTopLevel(*w)) return;
    PublishWindows();
    // Comparing with the earlier style shows the caption only on the change to a visible icon.
    // Making a hidden minimized window visible counts as such a change; showing an icon again does
    // not.
    if (hwnd == LocalMainWindow() && ShowsAsIcon(w->style) && !ShowsAsIcon(styleBefore))
        ScreenShowCaption(hwnd);
}

enum class Placement { Keep, Minimize, Restore, Maximize };

struct ShowAction {
    int command;
    bool visible;
    Placement placement;
};

constexpr ShowAction kShowActions[] = {
    {SW_HIDE, false, Placement::Keep},
    {SW_SHOWNORMAL, true, Placement::Restore},
    {SW_SHOWMINIMIZED, true, Placement::Minimize},
    {SW_SHOWMAXIMIZED, true, Placement::Maximize},
    {SW_SHOWNOACTIVATE, true, Placement::Restore},
    {SW_SHOW, true, Placement::Keep},
    {SW_MINIMIZE, true, Placement::Minimize},
    {SW_SHOWMINNOACTIVE, true, Placement::Minimize},
    {SW_SHOWNA, true, Placement::Keep},
    {SW_RESTORE, true, Placement::Restore},
};

// Minimize and Maximize each clear the other's bit, so the result never holds both unless Keep
// passes on a style that already did. Bits outside these two are left alone.
DWORD PlacedStyle(DWORD style, Placement placement) {
    switch (placement) {
        case Placement::Minimize:
            return (style | WS_MINIMIZE) & ~WS_MAXIMIZE;
        case Placement::Restore:
            return style & ~(WS_MINIMIZE | WS_MAXIMIZE);
        case Placement::Maximize:
            return (style | WS_MAXIMIZE) & ~WS_MINIMIZE;
        case Placement::Keep:
            break;
    }
    return style;
}

// Destroys the window and, by recursion, its children. The record stays in the table until the
// end, so that handlers of WM_DESTROY can still use the handle; any handler may remove records, so
// each step looks its window up again.
void DestroyTree(HWND hwnd) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return;
    // Set before any message goes out: a handler that calls DestroyWindow on this window gets
    // FALSE instead of starting a second destruction, and LocalTopLevelWindows no longer lists it.
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    // Children are destroyed after their parent has seen WM_DESTROY.
    for (;;) {
        w = FindWindowRecord(hwnd);
        if (w == nullptr || w->children.empty()) break;
        const HWND child = w->children.front();
        // The child leaves the list before it is destroyed, so the loop advances even when the
        // child's record is already gone.
        w->children.erase(w->children.begin());
        DestroyTree(child);
    }
    w = FindWindowRecord(hwnd);
    if (w == nullptr) return;
    // Needed when a child is destroyed on its own, or its parent would keep a dead handle. For an
    // owned top-level window nothing is removed, since CreateWindow lists only WS_CHILD windows as
    // children.
    if (Window* parent = FindWindowRecord(w->parent)) {
        auto& siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
    }
    EraseWindowRecord(hwnd);
}

// Copies at most maxCount - 1 characters and always ends them with a zero: "Listing" with maxCount
// 5 gives "List" and returns 4. A null buffer or a count below 1 returns 0 and writes nothing.
int CopyText(const std::string& text, LPSTR buffer, int maxCount) {
    if (buffer == nullptr || maxCount <= 0) return 0;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(maxCount - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

// The result tells whether the window was visible before the call, not whether the command worked.
// Visibility changes first, then the placement, and the other tasks are told last.
BOOL ShowLocalWindow(HWND hwnd, int showCommand) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return FALSE;
    const DWORD before = w->style;
    const BOOL wasVisible = (before & WS_VISIBLE) ? TRUE : FALSE;
    const ShowAction* action = nullptr;
    for (const ShowAction& a : kShowActions)
        if (a.command == showCommand) action = &a;
    // An unknown command changes nothing, and a window in destruction cannot be shown again.
    if (action == nullptr || w->destroying) return wasVisible;

    // WM_SHOWWINDOW is sent only when visibility really changes, and after the bit is set, so the
    // handler already sees the new state.
    if (action->visible != static_cast<bool>(wasVisible)) {
        w->style = action->visible ? (w->style | WS_VISIBLE) : (w->style & ~WS_VISIBLE);
        SendMessage(hwnd, WM_SHOWWINDOW, action->visible ? TRUE : FALSE, 0);
    }
    // The handler of WM_SHOWWINDOW may have destroyed the window, which would leave w dangling.
    w = FindWindowRecord(hwnd);
    if (w == nullptr) return wasVisible;
    // Works from the current style rather than from before, so it keeps the new visibility and
    // whatever the handler changed. WM_SIZE follows only if a placement bit changes; minimizing an
    // icon again sends none.
    const DWORD placed = PlacedStyle(w->style, action->placement);
    if (placed != w->style) {
        w->style = placed;
        SendSize(hwnd);
    }
    TopLevelChanged(hwnd, before);
    return wasVisible;
}

}  // namespace platform::detail

using platform::detail::FindWindowRecord;
using platform::detail::Window;

// The record enters the table before the first message, because SendMessage finds the window
// procedure through it. The procedure then gets WM_CREATE, WM_SIZE, WM_MOVE and, for a visible
// style, WM_SHOWWINDOW. If a handler destroys the window on the way, the result is 0.
HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menuOrChildId, HINSTANCE instance, void* createParam) {
    using namespace platform::detail;
    if (className == nullptr) return 0;
    const WindowClass* cls = FindClass(className);
    if (cls == nullptr) return 0;
    const bool child = (style & WS_CHILD) != 0;
    if (child ? FindWindowRecord(parent) == nullptr : (parent != 0 && FindWindowRecord(parent) == nullptr))
        return 0;  // a child needs a parent of this task; an owner must be one too

    // CW_USEDEFAULT in x also replaces y, whatever y holds; width decides for height in the same
    // way.
    if (!child && x == CW_USEDEFAULT) {
        x = kDefaultX;
        y = kDefaultY;
    }
    if (!child && width == CW_USEDEFAULT) {
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    // Only a child can still have CW_USEDEFAULT here, and for it the default is 0.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = height = 0;
    // A negative size becomes 0, so that right and bottom never lie before left and top.
    width = std::max(width, 0);
    height = std::max(height, 0);

    auto record = std::make_unique<Window>();
    record->hwnd = NewWindowHandle();
    // The name as it was registered, which may differ in letter case from the caller's className.
    record->className = cls->name;
    record->proc = cls->wc.lpfnWndProc;
    record->text = windowName != nullptr ? windowName : "";
    record->style = style & ~WS_VISIBLE;  // shown once creation has succeeded
    record->parent = parent;
    record->id = menuOrChildId;
    record->instance = instance;
    record->rect = RECT{x, y, x + width, y + height};
    record->order = g_nextOrder++;
    // The handle is copied out because record is empty after the move below.
    const HWND hwnd = record->hwnd;
    InsertWindowRecord(std::move(record));
    if (child) FindWindowRecord(parent)->children.push_back(hwnd);

    // The creation data shows the style as the caller asked for it, with WS_VISIBLE, but the
    // position and size after the defaults. It lives on this stack frame, so a handler may use the
    // pointer only during WM_CREATE.
    CREATESTRUCT cs{createParam, instance,  menuOrChildId,
                    parent,      height,    width,
                    y,           x,         static_cast<LONG>(style),
                    windowName,  className, 0};
    const LRESULT created = SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs));
    if (FindWindowRecord(hwnd) == nullptr) return 0;  // destroyed while it was being created
    // A procedure refuses the window by returning -1; it then still gets WM_DESTROY through
    // DestroyWindow.
    if (created == -1) {
        DestroyWindow(hwnd);
        return 0;
    }
    SendSize(hwnd);
    if (Window* w = FindWindowRecord(hwnd))
        SendMessage(hwnd, WM_MOVE, 0,
                    MAKELPARAM(static_cast<WORD>(w->rect.left), static_cast<WORD>(w->rect.top)));
    // Looked up again because the handlers of WM_SIZE and WM_MOVE may have destroyed the window.
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return 0;
    // Taken before WS_VISIBLE is added, so that a window created both minimized and visible counts
    // in TopLevelChanged as having just become an icon.
    const DWORD before = w->style;
    if (style & WS_VISIBLE) {
        w->style |= WS_VISIBLE;
        SendMessage(hwnd, WM_SHOWWINDOW, TRUE, 0);
        if (FindWindowRecord(hwnd) == nullptr) return 0;
    }
    if (!child) TopLevelChanged(hwnd, before);  // publishes it to the other tasks
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || w->destroying) return FALSE;
    // Read now, since DestroyTree frees the record. The list for the other tasks is then published
    // once, after the whole tree is gone.
    const bool topLevel = !(w->style & WS_CHILD);
    platform::detail::DestroyTree(hwnd);
    if (topLevel) platform::detail::PublishWindows();
    return TRUE;
}

// A handle with this task's process id is answered from the task's own table alone; only foreign
// handles go to the remote lookup.
BOOL IsWindow(HWND hwnd) {
    if (hwnd == 0 || hwnd == HWND_BROADCAST) return FALSE;
    if (platform::detail::IsLocalHandle(hwnd)) return FindWindowRecord(hwnd) != nullptr;
    platform::detail::RemoteWindow remote;
    return platform::detail::FindRemoteWindow(hwnd, remote) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    if (platform::detail::IsLocalHandle(hwnd)) {
        // Visible when the window and every parent carry WS_VISIBLE.
        for (Window* w = FindWindowRecord(hwnd); w != nullptr; w = FindWindowRecord(w->parent)) {
            if (!(w->style & WS_VISIBLE)) return FALSE;
            // The walk ends at the first top-level window, so a hidden owner does not hide the
            // windows it owns. A child whose chain of parents breaks off counts as not visible.
            if (!(w->style & WS_CHILD)) return TRUE;
        }
        return FALSE;
    }
    platform::detail::RemoteWindow remote;
    return platform::detail::FindRemoteWindow(hwnd, remote) && (remote.style & WS_VISIBLE) ? TRUE : FALSE;
}

// Works for windows of other tasks too, through GetWindowLong. An unknown handle has style 0 and
// so is not iconic.
BOOL IsIconic(HWND hwnd) {
    return (GetWindowLong(hwnd, GWL_STYLE) & WS_MINIMIZE) ? TRUE : FALSE;
}

DWORD GetWindowLong(HWND hwnd, int index) {
    // Only the style can be read. A result of 0 may also mean an unknown handle or a style without
    // any bits.
    if (index != GWL_STYLE) return 0;
    if (Window* w = FindWindowRecord(hwnd)) return w->style;
    platform::detail::RemoteWindow remote;
    if (!platform::detail::IsLocalHandle(hwnd) && platform::detail::FindRemoteWindow(hwnd, remote))
        return remote.style;
    return 0;
}

BOOL ShowWindow(HWND hwnd, int showCommand) {
    if (platform::detail::IsLocalHandle(hwnd)) return platform::detail::ShowLocalWindow(hwnd, showCommand);
    if (hwnd == 0 || hwnd == HWND_BROADCAST) return FALSE;
    return platform::detail::ShowRemoteWindow(hwnd, showCommand) ? TRUE : FALSE;
}

// Stores the new rectangle first, then sends WM_SIZE and WM_MOVE for what really changed, then
// shows or hides. The stacking argument is ignored.
BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT flags) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || w->destroying) return FALSE;
    RECT r = w->rect;
    if (!(flags & SWP_NOMOVE)) {
        // Right and bottom must shift before left and top are overwritten, or the size would be
        // lost: moving a window from left 10, right 110 to x 30 gives left 30, right 130.
        r.right += x - r.left;
        r.bottom += y - r.top;
        r.left = x;
        r.top = y;
    }
    // Measured from the left and top that the move has already set, so the order of these two
    // blocks matters.
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + std::max(width, 0);
        r.bottom = r.top + std::max(height, 0);
    }
    const bool moved = r.left != w->rect.left || r.top != w->rect.top;
    const bool sized = (r.right - r.left) != (w->rect.right - w->rect.left) ||
                       (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
    // Must come before the messages: SendSize works out the client area from the record, and
    // handlers may ask for the rectangle.
    w->rect = r;
    // A minimized window takes its new size silently; WM_SIZE reports it when ShowLocalWindow
    // restores the window. The flag is read here because w may dangle after the first message.
    const bool iconic = (w->style & WS_MINIMIZE) != 0;
    if (sized && !iconic) platform::detail::SendSize(hwnd);
    if (moved && FindWindowRecord(hwnd) != nullptr)
        SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(r.left), static_cast<WORD>(r.top)));
    // SW_SHOWNA keeps a minimized or maximized placement. With both flags set the window is shown
    // and then hidden.
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    // FALSE if one of the handlers destroyed the window.
    return FindWindowRecord(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || rect == nullptr) return FALSE;
    int width, height;
    platform::detail::ClientSize(*w, width, height);
    *rect = RECT{0, 0, width, height};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || rect == nullptr) return FALSE;
    // For a child this starts relative to the parent's client area; the loop below adds the origin
    // of each parent's client area until it has passed the top-level window. An owner's position
    // is never added.
    RECT r = platform::detail::CurrentRect(*w);
    // A child's position is relative to its parent's client area: move it into screen coordinates.
    for (Window* p = FindWindowRecord(w->parent); p != nullptr && (w->style & WS_CHILD);
         w = p, p = FindWindowRecord(p->parent)) {
        const RECT pr = platform::detail::CurrentRect(*p);
        const platform::detail::Frame f = platform::detail::FrameOf(p->style);
        // For a child at 10,10 in a parent at 16,16 with caption and thick frame, dx is 20 and dy
        // is 40, so the child lies at 30,50 on the screen.
        const int dx = pr.left + f.left, dy = pr.top + f.top;
        r = RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    }
    *rect = r;
    return TRUE;
}

// A window of this task is asked with WM_GETTEXT, so its procedure may supply its own text. For
// another task's window the text found by the remote lookup is copied, and an unknown handle
// leaves an empty string.
int GetWindowText(HWND hwnd, LPSTR buffer, int maxCount) {
    if (buffer == nullptr || maxCount <= 0) return 0;
    if (FindWindowRecord(hwnd) != nullptr)
        return static_cast<int>(
            SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(buffer)));
    platform::detail::RemoteWindow remote;
    if (!platform::detail::IsLocalHandle(hwnd) && platform::detail::FindRemoteWindow(hwnd, remote))
        return platform::detail::CopyText(remote.text, buffer, maxCount);
    buffer[0] = '\0';
    return 0;
}

// Only windows of this task can be changed. A null text is sent as an empty one, and the result is
// what the window procedure answers.
BOOL SetWindowText(HWND hwnd, LPCSTR text) {
    if (FindWindowRecord(hwnd) == nullptr) return FALSE;
    return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) ? TRUE
                                                                                                   : FALSE;
}

// Gives the owner for a top-level window that has one, and 0 for a window of another task.
HWND GetParent(HWND hwnd) {
    Window* w = FindWindowRecord(hwnd);
    return w != nullptr ? w->parent : 0;
}

BOOL RedrawWindow(HWND hwnd, const RECT*, HRGN, UINT) {
    // Nothing is drawn: the screen shows list lines as they are added.
    return FindWindowRecord(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    return RedrawWindow(hwnd, nullptr, 0, RDW_UPDATENOW);
}

HICON LoadIcon(HINSTANCE, LPCSTR name) {
    // Icons are identified, never drawn: any name gives a handle that stands for it.
    return name == nullptr ? 0 : static_cast<HICON>(0x7F00);
}

HCURSOR LoadCursor(HINSTANCE, LPCSTR name) {
    return name == nullptr ? 0 : static_cast<HCURSOR>(0x7F01);
}

// This task's own windows are tried first, the oldest first. A null argument matches anything, and
// both the class and the title ignore letter case. The remote search may wait for a class owner
// that has no window yet.
HWND FindWindow(LPCSTR className, LPCSTR windowName) {
    using platform::SameName;
    for (HWND hwnd : platform::detail::LocalTopLevelWindows()) {
        Window* w = FindWindowRecord(hwnd);
        if ((className == nullptr || SameName(w->className, className)) &&
            (windowName == nullptr || SameName(w->text, windowName)))
            return hwnd;
    }
    return platform::detail::FindRemoteWindowByName(className, windowName);
}

// Holds the standard handling of close and text messages. SetWindowText and GetWindowText reach
// the stored text through here, so a window procedure must pass on the text messages it does not
// handle itself.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr) return 0;
    switch (message) {
        case WM_CLOSE:
            // The record is freed by this call, so w must not be used afterwards.
            DestroyWindow(hwnd);
            return 0;
        case WM_SETTEXT:
            w->text = lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : "";
            if (!(w->style & WS_CHILD)) platform::detail::PublishWindows();
            return TRUE;
        case WM_GETTEXT:
            return platform::detail::CopyText(w->text, reinterpret_cast<LPSTR>(lParam),
                                              static_cast<int>(wParam));
        case WM_GETTEXTLENGTH:
            // Counts no terminating zero; a buffer for WM_GETTEXT needs one character more.
            return static_cast<LRESULT>(w->text.size());
        default:
            return 0;
    }
}

// Calls the window procedure directly and returns its result, so the message is fully handled when
// this returns. Zero also comes back when the handle has no record in this task.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == HWND_BROADCAST) {
        // Reaches this task's top-level windows only and drops their results. The list is a copy,
        // and a window destroyed by an earlier handler is skipped by the lookup in the nested
        // call.
        for (HWND top : platform::detail::LocalTopLevelWindows()) SendMessage(top, message, wParam, lParam);
        return 0;
    }
    Window* w = FindWindowRecord(hwnd);
    if (w == nullptr || w->proc == nullptr) return 0;
    // Nothing reads w after the call, because the procedure may destroy its own window.
    const WNDPROC proc = w->proc;
    return proc(hwnd, message, wParam, lParam);
}
