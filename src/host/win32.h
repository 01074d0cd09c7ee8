#pragma once
// The simulated Windows desktop. The input subsystem is written against the
// Windows input model; on this build it talks to a Desktop object, which
// behaves as the input code expects of Windows:
// - windows with class, title and owning process (image path, file
//   description, elevation); a foreground window whose focused text field
//   has a caret, a selection and an undo history;
// - per-thread message queues, created by the thread's first message call
//   (PeekMessageW, GetMessageW) or by SetWindowsHookExW / RegisterHotKey;
//   PostThreadMessageW fails for a thread without one; a queue, its hooks and
//   its hotkeys go when the thread ends;
// - low-level keyboard and mouse hooks, newest first, each called on the
//   thread that installed it while that thread waits in GetMessageW or
//   PeekMessageW; CallNextHookEx calls the next one; a non-zero answer
//   swallows the event; a hook that does not answer within the hook time-out
//   is skipped and removed, as Windows does;
// - the async key state, changed only by events that passed every hook,
//   after the hooks returned (a swallowed key is never seen down);
// - registered hotkeys in one table for every thread and "other
//   application": a taken chord is refused; a matching key-down posts
//   WM_HOTKEY to the owner and does not reach the window;
// - SendInput: runs the hooks with LLKHF_INJECTED and the caller's
//   dwExtraInfo, then reaches the focused field (typing, Ctrl+V pastes the
//   clipboard's text, Ctrl+C copies the selection, Ctrl+X, Ctrl+Z, Ctrl+A,
//   Backspace, Delete, arrows); answers how many events it inserted. Input
//   to an elevated window is dropped without a word (the count stays full);
// - the clipboard: formats in the order set, a sequence number, opened by
//   one thread at a time; another process can hold it open, take N opens,
//   or change it at any moment;
// - the clock of every sleep and timer (win32_clock.h).
// The member functions with Windows names are the system's side; the
// snake_case ones are the user's and the other applications' side, used by
// tests. Every function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/win32_clock.h"
#include "host/win32_types.h"

namespace quelby::host::win32 {

using HOOKPROC = std::function<LRESULT(int nCode, WPARAM wParam, LPARAM lParam)>;

struct ProcessSpec {
  std::string image_path{};      // "C:\\Program Files\\Zoom\\bin\\Zoom.exe"
  std::string file_description{};  // from the version information; empty: none
  bool elevated = false;
  bool open_refused = false;          // OpenProcess is refused (a protected process)
  bool token_refused = false;         // OpenProcessToken is refused
  bool elevation_unreadable = false;  // GetTokenInformation fails
};

struct WindowSpec {
  std::uint32_t pid = 0;
  std::string class_name{};
  std::string title{};
  RECT rect{100, 100, 900, 700};
};

// A process and its one window, brought to the foreground.
struct AppSpec {
  std::string image_path{};
  std::string file_description{};
  std::string class_name = "Edit";
  std::string title{};
  bool elevated = false;
  RECT rect{100, 100, 900, 700};
};

// One key message as the window's application received it.
struct ReceivedKey {
  std::uint32_t vk = 0;
  bool down = false;
  bool injected = false;
  std::uint64_t extra_info = 0;
  bool operator==(const ReceivedKey&) const = default;
};

// One mouse event as the application under the pointer received it.
struct ReceivedMouse {
  std::uint32_t message = 0;
  std::uint16_t xbutton = 0;
  bool injected = false;
  bool operator==(const ReceivedMouse&) const = default;
};

// The focused field of a window; positions are in characters (code points).
struct FieldState {
  std::string text;
  std::size_t caret = 0;
  std::size_t selection_start = 0;  // == selection_end: nothing selected
  std::size_t selection_end = 0;
};

// What became of one physical input event.
struct InputOutcome {
  bool swallowed = false;  // a hook answered non-zero
  bool hotkey = false;     // a registered hotkey took it
};

enum class MouseButton { Left, Right, Middle, X1, X2 };

// One clipboard format as another application put it there. No bytes: a
// format that cannot be read back (delayed rendering whose owner has gone,
// a GDI object), so nobody can save and restore it.
struct ClipboardItem {
  std::uint32_t format = 0;
  std::optional<std::string> bytes;
  bool operator==(const ClipboardItem&) const = default;
};

struct DesktopOptions {
  std::shared_ptr<Clock> clock{};  // null: the real clock
  std::uint32_t own_pid = 4200;  // this program's process id
  std::string own_image_path = "C:\\Program Files\\Quelby\\quelby.exe";
  std::string own_file_description = "Quelby";
  // How long a low-level hook may take over one event (real time).
  std::chrono::milliseconds hook_timeout{5000};
};

class Desktop {
public:
  explicit Desktop(DesktopOptions options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Clock& clock() const;
  std::shared_ptr<Clock> shared_clock() const;

  // ---- the system's side ----
  std::uint32_t GetCurrentThreadId() const;
  std::uint32_t GetCurrentProcessId() const;
  std::uint32_t GetLastError() const;
  void SetLastError(std::uint32_t code) const;

  HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HANDLE hmod, std::uint32_t dwThreadId);
  bool UnhookWindowsHookEx(HHOOK hhk);
  LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);

  // > 0 a message, 0 WM_QUIT (or the desktop ended), -1 an invalid window.
  int GetMessageW(MSG* msg, HWND hwnd, std::uint32_t wMsgFilterMin, std::uint32_t wMsgFilterMax);
  bool PeekMessageW(MSG* msg, HWND hwnd, std::uint32_t wMsgFilterMin, std::uint32_t wMsgFilterMax,
                    std::uint32_t wRemoveMsg);
  bool PostThreadMessageW(std::uint32_t idThread, std::uint32_t msg, WPARAM wParam, LPARAM lParam);
  void PostQuitMessage(int nExitCode);

  bool RegisterHotKey(HWND hwnd, int id, std::uint32_t fsModifiers, std::uint32_t vk);
  bool UnregisterHotKey(HWND hwnd, int id);

  std::uint32_t SendInput(std::uint32_t cInputs, const INPUT* pInputs, int cbSize);
  // Bit 15: the key is down.
  std::int16_t GetAsyncKeyState(int vKey) const;

  HWND GetForegroundWindow() const;
  bool SetForegroundWindow(HWND hwnd);
  // False (ERROR_INVALID_PARAMETER) for no such process.
  bool AllowSetForegroundWindow(std::uint32_t pid);
  // The owning thread (0 for no such window); the process id into *pid.
  std::uint32_t GetWindowThreadProcessId(HWND hwnd, std::uint32_t* pid) const;
  bool IsWindow(HWND hwnd) const;
  std::optional<std::string> GetClassNameW(HWND hwnd) const;
  std::optional<std::string> GetWindowTextW(HWND hwnd) const;
  // False (ERROR_INVALID_WINDOW_HANDLE) for no such window.
  bool GetWindowRect(HWND hwnd, RECT* rect) const;

  HANDLE OpenProcess(std::uint32_t dwDesiredAccess, bool bInheritHandle, std::uint32_t dwProcessId);
  bool OpenProcessToken(HANDLE process, std::uint32_t desiredAccess, HANDLE* token);
  bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, std::uint32_t length,
                           std::uint32_t* returnLength);
  bool QueryFullProcessImageNameW(HANDLE process, std::uint32_t flags, std::string* exeName);
  bool CloseHandle(HANDLE handle);
  // GetFileVersionInfoW and VerQueryValueW of "\StringFileInfo\...\FileDescription".
  std::optional<std::string> file_version_description(std::string_view image_path) const;

  void Sleep(std::uint32_t milliseconds);
  HANDLE CreateWaitableTimerExW(const void* attributes, const char* name, std::uint32_t flags,
                                std::uint32_t desiredAccess);
  // dueTime in 100 ns units; negative is relative to now.
  bool SetWaitableTimer(HANDLE timer, std::int64_t dueTime, std::int32_t period);
  std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds);

  // The clipboard. Windows hands HGLOBAL memory; here the bytes themselves.
  // CF_UNICODETEXT holds UTF-16LE with its terminating zero.
  bool OpenClipboard(HWND owner);
  bool CloseClipboard();
  bool EmptyClipboard();
  bool SetClipboardData(std::uint32_t format, std::string bytes);
  std::optional<std::string> GetClipboardData(std::uint32_t format);
  std::uint32_t EnumClipboardFormats(std::uint32_t format);
  bool IsClipboardFormatAvailable(std::uint32_t format) const;
  int CountClipboardFormats() const;
  std::uint32_t GetClipboardSequenceNumber() const;
  std::uint32_t RegisterClipboardFormatW(std::string_view name);
  std::optional<std::string> GetClipboardFormatNameW(std::uint32_t format) const;

  // Every queue's GetMessageW answers 0 from now on, the clock's sleeps
  // return, hooks calls pass. The destructor does it too.
  void shutdown();

  // ---- the user's and the other applications' side ----
  std::uint32_t add_process(ProcessSpec spec);
  void update_process(std::uint32_t pid, const std::function<void(ProcessSpec&)>& change);
  HWND create_window(WindowSpec spec);
  HWND open_app(AppSpec spec);  // a new process and window, in the foreground
  void close_window(HWND hwnd);  // the foreground becomes none when it was this one
  void end_process(std::uint32_t pid);  // its windows close
  bool focus(HWND hwnd);
  void clear_foreground();
  // The window is moved or resized (an empty or inverted rectangle is kept
  // as given, as a minimised window reports one).
  void set_window_rect(HWND hwnd, RECT rect);

  std::string window_text(HWND hwnd) const;
  FieldState field(HWND hwnd) const;
  // Replaces the field's text; the caret goes to its end, nothing selected.
  void set_window_text(HWND hwnd, std::string_view text);
  // Characters [start, end) selected, caret at end.
  void set_selection(HWND hwnd, std::size_t start, std::size_t end);
  std::vector<ReceivedKey> received_keys(HWND hwnd) const;
  std::vector<ReceivedMouse> received_mouse() const;

  // Physical input: through the hooks, not injected, extra information 0.
  InputOutcome key_down(std::uint32_t vk);  // again while down: an auto-repeat
  InputOutcome key_up(std::uint32_t vk);
  void tap_key(std::uint32_t vk);
  // Types printable ASCII with the US layout (Shift where needed); false,
  // typing nothing, for any other character.
  bool type_physical(std::string_view ascii);
  InputOutcome mouse_down(MouseButton button);
  InputOutcome mouse_up(MouseButton button);
  InputOutcome mouse_move(std::int32_t dx, std::int32_t dy);
  InputOutcome mouse_wheel(std::int16_t delta);

  // Another application takes a chord (or gives it back).
  bool foreign_register_hotkey(std::uint32_t fsModifiers, std::uint32_t vk);
  void foreign_unregister_hotkey(std::uint32_t fsModifiers, std::uint32_t vk);
  // Another application's low-level hook, on a thread the desktop runs.
  HHOOK foreign_hook(int idHook, HOOKPROC proc);
  void remove_foreign_hook(HHOOK hhk);

  // Another application sets the clipboard (empty list: empties it); false,
  // changing nothing, while someone holds the clipboard open.
  bool other_set_clipboard(std::vector<ClipboardItem> items);
  bool other_set_clipboard_text(std::string_view utf8);
  // Another application holds the clipboard open until unlock_clipboard().
  void lock_clipboard();
  void unlock_clipboard();
  // The next n OpenClipboard calls fail as though another process held it.
  void fail_clipboard_opens(std::size_t n);
  // What the clipboard holds, read without opening it.
  std::vector<ClipboardItem> clipboard_items() const;
  std::optional<std::string> clipboard_text() const;  // CF_UNICODETEXT as UTF-8
  std::uint64_t clipboard_open_attempts() const;
  // Called after every change of the clipboard's content (when the changing
  // application closes it), with the new sequence number, as a clipboard
  // format listener is told.
  void set_clipboard_listener(std::function<void(std::uint32_t sequence)> listener);

  // Failure switches.
  void limit_next_send_input(std::uint32_t inserted);  // the next SendInput inserts at most this many
  // The SendInput call after `after_calls` more calls inserts at most `inserted`.
  void limit_send_input(std::uint32_t inserted, std::size_t after_calls);
  void fail_hook_installs(std::size_t n);
  void fail_timers(std::size_t n);  // the next n timer creations fail
  void set_hook_timeout(std::chrono::milliseconds timeout);

  // Observation.
  std::vector<INPUT> injected_inputs() const;  // every event SendInput inserted, in order
  std::uint64_t process_opens() const;         // OpenProcess calls
  std::uint64_t token_opens() const;           // OpenProcessToken calls
  std::size_t open_handles() const;            // process, token and timer handles not closed
  std::uint64_t hook_timeouts() const;
  std::size_t installed_hooks(int idHook) const;
  bool has_queue(std::uint32_t thread_id) const;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registered_hotkeys() const;  // (modifiers, vk)

  struct Core;

private:
  std::uint32_t send_input_events(std::uint32_t cInputs, const INPUT* pInputs, int cbSize);

  std::shared_ptr<Core> core_;
};

}  // namespace quelby::host::win32
