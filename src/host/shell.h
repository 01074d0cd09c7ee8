#pragma once
// The desktop application shell: builder, event loop, windows by label, tray
// icon and menu, managed state and events between the native side and the
// front end. Everything here is thread-safe. Windows and tray are simulated
// (there is no screen); the simulate_* calls act as the user would and are
// handled on the event loop's thread, where the real shell delivers them.
//
// Event payloads are JSON texts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::host {

namespace detail {
struct ShellCore;
struct WindowState;
struct MenuItemState;
struct TrayState;
}  // namespace detail

class AppHandle;

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Windows are centred on a monitor of this size.
inline constexpr Size kMonitorSize{1920, 1080};

// A monitor of the simulated desktop. Bounds and work area are in physical
// pixels; the scale factor turns a window's logical size into physical
// pixels on that monitor.
struct Monitor {
  std::string name;
  Position position;       // bounds
  Size size;
  Position work_position;  // work area: the bounds less the taskbar
  Size work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// The desktop until a test sets another: one 1920 x 1080 monitor at the
// origin with a 40-pixel taskbar at the bottom, scale 1.
Monitor default_monitor();

// An RGBA image, four bytes a pixel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool well_formed() const {
    return width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4;
  }
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;  // unset: centred when `center`, else (0, 0)
  bool center = false;
  bool visible = true;
  bool focus = true;      // takes the keyboard focus when shown
  bool focusable = true;  // can take the keyboard focus at all
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool close_hides = false;  // a close request hides the window instead of destroying it
};

enum class WindowEventKind { Moved, Resized, Focused, CloseRequested, Destroyed };

class Window;

struct WindowEvent;

// A handle to a window; copies refer to the same window. Requests fail once
// the window is destroyed, or while a failure is injected for window requests.
class Window {
public:
  using HandlerId = std::uint64_t;

  const std::string& label() const;

  core::Status show();
  core::Status hide();
  core::Status set_focus();
  core::Status minimize();
  core::Status unminimize();
  core::Status center();
  core::Status set_always_on_top(bool on);
  core::Status set_position(Position p);
  core::Status set_size(Size s);
  core::Status set_title(std::string title);
  core::Status set_icon(const Image& icon);
  // Window attributes (set_focusable(false) also gives up the focus).
  core::Status set_focusable(bool on);
  core::Status set_shadow(bool on);
  core::Status set_skip_taskbar(bool on);
  core::Status set_visible_on_all_workspaces(bool on);
  // The native window handle (an HWND on Windows); stable for the window's life.
  core::Result<std::uint64_t> native_handle() const;
  // SetWindowPos(HWND_TOPMOST, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE):
  // puts the window in front of every other window without activating,
  // moving or resizing it.
  core::Status raise_topmost_without_activation();
  // As the close button: a CloseRequested event first, which a handler can
  // veto; then hidden (close_hides) or destroyed. Handled on the loop.
  core::Status close();
  // Destroys without asking.
  core::Status destroy();

  core::Result<bool> is_visible() const;
  core::Result<bool> is_focused() const;
  core::Result<bool> is_minimized() const;
  core::Result<bool> is_always_on_top() const;
  core::Result<Position> position() const;
  core::Result<Size> size() const;
  core::Result<std::string> title() const;
  // The size in physical pixels on the window's current monitor.
  core::Result<Size> outer_size() const;
  // The monitor nearest to the window's position; none without monitors.
  core::Result<std::optional<Monitor>> current_monitor() const;
  bool has_icon() const;
  bool exists() const;  // not destroyed
  const WindowConfig& config() const;
  // The attributes as last set (initially from the configuration).
  struct Attributes {
    bool focusable = true;
    bool shadow = true;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
  };
  Attributes attributes() const;
  // In front of every other window: true after raise_topmost_without_activation
  // until another application pushes it behind (simulate_pushed_behind).
  bool in_front() const;
  // How often the window was raised to the top-most order.
  std::uint64_t topmost_raises() const;

  // Handlers run on the event loop's thread, in the order added.
  HandlerId on_window_event(std::function<void(WindowEvent&)> handler);
  void remove_window_event_handler(HandlerId id);

  // Simulated user actions. Each is handled on the loop and returns once its
  // handlers have run (directly when called on the loop's thread).
  core::Status simulate_close_request();
  core::Status simulate_focus_lost();
  core::Status simulate_move(Position p);
  // Another application or the system hides the window, or pushes it behind
  // its own windows; nothing is told to the window's handlers.
  void simulate_hidden_by_system();
  void simulate_pushed_behind();

  AppHandle app_handle() const;

private:
  friend struct detail::ShellCore;
  friend class AppHandle;
  Window(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::WindowState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::ShellCore> core_;
  std::shared_ptr<detail::WindowState> state_;
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  Window window;
  Position position;     // Moved
  Size size;             // Resized
  bool focused = false;  // Focused: gained (true) or lost (false)
  // On CloseRequested: keep the window as it is.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// A tray menu entry (or separator). Copies refer to the same entry.
class MenuItem {
public:
  const std::string& id() const;
  bool is_separator() const;
  std::string text() const;
  bool enabled() const;
  core::Status set_text(std::string text);
  core::Status set_enabled(bool enabled);

private:
  friend struct detail::ShellCore;
  friend class AppHandle;
  friend class Tray;
  MenuItem(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::MenuItemState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::ShellCore> core_;
  std::shared_ptr<detail::MenuItemState> state_;
};

struct MenuEvent {
  std::string id;  // the chosen entry
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  Position position;
};

class Tray;

struct TrayConfig {
  std::string id = "main";
  std::optional<Image> icon;  // must be well formed when set
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(Tray&, const TrayIconEvent&)> on_tray_icon_event;
};

class Tray {
public:
  const std::string& id() const;
  std::string tooltip() const;
  bool has_icon() const;
  bool menu_on_left_click() const;
  std::vector<MenuItem> menu() const;
  core::Status set_tooltip(std::string tooltip);

  // Simulated user actions, handled on the loop; each returns once the
  // handler has run. click_menu_item fails for an unknown, separator or
  // disabled entry (a user cannot choose those).
  core::Status click_menu_item(std::string_view id);
  core::Status click(MouseButton button = MouseButton::Left);
  core::Status simulate_icon_event(const TrayIconEvent& event);

  AppHandle app_handle() const;

private:
  friend struct detail::ShellCore;
  friend class AppHandle;
  Tray(std::shared_ptr<detail::ShellCore> core, std::shared_ptr<detail::TrayState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::ShellCore> core_;
  std::shared_ptr<detail::TrayState> state_;
};

// An event between the native side and the front end.
struct Event {
  std::string name;
  std::string payload;       // JSON text
  std::string window_label;  // the sending window for front-end events, else empty
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;  // ExitRequested and Exit
};

// Facilities whose failures tests can inject.
enum class Facility { Emit, WindowRequests, Menu, Tray, Monitors, Notifications };

// An operating-system notification (a toast): plain title and body text.
struct OsNotification {
  std::string title;
  std::string body;
  // Runs with the activation arguments when the user activates the toast, on
  // the activating thread; unset: activating it does nothing.
  std::function<void(std::string_view arguments)> on_activated;
};

// A toast's sender (empty: the application's own), its icon file and its one
// action button (label and argument); a plain notification has none.
struct ToastSender {
  std::string app_id;
  std::string icon_path;
  std::string button_label;
  std::string button_argument;
};

// A notification as the shell handed it to the system.
struct ShownOsNotification {
  std::uint64_t id = 0;
  std::string title;
  std::string body;
  std::string markup;  // the toast document, texts escaped for XML
  bool activatable = false;
  ToastSender sender;
};

// The toast document for a title and body (ToastGeneric binding).
std::string toast_markup(std::string_view title, std::string_view body);


class AsyncRuntime;
struct Invocation;

// A command's arguments: JSON text (normally an object with camelCase keys),
// or raw bytes when `raw`.
struct InvokePayload {
  bool raw = false;
  std::string data;
};

// The one-shot answer of an invocation. Thread-safe and movable; the first
// answer wins, a later one is ignored and logged as a programming error.
// Destroyed unanswered, it rejects with "command <name> ended without an
// answer", so an invocation is answered exactly once even when the code that
// owned it threw or its thread died.
class InvokeResponder {
public:
  using Reply = std::function<void(core::Result<std::string>)>;

  InvokeResponder() = default;  // answers nowhere
  InvokeResponder(std::string command, Reply reply);
  ~InvokeResponder();
  InvokeResponder(InvokeResponder&& other) noexcept;
  InvokeResponder& operator=(InvokeResponder&& other) noexcept;
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;

  // The success body: a ready JSON document.
  void resolve(std::string json_text);
  void reject(std::string message);
  // Rejects unless an answer went out already; quietly does nothing then.
  bool try_reject(std::string message);
  bool answered() const;
  const std::string& command() const;

private:
  struct State;
  bool answer(core::Result<std::string> reply, bool quiet);
  std::shared_ptr<State> state_;
};

// A command handler for the front end's invocations: true when it
// recognised the name and took the invocation over (moved it into the code
// that answers it, perhaps later on another thread); false when it did not
// recognise it and left it untouched: the shell then rejects the call with
// "command <name> not found".
using InvokeHandler = std::function<bool(Invocation&)>;

// A cheap, copyable handle to the running application; safe to send to other
// threads.
class AppHandle {
public:
  using ListenerId = std::uint64_t;

  // Runs fn on the event loop's thread. False when the loop has ended or an
  // exit is pending (fn is dropped).
  bool post(std::function<void()> fn) const;
  // Runs fn on the loop and waits until it has run; directly when called on
  // the loop's thread. Fails when the loop ends first.
  core::Status run_on_loop(std::function<void()> fn) const;
  bool on_loop_thread() const;
  // Ends the loop after the tasks already posted; the first code wins.
  void exit(int code) const;

  core::Result<Window> create_window(WindowConfig config) const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // The window with the keyboard focus, if any.
  std::optional<Window> focused_window() const;

  core::Result<MenuItem> create_menu_item(std::string id, std::string text, bool enabled = true) const;
  core::Result<MenuItem> create_separator() const;
  core::Result<Tray> create_tray(TrayConfig config) const;
  std::optional<Tray> tray(std::string_view id) const;

  std::optional<Image> default_window_icon() const;

  // The desktop's monitors in the system's order; fails while a failure is
  // injected for Facility::Monitors.
  core::Result<std::vector<Monitor>> available_monitors() const;
  // The primary monitor; none when there is no monitor.
  core::Result<std::optional<Monitor>> primary_monitor() const;
  // Replaces the desktop's monitors (tests); `primary` indexes `monitors`,
  // none: no monitor is primary.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0) const;

  // Managed state, one value per type. manage answers false (and keeps the
  // old value) when the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // To the front end (every subscriber, such as the bridge) and to the
  // native listeners of `name`. The payload must be JSON; every secret the
  // program holds (core::known_secrets) is replaced in it.
  core::Status emit(std::string_view name, std::string_view payload_json) const;
  // The same for the one kind of event whose purpose is to hand the front
  // end a secret (a sign-in's token): the payload goes as it is.
  core::Status emit_with_secret(std::string_view name, std::string_view payload_json) const;
  // Native listeners for events by name: the front end's (deliver_frontend_event)
  // and the native side's own emits. Run on the delivering thread.
  ListenerId listen(std::string name, std::function<void(const Event&)> handler) const;
  void unlisten(ListenerId id) const;
  // An event the front end sent from window `window_label`.
  core::Status deliver_frontend_event(std::string_view name, std::string_view payload_json,
                                      std::string_view window_label) const;
  // Every emitted event, for the front end's transports.
  ListenerId subscribe_emitted(std::function<void(const Event&)> handler) const;
  void unsubscribe_emitted(ListenerId id) const;

  // A command from the front end. The installed handler runs on the calling
  // thread; on_reply is called exactly once, on whatever thread answers.
  void invoke_async(std::string command, InvokePayload payload, std::string window_label,
                    std::function<void(core::Result<std::string>)> on_reply) const;
  // The same, waiting for the answer (tests and tools).
  core::Result<std::string> invoke(std::string_view command, std::string_view args_json,
                                   std::string_view window_label) const;

  // The async runtime; stopped when the App is dropped.
  AsyncRuntime& runtime() const;

  // Shows an operating-system notification (kept, in order, for as long as
  // the App lives); its id. Fails while Facility::Notifications is failed.
  core::Result<std::uint64_t> show_os_notification(OsNotification notification) const;
  core::Result<std::uint64_t> show_os_notification(OsNotification notification, ToastSender sender) const;
  std::vector<ShownOsNotification> os_notifications() const;
  // As the user clicking the toast: runs its handler. NotFound for an id
  // never shown (or an App already dropped).
  core::Status activate_os_notification(std::uint64_t id, std::string_view arguments = {}) const;

  // While set, every operation of the facility fails with this error.
  void inject_failure(Facility facility, std::optional<core::Error> error) const;

private:
  friend struct detail::ShellCore;
  friend class App;
  friend class ShellBuilder;
  friend class Window;
  friend class Tray;
  friend class MenuItem;
  explicit AppHandle(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::ShellCore> core_;
};

// Owns the application. Dropping it clears every handler, listener, window,
// tray and managed value, so handles captured by handlers do not keep the
// shell alive in a cycle.
class App {
public:
  ~App();
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return AppHandle(core_); }
  // Runs the loop on the calling thread: the set-up step once, the Ready run
  // event, then posted work until exit(). Answers the exit code, or the
  // set-up step's error (the loop then does not run). Runs once per App.
  core::Result<int> run();

private:
  friend class ShellBuilder;
  explicit App(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ShellCore> core_;
};

// One front-end call, moved from the shell into exactly one owner.
struct Invocation {
public:
  Invocation(std::string command, InvokePayload payload, std::string window_label, AppHandle app,
             InvokeResponder responder)
      : command(std::move(command)),
        payload(std::move(payload)),
        window_label(std::move(window_label)),
        app(std::move(app)),
        responder(std::move(responder)) {}
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  std::string command;
  InvokePayload payload;
  std::string window_label;
  AppHandle app;
  InvokeResponder responder;
};

class ShellBuilder {
public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  // Runs once on the loop's thread when the loop starts.
  ShellBuilder& setup(std::function<core::Status(AppHandle&)> fn);
  ShellBuilder& on_run_event(std::function<void(AppHandle&, const RunEvent&)> fn);
  ShellBuilder& invoke_handler(InvokeHandler fn);
  // Windows created by build(), in order.
  ShellBuilder& window(WindowConfig config);
  ShellBuilder& default_window_icon(Image icon);
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> value) {
    manage_erased(typeid(T), std::move(value));
    return *this;
  }

  // Fails for a bad window configuration (empty or repeated label).
  core::Result<App> build();

private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::ShellCore> core_;
  std::vector<WindowConfig> windows_;
};

// Shows, unminimizes and focuses the window `label` when it exists; each
// step's failure is dropped.
void show_and_focus_window(const AppHandle& app, std::string_view label);

}  // namespace quelby::host
