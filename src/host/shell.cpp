/*
 * Simulates a desktop application shell in memory: an event loop, windows, monitors, trays, menus,
 * events, command calls and notifications. Handles such as Window, Tray and AppHandle are thin
 * references to one shared core, which holds the state and a mutex for each group of it.
 * ShellBuilder fills the core, build() hands it to an App, and App::run() drains the task queue on
 * the calling thread until an exit is requested. Window changes made by request take effect at
 * once, while their events are posted to the loop. Shutting down empties the core, which breaks
 * the reference cycles that handlers create.
 */
#include "host/shell.h"

#include "host/async_runtime.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quelby::host {
using core::ErrorKind;
using core::fail;

namespace detail {

// Lets a caller wait for a posted task; Cancelled when the loop ends first.
struct Waiter {
  enum class State { Pending, Done, Cancelled };
  std::mutex m;
  std::condition_variable cv;
  State state = State::Pending;
  // The state changes under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep for good.
  void finish(State s) {
    {
      std::lock_guard lock(m);
      state = s;
    }
    cv.notify_all();
  }
};

// One entry of the loop's queue. An exit marker has no fn, so run() must test exit_marker before
// calling, as an empty std::function throws.
struct Task {
  std::function<void()> fn;
  std::shared_ptr<Waiter> waiter;
  bool exit_marker = false;
};

// Handlers in the order they were added. It has no lock of its own: window handlers are used under
// win_mu, subscribers under ev_mu. A snapshot shares ownership, so a handler removed during a
// dispatch stays callable and still gets that event if it was in the snapshot.
template <class Fn>
struct HandlerList {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Fn>>> items;
  void add(std::uint64_t id, Fn fn) { items.emplace_back(id, std::make_shared<Fn>(std::move(fn))); }
  void remove(std::uint64_t id) {
    std::erase_if(items, [id](const auto& p) { return p.first == id; });
  }
  std::vector<std::shared_ptr<Fn>> snapshot() const {
    std::vector<std::shared_ptr<Fn>> out;
    out.reserve(items.size());
    for (const auto& p : items) out.push_back(p.second);
    return out;
  }
};

using WindowHandler = std::function<void(WindowEvent&)>;
using EventHandler = std::function<void(const Event&)>;

// Mutable fields are guarded by ShellCore::win_mu.
struct WindowState {
  // Filled in before the state is shared and not changed afterwards, which is why label() and
  // config() read it without win_mu. The current title, size and position live in the fields
  // below.
  WindowConfig config;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool always_on_top = false;
  bool has_icon = false;
  bool destroyed = false;
  Position position;
  // In logical units; outer_size() multiplies it by the monitor's scale factor.
  Size size;
  Window::Attributes attributes;
  std::uint64_t native_handle = 0;
  // Set by raise_topmost_without_activation() and cleared by simulate_pushed_behind(). It is
  // independent of the focus and of always_on_top.
  bool in_front = false;
  std::uint64_t topmost_raises = 0;
  HandlerList<WindowHandler> handlers;
};

// id and separator are set before the first handle exists and are read without a lock; m guards
// text and enabled.
struct MenuItemState {
  std::string id;
  bool separator = false;
  mutable std::mutex m;
  std::string text;
  bool enabled = true;
};

// Mutable fields are guarded by ShellCore::tray_mu.
struct TrayState {
  std::string id;
  std::vector<MenuItem> menu;
  // Written only in create_tray(), before the tray is shared, so its getter takes no lock.
  bool menu_on_left_click = true;
  bool has_icon = false;
  std::string tooltip;
  std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(Tray&, const TrayIconEvent&)> on_tray_icon_event;
};

// The state all handles share. User callbacks are called with none of these mutexes held. Where
// locks nest, win_mu is taken before loop_mu and fault_mu, and tray_mu before a menu entry's own
// mutex; code holding one of the inner ones must not take the outer one, or two threads can
// deadlock.
struct ShellCore : std::enable_shared_from_this<ShellCore> {
  enum class Loop { NotStarted, Running, Ended };

  // Set while building; read-only once the App exists.
  std::function<core::Status(AppHandle&)> setup;
  std::function<void(AppHandle&, const RunEvent&)> on_run_event;
  InvokeHandler invoke_handler;  // cleared at shutdown under handler_mu
  std::mutex handler_mu;
  std::optional<Image> default_icon;

  std::mutex runtime_mu;
  std::shared_ptr<AsyncRuntime> runtime;  // made on first use
  bool runtime_closed = false;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<Task> queue;
  Loop loop = Loop::NotStarted;
  bool ran = false;
  // Once set, post() refuses new tasks, so the exit marker stays last in the queue and the tasks
  // ahead of it still run.
  bool exit_pending = false;
  int exit_code = 0;
  // The default id belongs to no thread, so on_loop_thread() is false before the loop starts and
  // after it ends.
  std::atomic<std::thread::id> loop_thread{};

  mutable std::mutex win_mu;
  std::vector<std::shared_ptr<WindowState>> windows;  // creation order
  std::string focused;                                // label, empty for none
  std::vector<Monitor> monitors{default_monitor()};   // guarded by win_mu
  // An index into monitors that may be absent or out of range; primary_monitor() then reports that
  // there is none.
  std::optional<std::size_t> primary_monitor = 0;
  std::uint64_t next_native_handle = 0x10010;

  mutable std::mutex tray_mu;
  std::vector<std::shared_ptr<TrayState>> trays;

  mutable std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  mutable std::mutex ev_mu;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::shared_ptr<EventHandler>>>> listeners;
  HandlerList<EventHandler> subscribers;

  mutable std::mutex fault_mu;
  std::map<Facility, core::Error> faults;

  struct Toast {
    ShownOsNotification shown;
    std::shared_ptr<std::function<void(std::string_view)>> on_activated;
  };
  mutable std::mutex toast_mu;
  std::vector<Toast> toasts;

  // One counter for window handlers, listeners, subscribers and notifications, so their ids never
  // coincide. It starts at 1, so 0 is not handed out first.
  std::atomic<std::uint64_t> next_id{1};

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Window window_handle(const std::shared_ptr<WindowState>& ws) { return Window(shared_from_this(), ws); }

  std::optional<core::Error> fault(Facility f) const {
    std::lock_guard lock(fault_mu);
    auto it = faults.find(f);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

  bool on_loop_thread() const { return loop_thread.load() == std::this_thread::get_id(); }

  // Tasks are accepted before the loop starts and wait for run(). On false the task is dropped and
  // the waiter is left pending, so the caller must not wait on it.
  bool post(std::function<void()> fn, std::shared_ptr<Waiter> waiter = nullptr) {
    {
      std::lock_guard lock(loop_mu);
      if (loop == Loop::Ended || exit_pending) return false;
      queue.push_back(Task{std::move(fn), std::move(waiter)});
    }
    loop_cv.notify_one();
    return true;
  }

  // Runs fn on the loop and returns when it is done. On the loop thread itself fn runs at once,
  // ahead of queued tasks, because waiting there would block the thread that has to do the work.
  // From another thread before run(), the call blocks until the loop starts or is shut down, so no
  // mutex that a task needs may be held.
  core::Status run_on_loop(std::function<void()> fn) {
    if (on_loop_thread()) {
      fn();
      return core::ok();
    }
    auto waiter = std::make_shared<Waiter>();
    if (!post(std::move(fn), waiter)) return fail(ErrorKind::Unavailable, "the event loop has ended");
    std::unique_lock lock(waiter->m);
    // The predicate also covers a task that finished before this wait began.
    waiter->cv.wait(lock, [&] { return waiter->state != Waiter::State::Pending; });
    if (waiter->state == Waiter::State::Cancelled) return fail(ErrorKind::Cancelled, "the event loop ended first");
    return core::ok();
  }

  // The first request wins: a later one leaves the exit code as it is. Flag and marker are set
  // under one lock, so no task can slip in behind the marker.
  void request_exit(int code) {
    {
      std::lock_guard lock(loop_mu);
      if (loop == Loop::Ended || exit_pending) return;
      exit_pending = true;
      exit_code = code;
      queue.push_back(Task{{}, nullptr, true});
    }
    loop_cv.notify_one();
  }

  // Tasks still queued are not run; their waiters wake with Cancelled. A second call finds an
  // empty queue and does no harm.
  void end_loop() {
    std::deque<Task> rest;
    {
      std::lock_guard lock(loop_mu);
      // Marked as ended in the same locked block that takes the queue. Otherwise a task posted in
      // between would stay queued and its waiter would never wake.
      loop = Loop::Ended;
      rest.swap(queue);
    }
    loop_thread.store(std::thread::id{});
    for (auto& t : rest) {
      if (t.waiter) t.waiter->finish(Waiter::State::Cancelled);
    }
  }

  // Breaks the cycles that handlers holding handles would make.
  void shutdown() {
    {
      std::lock_guard lock(loop_mu);
      if (loop == Loop::Running) return;  // the loop's own App is still running it
    }
    end_loop();
    // Stopped before the handlers and managed values are released, as work on the runtime may use
    // them.
    stop_runtime();
    setup = nullptr;
    on_run_event = nullptr;
    // Taken out under the lock and destroyed after it, because destroying what a handler captured
    // can run code that needs the same mutex. The trays, managed values and notifications below
    // are swapped out for the same reason.
    InvokeHandler handler;
    {
      std::lock_guard lock(handler_mu);
      handler.swap(invoke_handler);
    }
    handler = nullptr;
    std::vector<std::shared_ptr<WindowState>> ws;
    {
      std::lock_guard lock(win_mu);
      ws.swap(windows);
      for (auto& w : ws) {
        w->handlers.items.clear();
        // Window handles that outlive the App now report that the window no longer exists. No
        // Destroyed event is sent, as the loop has ended.
        w->destroyed = true;
      }
      focused.clear();
    }
    std::vector<std::shared_ptr<TrayState>> ts;
    {
      std::lock_guard lock(tray_mu);
      ts.swap(trays);
    }
    for (auto& t : ts) {
      t->on_menu_event = nullptr;
      t->on_tray_icon_event = nullptr;
      t->menu.clear();
    }
    // The values are destroyed when this function returns, without state_mu held. A lookup made by
    // one of their destructors finds nothing rather than deadlocking.
    decltype(managed) m;
    {
      std::lock_guard lock(state_mu);
      m.swap(managed);
    }
    {
      std::lock_guard lock(ev_mu);
      listeners.clear();
      subscribers.items.clear();
    }
    std::vector<Toast> gone;
    {
      std::lock_guard lock(toast_mu);
      gone.swap(toasts);
    }
  }

  // The reference stays good as long as the core lives, because the runtime is never replaced once
  // made.
  AsyncRuntime& get_runtime() {
    std::lock_guard lock(runtime_mu);
    if (!runtime) {
      runtime = std::make_shared<AsyncRuntime>();
      // A runtime asked for after the App went is stopped from the start.
      if (runtime_closed) runtime->shutdown();
    }
    return *runtime;
  }

  // The flag is set under the lock, so a runtime created later starts out stopped. The shutdown
  // itself runs outside it, so that work finishing on the runtime can still call get_runtime().
  void stop_runtime() {
    std::shared_ptr<AsyncRuntime> rt;
    {
      std::lock_guard lock(runtime_mu);
      runtime_closed = true;
      rt = runtime;
    }
    if (rt) rt->shutdown();
  }

  // ---- windows ----

  core::Status window_check(const WindowState& ws) const {
    // The caller holds win_mu, which guards destroyed. An injected failure is reported ahead of a
    // missing window.
    if (auto f = fault(Facility::WindowRequests)) return fail(*f);
    if (ws.destroyed) return fail(ErrorKind::NotFound, "window " + ws.config.label + " no longer exists");
    return core::ok();
  }

  // Handlers run on the calling thread, one after another and without win_mu, so they may call
  // window methods. They all get the same event object, so a close_prevented set by one is visible
  // to the next and to the caller.
  void dispatch_window_event(const std::shared_ptr<WindowState>& ws, WindowEvent& ev) {
    std::vector<std::shared_ptr<WindowHandler>> hs;
    {
      std::lock_guard lock(win_mu);
      hs = ws->handlers.snapshot();
    }
    for (auto& h : hs) (*h)(ev);
  }

  // Request-caused events reach handlers on the loop, later.
  void post_window_event(const std::shared_ptr<WindowState>& ws, WindowEvent ev) {
    // The task keeps the core and the window state alive, which lets a Destroyed event arrive
    // after the window has left the list. Handlers are looked up at delivery, not now. The result
    // of post() is ignored: once an exit is pending the event is lost.
    auto self = shared_from_this();
    post([self, ws, ev]() mutable { self->dispatch_window_event(ws, ev); });
  }

  WindowEvent make_event(const std::shared_ptr<WindowState>& ws, WindowEventKind kind) {
    return WindowEvent{kind, window_handle(ws), {}, {}, false, false};
  }

  // The caller holds win_mu. Destroyed windows are not in the list, so their label is free for a
  // new window.
  std::shared_ptr<WindowState> find_window_locked(std::string_view label) const {
    for (const auto& w : windows) {
      if (w->config.label == label) return w;
    }
    return nullptr;
  }

  // Caller holds win_mu. Moves the focus to ws (or to none) and posts the
  // focus events.
  void move_focus_locked(const std::shared_ptr<WindowState>& to) {
    const std::string new_label = to ? to->config.label : std::string();
    // Focusing the focused window again changes nothing and sends no events.
    if (new_label == focused) return;
    if (!focused.empty()) {
      // The loss is posted before the gain below, so the handlers see the old window lose the
      // focus first.
      if (auto from = find_window_locked(focused)) {
        auto ev = make_event(from, WindowEventKind::Focused);
        ev.focused = false;
        post_window_event(from, ev);
      }
    }
    focused = new_label;
    if (to) {
      auto ev = make_event(to, WindowEventKind::Focused);
      ev.focused = true;
      post_window_event(to, ev);
    }
  }

  // The focus goes to no window; nothing picks a successor.
  void drop_focus_locked(const std::shared_ptr<WindowState>& ws) {
    if (focused == ws->config.label) move_focus_locked(nullptr);
  }

  bool can_focus_locked(const WindowState& ws) const {
    return ws.attributes.focusable && ws.visible && !ws.minimized && !ws.destroyed;
  }

  // The monitor whose bounds are nearest to p (0 inside); the first listed wins a tie.
  std::optional<Monitor> monitor_near_locked(Position p) const {
    std::optional<Monitor> best;
    std::int64_t best_d = 0;
    for (const auto& m : monitors) {
      // The distance on each axis is 0 inside the bounds. For a monitor from 0 to 1920, x = 2000
      // clamps to 1920 and gives 80, while x = 1920 itself still counts as inside. The 64-bit type
      // keeps the squares below from overflowing int.
      const std::int64_t dx = p.x - std::clamp<std::int64_t>(p.x, m.position.x, std::int64_t{m.position.x} + m.size.width);
      const std::int64_t dy = p.y - std::clamp<std::int64_t>(p.y, m.position.y, std::int64_t{m.position.y} + m.size.height);
      const std::int64_t d = dx * dx + dy * dy;
      if (!best || d < best_d) {
        best = m;
        best_d = d;
      }
    }
    return best;
  }

  void hide_locked(const std::shared_ptr<WindowState>& ws) {
    ws->visible = false;
    drop_focus_locked(ws);
  }

  // The focus is dropped while the window is still listed, because move_focus_locked() finds the
  // losing window by label. Erasing it first would lose the Focused event, which is also meant to
  // come before Destroyed.
  void destroy_locked(const std::shared_ptr<WindowState>& ws) {
    if (ws->destroyed) return;
    ws->visible = false;
    drop_focus_locked(ws);
    ws->destroyed = true;
    std::erase(windows, ws);
    post_window_event(ws, make_event(ws, WindowEventKind::Destroyed));
  }

  // On the loop: the close button's path.
  void handle_close_request(const std::shared_ptr<WindowState>& ws) {
    {
      // The request was queued, so the window may have been destroyed before its turn came.
      std::lock_guard lock(win_mu);
      if (ws->destroyed) return;
    }
    auto ev = make_event(ws, WindowEventKind::CloseRequested);
    // Called without the lock, as a handler may hide or destroy the window itself.
    dispatch_window_event(ws, ev);
    if (ev.close_prevented) return;
    // If a handler destroyed the window meanwhile, destroy_locked() returns at once and no second
    // Destroyed event is posted.
    std::lock_guard lock(win_mu);
    if (ws->config.close_hides) {
      hide_locked(ws);
    } else {
      destroy_locked(ws);
    }
  }

  core::Result<Window> create_window(WindowConfig config) {
    if (auto f = fault(Facility::WindowRequests)) return fail(*f);  // the web view cannot be created
    if (config.label.empty()) return fail(ErrorKind::Invalid, "a window needs a label");
    auto ws = std::make_shared<WindowState>();
    ws->title = config.title;
    ws->always_on_top = config.always_on_top;
    ws->size = config.size;
    // Each side is raised on its own: 300 by 200 with a minimum of 400 by 100 becomes 400 by 200.
    if (config.min_size) {
      ws->size.width = std::max(ws->size.width, config.min_size->width);
      ws->size.height = std::max(ws->size.height, config.min_size->height);
    }
    // An explicit position wins over center; with neither, the default Position stays.
    if (config.position) {
      ws->position = *config.position;
    } else if (config.center) {
      ws->position = centred(ws->size);
    }
    ws->attributes.focusable = config.focusable;
    ws->attributes.skip_taskbar = config.skip_taskbar;
    ws->attributes.shadow = config.decorations;
    ws->config = std::move(config);
    std::lock_guard lock(win_mu);
    // Handles go up by 0x10, as 0x10010, 0x10020 and so on. One is used up even when the label
    // turns out to be taken, so gaps are possible.
    ws->native_handle = next_native_handle;
    next_native_handle += 0x10;
    // Check and insertion share one lock, so two threads cannot both create the same label.
    if (find_window_locked(ws->config.label)) {
      return fail(ErrorKind::Invalid, "a window labelled " + ws->config.label + " already exists");
    }
    windows.push_back(ws);
    if (ws->config.visible) {
      ws->visible = true;
      // The focus event is only posted here, so a handler registered on the returned window before
      // the loop gets to it still receives it.
      if (ws->config.focus && can_focus_locked(*ws)) move_focus_locked(ws);
    }
    return window_handle(ws);
  }

  // Centres within kMonitorSize, whatever monitors set_monitors() has listed. A window larger than
  // that gets negative coordinates.
  static Position centred(Size s) { return {(kMonitorSize.width - s.width) / 2, (kMonitorSize.height - s.height) / 2}; }

  // The caller holds win_mu. Moving to the current position sends no event.
  void set_position_locked(const std::shared_ptr<WindowState>& ws, Position p) {
    if (ws->position == p) return;
    ws->position = p;
    auto ev = make_event(ws, WindowEventKind::Moved);
    ev.position = p;
    post_window_event(ws, ev);
  }

  // ---- events ----

  static core::Status check_payload(std::string_view payload) {
    // Only checks the syntax and keeps nothing of the parse. An empty text is not JSON and is
    // refused too.
    if (!nlohmann::json::accept(payload)) return fail(ErrorKind::Invalid, "event payload is not JSON");
    return core::ok();
  }

  // Handlers run on the calling thread, not on the loop, and outside ev_mu, so they may listen or
  // unlisten. Names must match exactly.
  void deliver_to_listeners(const Event& ev) {
    std::vector<std::shared_ptr<EventHandler>> hs;
    {
      std::lock_guard lock(ev_mu);
      for (const auto& [name, entry] : listeners) {
        if (name == ev.name) hs.push_back(entry.second);
      }
    }
    for (auto& h : hs) (*h)(ev);
  }
};

}  // namespace detail

using detail::ShellCore;
using detail::WindowState;

// ---- Window ----

const std::string& Window::label() const { return state_->config.label; }
const WindowConfig& Window::config() const { return state_->config; }

core::Status Window::show() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->visible = true;
  // Showing does not undo minimising, so a minimised window becomes visible without getting the
  // focus.
  if (state_->config.focus && core_->can_focus_locked(*state_)) core_->move_focus_locked(state_);
  return core::ok();
}

core::Status Window::hide() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  core_->hide_locked(state_);
  return core::ok();
}

// Succeeds even when the focus does not move; is_focused() tells whether it did.
core::Status Window::set_focus() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  // A hidden, minimised or non-focusable window cannot take the focus.
  if (core_->can_focus_locked(*state_)) core_->move_focus_locked(state_);
  return core::ok();
}

// The window stays visible in the sense of is_visible(); only the focus is given up.
core::Status Window::minimize() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->minimized = true;
  core_->drop_focus_locked(state_);
  return core::ok();
}

// Does not give the focus back; that takes a set_focus() afterwards.
core::Status Window::unminimize() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->minimized = false;
  return core::ok();
}

core::Status Window::center() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  core_->set_position_locked(state_, ShellCore::centred(state_->size));
  return core::ok();
}

core::Status Window::set_always_on_top(bool on) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->always_on_top = on;
  return core::ok();
}

core::Status Window::set_position(Position p) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  core_->set_position_locked(state_, p);
  return core::ok();
}

core::Status Window::set_size(Size s) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  // A zero or negative side is an error, while a positive one below the minimum is quietly raised
  // to it.
  if (s.width <= 0 || s.height <= 0) return fail(ErrorKind::Invalid, "window size must be positive");
  if (const auto& min = state_->config.min_size) {
    s.width = std::max(s.width, min->width);
    s.height = std::max(s.height, min->height);
  }
  // Compared after the minimum is applied, so asking a window already at its minimum to shrink
  // further sends no Resized event.
  if (state_->size == s) return core::ok();
  state_->size = s;
  auto ev = core_->make_event(state_, WindowEventKind::Resized);
  ev.size = s;
  core_->post_window_event(state_, ev);
  return core::ok();
}

core::Status Window::set_title(std::string title) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->title = std::move(title);
  return core::ok();
}

core::Status Window::set_icon(const Image& icon) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  if (!icon.well_formed()) return fail(ErrorKind::Invalid, "window icon image is malformed");
  // Only the fact that an icon was set is kept, not the image.
  state_->has_icon = true;
  return core::ok();
}

core::Status Window::set_focusable(bool on) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->attributes.focusable = on;
  // Switching it off takes the focus away at once; switching it back on does not restore it.
  if (!on) core_->drop_focus_locked(state_);
  return core::ok();
}

core::Status Window::set_shadow(bool on) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->attributes.shadow = on;
  return core::ok();
}

core::Status Window::set_skip_taskbar(bool on) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->attributes.skip_taskbar = on;
  return core::ok();
}

core::Status Window::set_visible_on_all_workspaces(bool on) {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->attributes.visible_on_all_workspaces = on;
  return core::ok();
}

// Leaves the focus alone, and counts every call, even when the window is already in front.
core::Status Window::raise_topmost_without_activation() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  state_->in_front = true;
  ++state_->topmost_raises;
  return core::ok();
}

// Success means only that the request was queued. The window can still exist afterwards, as a
// handler may prevent the close or the configuration may turn it into hiding.
core::Status Window::close() {
  {
    std::lock_guard lock(core_->win_mu);
    if (auto st = core_->window_check(*state_); !st) return st;
  }
  auto c = core_;
  auto ws = state_;
  if (!c->post([c, ws] { c->handle_close_request(ws); })) {
    return fail(ErrorKind::Unavailable, "the event loop has ended");
  }
  return core::ok();
}

// Goes past the close path: no CloseRequested event is sent, so no handler can prevent it, and
// close_hides is not consulted.
core::Status Window::destroy() {
  std::lock_guard lock(core_->win_mu);
  if (auto st = core_->window_check(*state_); !st) return st;
  core_->destroy_locked(state_);
  return core::ok();
}

namespace {

// Answers f() under the window lock, unless the window is gone or failing.
template <class F>
auto window_query(ShellCore& c, const WindowState& ws, F f) -> core::Result<decltype(f())> {
  std::lock_guard lock(c.win_mu);
  if (auto st = c.window_check(ws); !st) return fail(st.error());
  // Runs with win_mu held, so f may read state and call the core's _locked helpers, but not Window
  // methods that lock again.
  return f();
}

}  // namespace

core::Result<bool> Window::is_visible() const {
  return window_query(*core_, *state_, [&] { return state_->visible; });
}
core::Result<bool> Window::is_focused() const {
  return window_query(*core_, *state_, [&] { return core_->focused == state_->config.label; });
}
core::Result<bool> Window::is_minimized() const {
  return window_query(*core_, *state_, [&] { return state_->minimized; });
}
core::Result<bool> Window::is_always_on_top() const {
  return window_query(*core_, *state_, [&] { return state_->always_on_top; });
}
core::Result<Position> Window::position() const {
  return window_query(*core_, *state_, [&] { return state_->position; });
}
core::Result<Size> Window::size() const {
  return window_query(*core_, *state_, [&] { return state_->size; });
}
core::Result<std::string> Window::title() const {
  return window_query(*core_, *state_, [&] { return state_->title; });
}

core::Result<std::uint64_t> Window::native_handle() const {
  return window_query(*core_, *state_, [&] { return state_->native_handle; });
}
core::Result<std::optional<Monitor>> Window::current_monitor() const {
  // Checked before the window itself, so an injected monitor failure is reported even for a
  // destroyed window.
  if (auto f = core_->fault(Facility::Monitors)) return fail(*f);
  return window_query(*core_, *state_, [&] { return core_->monitor_near_locked(state_->position); });
}
core::Result<Size> Window::outer_size() const {
  return window_query(*core_, *state_, [&] {
    // Reads the monitor list directly, so an injected Monitors failure does not affect the size.
    const auto m = core_->monitor_near_locked(state_->position);
    const double scale = m ? m->scale_factor : 1.0;
    // For example, 800 by 600 on a monitor scaled 1.5 gives 1200 by 900. Fractions are rounded to
    // the nearest whole number, so 801 at 1.25 gives 1001.
    return Size{static_cast<int>(std::lround(state_->size.width * scale)),
                static_cast<int>(std::lround(state_->size.height * scale))};
  });
}

// This getter and the other plain ones below skip window_check(), so they still answer after the
// window is destroyed or while a failure is injected.
Window::Attributes Window::attributes() const {
  std::lock_guard lock(core_->win_mu);
  return state_->attributes;
}

bool Window::in_front() const {
  std::lock_guard lock(core_->win_mu);
  return state_->in_front;
}

std::uint64_t Window::topmost_raises() const {
  std::lock_guard lock(core_->win_mu);
  return state_->topmost_raises;
}

// Not subject to injected failures. A window that had the focus loses it and gets the posted
// Focused event.
void Window::simulate_hidden_by_system() {
  std::lock_guard lock(core_->win_mu);
  if (!state_->destroyed) core_->hide_locked(state_);
}

void Window::simulate_pushed_behind() {
  std::lock_guard lock(core_->win_mu);
  state_->in_front = false;
}

bool Window::has_icon() const {
  std::lock_guard lock(core_->win_mu);
  return state_->has_icon;
}

bool Window::exists() const {
  std::lock_guard lock(core_->win_mu);
  return !state_->destroyed;
}

// The handler goes after the ones already registered and sees events dispatched from now on,
// including ones posted earlier but not yet delivered.
Window::HandlerId Window::on_window_event(std::function<void(WindowEvent&)> handler) {
  const auto id = core_->next_id++;
  std::lock_guard lock(core_->win_mu);
  state_->handlers.add(id, std::move(handler));
  return id;
}

void Window::remove_window_event_handler(HandlerId id) {
  std::lock_guard lock(core_->win_mu);
  state_->handlers.remove(id);
}

// Unlike close(), this returns only after the handlers have run and the window was hidden,
// destroyed or kept.
core::Status Window::simulate_close_request() {
  if (!exists()) return fail(ErrorKind::NotFound, "window " + label() + " no longer exists");
  auto c = core_;
  auto ws = state_;
  return c->run_on_loop([c, ws] { c->handle_close_request(ws); });
}

core::Status Window::simulate_focus_lost() {
  if (!exists()) return fail(ErrorKind::NotFound, "window " + label() + " no longer exists");
  auto c = core_;
  auto ws = state_;
  // Clears the focus and dispatches the event directly instead of using move_focus_locked(), which
  // would only post it. The handlers have therefore run when the call returns.
  return c->run_on_loop([c, ws] {
    bool had = false;
    {
      std::lock_guard lock(c->win_mu);
      had = c->focused == ws->config.label;
      // Cleared before the dispatch, so a handler that asks is_focused() already gets false.
      if (had) c->focused.clear();
    }
    if (!had) return;
    auto ev = c->make_event(ws, WindowEventKind::Focused);
    ev.focused = false;
    c->dispatch_window_event(ws, ev);
  });
}

core::Status Window::simulate_move(Position p) {
  if (!exists()) return fail(ErrorKind::NotFound, "window " + label() + " no longer exists");
  auto c = core_;
  auto ws = state_;
  return c->run_on_loop([c, ws, p] {
    {
      std::lock_guard lock(c->win_mu);
      // Moving to the same position calls no handler, as with set_position().
      if (ws->position == p) return;
      ws->position = p;
    }
    auto ev = c->make_event(ws, WindowEventKind::Moved);
    ev.position = p;
    c->dispatch_window_event(ws, ev);
  });
}

AppHandle Window::app_handle() const { return AppHandle(core_); }

// ---- MenuItem ----

const std::string& MenuItem::id() const { return state_->id; }
bool MenuItem::is_separator() const { return state_->separator; }

std::string MenuItem::text() const {
  std::lock_guard lock(state_->m);
  return state_->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(state_->m);
  return state_->enabled;
}

core::Status MenuItem::set_text(std::string text) {
  if (auto f = core_->fault(Facility::Menu)) return fail(*f);
  if (state_->separator) return fail(ErrorKind::Invalid, "a separator has no text");
  std::lock_guard lock(state_->m);
  state_->text = std::move(text);
  return core::ok();
}

core::Status MenuItem::set_enabled(bool enabled) {
  if (auto f = core_->fault(Facility::Menu)) return fail(*f);
  std::lock_guard lock(state_->m);
  state_->enabled = enabled;
  return core::ok();
}

// ---- Tray ----

const std::string& Tray::id() const { return state_->id; }

std::string Tray::tooltip() const {
  std::lock_guard lock(core_->tray_mu);
  return state_->tooltip;
}

bool Tray::has_icon() const {
  std::lock_guard lock(core_->tray_mu);
  return state_->has_icon;
}

bool Tray::menu_on_left_click() const { return state_->menu_on_left_click; }

std::vector<MenuItem> Tray::menu() const {
  std::lock_guard lock(core_->tray_mu);
  return state_->menu;
}

core::Status Tray::set_tooltip(std::string tooltip) {
  if (auto f = core_->fault(Facility::Tray)) return fail(*f);
  std::lock_guard lock(core_->tray_mu);
  state_->tooltip = std::move(tooltip);
  return core::ok();
}

// Only the first entry with this id is considered, and separators never match. A disabled entry is
// an error, whereas a tray without a menu handler accepts the click and does nothing.
core::Status Tray::click_menu_item(std::string_view id) {
  std::function<void(AppHandle&, const MenuEvent&)> handler;
  {
    std::lock_guard lock(core_->tray_mu);
    auto it = std::find_if(state_->menu.begin(), state_->menu.end(),
                           [&](const MenuItem& m) { return !m.is_separator() && m.id() == id; });
    if (it == state_->menu.end()) return fail(ErrorKind::NotFound, "no menu entry " + std::string(id));
    if (!it->enabled()) return fail(ErrorKind::Invalid, "menu entry " + std::string(id) + " is disabled");
    // Copied so that it can be called on the loop without tray_mu; a handler may then read the
    // tray's menu or tooltip.
    handler = state_->on_menu_event;
  }
  if (!handler) return core::ok();
  auto c = core_;
  MenuEvent ev{std::string(id)};
  return c->run_on_loop([c, handler, ev] {
    AppHandle app(c);
    handler(app, ev);
  });
}

// Sent as a single button-up event. It does not open the menu or consult menu_on_left_click.
core::Status Tray::click(MouseButton button) {
  return simulate_icon_event(TrayIconEvent{TrayIconEventKind::Click, button, ButtonState::Up, {}});
}

core::Status Tray::simulate_icon_event(const TrayIconEvent& event) {
  std::function<void(Tray&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(core_->tray_mu);
    handler = state_->on_tray_icon_event;
  }
  if (!handler) return core::ok();
  // The handler takes a mutable Tray, and this copy keeps the tray's state alive until the task
  // has run.
  Tray self = *this;
  return core_->run_on_loop([self, handler, event]() mutable { handler(self, event); });
}

AppHandle Tray::app_handle() const { return AppHandle(core_); }

// ---- AppHandle ----

bool AppHandle::post(std::function<void()> fn) const { return core_->post(std::move(fn)); }

core::Status AppHandle::run_on_loop(std::function<void()> fn) const { return core_->run_on_loop(std::move(fn)); }

bool AppHandle::on_loop_thread() const { return core_->on_loop_thread(); }

void AppHandle::exit(int code) const { core_->request_exit(code); }

core::Result<Window> AppHandle::create_window(WindowConfig config) const {
  return core_->create_window(std::move(config));
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->win_mu);
  if (auto ws = core_->find_window_locked(label)) return core_->window_handle(ws);
  return std::nullopt;
}

Monitor default_monitor() {
  return Monitor{"\\\\.\\DISPLAY1", {0, 0}, kMonitorSize, {0, 0}, {kMonitorSize.width, kMonitorSize.height - 40}, 1.0};
}

core::Result<std::vector<Monitor>> AppHandle::available_monitors() const {
  if (auto f = core_->fault(Facility::Monitors)) return fail(*f);
  std::lock_guard lock(core_->win_mu);
  return core_->monitors;
}

core::Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  if (auto f = core_->fault(Facility::Monitors)) return fail(*f);
  std::lock_guard lock(core_->win_mu);
  // No primary monitor is a successful empty answer, not an error. With two monitors listed, an
  // index of 2 ends up here.
  if (!core_->primary_monitor || *core_->primary_monitor >= core_->monitors.size()) return std::optional<Monitor>{};
  return std::optional<Monitor>{core_->monitors[*core_->primary_monitor]};
}

// The index is not checked here but when it is read. Windows keep their positions and get no
// event; their monitor is worked out anew at each query.
void AppHandle::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) const {
  std::lock_guard lock(core_->win_mu);
  core_->monitors = std::move(monitors);
  core_->primary_monitor = primary;
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->win_mu);
  std::vector<Window> out;
  for (const auto& ws : core_->windows) out.push_back(core_->window_handle(ws));
  return out;
}

// The focus is stored as a label, so the window is looked up again on each call.
std::optional<Window> AppHandle::focused_window() const {
  std::lock_guard lock(core_->win_mu);
  if (core_->focused.empty()) return std::nullopt;
  if (auto ws = core_->find_window_locked(core_->focused)) return core_->window_handle(ws);
  return std::nullopt;
}

// The entry belongs to no tray until it is passed in a TrayConfig's menu. Copies of the handle
// share one state, so a later set_text() shows in the menu as well.
core::Result<MenuItem> AppHandle::create_menu_item(std::string id, std::string text, bool enabled) const {
  if (auto f = core_->fault(Facility::Menu)) return fail(*f);
  if (id.empty()) return fail(ErrorKind::Invalid, "a menu entry needs an id");
  auto st = std::make_shared<detail::MenuItemState>();
  st->id = std::move(id);
  st->text = std::move(text);
  st->enabled = enabled;
  return MenuItem(core_, std::move(st));
}

core::Result<MenuItem> AppHandle::create_separator() const {
  if (auto f = core_->fault(Facility::Menu)) return fail(*f);
  auto st = std::make_shared<detail::MenuItemState>();
  st->separator = true;
  // A separator counts as disabled and has an empty id.
  st->enabled = false;
  return MenuItem(core_, std::move(st));
}

core::Result<Tray> AppHandle::create_tray(TrayConfig config) const {
  if (auto f = core_->fault(Facility::Tray)) return fail(*f);
  if (config.icon && !config.icon->well_formed()) return fail(ErrorKind::Invalid, "tray icon image is malformed");
  auto st = std::make_shared<detail::TrayState>();
  st->id = std::move(config.id);
  st->menu = std::move(config.menu);
  st->menu_on_left_click = config.menu_on_left_click;
  st->has_icon = config.icon.has_value();
  st->tooltip = std::move(config.tooltip);
  st->on_menu_event = std::move(config.on_menu_event);
  st->on_tray_icon_event = std::move(config.on_tray_icon_event);
  // Held from the search for a duplicate id to the insertion, so two trays cannot take the same id
  // at once.
  std::lock_guard lock(core_->tray_mu);
  for (const auto& t : core_->trays) {
    if (t->id == st->id) return fail(ErrorKind::Invalid, "a tray icon with id " + st->id + " already exists");
  }
  core_->trays.push_back(st);
  return Tray(core_, st);
}

std::optional<Tray> AppHandle::tray(std::string_view id) const {
  std::lock_guard lock(core_->tray_mu);
  for (const auto& t : core_->trays) {
    if (t->id == id) return Tray(core_, t);
  }
  return std::nullopt;
}

// Needs no lock, as the icon is set only while building.
std::optional<Image> AppHandle::default_window_icon() const { return core_->default_icon; }

// The first value of a type stays; a second one is discarded and the answer is false.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  return core_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

core::Status AppHandle::emit(std::string_view name, std::string_view payload_json) const {
  // No event carries a secret the program holds, whoever put it in the text.
  if (!core::known_secrets().occurs_in(payload_json)) return emit_with_secret(name, payload_json);
  return emit_with_secret(name, core::known_secrets().scrub(payload_json));
}

// Delivers on the calling thread, so every handler has run by the time it returns. Subscribers see
// each event whatever its name and come first; listeners follow if the name matches. The event's
// window label is left empty, which sets it apart from events coming from a page.
core::Status AppHandle::emit_with_secret(std::string_view name, std::string_view payload_json) const {
  if (auto f = core_->fault(Facility::Emit)) return fail(*f);
  if (auto st = ShellCore::check_payload(payload_json); !st) return st;
  const Event ev{std::string(name), std::string(payload_json), {}};
  std::vector<std::shared_ptr<detail::EventHandler>> subs;
  {
    std::lock_guard lock(core_->ev_mu);
    // Copied out so that a handler may subscribe or unsubscribe without deadlocking on ev_mu.
    subs = core_->subscribers.snapshot();
  }
  for (auto& s : subs) (*s)(ev);
  core_->deliver_to_listeners(ev);
  return core::ok();
}

AppHandle::ListenerId AppHandle::listen(std::string name, std::function<void(const Event&)> handler) const {
  const auto id = core_->next_id++;
  std::lock_guard lock(core_->ev_mu);
  core_->listeners.emplace_back(std::move(name),
                                std::make_pair(id, std::make_shared<detail::EventHandler>(std::move(handler))));
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->ev_mu);
  std::erase_if(core_->listeners, [id](const auto& l) { return l.second.first == id; });
}

// Reaches listeners only: subscribers watch what the program emits, not what a page sends. An
// injected Emit failure does not apply here.
core::Status AppHandle::deliver_frontend_event(std::string_view name, std::string_view payload_json,
                                               std::string_view window_label) const {
  if (auto st = ShellCore::check_payload(payload_json); !st) return st;
  core_->deliver_to_listeners(Event{std::string(name), std::string(payload_json), std::string(window_label)});
  return core::ok();
}

AppHandle::ListenerId AppHandle::subscribe_emitted(std::function<void(const Event&)> handler) const {
  const auto id = core_->next_id++;
  std::lock_guard lock(core_->ev_mu);
  core_->subscribers.add(id, std::move(handler));
  return id;
}

void AppHandle::unsubscribe_emitted(ListenerId id) const {
  std::lock_guard lock(core_->ev_mu);
  core_->subscribers.remove(id);
}

void AppHandle::invoke_async(std::string command, InvokePayload payload, std::string window_label,
                             std::function<void(core::Result<std::string>)> on_reply) const {
  // A copy for the error messages, as command is moved into the invocation on the next line.
  const std::string name = command;
  Invocation inv(std::move(command), std::move(payload), std::move(window_label), *this,
                 InvokeResponder(name, std::move(on_reply)));
  // A copy, so an App dropped meanwhile does not pull the handler away
  // from a bridge thread still delivering a call.
  InvokeHandler handler;
  {
    std::lock_guard lock(core_->handler_mu);
    handler = core_->invoke_handler;
  }
  bool recognised = false;
  if (handler) {
    try {
      // True means the handler took the command on, not that it has answered. It may keep the
      // responder and reply later from another thread.
      recognised = handler(inv);
    } catch (const std::exception& e) {
      // Whatever still holds the responder answers it; this only covers a
      // handler that threw before taking the invocation over.
      inv.responder.try_reject("command " + name + " failed: " + e.what());
      return;
    } catch (...) {
      inv.responder.try_reject("command " + name + " failed");
      return;
    }
  }
  // Does nothing if the handler moved the responder out, because the one left here is then empty.
  if (!recognised) inv.responder.try_reject("command " + name + " not found");
}

// Blocks the calling thread until the reply comes, so the command must not need that thread to
// finish. Called on the loop thread, it would wait forever for a handler that posts to the loop
// and answers from there.
core::Result<std::string> AppHandle::invoke(std::string_view command, std::string_view args_json,
                                            std::string_view window_label) const {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<core::Result<std::string>> reply;
  };
  // Shared with the callback, because the replying thread still touches cv after releasing the
  // mutex. By then this function may have woken up and returned.
  auto slot = std::make_shared<Slot>();
  invoke_async(std::string(command), InvokePayload{false, std::string(args_json)}, std::string(window_label),
               [slot](core::Result<std::string> r) {
                 {
                   std::lock_guard lock(slot->m);
                   slot->reply.emplace(std::move(r));
                 }
                 slot->cv.notify_all();
               });
  // No deadline needed: the responder answers when it is destroyed at the
  // latest.
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

AsyncRuntime& AppHandle::runtime() const { return core_->get_runtime(); }

// ---- InvokeResponder ----

struct InvokeResponder::State {
  std::string command;
  std::mutex m;
  Reply reply;  // reset once answered
  bool answered = false;
};

InvokeResponder::InvokeResponder(std::string command, Reply reply) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->reply = std::move(reply);
}

// A responder dropped without an answer reports an error, so the caller is not left waiting. One
// that was moved from has no state and stays silent, and one already answered is ignored quietly.
InvokeResponder::~InvokeResponder() {
  if (state_) answer(fail(ErrorKind::Internal, "command " + state_->command + " ended without an answer"), true);
}

InvokeResponder::InvokeResponder(InvokeResponder&& other) noexcept : state_(std::move(other.state_)) {}

InvokeResponder& InvokeResponder::operator=(InvokeResponder&& other) noexcept {
  if (this != &other) {
    // The command held until now would lose its responder here, so it is answered first.
    if (state_) answer(fail(ErrorKind::Internal, "command " + state_->command + " ended without an answer"), true);
    state_ = std::move(other.state_);
  }
  return *this;
}

// Passes on the first answer only. When two threads race, the one that sets answered under the
// lock wins and the other gets false; quiet decides whether a late answer is logged.
bool InvokeResponder::answer(core::Result<std::string> reply, bool quiet) {
  if (!state_) return false;
  Reply fn;
  {
    std::lock_guard lock(state_->m);
    if (state_->answered) {
      if (!quiet) {
        core::log::error("quelby_lib::host::shell", "[shell] command {} answered twice; the second answer is dropped",
                         state_->command);
      }
      return false;
    }
    state_->answered = true;
    // Taken out of the state so that the callback runs without the mutex, and so that what it
    // captured is released once it returns.
    fn = std::move(state_->reply);
    state_->reply = nullptr;
  }
  if (fn) fn(std::move(reply));
  return true;
}

void InvokeResponder::resolve(std::string json_text) { answer(std::move(json_text), false); }

// An error text never carries a secret the program holds (a peer's reply
// quoted in it may echo one).
namespace {
std::string without_known_secrets(std::string message) {
  return core::known_secrets().occurs_in(message) ? core::known_secrets().scrub(message) : std::move(message);
}
}  // namespace

// Differs from try_reject() only in that rejecting an answered command is logged as an error.
void InvokeResponder::reject(std::string message) {
  answer(fail(ErrorKind::Invalid, without_known_secrets(std::move(message))), false);
}

bool InvokeResponder::try_reject(std::string message) {
  return answer(fail(ErrorKind::Invalid, without_known_secrets(std::move(message))), true);
}

bool InvokeResponder::answered() const {
  // A responder that was moved from counts as answered, since nothing can be sent through it any
  // more.
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  return state_->answered;
}

const std::string& InvokeResponder::command() const {
  // Static, because the function returns a reference and an empty responder has no name to refer
  // to.
  static const std::string kNone;
  return state_ ? state_->command : kNone;
}

void AppHandle::inject_failure(Facility facility, std::optional<core::Error> error) const {
  std::lock_guard lock(core_->fault_mu);
  // Each facility holds at most one error. It stays in force for every later call until it is
  // replaced, or cleared by passing none.
  if (error) {
    core_->faults.insert_or_assign(facility, std::move(*error));
  } else {
    core_->faults.erase(facility);
  }
}

// ---- App ----

App::~App() {
  // The pointer is null after a move, and the core then belongs to the other App.
  if (core_) core_->shutdown();
}

App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    // The App being replaced is shut down first, so its waiters are cancelled and its handlers
    // released.
    if (core_) core_->shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

// Turns the calling thread into the loop thread and returns the exit code. It works once per App;
// a second call is an error even after a failed setup.
core::Result<int> App::run() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.loop_mu);
    if (c.ran) return fail(ErrorKind::Invalid, "the event loop already ran");
    c.ran = true;
    c.loop = ShellCore::Loop::Running;
  }
  c.loop_thread.store(std::this_thread::get_id());
  AppHandle app(core_);
  // The loop already counts as running, so setup may post tasks, which wait in the queue, and
  // run_on_loop() executes directly. If setup fails, the queued tasks are cancelled and no run
  // event is sent, not even Exit.
  if (c.setup) {
    if (auto st = c.setup(app); !st) {
      c.end_loop();
      return fail(st.error());
    }
  }
  if (c.on_run_event) c.on_run_event(app, RunEvent{RunEventKind::Ready, 0});
  int code = 0;
  for (;;) {
    // Declared inside the loop, so a finished task and what it captured are gone before the next
    // wait.
    detail::Task task;
    {
      std::unique_lock lock(c.loop_mu);
      c.loop_cv.wait(lock, [&] { return !c.queue.empty(); });
      task = std::move(c.queue.front());
      c.queue.pop_front();
      if (task.exit_marker) {
        code = c.exit_code;
        break;
      }
    }
    // Runs without loop_mu, so a task may post further tasks or request the exit.
    task.fn();
    if (task.waiter) task.waiter->finish(detail::Waiter::State::Done);
  }
  // New posts are already refused at this point, but run_on_loop() still works on this thread
  // because loop_thread is set until end_loop().
  if (c.on_run_event) c.on_run_event(app, RunEvent{RunEventKind::ExitRequested, code});
  c.end_loop();
  // After end_loop() this thread no longer counts as the loop thread, so here run_on_loop() fails
  // with Unavailable.
  if (c.on_run_event) c.on_run_event(app, RunEvent{RunEventKind::Exit, code});
  return code;
}

// ---- ShellBuilder ----

ShellBuilder::ShellBuilder() : core_(std::make_shared<ShellCore>()) {}

ShellBuilder::~ShellBuilder() {
  if (core_) core_->shutdown();
}

ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;

ShellBuilder& ShellBuilder::operator=(ShellBuilder&& other) noexcept {
  if (this != &other) {
    // An unused core of this builder is shut down before it is replaced, just as the destructor
    // does.
    if (core_) core_->shutdown();
    core_ = std::move(other.core_);
    windows_ = std::move(other.windows_);
  }
  return *this;
}

// Must come before build(), like the other setters that touch the core: build() gives core_ away
// and leaves it null. Calling it again replaces the earlier function.
ShellBuilder& ShellBuilder::setup(std::function<core::Status(AppHandle&)> fn) {
  core_->setup = std::move(fn);
  return *this;
}

ShellBuilder& ShellBuilder::on_run_event(std::function<void(AppHandle&, const RunEvent&)> fn) {
  core_->on_run_event = std::move(fn);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler fn) {
  core_->invoke_handler = std::move(fn);
  return *this;
}

ShellBuilder& ShellBuilder::window(WindowConfig config) {
  windows_.push_back(std::move(config));
  return *this;
}

ShellBuilder& ShellBuilder::default_window_icon(Image icon) {
  core_->default_icon = std::move(icon);
  return *this;
}

void ShellBuilder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->state_mu);
  // As with the handle's version, the first value of a type stays, but here nothing tells the
  // caller that a second one was discarded.
  core_->managed.emplace(type, std::move(value));
}

// Creates the windows in the order they were added, before the loop runs, so their first focus
// events wait in the queue. On failure the core stays with the builder, and the windows made so
// far go when the builder does.
core::Result<App> ShellBuilder::build() {
  if (!core_) return fail(ErrorKind::Invalid, "the builder was already used");
  AppHandle app(core_);
  for (auto& w : windows_) {
    auto made = app.create_window(std::move(w));
    if (!made) return fail(made.error());
  }
  windows_.clear();
  // Leaves core_ null, so a second build() is refused and the builder's destructor does not shut
  // down the App's core.
  return App(std::move(core_));
}

// Title and body are escaped, so an ampersand or angle bracket in them stays text and cannot
// change the structure of the XML.
std::string toast_markup(std::string_view title, std::string_view body) {
  auto escaped = [](std::string_view text) { return core::text::markup_escaped(text, core::text::Markup::Xml); };
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + escaped(title) + "</text><text>" +
         escaped(body) + "</text></binding></visual></toast>";
}

core::Result<std::uint64_t> AppHandle::show_os_notification(OsNotification notification) const {
  return show_os_notification(std::move(notification), ToastSender{});
}

core::Result<std::uint64_t> AppHandle::show_os_notification(OsNotification notification, ToastSender sender) const {
  if (auto f = core_->fault(Facility::Notifications)) return fail(*f);
  ShellCore::Toast t;
  t.shown.id = core_->next_id++;
  // Built before title and body are moved out of the notification below.
  t.shown.markup = toast_markup(notification.title, notification.body);
  t.shown.title = std::move(notification.title);
  t.shown.body = std::move(notification.body);
  t.shown.sender = std::move(sender);
  // Read before the callback is moved away, after which the test could give the wrong answer.
  t.shown.activatable = static_cast<bool>(notification.on_activated);
  if (notification.on_activated) {
    t.on_activated = std::make_shared<std::function<void(std::string_view)>>(std::move(notification.on_activated));
  }
  const auto id = t.shown.id;
  std::lock_guard lock(core_->toast_mu);
  core_->toasts.push_back(std::move(t));
  return id;
}

// Copies the records without their callbacks; activation goes by id.
std::vector<ShownOsNotification> AppHandle::os_notifications() const {
  std::lock_guard lock(core_->toast_mu);
  std::vector<ShownOsNotification> out;
  out.reserve(core_->toasts.size());
  for (const auto& t : core_->toasts) out.push_back(t.shown);
  return out;
}

// Calls the callback on the calling thread, not on the loop. The notification stays listed, so it
// can be activated again, and one without a callback succeeds without doing anything.
core::Status AppHandle::activate_os_notification(std::uint64_t id, std::string_view arguments) const {
  std::shared_ptr<std::function<void(std::string_view)>> handler;
  {
    std::lock_guard lock(core_->toast_mu);
    auto it = std::find_if(core_->toasts.begin(), core_->toasts.end(),
                           [&](const ShellCore::Toast& t) { return t.shown.id == id; });
    if (it == core_->toasts.end()) return fail(ErrorKind::NotFound, "no notification " + std::to_string(id));
    handler = it->on_activated;
  }
  // Outside the lock: a handler may show another notification.
  if (handler) (*handler)(arguments);
  return core::ok();
}

void show_and_focus_window(const AppHandle& app, std::string_view label) {
  auto window = app.window(std::string(label));
  // An unknown label is ignored. The focus has to come last below, as set_focus() has no effect
  // while the window is hidden or minimised.
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace quelby::host
