/*
 * Answers the front end's named shell calls, such as "window:show" or "path:join", taking JSON
 * text in and giving JSON text back. ShellFacilities::call looks the name up in one table built on
 * first use, parses the arguments into an object and runs the handler on this instance's Impl.
 * Handlers either act on the real windows, trays and events through the AppHandle or record what
 * was asked in Impl, where the query methods at the end read it back. Impl::mu guards that record
 * and is not recursive, so a helper that locks it must be called without it.
 */
#include "host/shell_facilities.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "core/numeric.h"
#include "core/panic.h"
#include "core/regex.h"
#include "host/folders.h"
#include "host/picked_files.h"
#include "host/shell_operations.h"

namespace quelby::host {

namespace {

using core::ErrorKind;
using core::fail;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Shared wording for every argument error: bad_args("tray:new", "not valid JSON") gives "invalid
// arguments for tray:new: not valid JSON", so a caller can tell which operation refused.
core::Error bad_args(std::string_view op, std::string_view why) {
  return core::Error(ErrorKind::Invalid, "invalid arguments for " + std::string(op) + ": " + std::string(why));
}

// Guarantees that handlers receive a JSON object. Empty text and a JSON null both become {}, so an
// operation without arguments can be called with nothing; a list, number or text at the top level
// is refused.
core::Result<json> parse_args(std::string_view op, std::string_view text) {
  if (text.empty()) return json::object();
  json j = core::parse_plain_or_discarded(text);
  if (j.is_discarded()) return fail(bad_args(op, "not valid JSON"));
  if (j.is_null()) return json::object();
  if (!j.is_object()) return fail(bad_args(op, "not a JSON object"));
  return j;
}

// A missing key and a value of the wrong type give the same error. Use this for required texts and
// optional_string where absence has a meaning.
core::Result<std::string> string_arg(std::string_view op, const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return fail(bad_args(op, std::string("`") + key + "` must be a text"));
  return it->get<std::string>();
}

// A value of another type counts as absent, so {"title": 5} behaves like {} and raises no error.
std::optional<std::string> optional_string(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Strict on purpose of type: 0, 1 and "true" are refused, as is a missing key.
core::Result<bool> bool_arg(std::string_view op, const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_boolean()) return fail(bad_args(op, std::string("`") + key + "` must be true or false"));
  return it->get<bool>();
}

// Logical pixels may come as fractions; rounded, saturating.
core::Result<int> int_arg(std::string_view op, const json& a, const char* key) {
  // Examples: 10.4 gives 10, 10.5 gives 11, -2.5 gives -3 (std::round goes away from zero at a
  // half), and 3000000000 gives 2147483647.
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return fail(bad_args(op, std::string("`") + key + "` must be a number"));
  if (it->is_number_integer()) {
    // is_number_integer is true for unsigned values too, so they are split off first. Read as
    // int64, a value above its maximum would turn negative and be clamped to the wrong end.
    if (it->is_number_unsigned()) {
      return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<int>::max()));
    }
    const auto v = it->get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
  return core::saturating_cast<int>(std::round(it->get<double>()));
}

// One entry that is not a text refuses the whole list, so no operation works on part of it. An
// empty list is accepted, and each caller decides what that means.
core::Result<std::vector<std::string>> string_list_arg(std::string_view op, const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_array()) return fail(bad_args(op, std::string("`") + key + "` must be a list of texts"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(bad_args(op, std::string("`") + key + "` must be a list of texts"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The nested braces make a JSON object, not a list, because each inner pair starts with a text
// key.
json position_json(Position p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }

json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

// No monitor is a valid answer and becomes null; a failed query is an error and has to be handled
// before this is called.
json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(nullptr); }

// Lifts a typed window query into a handler's result: the error passes through unchanged and the
// value takes its natural JSON form, such as true or a text.
template <class T>
core::Result<json> to_json(core::Result<T> r) {
  if (!r) return fail(r.error());
  return json(*r);
}

// For actions with nothing to report: success is JSON null, so call still has a document to
// return.
core::Result<json> unit(core::Status st) {
  if (!st) return fail(st.error());
  return json(nullptr);
}

// Compiled once, on first use, and kept for the life of the program. A pattern that does not
// compile is a programming error, hence the panic instead of an error result.
const core::Regex& open_rule() {
  static const core::Regex rule = [] {
    auto r = core::Regex::compile(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (!r) core::panic("the open rule does not compile: " + r.error().message);
    return std::move(*r);
  }();
  return rule;
}

}  // namespace

// Refuses unless a match is found at offset 0. An error from the matcher itself also ends in the
// refusal, so a failed check does not let the target through.
core::Status check_open_target(std::string_view target) {
  auto found = open_rule().find(target);
  if (found && *found && found->value().whole().start == 0) return core::ok();
  return fail(ErrorKind::Invalid, "Refused to open \"" + std::string(target) +
                                      "\": only mail, telephone and web links can be opened");
}

// The state behind one ShellFacilities. Fields from `windows` to `channels` are read and written
// under `mu`; `app`, `info` and `picked` are set in the constructor and not reassigned afterwards.
// Where both locks are needed, toggle_mu is taken first and mu second; the reverse order could
// deadlock.
struct ShellFacilities::Impl {
  using Handler = std::function<core::Result<json>(Impl&, std::string_view op, const json& args,
                                                   std::string_view caller)>;

  // What a Window does not keep itself, stored by window label. The restore fields have a meaning
  // only while `maximized` is true.
  struct WindowExtra {
    bool maximized = false;
    Position restore_position;
    Size restore_size;
    bool devtools = false;
    json effects;
  };

  // What a Tray does not keep itself, stored by tray id. A tray with no entry here counts as
  // present and gets default values when an operation first changes it.
  struct TrayExtra {
    // The tray still exists in the shell once this is set; live_tray treats it as gone, and
    // tray:new with the same id brings it back.
    bool removed = false;
    json icon;
    json menu;
    std::string title;
    bool visible = true;
    std::string temp_dir;
    bool icon_as_template = false;
    // Empty until an operation sets it or a removed tray is brought back. A newly created tray
    // receives the choice through its TrayConfig instead.
    std::optional<bool> menu_on_left_click;
  };

  AppHandle app;
  ShellInfo info;

  mutable std::mutex mu;
  std::mutex toggle_mu;  // one toggle at a time, across its reads and moves
  // std::less<> lets a string_view be looked up without building a string, which is_maximized and
  // devtools_open rely on.
  std::map<std::string, WindowExtra, std::less<>> windows;
  std::map<std::string, TrayExtra, std::less<>> trays;
  // One counter serves all three listener maps and the generated tray ids, so no number is handed
  // out twice: after listener 1 the next unnamed tray is "tray-2".
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::string> event_listeners;
  std::map<std::uint64_t, std::string> app_listeners;
  std::map<std::uint64_t, std::string> notification_listeners;
  // Holds no duplicates, because global_shortcut:register refuses a text already in the list.
  std::vector<std::string> shortcuts;
  bool autostart = false;
  std::vector<std::string> launch_links;
  bool restart = false;
  std::vector<std::string> opened;
  DialogAnswers answers;
  std::vector<ShownDialog> dialogs;
  // Separate from next_id, and used only for notifications that bring no integer id of their own.
  std::int64_t next_notification_id = 1;
  std::vector<RecordedNotification> active;
  json action_types = json::array();
  std::map<std::string, json> channels;

  // Shared with the rest of the application through the managed state; dialog:open adds the paths
  // it hands out.
  std::shared_ptr<PickedFiles> picked;

  Impl(AppHandle a, ShellInfo i) : app(std::move(a)), info(std::move(i)) {
    // All users must share one PickedFiles. If another thread manages one between the lookup and
    // manage(), manage() answers false and the winner's object is taken, so paths are not added to
    // a private copy nobody else sees.
    picked = app.state<PickedFiles>();
    if (!picked) {
      picked = std::make_shared<PickedFiles>();
      if (!app.manage(picked)) picked = app.state<PickedFiles>();
    }
  }

  // ---- helpers ----

  core::Result<Window> target_window(std::string_view op, const json& a, std::string_view caller) const {
    // Without a `label` the call is about the window that made it. A `label` that is present but
    // not a text, null included, is an error and does not fall back to the caller.
    std::string label(caller);
    if (auto it = a.find("label"); it != a.end()) {
      if (!it->is_string()) return fail(bad_args(op, "`label` must be a text"));
      label = it->get<std::string>();
    }
    auto w = app.window(label);
    if (!w) return fail(ErrorKind::NotFound, "window not found: " + label);
    return *w;
  }

  // Uses find rather than [], so asking about a label creates no entry; an unknown label is simply
  // not maximised. Locks mu itself.
  bool maximized(const std::string& label) const {
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    return it != windows.end() && it->second.maximized;
  }

  // Maximised fills the monitor; restoring puts back the place and size.
  core::Result<json> toggle_maximize(Window& w) {
    // A window that cannot be resized is left alone and the call still succeeds, in line with
    // window:is_maximizable, which reports the same flag.
    if (!w.config().resizable) return json(nullptr);
    // Held until the end, so a second toggle cannot read the position halfway through the first
    // and save (0, 0) as the place to restore. mu is taken only around the record and is free
    // during the window calls.
    std::lock_guard toggle(toggle_mu);
    auto pos = w.position();
    if (!pos) return fail(pos.error());
    auto size = w.size();
    if (!size) return fail(size.error());
    // A copy, because mu is released before the window is moved.
    WindowExtra before;
    {
      std::lock_guard lock(mu);
      before = windows[w.label()];
    }
    core::Status st;
    // A window of 800 x 600 at (100, 50) goes to (0, 0) with kMonitorSize, 1920 x 1080, and those
    // old values are saved below. The next toggle finds maximized true and puts them back. The
    // size is set only if the move worked.
    if (!before.maximized) {
      st = w.set_position({0, 0});
      if (st) st = w.set_size(kMonitorSize);
    } else {
      st = w.set_position(before.restore_position);
      if (st) st = w.set_size(before.restore_size);
    }
    if (!st) return fail(st.error());
    // The record changes only after both window calls succeeded, so a failure leaves the flag and
    // the saved place as they were. The entry is looked up afresh, since the lock was released in
    // between.
    std::lock_guard lock(mu);
    auto& extra = windows[w.label()];
    if (!before.maximized) {
      extra.restore_position = *pos;
      extra.restore_size = *size;
    }
    extra.maximized = !before.maximized;
    return json(nullptr);
  }

  // Locks mu, so it must not be called by code that holds it. The listener operations already hold
  // the lock and therefore increment next_id directly.
  std::uint64_t new_id() {
    std::lock_guard lock(mu);
    return next_id++;
  }

  // The common gate for operations on an existing tray: it must be known to the shell and not be
  // marked removed. Both cases give the same NotFound, which tray:get_by_id relies on. The shell
  // is asked before mu is taken.
  core::Result<Tray> live_tray(std::string_view op, const json& a) const {
    auto id = string_arg(op, a, "id");
    if (!id) return fail(id.error());
    auto tray = app.tray(*id);
    std::lock_guard lock(mu);
    auto it = trays.find(*id);
    if (!tray || (it != trays.end() && it->second.removed)) {
      return fail(ErrorKind::NotFound, "tray icon not found: " + *id);
    }
    return *tray;
  }

  template <class F>
  core::Result<json> with_tray(std::string_view op, const json& a, F f) {
    // live_tray takes and releases mu, so the lock below is a second, separate one. Locking before
    // this call would deadlock.
    auto tray = live_tray(op, a);
    if (!tray) return fail(tray.error());
    std::lock_guard lock(mu);
    // f runs under mu and must not call anything that locks it again. The [] creates the entry for
    // a tray that has none yet.
    f(trays[tray->id()]);
    return json(nullptr);
  }

  // Maps a directory name to a folder. The "app_" names get a subfolder named after the
  // application identifier: with roaming folder R and identifier I, "app_data" gives R/I while
  // "data" gives R.
  core::Result<fs::path> base_directory(std::string_view op, const json& a) const {
    auto name = string_arg(op, a, "directory");
    if (!name) return fail(name.error());
    // An error from the folder lookup passes through before the identifier is joined, so `*base`
    // is read only when there is a value.
    auto app_dir = [&](core::Result<fs::path> base) -> core::Result<fs::path> {
      if (!base) return base;
      return core::join_id(*base, info.identifier);
    };
    const std::string& n = *name;
    if (n == "app_config" || n == "app_data") return app_dir(roaming_app_data_dir());
    if (n == "app_local_data") return app_dir(local_app_data_dir());
    if (n == "config" || n == "data") return roaming_app_data_dir();
    if (n == "local_data") return local_app_data_dir();
    if (n == "download") return downloads_dir();
    if (n == "document") return documents_dir();
    if (n == "runtime") return runtime_dir();
    if (n == "resource") return executable_dir();
    if (n == "temp") {
      // The error_code form is used because the throwing one would raise a filesystem error, which
      // call() does not catch.
      std::error_code ec;
      auto p = fs::temp_directory_path(ec);
      if (ec) return fail(ErrorKind::Io, "no temporary folder: " + ec.message());
      return p;
    }
    return fail(bad_args(op, "unknown base directory " + n));
  }

  // The short form sent to the front end. The full request stays in options_json and is not part
  // of it.
  json notification_json(const RecordedNotification& n) const {
    return {{"id", n.id}, {"title", n.title}, {"body", n.body}};
  }

  // Locks mu once the request is read, so callers must not hold it. A missing or non-text title or
  // body becomes an empty text and is not an error.
  core::Result<json> record_notification(std::string_view op, const json& options) {
    if (!options.is_object()) return fail(bad_args(op, "a notification must be an object"));
    RecordedNotification n;
    n.title = optional_string(options, "title").value_or("");
    n.body = optional_string(options, "body").value_or("");
    n.options_json = options.dump();
    std::lock_guard lock(mu);
    // An integer id from the caller is kept and does not move the counter. Three requests without
    // id, with id 40 and without id are stored as 1, 40 and 2. An id that is not an integer, such
    // as "a" or 7.5, is ignored and replaced by the counter.
    if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) {
      n.id = it->get<std::int64_t>();
    } else {
      n.id = next_notification_id++;
    }
    active.push_back(std::move(n));
    return json(nullptr);
  }

  // Takes no lock: the caller must hold mu, as the three dialog operations do.
  void record_dialog(std::string kind, const json& a) {
    dialogs.push_back({std::move(kind), a.dump()});
  }

  // One table for all instances. The keys are views of names fixed at compile time, so they
  // outlive it, and the handlers receive the instance as their first argument.
  static const std::unordered_map<std::string_view, Handler>& handlers();
};

namespace {

using Impl = ShellFacilities::Impl;
using Handlers = std::unordered_map<std::string_view, Impl::Handler>;

// Runners are keyed by the list's own names: one for an unlisted name does
// not build.
consteval std::string_view listed(std::string_view name) { return shell_operation(name); }

// Wraps f so that the target window is resolved first: f runs only with an existing window, and an
// unknown label ends in NotFound before it. f is copied into a std::function, so whatever it
// captures must be copyable.
template <class F>
Impl::Handler on_window(F f) {
  return [f](Impl& s, std::string_view op, const json& a, std::string_view caller) -> core::Result<json> {
    auto w = s.target_window(op, a, caller);
    if (!w) return fail(w.error());
    return f(s, *w, op, a);
  };
}

// Queries and actions on windows. Those about one window go through on_window; those about the
// whole desktop are plain handlers and ignore the calling window.
void add_window_ops(Handlers& h) {
  h[listed("window:get_all_windows")] = [](Impl& s, std::string_view, const json&,
                                          std::string_view) -> core::Result<json> {
    json out = json::array();
    for (const auto& w : s.app.windows()) out.push_back(w.label());
    return out;
  };
  auto position = on_window([](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> {
    auto p = w.position();
    if (!p) return fail(p.error());
    return position_json(*p);
  });
  auto size = on_window([](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> {
    auto sz = w.size();
    if (!sz) return fail(sz.error());
    return size_json(*sz);
  });
  // The stand-in's windows have no frame of their own, so inner and outer agree.
  h[listed("window:inner_position")] = position;
  h[listed("window:outer_position")] = position;
  h[listed("window:inner_size")] = size;
  h[listed("window:outer_size")] = size;
  // The answer is fixed, but the window is still looked up, so even these fail with NotFound for a
  // label that does not exist.
  auto constant = [](json v) {
    return on_window([v](Impl&, Window&, std::string_view, const json&) -> core::Result<json> { return v; });
  };
  h[listed("window:scale_factor")] = on_window([](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> {
    auto m = w.current_monitor();
    if (!m) return fail(m.error());
    // Without any monitor there is no factor to report, and 1.0 leaves sizes unchanged. A failed
    // monitor query has already been returned as an error.
    return *m ? (*m)->scale_factor : 1.0;
  });
  h[listed("window:is_fullscreen")] = constant(false);
  h[listed("window:is_minimizable")] = constant(true);
  h[listed("window:is_closable")] = constant(true);
  h[listed("window:is_enabled")] = constant(true);
  h[listed("window:theme")] = constant("light");
  h[listed("window:is_minimized")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return to_json(w.is_minimized()); });
  // Read from this class's own record, which the toggle operations write; a Window has no such
  // query.
  h[listed("window:is_maximized")] = on_window(
      [](Impl& s, Window& w, std::string_view, const json&) -> core::Result<json> { return s.maximized(w.label()); });
  h[listed("window:is_focused")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return to_json(w.is_focused()); });
  h[listed("window:is_decorated")] = on_window(
      [](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> { return w.config().decorations; });
  // One answer for both questions, because toggle_maximize does nothing for a window that is not
  // resizable.
  auto resizable = on_window(
      [](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> { return w.config().resizable; });
  h[listed("window:is_resizable")] = resizable;
  h[listed("window:is_maximizable")] = resizable;
  h[listed("window:is_visible")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return to_json(w.is_visible()); });
  h[listed("window:is_always_on_top")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return to_json(w.is_always_on_top()); });
  h[listed("window:title")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return to_json(w.title()); });
  // Two layers: the outer result tells whether the query worked, the inner optional whether there
  // is a monitor. Only the first is an error; the second becomes null.
  h[listed("window:current_monitor")] = on_window([](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> {
    auto m = w.current_monitor();
    if (!m) return fail(m.error());
    return optional_monitor_json(*m);
  });
  h[listed("window:primary_monitor")] = [](Impl& s, std::string_view, const json&,
                                          std::string_view) -> core::Result<json> {
    auto m = s.app.primary_monitor();
    if (!m) return fail(m.error());
    return optional_monitor_json(*m);
  };
  h[listed("window:available_monitors")] = [](Impl& s, std::string_view, const json&,
                                             std::string_view) -> core::Result<json> {
    auto all = s.app.available_monitors();
    if (!all) return fail(all.error());
    json out = json::array();
    for (const auto& m : *all) out.push_back(monitor_json(m));
    return out;
  };
  h[listed("window:monitor_from_point")] = [](Impl& s, std::string_view op, const json& a,
                                             std::string_view) -> core::Result<json> {
    auto x = int_arg(op, a, "x");
    if (!x) return fail(x.error());
    auto y = int_arg(op, a, "y");
    if (!y) return fail(y.error());
    auto all = s.app.available_monitors();
    if (!all) return fail(all.error());
    // The first monitor in the system's order that contains the point wins. Left and top edges
    // belong to it, right and bottom ones do not: a monitor at 0 that is 1920 wide covers x from 0
    // to 1919, and 1920 falls to a neighbour on the right.
    for (const auto& m : *all) {
      const bool inside = *x >= m.position.x && *y >= m.position.y && *x < m.position.x + m.size.width &&
                          *y < m.position.y + m.size.height;
      if (inside) return monitor_json(m);
    }
    // A point outside every monitor is a normal answer, not an error.
    return json(nullptr);
  };
  h[listed("window:cursor_position")] = [](Impl&, std::string_view, const json&,
                                          std::string_view) -> core::Result<json> {
    return position_json({0, 0});
  };
  auto toggle = on_window([](Impl& s, Window& w, std::string_view, const json&) { return s.toggle_maximize(w); });
  h[listed("window:internal_toggle_maximize")] = toggle;
  h[listed("window:toggle_maximize")] = toggle;

  h[listed("window:close")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return unit(w.close()); });
  h[listed("window:hide")] = on_window([](Impl&, Window& w, std::string_view, const json&) { return unit(w.hide()); });
  h[listed("window:show")] = on_window([](Impl&, Window& w, std::string_view, const json&) { return unit(w.show()); });
  h[listed("window:minimize")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return unit(w.minimize()); });
  h[listed("window:set_focus")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) { return unit(w.set_focus()); });
  h[listed("window:set_position")] =
      on_window([](Impl&, Window& w, std::string_view op, const json& a) -> core::Result<json> {
        // Both coordinates are read before the window is touched, so a bad `y` does not leave it
        // moved along one axis.
        auto x = int_arg(op, a, "x");
        if (!x) return fail(x.error());
        auto y = int_arg(op, a, "y");
        if (!y) return fail(y.error());
        return unit(w.set_position({*x, *y}));
      });
  h[listed("window:set_size")] =
      on_window([](Impl&, Window& w, std::string_view op, const json& a) -> core::Result<json> {
        auto width = int_arg(op, a, "width");
        if (!width) return fail(width.error());
        auto height = int_arg(op, a, "height");
        if (!height) return fail(height.error());
        return unit(w.set_size({*width, *height}));
      });
  h[listed("window:set_effects")] =
      on_window([](Impl& s, Window& w, std::string_view, const json& a) -> core::Result<json> {
        std::lock_guard lock(s.mu);
        // The new value replaces the whole old one, and leaving `effects` out clears it to null.
        // The contains check is needed because [] on a const JSON object requires the key to
        // exist.
        s.windows[w.label()].effects = a.contains("effects") ? a["effects"] : json(nullptr);
        return json(nullptr);
      });
  // The stand-in has no pointer to follow.
  h[listed("window:start_dragging")] =
      on_window([](Impl&, Window&, std::string_view, const json&) -> core::Result<json> { return json(nullptr); });
}

// Answers for web views are derived from the windows, so a label that names a window also names
// its view.
void add_webview_ops(Handlers& h) {
  // Each window holds exactly one web view, labelled as the window.
  h[listed("webview:get_all_webviews")] = [](Impl& s, std::string_view, const json&,
                                            std::string_view) -> core::Result<json> {
    json out = json::array();
    for (const auto& w : s.app.windows()) out.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
    return out;
  };
  h[listed("webview:webview_position")] =
      on_window([](Impl&, Window&, std::string_view, const json&) -> core::Result<json> {
        return position_json({0, 0});
      });
  // The view fills its window, so the window's size is the answer.
  h[listed("webview:webview_size")] =
      on_window([](Impl&, Window& w, std::string_view, const json&) -> core::Result<json> {
        auto sz = w.size();
        if (!sz) return fail(sz.error());
        return size_json(*sz);
      });
  h[listed("webview:internal_toggle_devtools")] =
      on_window([](Impl& s, Window& w, std::string_view, const json&) -> core::Result<json> {
        std::lock_guard lock(s.mu);
        // A label seen for the first time gets an entry with devtools false, so the first toggle
        // opens them and the second closes them.
        auto& extra = s.windows[w.label()];
        extra.devtools = !extra.devtools;
        return json(nullptr);
      });
}

// The required, non-empty `event` text, shared by the event, application and notification listener
// operations and by both emits.
core::Result<std::string> event_name(std::string_view op, const json& a) {
  auto name = string_arg(op, a, "event");
  if (!name) return name;
  if (name->empty()) return fail(bad_args(op, "`event` must not be empty"));
  return name;
}

void add_event_ops(Handlers& h) {
  h[listed("event:listen")] = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto name = event_name(op, a);
    if (!name) return fail(name.error());
    // The name is checked before the lock is taken and before an id is used up, so a refused call
    // leaves no gap in the numbering.
    std::lock_guard lock(s.mu);
    const auto id = s.next_id++;
    s.event_listeners.emplace(id, *name);
    return id;
  };
  h[listed("event:unlisten")] = [](Impl& s, std::string_view op, const json& a,
                                  std::string_view) -> core::Result<json> {
    auto it = a.find("eventId");
    // Ids are handed out as unsigned numbers, so -1, 1.0 and "1" are refused instead of being
    // converted.
    if (it == a.end() || !it->is_number_unsigned()) return fail(bad_args(op, "`eventId` must be a listener id"));
    std::lock_guard lock(s.mu);
    // Removing an id that is not registered still succeeds, so unlisten may be repeated.
    // app:remove_listener answers NotFound in that case.
    s.event_listeners.erase(it->get<std::uint64_t>());
    return json(nullptr);
  };
  // One handler under two names; it tells them apart by the operation name it was called with.
  auto emit = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto name = event_name(op, a);
    if (!name) return fail(name.error());
    // emit_to must name a target as a text, but the target does not narrow the delivery: both
    // operations end in the same emit.
    if (op == listed("event:emit_to")) {
      auto target = string_arg(op, a, "target");
      if (!target) return fail(target.error());
    }
    // emit wants a JSON payload, so a missing one is sent as null. The ordinary emit is used, not
    // emit_with_secret, so known secrets are replaced on the way.
    const json payload = a.contains("payload") ? a["payload"] : json(nullptr);
    // Every window's page hears events through the bridge's one event stream.
    return unit(s.app.emit(*name, payload.dump()));
  };
  h[listed("event:emit")] = emit;
  h[listed("event:emit_to")] = emit;
}

void add_app_ops(Handlers& h) {
  // Captures which field to read, not its value; the text is taken from the instance's info at
  // each call, as the table is shared between instances.
  auto text = [](std::string ShellInfo::*field) {
    return [field](Impl& s, std::string_view, const json&, std::string_view) -> core::Result<json> {
      return s.info.*field;
    };
  };
  h[listed("app:name")] = text(&ShellInfo::name);
  h[listed("app:version")] = text(&ShellInfo::version);
  h[listed("app:identifier")] = text(&ShellInfo::identifier);
  h[listed("app:bundle_type")] = text(&ShellInfo::bundle_type);
  h[listed("app:shell_version")] = text(&ShellInfo::shell_version);
  h[listed("app:register_listener")] = [](Impl& s, std::string_view op, const json& a,
                                  std::string_view) -> core::Result<json> {
    auto name = event_name(op, a);
    if (!name) return fail(name.error());
    std::lock_guard lock(s.mu);
    const auto id = s.next_id++;
    s.app_listeners.emplace(id, *name);
    return id;
  };
  h[listed("app:remove_listener")] = [](Impl& s, std::string_view op, const json& a,
                                       std::string_view) -> core::Result<json> {
    auto it = a.find("id");
    if (it == a.end() || !it->is_number_unsigned()) return fail(bad_args(op, "`id` must be a listener id"));
    std::lock_guard lock(s.mu);
    // erase returns how many entries it removed, so a zero tells an unknown or already removed id
    // without a second lookup.
    if (s.app_listeners.erase(it->get<std::uint64_t>()) == 0) {
      return fail(ErrorKind::NotFound, "no application listener with id " + it->dump());
    }
    return json(nullptr);
  };
}

// Does not look at the path itself: an empty text is accepted here and each operation decides what
// to do with it.
core::Result<fs::path> path_arg(std::string_view op, const json& a) {
  auto p = string_arg(op, a, "path");
  if (!p) return fail(p.error());
  return fs::path(*p);
}

// These work on the text of a path and do not check whether it exists. Symbolic links are not
// followed, so "a/../b" becomes "b" whatever "a" is on disk.
void add_path_ops(Handlers& h) {
  h[listed("path:resolve_directory")] = [](Impl& s, std::string_view op, const json& a,
                                   std::string_view) -> core::Result<json> {
    auto base = s.base_directory(op, a);
    if (!base) return fail(base.error());
    auto rel = optional_string(a, "path");
    // Without a relative part, or with an empty one, the base folder itself is the answer.
    if (!rel || rel->empty()) return base->string();
    // Joined with safe_join instead of the / operator, which would let an absolute `path` replace
    // the base. Its error is passed on.
    auto joined = core::safe_join(*base, *rel);
    if (!joined) return fail(joined.error());
    return joined->string();
  };
  h[listed("path:resolve")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto parts = string_list_arg(op, a, "paths");
    if (!parts) return fail(parts.error());
    std::error_code ec;
    // Starts from the current folder, so the result is absolute even for relative parts: with
    // /work current, ["a", "../b"] gives /work/b. An empty list gives the current folder.
    fs::path out = fs::current_path(ec);
    if (ec) return fail(ErrorKind::Io, "no current folder: " + ec.message());
    for (const auto& p : *parts) out /= p;  // an absolute part starts over
    return out.lexically_normal().string();
  };
  h[listed("path:normalize")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto p = path_arg(op, a);
    if (!p) return fail(p.error());
    auto n = p->lexically_normal().string();
    // Normalising an empty path gives an empty text, and "." is returned in its place so that the
    // answer is a usable path.
    return n.empty() ? std::string(".") : n;
  };
  // Unlike path:resolve it does not start from the current folder, so relative parts stay
  // relative: ["a", "..", "b"] gives "b", and an empty list gives ".".
  h[listed("path:join")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto parts = string_list_arg(op, a, "paths");
    if (!parts) return fail(parts.error());
    fs::path out;
    for (const auto& p : *parts) out /= p;
    auto n = out.lexically_normal().string();
    return n.empty() ? std::string(".") : n;
  };
  h[listed("path:dirname")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto p = path_arg(op, a);
    if (!p) return fail(p.error());
    auto parent = p->parent_path();
    // Two ways to have no parent: a single name such as "a", whose parent is empty, and a root,
    // which is its own parent. "a/b" gives "a".
    if (parent.empty() || parent == *p) return fail(ErrorKind::Invalid, "the path has no parent: " + p->string());
    return parent.string();
  };
  h[listed("path:extname")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto p = path_arg(op, a);
    if (!p) return fail(p.error());
    auto ext = p->extension().string();
    // Covers no extension at all and a lone dot: "a" gives an empty text and "a." gives ".", both
    // shorter than 2. A name such as ".profile" has none either. "a.tar.gz" answers "gz".
    if (ext.size() < 2) return fail(ErrorKind::Invalid, "the path has no extension: " + p->string());
    return ext.substr(1);
  };
  h[listed("path:basename")] = [](Impl&, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    auto p = path_arg(op, a);
    if (!p) return fail(p.error());
    // Normalised first, so "a/c/../b.txt" answers "b.txt". A path that ends in a separator has an
    // empty last component and is refused below.
    auto name = p->lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..") {
      return fail(ErrorKind::Invalid, "the path has no last component: " + p->string());
    }
    // The suffix is cut only when something remains: "b.txt" with ".txt" keeps 5 - 4 = 1
    // character, "b", while a file named just ".txt" stays whole. `ext` is matched literally, dot
    // included, so "txt" would leave "b.".
    if (auto ext = optional_string(a, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                              name.ends_with(*ext)) {
      name.resize(name.size() - ext->size());
    }
    return name;
  };
  h[listed("path:is_absolute")] = [](Impl&, std::string_view op, const json& a,
                                    std::string_view) -> core::Result<json> {
    auto p = path_arg(op, a);
    if (!p) return fail(p.error());
    // Follows the platform's rules: "/a" is absolute on POSIX systems but not on Windows, where a
    // drive or server name is needed too.
    return p->is_absolute();
  };
}

// The tooltip is set on the real tray; icon, menu, title, visibility and the other settings are
// recorded in TrayExtra by with_tray. All but tray:new first require a tray that live_tray
// accepts.
void add_tray_ops(Handlers& h) {
  h[listed("tray:new")] = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    TrayConfig config;
    if (auto id = optional_string(a, "id")) {
      config.id = *id;
    } else {
      // Has to happen before mu is locked further down, because new_id locks it too.
      config.id = "tray-" + std::to_string(s.new_id());
    }
    if (config.id.empty()) return fail(bad_args(op, "`id` must not be empty"));
    config.tooltip = optional_string(a, "tooltip").value_or("");
    if (auto it = a.find("menuOnLeftClick"); it != a.end() && it->is_boolean()) {
      config.menu_on_left_click = it->get<bool>();
    }
    {
      // The stand-in cannot drop a tray icon; a removed one is brought back.
      std::lock_guard lock(s.mu);
      auto it = s.trays.find(config.id);
      if (it != s.trays.end() && it->second.removed) {
        // The shell's tray is reused under its old id. The tooltip is set first, so if that fails
        // the tray stays marked removed; then a fresh TrayExtra clears the mark and every old
        // setting. The click choice is recorded here because no TrayConfig is passed on this path.
        auto tray = s.app.tray(config.id);
        if (tray) {
          if (auto st = tray->set_tooltip(config.tooltip); !st) return fail(st.error());
          it->second = Impl::TrayExtra{};
          it->second.menu_on_left_click = config.menu_on_left_click;
          return config.id;
        }
      }
    }
    // Copied now because config is moved into create_tray on the next line and its id must not be
    // read after that.
    const std::string id = config.id;
    auto tray = s.app.create_tray(std::move(config));
    if (!tray) return fail(tray.error());
    std::lock_guard lock(s.mu);
    s.trays[id] = Impl::TrayExtra{};
    return id;
  };
  h[listed("tray:get_by_id")] = [](Impl& s, std::string_view op, const json& a,
                                  std::string_view) -> core::Result<json> {
    auto tray = s.live_tray(op, a);
    if (!tray) {
      // Asking for an unknown or removed tray is an ordinary question, answered with null. A
      // missing or non-text `id` remains an error.
      if (tray.error().kind == ErrorKind::NotFound) return json(nullptr);
      return fail(tray.error());
    }
    return tray->id();
  };
  h[listed("tray:remove_by_id")] = [](Impl& s, std::string_view op, const json& a,
                                     std::string_view) -> core::Result<json> {
    // Sets a mark and leaves the shell's tray in place. Removing it a second time gives NotFound,
    // as live_tray no longer accepts the id.
    return s.with_tray(op, a, [](Impl::TrayExtra& t) { t.removed = true; });
  };
  h[listed("tray:set_tooltip")] = [](Impl& s, std::string_view op, const json& a,
                                    std::string_view) -> core::Result<json> {
    auto tray = s.live_tray(op, a);
    if (!tray) return fail(tray.error());
    // A missing tooltip, or one that is not a text, clears the current one.
    return unit(tray->set_tooltip(optional_string(a, "tooltip").value_or("")));
  };
  h[listed("tray:set_icon")] = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    // Any JSON is kept as it came; leaving `icon` out stores null, which clears the earlier one.
    const json icon = a.contains("icon") ? a["icon"] : json(nullptr);
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.icon = icon; });
  };
  h[listed("tray:set_menu")] = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    const json menu = a.contains("menu") ? a["menu"] : json(nullptr);
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.menu = menu; });
  };
  h[listed("tray:set_title")] = [](Impl& s, std::string_view op, const json& a,
                                  std::string_view) -> core::Result<json> {
    const std::string title = optional_string(a, "title").value_or("");
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.title = title; });
  };
  h[listed("tray:set_visible")] = [](Impl& s, std::string_view op, const json& a,
                                    std::string_view) -> core::Result<json> {
    // Checked before the tray is looked up, so a bad flag is reported even when the tray does not
    // exist, and the tray's record is not touched.
    auto visible = bool_arg(op, a, "visible");
    if (!visible) return fail(visible.error());
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.visible = *visible; });
  };
  h[listed("tray:set_temp_dir_path")] = [](Impl& s, std::string_view op, const json& a,
                                   std::string_view) -> core::Result<json> {
    const std::string path = optional_string(a, "path").value_or("");
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.temp_dir = path; });
  };
  h[listed("tray:set_icon_as_template")] = [](Impl& s, std::string_view op, const json& a,
                                      std::string_view) -> core::Result<json> {
    auto on = bool_arg(op, a, "asTemplate");
    if (!on) return fail(on.error());
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.icon_as_template = *on; });
  };
  h[listed("tray:set_show_menu_on_left_click")] = [](Impl& s, std::string_view op, const json& a,
                                             std::string_view) -> core::Result<json> {
    auto on = bool_arg(op, a, "onLeft");
    if (!on) return fail(on.error());
    return s.with_tray(op, a, [&](Impl::TrayExtra& t) { t.menu_on_left_click = *on; });
  };
}

// Groups with little state of their own: shortcuts, autostart, start links, leaving the
// application and opening links.
void add_small_ops(Handlers& h) {
  h[listed("global_shortcut:register")] = [](Impl& s, std::string_view op, const json& a,
                                     std::string_view) -> core::Result<json> {
    auto sc = string_arg(op, a, "shortcut");
    if (!sc) return fail(sc.error());
    if (sc->empty()) return fail(bad_args(op, "`shortcut` must not be empty"));
    std::lock_guard lock(s.mu);
    // Texts are compared exactly, so "Ctrl+A" and "ctrl+a" are two shortcuts. The search and the
    // insertion share one lock; otherwise two callers could both register the same text.
    if (std::ranges::find(s.shortcuts, *sc) != s.shortcuts.end()) {
      return fail(ErrorKind::Invalid, "the shortcut " + *sc + " is already registered");
    }
    s.shortcuts.push_back(*sc);
    return json(nullptr);
  };
  h[listed("global_shortcut:unregister")] = [](Impl& s, std::string_view op, const json& a,
                                       std::string_view) -> core::Result<json> {
    auto sc = string_arg(op, a, "shortcut");
    if (!sc) return fail(sc.error());
    std::lock_guard lock(s.mu);
    // Erasing a shortcut that is not there does nothing and still succeeds.
    std::erase(s.shortcuts, *sc);
    return json(nullptr);
  };
  h[listed("global_shortcut:is_registered")] = [](Impl& s, std::string_view op, const json& a,
                                          std::string_view) -> core::Result<json> {
    auto sc = string_arg(op, a, "shortcut");
    if (!sc) return fail(sc.error());
    std::lock_guard lock(s.mu);
    return std::ranges::find(s.shortcuts, *sc) != s.shortcuts.end();
  };

  // Builds both handlers from one body; `on` is captured by value because the returned handler
  // lives on in the table.
  auto set_autostart = [](bool on) {
    return [on](Impl& s, std::string_view, const json&, std::string_view) -> core::Result<json> {
      std::lock_guard lock(s.mu);
      s.autostart = on;
      return json(nullptr);
    };
  };
  h[listed("autostart:enable")] = set_autostart(true);
  h[listed("autostart:disable")] = set_autostart(false);
  h[listed("autostart:is_enabled")] = [](Impl& s, std::string_view, const json&,
                                        std::string_view) -> core::Result<json> {
    std::lock_guard lock(s.mu);
    return s.autostart;
  };

  h[listed("deep_link:get_current")] = [](Impl& s, std::string_view, const json&,
                                         std::string_view) -> core::Result<json> {
    std::lock_guard lock(s.mu);
    // No links is null, not an empty list, so the front end can tell an ordinary start with one
    // check.
    if (s.launch_links.empty()) return json(nullptr);
    return json(s.launch_links);
  };

  h[listed("process:exit")] = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    int code = 0;
    // No `code` means 0. One that is present must be a number, so null or "1" is refused and the
    // application keeps running.
    if (a.contains("code")) {
      auto c = int_arg(op, a, "code");
      if (!c) return fail(c.error());
      code = *c;
    }
    s.app.exit(code);
    return json(nullptr);
  };
  h[listed("process:restart")] = [](Impl& s, std::string_view, const json&, std::string_view) -> core::Result<json> {
    {
      // The flag is set before the exit is asked for, so code that runs after the loop ends finds
      // restart_requested() true. The inner scope releases mu before the call into the shell.
      std::lock_guard lock(s.mu);
      s.restart = true;
    }
    s.app.exit(0);
    return json(nullptr);
  };

  h[listed("opener:open_url")] = [](Impl& s, std::string_view op, const json& a,
                                   std::string_view) -> core::Result<json> {
    auto url = string_arg(op, a, "url");
    if (!url) return fail(url.error());
    // The target must pass the check before it is recorded, so opened_targets() lists no refused
    // link.
    if (auto st = check_open_target(*url); !st) return fail(st.error());
    std::lock_guard lock(s.mu);
    s.opened.push_back(*url);
    return json(nullptr);
  };
}

// Permission is reported as granted by all four questions, each in the shape its caller expects:
// true, a text or an object.
void add_notification_ops(Handlers& h) {
  auto granted = [](json v) {
    return [v](Impl&, std::string_view, const json&, std::string_view) -> core::Result<json> { return v; };
  };
  h[listed("notification:is_permission_granted")] = granted(true);
  h[listed("notification:request_permission")] = granted("granted");
  h[listed("notification:permission_state")] = granted("granted");
  h[listed("notification:check_permissions")] = granted(json{{"display", "granted"}});
  auto notify = [](Impl& s, std::string_view op, const json& a, std::string_view) -> core::Result<json> {
    // Accepts the notification wrapped in `options` or given directly as the arguments. An
    // `options` that is not an object is refused by record_notification.
    return s.record_notification(op, a.contains("options") ? a["options"] : a);
  };
  h[listed("notification:notify")] = notify;
  h[listed("notification:show")] = notify;
  h[listed("notification:batch")] = [](Impl& s, std::string_view op, const json& a,
                                      std::string_view) -> core::Result<json> {
    auto it = a.find("notifications");
    if (it == a.end() || !it->is_array()) return fail(bad_args(op, "`notifications` must be a list"));
    // A first pass checks every entry, so a bad third one leaves the first two unrecorded as well.
    // Each recording then takes the lock for itself, which is why this handler does not hold it.
    for (const auto& n : *it) {
      if (!n.is_object()) return fail(bad_args(op, "a notification must be an object"));
    }
    for (const auto& n : *it) {
      if (auto r = s.record_notification(op, n); !r) return r;
    }
    return json(nullptr);
  };
  // Notifications are shown at once; none waits on a schedule.
  h[listed("notification:get_pending")] = granted(json::array());
  h[listed("notification:cancel")] = granted(nullptr);
  h[listed("notification:get_active")] = [](Impl& s, std::string_view, const json&,
                                           std::string_view) -> core::Result<json> {
    std::lock_guard lock(s.mu);
    json out = json::array();
    for (const auto& n : s.active) out.push_back(s.notification_json(n));
    return out;
  };
  h[listed("notification:remove_active")] = [](Impl& s, std::string_view op, const json& a,
                                       std::string_view) -> core::Result<json> {
    auto it = a.find("notifications");
    if (it == a.end() || !it->is_array()) return fail(bad_args(op, "`notifications` must be a list"));
    std::set<std::int64_t> ids;
    for (const auto& n : *it) {
      // Entries may be objects with an id or bare ids, so [{"id": 3}, 5] removes 3 and 5. An
      // object without an id is taken as it is and then fails the integer check.
      const json* id = n.is_object() && n.contains("id") ? &n["id"] : &n;
      if (!id->is_number_integer()) return fail(bad_args(op, "each entry must name a notification id"));
      ids.insert(id->get<std::int64_t>());
    }
    std::lock_guard lock(s.mu);
    // Reached only once the whole list has been read, so a bad entry removes nothing. Ids that
    // match no notification are ignored, and if several share an id they all go.
    std::erase_if(s.active, [&](const RecordedNotification& n) { return ids.contains(n.id); });
    return json(nullptr);
  };
  h[listed("notification:register_action_types")] = [](Impl& s, std::string_view op, const json& a,
                                               std::string_view) -> core::Result<json> {
    auto it = a.find("types");
    if (it == a.end() || !it->is_array()) return fail(bad_args(op, "`types` must be a list"));
    std::lock_guard lock(s.mu);
    // The new list replaces the old one; types registered earlier are not merged in.
    s.action_types = *it;
    return json(nullptr);
  };
  h[listed("notification:register_listener")] = [](Impl& s, std::string_view op, const json& a,
                                          std::string_view) -> core::Result<json> {
    auto name = event_name(op, a);
    if (!name) return fail(name.error());
    std::lock_guard lock(s.mu);
    const auto id = s.next_id++;
    s.notification_listeners.emplace(id, *name);
    return id;
  };
  h[listed("notification:create_channel")] = [](Impl& s, std::string_view op, const json& a,
                                       std::string_view) -> core::Result<json> {
    auto id = string_arg(op, a, "id");
    if (!id) return fail(id.error());
    std::lock_guard lock(s.mu);
    // The complete arguments are kept as the channel, and creating the same id again overwrites
    // them.
    s.channels[*id] = a;
    return json(nullptr);
  };
  h[listed("notification:delete_channel")] = [](Impl& s, std::string_view op, const json& a,
                                       std::string_view) -> core::Result<json> {
    auto id = string_arg(op, a, "id");
    if (!id) return fail(id.error());
    std::lock_guard lock(s.mu);
    s.channels.erase(*id);
    return json(nullptr);
  };
  h[listed("notification:list_channels")] = [](Impl& s, std::string_view, const json&,
                                              std::string_view) -> core::Result<json> {
    std::lock_guard lock(s.mu);
    json out = json::array();
    // Comes out ordered by id, since channels is a std::map, and not in order of creation.
    for (const auto& [id, c] : s.channels) out.push_back(c);
    return out;
  };
}

// The non-blank lines of the file, trailing carriage returns cut; nothing
// when it cannot be read.
std::optional<std::vector<std::string>> answer_file_paths(const std::filesystem::path& file) {
  auto text = core::read_file(file, 1 << 20);
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 0;
  // With "a\r\n\nb", 5 characters, the line ends are found at 2, 3 and 5: "a" is kept, the empty
  // line dropped and "b" kept, then at becomes 6 and the loop stops. The <= also admits an empty
  // last line, which the blank check drops.
  while (at <= text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blanks only decide whether a line counts; spaces around a path are kept, as they may belong
    // to the name.
    if (line.find_first_not_of(" \t") != std::string::npos) out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

// Dialogs do not wait for a user: each is recorded and answered at once from the prepared
// DialogAnswers, both under one lock.
void add_dialog_ops(Handlers& h) {
  h[listed("dialog:message")] = [](Impl& s, std::string_view op, const json& a,
                                  std::string_view) -> core::Result<json> {
    if (!a.contains("message") || !a["message"].is_string()) return fail(bad_args(op, "`message` must be a text"));
    std::lock_guard lock(s.mu);
    s.record_dialog("message", a);
    return s.answers.message_confirmed;
  };
  h[listed("dialog:open")] = [](Impl& s, std::string_view, const json& a, std::string_view) -> core::Result<json> {
    // Anything but a true boolean means a single choice, so "multiple": 1 is not an error.
    const bool multiple = a.contains("multiple") && a["multiple"].is_boolean() && a["multiple"].get<bool>();
    std::lock_guard lock(s.mu);
    s.record_dialog("open", a);
    // The answer file takes precedence over open_paths and is read again at each call, so its
    // content can change between two dialogs. If it cannot be read, the dialog counts as cancelled
    // and open_paths is not tried.
    const auto paths = s.answers.open_answer_file ? answer_file_paths(*s.answers.open_answer_file) : s.answers.open_paths;
    if (!paths || paths->empty()) return json(nullptr);
    // Registers exactly the paths returned: with two prepared paths and a single choice, only the
    // first is added and handed out.
    s.picked->add(multiple ? *paths : std::vector<std::string>{paths->front()});
    if (multiple) return json(*paths);
    return json(paths->front());
  };
  h[listed("dialog:save")] = [](Impl& s, std::string_view, const json& a, std::string_view) -> core::Result<json> {
    std::lock_guard lock(s.mu);
    s.record_dialog("save", a);
    if (!s.answers.save_path) return json(nullptr);
    return json(*s.answers.save_path);
  };
}

}  // namespace

// Built once, on first use, and constant afterwards. C++ makes that initialisation thread-safe, so
// lookups need no lock. A new group of operations has to be added here to be reachable.
const std::unordered_map<std::string_view, Impl::Handler>& ShellFacilities::Impl::handlers() {
  static const Handlers table = [] {
    Handlers h;
    add_window_ops(h);
    add_webview_ops(h);
    add_event_ops(h);
    add_app_ops(h);
    add_path_ops(h);
    add_tray_ops(h);
    add_small_ops(h);
    add_notification_ops(h);
    add_dialog_ops(h);
    return h;
  }();
  return table;
}

ShellFacilities::ShellFacilities(AppHandle app, ShellInfo info)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(info))) {}

// Defined here, where Impl is a complete type; a unique_ptr cannot destroy an incomplete one.
ShellFacilities::~ShellFacilities() = default;

core::Result<std::string> ShellFacilities::call(std::string_view operation, std::string_view args_json,
                                                std::string_view window_label) {
  const auto& table = Impl::handlers();
  auto it = table.find(operation);
  // Looked up before the arguments are parsed, so an unknown operation answers Unavailable even
  // when its arguments are malformed.
  if (it == table.end()) {
    return fail(ErrorKind::Unavailable, std::string(operation) + " is not available in this build");
  }
  auto args = parse_args(operation, args_json);
  if (!args) return fail(args.error());
  // The JSON library reports some problems by throwing, for instance dump() on a text that is not
  // valid UTF-8, such as a file name. These become Invalid; other exceptions pass through to the
  // caller.
  try {
    auto out = it->second(*impl_, operation, *args, window_label);
    if (!out) return fail(out.error());
    return out->dump();
  } catch (const json::exception& e) {
    return fail(ErrorKind::Invalid, std::string(operation) + ": " + e.what());
  }
}

// Taken from the table itself, so the list cannot drift from what call accepts. Sorted because an
// unordered_map has no stable order.
const std::vector<std::string>& ShellFacilities::operations() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, fn] : Impl::handlers()) out.emplace_back(name);
    std::ranges::sort(out);
    return out;
  }();
  return names;
}

DialogAnswers dialog_answers_from_environment() {
  DialogAnswers answers;
  const char* file = core::env_value("QUELBY_SIM_DIALOG");
  // An empty variable counts as unset. Only the path is stored here; the file is read when
  // dialog:open runs, so it may be written later.
  if (file && *file) answers.open_answer_file = std::filesystem::path(file);
  return answers;
}

// Replaces all answers at once, so a dialog sees either the old set or the new one, not a mix.
void ShellFacilities::set_dialog_answers(DialogAnswers answers) {
  std::lock_guard lock(impl_->mu);
  impl_->answers = std::move(answers);
}

// Returns a copy made under the lock, as the list queries below do, so the caller may keep it
// while further calls add entries.
std::vector<ShownDialog> ShellFacilities::shown_dialogs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dialogs;
}

// The notifications still active: those taken away by notification:remove_active are no longer
// included.
std::vector<RecordedNotification> ShellFacilities::notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

std::vector<std::string> ShellFacilities::opened_targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::vector<std::string> ShellFacilities::registered_shortcuts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shortcuts;
}

bool ShellFacilities::autostart_enabled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->autostart;
}

// The new links replace the earlier ones. deep_link:get_current returns them without using them
// up, so it can be called again.
void ShellFacilities::set_launch_links(std::vector<std::string> links) {
  std::lock_guard lock(impl_->mu);
  impl_->launch_links = std::move(links);
}

bool ShellFacilities::restart_requested() const {
  std::lock_guard lock(impl_->mu);
  return impl_->restart;
}

// An unknown label answers false and adds no entry, which suits a const query. The flag is the one
// toggle_maximize sets, so moving or resizing the window by other operations does not change it.
bool ShellFacilities::is_maximized(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second.maximized;
}

bool ShellFacilities::devtools_open(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second.devtools;
}

}  // namespace quelby::host
