/*
 * Keeps the operation names as one compile-time table, each with its default-access flag, and
 * offers lookups over it. A static_assert walks the table during the build, so a malformed,
 * repeated or ungrouped name stops compilation instead of showing up at run time. Both lookups go
 * through index_of, which answers the table's length for an unknown name; the run-time lookup
 * turns that into nullptr and the compile-time one into a build error. The table is constant with
 * static storage, so the views and pointers handed out stay valid for the whole program and need
 * no lock.
 */
#pragma once
// The one list of the shell's facility operations, "<facility>:<operation>",
// grouped by facility in catalogue order. The access catalogue
// (commands/permissions) is built from it and the stand-in's runners
// (shell_facilities) are keyed by names taken from it, so each name is
// written once.
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace quelby::host {

// Whether the facility's default permission set allows the operation.
enum class DefaultSet : bool { Out, In };

// Facility and operation are cut from the stored name on demand, so they cannot disagree with it:
// "window:set_title" gives "window" and "set_title". The results are views into the same text and
// allocate nothing.
struct ShellOperation {
  std::string_view name;  // "window:show"
  // An entry written without this value would be zero-initialised to Out, so a forgotten flag
  // leaves the operation outside the default set.
  DefaultSet default_set;

  // Relies on the name holding a colon. With none, find gives npos and this returns the whole
  // name; operation() would return the whole name too, because npos + 1 wraps to 0. Table entries
  // are checked for this below, a ShellOperation built elsewhere is not.
  constexpr std::string_view facility() const { return name.substr(0, name.find(':')); }
  constexpr std::string_view operation() const { return name.substr(name.find(':') + 1); }
};

namespace shell_operation_list {
using enum DefaultSet;
// A new entry belongs inside the run of its own facility: a "window:" name added after the webview
// entries fails the build. Being inline, the array is one object across all translation units, so
// two lookups of the same name give equal pointers wherever they are made.
inline constexpr ShellOperation kAll[] = {
    // window
    {"window:get_all_windows", In},
    {"window:scale_factor", In},
    {"window:inner_position", In},
    {"window:outer_position", In},
    {"window:inner_size", In},
    {"window:outer_size", In},
    {"window:is_fullscreen", In},
    {"window:is_minimized", In},
    {"window:is_maximized", In},
    {"window:is_focused", In},
    {"window:is_decorated", In},
    {"window:is_resizable", In},
    {"window:is_maximizable", In},
    {"window:is_minimizable", In},
    {"window:is_closable", In},
    {"window:is_visible", In},
    {"window:is_enabled", In},
    {"window:is_always_on_top", In},
    {"window:title", In},
    {"window:theme", In},
    {"window:current_monitor", In},
    {"window:primary_monitor", In},
    {"window:monitor_from_point", In},
    {"window:available_monitors", In},
    {"window:cursor_position", In},
    {"window:internal_toggle_maximize", In},
    {"window:close", Out},
    {"window:hide", Out},
    {"window:show", Out},
    {"window:minimize", Out},
    {"window:toggle_maximize", Out},
    {"window:set_focus", Out},
    {"window:set_position", Out},
    {"window:set_size", Out},
    {"window:set_effects", Out},
    {"window:start_dragging", Out},
    {"window:create", Out},
    {"window:destroy", Out},
    {"window:center", Out},
    {"window:maximize", Out},
    {"window:unmaximize", Out},
    {"window:unminimize", Out},
    {"window:request_user_attention", Out},
    {"window:set_title", Out},
    {"window:set_title_bar_style", Out},
    {"window:set_theme", Out},
    {"window:set_icon", Out},
    {"window:set_overlay_icon", Out},
    {"window:set_progress_bar", Out},
    {"window:set_badge_count", Out},
    {"window:set_badge_label", Out},
    {"window:set_decorations", Out},
    {"window:set_shadow", Out},
    {"window:set_background_color", Out},
    {"window:set_always_on_top", Out},
    {"window:set_always_on_bottom", Out},
    {"window:set_visible_on_all_workspaces", Out},
    {"window:set_skip_taskbar", Out},
    {"window:set_fullscreen", Out},
    {"window:set_simple_fullscreen", Out},
    {"window:set_resizable", Out},
    {"window:set_maximizable", Out},
    {"window:set_minimizable", Out},
    {"window:set_closable", Out},
    {"window:set_focusable", Out},
    {"window:set_enabled", Out},
    {"window:set_content_protected", Out},
    {"window:set_min_size", Out},
    {"window:set_max_size", Out},
    {"window:set_size_constraints", Out},
    {"window:set_cursor_grab", Out},
    {"window:set_cursor_position", Out},
    {"window:set_cursor_visible", Out},
    {"window:set_cursor_icon", Out},
    {"window:set_ignore_cursor_events", Out},
    {"window:start_resize_dragging", Out},
    // webview
    {"webview:get_all_webviews", In},
    {"webview:webview_position", In},
    {"webview:webview_size", In},
    {"webview:internal_toggle_devtools", In},
    {"webview:create_webview", Out},
    {"webview:create_webview_window", Out},
    {"webview:webview_close", Out},
    {"webview:webview_hide", Out},
    {"webview:webview_show", Out},
    {"webview:set_webview_position", Out},
    {"webview:set_webview_size", Out},
    {"webview:set_webview_focus", Out},
    {"webview:set_webview_zoom", Out},
    {"webview:set_webview_background_color", Out},
    {"webview:set_webview_auto_resize", Out},
    {"webview:reparent", Out},
    {"webview:print", Out},
    {"webview:clear_all_browsing_data", Out},
    // tray
    {"tray:new", In},
    {"tray:get_by_id", In},
    {"tray:remove_by_id", In},
    {"tray:set_icon", In},
    {"tray:set_menu", In},
    {"tray:set_tooltip", In},
    {"tray:set_title", In},
    {"tray:set_visible", In},
    {"tray:set_temp_dir_path", In},
    {"tray:set_icon_as_template", In},
    {"tray:set_show_menu_on_left_click", In},
    // resources
    {"resources:close", In},
    // app
    {"app:version", In},
    {"app:name", In},
    {"app:identifier", In},
    {"app:bundle_type", In},
    {"app:shell_version", In},
    {"app:register_listener", In},
    {"app:remove_listener", In},
    {"app:app_hide", Out},
    {"app:app_show", Out},
    {"app:default_window_icon", Out},
    {"app:fetch_data_store_identifiers", Out},
    {"app:remove_data_store", Out},
    {"app:set_app_theme", Out},
    {"app:set_dock_visibility", Out},
    // event
    {"event:listen", In},
    {"event:unlisten", In},
    {"event:emit", In},
    {"event:emit_to", In},
    // path
    {"path:resolve_directory", In},
    {"path:resolve", In},
    {"path:normalize", In},
    {"path:join", In},
    {"path:dirname", In},
    {"path:extname", In},
    {"path:basename", In},
    {"path:is_absolute", In},
    // image
    {"image:new", In},
    {"image:from_bytes", In},
    {"image:from_path", In},
    {"image:rgba", In},
    {"image:size", In},
    // menu
    {"menu:new", In},
    {"menu:create_default", In},
    {"menu:append", In},
    {"menu:prepend", In},
    {"menu:insert", In},
    {"menu:remove", In},
    {"menu:remove_at", In},
    {"menu:items", In},
    {"menu:get", In},
    {"menu:popup", In},
    {"menu:set_as_app_menu", In},
    {"menu:set_as_window_menu", In},
    {"menu:set_as_windows_menu_for_nsapp", In},
    {"menu:set_as_help_menu_for_nsapp", In},
    {"menu:text", In},
    {"menu:set_text", In},
    {"menu:is_enabled", In},
    {"menu:set_enabled", In},
    {"menu:set_accelerator", In},
    {"menu:is_checked", In},
    {"menu:set_checked", In},
    {"menu:set_icon", In},
    // dialog
    {"dialog:message", In},
    {"dialog:open", In},
    {"dialog:save", In},
    // notification
    {"notification:is_permission_granted", In},
    {"notification:request_permission", In},
    {"notification:permission_state", In},
    {"notification:check_permissions", In},
    {"notification:notify", In},
    {"notification:show", In},
    {"notification:batch", In},
    {"notification:cancel", In},
    {"notification:get_pending", In},
    {"notification:get_active", In},
    {"notification:remove_active", In},
    {"notification:register_action_types", In},
    {"notification:register_listener", In},
    {"notification:create_channel", In},
    {"notification:delete_channel", In},
    {"notification:list_channels", In},
    // global_shortcut
    {"global_shortcut:register", Out},
    {"global_shortcut:register_all", Out},
    {"global_shortcut:unregister", Out},
    {"global_shortcut:unregister_all", Out},
    {"global_shortcut:is_registered", Out},
    // autostart
    {"autostart:enable", In},
    {"autostart:disable", In},
    {"autostart:is_enabled", In},
    // deep_link
    {"deep_link:get_current", In},
    {"deep_link:is_registered", Out},
    {"deep_link:register", Out},
    {"deep_link:unregister", Out},
    // process
    {"process:exit", In},
    {"process:restart", In},
    // opener
    {"opener:open_url", In},
    {"opener:execute", Out},
    {"opener:spawn", Out},
    {"opener:stdin_write", Out},
    {"opener:kill", Out},
    // updater
    {"updater:check", In},
    {"updater:download", In},
    {"updater:install", In},
    {"updater:download_and_install", In},
};

// By position, not by pointer: the sanitizers' null checks on pointers do not
// evaluate while compiling.
constexpr std::size_t index_of(std::string_view name) {
  // Compares text from the front. Names are unique, so the first match is also the sole one, and
  // the cost grows with the length of the list.
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    if (kAll[i].name == name) return i;
  }
  // One past the last valid index means not found, so a caller has to compare with the size before
  // indexing.
  return std::size(kAll);
}

// Accepts lower-case letters and underscores on both sides of a single colon. Digits, capitals and
// hyphens are refused, so an operation named "window:set_2x" would need this rule widened first.
constexpr bool well_formed(std::string_view name) {
  const auto colon = name.find(':');
  // Refuses an empty facility, a missing colon and an empty operation. For "tray:" the colon is at
  // 4 and the size is 5, so colon + 1 equals the size and the name fails.
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Skips the first colon alone; in "a:b:c" the second one reaches the letter test and fails
    // there.
    if (i == colon) continue;
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Names well formed and unique; a facility's operations side by side, since
// the catalogue takes each run of one facility as its entry.
constexpr bool list_is_sound() {
  // Compares each entry with those before it, so the work grows with the square of the list and
  // counts against the compiler's limit on constant evaluation.
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    const auto& op = kAll[i];
    if (!well_formed(op.name)) return false;
    // True for the first entry of a run. The test for i == 0 comes first so that kAll[i - 1] is
    // not read before the start of the array.
    const bool starts_facility = i == 0 || kAll[i - 1].facility() != op.facility();
    for (std::size_t j = 0; j < i; ++j) {
      if (kAll[j].name == op.name) return false;
      // A run may not begin for a facility already seen. With "window:a", "tray:b", "window:c",
      // the third entry starts a run while index 0 is already "window", so the check fails.
      if (starts_facility && kAll[j].facility() == op.facility()) return false;
    }
  }
  return true;
}
static_assert(list_is_sound(), "shell operations: snake_case names, each once, grouped by facility");

}  // namespace shell_operation_list

// Carries the length along with the data, so code that walks the list needs no separate count. It
// views the same array and copies no entries.
inline constexpr std::span<const ShellOperation> kShellOperations{shell_operation_list::kAll};

// The listed operation of that name, or nullptr.
inline const ShellOperation* find_shell_operation(std::string_view name) {
  // An exact, case-sensitive match on the full name: "show" without its facility is not found.
  const std::size_t i = shell_operation_list::index_of(name);
  // The pointer refers to an element of the table and must not be deleted. An index equal to the
  // size becomes nullptr, which the caller has to test.
  return i < kShellOperations.size() ? &kShellOperations[i] : nullptr;
}

// A listed name, checked while compiling: code that names an operation the
// list lacks does not build.
consteval std::string_view shell_operation(std::string_view name) {
  const std::size_t i = shell_operation_list::index_of(name);
  // Nothing is thrown at run time. Reaching a throw keeps the call from being a constant
  // expression, and a consteval function must be one, so the compiler rejects the call.
  if (i == std::size(shell_operation_list::kAll)) throw "not a listed shell facility operation";
  // Returns the table's own view instead of the argument, so the result points at storage that
  // lasts for the program, whatever text the caller passed.
  return shell_operation_list::kAll[i].name;
}

}  // namespace quelby::host
