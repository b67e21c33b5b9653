// The Win16 personality of the platform: the USER and KERNEL calls the system makes, declared by us
// with the semantics a Windows 3.1 task expects, implemented over POSIX.
//
// One task per process, one thread. Windows, classes and the posted-message queue belong to the task.
// Window handles are unique across the user's tasks, so FindWindow, PostMessage and ShowWindow reach
// the top-level windows of other running tasks of the same user.
//
// Pumping: PeekMessage and GetMessage service the task's other event sources (DDE sockets, the inbox
// for messages posted by other tasks) on every call, so DDE callbacks and window procedures run inside
// them and inside DispatchMessage. Nothing here runs from a signal handler or another thread.
// Calls that run window procedures, and so can re-enter the caller: SendMessage, DispatchMessage,
// CreateWindow, DestroyWindow, ShowWindow, MoveWindow, SetWindowPos, SetWindowText, DefWindowProc
// (WM_CLOSE), PeekMessage and GetMessage (through the task's sources). Window records are the
// layer's own; a caller owns nothing it gets back except the buffers it passed in.
//
// Failures are reported the Windows way: a null handle, HFILE_ERROR, FALSE or 0. Nothing throws and
// nothing is logged by the layer itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LPCSTR = const char*;
using LPSTR = char*;
using ATOM = WORD;

// Window handle: 0 is no window. Values name a window of some task of this user.
using HWND = std::uint64_t;
using HINSTANCE = std::uintptr_t;
using HMODULE = HINSTANCE;
using HICON = std::uintptr_t;
using HCURSOR = std::uintptr_t;
using HBRUSH = std::uintptr_t;
using HMENU = std::uintptr_t;
using HRGN = std::uintptr_t;
using HFILE = int;

using FARPROC = void (*)();
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline WORD LOWORD(LPARAM v) {
    return static_cast<WORD>(static_cast<std::uintptr_t>(v) & 0xFFFF);
}
inline WORD HIWORD(LPARAM v) {
    return static_cast<WORD>((static_cast<std::uintptr_t>(v) >> 16) & 0xFFFF);
}
inline LPARAM MAKELPARAM(WORD lo, WORD hi) {
    return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}

// ---- messages -------------------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_USER = 0x0400;

// Registered messages (RegisterWindowMessage) and clipboard formats (RegisterClipboardFormat) are
// numbered from 0xC000 up; the same name gives the same number in every task of the user.
constexpr UINT REGISTERED_MESSAGE_FIRST = 0xC000;

constexpr HWND HWND_BROADCAST = 0xFFFF;

// PeekMessage
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    int left;
    int top;
    int right;
    int bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// ---- window classes and windows ----------------------------------------------------------------
// WM_CREATE's lParam points at the creation values.
struct CREATESTRUCT {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// WM_SIZE's wParam
constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;

constexpr int CW_USEDEFAULT = static_cast<int>(0x8000);

// ShowWindow
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// SetWindowPos
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// RedrawWindow
constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_INTERNALPAINT = 0x0002;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_UPDATENOW = 0x0100;

// Resources of the class: icons and cursors are identified, never drawn.
// Resource numbers in place of names, as MAKEINTRESOURCE gives them (not constant expressions in C++).
inline const LPCSTR IDC_ARROW = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(32512));
inline const LPCSTR IDI_APPLICATION = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(32512));
constexpr int COLOR_WINDOW = 5;

// The list box control, window class "LISTBOX".
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr UINT LB_ADDSTRING = WM_USER + 1;
constexpr UINT LB_GETTEXT = WM_USER + 10;
constexpr UINT LB_GETTEXTLEN = WM_USER + 11;
constexpr UINT LB_GETCOUNT = WM_USER + 12;
constexpr UINT LB_SETCARETINDEX = WM_USER + 31;
constexpr UINT LB_GETCARETINDEX = WM_USER + 32;
// A list box holds at most 32,767 lines; LB_ADDSTRING then fails with LB_ERRSPACE.
constexpr LRESULT LB_OKAY = 0;
constexpr LRESULT LB_ERR = -1;
constexpr LRESULT LB_ERRSPACE = -2;

// MessageBox
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr int IDOK = 1;

// Clipboard formats
constexpr UINT CF_TEXT = 1;

// An application class name belongs to one live task of the user at a time: RegisterClass fails (0)
// while another task holds it, so two instances started together cannot both register their class.
// The ownership ends with UnregisterClass or the task's end. "LISTBOX" is a system class.
ATOM RegisterClass(const WNDCLASS* wc);
BOOL UnregisterClass(LPCSTR className, HINSTANCE instance);
// Sends WM_CREATE (lParam: CREATESTRUCT*; -1 fails the creation), then WM_SIZE and WM_MOVE, then
// WM_SHOWWINDOW for WS_VISIBLE. CW_USEDEFAULT places a top-level window at a default position and size.
HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menuOrChildId, HINSTANCE instance, void* createParam);
// Sends WM_DESTROY to the window, then destroys its children the same way. Windows of this task only.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
// The previous visibility, as on Windows. Sends WM_SHOWWINDOW when the visibility changes and WM_SIZE
// when the window is minimized, restored or maximized. A window of another task is shown by that task,
// inside its own message retrieval.
BOOL ShowWindow(HWND hwnd, int showCommand);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
DWORD GetWindowLong(HWND hwnd, int index);  // GWL_STYLE only
constexpr int GWL_STYLE = -16;
int GetWindowText(HWND hwnd, LPSTR buffer, int maxCount);
BOOL SetWindowText(HWND hwnd, LPCSTR text);
HWND GetParent(HWND hwnd);
BOOL RedrawWindow(HWND hwnd, const RECT* updateRect, HRGN updateRegion, UINT flags);
BOOL UpdateWindow(HWND hwnd);
HICON LoadIcon(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);

// Finds a top-level window of any task of this user by class name (and caption, unless null); both
// compare without regard to case. When another task owns the class but has no window yet, it waits
// briefly (up to two seconds, without pumping) for that window. Never pumps messages.
HWND FindWindow(LPCSTR className, LPCSTR windowName);

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once; only for windows of this task (0 otherwise).
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for a window of this task or of another task of the user, or for every top-level
// window with HWND_BROADCAST. FALSE when the window does not exist or the target queue is full.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Never sleeps. Services the task's event sources first.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Sleeps (without busy waiting) until a message is posted or an event source is ready. 0 for WM_QUIT,
// -1 for an invalid argument, else non-zero.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
// Sets the size of the task's posted-message queue (1..120, default 8); a full queue makes PostMessage
// fail. Refused when more messages are queued than the new size holds (none is dropped), and above
// the platform's largest queue (the setting DORVANE_MESSAGE_QUEUE_MAX, default 120).
BOOL SetMessageQueue(int size);

// The screen: while the task's main window (its first top-level window) is visible and not minimized,
// each line added to one of its list boxes is written to standard output; when the main window turns
// into a visible icon its caption is written once; a hidden window shows nothing.
//
// Writes caption and text to standard error ("caption: text") and returns IDOK at once.
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// One table of names for both, shared by the user's tasks: the same name (any case) gives the same
// number from 0xC000 up in every task; 0 for a null, empty or over-long (256+) name.
UINT RegisterWindowMessage(LPCSTR name);
UINT RegisterClipboardFormat(LPCSTR name);

// wsprintf-style formatting: %s %d %i %u %x %X %c %ld %lu %lx with flags, width and precision; the
// output is cut at 1024 characters including the terminating zero, as on Windows.
int wsprintf(LPSTR buffer, LPCSTR format, ...);
int wvsprintf(LPSTR buffer, LPCSTR format, va_list args);

// ---- KERNEL: files ---------------------------------------------------------------------------------
constexpr HFILE HFILE_ERROR = -1;
constexpr int OFS_MAXPATHNAME = 128;

struct OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode;
    BYTE reserved[4];
    char szPathName[OFS_MAXPATHNAME];
};

constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
constexpr UINT OF_PARSE = 0x0100;
constexpr UINT OF_DELETE = 0x0200;
constexpr UINT OF_EXIST = 0x4000;
constexpr UINT OF_CREATE = 0x1000;

// OpenFile: OF_EXIST probes and closes; OF_DELETE deletes; OF_CREATE creates or truncates (a new file
// is never created through a symbolic link; _lcreat alike); OF_READ, OF_WRITE, OF_READWRITE open. Returns the
// handle (or a non-negative value for probes) or HFILE_ERROR, with the failure's DOS error code in nErrCode
// and the last file error set.
HFILE OpenFile(LPCSTR fileName, OFSTRUCT* reOpen, UINT style);
HFILE _lopen(LPCSTR path, int readWrite);
HFILE _lcreat(LPCSTR path, int attribute);
HFILE _lclose(HFILE file);
constexpr int FILE_BEGIN = 0;  // origins of _llseek
constexpr int FILE_CURRENT = 1;
constexpr int FILE_END = 2;
LONG _llseek(HFILE file, LONG offset, int origin);  // the new position, or HFILE_ERROR
UINT _lread(HFILE file, void* buffer, UINT count);  // bytes read, or HFILE_ERROR as UINT
// As on DOS, a write of 0 bytes sets the end of the file at the current position.
UINT _lwrite(HFILE file, const void* buffer, UINT count);
constexpr UINT HFILE_ERROR_UINT = static_cast<UINT>(-1);

// The running module's full path (DOS form when the executable lies under a drive root, else POSIX).
int GetModuleFileName(HINSTANCE module, LPSTR fileName, int size);

// Current directory, as the run-time library's getcwd/chdir: a null result or -1 on failure.
char* _getcwd(char* buffer, int size);
int _chdir(LPCSTR path);

// ---- KERNEL: libraries -----------------------------------------------------------------------------
// LoadLibrary returns a value below 32 on failure (2: file not found, 11: not a loadable library);
// loading a library that is already loaded counts it, FreeLibrary drops one count. A name without a
// directory is looked for in the current directory, then beside the program; a name without an
// extension gets ".dll". Handles are our own numbers from 0x2000 up. platform::LastLibraryErrorText
// (platform/modules.h) gives the reason of the last failure.
HINSTANCE LoadLibrary(LPCSTR libFileName);
FARPROC GetProcAddress(HINSTANCE module, LPCSTR procName);
void FreeLibrary(HINSTANCE module);
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
UINT SetErrorMode(UINT mode);  // the previous mode
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE instance);
void FreeProcInstance(FARPROC proc);
DWORD GetTickCount();

// ---- the task's entry ----------------------------------------------------------------------------
using WINMAINPROC = int (*)(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int showCmd);

// Runs a task: builds the command line from argv[1..] (joined by single spaces; null when there are
// none), the show state (SW_SHOWNORMAL), installs the SIGTERM/SIGINT handling that posts WM_CLOSE to
// the task's first top-level window, calls winMain and returns its result. A close waits while the
// task has no window yet or its queue is full; a task that waits in GetMessage without any window is
// sent a quit message instead. SIGPIPE is ignored: a write to a closed pipe or socket fails instead.
int RunWinMain(WINMAINPROC winMain, int argc, char** argv);
