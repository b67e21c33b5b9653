/*
 * Drives windows of one test class through the public calls and checks the messages, sizes, styles
 * and texts that result. Its window procedure logs every message in g_events and, on WM_CREATE,
 * fills the client area with a list box, whose handle the tests take from g_childFromCreate. That
 * state is global, so SetUp resets the log, the child handle and the refusal flag before each
 * test. Tests of the screen and of message boxes redirect a standard stream to a temporary file
 * and compare what was written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/test_dir.h"
#include "platform/win16.h"

namespace {

// lParam is kept as a bare number. For WM_CREATE it points to a structure that lives only during
// the call, so it must not be followed later.
struct Event {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Only windows with RecordingProc log here. The list box has another procedure, which is why tests
// may index this log directly after clearing it.
std::vector<Event> g_events;
// The list box of the window created last; it keeps the old handle after that window is destroyed.
HWND g_childFromCreate = 0;
RECT g_clientAtCreate{};
bool g_refuseCreate = false;

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    g_events.push_back(Event{hwnd, message, wParam, lParam});
    switch (message) {
        case WM_CREATE: {
            // Returns before the child is made, so a refused window leaves g_childFromCreate at 0.
            if (g_refuseCreate) return -1;
            GetClientRect(hwnd, &g_clientAtCreate);
            g_childFromCreate = CreateWindow(
                "LISTBOX", "SMTP Progress",
                WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0, 0,
                g_clientAtCreate.right, g_clientAtCreate.bottom, hwnd, static_cast<HMENU>(100), 0, nullptr);
            return 0;
        }
        // Keeps the list box as large as the client area. CreateWindow sends this once right after
        // WM_CREATE, and minimizing shrinks the list to 0 x 0 until the restore.
        case WM_SIZE:
            if (g_childFromCreate != 0)
                SetWindowPos(g_childFromCreate, 0, 0, 0, LOWORD(lParam), HIWORD(lParam), SWP_NOZORDER);
            return 0;
    }
    // WM_CLOSE and the text messages get their effect here; the tests of closing and captions
    // depend on it.
    return DefWindowProc(hwnd, message, wParam, lParam);
}

std::vector<UINT> MessagesTo(HWND hwnd) {
    std::vector<UINT> out;
    for (const Event& e : g_events)
        if (e.hwnd == hwnd) out.push_back(e.message);
    return out;
}

// Captures what the task writes to standard output while it lives.
class StdoutCapture {
  public:
    StdoutCapture() {
        // Text buffered before the capture must reach the real output first, or it would end up in
        // the file.
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() { Restore(); }
    // Ends the capture: output written after this call goes to the real stream again. Call it
    // after the last line a test wants to see.
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        return text;
    }

  private:
    void Restore() {
        // Makes a second call harmless: after Text the destructor finds -1 and does nothing.
        if (saved_ < 0) return;
        // Must come before descriptor 1 is switched back, or buffered lines would miss the file
        // and show up in the test's own output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

class WindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::testing::UsePrivateRuntimeDir();
        g_events.clear();
        g_childFromCreate = 0;
        g_refuseCreate = false;
        // The class stays registered for the whole process, while SetUp runs for each test.
        // Registering it again would return 0 and fail the assertion below.
        static bool registered = false;
        if (!registered) {
            WNDCLASS wc{};
            wc.lpfnWndProc = RecordingProc;
            wc.lpszClassName = "Windows_Test_Class";
            wc.hCursor = LoadCursor(0, IDC_ARROW);
            // A system color is given as a brush by its index plus one, so that color 0 differs
            // from no brush.
            wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
            ASSERT_NE(RegisterClass(&wc), 0);
            registered = true;
        }
    }
    // Spells the class in lower case although it is registered in mixed case, so every test also
    // relies on names ignoring case. The defaults make the window 768 x 576.
    HWND Create(DWORD style) {
        return CreateWindow("windows_test_class", "Dorvane SMTP Receive Server 1.1.1.2", style, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 0, nullptr);
    }
    // Adds a line the way a log window does: append, move the caret to the new line, repaint. The
    // caret therefore rests on the last line added.
    static void AddLine(HWND list, const char* text) {
        const LRESULT index = SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        SendMessage(list, LB_SETCARETINDEX, static_cast<WPARAM>(index), FALSE);
        RedrawWindow(list, nullptr, 0, RDW_INTERNALPAINT | RDW_UPDATENOW);
    }
};

TEST_F(WindowsTest, CreationSendsCreateWithTheClientSizeKnown) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_NE(hwnd, 0u);
    const std::vector<UINT> seen = MessagesTo(hwnd);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], WM_CREATE);
    EXPECT_EQ(seen[1], WM_SIZE);
    // WM_MOVE comes between WM_SIZE and this one. Publishing the window afterwards sends it no
    // message.
    EXPECT_EQ(seen.back(), WM_SHOWWINDOW);
    EXPECT_GT(g_clientAtCreate.right, 0);
    EXPECT_GT(g_clientAtCreate.bottom, 0);
    ASSERT_NE(g_childFromCreate, 0u);
    EXPECT_EQ(GetParent(g_childFromCreate), hwnd);
    RECT client, child;
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    ASSERT_TRUE(GetClientRect(g_childFromCreate, &child));
    // The handler already saw the final size in WM_CREATE: 768 - 8 = 760 wide and 576 - 28 = 548
    // high.
    EXPECT_EQ(client.right, g_clientAtCreate.right);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(IsWindowVisible(g_childFromCreate));
    EXPECT_EQ(GetWindowLong(hwnd, GWL_STYLE), WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    char caption[64];
    // The count leaves out the terminating zero; 36 of the 64 bytes are used.
    EXPECT_EQ(GetWindowText(hwnd, caption, sizeof caption), 35);
    EXPECT_STREQ(caption, "Dorvane SMTP Receive Server 1.1.1.2");
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowsTest, ListBoxKeepsLinesInOrder) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW);
    const HWND list = g_childFromCreate;
    // Deliberately out of alphabetical order: a list that sorted its lines would return another
    // text for index 1.
    for (const char* line : {"b line", "a line", "c line"}) AddLine(list, line);
    EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessage(list, LB_GETCARETINDEX, 0, 0), 2);
    char text[32];
    EXPECT_EQ(SendMessage(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(text)), 6);
    EXPECT_STREQ(text, "a line");
    EXPECT_EQ(SendMessage(list, LB_GETTEXTLEN, 2, 0), 6);
    EXPECT_EQ(SendMessage(list, LB_GETTEXT, 3, reinterpret_cast<LPARAM>(text)), LB_ERR);
    // As an unsigned WPARAM, -1 becomes a huge index and must be rejected like any index past the
    // end.
    EXPECT_EQ(SendMessage(list, LB_GETTEXTLEN, static_cast<WPARAM>(-1), 0), LB_ERR);
    EXPECT_EQ(SendMessage(list, LB_SETCARETINDEX, 7, 0), LB_ERR);
    EXPECT_EQ(SendMessage(list, LB_ADDSTRING, 0, 0), LB_ERR);
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, ListBoxTextIsBounded) {
    // A flood of long lines cannot grow a list box without bound: past 16 MiB of text it refuses.
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW);
    const HWND list = g_childFromCreate;
    // Sixteen of these fill the limit exactly, so the single character that follows is the first
    // to go over it.
    const std::string mebibyte(1u << 20, 'x');
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mebibyte.c_str())), i);
    EXPECT_EQ(SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("y")), LB_ERRSPACE);
    // The refused line must leave the list as it was.
    EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 16);
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, ShowStatesAndTheirSizeMessages) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_FALSE(IsWindowVisible(g_childFromCreate));  // its parent is hidden
    g_events.clear();
    // False is the earlier visibility, not a failure: the window was hidden until now.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOWMINIMIZED));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(IsIconic(hwnd));
    ASSERT_EQ(MessagesTo(hwnd), (std::vector<UINT>{WM_SHOWWINDOW, WM_SIZE}));
    EXPECT_EQ(g_events[1].wParam, SIZE_MINIMIZED);
    RECT r;
    GetClientRect(hwnd, &r);
    EXPECT_EQ(r.right, 0);

    g_events.clear();
    // The icon was visible already, so only the size changes and no WM_SHOWWINDOW is sent.
    EXPECT_TRUE(ShowWindow(hwnd, SW_RESTORE));
    EXPECT_FALSE(IsIconic(hwnd));
    ASSERT_EQ(MessagesTo(hwnd), (std::vector<UINT>{WM_SIZE}));
    EXPECT_EQ(g_events[0].wParam, SIZE_RESTORED);
    RECT list;
    GetWindowRect(g_childFromCreate, &list);
    GetClientRect(hwnd, &r);
    EXPECT_EQ(list.right - list.left, r.right);  // WM_SIZE moved the list over the whole client area

    EXPECT_TRUE(ShowWindow(hwnd, SW_SHOWMAXIMIZED));
    EXPECT_EQ(GetWindowLong(hwnd, GWL_STYLE) & WS_MAXIMIZE, WS_MAXIMIZE);
    EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_FALSE(ShowWindow(hwnd, 77));  // not a show state: nothing changes
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // Also leaves the maximized state set above, since SW_SHOWNORMAL restores.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOWNORMAL));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, MoveWindowSendsTheNewClientSize) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW);
    g_events.clear();
    ASSERT_TRUE(MoveWindow(hwnd, 10, 20, 300, 200, TRUE));
    const std::vector<UINT> seen = MessagesTo(hwnd);
    // The size is reported before the position.
    ASSERT_EQ(seen, (std::vector<UINT>{WM_SIZE, WM_MOVE}));
    RECT r;
    GetClientRect(hwnd, &r);
    EXPECT_EQ(LOWORD(g_events[0].lParam), r.right);
    EXPECT_EQ(HIWORD(g_events[0].lParam), r.bottom);
    // The client area is 292 x 172 here: 4 on each side, and 24 above and 4 below.
    EXPECT_LT(r.right, 300);  // frame and caption take their part
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 10);
    // Top 20 plus height 200.
    EXPECT_EQ(r.bottom, 220);
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, CloseDestroysTheWindowAndItsChildren) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    const HWND list = g_childFromCreate;
    g_events.clear();
    EXPECT_EQ(SendMessage(hwnd, WM_CLOSE, 0, 0), 0);  // DefWindowProc: DestroyWindow
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindow(list));
    ASSERT_FALSE(g_events.empty());
    // The list box was destroyed after this message, but its own WM_DESTROY isn't logged.
    EXPECT_EQ(g_events.back().message, WM_DESTROY);
    EXPECT_FALSE(DestroyWindow(hwnd));
    // The 0 comes from SendMessage finding no window, not from an empty list.
    EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 0);
}

TEST_F(WindowsTest, CreateReturningMinusOneFails) {
    g_refuseCreate = true;
    EXPECT_EQ(Create(WS_OVERLAPPEDWINDOW), 0u);
    EXPECT_EQ(FindWindow("Windows_Test_Class", nullptr), 0u);
}

TEST_F(WindowsTest, TheScreenFollowsTheMainWindow) {
    // Expected screen output by window state: a visible window shows its lines, an icon only its
    // caption, and a hidden window nothing.
    struct Case {
        DWORD style;
        const char* want;
    };
    const Case cases[] = {
        {WS_OVERLAPPEDWINDOW | WS_VISIBLE, "one\ntwo\n"},
        {WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MINIMIZE, "Dorvane SMTP Receive Server 1.1.1.2\n"},
        {WS_OVERLAPPEDWINDOW, ""},
    };
    for (const Case& c : cases) {
        StdoutCapture capture;
        const HWND hwnd = Create(c.style);
        // For the icon this repeats a state that creation has already set, and the caption must
        // still appear just once.
        ShowWindow(hwnd, (c.style & WS_MINIMIZE)  ? SW_SHOWMINIMIZED
                         : (c.style & WS_VISIBLE) ? SW_SHOW
                                                  : SW_HIDE);
        AddLine(g_childFromCreate, "one");
        AddLine(g_childFromCreate, "two");
        DestroyWindow(hwnd);
        EXPECT_EQ(capture.Text(), c.want) << std::hex << c.style;
    }
}

TEST_F(WindowsTest, RestoringAnIconShowsTheLinesFromThenOn) {
    StdoutCapture capture;
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MINIMIZE);
    // Added while the window is an icon; the expected text shows that restoring doesn't bring it
    // back.
    AddLine(g_childFromCreate, "hidden in the icon");
    ShowWindow(hwnd, SW_SHOWNORMAL);
    AddLine(g_childFromCreate, "seen");
    // A second step into the icon state, hence the second caption in the expected output.
    ShowWindow(hwnd, SW_MINIMIZE);
    DestroyWindow(hwnd);
    EXPECT_EQ(capture.Text(),
              "Dorvane SMTP Receive Server 1.1.1.2\nseen\nDorvane SMTP Receive Server 1.1.1.2\n");
}

TEST_F(WindowsTest, ClassesAndBadInput) {
    WNDCLASS wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "WINDOWS_TEST_CLASS";
    EXPECT_EQ(RegisterClass(&wc), 0);  // registered already (names ignore case)
    wc.lpszClassName = "listbox";
    EXPECT_EQ(RegisterClass(&wc), 0);  // a system class
    wc.lpszClassName = "";
    EXPECT_EQ(RegisterClass(&wc), 0);
    wc.lpszClassName = nullptr;
    EXPECT_EQ(RegisterClass(&wc), 0);
    EXPECT_EQ(RegisterClass(nullptr), 0);
    wc.lpszClassName = "NoProc";
    wc.lpfnWndProc = nullptr;
    EXPECT_EQ(RegisterClass(&wc), 0);
    // Longer than a class name may be; the procedure is valid again, so the length alone causes
    // the refusal.
    const std::string tooLong(300, 'x');
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = tooLong.c_str();
    EXPECT_EQ(RegisterClass(&wc), 0);

    wc.lpszClassName = "Temporary_Class";
    ASSERT_NE(RegisterClass(&wc), 0);
    const HWND w = CreateWindow("Temporary_Class", nullptr, WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(w, 0u);
    EXPECT_FALSE(UnregisterClass("Temporary_Class", 0));  // a window of it still exists
    DestroyWindow(w);
    EXPECT_TRUE(UnregisterClass("Temporary_Class", 0));
    EXPECT_FALSE(UnregisterClass("Temporary_Class", 0));
    EXPECT_FALSE(UnregisterClass(nullptr, 0));

    EXPECT_EQ(CreateWindow(nullptr, "x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(CreateWindow("NoSuchClass", "x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(CreateWindow("LISTBOX", "x", WS_CHILD, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);  // no parent
    // A parent handle that names no window is refused like a missing one.
    EXPECT_EQ(CreateWindow("LISTBOX", "x", WS_CHILD, 0, 0, 1, 1, 0x999, 0, 0, nullptr), 0u);
    const HWND bogus = 0x12345678;
    EXPECT_FALSE(DestroyWindow(bogus));
    EXPECT_FALSE(IsWindow(bogus));
    EXPECT_FALSE(IsWindow(0));
    EXPECT_FALSE(ShowWindow(bogus, SW_SHOW));
    EXPECT_FALSE(MoveWindow(bogus, 0, 0, 1, 1, TRUE));
    EXPECT_EQ(SendMessage(bogus, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(DefWindowProc(bogus, WM_CLOSE, 0, 0), 0);
    RECT r;
    EXPECT_FALSE(GetClientRect(bogus, &r));
    // Filled beforehand, so the check below proves that a failed call empties the buffer.
    char text[8] = "x";
    EXPECT_EQ(GetWindowText(bogus, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(RedrawWindow(bogus, nullptr, 0, 0));
    EXPECT_EQ(FindWindow("", nullptr), 0u);
    EXPECT_EQ(FindWindow("NoSuchClass", nullptr), 0u);
}

TEST_F(WindowsTest, FindWindowByClassAndCaption) {
    const HWND hwnd = Create(WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(FindWindow("Windows_Test_Class", nullptr), hwnd);
    EXPECT_EQ(FindWindow("WINDOWS_TEST_CLASS", "dorvane smtp receive server 1.1.1.2"), hwnd);
    EXPECT_EQ(FindWindow(nullptr, "Dorvane SMTP Receive Server 1.1.1.2"), hwnd);
    // The class matches but the caption does not; both have to.
    EXPECT_EQ(FindWindow("Windows_Test_Class", "other"), 0u);
    EXPECT_EQ(FindWindow("LISTBOX", nullptr), 0u);  // children are not top-level windows
    ASSERT_TRUE(SetWindowText(hwnd, "renamed"));
    // The search uses the current caption, which DefWindowProc stored on WM_SETTEXT.
    EXPECT_EQ(FindWindow(nullptr, "renamed"), hwnd);
    DestroyWindow(hwnd);
    EXPECT_EQ(FindWindow("Windows_Test_Class", nullptr), 0u);
}

TEST_F(WindowsTest, RegisteredMessagesAreSharedByName) {
    const UINT ready = RegisterWindowMessage("WmDorvaneServerReady");
    EXPECT_GE(ready, REGISTERED_MESSAGE_FIRST);
    // The same name in another letter case gives the same number.
    EXPECT_EQ(RegisterWindowMessage("wmdorvaneserverready"), ready);
    const UINT format = RegisterClipboardFormat("cfDVMessData");
    EXPECT_GE(format, REGISTERED_MESSAGE_FIRST);
    EXPECT_NE(format, ready);
    EXPECT_EQ(RegisterClipboardFormat("CFDVMESSDATA"), format);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    // A line break makes a name invalid, as do null, an empty name and one of 300 characters.
    EXPECT_EQ(RegisterWindowMessage("two\nlines"), 0u);
    EXPECT_EQ(RegisterWindowMessage(std::string(300, 'n').c_str()), 0u);
}

TEST_F(WindowsTest, MessageBoxWritesToStandardError) {
    // Flushed before descriptor 2 is redirected, so that earlier output stays out of the file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), 2);
    EXPECT_EQ(MessageBox(0, "Message Queue Failure", "Dorvane SMTP Receive Server 1.1.1.2 SetMessageQueue",
                         MB_TASKMODAL | MB_ICONHAND),
              IDOK);
    // Without a caption the text stands alone, with no colon before it.
    EXPECT_EQ(MessageBox(0, "WM_QUIT", "", MB_ICONINFORMATION), IDOK);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(file);
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    EXPECT_EQ(std::string(buffer, n),
              "Dorvane SMTP Receive Server 1.1.1.2 SetMessageQueue: Message Queue Failure\nWM_QUIT\n");
    std::fclose(file);
}

}  // namespace
