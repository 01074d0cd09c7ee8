#pragma once
// Names and values of the simulated Windows desktop (host/win32.h): handles,
// message numbers, hook and input records, flags and error codes, with the
// values the input code relies on. Written for this stand-in; only what the
// input subsystem uses is here.
#include <cstddef>
#include <cstdint>

namespace quelby::host::win32 {

// Handles are plain numbers; 0 is "none".
using HWND = std::uint64_t;
using HHOOK = std::uint64_t;
using HANDLE = std::uint64_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;

inline constexpr HANDLE INVALID_HANDLE_VALUE = ~HANDLE{0};
// GetMessageW with this window filter takes thread messages only (Windows' -1).
inline constexpr HWND HWND_THREAD_ONLY = ~HWND{0};

// Messages.
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WM_HOTKEY = 0x0312;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t WM_XBUTTONDOWN = 0x020B;
inline constexpr std::uint32_t WM_XBUTTONUP = 0x020C;
inline constexpr std::uint32_t WM_APP = 0x8000;

// PeekMessageW options.
inline constexpr std::uint32_t PM_NOREMOVE = 0x0000;
inline constexpr std::uint32_t PM_REMOVE = 0x0001;

// Posted messages a queue holds before PostThreadMessageW refuses more.
inline constexpr std::size_t kPostedMessageLimit = 10000;

// Hook kinds and hook codes.
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;

// KBDLLHOOKSTRUCT.flags.
inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01;
inline constexpr std::uint32_t LLKHF_LOWER_IL_INJECTED = 0x02;
inline constexpr std::uint32_t LLKHF_INJECTED = 0x10;
inline constexpr std::uint32_t LLKHF_ALTDOWN = 0x20;
inline constexpr std::uint32_t LLKHF_UP = 0x80;
// MSLLHOOKSTRUCT.flags.
inline constexpr std::uint32_t LLMHF_INJECTED = 0x01;

// RegisterHotKey modifiers.
inline constexpr std::uint32_t MOD_ALT = 0x0001;
inline constexpr std::uint32_t MOD_CONTROL = 0x0002;
inline constexpr std::uint32_t MOD_SHIFT = 0x0004;
inline constexpr std::uint32_t MOD_WIN = 0x0008;
inline constexpr std::uint32_t MOD_NOREPEAT = 0x4000;

// Side buttons, as the high word of mouseData.
inline constexpr std::uint16_t XBUTTON1 = 0x0001;
inline constexpr std::uint16_t XBUTTON2 = 0x0002;

// Virtual keys the input code names.
inline constexpr std::uint32_t VK_LBUTTON = 0x01;
inline constexpr std::uint32_t VK_RBUTTON = 0x02;
inline constexpr std::uint32_t VK_MBUTTON = 0x04;
inline constexpr std::uint32_t VK_XBUTTON1 = 0x05;
inline constexpr std::uint32_t VK_XBUTTON2 = 0x06;
inline constexpr std::uint32_t VK_BACK = 0x08;
inline constexpr std::uint32_t VK_TAB = 0x09;
inline constexpr std::uint32_t VK_RETURN = 0x0D;
inline constexpr std::uint32_t VK_SHIFT = 0x10;
inline constexpr std::uint32_t VK_CONTROL = 0x11;
inline constexpr std::uint32_t VK_MENU = 0x12;
inline constexpr std::uint32_t VK_CAPITAL = 0x14;
inline constexpr std::uint32_t VK_ESCAPE = 0x1B;
inline constexpr std::uint32_t VK_SPACE = 0x20;
inline constexpr std::uint32_t VK_PRIOR = 0x21;
inline constexpr std::uint32_t VK_NEXT = 0x22;
inline constexpr std::uint32_t VK_END = 0x23;
inline constexpr std::uint32_t VK_HOME = 0x24;
inline constexpr std::uint32_t VK_LEFT = 0x25;
inline constexpr std::uint32_t VK_UP = 0x26;
inline constexpr std::uint32_t VK_RIGHT = 0x27;
inline constexpr std::uint32_t VK_DOWN = 0x28;
inline constexpr std::uint32_t VK_INSERT = 0x2D;
inline constexpr std::uint32_t VK_DELETE = 0x2E;
inline constexpr std::uint32_t VK_LWIN = 0x5B;
inline constexpr std::uint32_t VK_RWIN = 0x5C;
inline constexpr std::uint32_t VK_F1 = 0x70;
inline constexpr std::uint32_t VK_F24 = 0x87;
inline constexpr std::uint32_t VK_LSHIFT = 0xA0;
inline constexpr std::uint32_t VK_RSHIFT = 0xA1;
inline constexpr std::uint32_t VK_LCONTROL = 0xA2;
inline constexpr std::uint32_t VK_RCONTROL = 0xA3;
inline constexpr std::uint32_t VK_LMENU = 0xA4;
inline constexpr std::uint32_t VK_RMENU = 0xA5;

// INPUT.type and the input flags.
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;

// Clipboard formats; registered formats are numbered from 0xC000.
inline constexpr std::uint32_t CF_TEXT = 1;
inline constexpr std::uint32_t CF_BITMAP = 2;
inline constexpr std::uint32_t CF_DIB = 8;
inline constexpr std::uint32_t CF_UNICODETEXT = 13;
inline constexpr std::uint32_t CF_HDROP = 15;
inline constexpr std::uint32_t CF_DIBV5 = 17;

// Process and token access.
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;
enum TOKEN_INFORMATION_CLASS : std::uint32_t { TokenElevation = 20 };
struct TOKEN_ELEVATION {
  std::uint32_t TokenIsElevated = 0;
};

// Waitable timers and waits.
inline constexpr std::uint32_t CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
inline constexpr std::uint32_t TIMER_ALL_ACCESS = 0x001F0003;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// GetLastError values the stand-in sets.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr std::uint32_t ERROR_CLIPBOARD_NOT_OPEN = 1418;
inline constexpr std::uint32_t ERROR_HOTKEY_NOT_REGISTERED = 1419;
inline constexpr std::uint32_t ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr std::uint32_t ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr std::uint32_t ERROR_GLOBAL_ONLY_HOOK = 1429;
inline constexpr std::uint32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Screen coordinates in physical pixels; right and bottom are exclusive.
struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const RECT&) const = default;
};

struct MSG {
  HWND hwnd = 0;
  std::uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::uint32_t time = 0;
  POINT pt;
};

// What a WH_KEYBOARD_LL procedure's lParam points to.
struct KBDLLHOOKSTRUCT {
  std::uint32_t vkCode = 0;
  std::uint32_t scanCode = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

// What a WH_MOUSE_LL procedure's lParam points to.
struct MSLLHOOKSTRUCT {
  POINT pt;
  std::uint32_t mouseData = 0;  // high word: XBUTTON1/XBUTTON2, or the wheel delta
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;  // the UTF-16 unit with KEYEVENTF_UNICODE
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

struct MOUSEINPUT {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouseData = 0;  // XBUTTON1/XBUTTON2 for side buttons, the wheel delta
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
};

struct INPUT {
  std::uint32_t type = INPUT_KEYBOARD;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
  INPUT() : mi{} {}
};
// SendInput checks the record size it is given, as Windows does (40 bytes on
// 64-bit Windows).
static_assert(sizeof(INPUT) == 40);

inline constexpr std::uint16_t loword(std::uint64_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }
inline constexpr std::uint16_t hiword(std::uint64_t v) { return static_cast<std::uint16_t>((v >> 16) & 0xFFFF); }

}  // namespace quelby::host::win32
